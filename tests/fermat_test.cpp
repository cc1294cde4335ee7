#include "kit/known_primes.h"
#include "core/fermat.h"
#include "tests/support/arith.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <random>
#include <vector>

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
        {known_primes::p64, true},
        {"D926DC22352C138D", false},
        {known_primes::p128, true},
        {known_primes::p128_half, true}, // its half
        {"FC0F159BA3158E5081DDB6407FAF0FB9", false},
        {known_primes::largest128, true}, // 2^128 - 159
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

u128 from_decimal(const char* dec)
{
    BIGNUM* n = nullptr;
    EXPECT_TRUE(BN_dec2bn(&n, dec)) << dec;
    u128 v = value_of(n);
    BN_free(n);
    return v;
}

// The round on libcrypto's BIGNUM arithmetic, written out from the
// definition: n - 1 = d * 2^s, pass when a^d = 1 or some a^(d*2^i) = -1.
bool bignum_round(u128 n, u128 a)
{
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *N = BN_new(), *N1 = BN_new(), *D = BN_new(), *A = BN_new(), *X = BN_new();
    set_bn(N, n);
    set_bn(N1, n - 1);
    set_bn(A, a);
    int s = 0;
    while (!BN_is_bit_set(N1, s))
        ++s;
    EXPECT_TRUE(BN_rshift(D, N1, s) && BN_mod_exp(X, A, D, N, ctx));
    bool passed = BN_is_one(X) || BN_cmp(X, N1) == 0;
    for (int i = 1; i < s && !passed && !BN_is_one(X); ++i) {
        EXPECT_TRUE(BN_mod_sqr(X, X, N, ctx));
        passed = BN_cmp(X, N1) == 0;
    }
    BN_free(N), BN_free(N1), BN_free(D), BN_free(A), BN_free(X);
    BN_CTX_free(ctx);
    return passed;
}

// Strong pseudoprimes to base 2, Carmichael numbers (the least ones with 3
// to 16 prime factors), primes and composites near 2^64 and 2^128, and n
// whose n - 1 has 64 or more factors 2. Each against fixed bases and
// random ones; the BIGNUM round decides what is right. Where the answer is
// known from the literature it is checked too.
TEST(MillerRabin, AgreesWithBignumRoundsOnPseudoprimesCarmichaelNumbersAndPrimes)
{
    const char* decimal[] = {// strong pseudoprimes to base 2; the last three to every base up
                             // to 23, 37 and 41
                             "2047", "3277", "4033", "4681", "8321", "15841", "29341", "42799", "49141", "52633",
                             "65281", "3825123056546413051", "318665857834031151167461", "3317044064679887385961981",
                             // Carmichael numbers
                             "561", "1105", "1729", "2465", "2821", "6601", "8911", "41041", "825265", "321197185",
                             "5394826801", "232250619601", "9746347772161", "1436697831295441", "60977817398996785",
                             "7156857700403137441", "1791562810662585767521", "87674969936234821377601",
                             "6553130926752006031481761", "1590231231043178376951698401",
                             // primes
                             "5", "7", "13", "65537", "18446744073709551557", "340282366920938463463374607431768211297",
                             // 2^64 + 1 = 274177 * 67280421310721, 2^127 + 1, 2^128 - 1
                             "18446744073709551617", "170141183460469231731687303715884105729",
                             "340282366920938463463374607431768211455"};
    std::vector<u128> numbers;
    for (const char* d : decimal)
        numbers.push_back(from_decimal(d));
    numbers.push_back(parse_hex(known_primes::p128));      // a safe prime
    numbers.push_back(parse_hex(known_primes::p128_half)); // its half
    std::mt19937_64 rng(2024);
    int bases_tried = 0;
    for (u128 n : numbers) {
        std::vector<u128> bases = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, n - 2};
        for (int i = 0; i < 20; ++i)
            bases.push_back(2 + (static_cast<u128>(rng()) << 64 | rng()) % (n - 3));
        for (u128 a : bases) {
            if (a > n - 2)
                continue;
            ASSERT_EQ(miller_rabin(n, a), bignum_round(n, a)) << hex_upper(n) << " base " << hex_upper(a);
            ++bases_tried;
        }
    }
    EXPECT_GT(bases_tried, 1000);
    for (int k = 0; k < 14; ++k)
        EXPECT_TRUE(miller_rabin(numbers[k], 2)) << decimal[k] << " is a strong pseudoprime to base 2";
    for (u128 a : {3, 5, 7, 11, 13, 17, 19, 23})
        EXPECT_TRUE(miller_rabin(numbers[11], a)) << "3825123056546413051 base " << hex_upper(a);
    EXPECT_FALSE(miller_rabin(numbers[0], 3)); // 2047 is no strong pseudoprime to base 3
}

// Every lane gives the single round's answer, whatever the others hold:
// different numbers or one number with different bases, and batches that
// are not full.
TEST(MillerRabin, BatchAgreesWithSingleRounds)
{
    std::mt19937_64 rng(99);
    BIGNUM* prime = BN_new();
    for (int round = 0; round < 400; ++round) {
        const std::size_t count = 1 + round % fermat_lanes;
        uint128 n[fermat_lanes], a[fermat_lanes];
        for (std::size_t j = 0; j < count; ++j) {
            int bits = 8 + static_cast<int>(rng() % 121);
            if (round % 3 == 0 && j > 0) {
                n[j] = n[0]; // one number's rounds side by side
            } else if (rng() % 3 == 0) {
                ASSERT_TRUE(BN_generate_prime_ex(prime, bits < 16 ? 16 : bits, 0, nullptr, nullptr, nullptr));
                n[j] = value_of(prime);
            } else {
                uint128 v = static_cast<uint128>(rng()) << 64 | rng();
                if (bits < 128)
                    v &= (static_cast<uint128>(1) << bits) - 1;
                n[j] = v | static_cast<uint128>(1) << (bits - 1) | 1;
            }
            a[j] = 2 + (static_cast<uint128>(rng()) << 64 | rng()) % (n[j] - 3);
        }
        bool passed[fermat_lanes];
        miller_rabin(n, a, passed, count);
        for (std::size_t j = 0; j < count; ++j)
            ASSERT_EQ(passed[j], bignum_round(n[j], a[j]))
                << hex_upper(n[j]) << " base " << hex_upper(a[j]) << " in lane " << j << " of " << count;
    }
    BN_free(prime);
}

} // namespace
