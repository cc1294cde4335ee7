// Fuzz target: murld's command line (argv built from the input).
//
// Outcome: run, help, version or usage_error. Parsing prints nothing and
// never ends the process; options it lets through hold what murld then
// relies on.
#include "tests/fuzz/argv_from.h"
#include "tests/fuzz/fuzz_target.h"
#include "service/options.h"
#include "core/protocol.h"
#include "service/proxy_protocol.h"

#include <openssl/bn.h>

#include <cmath>

using namespace murl;

namespace {

// Both bounds count as inside, while NaN and the infinities are outside whatever the bounds.
bool within(double v, double least, double most)
{
    return std::isfinite(v) && v >= least && v <= most;
}

void check_options(const service_options& o)
{
    fuzz_check(within(o.timeout_seconds, 0.01, 86400), "--timeout out of range");
    fuzz_check(within(o.drain_seconds, 0, 86400), "--drain-seconds out of range");
    // Zero is let through apart from the range: 0 and 1 pass, 0.5 does not.
    fuzz_check(o.rotate_prime_seconds == 0 || within(o.rotate_prime_seconds, 1, 31536000),
               "--rotate-prime out of range");
    // Only the per-peer limit has a floor of 1; a max_connections of 0 passes here. Both stop at 1
    // << 24, which is 16777216.
    fuzz_check(o.max_connections <= 1u << 24 && o.max_per_peer >= 1 && o.max_per_peer <= 1u << 24,
               "a connection limit out of range");
    fuzz_check(o.threads <= 1024, "--threads out of range");
    fuzz_check(!o.listen.is_multicast(), "a multicast --listen");
    // An unset prime passes. BN_get_word gives the largest word value for a number that does not
    // fit in one, so a long prime still meets the lower bound of 7.
    fuzz_check(!o.prime || (BN_num_bits(o.prime.get()) <= dh_bits && BN_get_word(o.prime.get()) >= 7),
               "a --prime out of range");
    // The text kept in the options is parsed a second time, and the number of ranges must agree
    // with the list stored beside it.
    cidr_list_parse given = parse_cidr_list(o.proxy_from_text);
    fuzz_check(given.ok && given.ranges.size() == o.proxy_from.size(), "--proxy-from's ranges not those it names");
    fuzz_check(!o.metrics || (o.metrics->port() >= 1 && !o.metrics->address().is_multicast()),
               "a --metrics that cannot serve");
}

} // namespace

std::string fuzz_outcome(std::span<const std::uint8_t> in)
{
    fuzz_argv args("murld", in);
    parse_result r = parse_options(args.argc(), args.argv());
    if (r.options) {
        fuzz_check(r.exit_status == 0 && r.output.empty() && r.error.empty(), "a run with something to print");
        check_options(*r.options);
        return "run";
    }
    // The options were absent, so the status decides: a usage error writes to error alone, from
    // the "murld: " prefix to a closing newline.
    if (r.exit_status == exit_usage) {
        fuzz_check(r.output.empty() && r.error.starts_with("murld: ") && r.error.ends_with("\n"),
                   "a usage error without its line");
        return "usage_error";
    }
    fuzz_check(r.exit_status == 0 && r.error.empty() && !r.output.empty(), "an exit without its text");
    // The space after the name matters: output that starts with "murld " counts as version, and
    // any other text as help.
    return r.output.starts_with("murld ") ? "version" : "help";
}
