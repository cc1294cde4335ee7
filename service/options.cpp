#include "options.h"

#include "proxy_protocol.h"

#include <CLI/CLI.hpp>

#include <cmath>

#ifndef MURLC_VERSION
#define MURLC_VERSION "unknown"
#endif

namespace murl {

namespace {

// CLI11's range check lets NaN through (every comparison with it is false),
// and a NaN deadline would close every connection at once.
const CLI::Validator finite_seconds(
    [](const std::string& text) {
        double v = 0;
        if (!CLI::detail::lexical_cast(text, v) || !std::isfinite(v) || v < 0.01 || v > 86400.0)
            return std::string("needs seconds from 0.01 to 86400, not '" + text + "'");
        return std::string();
    },
    "SECONDS in [0.01 - 86400]");

// 0 turns the feature off; otherwise from `least` seconds up to a day
// (drain) or a year (rotation). A rotation more often than each second
// would keep a CPU searching for primes.
CLI::Validator seconds_or_zero(double least, double most)
{
    return CLI::Validator(
        [least, most](const std::string& text) {
            double v = 0;
            if (!CLI::detail::lexical_cast(text, v) || !std::isfinite(v) || v < 0 || v > most || (v > 0 && v < least))
                return std::string(least > 0 ? "needs 0 or seconds from " + std::to_string(static_cast<long>(least))
                                             : std::string("needs seconds from 0"))
                       + " to " + std::to_string(static_cast<long>(most)) + ", not '" + text + "'";
            return std::string();
        },
        "SECONDS");
}

const CLI::Validator endpoint_check(
    [](const std::string& text) {
        if (!parse_endpoint(text))
            return "needs ADDR:PORT (IPv6 in brackets, port 1-65535), not '" + text + "'";
        return std::string();
    },
    "ADDR:PORT");

const CLI::Validator cidr_check(
    [](const std::string& text) {
        cidr_list_parse r = parse_cidr_list(text);
        if (!r.ok)
            return "needs CIDR[,CIDR...], not '" + r.bad_item + "'";
        return std::string();
    },
    "CIDR[,CIDR...]");

void add_operations(CLI::App& app, service_options& o)
{
    app.add_option("--metrics", o.metrics, "serve GET /metrics and GET /healthz on this ADDR:PORT")->check(endpoint_check);
    app.add_option("--drain-seconds", o.drain_seconds,
                   "after the first SIGTERM or SIGINT, /healthz answers 503 and new connections are still "
                   "served for this long before the listeners close")
        ->check(seconds_or_zero(0, 86400))
        ->capture_default_str();
    app.add_option("--log-format", o.log_format, "text, logfmt or json")
        ->check(CLI::IsMember({"text", "logfmt", "json"}))
        ->capture_default_str();
    app.add_option("--log-level", o.log_level, "all, errors (outcomes other than ok, and service events) or none")
        ->check(CLI::IsMember({"all", "errors", "none"}))
        ->capture_default_str();
    auto* proxy = app.add_flag("--proxy-protocol", o.proxy_protocol,
                               "peers of --proxy-from must begin with a PROXY header (version 1 or 2)");
    app.add_option("--proxy-from", o.proxy_from, "whose PROXY headers are believed")
        ->check(cidr_check)
        ->needs(proxy)
        ->capture_default_str();
    app.add_option("--rotate-prime", o.rotate_prime_seconds,
                   "make a new safe prime this often, in the background (0: never; SIGHUP: now)")
        ->check(seconds_or_zero(1, 31536000))
        ->capture_default_str();
}

void add_limits(CLI::App& app, service_options& o)
{
    app.add_option("--timeout", o.timeout_seconds, "seconds a client has to deliver its key frame")
        ->check(finite_seconds)
        ->capture_default_str();
    app.add_option("--max-connections", o.max_connections,
                   "connections held at once (default: what the descriptor limit allows); at the limit the "
                   "one that has waited longest for its key is closed")
        ->check(CLI::Range(1u, 1u << 24));
    app.add_option("--max-per-peer", o.max_per_peer,
                   "connections held at once for one client address (IPv6: one /64); more are refused")
        ->check(CLI::Range(1u, 1u << 24))
        ->capture_default_str();
    app.add_option("--threads", o.threads, "event loops (default: one per CPU of the affinity mask)")
        ->check(CLI::Range(1u, 1024u));
}

} // namespace

parse_result parse_options(int argc, char** argv)
{
    service_options o;
    o.proxy_from = std::string(default_proxy_from);
    CLI::App app{"Reference key service for murlc: serves Diffie-Hellman exchanges with "
                 "generator 5 over a 128-bit prime on TCP port 7000.",
                 "murld"};
    app.set_version_flag("--version", "murld " MURLC_VERSION);
    app.add_option("--listen", o.listen, "IPv4 or IPv6 address to listen on (port 7000)")->capture_default_str();
    app.add_option("--prime", o.prime_hex, "serve this prime (hex, at most 128 bits) instead of a fresh safe prime");
    app.add_flag("--once", o.once, "serve one exchange, then exit: 0 if it succeeded, 1 if not");
    app.add_flag("--show-secrets", o.show_secrets, "print each exchange's dump, password and verifier on standard output");
    add_limits(app, o);
    add_operations(app, o);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return {std::nullopt, 0, app.help(), {}};
    } catch (const CLI::CallForVersion&) {
        return {std::nullopt, 0, "murld " MURLC_VERSION "\n", {}};
    } catch (const CLI::ParseError& e) {
        return {std::nullopt, exit_usage, {}, std::string("murld: ") + e.what() + "\n"};
    }
    return {o, 0, {}, {}};
}

std::optional<asio::ip::tcp::endpoint> parse_endpoint(const std::string& text)
{
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size() || colon + 6 < text.size())
        return std::nullopt;
    std::string host = text.substr(0, colon), port_text = text.substr(colon + 1);
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed)
        host = host.substr(1, host.size() - 2);
    unsigned long port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port == 0 || port > 65535 || port_text.front() == '0')
        return std::nullopt;
    asio::error_code ec;
    asio::ip::address a = asio::ip::make_address(host, ec);
    // An IPv6 address needs its brackets, or its last group would read as the port.
    if (ec || a.is_v6() != bracketed || a.is_multicast())
        return std::nullopt;
    return asio::ip::tcp::endpoint(a, static_cast<unsigned short>(port));
}

} // namespace murl
