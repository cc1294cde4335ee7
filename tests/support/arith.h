// Reference arithmetic on native 128-bit integers, independent of libcrypto,
// and the expected text forms built from it.
#pragma once

#include <openssl/bn.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

__extension__ typedef unsigned __int128 u128;

using secret_bytes = std::array<std::uint8_t, 16>;

u128 mulmod(u128 a, u128 b, u128 m);
u128 powmod(u128 base, u128 exp, u128 m);

u128 parse_hex(std::string_view hex);
std::string hex_upper(u128 v); // no leading zeros, "0" for zero
std::string frame_of(u128 v);  // 16 bytes, most significant first
u128 value_of(std::string_view frame);

u128 value_of(const BIGNUM* n); // n must fit in 128 bits
void set_bn(BIGNUM* n, u128 v);

// The shared value's layout: minimal big-endian bytes from the start.
secret_bytes left_aligned(u128 z);
std::string dump_of(const secret_bytes& s);     // "xx:" per byte, then "\n\n"
std::string password_of(const secret_bytes& s); // 16 bytes, then "\n"
