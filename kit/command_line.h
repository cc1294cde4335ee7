// The command lines of the load tools and the fault campaign: --help
// prints the usage and exits 0; any other fault is one line, the tool's
// name first, and exit status 2. Header-only: only programs that link
// CLI11 include it.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <optional>
#include <string>

inline constexpr int usage_status = 2;

inline int usage_fault(const std::string& tool, const std::string& what)
{
    std::fprintf(stderr, "%s: %s\n", tool.c_str(), what.c_str());
    return usage_status;
}

// Parses argv into `app`; the exit status when the program is to end here.
inline std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv)
{
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError& e) {
        return usage_fault(app.get_name(), e.what());
    }
    return std::nullopt;
}
