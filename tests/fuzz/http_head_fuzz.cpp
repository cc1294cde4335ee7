// Fuzz target: the metrics responder's answer to one request head.
//
// Outcome: "status_" and the answer's status. Only GET of /metrics or
// /healthz, with or without a query, is answered 200.
#include "tests/fuzz/http_reply_check.h"
#include "service/metrics_http.h"

#include <algorithm>

using namespace murl;

namespace {

// The request line, as the protocol spells it out: a GET of either page,
// with a query or none, and HTTP/1.0 or 1.1, one space between them.
bool asks_for_a_page(std::string_view head)
{
    std::string_view line = head.substr(0, head.find("\r\n"));
    if (!line.ends_with(" HTTP/1.0") && !line.ends_with(" HTTP/1.1"))
        return false;
    std::string_view request = line.substr(0, line.size() - 9);
    for (std::string_view path : {"GET /metrics", "GET /healthz"})
        if (request == path || (request.starts_with(std::string(path) + '?') && request.rfind(' ') == 3))
            return true;
    return false;
}

} // namespace

std::string fuzz_outcome(std::span<const std::uint8_t> in)
{
    std::string_view head(reinterpret_cast<const char*>(in.data()), std::min<std::size_t>(in.size(), 16384));
    metrics_source source{[] { return std::string("murld_up 1\n"); }, [] { return false; }};
    http_reply r = answer_request(head, source);
    int status = checked_status(render_reply(r));
    fuzz_check(status == r.status, "the rendered status is not the answer's");
    fuzz_check(status == 200 || status == 400 || status == 404 || status == 405, "an unexpected status");
    fuzz_check((status == 200) == asks_for_a_page(head), "200 for anything but a GET of a page");
    fuzz_check(r.exposition == (status == 200 && head.starts_with("GET /metrics")), "the wrong content type");
    return "status_" + std::to_string(status);
}
