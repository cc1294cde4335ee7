// Runs a program with its standard output and error captured.
#pragma once

#include <string>
#include <vector>

struct run_result {
    int status = -1; // exit status, -1 when ended by a signal
    int signal = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Standard input is /dev/null; descriptors above 2 are not inherited.
// A non-empty `stdout_path` sends standard output to that file instead.
run_result run_program(const std::string& path, const std::vector<std::string>& args,
                       const std::string& stdout_path = {});
