#include "core/power128.h"

#include "core/montgomery128.h"

#include <openssl/crypto.h>

// Both exponentiations read 512 table entries a call, which for the fixed
// base is as much work as its products; where SSE2 is there the selections
// take two limbs at a time, measured 40% off the fixed base's time and 15%
// off the window's. The portable build (MURLC_PORTABLE_CARRY) takes the
// 64-bit form, so that the tests cover it too.
#if defined(__SSE2__) && !defined(MURLC_PORTABLE_CARRY)
#define MURLC_SSE2_SELECT 1
#include <emmintrin.h>
#endif

namespace murl {

namespace {

using namespace mont128;

// 4-bit windows: 14 products for the table and 32 for the windows, against
// 64 on average for bit by bit; 5 bits would save about nothing more.
constexpr int window_bits = 4;
constexpr u64 table_size = u64{1} << window_bits;
constexpr int windows = 128 / window_bits;

struct alignas(16) power_state {
    u64 table[table_size][2]; // base^0 .. base^15, Montgomery form, low limb first
    u64 x0, x1;
    u64 e0, e1;
};

#if !defined(MURLC_SSE2_SELECT)
// All ones when i == j, else zero, by arithmetic (i ^ j is below 2^63).
// The empty asm hides the mask's origin, so that the compiler cannot turn
// the masked reads of select() back into one indexed load.
[[gnu::always_inline]] inline u64 equal_mask(u64 i, u64 j)
{
    u64 mask = 0 - (((i ^ j) - 1) >> 63);
    asm("" : "+r"(mask));
    return mask;
}
#endif

// The entry at `digit` of a table of sixteen (the window's, or one row of
// the fixed base's), by reading every entry and keeping one by mask: the
// addresses touched are the same for every digit.
[[gnu::always_inline]] inline void select(u64& x0, u64& x1, const u64 (&row)[table_size][2], u64 digit)
{
#if defined(MURLC_SSE2_SELECT)
    const __m128i want = _mm_set1_epi32(static_cast<int>(digit));
    __m128i index = _mm_setzero_si128(), found = _mm_setzero_si128();
#pragma GCC unroll 16
    for (u64 i = 0; i < table_size; ++i) {
        const __m128i entry = _mm_load_si128(reinterpret_cast<const __m128i*>(row[i]));
        found = _mm_or_si128(found, _mm_and_si128(entry, _mm_cmpeq_epi32(index, want)));
        index = _mm_add_epi32(index, _mm_set1_epi32(1));
    }
    x0 = static_cast<u64>(_mm_cvtsi128_si64(found));
    x1 = static_cast<u64>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(found, found)));
#else
    x0 = 0;
    x1 = 0;
    for (u64 i = 0; i < table_size; ++i) {
        const u64 mask = equal_mask(i, digit);
        x0 |= row[i][0] & mask;
        x1 |= row[i][1] & mask;
    }
#endif
}

// The exponent's window w, counted from the low end; w is public.
[[gnu::always_inline]] inline u64 digit_at(u64 e0, u64 e1, int w)
{
    const int shift = w * window_bits;
    const u64 limb = shift < 64 ? e0 : e1;
    return limb >> (shift % 64) & (table_size - 1);
}

montgomery montgomery_of(const modulus128& m)
{
    return {static_cast<u64>(m.n), static_cast<u64>(m.n >> 64), m.inv};
}

// a * 2^128 mod n, for any a.
[[gnu::always_inline]] inline void into_montgomery(u64& x0, u64& x1, uint128 a, const modulus128& m,
                                                   const montgomery& mont)
{
    x0 = static_cast<u64>(a);
    x1 = static_cast<u64>(a >> 64);
    multiply(x0, x1, static_cast<u64>(m.r2), static_cast<u64>(m.r2 >> 64), mont);
}

