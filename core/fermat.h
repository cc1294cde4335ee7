// A base-2 Fermat test on numbers of up to 128 bits in native Montgomery
// arithmetic: the safe-prime search's cheap first test of a candidate.
// Public values only; nothing here runs in constant time.
#pragma once

#include <cstddef>

namespace murl {

__extension__ typedef unsigned __int128 uint128;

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

} // namespace murl
