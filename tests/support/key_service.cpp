#include "tests/support/key_service.h"

#include "kit/process.h"
#include "core/protocol.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

namespace {

// Applies to each wait separately, not to the whole script.
constexpr int io_timeout_ms = 20000;

// Also true when the peer has closed or the socket has an error; the read that follows tells these
// apart from data.
bool wait_readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, io_timeout_ms) == 1;
}

} // namespace

// Like the other step functions, it appends to the list and returns the script, so calls can be
// chained in playing order.
script& script::send(std::string_view bytes)
{
    steps_.push_back({step::kind::send, std::string(bytes), {}, 0});
    return *this;
}

script& script::pause(std::chrono::milliseconds ms)
{
    steps_.push_back({step::kind::pause, {}, ms, 0});
    return *this;
}

script& script::recv(std::size_t n)
{
    steps_.push_back({step::kind::recv, {}, {}, n});
    return *this;
}

script& script::drain()
{
    steps_.push_back({step::kind::drain, {}, {}, 0});
    return *this;
}

script& script::reset()
{
    steps_.push_back({step::kind::reset, {}, {}, 0});
    return *this;
}

// Tests run in parallel, each on an address of its own; one already taken
// (or in TIME_WAIT) is skipped rather than shared.
loopback_socket bind_loopback(bool listening, std::string (*pick)())
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw std::system_error(errno, std::generic_category(), "socket");
        std::string address = pick();
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(murl::service_port);
        inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && (!listening || listen(fd, 4) == 0))
            return {fd, address};
        close(fd);
    }
    throw std::runtime_error("no free loopback address for port 7000");
}

namespace {

// A listener on port 7000 of 0.0.0.0 or :: in /proc/net/tcp or tcp6: quick
// to read, where asking ss costs a process for every test.
bool wildcard_listener_on_7000()
{
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line, slot, local, remote, state;
        std::getline(in, line);
        while (in >> slot >> local >> remote >> state && std::getline(in, line))
            if (state == "0A" && local.find_first_not_of('0') == local.size() - 5 && local.ends_with(":1B58"))
                return true;
    }
    return false;
}

// Before the first test of a binary that binds port 7000: where a listener
// holds it on every address, every test would fail on its own, each after
// trying address after address; they fail here at once instead, with the
// line that names the listener and what to do.
class port_7000_free : public testing::Environment {
    void SetUp() override
    {
        // Not a failure of the environment, which would mark them skipped.
        if (std::string held = port_7000_holder(); !held.empty()) {
            std::fprintf(stderr, "%s\n", held.c_str());
            std::exit(1);
        }
    }
};
[[maybe_unused]] testing::Environment* const port_check = testing::AddGlobalTestEnvironment(new port_7000_free);

} // namespace

std::string port_7000_holder()
{
    if (!wildcard_listener_on_7000())
        return {};
    run_result r = run_program("/bin/bash", {"-c", ". \"$0\" && port_7000_holder", MURL_SCRIPTS_LIB});
    if (r.status != 0)
        return {};
    while (!r.out.empty() && r.out.back() == '\n')
        r.out.pop_back();
    return r.out;
}

// The port goes in and comes out: with 0 the kernel picks one, and getsockname reports it to the
// caller. A failed bind or listen returns descriptor -1, while text that is no IPv4 or IPv6
// address throws.
loopback_socket listen_on(const std::string& address, std::uint16_t& port)
{
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof *v6;
    } else {
        throw std::invalid_argument("not an address: " + address);
    }
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 4) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return {-1, address};
    }
    port = ntohs(ss.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    return {fd, address};
}

key_service::key_service(script s) : script_(std::move(s))
{
    if (pipe2(stop_, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    loopback_socket sock = bind_loopback(true);
    listener_ = sock.fd;
    address_ = sock.address;
    // Started last, because the thread reads the listener and the pipe at once.
    thread_ = std::thread([this] { serve(); });
}

key_service::key_service(script s, const std::string& address, std::uint16_t port) : port_(port), script_(std::move(s))
{
    if (pipe2(stop_, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    loopback_socket sock = listen_on(address, port_);
    listener_ = sock.fd;
    address_ = sock.address;
    if (listener_ >= 0)
        thread_ = std::thread([this] { serve(); });
}

key_service::~key_service()
{
    // The thread must be gone before the descriptors it polls are closed.
    finish();
    if (listener_ >= 0)
        close(listener_);
    close(stop_[0]);
    close(stop_[1]);
}

void key_service::finish()
{
    // Makes repeated calls harmless, as when received is followed by the destructor. The pipe only
    // interrupts the wait for a client; a script already playing runs to its end before the join
    // returns.
    if (thread_.joinable()) {
        (void)!write(stop_[1], "x", 1);
        thread_.join();
    }
}

const std::string& key_service::received()
{
    finish();
    return received_;
}

void key_service::serve()
{
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(fds, 2, io_timeout_ms) <= 0)
        return;
    // Told to stop: a connection the client made is in the backlog by now.
    if (fds[0].revents == 0 && poll(fds, 1, 0) != 1)
        return;
    int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0)
        play(conn);
}

void key_service::play(int conn)
{
    for (const auto& s : script_.steps()) {
        switch (s.what) {
        case script::step::kind::send:
            (void)::send(conn, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL);
            break;
        case script::step::kind::pause:
            std::this_thread::sleep_for(s.ms);
            break;
        case script::step::kind::recv:
        case script::step::kind::drain:
            for (std::size_t got = 0; s.what == script::step::kind::drain || got < s.n;) {
                char buf[256];
                std::size_t want = s.what == script::step::kind::drain ? sizeof buf : std::min(sizeof buf, s.n - got);
                ssize_t r = wait_readable(conn) ? read(conn, buf, want) : -1;
                if (r <= 0)
                    break;
                received_.append(buf, static_cast<std::size_t>(r));
                got += static_cast<std::size_t>(r);
            }
            break;
        case script::step::kind::reset: {
            linger l{1, 0};
            setsockopt(conn, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            close(conn);
            return;
        }
        }
    }
    close(conn);
}
