// A reader of a stream that takes no more than a given rate: standard input
// to standard output at --rate bytes a second, as a slow log shipper does.
//
//   murld ... 2> >(slow_reader --rate 200000 > murld.log)
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <thread>

int main(int argc, char** argv)
{
    double rate = 200000;
    CLI::App app{"a rate-limited reader"};
    app.add_option("--rate", rate, "bytes per second")->check(CLI::PositiveNumber);
    CLI11_PARSE(app, argc, argv);

    // Small reads, each followed by the wait that its size costs at the
    // rate: the writer meets a pipe that empties at that pace and no faster.
    char buf[2048];
    auto start = std::chrono::steady_clock::now();
    double taken = 0;
    for (ssize_t n; (n = read(STDIN_FILENO, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 1;
        for (ssize_t at = 0; at < n;) {
            ssize_t w = write(STDOUT_FILENO, buf + at, static_cast<std::size_t>(n - at));
            if (w <= 0)
                return 1;
            at += w;
        }
        taken += static_cast<double>(n);
        std::this_thread::sleep_until(start
                                      + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::chrono::duration<double>(taken / rate)));
    }
    return 0;
}
