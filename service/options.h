// Command line of murld. Each option's text is read once, here, into the
// typed value murld runs with; what comes out holds nothing to check again.
// The same settings, once start-up has derived what the machine decides,
// are what the server runs with.
#pragma once

#include "service/log.h"
#include "core/owners.h"
#include "service/proxy_protocol.h"

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace murl {

struct service_options {
    asio::ip::address listen = asio::ip::address_v4::loopback();
    bn_ptr prime; // a prime from 7 up; null: generate one at start-up
    bool once = false;
    bool show_secrets = false;
    double timeout_seconds = 10;
    unsigned max_connections = 0; // 0: sized from the descriptor limit
    unsigned max_per_peer = 256;
    unsigned threads = 0;                           // 0: one per CPU this process may run on
    std::optional<asio::ip::tcp::endpoint> metrics; // of /metrics and /healthz, off when absent
    double drain_seconds = 0;                       // accepting on after the first stop signal
    log_format format = log_format::text;
    log_level level = log_level::all;
    bool proxy_protocol = false;
    std::vector<cidr> proxy_from;    // whose PROXY headers are believed
    std::string proxy_from_text;     // the same as it was given, for the log
    double rotate_prime_seconds = 0; // 0: one prime for the service's life

    // Derived at start-up, as threads and max_connections are turned from
    // 0 into what the machine allows; not read from the command line.
    bool priorities = false; // each log line starts with its syslog priority (standard error is the journal)
    // The service manager's watchdog time-out (WATCHDOG_USEC); zero: no pings.
    std::chrono::microseconds watchdog{0};
    // One listening socket per loop (SO_REUSEPORT); false, or a kernel
    // without it, accepts on one socket and hands connections round.
    bool share_port = true;
};

constexpr int exit_runtime = 1;
constexpr int exit_usage = 2;

// Parsed options, or the exit status when the run ends here and what
// murld prints before it exits: help and version on standard output with
// 0, a usage error on standard error with 2 ("murld: " and what is wrong,
// then a line that points at --help), or running out of memory with 1.
// Parsing prints nothing.
struct parse_result {
    std::optional<service_options> options;
    int exit_status = 0;
    std::string output; // for standard output, newline included
    std::string error;  // for standard error, each line "murld: ..." or the hint, newlines included
};

parse_result parse_options(int argc, char** argv);

// "ADDR:PORT" (IPv6 in brackets, port 1-65535) as --metrics takes it.
std::optional<asio::ip::tcp::endpoint> parse_endpoint(std::string_view text);

// Seconds as the help and the log write them: 0.01, 86400, 31536000.
std::string seconds_text(double seconds);

} // namespace murl
