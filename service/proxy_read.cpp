#include "service/proxy_read.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace murl {

proxy_read read_proxy_header(int fd, std::vector<std::uint8_t>& buffer)
{
    for (;;) {
        proxy_parse p = parse_proxy_header(buffer);
        if (auto* h = std::get_if<proxy_header>(&p))
            return *h;
        if (auto* e = std::get_if<proxy_error>(&p))
            return *e;
        // Must be above zero: a zero-length recv returns 0, which reads as a close below.
        std::size_t have = buffer.size(), most = std::get<proxy_need_more>(p).at_least;
        buffer.resize(have + most);
        ssize_t n = recv(fd, buffer.data() + have, most, 0);
        int error = errno;
        // Drops the unfilled tail: 16 held, 12 asked for and 5 received leave 21; a failed recv
        // leaves 16.
        buffer.resize(have + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n > 0 || (n < 0 && error == EINTR))
            continue;
        if (n == 0)
            return proxy_closed{0};
        if (error == EAGAIN || error == EWOULDBLOCK)
            return proxy_would_block{};
        return proxy_closed{error};
    }
}

} // namespace murl
