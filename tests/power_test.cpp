#include "kit/known_primes.h"
#include "core/power128.h"
#include "tests/support/arith.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace murl;

namespace {

constexpr u128 all_ones = ~static_cast<u128>(0);
constexpr u128 top_bit = static_cast<u128>(1) << 127;

void set_le(BIGNUM* n, u128 v)
{
    unsigned char bytes[16];
    for (unsigned char& b : bytes)
        b = static_cast<unsigned char>(v), v >>= 8;
    ASSERT_NE(BN_lebin2bn(bytes, 16, n), nullptr);
}

u128 get_le(const BIGNUM* n)
{
    unsigned char bytes[16];
    EXPECT_EQ(BN_bn2lebinpad(n, bytes, 16), 16);
    u128 v = 0;
    for (int i = 15; i >= 0; --i)
        v = v << 8 | bytes[i];
    return v;
}

// libcrypto's variable-time exponentiation, the independent side; the
// values go in and out as little-endian bytes, the cheapest way in, and
// the Montgomery form of the last modulus is kept for the next call.
struct bignum_power {
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx{BN_CTX_new(), BN_CTX_free};
    std::unique_ptr<BIGNUM, decltype(&BN_free)> b{BN_new(), BN_free}, e{BN_new(), BN_free}, n{BN_new(), BN_free},
        r{BN_new(), BN_free};
    std::unique_ptr<BN_MONT_CTX, decltype(&BN_MONT_CTX_free)> mont{BN_MONT_CTX_new(), BN_MONT_CTX_free};
    u128 modulus_of_mont = 0;

