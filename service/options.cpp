#include "options.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>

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
    CLI::App app{"Reference key service for murlc: serves Diffie-Hellman exchanges with "
                 "generator 5 over a 128-bit prime on TCP port 7000.",
                 "murld"};
    app.set_version_flag("--version", "murld " MURLC_VERSION);
    app.add_option("--listen", o.listen, "IPv4 or IPv6 address to listen on (port 7000)")->capture_default_str();
    app.add_option("--prime", o.prime_hex, "serve this prime (hex, at most 128 bits) instead of a fresh safe prime");
    app.add_flag("--once", o.once, "serve one exchange, then exit: 0 if it succeeded, 1 if not");
    app.add_flag("--show-secrets", o.show_secrets, "print each exchange's dump, password and verifier on standard output");
    add_limits(app, o);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return {std::nullopt, 0};
    } catch (const CLI::CallForVersion&) {
        std::puts("murld " MURLC_VERSION);
        return {std::nullopt, 0};
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "murld: %s\n", e.what());
        return {std::nullopt, exit_usage};
    }
    return {o, 0};
}

} // namespace murl
