/*
 * Moves fixed-size number frames between a socket and OpenSSL big numbers, with loops that ride
 * out partial transfers and interrupted calls.
 */
#include "frame.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

std::size_t read_full(int fd, void* buf, std::size_t n)
{
    auto* p = static_cast<std::uint8_t*>(buf);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, p + got, n - got);
        if (r > 0)
            got += static_cast<std::size_t>(r);
        else if (r < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    return got;
}

ssize_t write_full(int fd, const void* buf, std::size_t n)
{
    const auto* p = static_cast<const std::uint8_t*>(buf);
    std::size_t sent = 0;
    while (sent < n) {
        ssize_t r = send(fd, p + sent, n - sent, MSG_NOSIGNAL);
        if (r > 0)
            sent += static_cast<std::size_t>(r);
        else if (r < 0 && errno == EINTR)
            continue;
        else
            return -1;
    }
    return static_cast<ssize_t>(sent);
}

bool decode_frame(const frame& f, BIGNUM* n)
{
    return BN_bin2bn(f.data(), static_cast<int>(f.size()), n) != nullptr;
}

bool encode_frame(const BIGNUM* n, frame& f)
{
    // The sign is tested apart because the conversion writes only the magnitude. Padding goes in
    // front: 5 becomes fifteen zero bytes and then 05.
    return !BN_is_negative(n)
        && BN_bn2binpad(n, f.data(), static_cast<int>(f.size())) == static_cast<int>(f.size());
}

long receive_number(int sock, BIGNUM* n)
{
    // Zeroed first so that a short read decodes predictably; an empty stream gives n = 0 and
    // returns 0, so callers must compare the count with 16.
    frame f{};
    std::size_t got = read_full(sock, f.data(), f.size());
    return decode_frame(f, n) ? static_cast<long>(got) : -1;
}
