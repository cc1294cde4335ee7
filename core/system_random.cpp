#include "system_random.h"

#include <sys/random.h>

#include <cerrno>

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

} // namespace murl
