// Command line of murld.
#pragma once

#include <optional>
#include <string>

namespace murl {

struct service_options {
    std::string listen = "127.0.0.1";
    std::string prime_hex; // empty: generate one at start-up
    bool once = false;
    bool show_secrets = false;
    double timeout_seconds = 10;
    unsigned max_connections = 1024;
};

constexpr int exit_usage = 2;

// Parsed options, or the exit status when the run ends here (help and
// version: 0 after printing; a bad command line: 2 after one error line).
struct parse_result {
    std::optional<service_options> options;
    int exit_status = 0;
};

parse_result parse_options(int argc, char** argv);

} // namespace murl
