// Search for safe primes p, with q = (p-1)/2 prime too.
#pragma once

#include "core/owners.h"

namespace murl {

// Progress events reported to the search's progress function.
enum progress_event : int {
    progress_candidate = 0, // a sieved candidate is about to be tested
    progress_round = 1,     // a number passed one Miller-Rabin round
    progress_check = 2,     // p and q each passed one more round
    progress_done = 3,      // the search accepted a candidate
};

using progress_fn = void (*)(int event, int n, void* arg);

// Asked between batches of candidates: true ends the search, which then
// returns null. A search can take seconds now and then, longer than a
// service being stopped should wait.
struct search_stop {
    bool (*asked)(const void* arg) = nullptr;
    const void* arg = nullptr;
};

// Rounds per number: each check is one round on p, then one on q.
constexpr int safe_prime_checks = 27;

// A safe prime of exactly `bits` bits (16 to 128) with p = 59 (mod 60),
// each Miller-Rabin round with a fresh random base in [2, w-2]. `cb` may be
// null. Returns null when the random generator or an allocation fails.
bn_ptr generate_safe_prime(int bits, progress_fn cb, void* arg, BN_CTX* ctx);
bn_ptr generate_safe_prime_until(int bits, progress_fn cb, void* arg, BN_CTX* ctx, search_stop stop);

} // namespace murl
