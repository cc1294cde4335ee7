// Fuzz target: the PROXY header parser on the input and on every cut of it.
//
// Outcome: v1, v1_local, v2, v2_local, need_more, or the error's name.
// However the bytes are cut, the parser asks for more without reaching
// past the header's end, or gives the verdict it gives on all of them.
#include "tests/fuzz/fuzz_target.h"
#include "tests/fuzz/proxy_verdict.h"

#include <algorithm>

using namespace murl;

namespace {

// Longer inputs add nothing: a version 2 header ends within 1024 bytes.
constexpr std::size_t longest_input = proxy_v2_max_header + 64;

bool same_verdict(const proxy_parse& a, const proxy_parse& b)
{
    if (a.index() != b.index())
        return false;
    if (auto* h = std::get_if<proxy_header>(&a))
        return same_header(*h, std::get<proxy_header>(b));
    if (auto* e = std::get_if<proxy_error>(&a))
        return *e == std::get<proxy_error>(b);
    return true;
}

void check_header(std::span<const std::uint8_t> in, const proxy_header& h)
{
    fuzz_check(h.length >= 15 && h.length <= in.size(), "a header longer than the bytes");
    fuzz_check(h.version == 1 ? h.length <= proxy_v1_max_line : h.length <= proxy_v2_max_header,
               "a header over its version's bound");
    proxy_parse alone = parse_proxy_header(in.first(h.length));
    fuzz_check(std::holds_alternative<proxy_header>(alone) && same_header(std::get<proxy_header>(alone), h),
               "the bytes after a header change it");
    if (!h.local)
        fuzz_check(h.source.address().is_v4() == h.destination.address().is_v4(), "addresses of two families");
}

} // namespace

std::string fuzz_outcome(std::span<const std::uint8_t> in)
{
    in = in.first(std::min(in.size(), longest_input));
    proxy_parse whole = parse_proxy_header(in);
    const auto* h = std::get_if<proxy_header>(&whole);
    if (h)
        check_header(in, *h);
    for (std::size_t cut = 0; cut < in.size(); ++cut) {
        proxy_parse r = parse_proxy_header(in.first(cut));
        if (auto* more = std::get_if<proxy_need_more>(&r)) {
            fuzz_check(more->at_least >= 1, "asks for no byte");
            fuzz_check(!h || cut + more->at_least <= h->length, "asks for bytes past the header");
            continue;
        }
        fuzz_check(same_verdict(r, whole), "a cut gives another verdict");
    }
    return proxy_token(whole);
}
