// Command line of murld.
#pragma once

#include <optional>
#include <string>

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
};

constexpr int exit_runtime = 1;
constexpr int exit_usage = 2;

// Parsed options, or the exit status when the run ends here (help and
// version: 0 after printing; a bad command line: 2 after one error line).
struct parse_result {
    std::optional<service_options> options;
    int exit_status = 0;
};

parse_result parse_options(int argc, char** argv);

} // namespace murl
