#include "kit/connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

tcp_attempt connect_v6(const std::string& address, std::uint16_t port)
{
    tcp_attempt a;
    a.fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    a.connected = a.fd >= 0 && inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr) == 1
        && connect(a.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    return a;
}

} // namespace

tcp_attempt connect_tcp(const std::string& address, std::uint16_t port, const std::string& source)
{
    // The IPv6 path ignores the source address.
    if (address.find(':') != std::string::npos)
        return connect_v6(address, port);
    tcp_attempt a;
    a.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (a.fd < 0)
        return a;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (!source.empty()) {
        // The port in sa is still 0 here, so the kernel picks a free local one. The same structure
        // is then overwritten with the destination.
        if (inet_pton(AF_INET, source.c_str(), &sa.sin_addr) != 1
            || bind(a.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            return a;
    }
    sa.sin_port = htons(port);
    a.connected = inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1
        && connect(a.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    return a;
}

int connect_or_close(const std::string& address, std::uint16_t port)
{
    tcp_attempt a = connect_tcp(address, port);
    // If no socket could be made, fd is already -1 and is returned as it is.
    if (!a.connected && a.fd >= 0) {
        close(a.fd);
        return -1;
    }
    return a.fd;
}
