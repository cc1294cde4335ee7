// Random bytes straight from the kernel: getrandom(2), no user-space
// generator to build first. murlc draws a few hundred bytes per run, and
// setting up libcrypto's generator cost more than the whole search.
#pragma once

#include <cstddef>

namespace murl {

// Fills out[0 .. n) from getrandom(2), retrying on EINTR and short reads.
// False when the kernel refuses; out's contents are then unspecified.
bool system_random(unsigned char* out, std::size_t n);

} // namespace murl
