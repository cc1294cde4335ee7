#include "fermat.h"

#include <cstdint>

namespace {

struct montgomery {
    uint128 n;
    std::uint64_t n0; // -n^-1 mod 2^64
};

// -n^-1 mod 2^64 by Newton's iteration: n is its own inverse to 3 bits,
// and every step doubles the bits.
std::uint64_t neg_inverse(std::uint64_t n)
{
    std::uint64_t x = n;
    for (int i = 0; i < 5; ++i)
        x *= 2 - n * x;
    return 0 - x;
}

// One CIOS step: t += m * n, then t shifts down one limb.
inline void reduce(std::uint64_t& t0, std::uint64_t& t1, std::uint64_t& t2, const montgomery& m)
{
    const std::uint64_t q = t0 * m.n0;
    uint128 p = static_cast<uint128>(q) * static_cast<std::uint64_t>(m.n) + t0;
    p = static_cast<uint128>(q) * static_cast<std::uint64_t>(m.n >> 64) + t1 + (p >> 64);
    t0 = static_cast<std::uint64_t>(p);
    p = static_cast<uint128>(t2) + (p >> 64);
    t1 = static_cast<std::uint64_t>(p);
    t2 = static_cast<std::uint64_t>(p >> 64);
}

// a * b / 2^128 mod n, for a, b < n (two-limb CIOS). Between the steps t
// stays below 2n < 2^129, so one bit above two limbs holds every carry.
uint128 mul(uint128 a, uint128 b, const montgomery& m)
{
    const auto a0 = static_cast<std::uint64_t>(a), a1 = static_cast<std::uint64_t>(a >> 64);
    const auto b0 = static_cast<std::uint64_t>(b), b1 = static_cast<std::uint64_t>(b >> 64);
    uint128 p = static_cast<uint128>(a0) * b0;
    std::uint64_t t0 = static_cast<std::uint64_t>(p);
    p = static_cast<uint128>(a0) * b1 + (p >> 64);
    std::uint64_t t1 = static_cast<std::uint64_t>(p);
    std::uint64_t t2 = static_cast<std::uint64_t>(p >> 64);
    reduce(t0, t1, t2, m);
    p = static_cast<uint128>(a1) * b0 + t0;
    t0 = static_cast<std::uint64_t>(p);
    p = static_cast<uint128>(a1) * b1 + t1 + (p >> 64);
    t1 = static_cast<std::uint64_t>(p);
    p = static_cast<uint128>(t2) + (p >> 64);
    t2 = static_cast<std::uint64_t>(p);
    std::uint64_t t3 = static_cast<std::uint64_t>(p >> 64);
    reduce(t0, t1, t2, m);
    uint128 r = static_cast<uint128>(t1) << 64 | t0;
    return (t2 | t3) != 0 || r >= m.n ? r - m.n : r;
}

int top_bit(uint128 v)
{
    auto hi = static_cast<std::uint64_t>(v >> 64);
    return hi != 0 ? 127 - __builtin_clzll(hi) : 63 - __builtin_clzll(static_cast<std::uint64_t>(v));
}

uint128 double_mod(uint128 x, uint128 n)
{
    bool carry = x >> 127;
    x <<= 1;
    return carry || x >= n ? x - n : x;
}

} // namespace

bool fermat2(uint128 n)
{
    montgomery m{n, neg_inverse(static_cast<std::uint64_t>(n))};
    // In Montgomery form 1 is 2^128 mod n, and multiplying by the base 2 is
    // a modular doubling.
    const uint128 one = (0 - n) % n;
    const uint128 e = n - 1;
    uint128 x = one;
    for (int bit = top_bit(e); bit >= 0; --bit) {
        x = mul(x, x, m);
        if ((e >> bit) & 1)
            x = double_mod(x, n);
    }
    return x == one;
}
