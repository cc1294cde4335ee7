#include "core/system_random.h"

#include <sys/random.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>

namespace murl {

bool system_random(unsigned char* out, std::size_t n)
{
    // Reads of up to 256 bytes are never cut short once the pool is
    // initialised, longer ones may be; a signal can interrupt either.
    while (n > 0) {
        ssize_t got = getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

random_pool::~random_pool()
{
    OPENSSL_cleanse(buf_.data(), buf_.size());
}

bool random_pool::take(unsigned char* out, std::size_t n)
{
    if (n > buf_.size())
        return false;
    if (buf_.size() - used_ < n) {
        if (!system_random(buf_.data(), buf_.size()))
            return false;
        used_ = 0;
    }
    std::memcpy(out, buf_.data() + used_, n);
    OPENSSL_cleanse(buf_.data() + used_, n);
    used_ += n;
    return true;
}

bool random_pool::take(uint128& v)
{
    unsigned char buf[16];
    if (!take(buf, sizeof buf))
        return false;
    v = 0;
    for (unsigned char b : buf)
        v = v << 8 | b;
    OPENSSL_cleanse(buf, sizeof buf);
    return true;
}

} // namespace murl
