// Text forms of the secret buffer on standard output.
#pragma once

#include <cstdint>
#include <cstdio>

namespace murl {

// Each byte as two lower-case hex digits and a colon, then an empty line.
void printh(const std::uint8_t* buf, std::int32_t len, std::FILE* out = stdout);

// One alphabet entry per byte, then a newline. The alphabet's terminating
// zero byte is an entry of its own, so a password may hold zero bytes.
void password(const std::uint8_t* buf, std::uint16_t len, std::FILE* out = stdout);

} // namespace murl
