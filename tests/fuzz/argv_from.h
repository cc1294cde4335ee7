// A command line from fuzz input: the arguments after the program's name,
// separated by zero bytes, at most 32 of them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct fuzz_argv {
    std::vector<std::string> args;
    std::vector<char*> pointers; // argc of them, then a null, as main gets them

    fuzz_argv(const char* program, std::span<const std::uint8_t> in)
    {
        args.emplace_back(program);
        std::string arg;
        for (std::uint8_t b : in) {
            if (b != 0) {
                arg += static_cast<char>(b);
                continue;
            }
            args.push_back(arg);
            arg.clear();
            if (args.size() > 32)
                break;
        }
        if (!arg.empty() && args.size() <= 32)
            args.push_back(arg);
        for (std::string& a : args)
            pointers.push_back(a.data());
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(args.size()); }
    char** argv() { return pointers.data(); }
};
