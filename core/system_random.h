// Random bytes straight from the kernel: getrandom(2), no user-space
// generator to build first. murlc draws a few hundred bytes per run, and
// setting up libcrypto's generator cost more than the whole search.
#pragma once

#include <array>
#include <cstddef>

namespace murl {

__extension__ typedef unsigned __int128 uint128;

// Fills out[0 .. n) from getrandom(2), retrying on EINTR and short reads.
// False when the kernel refuses; out's contents are then unspecified.
bool system_random(unsigned char* out, std::size_t n);

// Random bytes from getrandom(2), drawn a kilobyte at a time: one call
// serves a search's Miller-Rabin bases, or a service thread's next 64 key
// pairs. Every byte is handed out once and wiped from the pool as it goes,
// so that what the pool still holds was never seen by anyone.
class random_pool {
public:
    random_pool() = default;
    random_pool(const random_pool&) = delete;
    random_pool& operator=(const random_pool&) = delete;
    ~random_pool();

    bool take(unsigned char* out, std::size_t n);
    // 16 bytes as one number, most significant first.
    bool take(uint128& v);

private:
    std::array<unsigned char, 1024> buf_{};
    std::size_t used_ = buf_.size();
};

} // namespace murl
