#include "core/fermat.h"

#include "core/montgomery128.h"

#include <cstdint>

namespace murl {

namespace {

using namespace mont128;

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
    // Leading zero bits of a shorter exponent square the 1 and keep it. The
    // lane loops are unrolled so that each lane's value stays in registers
    // (7-8% faster than loops over the arrays).
    for (int bit = 63; bit >= 0; --bit)
#pragma GCC unroll 8
        for (std::size_t j = 0; j < lanes; ++j) {
            square(x0[j], x1[j], m[j]);
            double_if(x0[j], x1[j], (e1[j] >> bit) & 1, m[j]);
        }
    for (int bit = 63; bit >= 0; --bit)
#pragma GCC unroll 8
        for (std::size_t j = 0; j < lanes; ++j) {
            square(x0[j], x1[j], m[j]);
            double_if(x0[j], x1[j], (e0[j] >> bit) & 1, m[j]);
        }
    for (std::size_t j = 0; j < count; ++j)
        probable[j] = (static_cast<uint128>(x1[j]) << 64 | x0[j]) == one[j];
}

// One lane's state: its modulus, d and s of n - 1 = d * 2^s, and the powers
// a^0 .. a^15 of its base for 4-bit windows of d.
template <std::size_t lanes>
struct round_lanes {
    montgomery m[lanes];
    uint128 one[lanes], d[lanes];
    int s[lanes];
    u64 x0[lanes], x1[lanes];
    u64 pow0[lanes][16], pow1[lanes][16];
};

template <std::size_t lanes>
void prepare_rounds(round_lanes<lanes>& r, const uint128* n, const uint128* a, std::size_t count)
{
    uint128 base[lanes];
    u64 b0[lanes], b1[lanes];
    for (std::size_t j = 0; j < lanes; ++j) {
        const std::size_t from = j < count ? j : 0; // idle lanes repeat the first
        const uint128 v = n[from];
        r.m[j] = {static_cast<u64>(v), static_cast<u64>(v >> 64), neg_inverse(static_cast<u64>(v))};
        r.one[j] = montgomery_one(v);
        const u64 low = static_cast<u64>(v - 1);
        r.s[j] = low != 0 ? __builtin_ctzll(low) : 64 + __builtin_ctzll(static_cast<u64>((v - 1) >> 64));
        r.d[j] = (v - 1) >> r.s[j];
        r.pow0[j][0] = static_cast<u64>(r.one[j]);
        r.pow1[j][0] = static_cast<u64>(r.one[j] >> 64);
        base[j] = a[from];
    }
    to_montgomery<lanes>(b0, b1, base, r.one, r.m);
    for (std::size_t j = 0; j < lanes; ++j) {
        r.pow0[j][1] = b0[j];
        r.pow1[j][1] = b1[j];
    }
    for (int k = 2; k < 16; ++k)
#pragma GCC unroll 8
        for (std::size_t j = 0; j < lanes; ++j) {
            r.pow0[j][k] = r.pow0[j][k - 1];
            r.pow1[j][k] = r.pow1[j][k - 1];
            multiply(r.pow0[j][k], r.pow1[j][k], r.pow0[j][1], r.pow1[j][1], r.m[j]);
        }
}

// x = a^d in every lane, by 4-bit windows from the top. Windows above every
// lane's d are skipped; below that, a lane with a shorter d squares its 1.
template <std::size_t lanes>
void power_lanes(round_lanes<lanes>& r)
{
    uint128 all = 0;
    for (std::size_t j = 0; j < lanes; ++j)
        all |= r.d[j];
    int top = 127;
    while (top > 0 && !(all >> top & 1))
        --top;
    for (std::size_t j = 0; j < lanes; ++j) {
        const unsigned digit = static_cast<unsigned>(r.d[j] >> (top / 4 * 4)) & 15;
        r.x0[j] = r.pow0[j][digit];
        r.x1[j] = r.pow1[j][digit];
    }
    for (int w = top / 4 - 1; w >= 0; --w) {
        for (int i = 0; i < 4; ++i)
#pragma GCC unroll 8
            for (std::size_t j = 0; j < lanes; ++j)
                square(r.x0[j], r.x1[j], r.m[j]);
#pragma GCC unroll 8
        for (std::size_t j = 0; j < lanes; ++j) {
            const unsigned digit = static_cast<unsigned>(r.d[j] >> (4 * w)) & 15;
            multiply(r.x0[j], r.x1[j], r.pow0[j][digit], r.pow1[j][digit], r.m[j]);
        }
    }
}

// The round's verdict from a^d: 1 or -1 at once, else -1 within s-1
// squarings. These few squarings differ per lane and run one lane at a time.
template <std::size_t lanes>
bool verdict(round_lanes<lanes>& r, std::size_t j)
{
    const uint128 one = r.one[j], minus_one = value(r.m[j].n0, r.m[j].n1) - one;
    uint128 x = value(r.x0[j], r.x1[j]);
    if (x == one || x == minus_one)
        return true;
    for (int i = 1; i < r.s[j]; ++i) {
        square(r.x0[j], r.x1[j], r.m[j]);
        x = value(r.x0[j], r.x1[j]);
        if (x == minus_one)
            return true;
        if (x == one)
            return false;
    }
    return false;
}

template <std::size_t lanes>
void rounds_of(const uint128* n, const uint128* a, bool* passed, std::size_t count)
{
    round_lanes<lanes> r;
    prepare_rounds(r, n, a, count);
    power_lanes(r);
    for (std::size_t j = 0; j < count; ++j)
        passed[j] = verdict(r, j);
}

} // namespace

bool miller_rabin(uint128 n, uint128 a)
{
    bool passed = false;
    rounds_of<1>(&n, &a, &passed, 1);
    return passed;
}

void miller_rabin(const uint128* n, const uint128* a, bool* passed, std::size_t count)
{
    if (count > fermat_lanes)
        count = fermat_lanes;
    if (count == 1)
        rounds_of<1>(n, a, passed, 1);
    else if (count == 2)
        rounds_of<2>(n, a, passed, 2);
    else if (count > 2)
        rounds_of<fermat_lanes>(n, a, passed, count);
}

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
