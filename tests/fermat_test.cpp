#include "fermat.h"
#include "support/arith.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <random>

namespace {

bool reference(u128 n)
{
    return powmod(2, n - 1, n) == 1;
}

TEST(Fermat, KnownPrimesPseudoprimesAndComposites)
{
    const std::pair<const char*, bool> table[] = {
        {"3", true},
        {"5", true},
        {"9", false},
        {"155", true}, // 341 = 11 * 31, the least base-2 pseudoprime
        {"159", false},
        {"D926DC22352C138B", true},
        {"D926DC22352C138D", false},
        {"FC0F159BA3158E5081DDB6407FAF0FBB", true},
        {"7E078ACDD18AC72840EEDB203FD787DD", true}, // its half
        {"FC0F159BA3158E5081DDB6407FAF0FB9", false},
        {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF61", true}, // 2^128 - 159
        {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", false},
    };
    for (auto [hex, expected] : table)
        EXPECT_EQ(fermat2(parse_hex(hex)), expected) << hex;
}

TEST(Fermat, AgreesWithTheReferenceOnRandomOddNumbers)
{
    std::mt19937_64 rng(12345);
    for (int bits : {8, 63, 64, 65, 100, 127, 128}) {
        for (int i = 0; i < 2000; ++i) {
            u128 n = static_cast<u128>(rng()) << 64 | rng();
            if (bits < 128)
                n &= (static_cast<u128>(1) << bits) - 1;
            n |= static_cast<u128>(1) << (bits - 1) | 1;
            ASSERT_EQ(fermat2(n), reference(n)) << hex_upper(n);
        }
    }
}

// Random primes pass, those just below 2^128 included, where every limb of
// the arithmetic is full.
TEST(Fermat, PassesPrimes)
{
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* n = BN_new();
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(BN_generate_prime_ex(n, 128, 0, nullptr, nullptr, nullptr));
        EXPECT_TRUE(fermat2(value_of(n))) << hex_upper(value_of(n));
    }
    int found = 0;
    for (u128 v = ~static_cast<u128>(0); found < 20; v -= 2) {
        set_bn(n, v);
        if (BN_check_prime(n, ctx, nullptr) == 1) {
            EXPECT_TRUE(fermat2(v)) << hex_upper(v);
            ++found;
        }
    }
    BN_free(n);
    BN_CTX_free(ctx);
}

} // namespace
