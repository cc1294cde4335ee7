#include "service/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace murl::notify {

namespace {

// The address NOTIFY_SOCKET names, and its length: an abstract name has
// no terminating zero, and its length says where it ends.
bool socket_address(std::string_view name, sockaddr_un& addr, socklen_t& len)
{
    addr = {};
    addr.sun_family = AF_UNIX;
    // The strict upper bound keeps one byte for a path's terminating zero, which the clearing
    // above has already put there. A lone "/" or "@" is too short to name anything.
    if (name.size() < 2 || (name[0] != '/' && name[0] != '@') || name.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@')
        addr.sun_path[0] = '\0';
    // With sun_path at offset 2, "/run/x" gives 2+6+1 = 9 and "@ab" gives 2+3 = 5; a zero counted
    // there would become part of the abstract name.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '/' ? 1 : 0));
    return true;
}

} // namespace

const char* result_name(result r)
{
    switch (r) {
    case result::sent:
        return "sent";
    case result::no_socket:
        return "no_socket";
    case result::bad_address:
        return "bad_address";
    case result::failed:
        break;
    }
    return "failed";
}

result send(std::string_view message)
{
    const char* env = std::getenv("NOTIFY_SOCKET");
    if (!env || !*env)
        return result::no_socket;
    sockaddr_un addr;
    socklen_t len = 0;
    if (!socket_address(env, addr, len))
        return result::bad_address;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return result::failed;
    ssize_t n = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                         reinterpret_cast<const sockaddr*>(&addr), len);
    ::close(fd);
    return n == static_cast<ssize_t>(message.size()) ? result::sent : result::failed;
}

result ready()
{
    return send("READY=1");
}

result stopping()
{
    return send("STOPPING=1");
}

result watchdog()
{
    return send("WATCHDOG=1");
}

result status(std::string_view text)
{
    std::string line = "STATUS=" + std::string(text);
    std::replace(line.begin(), line.end(), '\n', ' ');
    return send(line);
}

} // namespace murl::notify
