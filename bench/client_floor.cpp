// The client floor for murl_load: C connections on one epoll loop per
// usable CPU, each taking the prime, sending 2^64 as its key (in range for
// any full-size prime) and counting the exchange once the service's key is
// in, then closing first, as murlc does.
// No key, no latency, no checks beyond the frame sizes: what murl_load's
// fixed-key mode costs beyond this is its own.
//
//   client_floor ADDRESS CONNECTIONS SECONDS
#include "core/protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr murl::frame key_frame = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
sockaddr_in service{};
std::atomic<unsigned long> done{0}, failed{0};

// got[i] counts the bytes of connection i; 16 of the prime, then 16 of the
// key, then our close.
void loop(unsigned count, std::chrono::steady_clock::time_point end)
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds(count, -1);
    std::vector<unsigned> got(count);
    auto open = [&](unsigned i) {
        fds[i] = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        got[i] = 0;
        epoll_event ev{EPOLLIN, {.u32 = i}};
        if (connect(fds[i], reinterpret_cast<const sockaddr*>(&service), sizeof service) != 0 && errno != EINPROGRESS)
            ++failed;
        epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
    };
    for (unsigned i = 0; i < count; ++i)
        open(i);
    epoll_event events[256];
    unsigned long n_done = 0;
    while (std::chrono::steady_clock::now() < end) {
        int n = epoll_wait(ep, events, 256, 50);
        for (int k = 0; k < n; ++k) {
            unsigned i = events[k].data.u32;
            unsigned char buf[32];
            ssize_t r = read(fds[i], buf, sizeof buf);
            if (r < 0 && errno == EAGAIN)
                continue;
            if (r > 0) {
                bool had_prime = got[i] >= murl::frame_size;
                got[i] += static_cast<unsigned>(r);
                if (!had_prime && got[i] >= murl::frame_size
                    && write(fds[i], key_frame.data(), key_frame.size()) != static_cast<ssize_t>(key_frame.size()))
                    r = -1;
                if (r > 0 && got[i] < 2 * murl::frame_size)
                    continue;
            }
            if (r > 0 && got[i] == 2 * murl::frame_size)
                ++n_done;
            else
                ++failed;
            close(fds[i]);
            open(i);
        }
    }
    done += n_done;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: client_floor ADDRESS CONNECTIONS SECONDS\n");
        return 2;
    }
    service.sin_family = AF_INET;
    service.sin_port = htons(murl::service_port);
    unsigned connections = static_cast<unsigned>(std::atoi(argv[2]));
    double seconds = std::atof(argv[3]);
    if (inet_pton(AF_INET, argv[1], &service.sin_addr) != 1 || connections == 0 || seconds <= 0) {
        std::fprintf(stderr, "client_floor: bad address, connection count or time\n");
        return 2;
    }
    cpu_set_t set;
    unsigned threads = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
    threads = std::max(1u, std::min(threads, connections));
    auto start = std::chrono::steady_clock::now();
    auto end =
        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> loops;
    for (unsigned t = 0; t < threads; ++t)
        loops.emplace_back(loop, connections / threads + (t < connections % threads ? 1 : 0), end);
    for (auto& l : loops)
        l.join();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("exchanges %lu (%.0f/s), failures %lu, %u threads\n", done.load(),
                static_cast<double>(done.load()) / elapsed, failed.load(), threads);
}
