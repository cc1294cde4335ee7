#include "fermat.h"
#include "support/arith.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <random>

using namespace murl;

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

// The interleaved batch must give each lane the single test's answer,
// whatever the other lanes hold: mixed sizes, primes among composites, and
// batches that are not full.
TEST(Fermat, BatchAgreesWithSingleTests)
{
    std::mt19937_64 rng(777);
    BIGNUM* prime = BN_new();
    for (int round = 0; round < 500; ++round) {
        uint128 n[fermat_lanes];
        const std::size_t count = 1 + round % fermat_lanes;
        for (std::size_t j = 0; j < count; ++j) {
            int bits = 8 + static_cast<int>(rng() % 121);
            if (rng() % 4 == 0) {
                ASSERT_TRUE(BN_generate_prime_ex(prime, bits < 16 ? 16 : bits, 0, nullptr, nullptr, nullptr));
                n[j] = value_of(prime);
                continue;
            }
            uint128 v = static_cast<uint128>(rng()) << 64 | rng();
            if (bits < 128)
                v &= (static_cast<uint128>(1) << bits) - 1;
            n[j] = v | static_cast<uint128>(1) << (bits - 1) | 1;
        }
        bool probable[fermat_lanes];
        fermat2(n, probable, count);
        for (std::size_t j = 0; j < count; ++j)
            ASSERT_EQ(probable[j], reference(n[j])) << hex_upper(n[j]) << " in lane " << j << " of " << count;
    }
    BN_free(prime);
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
