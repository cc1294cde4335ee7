// Command line of murld.
#pragma once

#include <asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <vector>

namespace murl {

struct service_options {
    std::string listen = "127.0.0.1";
    std::optional<std::string> prime_hex; // absent: generate one at start-up
    bool once = false;
    bool show_secrets = false;
    double timeout_seconds = 10;
    unsigned max_connections = 0; // 0: sized from the descriptor limit
    unsigned max_per_peer = 256;
    unsigned threads = 0; // 0: one per CPU this process may run on
    std::optional<std::string> metrics; // ADDR:PORT of /metrics and /healthz, off when absent
    double drain_seconds = 0;           // accepting on after the first stop signal
    std::string log_format = "text";    // text, logfmt or json
    std::string log_level = "all";      // all, errors or none
    bool proxy_protocol = false;
    std::string proxy_from; // whose PROXY headers are believed (default: loopback)
    double rotate_prime_seconds = 0;                // 0: one prime for the service's life
};

constexpr int exit_runtime = 1;
constexpr int exit_usage = 2;

// Parsed options, or the exit status when the run ends here and what
// murld prints before it exits: help and version on standard output with
// 0, or one error line on standard error with 2. Parsing prints nothing.
struct parse_result {
    std::optional<service_options> options;
    int exit_status = 0;
    std::string output; // for standard output, newline included
    std::string error;  // for standard error, "murld: " and newline included
};

parse_result parse_options(int argc, char** argv);

// "ADDR:PORT" (IPv6 in brackets, port 1-65535) as --metrics takes it.
std::optional<asio::ip::tcp::endpoint> parse_endpoint(const std::string& text);

} // namespace murl
