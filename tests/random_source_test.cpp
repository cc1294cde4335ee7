// The random source under control: this binary replaces getrandom(2), so
// that the exponent's bytes are known, the kernel's interruptions and short
// reads happen on demand and a failing kernel generator can be had.
#include "kit/known_primes.h"
#include "core/agreement.h"
#include "tests/support/arith.h"

#include <gtest/gtest.h>

#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace murl;

namespace {

enum class behaviour { kernel, interrupted, short_reads, fixed_byte, failing };
behaviour source = behaviour::kernel;
int interruptions = 0;  // EINTR answers before the next good one
unsigned char fill = 0; // the byte that fixed_byte returns
long calls = 0;

} // namespace

// Found before the C library's: the core library's calls land here.
extern "C" ssize_t getrandom(void* buf, size_t n, unsigned flags)
{
    ++calls;
    switch (source) {
    case behaviour::failing:
        errno = EIO;
        return -1;
    case behaviour::interrupted:
        if (interruptions > 0) {
            --interruptions;
            errno = EINTR;
            return -1;
        }
        interruptions = 2;
        break;
    case behaviour::short_reads:
        n = n > 1 ? n / 2 : n;
        break;
    case behaviour::fixed_byte:
        std::memset(buf, fill, n);
        return static_cast<ssize_t>(n);
    case behaviour::kernel:
        break;
    }
    return syscall(SYS_getrandom, buf, n, flags);
}

