// A strong peer for the search: the same sieve, then GMP's own primality
// test, mpz_probab_prime_p(.., 27), on the half and on the candidate.
#pragma once

#include "core/search_internals.h"

namespace murl {

// A safe prime of 128 bits with p = 59 (mod 60), or 0 when the random
// source fails.
uint128 gmp_safe_prime(random_pool& pool);

} // namespace murl
