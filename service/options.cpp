#include "options.h"

#include <CLI/CLI.hpp>

#include <cstdio>

#ifndef MURLC_VERSION
#define MURLC_VERSION "unknown"
#endif

namespace murl {

parse_result parse_options(int argc, char** argv)
{
    service_options o;
    CLI::App app{"Reference key service for murlc: serves Diffie-Hellman exchanges with "
                 "generator 5 over a 128-bit prime on TCP port 7000.",
                 "murld"};
    app.set_version_flag("--version", "murld " MURLC_VERSION);
    app.add_option("--listen", o.listen, "IPv4 address to listen on (port 7000)")->capture_default_str();
    app.add_option("--prime", o.prime_hex, "serve this prime (hex, at most 128 bits) instead of a fresh safe prime");
    app.add_flag("--once", o.once, "serve one exchange, then exit: 0 if it succeeded, 1 if not");
    app.add_flag("--show-secrets", o.show_secrets, "print each exchange's dump and password on standard output");
    app.add_option("--timeout", o.timeout_seconds, "seconds a client has to deliver its key frame")
        ->check(CLI::Range(0.01, 86400.0))
        ->capture_default_str();
    app.add_option("--max-connections", o.max_connections, "exchanges served at once; more wait in the backlog")
        ->check(CLI::Range(1u, 1u << 20))
        ->capture_default_str();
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
