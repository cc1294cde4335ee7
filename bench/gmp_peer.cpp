#include "bench/gmp_peer.h"

#include <gmp.h>

#include <bitset>

namespace murl {

namespace {

void set_mpz(mpz_t z, uint128 v)
{
    const unsigned long long limbs[2] = {static_cast<unsigned long long>(v), static_cast<unsigned long long>(v >> 64)};
    mpz_import(z, 2, -1, sizeof limbs[0], 0, 0, limbs);
}

} // namespace

uint128 gmp_safe_prime(random_pool& pool)
{
    mpz_t p, q;
    mpz_init2(p, 128);
    mpz_init2(q, 128);
    uint128 found = 0;
    while (found == 0) {
        uint128 base;
        if (!random_base(base, 128, ~static_cast<uint128>(0), pool))
            break;
        const uint128 room = (~static_cast<uint128>(0) - base) / 60;
        const std::size_t last = room < sieve_span ? static_cast<std::size_t>(room) : sieve_span - 1;
        const std::bitset<sieve_span> marks = sieve_interval(base);
        for (std::size_t k = 0; k <= last && found == 0; ++k) {
            if (marks[k])
                continue;
            const uint128 c = base + static_cast<uint128>(60) * k;
            set_mpz(q, c >> 1);
            if (mpz_probab_prime_p(q, 27) == 0)
                continue;
            set_mpz(p, c);
            if (mpz_probab_prime_p(p, 27) != 0)
                found = c;
        }
    }
    mpz_clear(p);
    mpz_clear(q);
    return found;
}

} // namespace murl
