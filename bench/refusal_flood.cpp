// A flood of refused connections for murld, from several loopback source
// addresses: each address first holds `--hold` silent connections (murld's
// --max-per-peer), then every further connection from it is refused at
// once, and is opened again until `--refusals` have been refused in all.
//
//   refusal_flood --address A --sources 5 --hold 64 --refusals 20000 [--threads 4]
//
// Prints "ready" once the held connections have their primes, then, once
// the flood is over, "refused N in S s". The held ones are let go at exit.
#include "core/protocol.h"

#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

struct flood_options {
    std::string address = "127.0.0.1";
    unsigned sources = 5;
    unsigned hold = 1;
    unsigned long refusals = 20000;
    unsigned threads = 4; // per source address
};

// 127.100.0.1, 127.100.0.2, ...: none of them murlc's 127.0.0.1.
sockaddr_in source_address(unsigned k)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl((127u << 24) | (100u << 16) | (k + 1));
    return sa;
}

// A connection from source k, or -1.
int connect_from(const flood_options& o, unsigned k)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int late_port = 1; // the port chosen at the connect, by the whole address pair
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &late_port, sizeof late_port);
    sockaddr_in src = source_address(k);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(murl::service_port);
    inet_pton(AF_INET, o.address.c_str(), &dst.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0
        || connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Bytes read before the service closed or reset, within a second: 16 for a
// connection it holds, 0 for one it refused.
ssize_t first_read(int fd)
{
    char buf[16];
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1)
        return -1;
    return recv(fd, buf, sizeof buf, 0);
}

// `--hold` connections from each source, each with its prime; empty when
// one could not be held.
std::vector<int> hold_all(const flood_options& o)
{
    std::vector<int> held;
    for (unsigned k = 0; k < o.sources; ++k)
        for (unsigned i = 0; i < o.hold; ++i) {
            int fd = connect_from(o, k);
            if (fd < 0 || first_read(fd) != 16) {
                std::fprintf(stderr, "refusal_flood: cannot hold a connection from source %u\n", k);
                for (int h : held)
                    close(h);
                return {};
            }
            held.push_back(fd);
        }
    return held;
}

// Connections from every source, --threads at a time each, until enough
// were refused; the count (a few over, from the threads' last rounds).
unsigned long flood(const flood_options& o)
{
    std::atomic<unsigned long> refused{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < o.sources * o.threads; ++t)
        threads.emplace_back([&o, &refused, k = t % o.sources] {
            while (refused.load(std::memory_order_relaxed) < o.refusals) {
                int fd = connect_from(o, k);
                if (fd < 0)
                    continue;
                if (first_read(fd) <= 0)
                    refused.fetch_add(1, std::memory_order_relaxed);
                close(fd);
            }
        });
    for (auto& t : threads)
        t.join();
    return refused.load();
}

} // namespace

int main(int argc, char** argv)
{
    flood_options o;
    CLI::App app{"refused connections for murld"};
    app.add_option("--address", o.address);
    app.add_option("--sources", o.sources)->check(CLI::Range(1u, 250u));
    app.add_option("--hold", o.hold)->check(CLI::Range(1u, 10000u));
    app.add_option("--refusals", o.refusals);
    app.add_option("--threads", o.threads)->check(CLI::Range(1u, 64u));
    CLI11_PARSE(app, argc, argv);

    std::vector<int> held = hold_all(o);
    if (held.empty())
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    auto start = std::chrono::steady_clock::now();
    unsigned long refused = flood(o);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("refused %lu in %.2f s\n", refused, took);
    for (int fd : held)
        close(fd);
    return 0;
}
