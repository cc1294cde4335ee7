#include "tests/support/exposition.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

std::map<std::string, std::string> samples_of(const std::string& text)
{
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        // The last space is the separator because label values may contain spaces. A repeated
        // series keeps its last value.
        std::size_t sp = line.rfind(' ');
        out[line.substr(0, sp)] = line.substr(sp + 1);
    }
    return out;
}

bool have_promtool()
{
    return std::system("command -v promtool >/dev/null 2>&1") == 0;
}

promtool_verdict promtool_check(const std::string& text)
{
    // One file per process and call: tests of one binary may run at once.
    static int calls = 0;
    std::string path =
        testing::TempDir() + "murld-metrics-" + std::to_string(::getpid()) + "-" + std::to_string(++calls) + ".txt";
    std::ofstream(path) << text;
    std::string cmd = "promtool check metrics < " + path + " 2>&1";
    promtool_verdict v;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p))
        v.said += buf;
    v.status = p ? ::pclose(p) : -1;
    std::remove(path.c_str());
    return v;
}