    u128 operator()(u128 base, u128 exponent, u128 modulus)
    {
        set_le(b.get(), base);
        set_le(e.get(), exponent);
        if (modulus != modulus_of_mont) {
            set_le(n.get(), modulus);
            EXPECT_EQ(BN_MONT_CTX_set(mont.get(), n.get(), ctx.get()), 1);
            modulus_of_mont = modulus;
        }
        EXPECT_EQ(BN_mod_exp_mont(r.get(), b.get(), e.get(), n.get(), ctx.get(), mont.get()), 1);
        return get_le(r.get());
    }
};

// Every prime the tests and benchmarks run on, the smallest the agreement
// can meet (3, 5 and 7), 2^127 - 1, the widest with a clear top bit, and
// 2^128 - 159, where every limb is full.
std::vector<u128> table_primes()
{
    std::vector<u128> primes = {3,
                                5,
                                7,
                                all_ones >> 1,
                                parse_hex(known_primes::p128),
                                parse_hex(known_primes::p128_half),
                                parse_hex(known_primes::p120),
                                parse_hex(known_primes::p64),
                                parse_hex(known_primes::p32),
                                parse_hex(known_primes::largest128)};
    for (const char* hex : known_primes::safe128)
        primes.push_back(parse_hex(hex));
    return primes;
}

// The edges: bases 0, 1, p-1, p, p+1 and 2^128-1 (the last three above p,
// reduced first), exponents 0, 1, 2, p-1 (Fermat's 1), p, 2^127 and
// 2^128-1; each by n alone, by n's constants made once and by a table of
// the base's fixed powers.
TEST(PowerMod, EdgeValuesOnEveryTablePrime)
{
    bignum_power reference;
    for (u128 p : table_primes()) {
        const modulus128 m(p);
        const u128 bases[] = {0, 1, 2, 5, p - 1, p, p + 1, all_ones};
        const u128 exponents[] = {0, 1, 2, p - 2, p - 1, p, all_ones >> 1, top_bit, all_ones};
        for (u128 b : bases) {
            const fixed_base powers(m, b);
            for (u128 e : exponents) {
                const u128 expected = reference(b, e, p);
                const std::string what = hex_upper(b) + "^" + hex_upper(e) + " mod " + hex_upper(p);
                ASSERT_EQ(power_mod(b, e, p), expected) << what;
                ASSERT_EQ(power_mod(b, e, m), expected) << what << ", constants made once";
                ASSERT_EQ(power_mod(powers, e), expected) << what << ", fixed base";
            }
        }
    }
}

TEST(PowerMod, KnownValues)
{
    const u128 p128 = parse_hex(known_primes::p128);
    EXPECT_EQ(power_mod(5, p128 - 1, p128), 1u);       // Fermat
    EXPECT_EQ(power_mod(5, (p128 - 1) / 2, p128), 1u); // 5 is a square mod p128
    const u128 p120 = parse_hex(known_primes::p120);
    EXPECT_EQ(power_mod(5, (p120 - 1) / 2, p120), p120 - 1); // and not mod p120
    EXPECT_EQ(power_mod(3, 4, 7), 4u);                       // 81 = 11 * 7 + 4
    EXPECT_EQ(power_mod(all_ones, 3, 7), powmod(all_ones % 7, 3, 7));
}

u128 random_below_bits(std::mt19937_64& rng, int bits)
{
    u128 v = static_cast<u128>(rng()) << 64 | rng();
    return bits < 128 ? v & ((static_cast<u128>(1) << bits) - 1) : v;
}

// Random triples over the table primes, 100,000 in all (a tenth where
// sanitizers slow the native side tenfold), with bases of any size (most
// above the smaller primes) and exponents of every width; the constants of
// each prime are made once for all its triples.
TEST(PowerMod, AgreesWithLibcryptoOnRandomTriplesOverTablePrimes)
{
#if defined(MURLC_SANITIZED)
    constexpr int triples = 10000;
#else
    constexpr int triples = 100000;
#endif
    bignum_power reference;
    const std::vector<u128> primes = table_primes();
    std::mt19937_64 rng(20261219);
    for (u128 p : primes) {
        const modulus128 m(p);
        for (std::size_t i = 0; i < triples / primes.size(); ++i) {
            const u128 b = random_below_bits(rng, 1 + static_cast<int>(rng() % 128));
            const u128 e = random_below_bits(rng, 1 + static_cast<int>(rng() % 128));
            const u128 expected = reference(b, e, p);
            ASSERT_EQ(power_mod(b, e, p), expected) << hex_upper(b) << "^" << hex_upper(e) << " mod " << hex_upper(p);
            ASSERT_EQ(power_mod(b, e, m), expected) << hex_upper(b) << "^" << hex_upper(e) << " mod " << hex_upper(p);
        }
    }
}

// The agreement's generator 5 and two random bases over every table prime,
// each table made once, with random exponents of every width: each of the
// 32 digits meets every one of its 16 values many times over.
TEST(FixedBase, AgreesWithLibcryptoOnRandomExponentsOverTablePrimes)
{
#if defined(MURLC_SANITIZED)
    constexpr int exponents = 300;
#else
    constexpr int exponents = 3000;
#endif
    bignum_power reference;
    std::mt19937_64 rng(5);
    for (u128 p : table_primes())
        for (u128 b : {u128{5}, random_below_bits(rng, 128), random_below_bits(rng, 64)}) {
            const fixed_base powers(modulus128(p), b);
            EXPECT_EQ(powers.base(), b);
            EXPECT_EQ(powers.modulus().n, p);
            for (int i = 0; i < exponents; ++i) {
                const u128 e = random_below_bits(rng, 1 + static_cast<int>(rng() % 128));
                ASSERT_EQ(power_mod(powers, e), reference(b, e, p))
                    << hex_upper(b) << "^" << hex_upper(e) << " mod " << hex_upper(p);
            }
        }
}

// Odd moduli of every width from 2 to 128 bits: the Montgomery constants
// (2^128 mod n from n's leading zero bits, -1/n mod 2^64) differ with it,
// and nothing in the arithmetic needs n prime. Each n by itself, by its
// constants and by a table of the base's powers.
TEST(PowerMod, AgreesWithLibcryptoOnOddModuliOfEveryWidth)
{
    bignum_power reference;
    std::mt19937_64 rng(4242);
    for (int bits = 2; bits <= 128; ++bits)
        for (int i = 0; i < 100; ++i) {
            const u128 n = random_below_bits(rng, bits) | static_cast<u128>(1) << (bits - 1) | 1;
            const u128 b = random_below_bits(rng, 128), e = random_below_bits(rng, 128);
            const modulus128 m(n);
            const u128 expected = reference(b, e, n);
            const std::string what = hex_upper(b) + "^" + hex_upper(e) + " mod " + hex_upper(n);
            ASSERT_EQ(power_mod(b, e, n), expected) << what;
            ASSERT_EQ(power_mod(b, e, m), expected) << what << ", constants made once";
            if (i % 10 == 0) {
                ASSERT_EQ(power_mod(fixed_base(m, b), e), expected) << what << ", fixed base";
            }
        }
}

} // namespace
