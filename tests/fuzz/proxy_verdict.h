// The PROXY targets' shared words: a verdict's token, and whether two
// verdicts are the same.
#pragma once

#include "service/proxy_protocol.h"

#include <string>

inline std::string proxy_token(const murl::proxy_parse& r)
{
    if (std::holds_alternative<murl::proxy_need_more>(r))
        return "need_more";
    if (auto* e = std::get_if<murl::proxy_error>(&r))
        return murl::proxy_error_name(*e);
    const auto& h = std::get<murl::proxy_header>(r);
    return std::string(h.version == 1 ? "v1" : "v2") + (h.local ? "_local" : "");
}

inline bool same_header(const murl::proxy_header& a, const murl::proxy_header& b)
{
    return a.version == b.version && a.length == b.length && a.local == b.local && a.source == b.source
        && a.destination == b.destination;
}
