// Reading the Prometheus text that murld serves, and having Debian's
// promtool judge it.
#pragma once

#include <map>
#include <string>

// The samples of an exposition: series (name and labels) to value.
std::map<std::string, std::string> samples_of(const std::string& text);

// True where promtool is installed (Debian's prometheus package;
// scripts/deps.sh installs it).
bool have_promtool();
inline constexpr const char* no_promtool =
    "promtool is not installed (Debian package prometheus; scripts/deps.sh installs it)";

struct promtool_verdict {
    int status = -1;  // 0 when it found no fault
    std::string said; // its standard output and error
};
promtool_verdict promtool_check(const std::string& text);
