#include "log.h"

#include <cstdio>
#include <ctime>

namespace murl {

const char* outcome_name(outcome o)
{
    switch (o) {
    case outcome::ok:
        return "ok";
    case outcome::timeout:
        return "timeout";
    case outcome::short_frame:
        return "short frame";
    case outcome::key_rejected:
        return "key rejected";
    case outcome::reset:
        return "reset";
    case outcome::peer_limit:
        return "peer limit";
    case outcome::busy:
        return "busy";
    case outcome::evicted:
        return "evicted";
    case outcome::stopped:
        return "stopped";
    case outcome::error:
        break;
    }
    return "error";
}

// An IPv4 client of a dual-stack socket ("--listen ::") is written as the
// IPv4 address it is.
std::string endpoint_text(const asio::ip::tcp::endpoint& ep)
{
    asio::ip::address a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    std::string host = a.to_string();
    if (a.is_v6())
        host = '[' + host + ']';
    return host + ':' + std::to_string(ep.port());
}

namespace {

std::string timestamp(std::chrono::system_clock::time_point at)
{
    std::time_t t = std::chrono::system_clock::to_time_t(at);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms));
    return buf;
}

} // namespace

std::string format_line(const connection_record& r)
{
    char took[32];
    std::snprintf(took, sizeof took, "%.3fms", std::chrono::duration<double, std::milli>(r.took).count());
    std::string line = timestamp(r.ended) + ' ' + endpoint_text(r.peer) + ' ' + outcome_name(r.result) + ' ' + took;
    if (!r.verifier.empty())
        line += " verifier=" + r.verifier;
    line += '\n';
    return line;
}

} // namespace murl
