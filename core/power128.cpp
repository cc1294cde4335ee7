#include "power128.h"

#include "montgomery128.h"

#include <openssl/crypto.h>

namespace murl {

namespace {

using namespace mont128;

// 4-bit windows: 14 products for the table and 32 for the windows, against
// 64 on average for bit by bit; 5 bits would save about nothing more.
constexpr int window_bits = 4;
constexpr u64 table_size = u64{1} << window_bits;
constexpr int windows = 128 / window_bits;

struct power_state {
    u64 t0[table_size], t1[table_size]; // base^0 .. base^15, Montgomery form
    u64 x0, x1;
    u64 e0, e1;
};

// All ones when i == j, else zero, by arithmetic (i ^ j is below 2^63).
// The empty asm hides the mask's origin, so that the compiler cannot turn
// the masked reads of select() back into one indexed load.
[[gnu::always_inline]] inline u64 equal_mask(u64 i, u64 j)
{
    u64 mask = 0 - (((i ^ j) - 1) >> 63);
    asm("" : "+r"(mask));
    return mask;
}

// The table entry at `digit`, by reading every entry: the addresses touched
// are the same for every digit.
[[gnu::always_inline]] inline void select(u64& x0, u64& x1, const power_state& s, u64 digit)
{
    x0 = 0;
    x1 = 0;
    for (u64 i = 0; i < table_size; ++i) {
        const u64 mask = equal_mask(i, digit);
        x0 |= s.t0[i] & mask;
        x1 |= s.t1[i] & mask;
    }
}

// The exponent's window w, counted from the low end; w is public.
[[gnu::always_inline]] inline u64 digit_at(const power_state& s, int w)
{
    const int shift = w * window_bits;
    const u64 limb = shift < 64 ? s.e0 : s.e1;
    return limb >> (shift % 64) & (table_size - 1);
}

void fill_table(power_state& s, uint128 base, uint128 one, const montgomery& m)
{
    s.t0[0] = static_cast<u64>(one);
    s.t1[0] = static_cast<u64>(one >> 64);
    to_montgomery<1>(&s.t0[1], &s.t1[1], &base, &one, &m);
    for (u64 k = 2; k < table_size; ++k) {
        s.t0[k] = s.t0[k - 1];
        s.t1[k] = s.t1[k - 1];
        multiply(s.t0[k], s.t1[k], s.t0[1], s.t1[1], m);
    }
}

} // namespace

uint128 power_mod(uint128 base, uint128 exponent, uint128 n)
{
    const montgomery m{static_cast<u64>(n), static_cast<u64>(n >> 64), neg_inverse(static_cast<u64>(n))};
    power_state s;
    s.e0 = static_cast<u64>(exponent);
    s.e1 = static_cast<u64>(exponent >> 64);
    fill_table(s, base, montgomery_one(n), m);
    // Every window, the leading zero ones too: their cost is the same.
    select(s.x0, s.x1, s, digit_at(s, windows - 1));
    for (int w = windows - 2; w >= 0; --w) {
        for (int i = 0; i < window_bits; ++i)
            square(s.x0, s.x1, m);
        u64 y0, y1;
        select(y0, y1, s, digit_at(s, w));
        multiply(s.x0, s.x1, y0, y1, m);
    }
    multiply(s.x0, s.x1, 1, 0, m); // out of Montgomery form
    const uint128 result = value(s.x0, s.x1);
    OPENSSL_cleanse(&s, sizeof s);
    return result;
}

} // namespace murl
