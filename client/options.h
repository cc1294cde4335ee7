// murlc's command line. Options come before the address only: the first
// argument that is not an option, or "--", ends them, and everything after
// the address is ignored.
#pragma once

#include "core/owners.h"

#include <cstdint>
#include <optional>
#include <string>

namespace murl {

struct client_options {
    enum class action { run, usage, help, version } what = action::run;
    std::optional<std::string> address;     // positional IPv4 address
    std::string host;                       // --connect, without brackets or port
    std::optional<std::uint16_t> port;      // --port
    std::optional<std::uint16_t> host_port; // from --connect HOST:PORT

    // --connect's own port, else --port, else the service's.
    std::uint16_t effective_port() const;
    std::optional<double> timeout_seconds;
    bool json = false;
    bool verifier = false;
    bool strict = false;
    bool quiet = false; // no status lines on standard error
    bn_ptr expected_prime;
    bool out_of_memory = false; // a value could not be held; the run ends as murlc's other failures do
};

struct parsed_command_line {
    client_options options;
    std::string error; // non-empty: a usage error, without "murlc: "
};

parsed_command_line parse_command_line(int argc, char** argv);

// The text of --help, made from the same table that parsing reads.
const std::string& help_text();

} // namespace murl
