// The safe-prime search's parts: the sieve and the Miller-Rabin rounds.
// Only the search, its tests and the benchmarks include this.
#pragma once

#include "fermat.h"
#include "owners.h"

#include <array>
#include <bitset>
#include <cstddef>

namespace murl {

// One number under Miller-Rabin test, w - 1 = d * 2^s. The BIGNUMs and the
// Montgomery context belong to the caller; mr_prepare fills them for w.
struct mr_number {
    BIGNUM* w;
    BIGNUM* w1;
    BIGNUM* d;
    BIGNUM* range; // w - 3, so that a base is 2 + [0, w-3)
    BN_MONT_CTX* mont;
    int s;
};

bool mr_prepare(mr_number& m, BN_CTX* ctx);

// Random bytes from libcrypto's generator, drawn a kilobyte at a time: one
// call serves many Miller-Rabin bases.
class random_pool {
public:
    bool take(unsigned char* out, std::size_t n);

private:
    std::array<unsigned char, 1024> buf_{};
    std::size_t used_ = buf_.size();
};

// One round with a fresh random base, uniform in [2, w-2], drawn into `a`;
// `x` is scratch. 1: passed, 0: w is composite, -1: error.
int mr_round(const mr_number& m, BIGNUM* a, BIGNUM* x, random_pool& pool, BN_CTX* ctx);

// The sieve of one interval, exposed for its test. Candidate k is
// base + 60k; bit k is set when it or its half (candidate >> 1) has a
// factor among the first sieve_prime_count primes from 7 on. About 40 of
// 1,024 survive, and one interval in five holds no safe prime: a wider one
// costs more to sieve than the rare second interval.
constexpr std::size_t sieve_span = 1024;
constexpr std::size_t sieve_prime_count = 2048;
std::bitset<sieve_span> sieve_interval(uint128 base);

} // namespace murl
