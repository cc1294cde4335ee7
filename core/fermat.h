// Primality tests on numbers of up to 128 bits in native Montgomery
// arithmetic, for the safe-prime search: a base-2 Fermat test, its cheap
// first test of a candidate, and the Miller-Rabin rounds that it reports.
// Public values only; nothing here runs in constant time.
#pragma once

#include "core/uint128.h"

#include <cstddef>

namespace murl {

// False proves n composite; true means 2^(n-1) = 1 (mod n). n must be odd
// and above 2.
bool fermat2(uint128 n);

// How many numbers one batch call tests side by side.
constexpr std::size_t fermat_lanes = 4;

// fermat2 on n[0] .. n[count-1], count at most fermat_lanes, into
// probable[]. The exponentiations are interleaved, so that the multiplier
// works on one while the others wait for their carries: a full batch costs
// far less than four single calls.
void fermat2(const uint128* n, bool* probable, std::size_t count);

// One Miller-Rabin round: false proves n composite. n must be odd and above
// 3, the base a in [2, n-2].
bool miller_rabin(uint128 n, uint128 a);

// Rounds side by side, n[j] with base a[j] into passed[j], count at most
// fermat_lanes; the n[j] may repeat, so that one number's rounds share a
// batch.
void miller_rabin(const uint128* n, const uint128* a, bool* passed, std::size_t count);

} // namespace murl
