#include "connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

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

} // namespace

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
    int err = ECONNREFUSED;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        err = connect_within(fd, a->ai_addr, a->ai_addrlen, limit);
        if (err == 0)
            return {connection::status::connected, fd, {}};
        if (err == ETIMEDOUT && limit.limited() && limit.poll_timeout() == 0)
            return {connection::status::timed_out, fd, {}};
        close(fd);
    }
    return {connection::status::refused, -1, std::strerror(err)};
}

} // namespace murl
