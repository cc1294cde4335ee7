#include "core/frame.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace murl {

namespace {

// False when the deadline passed with nothing to read.
bool wait_readable(int fd, const deadline& limit)
{
    if (!limit.limited())
        return true;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, limit.poll_timeout());
        if (r > 0)
            return true;
        if (r == 0)
            return false;
        // A signal only restarts the wait, with the timeout asked of the deadline afresh.
        if (errno != EINTR)
            return true; // the read reports the error
    }
}

} // namespace

read_result read_full(int fd, void* buf, std::size_t n, const deadline& limit)
{
    auto* p = static_cast<std::uint8_t*>(buf);
    read_result result;
    while (result.got < n) {
        if (!wait_readable(fd, limit)) {
            result.timed_out = true;
            break;
        }
        ssize_t r = read(fd, p + result.got, n - result.got);
        // End of stream and a read error both leave got below n with timed_out false.
        if (r > 0)
            result.got += static_cast<std::size_t>(r);
        else if (r < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    return result;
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
    return !BN_is_negative(n) && BN_bn2binpad(n, f.data(), static_cast<int>(f.size())) == static_cast<int>(f.size());
}

bool receive_number(int sock, frame& f, BIGNUM* n, read_result& r, const deadline& limit)
{
    // A stream ending after the single byte 01 thus decodes as 2^120, not 1.
    f.fill(0);
    r = read_full(sock, f.data(), f.size(), limit);
    return decode_frame(f, n);
}

} // namespace murl
