#include "client/connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

namespace murl {

namespace {

void set_blocking(int fd, bool blocking)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// connect(2) bounded by the deadline: 0 connected, ETIMEDOUT when the
// deadline passed first, otherwise the connection's error number.
int connect_within(int fd, const sockaddr* sa, socklen_t len, const deadline& limit)
{
    if (!limit.limited())
        return connect(fd, sa, len) == 0 ? 0 : errno;
    set_blocking(fd, false);
    int err = connect(fd, sa, len) == 0 ? 0 : errno;
    while (err == EINPROGRESS || err == EINTR) {
        pollfd p{fd, POLLOUT, 0};
        int r = poll(&p, 1, limit.poll_timeout());
        if (r == 0)
            return ETIMEDOUT;
        if (r < 0) {
            err = errno;
            continue;
        }
        socklen_t size = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0)
            err = errno;
    }
    set_blocking(fd, true);
    return err;
}

// Connection attempts to the addresses of one name, raced: the next one
// starts when the last has not connected within attempt_delay or has
// failed, the first to connect wins and the others are closed. An address
// that never answers then costs a quarter second, not the kernel's SYN
// time-outs or the whole deadline.
class address_race {
public:
    address_race(std::vector<const addrinfo*> order, const deadline& limit)
        : order_(std::move(order)), errors_(order_.size(), ECONNREFUSED), limit_(limit)
    {
    }
    ~address_race()
    {
        for (const pollfd& p : pending_)
            close(p.fd);
    }
    address_race(const address_race&) = delete;
    address_race& operator=(const address_race&) = delete;

    connection run()
    {
        for (;;) {
            if (next_ < order_.size() && (pending_.empty() || clock::now() >= next_start_)) {
                if (int fd = start(next_++); fd >= 0)
                    return won(fd);
                continue;
            }
            if (pending_.empty())
                return refused();
            if (limit_.limited() && limit_.poll_timeout() == 0)
                return timed_out();
            if (int fd = wait(); fd >= 0)
                return won(fd);
        }
    }

private:
    using clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds attempt_delay{250};

    // The socket when it connected at once; otherwise -1, the attempt in
    // flight or its error kept.
    int start(std::size_t i)
    {
        const addrinfo* a = order_[i];
        next_start_ = clock::now() + attempt_delay;
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            errors_[i] = errno;
            return -1;
        }
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0)
            return fd;
        if (errno != EINPROGRESS) {
            errors_[i] = errno;
            close(fd);
            return -1;
        }
        pending_.push_back({fd, POLLOUT, 0});
        attempts_.push_back(i);
        return -1;
    }

    // Until an attempt ends, the next one is due or the deadline passes:
    // the socket that connected, or -1. A failed attempt makes the next
    // one due at once.
    int wait()
    {
        int timeout = limit_.poll_timeout();
        if (next_ < order_.size()) {
            auto due = std::chrono::ceil<std::chrono::milliseconds>(next_start_ - clock::now()).count();
            int until_next = static_cast<int>(std::max<decltype(due)>(due, 0));
            timeout = timeout < 0 ? until_next : std::min(timeout, until_next);
        }
        if (poll(pending_.data(), pending_.size(), timeout) <= 0)
            return -1; // the time, or EINTR: the loop looks again
        for (std::size_t k = 0; k < pending_.size(); ++k) {
            if (pending_[k].revents == 0)
                continue;
            int err = 0;
            socklen_t size = sizeof err;
            if (getsockopt(pending_[k].fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0)
                err = errno;
            int fd = pending_[k].fd;
            std::size_t address = attempts_[k];
            drop(k--);
            if (err == 0)
                return fd;
            errors_[address] = err;
            close(fd);
            next_start_ = clock::now(); // a failure does not wait for the delay
        }
        return -1;
    }

    void drop(std::size_t k)
    {
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(k));
        attempts_.erase(attempts_.begin() + static_cast<std::ptrdiff_t>(k));
    }

    // Every attempt failed: the last address's reason, as when they were
    // tried one after another.
    connection refused() const { return {connection::status::refused, -1, std::strerror(errors_.back())}; }

    connection won(int fd)
    {
        set_blocking(fd, true);
        return {connection::status::connected, fd, {}};
    }

    // The deadline passed: the earliest attempt still connecting is handed
    // on, so that the exchange reports the time-out as it does for one
    // address.
    connection timed_out()
    {
        int fd = pending_.front().fd;
        drop(0);
        return {connection::status::timed_out, fd, {}};
    }

    std::vector<const addrinfo*> order_;
    std::vector<int> errors_;           // by address: why its attempt failed
    std::vector<pollfd> pending_;       // attempts in flight, oldest first
    std::vector<std::size_t> attempts_; // their addresses' places in order_
    std::size_t next_ = 0;
    clock::time_point next_start_{};
    const deadline& limit_;
};

} // namespace

std::vector<const addrinfo*> attempt_order(const addrinfo* list)
{
    std::vector<const addrinfo*> first, other;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next)
        (a->ai_family == list->ai_family ? first : other).push_back(a);
    std::vector<const addrinfo*> order;
    for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
        if (i < first.size())
            order.push_back(first[i]);
        if (i < other.size())
            order.push_back(other[i]);
    }
    return order;
}

connection connect_ipv4(const char* address, std::uint16_t port, const deadline& limit)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = inet_addr(address);
    connection c;
    c.fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect_within(c.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, limit) == ETIMEDOUT
        && limit.limited())
        c.what = connection::status::timed_out;
    return c;
}

connection connect_host(const std::string& host, std::uint16_t port, const deadline& limit)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int e = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); e != 0) {
        connection c;
        c.what = connection::status::unresolved;
        c.reason = e == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(e);
        return c;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
    return address_race(attempt_order(found), limit).run();
}

} // namespace murl
