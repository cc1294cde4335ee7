// Modular exponentiation for moduli of up to 128 bits in native Montgomery
// arithmetic, for the agreement's secret exponents.
#pragma once

#include "core/uint128.h"

#include <cstdint>

namespace murl {

// The Montgomery constants of one odd modulus n above 1, for a caller that
// exponentiates many times over the same n: they cost 3-4% of a window
// exponentiation. Only read once made, so any number of threads may share
// one.
struct modulus128 {
    explicit modulus128(uint128 n);

    uint128 n;
    std::uint64_t inv; // -n^-1 mod 2^64
    uint128 one;       // 2^128 mod n: 1 in Montgomery form
    uint128 r2;        // 2^256 mod n: one product takes a value into that form
};

// base^exponent mod n for an odd n above 1 and any base and exponent below
// 2^128 (a base of n or more is reduced first). Constant time in base and
// exponent: every call makes the same squarings and products over all 128
// bits of the exponent and reads every entry of its table, whatever the
// values. Its working values are wiped before it returns; the result is the
// caller's to wipe.
uint128 power_mod(uint128 base, uint128 exponent, const modulus128& m);

// The same, making n's constants first.
uint128 power_mod(uint128 base, uint128 exponent, uint128 n);

// base^(j * 16^i) mod n in Montgomery form for every 4-bit digit j and
// every digit place i of a 128-bit exponent (8 KiB), so that base^x is one
// entry per digit multiplied together: 31 products against the window's
// 155. Making it costs about 600 products, which a service making many key
// pairs on one prime spends once; the values are public (base and n are).
class alignas(64) fixed_base {
public:
    static constexpr int digit_bits = 4;
    static constexpr int digits = 1 << digit_bits;
    static constexpr int places = 128 / digit_bits;

    // For an odd n above 1 (m's) and any base (reduced first).
    fixed_base(const modulus128& m, uint128 base);

    const modulus128& modulus() const { return m_; }
    uint128 base() const { return base_; } // as given

private:
    friend uint128 power_mod(const fixed_base& powers, uint128 exponent);

    std::uint64_t table_[places][digits][2]; // low limb first
    modulus128 m_;
    uint128 base_;
};

// base^exponent mod n from the table, for any exponent below 2^128.
// Constant time in the exponent: every call reads every entry of every
// place, keeping one by mask, and makes the same 31 products. Its working
// values are wiped; the result is the caller's to wipe.
uint128 power_mod(const fixed_base& powers, uint128 exponent);

} // namespace murl