void fill_table(power_state& s, uint128 base, const modulus128& m, const montgomery& mont)
{
    s.table[0][0] = static_cast<u64>(m.one);
    s.table[0][1] = static_cast<u64>(m.one >> 64);
    into_montgomery(s.table[1][0], s.table[1][1], base, m, mont);
    for (u64 k = 2; k < table_size; ++k) {
        s.table[k][0] = s.table[k - 1][0];
        s.table[k][1] = s.table[k - 1][1];
        multiply(s.table[k][0], s.table[k][1], s.table[1][0], s.table[1][1], mont);
    }
}

} // namespace

// 2^256 mod n is 2^128 mod n taken into Montgomery form the long way.
modulus128::modulus128(uint128 modulus)
    : n(modulus), inv(neg_inverse(static_cast<u64>(modulus))), one(montgomery_one(modulus))
{
    const montgomery m = montgomery_of(*this);
    u64 r0, r1;
    to_montgomery<1>(&r0, &r1, &one, &one, &m);
    r2 = value(r0, r1);
}

uint128 power_mod(uint128 base, uint128 exponent, const modulus128& m)
{
    const montgomery mont = montgomery_of(m);
    power_state s;
    s.e0 = static_cast<u64>(exponent);
    s.e1 = static_cast<u64>(exponent >> 64);
    fill_table(s, base, m, mont);
    // Every window, the leading zero ones too: their cost is the same.
    select(s.x0, s.x1, s.table, digit_at(s.e0, s.e1, windows - 1));
    for (int w = windows - 2; w >= 0; --w) {
        for (int i = 0; i < window_bits; ++i)
            square(s.x0, s.x1, mont);
        u64 y0, y1;
        select(y0, y1, s.table, digit_at(s.e0, s.e1, w));
        multiply(s.x0, s.x1, y0, y1, mont);
    }
    multiply(s.x0, s.x1, 1, 0, mont); // out of Montgomery form
    const uint128 result = value(s.x0, s.x1);
    OPENSSL_cleanse(&s, sizeof s);
    return result;
}

uint128 power_mod(uint128 base, uint128 exponent, uint128 n)
{
    return power_mod(base, exponent, modulus128(n));
}

// Row i holds base^(16^i) to the powers 0 to 15, each from the one before;
// four squarings take base^(16^i) to the next row's base^(16^(i+1)).
fixed_base::fixed_base(const modulus128& m, uint128 base) : m_(m), base_(base)
{
    const montgomery mont = montgomery_of(m);
    u64 b0, b1;
    into_montgomery(b0, b1, base, m, mont);
    for (auto& row : table_) {
        row[0][0] = static_cast<u64>(m.one);
        row[0][1] = static_cast<u64>(m.one >> 64);
        row[1][0] = b0;
        row[1][1] = b1;
        for (int j = 2; j < digits; ++j) {
            row[j][0] = row[j - 1][0];
            row[j][1] = row[j - 1][1];
            multiply(row[j][0], row[j][1], b0, b1, mont);
        }
        for (int k = 0; k < digit_bits; ++k)
            square(b0, b1, mont);
    }
}

// One chain of products: two or four chains side by side measured no
// faster, since the selections, not the products' latency, bound it.
uint128 power_mod(const fixed_base& powers, uint128 exponent)
{
    static_assert(fixed_base::digit_bits == window_bits);
    const montgomery mont = montgomery_of(powers.m_);
    struct {
        u64 x0, x1, e0, e1;
    } s{0, 0, static_cast<u64>(exponent), static_cast<u64>(exponent >> 64)};
    select(s.x0, s.x1, powers.table_[0], digit_at(s.e0, s.e1, 0));
    for (int i = 1; i < fixed_base::places; ++i) {
        u64 y0, y1;
        select(y0, y1, powers.table_[i], digit_at(s.e0, s.e1, i));
        multiply(s.x0, s.x1, y0, y1, mont);
    }
    multiply(s.x0, s.x1, 1, 0, mont); // out of Montgomery form
    const uint128 result = value(s.x0, s.x1);
    OPENSSL_cleanse(&s, sizeof s);
    return result;
}

} // namespace murl
