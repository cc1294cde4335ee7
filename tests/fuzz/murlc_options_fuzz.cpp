// Fuzz target: murlc's command line (argv built from the input).
//
// Outcome: run, usage, help, version or usage_error. A run has one place
// to connect to and values within their ranges.
#include "tests/fuzz/argv_from.h"
#include "tests/fuzz/fuzz_target.h"
#include "client/options.h"
#include "core/protocol.h"

#include <openssl/bn.h>

using namespace murl;

namespace {

void check_run(const client_options& o)
{
    fuzz_check(o.address.has_value() != !o.host.empty(), "not exactly one of an address and --connect");
    fuzz_check(!o.port || *o.port >= 1, "port 0");
    fuzz_check(!o.host_port || *o.host_port >= 1, "port 0 in --connect");
    fuzz_check(o.effective_port() >= 1, "port 0 in effect");
    fuzz_check(!o.timeout_seconds || (*o.timeout_seconds > 0 && *o.timeout_seconds <= 86400), "--timeout out of range");
    fuzz_check(!o.expected_prime || BN_num_bits(o.expected_prime.get()) <= dh_bits, "--expect-prime over 128 bits");
    fuzz_check(o.host.find('\0') == std::string::npos, "a host with a zero byte");
}

} // namespace

std::string fuzz_outcome(std::span<const std::uint8_t> in)
{
    fuzz_argv args("murlc", in);
    parsed_command_line p = parse_command_line(args.argc(), args.argv());
    if (!p.error.empty())
        return "usage_error";
    switch (p.options.what) {
    case client_options::action::usage:
        return "usage";
    case client_options::action::help:
        return "help";
    case client_options::action::version:
        return "version";
    case client_options::action::run:
        break;
    }
    check_run(p.options);
    return "run";
}