namespace {

class RandomSource : public testing::Test {
protected:
    void TearDown() override { source = behaviour::kernel; }
    bn_ctx_ptr ctx{BN_CTX_new()};
};

dh_object over(const char* hex)
{
    bn_ptr p(BN_new());
    set_bn(p.get(), parse_hex(hex));
    return make_dh(p.get()).value();
}

// With every random byte 0 the exponent is its top bit alone, 2^(n-2) for
// n bits of p; with every byte 0xFF it is 2^(n-1) - 1. 5^x follows.
TEST_F(RandomSource, ExponentIsTheDrawnBytesWithTheTopBitSet)
{
    struct entry {
        const char* p;
        int bits;
    };
    for (entry e : {entry{known_primes::p128, 128}, entry{known_primes::p120, 120}, entry{known_primes::p64, 64}}) {
        for (unsigned char byte : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
            for (bool pooled : {false, true}) {
                source = behaviour::fixed_byte;
                fill = byte;
                dh_object dh = over(e.p);
                random_pool pool;
                ASSERT_TRUE(dh_generate_key(dh, pooled ? &pool : nullptr)) << e.p;
                const u128 top = static_cast<u128>(1) << (e.bits - 2);
                const u128 expected = byte == 0 ? top : top * 2 - 1;
                EXPECT_EQ(dh.priv_key.value(), expected) << e.p << " byte " << int{byte};
                EXPECT_EQ(value_of(dh.pub_key.get()), powmod(5, expected, parse_hex(e.p))) << e.p;
            }
        }
    }
}

// A service thread's pool serves 64 key pairs of 16-byte exponents with one
// call, each pair from its own bytes.
TEST_F(RandomSource, APoolDrawsAKilobyteAtATime)
{
    random_pool pool;
    calls = 0;
    std::vector<std::string> keys;
    for (int i = 0; i < 65; ++i) {
        dh_object dh = over(known_primes::p128);
        ASSERT_TRUE(dh_generate_key(dh, &pool));
        keys.push_back(hex_upper(dh.priv_key.value()));
        EXPECT_EQ(calls, i < 64 ? 1 : 2) << "pair " << i;
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end());
}

// Interrupted and short reads are read again: the key and the search come
// out as always.
TEST_F(RandomSource, InterruptedAndShortReadsAreRetried)
{
    for (behaviour b : {behaviour::interrupted, behaviour::short_reads}) {
        source = b;
        interruptions = 2;
        calls = 0;
        dh_object dh = over(known_primes::p128);
        ASSERT_TRUE(dh_generate_key(dh));
        EXPECT_EQ(dh.priv_key.value() >> 126, 1u);
        bn_ptr p = generate_safe_prime(128, nullptr, nullptr, ctx.get());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(BN_check_prime(p.get(), ctx.get(), nullptr), 1);
        EXPECT_GT(calls, 2);
    }
}

// A kernel that refuses takes the random generator's failure paths: no key
// pair, no search, and dh_setup says which step failed.
TEST_F(RandomSource, FailureEndsTheKeyAndTheSearch)
{
    source = behaviour::failing;
    dh_object dh = over(known_primes::p128);
    random_pool pool;
    for (random_pool* from : {static_cast<random_pool*>(nullptr), &pool}) {
        EXPECT_FALSE(dh_generate_key(dh, from));
        EXPECT_FALSE(dh.priv_key.has_value());
        EXPECT_EQ(dh.pub_key, nullptr);
    }
    EXPECT_EQ(generate_safe_prime(128, nullptr, nullptr, ctx.get()), nullptr);
    bn_ptr prime(BN_new());
    set_bn(prime.get(), parse_hex(known_primes::p128));
    bio_ptr sink(BIO_new(BIO_s_null()));
    dh_ptr made;
    EXPECT_EQ(dh_setup(prime.get(), sink.get(), generate_safe_prime, {}, made), failure::parameters);
    EXPECT_EQ(dh_setup(prime.get(), sink.get(), nullptr, {}, made), failure::key_pair);
    EXPECT_EQ(made, nullptr);
}

// With every random byte 0 the search is fixed: its start is the least
// number of the class 59 (mod 60) at or above 3 * 2^126 and every base is 2.
// Its progress line must then be exactly the one this independent model
// writes: plain division for the sieve, a base-2 Fermat test, then strong
// base-2 rounds alternating on p and q, "." per sieved candidate, "+" per
// passed round, "*" per check, a newline for the accepted one.
bool strong_base2(u128 n)
{
    u128 d = n - 1;
    int s = 0;
    for (; d % 2 == 0; d /= 2)
        ++s;
    u128 x = powmod(2, d, n);
    for (int i = 0; i < s; ++i, x = mulmod(x, x, n))
        if (x == n - 1 || (i == 0 && x == 1))
            return true;
    return false;
}

bool has_small_factor(u128 c, const std::vector<unsigned>& primes)
{
    for (unsigned r : primes)
        if (c % r == 0 || (c >> 1) % r == 0)
            return true;
    return false;
}

// The model's line for the interval from `base`; empty when it holds no
// safe prime (the fixed search would then draw the same start for ever).
std::string modelled_line(u128 base)
{
    std::vector<unsigned> primes;
    for (unsigned n = 7; primes.size() < 2048; n += 2) {
        bool prime = true;
        for (unsigned d = 3; d * d <= n && prime; d += 2)
            prime = n % d != 0;
        if (prime)
            primes.push_back(n);
    }
    std::string line;
    for (u128 k = 0; k < 1024; ++k) {
        const u128 c = base + 60 * k;
        if (has_small_factor(c, primes))
            continue;
        line += '.';
        if (powmod(2, c - 1, c) != 1)
            continue;
        int r = 0;
        for (; r < 54 && strong_base2(r % 2 == 0 ? c : c >> 1); ++r)
            line += r % 2 == 1 ? "+*" : "+";
        if (r == 54)
            return line + '\n';
    }
    return {};
}

void append_event(int event, int, void* arg)
{
    static constexpr char marks[] = {'.', '+', '*', '\n'};
    static_cast<std::string*>(arg)->push_back(marks[event]);
}

TEST_F(RandomSource, FixedBytesGiveTheModelledProgressLine)
{
    const u128 low = static_cast<u128>(3) << 126;
    const u128 base = low - low % 60 + 59 + (low % 60 > 59 ? 60 : 0);
    const std::string expected = modelled_line(base);
    ASSERT_FALSE(expected.empty()) << "the fixed start's interval holds no safe prime";
    source = behaviour::fixed_byte;
    fill = 0;
    std::string line;
    bn_ptr p = generate_safe_prime(128, append_event, &line, ctx.get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(line, expected);
    EXPECT_GT(std::count(expected.begin(), expected.end(), '.'), 1);
}

} // namespace
