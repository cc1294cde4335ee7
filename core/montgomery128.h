// Montgomery arithmetic modulo an odd n of up to 128 bits, in two 64-bit
// limbs, shared by the primality tests and the agreement's exponentiation.
//
// Constant time: square(), multiply(), double_if() and reduce_once() run the
// same instructions and touch the same memory whatever the values (the final
// subtraction is a mask, the 64-bit products are single instructions), so the
// agreement may feed them secrets. What depends on the modulus only, such as
// montgomery_one() and neg_inverse(), may take its time: the modulus is public.
#pragma once

#include "core/uint128.h"

#include <cstddef>
#include <cstdint>

// MURLC_PORTABLE_CARRY selects the portable carries on x86-64 too, so that
// the tests cover them.
#if defined(__x86_64__) && !defined(MURLC_PORTABLE_CARRY)
#define MURLC_CARRY_INTRINSICS 1
#include <x86intrin.h>
#endif

namespace murl::mont128 {

using u64 = std::uint64_t;

struct montgomery {
    u64 n0, n1; // n, low limb first
    u64 inv;    // -n^-1 mod 2^64
};

// -n^-1 mod 2^64 by Newton's iteration: n is its own inverse to 3 bits,
// and every step doubles the bits.
inline u64 neg_inverse(u64 n)
{
    u64 x = n;
    for (int i = 0; i < 5; ++i)
        x *= 2 - n * x;
    return 0 - x;
}

// Add and subtract with carry. On x86-64 the intrinsics keep the carry in
// the flags register; the portable form lets the compiler find it.
#if defined(MURLC_CARRY_INTRINSICS)
[[gnu::always_inline]] inline u64 addc(u64 a, u64 b, unsigned char& carry)
{
    unsigned long long s;
    carry = _addcarry_u64(carry, a, b, &s);
    return s;
}

[[gnu::always_inline]] inline u64 subb(u64 a, u64 b, unsigned char& borrow)
{
    unsigned long long d;
    borrow = _subborrow_u64(borrow, a, b, &d);
    return d;
}
#else
[[gnu::always_inline]] inline u64 addc(u64 a, u64 b, unsigned char& carry)
{
    uint128 s = static_cast<uint128>(a) + b + carry;
    carry = static_cast<unsigned char>(s >> 64);
    return static_cast<u64>(s);
}

[[gnu::always_inline]] inline u64 subb(u64 a, u64 b, unsigned char& borrow)
{
    uint128 d = static_cast<uint128>(a) - b - borrow;
    borrow = static_cast<unsigned char>((d >> 64) & 1);
    return static_cast<u64>(d);
}
#endif

[[gnu::always_inline]] inline void mul(u64 a, u64 b, u64& lo, u64& hi)
{
    uint128 p = static_cast<uint128>(a) * b;
    lo = static_cast<u64>(p);
    hi = static_cast<u64>(p >> 64);
}

// x = (t0, t1, t2) - n when that is not negative, else (t0, t1). Selected
// by mask: the outcome is random, so a branch would mispredict half the time.
[[gnu::always_inline]] inline void reduce_once(u64& x0, u64& x1, u64 t0, u64 t1, u64 t2, const montgomery& m)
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
[[gnu::always_inline]] inline void reduce_step(u64& t0, u64& t1, u64& t2, u64& t3, u64& t4, const montgomery& m)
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
[[gnu::always_inline]] inline void square(u64& x0, u64& x1, const montgomery& m)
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
[[gnu::always_inline]] inline void double_if(u64& x0, u64& x1, u64 bit, const montgomery& m)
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

// In Montgomery form 1 is 2^128 mod n. With k leading zero bits in n,
// 2^(128-k) - n is 2^(128-k) mod n, and k modular doublings take it to
// 2^128 mod n: for the search's numbers (k is 0 or 1) far cheaper than a
// 128-bit division.
inline uint128 montgomery_one(uint128 n)
{
    const u64 high = static_cast<u64>(n >> 64);
    const int k = high != 0 ? __builtin_clzll(high) : 64 + __builtin_clzll(static_cast<u64>(n));
    uint128 x = k == 0 ? 0 - n : (static_cast<uint128>(1) << (128 - k)) - n;
    for (int i = 0; i < k; ++i) {
        x <<= 1; // below 2n < 2^128 for k >= 1
        x -= x >= n ? n : 0;
    }
    return x;
}

// x = x * y / 2^128 mod n, for y < n and any x: four products, then the
// reduction of square(). The product is below 2^128 * n, so the value
// before the final subtraction is below 2n, as in square(); an x of n or
// more comes out reduced.
[[gnu::always_inline]] inline void multiply(u64& x0, u64& x1, u64 y0, u64 y1, const montgomery& m)
{
    u64 a0, a1, b0, b1, c0, c1, d0, d1;
    mul(x0, y0, a0, a1);
    mul(x0, y1, b0, b1);
    mul(x1, y0, c0, c1);
    mul(x1, y1, d0, d1);
    unsigned char k = 0;
    u64 t0 = a0;
    u64 t1 = addc(a1, b0, k);
    u64 t2 = addc(d0, b1, k);
    u64 t3 = addc(d1, 0, k);
    k = 0;
    t1 = addc(t1, c0, k);
    t2 = addc(t2, c1, k);
    t3 = addc(t3, 0, k);
    u64 t4 = k, t5 = 0;
    reduce_step(t0, t1, t2, t3, t4, m);
    reduce_step(t1, t2, t3, t4, t5, m);
    reduce_once(x0, x1, t2, t3, t4, m);
}

// a * 2^128 mod n in every lane, for any a (see multiply()), by a Montgomery product with
// 2^256 mod n. That comes from 1 (2^128 in Montgomery form) doubled 8 times
// and squared 4 times: 2^8 -> 2^16 -> 2^32 -> 2^64 -> 2^128, each times
// 2^128. The lanes go step by step together, so that their chains overlap.
template <std::size_t lanes>
void to_montgomery(u64* x0, u64* x1, const uint128* a, const uint128* one, const montgomery* m)
{
    u64 r0[lanes], r1[lanes];
    for (std::size_t j = 0; j < lanes; ++j) {
        r0[j] = static_cast<u64>(one[j]);
        r1[j] = static_cast<u64>(one[j] >> 64);
    }
    for (int i = 0; i < 8; ++i)
        for (std::size_t j = 0; j < lanes; ++j)
            double_if(r0[j], r1[j], 1, m[j]);
    for (int i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < lanes; ++j)
            square(r0[j], r1[j], m[j]);
    for (std::size_t j = 0; j < lanes; ++j) {
        x0[j] = static_cast<u64>(a[j]);
        x1[j] = static_cast<u64>(a[j] >> 64);
        multiply(x0[j], x1[j], r0[j], r1[j], m[j]);
    }
}

[[gnu::always_inline]] inline uint128 value(u64 x0, u64 x1)
{
    return static_cast<uint128>(x1) << 64 | x0;
}

} // namespace murl::mont128
