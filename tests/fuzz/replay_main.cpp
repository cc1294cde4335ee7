// Replays a target's seeds, for builds without libFuzzer: each seed must
// give the outcome that its file name begins with, up to the first '.'.
//
//   NAME_replay DIR_OR_FILE...
#include "tests/fuzz/fuzz_target.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<std::string> inputs(const std::string& path)
{
    std::vector<std::string> files;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                files.push_back(path + "/" + e->d_name);
        closedir(d);
    } else {
        files.push_back(path);
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string expected_outcome(const std::string& file)
{
    std::string name = file.substr(file.rfind('/') + 1);
    return name.substr(0, name.find('.'));
}

} // namespace

int main(int argc, char** argv)
{
    // Some targets run code that prints as the programs do; keep that out
    // of the test's log.
    int saved_err = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    FILE* report = fdopen(saved_err, "w");
    long n = 0, wrong = 0;
    for (int i = 1; i < argc; ++i)
        for (const auto& file : inputs(argv[i])) {
            std::ifstream in(file, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::string got = fuzz_outcome({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
            ++n;
            if (got != expected_outcome(file)) {
                ++wrong;
                std::fprintf(report, "%s: gave %s\n", file.c_str(), got.c_str());
            }
        }
    std::fprintf(report, "replayed %ld inputs, %ld with another outcome than their name's\n", n, wrong);
    return n > 0 && wrong == 0 ? 0 : 1;
}
