// Fuzz target: the parsers of --proxy-from ranges and of --metrics
// addresses.
//
// Input: [which] then the text; which bit 0 clear: a --proxy-from list,
// set: a --metrics ADDR:PORT.
// Outcome: cidr_ok, cidr_bad, endpoint_ok or endpoint_bad. What parses is
// a range or an endpoint that reads back as itself.
#include "tests/fuzz/fuzz_target.h"
#include "service/options.h"
#include "service/proxy_protocol.h"

#include <algorithm>

using namespace murl;

namespace {

std::string text_of(const cidr& r)
{
    return r.network.to_string() + '/' + std::to_string(r.prefix);
}

// ",TEXT,", appended rather than joined with + on a literal, which g++ 12
// at -O3 takes for overlapping copies (-Wrestrict).
std::string between_commas(std::string_view text)
{
    std::string s = ",";
    s.append(text).append(",");
    return s;
}

std::string cidr_outcome(std::string_view text)
{
    cidr_list_parse p = parse_cidr_list(text);
    if (!p.ok) {
        fuzz_check(p.ranges.empty(), "ranges beside a refusal");
        fuzz_check(between_commas(text).find(between_commas(p.bad_item)) != std::string::npos,
                   "a refused item that is not in the list");
        return "cidr_bad";
    }
    fuzz_check(!p.ranges.empty(), "a list of no range");
    for (const cidr& r : p.ranges) {
        fuzz_check(r.prefix <= (r.network.is_v4() ? 32u : 128u), "a prefix longer than the address");
        fuzz_check(!(r.network.is_v6() && r.network.to_v6().is_v4_mapped()), "a mapped range kept as IPv6");
        fuzz_check(cidr_contains(r, r.network), "a range without its own network");
        cidr_list_parse again = parse_cidr_list(text_of(r));
        fuzz_check(again.ok && again.ranges.size() == 1 && again.ranges[0].network == r.network
                       && again.ranges[0].prefix == r.prefix,
                   "a range that does not read back as itself");
    }
    return "cidr_ok";
}

std::string endpoint_outcome(const std::string& text)
{
    auto e = parse_endpoint(text);
    if (!e)
        return "endpoint_bad";
    fuzz_check(e->port() >= 1, "port 0");
    fuzz_check(!e->address().is_multicast(), "a multicast address");
    std::string address = e->address().to_string();
    std::string again = (e->address().is_v6() ? "[" + address + "]" : address) + ':' + std::to_string(e->port());
    fuzz_check(parse_endpoint(again) == e, "an endpoint that does not read back as itself");
    return "endpoint_ok";
}

} // namespace

std::string fuzz_outcome(std::span<const std::uint8_t> in)
{
    if (in.empty())
        return "too_short";
    std::string text(reinterpret_cast<const char*>(in.data() + 1), std::min<std::size_t>(in.size() - 1, 4096));
    return in[0] & 1 ? endpoint_outcome(text) : cidr_outcome(text);
}
