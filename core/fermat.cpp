#include "fermat.h"

#include <cstdint>

// MURLC_PORTABLE_CARRY selects the portable carries on x86-64 too, so that
// the tests cover them.
#if defined(__x86_64__) && !defined(MURLC_PORTABLE_CARRY)
#define MURLC_CARRY_INTRINSICS 1
#include <x86intrin.h>
#endif

namespace murl {

namespace {

using u64 = std::uint64_t;

struct montgomery {
    u64 n0, n1; // n, low limb first
    u64 inv;    // -n^-1 mod 2^64
};

// -n^-1 mod 2^64 by Newton's iteration: n is its own inverse to 3 bits,
// and every step doubles the bits.
u64 neg_inverse(u64 n)
{
    u64 x = n;
    for (int i = 0; i < 5; ++i)
        x *= 2 - n * x;
    return 0 - x;
}

// Add and subtract with carry. On x86-64 the intrinsics keep the carry in
// the flags register; the portable form lets the compiler find it.
#if defined(MURLC_CARRY_INTRINSICS)
inline u64 addc(u64 a, u64 b, unsigned char& carry)
{
    unsigned long long s;
    carry = _addcarry_u64(carry, a, b, &s);
    return s;
}

inline u64 subb(u64 a, u64 b, unsigned char& borrow)
{
    unsigned long long d;
    borrow = _subborrow_u64(borrow, a, b, &d);
    return d;
}
#else
inline u64 addc(u64 a, u64 b, unsigned char& carry)
{
    uint128 s = static_cast<uint128>(a) + b + carry;
    carry = static_cast<unsigned char>(s >> 64);
    return static_cast<u64>(s);
}

inline u64 subb(u64 a, u64 b, unsigned char& borrow)
{
    uint128 d = static_cast<uint128>(a) - b - borrow;
    borrow = static_cast<unsigned char>((d >> 64) & 1);
    return static_cast<u64>(d);
}
#endif

inline void mul(u64 a, u64 b, u64& lo, u64& hi)
{
    uint128 p = static_cast<uint128>(a) * b;
    lo = static_cast<u64>(p);
    hi = static_cast<u64>(p >> 64);
}

// x = (t0, t1, t2) - n when that is not negative, else (t0, t1). Selected
// by mask: the outcome is random, so a branch would mispredict half the time.
inline void reduce_once(u64& x0, u64& x1, u64 t0, u64 t1, u64 t2, const montgomery& m)
{
    unsigned char b = 0;
    u64 d0 = subb(t0, m.n0, b);
    u64 d1 = subb(t1, m.n1, b);
    subb(t2, 0, b);
    u64 keep = 0 - static_cast<u64>(b);
    x0 = (t0 & keep) | (d0 & ~keep);
    x1 = (t1 & keep) | (d1 & ~keep);
}

// One word-by-word reduction step: adds q * n with q = t0 * -n^-1 mod 2^64,
// which makes t0 zero.
inline void reduce_step(u64& t0, u64& t1, u64& t2, u64& t3, u64& t4, const montgomery& m)
{
    u64 lo, hi, lo2, hi2;
    const u64 q = t0 * m.inv;
    mul(q, m.n0, lo, hi);
    mul(q, m.n1, lo2, hi2);
    unsigned char k = 0;
    addc(t0, lo, k);
    t1 = addc(t1, hi, k);
    t2 = addc(t2, hi2, k);
    t3 = addc(t3, 0, k);
    t4 += k;
    k = 0;
    t1 = addc(t1, lo2, k);
    t2 = addc(t2, 0, k);
    t3 = addc(t3, 0, k);
    t4 += k;
}

// x = x^2 / 2^128 mod n, for x < n, as a square and two reduction steps.
// Before the final subtraction the value is below 2n < 2^129, so its top
// limb t4 holds at most one bit and nothing reaches a sixth.
inline void square(u64& x0, u64& x1, const montgomery& m)
{
    u64 a0, a1, b0, b1, c0, c1;
    mul(x0, x0, a0, a1);
    mul(x0, x1, b0, b1);
    mul(x1, x1, c0, c1);
    unsigned char k = 0;
    u64 t0 = a0;
    u64 t1 = addc(a1, b0, k);
    u64 t2 = addc(c0, b1, k);
    u64 t3 = addc(c1, 0, k);
    k = 0; // the cross product counts twice
    t1 = addc(t1, b0, k);
    t2 = addc(t2, b1, k);
    t3 = addc(t3, 0, k);
    u64 t4 = k, t5 = 0;
    reduce_step(t0, t1, t2, t3, t4, m);
    reduce_step(t1, t2, t3, t4, t5, m);
    reduce_once(x0, x1, t2, t3, t4, m);
}

// Multiplying by the base 2 is a modular doubling, kept only when `bit`.
inline void double_if(u64& x0, u64& x1, u64 bit, const montgomery& m)
{
    unsigned char c = 0;
    u64 d0, d1;
    u64 s0 = addc(x0, x0, c);
    u64 s1 = addc(x1, x1, c);
    reduce_once(d0, d1, s0, s1, c, m);
    u64 take = 0 - bit;
    x0 = (d0 & take) | (x0 & ~take);
    x1 = (d1 & take) | (x1 & ~take);
}

// In Montgomery form 1 is 2^128 mod n.
uint128 montgomery_one(uint128 n)
{
    return n >> 127 ? 0 - n : (0 - n) % n;
}

template <std::size_t lanes>
void fermat_lanes_of(const uint128* n, bool* probable, std::size_t count)
{
    montgomery m[lanes];
    u64 x0[lanes], x1[lanes], e0[lanes], e1[lanes];
    uint128 one[lanes];
    for (std::size_t j = 0; j < lanes; ++j) {
        const uint128 v = j < count ? n[j] : 3; // idle lanes test 3
        one[j] = montgomery_one(v);
        m[j] = {static_cast<u64>(v), static_cast<u64>(v >> 64), neg_inverse(static_cast<u64>(v))};
        x0[j] = static_cast<u64>(one[j]);
        x1[j] = static_cast<u64>(one[j] >> 64);
        e0[j] = static_cast<u64>(v - 1);
        e1[j] = static_cast<u64>((v - 1) >> 64);
    }
    // Leading zero bits of a shorter exponent square the 1 and keep it.
    for (int bit = 63; bit >= 0; --bit)
        for (std::size_t j = 0; j < lanes; ++j) {
            square(x0[j], x1[j], m[j]);
            double_if(x0[j], x1[j], (e1[j] >> bit) & 1, m[j]);
        }
    for (int bit = 63; bit >= 0; --bit)
        for (std::size_t j = 0; j < lanes; ++j) {
            square(x0[j], x1[j], m[j]);
            double_if(x0[j], x1[j], (e0[j] >> bit) & 1, m[j]);
        }
    for (std::size_t j = 0; j < count; ++j)
        probable[j] = (static_cast<uint128>(x1[j]) << 64 | x0[j]) == one[j];
}

} // namespace

bool fermat2(uint128 n)
{
    bool probable = false;
    fermat_lanes_of<1>(&n, &probable, 1);
    return probable;
}

void fermat2(const uint128* n, bool* probable, std::size_t count)
{
    if (count > fermat_lanes)
        count = fermat_lanes;
    if (count == 0)
        return;
    fermat_lanes_of<fermat_lanes>(n, probable, count);
}

} // namespace murl
