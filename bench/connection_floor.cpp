// The connection floor for murld: a server that speaks the same three
// frames with fixed values, no arithmetic and no log, on one epoll loop
// per thread (--threads, one per core by default) sharing the port through
// SO_REUSEPORT. Whatever murld spends
// beyond this is its own. With --arithmetic it answers with a real key
// pair and computes the shared value as murld does (no log, no limits):
// the floor of any service that does the arithmetic. With --passive-close it
// waits after its answer for the client to close first, as murld does, and
// closes then: the floor of that shape, which leaves the TIME_WAIT to the
// client.
//
//   connection_floor [--arithmetic] [--passive-close] [--threads N] ADDRESS
#include "core/agreement.h"
#include "kit/command_line.h"
#include "core/frame.h"
#include "kit/known_primes.h"
#include "core/protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using murl::bn_ptr;
using murl::frame;

// A 128-bit safe prime (set once by main, before any loop runs), and 2^64
// as the service's key: in range for it.
frame prime_frame{};
constexpr frame key_frame = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};

bool arithmetic = false;
bool passive_close = false;

// received[fd] once the answer has gone and the client's close is awaited.
constexpr unsigned char answered = 0xff;

// The service's side of the agreement over the fixed prime, into `out`,
// through the call murld makes.
bool agree(const frame& in, frame& out)
{
    thread_local murl::random_pool pool;
    // As murld shares it: one table of the generator's powers for every loop.
    static const std::shared_ptr<const murl::fixed_base> powers = [] {
        bn_ptr p(BN_bin2bn(prime_frame.data(), prime_frame.size(), nullptr));
        return murl::dh_generator_powers(p.get());
    }();
    murl::secret_buffer secret;
    return powers && murl::dh_answer(*powers, in, out, &secret, pool) == murl::failure::none;
}

bool load_prime()
{
    BIGNUM* raw = nullptr;
    if (BN_hex2bn(&raw, known_primes::p128) == 0)
        return false;
    bn_ptr p(raw);
    return murl::encode_frame(p.get(), prime_frame);
}

int listener(const char* address)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(murl::service_port);
    if (fd < 0 || inet_pton(AF_INET, address, &sa.sin_addr) != 1
        || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0
        || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4096) != 0)
        return -1;
    return fd;
}

// With --passive-close, an answered connection's next event is the client's
// close (a hang-up, which a read would only confirm) or bytes past its key:
// either way it closes then.
void close_once_client_has(int fd, std::uint32_t events)
{
    char b;
    if (!(events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && read(fd, &b, 1) < 0 && errno == EAGAIN)
        return;
    close(fd);
}

// Accepts, sends the prime, collects the 16-byte key (in pieces if it comes
// so), answers and closes, or with --passive-close waits for the client's
// close. received[fd] counts the key's bytes so far, keys[fd] holds them.
void serve(int listen_fd)
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{EPOLLIN, {.fd = listen_fd}};
    epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &ev);
    std::vector<unsigned char> received(65536);
    std::vector<frame> keys(received.size());
    epoll_event events[256];
    for (;;) {
        int n = epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listen_fd) {
                int c;
                while ((c = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    if (static_cast<std::size_t>(c) >= received.size()
                        || write(c, prime_frame.data(), prime_frame.size())
                            != static_cast<ssize_t>(prime_frame.size())) {
                        close(c);
                        continue;
                    }
                    received[c] = 0;
                    epoll_event cev{passive_close ? EPOLLIN | EPOLLRDHUP : EPOLLIN, {.fd = c}};
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                }
                continue;
            }
            if (received[fd] == answered) {
                close_once_client_has(fd, events[i].events);
                continue;
            }
            frame& key = keys[static_cast<std::size_t>(fd)];
            ssize_t got = read(fd, key.data() + received[fd], key.size() - received[fd]);
            if (got > 0 && (received[fd] += static_cast<unsigned char>(got)) < key.size())
                continue;
            frame answer = key_frame;
            bool sent = got > 0 && (!arithmetic || agree(key, answer))
                && write(fd, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
            if (sent && passive_close)
                received[fd] = answered;
            else
                close(fd); // also leaves the epoll set
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::string address_text;
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    CLI::App app{"The connection floor for murld: its three frames with fixed values and nothing else.",
                 "connection_floor"};
    app.add_flag("--arithmetic", arithmetic, "answer with a real key pair and compute the shared value");
    app.add_flag("--passive-close", passive_close, "after the answer, wait for the client to close first");
    app.add_option("--threads", threads, "event loops, each with its own listening socket")
        ->check(CLI::Range(1u, 1024u))
        ->capture_default_str();
    app.add_option("address", address_text, "the IPv4 address to listen on, port 7000")
        ->required()
        ->check(CLI::ValidIPV4);
    if (auto status = parse_command_line(app, argc, argv))
        return *status;
    if (!load_prime()) {
        std::fprintf(stderr, "connection_floor: cannot set up the prime\n");
        return 1;
    }
    const char* address = address_text.c_str();
    std::vector<int> fds;
    for (unsigned i = 0; i < threads; ++i) {
        fds.push_back(listener(address));
        if (fds.back() < 0) {
            std::perror("connection_floor: listen");
            return 1;
        }
    }
    std::fprintf(stderr, "connection_floor: listening on %s:%u, %u loops\n", address, murl::service_port, threads);
    std::vector<std::thread> loops;
    for (int fd : fds)
        loops.emplace_back(serve, fd);
    for (auto& t : loops)
        t.join();
}
