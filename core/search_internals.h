// The safe-prime search's parts: the sieve and the random bases.
// Only the search, its tests and the benchmarks include this.
#pragma once

#include "core/fermat.h"
#include "core/owners.h"
#include "core/system_random.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>

namespace murl {

// A random start of `bits` bits, top two set, = 59 (mod 60) and at most
// `top`: where the search's first interval begins.
bool random_base(uint128& base, int bits, uint128 top, random_pool& pool);

// A base uniform in [2, w-2] into `a`, for w >= 5; false when the random
// source fails.
bool uniform_base(uint128 w, uint128& a, random_pool& pool);

// The sieve of one interval, exposed for its test. Candidate k is
// base + 60k; bit k is set when it or its half (candidate >> 1) has a
// factor among the first sieve_prime_count primes from 7 on. About 40 of
// 1,024 survive, and one interval in five holds no safe prime: a wider one
// costs more to sieve than the rare second interval.
constexpr std::size_t sieve_span = 1024;
constexpr std::size_t sieve_prime_count = 2048;
std::bitset<sieve_span> sieve_interval(uint128 base);
// The same marks as the search keeps them, bit k % 64 of word k / 64.
using sieve_words = std::array<std::uint64_t, sieve_span / 64>;
void sieve_interval(uint128 base, sieve_words& marks);

} // namespace murl
