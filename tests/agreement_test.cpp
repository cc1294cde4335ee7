#include "kit/known_primes.h"
#include "core/agreement.h"
#include "core/search_internals.h"
#include "tests/capture.h"
#include "tests/support/arith.h"
#include "tests/support/names.h"
#include "tests/support/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <string>
#include <vector>

using namespace murl;

namespace {

// The known safe primes of 128, 120 and 64 bits.
using known_primes::p128;
using known_primes::p120;
using known_primes::p64;

bn_ptr bn_of(u128 v)
{
    bn_ptr n(BN_new());
    set_bn(n.get(), v);
    return n;
}

dh_object with_prime(u128 p)
{
    return make_dh(bn_of(p).get()).value();
}

// A pair with a chosen exponent, for shared values of a known shape.
dh_object with_exponent(u128 p, u128 x)
{
    dh_object dh = with_prime(p);
    dh.priv_key.set(x);
    dh.pub_key = bn_of(powmod(5, x, p));
    return dh;
}

int bits_of(u128 v)
{
    int n = 0;
    for (; v != 0; v >>= 1)
        ++n;
    return n;
}

TEST(Callback, WritesOneCharacterPerEventWhateverTheCounter)
{
    const std::vector<std::pair<int, char>> table = {{0, '.'}, {1, '+'},  {2, '*'}, {3, '\n'},
                                                     {4, '*'}, {-1, '*'}, {99, '*'}};
    for (const auto& entry : table)
        for (int counter : {0, 7, -3})
            EXPECT_EQ(written_to_bio([&](BIO* b) { callback(entry.first, counter, b); }), std::string(1, entry.second))
                << "event " << entry.first << " counter " << counter;
}

struct event_count {
    std::string line;
    int candidates = 0;
};

void record(int event, int n, void* arg)
{
    auto* r = static_cast<event_count*>(arg);
    r->candidates += event == progress_candidate;
    BIO* b = BIO_new(BIO_s_mem());
    callback(event, n, b);
    char* data;
    long len = BIO_get_mem_data(b, &data);
    r->line.append(data, static_cast<std::size_t>(len));
    BIO_free(b);
}

TEST(SafePrimeSearch, FindsSafePrimesAndReportsEveryCandidate)
{
    bn_ctx_ptr ctx(BN_CTX_new());
    bn_ptr q(BN_new());
    for (int run = 0; run < 100; ++run) {
        event_count events;
        bn_ptr p = generate_safe_prime(128, record, &events, ctx.get());
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(is_progress_line(events.line)) << "search " << run;
        EXPECT_EQ(std::count(events.line.begin(), events.line.end(), '.'), events.candidates);
        EXPECT_EQ(BN_num_bits(p.get()), 128);
        EXPECT_EQ(BN_mod_word(p.get(), 60), 59u);
        ASSERT_TRUE(BN_rshift1(q.get(), p.get()));
        EXPECT_EQ(BN_check_prime(p.get(), ctx.get(), nullptr), 1) << "search " << run;
        EXPECT_EQ(BN_check_prime(q.get(), ctx.get(), nullptr), 1) << "search " << run;
    }
}

// The sieve strikes exactly the candidates that have a small factor in
// themselves or in their half, checked by plain division against primes
// found here on their own; starts low, random and just below 2^128.
TEST(SafePrimeSearch, SieveStrikesExactlyTheCandidatesWithASmallFactor)
{
    std::vector<unsigned> primes;
    for (unsigned n = 7; primes.size() < sieve_prime_count; n += 2) {
        bool prime = true;
        for (unsigned d = 3; d * d <= n && prime; d += 2)
            prime = n % d != 0;
        if (prime)
            primes.push_back(n);
    }
    const u128 highest = ~static_cast<u128>(0) - 60 * (sieve_span - 1);
    const u128 bases[] = {49199, parse_hex(known_primes::p128), parse_hex("C4A7E9F0123456789ABCDEF0FEDCBAB7"),
                          highest - (highest % 60 + 1) % 60};
    for (u128 base : bases) {
        ASSERT_EQ(base % 60, 59u) << hex_upper(base);
        const std::bitset<sieve_span> marks = sieve_interval(base);
        for (std::size_t k = 0; k < sieve_span; ++k) {
            const u128 c = base + 60 * static_cast<u128>(k);
            bool small_factor = false;
            for (unsigned r : primes)
                small_factor = small_factor || c % r == 0 || (c >> 1) % r == 0;
            ASSERT_EQ(marks[k], small_factor) << "candidate " << k << " of " << hex_upper(base);
        }
    }
}

// The rounds that accept a prime are native; libcrypto's own test checks
// what they accepted, p and its half, over a few hundred searches.
TEST(SafePrimeSearch, EverySearchedPrimeAndItsHalfPassLibcryptosTest)
{
    bn_ctx_ptr ctx(BN_CTX_new());
    bn_ptr q(BN_new());
    for (int run = 0; run < 300; ++run) {
        bn_ptr p = generate_safe_prime(128, nullptr, nullptr, ctx.get());
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(BN_rshift1(q.get(), p.get()));
        ASSERT_EQ(BN_check_prime(p.get(), ctx.get(), nullptr), 1) << "search " << run;
        ASSERT_EQ(BN_check_prime(q.get(), ctx.get(), nullptr), 1) << "search " << run;
    }
}

// Bases fall in [2, w-2] and each value there comes up about equally
// often: for w = 11 eight values, 8,000 draws, each count within five
// standard deviations (about 30) of 1,000. For w = 5 they are 2 and 3;
// below 5 the search asks for none. Near 2^128 the top bit comes up too.
TEST(SafePrimeSearch, BasesAreUniformInTwoToWMinusTwo)
{
    random_pool pool;
    std::vector<int> counts(11, 0);
    for (int i = 0; i < 8000; ++i) {
        uint128 a = 0;
        ASSERT_TRUE(uniform_base(11, a, pool));
        ASSERT_GE(a, 2u);
        ASSERT_LE(a, 9u);
        ++counts[static_cast<std::size_t>(a)];
    }
    for (int v = 2; v <= 9; ++v)
        EXPECT_NEAR(counts[static_cast<std::size_t>(v)], 1000, 150) << "base " << v;
    int twos = 0;
    for (int i = 0; i < 200; ++i) {
        uint128 a = 0;
        ASSERT_TRUE(uniform_base(5, a, pool));
        ASSERT_TRUE(a == 2 || a == 3) << hex_upper(a);
        twos += a == 2;
    }
    EXPECT_NEAR(twos, 100, 40);
    uint128 unused = 0;
    EXPECT_FALSE(uniform_base(3, unused, pool));
    const u128 w = parse_hex(known_primes::largest128);
    int top_set = 0;
    for (int i = 0; i < 200; ++i) {
        uint128 a = 0;
        ASSERT_TRUE(uniform_base(w, a, pool));
        ASSERT_GE(a, 2u);
        ASSERT_LE(a, w - 2);
        top_set += static_cast<int>(a >> 127);
    }
    EXPECT_NEAR(top_set, 100, 40);
}

TEST(SafePrimeSearch, WorksWithoutAProgressFunctionAndAtOtherSizes)
{
    bn_ctx_ptr ctx(BN_CTX_new());
    for (int bits : {16, 64, 100, 127}) {
        bn_ptr p = generate_safe_prime(bits, nullptr, nullptr, ctx.get());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(BN_num_bits(p.get()), bits);
        EXPECT_EQ(BN_check_prime(p.get(), ctx.get(), nullptr), 1);
    }
    EXPECT_EQ(generate_safe_prime(15, nullptr, nullptr, ctx.get()), nullptr);
    EXPECT_EQ(generate_safe_prime(129, nullptr, nullptr, ctx.get()), nullptr);
    EXPECT_EQ(generate_safe_prime(128, nullptr, nullptr, nullptr), nullptr);
}

// A stop asked for ends the search at the next batch, with no prime; one
// that never comes leaves the search to find its prime.
TEST(SafePrimeSearch, StopsWhenAskedAndOnlyThen)
{
    struct counter {
        mutable int asks = 0;
        int stop_at = 0; // 0: never
        static bool asked(const void* arg)
        {
            const auto* c = static_cast<const counter*>(arg);
            return ++c->asks == c->stop_at;
        }
    };
    bn_ctx_ptr ctx(BN_CTX_new());
    // The first ask comes before any candidate; a later one may come after
    // the search has found its prime.
    counter first{0, 1};
    EXPECT_EQ(generate_safe_prime_until(128, nullptr, nullptr, ctx.get(), {counter::asked, &first}), nullptr);
    EXPECT_EQ(first.asks, 1);
    counter later{0, 4};
    if (generate_safe_prime_until(128, nullptr, nullptr, ctx.get(), {counter::asked, &later})) {
        EXPECT_LT(later.asks, 4);
    } else {
        EXPECT_EQ(later.asks, 4);
    }
    counter never;
    bn_ptr p = generate_safe_prime_until(128, nullptr, nullptr, ctx.get(), {counter::asked, &never});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(BN_check_prime(p.get(), ctx.get(), nullptr), 1);
    EXPECT_GT(never.asks, 0);
}

struct keygen_case {
    const char* name;
    const char* p;
};

class KeyGeneration : public testing::TestWithParam<keygen_case> {};

// The key is 5^x, and the shared value y^x, for remote keys of 5 and p-2.
TEST_P(KeyGeneration, ExponentHasOneBitLessThanPAndPublicKeyIsFiveToIt)
{
    u128 p = parse_hex(GetParam().p);
    for (int run = 0; run < 20; ++run) {
        dh_object dh = with_prime(p);
        ASSERT_TRUE(dh_generate_key(dh));
        int n = BN_num_bits(dh.p.get());
        u128 x = dh.priv_key.value();
        EXPECT_EQ(bits_of(x), n - 1);
        u128 y = value_of(dh.pub_key.get());
        EXPECT_EQ(y, powmod(5, x, p));
        // Over 7 and 23, 5^x = p-1 for some exponents; the peer refuses
        // such a key, so it is never the one made.
        EXPECT_GT(y, 1u);
        EXPECT_LT(y, p - 1);
        for (u128 remote : {u128{5}, p - 2}) {
            secret_buffer secret;
            ASSERT_GE(dh_compute_key(secret, bn_of(remote).get(), dh), 0);
            EXPECT_EQ(secret.bytes, left_aligned(powmod(remote, x, p))) << hex_upper(remote);
        }
    }
}

// Composite odd moduli are processed like primes.
INSTANTIATE_TEST_SUITE_P(Table, KeyGeneration,
                         testing::Values(keygen_case{"full", p128}, keygen_case{"bits120", p120},
                                         keygen_case{"bits64", p64}, keygen_case{"seven", "7"},
                                         keygen_case{"twentythree", "17"},
                                         keygen_case{"composite", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"}),
                         by_name());

// Even moduli and those below 3 leave no exponent; over 3 and 5 every key
// is 0, 1 or p-1, which the peer refuses. A modulus wider than a frame is
// refused rather than cut.
TEST(KeyGeneration, RefusesModuliWithoutAnAcceptableKey)
{
    for (const char* hex :
         {"0", "1", "2", "3", "5", "80000000000000000000000000000000", "1FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"}) {
        BIGNUM* raw = nullptr;
        ASSERT_TRUE(BN_hex2bn(&raw, hex));
        bn_ptr p(raw);
        dh_object dh = make_dh(p.get()).value();
        EXPECT_FALSE(dh_generate_key(dh)) << hex;
        EXPECT_EQ(dh.pub_key, nullptr) << hex;
        EXPECT_FALSE(dh.priv_key.has_value()) << hex;
    }
}

struct powers_case {
    const char* p;
    bool native;
};

// Only a prime of the native exponentiation gets the generator's powers:
// odd and of 2 to 128 bits. Those made give 5^e over that prime.
TEST(GeneratorPowers, MadeForNativePrimesOnly)
{
    const powers_case table[] = {{"0", false},
                                 {"1", false},
                                 {"2", false},
                                 {"3", true},
                                 {"7", true},
                                 {p64, true},
                                 {p128, true},
                                 {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", true}, // odd, not prime
                                 {"80000000000000000000000000000000", false},
                                 {"1FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", false}};
    for (const powers_case& c : table) {
        BIGNUM* raw = nullptr;
        ASSERT_TRUE(BN_hex2bn(&raw, c.p));
        bn_ptr p(raw);
        EXPECT_EQ(dh_native_prime(p.get()), c.native) << c.p;
        const std::shared_ptr<const fixed_base> powers = dh_generator_powers(p.get());
        ASSERT_EQ(powers != nullptr, c.native) << c.p;
        if (!powers)
            continue;
        const u128 n = value_of(p.get());
        EXPECT_EQ(powers->modulus().n, n) << c.p;
        EXPECT_EQ(powers->base(), 5u) << c.p;
        for (u128 e : {u128{0}, u128{1}, n - 1, ~u128{0}})
            EXPECT_EQ(power_mod(*powers, e), powmod(5, e, n)) << c.p << " " << hex_upper(e);
    }
    EXPECT_FALSE(dh_native_prime(nullptr));
}

TEST(DhSetup, TakesTheReceivedPrimeAndGeneratorFive)
{
    for (const char* hex : {p128, p64}) {
        bn_ptr prime = bn_of(parse_hex(hex));
        std::string progress;
        dh_ptr dh;
        failure f = failure::none;
        progress = written_to_bio([&](BIO* b) { f = dh_setup(prime.get(), b, generate_safe_prime, {}, dh); });
        ASSERT_EQ(f, failure::none);
        ASSERT_NE(dh, nullptr);
        EXPECT_TRUE(is_progress_line(progress));
        EXPECT_NE(dh->p.get(), prime.get());
        EXPECT_EQ(BN_cmp(dh->p.get(), prime.get()), 0);
        EXPECT_TRUE(BN_is_word(dh->g.get(), 5));
        EXPECT_EQ(bits_of(dh->priv_key.value()), BN_num_bits(prime.get()) - 1);
        EXPECT_EQ(value_of(dh->pub_key.get()), powmod(5, dh->priv_key.value(), parse_hex(hex)));
    }
}

TEST(DhSetup, ReportsAPrimeThatAllowsNoKeyPairAfterTheSearch)
{
    for (const char* hex : {"0", "1", "4", "80000000000000000000000000000000"}) {
        bn_ptr prime = bn_of(parse_hex(hex));
        std::string progress;
        dh_ptr dh;
        failure f = failure::none;
        progress = written_to_bio([&](BIO* b) { f = dh_setup(prime.get(), b, generate_safe_prime, {}, dh); });
        EXPECT_EQ(f, failure::key_pair) << hex;
        EXPECT_EQ(dh, nullptr);
        EXPECT_TRUE(is_progress_line(progress)) << hex;
    }
}

struct remote_case {
    const char* name;
    u128 (*key)(u128 p); // null: 5 to a known exponent
    bool accepted;
};

class RemoteKey : public testing::TestWithParam<remote_case> {};

TEST_P(RemoteKey, AcceptsTwoToPMinusTwoOnly)
{
    const auto& c = GetParam();
    u128 p = parse_hex(p128);
    dh_object dh = with_prime(p);
    ASSERT_TRUE(dh_generate_key(dh));
    u128 y = c.key ? c.key(p) : powmod(5, 12345, p);
    bn_ptr remote = bn_of(y);
    secret_buffer secret;

    failure f = dh_secret(dh, remote.get(), secret);
    if (!c.accepted) {
        EXPECT_EQ(f, failure::key_rejected);
        EXPECT_EQ(secret.bytes, secret_bytes{});
        return;
    }
    u128 z = powmod(y, dh.priv_key.value(), p);
    EXPECT_EQ(f, failure::none);
    EXPECT_EQ(secret.bytes, left_aligned(z));
}

constexpr u128 all_ones = ~static_cast<u128>(0);

const remote_case remote_cases[] = {
    {"zero", [](u128) -> u128 { return 0; }, false},
    {"one", [](u128) -> u128 { return 1; }, false},
    {"two", [](u128) -> u128 { return 2; }, true},
    {"middle", [](u128 p) -> u128 { return p / 3; }, true},
    {"p_minus_2", [](u128 p) -> u128 { return p - 2; }, true},
    {"p_minus_1", [](u128 p) -> u128 { return p - 1; }, false},
    {"p", [](u128 p) -> u128 { return p; }, false},
    {"p_plus_1", [](u128 p) -> u128 { return p + 1; }, false},
    {"all_ones", [](u128) -> u128 { return all_ones; }, false},
    {"five_to_a_known_exponent", nullptr, true}, // a client's key: the shared value is known
};

INSTANTIATE_TEST_SUITE_P(Table, RemoteKey, testing::ValuesIn(remote_cases), by_name());

// The service's side answers every key the client's side would accept with
// a fresh acceptable key A, and its shared value is A^c for the client's
// exponent c: what the client computes. Every key the client's side
// refuses, it refuses, writing nothing.
class NativeAnswer : public testing::TestWithParam<const char*> {};

TEST_P(NativeAnswer, AgreesWithTheClientAndRefusesWhatTheClientPathRefuses)
{
    BIGNUM* raw = nullptr;
    ASSERT_TRUE(BN_hex2bn(&raw, GetParam()));
    bn_ptr p_bn(raw);
    const u128 p = value_of(p_bn.get());
    const std::shared_ptr<const fixed_base> powers = dh_generator_powers(p_bn.get());
    ASSERT_NE(powers, nullptr);
    random_pool pool;
    const u128 c = p / 7 + 3; // the client's exponent
    dh_object client_side = make_dh(p_bn.get()).value();
    ASSERT_TRUE(dh_generate_key(client_side));
    for (const remote_case& k : remote_cases) {
        SCOPED_TRACE(k.name);
        const u128 y = k.key == nullptr ? powmod(5, c, p) : k.key(p);
        secret_buffer theirs;
        EXPECT_EQ(dh_secret(client_side, bn_of(y).get(), theirs) != failure::key_rejected, k.accepted)
            << "the client's side";
        const std::string in = frame_of(y);
        frame client{}, ours{};
        std::copy(in.begin(), in.end(), client.begin());
        secret_buffer secret;
        failure f = dh_answer(*powers, client, ours, &secret, pool);
        // Without a place for the shared value: the same check, a fresh key.
        frame key_only{};
        EXPECT_EQ(dh_answer(*powers, client, key_only, nullptr, pool),
                  k.accepted ? failure::none : failure::key_rejected);
        EXPECT_EQ(key_only == frame{}, !k.accepted);
        if (!k.accepted) {
            EXPECT_EQ(f, failure::key_rejected);
            EXPECT_EQ(ours, frame{});
            EXPECT_EQ(secret.bytes, secret_bytes{});
            continue;
        }
        ASSERT_EQ(f, failure::none);
        const u128 a = value_of(std::string_view(reinterpret_cast<const char*>(ours.data()), ours.size()));
        EXPECT_GT(a, 1u);
        EXPECT_LT(a, p - 1);
        if (k.key == nullptr) {
            EXPECT_EQ(secret.bytes, left_aligned(powmod(a, c, p)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Primes, NativeAnswer,
                         testing::Values(p128, p120, p64, known_primes::p32, known_primes::largest128,
                                         known_primes::safe128[1], known_primes::safe128[2], "B", "17"),
                         [](const testing::TestParamInfo<const char*>& i) { return "p_" + std::string(i.param); });

TEST(NativeAnswer, DrawsAFreshPairEachTimeAndNeedsTheGeneratorsPowers)
{
    const u128 p = parse_hex(p128);
    random_pool pool;
    frame client{}, first{}, second{};
    client[15] = 2;
    secret_buffer a, b;
    std::shared_ptr<const fixed_base> powers = dh_generator_powers(bn_of(p).get());
    ASSERT_EQ(dh_answer(*powers, client, first, &a, pool), failure::none);
    ASSERT_EQ(dh_answer(*powers, client, second, &b, pool), failure::none);
    EXPECT_NE(first, second);
    EXPECT_NE(a.bytes, b.bytes);
    const fixed_base sevens(modulus128(p), 7);
    secret_buffer c;
    EXPECT_EQ(dh_answer(sevens, client, first, &c, pool), failure::key_pair);
    EXPECT_EQ(c.bytes, secret_bytes{});
}

TEST(SharedValue, ShortValueIsStoredFromTheFirstByte)
{
    // With exponent 1 the shared value is the remote key itself.
    dh_object dh = with_exponent(parse_hex(p128), 1);
    bn_ptr remote = bn_of(parse_hex("0102030405060708090A0B0C0D0E0F"));
    secret_buffer secret;
    EXPECT_EQ(dh_compute_key(secret, remote.get(), dh), 15);
    EXPECT_EQ(secret.bytes, (secret_bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0}));
}

TEST(SharedValue, ShortPrimeFillsOnlyItsLeadingBytes)
{
    u128 p = parse_hex(p64);
    for (int run = 0; run < 20; ++run) {
        dh_object dh = with_prime(p);
        ASSERT_TRUE(dh_generate_key(dh));
        u128 y = powmod(5, 0x1234567 + static_cast<u128>(run), p);
        bn_ptr remote = bn_of(y);
        secret_buffer secret;
        ASSERT_GT(dh_compute_key(secret, remote.get(), dh), 0);
        EXPECT_EQ(secret.bytes, left_aligned(powmod(y, dh.priv_key.value(), p)));
        EXPECT_TRUE(std::all_of(secret.bytes.begin() + 8, secret.bytes.end(), [](auto b) { return b == 0; }));
    }
}

TEST(SharedValue, ZeroValueIsReportedAndWritesNothing)
{
    // 3^2 = 0 (mod 9): only a composite modulus gets here.
    dh_object dh = with_exponent(9, 2);
    bn_ptr remote = bn_of(3);
    secret_buffer secret;
    EXPECT_EQ(dh_secret(dh, remote.get(), secret), failure::zero_secret);
    EXPECT_EQ(secret.bytes, secret_bytes{});
}

TEST(SharedValue, RefusedWithoutAKeyPair)
{
    dh_object dh = with_prime(parse_hex(p128));
    bn_ptr remote = bn_of(2);
    secret_buffer secret;
    EXPECT_EQ(dh_compute_key(secret, remote.get(), dh), -1);
    EXPECT_EQ(secret.bytes, secret_bytes{});
}

} // namespace
