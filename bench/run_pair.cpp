// Times two or more commands in alternation, so that all see the same
// phases of a noisy machine, and prints the median wall time and peak
// memory of each and the ratios of the first one's median to the others'.
//
//   run_pair [--pty] RUNS WARMUP 'COMMAND A' 'COMMAND B' ['COMMAND C' ...]
//
// The commands are split at spaces and run without a shell (found on PATH
// like a shell would); their output goes to /dev/null, or with --pty to a
// fresh pseudo-terminal that this process drains as a terminal would, the
// draining inside the time.
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct sample {
    double ms;
    long peak_kib;
};

std::vector<std::string> split(const std::string& command)
{
    std::istringstream in(command);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// Where a run's standard output and error go: /dev/null, or the
// terminal side of a pseudo-terminal whose other side `reader` drains.
struct sink {
    int terminal = -1;
    int reader = -1;
    bool open(bool pty)
    {
        if (!pty)
            return true;
        return openpty(&reader, &terminal, nullptr, nullptr, nullptr) == 0;
    }
    void add_to(posix_spawn_file_actions_t& actions) const
    {
        if (terminal < 0) {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            return;
        }
        posix_spawn_file_actions_adddup2(&actions, terminal, 1);
        posix_spawn_file_actions_adddup2(&actions, terminal, 2);
        posix_spawn_file_actions_addclose(&actions, terminal);
        posix_spawn_file_actions_addclose(&actions, reader);
    }
    // Reads until the run's side is closed everywhere (EIO on Linux).
    void drain()
    {
        if (terminal < 0)
            return;
        close(terminal);
        char buf[4096];
        for (;;) {
            const ssize_t n = read(reader, buf, sizeof buf);
            if (n <= 0 && !(n < 0 && errno == EINTR))
                break;
        }
        close(reader);
    }
};

// One run; false when it could not start or did not exit with 0.
bool run_once(const std::vector<std::string>& words, bool pty, sample& out)
{
    std::vector<char*> argv;
    for (const auto& w : words)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    sink to;
    if (!to.open(pty))
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    to.add_to(actions);
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    to.drain();
    if (rc != 0)
        return false;
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR)
            return false;
    out.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    out.peak_kib = usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Prints the figures of one command; returns its median time.
double report(const char* label, const std::string& command, const std::vector<sample>& s)
{
    std::vector<double> ms;
    std::vector<long> kib;
    for (const auto& x : s)
        ms.push_back(x.ms), kib.push_back(x.peak_kib);
    std::sort(ms.begin(), ms.end());
    std::sort(kib.begin(), kib.end());
    const double mid = ms[ms.size() / 2];
    std::printf("%s %-44s median %6.2f ms (quartiles %.2f .. %.2f), peak memory %ld KiB\n", label, command.c_str(), mid,
                ms[ms.size() / 4], ms[ms.size() * 3 / 4], kib[kib.size() / 2]);
    return mid;
}

} // namespace

int main(int argc, char** argv)
{
    const bool pty = argc > 1 && std::string(argv[1]) == "--pty";
    if (pty)
        --argc, ++argv;
    if (argc < 5) {
        std::fprintf(stderr, "usage: run_pair [--pty] RUNS WARMUP 'COMMAND A' 'COMMAND B' ['COMMAND C' ...]\n");
        return 2;
    }
    const int runs = std::atoi(argv[1]), warmup = std::atoi(argv[2]);
    std::vector<std::vector<std::string>> commands;
    for (int i = 3; i < argc; ++i)
        commands.push_back(split(argv[i]));
    const bool empty = std::any_of(commands.begin(), commands.end(), [](const auto& c) { return c.empty(); });
    if (runs < 1 || warmup < 0 || empty) {
        std::fprintf(stderr, "run_pair: RUNS must be at least 1 and every command given\n");
        return 2;
    }
    std::vector<std::vector<sample>> samples(commands.size());
    for (int i = 0; i < warmup + runs; ++i)
        for (std::size_t c = 0; c < commands.size(); ++c) {
            sample x{};
            if (!run_once(commands[c], pty, x)) {
                std::fprintf(stderr, "run_pair: run %d: a command did not start or did not exit with 0\n", i + 1);
                return 1;
            }
            if (i >= warmup)
                samples[c].push_back(x);
        }
    std::printf("%d runs of each, in alternation, output to %s\n", runs, pty ? "a pseudo-terminal" : "/dev/null");
    std::vector<double> medians;
    for (std::size_t c = 0; c < commands.size(); ++c) {
        const char label[2] = {static_cast<char>('A' + c), 0};
        medians.push_back(report(label, argv[3 + c], samples[c]));
    }
    for (std::size_t c = 1; c < commands.size(); ++c)
        std::printf("A / %c (ratio of medians): %.2f\n", static_cast<char>('A' + c), medians[0] / medians[c]);
    return 0;
}
