#include "safe_prime.h"

#include "fermat.h"

#include <openssl/rand.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Candidates are 59 (mod 60): then p = 3 (mod 4) and neither p nor q is
// divisible by 2, 3 or 5, which is the class a generator-5 search uses.
constexpr unsigned step = 60;
constexpr unsigned residue = 59;
// Candidates per sieved interval; one interval almost always holds a hit.
constexpr std::size_t span = 4096;
constexpr std::size_t sieve_count = 2048;

struct sieve_prime {
    std::uint32_t r;
    std::uint32_t inv_step; // step^-1 mod r
    std::uint64_t m;        // 2^64 / r, rounded up, for fastmod
};

// x mod r without a division, for 32-bit x (Lemire, Kaser and Kurz).
constexpr std::uint32_t fastmod(std::uint32_t x, const sieve_prime& p)
{
    return static_cast<std::uint32_t>((static_cast<uint128>(p.m * x) * p.r) >> 64);
}

constexpr unsigned inverse_mod(unsigned a, unsigned m)
{
    long t = 0, nt = 1, r = m, nr = a % m;
    while (nr != 0) {
        long q = r / nr;
        long tmp = t - q * nt;
        t = nt, nt = tmp;
        tmp = r - q * nr;
        r = nr, nr = tmp;
    }
    return static_cast<unsigned>(t < 0 ? t + m : t);
}

constexpr auto sieve_primes = [] {
    std::array<sieve_prime, sieve_count> out{};
    std::size_t found = 0;
    for (unsigned n = 7; found < sieve_count; n += 2) {
        bool prime = true;
        for (unsigned d = 3; d * d <= n && prime; d += 2)
            prime = n % d != 0;
        if (prime)
            out[found++] = {n, inverse_mod(step % n, n), ~std::uint64_t{0} / n + 1};
    }
    return out;
}();
static_assert(sieve_primes[0].r == 7 && (step * sieve_primes[0].inv_step) % 7 == 1);
static_assert(fastmod(123456789, sieve_primes[100]) == 123456789 % sieve_primes[100].r);

// Candidate k of an interval is base + step*k; true marks a small factor
// in the candidate or in its half.
using sieve_map = std::array<bool, span>;

void mark(sieve_map& map, std::uint32_t first, std::uint32_t r)
{
    for (std::size_t k = first; k < span; k += r)
        map[k] = true;
}

bool sieve(const BIGNUM* base, sieve_map& map)
{
    map.fill(false);
    for (const auto& p : sieve_primes) {
        BN_ULONG word = BN_mod_word(base, p.r);
        if (word == static_cast<BN_ULONG>(-1))
            return false;
        auto a = static_cast<std::uint32_t>(word);
        // p = 0 (mod r) makes p composite; p = 1 (mod r) makes q composite.
        mark(map, fastmod((a == 0 ? 0 : p.r - a) * p.inv_step, p), p.r);
        mark(map, fastmod((a <= 1 ? 1 - a : p.r + 1 - a) * p.inv_step, p), p.r);
    }
    return true;
}

struct search {
    mr_number p, q;
    BIGNUM* a;
    BIGNUM* x;
    progress_fn cb;
    void* arg;
    random_pool pool;

    void report(int event, int n) const
    {
        if (cb)
            cb(event, n, arg);
    }
};

// Below 2^128 a composite is first sought with a native base-2 Fermat
// test, far cheaper than a Miller-Rabin round; it only ever abandons a
// candidate, where the round would have failed too, so the progress line
// keeps its form. Every passed test reported is a random-base round.
bool fermat_composite(const BIGNUM* w)
{
    unsigned char buf[16];
    if (BN_num_bits(w) > 128 || BN_bn2binpad(w, buf, sizeof buf) != sizeof buf)
        return false;
    uint128 v = 0;
    for (unsigned char b : buf)
        v = v << 8 | b;
    return !fermat2(v);
}

// 1: p is a safe prime, 0: abandoned, -1: error.
int test_candidate(search& s, int index, BN_CTX* ctx)
{
    s.report(progress_candidate, index);
    if (fermat_composite(s.p.w))
        return 0;
    if (!mr_prepare(s.p, ctx))
        return -1;
    for (int i = 0; i < safe_prime_checks; ++i) {
        int r = mr_round(s.p, s.a, s.x, s.pool, ctx);
        if (r != 1)
            return r;
        s.report(progress_round, i);
        if (i == 0) {
            if (!BN_rshift1(s.q.w, s.p.w))
                return -1;
            if (fermat_composite(s.q.w))
                return 0;
            if (!mr_prepare(s.q, ctx))
                return -1;
        }
        r = mr_round(s.q, s.a, s.x, s.pool, ctx);
        if (r != 1)
            return r;
        s.report(progress_round, i);
        s.report(progress_check, i);
    }
    return 1;
}

bool random_base(BIGNUM* base, int bits)
{
    if (!BN_rand(base, bits, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD))
        return false;
    BN_ULONG a = BN_mod_word(base, step);
    return a != static_cast<BN_ULONG>(-1) && BN_add_word(base, (residue + step - a) % step);
}

// 1: found into s.p.w, 0: interval exhausted, -1: error.
int scan_interval(search& s, const BIGNUM* base, int bits, int& index, BN_CTX* ctx)
{
    sieve_map map;
    if (!sieve(base, map))
        return -1;
    for (std::size_t k = 0; k < span; ++k) {
        if (map[k])
            continue;
        if (!BN_copy(s.p.w, base) || !BN_add_word(s.p.w, step * k))
            return -1;
        if (BN_num_bits(s.p.w) != bits)
            return 0;
        int r = test_candidate(s, index++, ctx);
        if (r != 0)
            return r;
    }
    return 0;
}

} // namespace

bool mr_prepare(mr_number& m, BN_CTX* ctx)
{
    if (!BN_copy(m.w1, m.w) || !BN_sub_word(m.w1, 1))
        return false;
    m.s = 0;
    while (!BN_is_bit_set(m.w1, m.s))
        ++m.s;
    return BN_rshift(m.d, m.w1, m.s) && BN_copy(m.range, m.w)
        && BN_sub_word(m.range, 3) && BN_MONT_CTX_set(m.mont, m.w, ctx);
}

bool random_pool::take(unsigned char* out, std::size_t n)
{
    if (n > buf_.size())
        return false;
    if (buf_.size() - used_ < n) {
        if (RAND_bytes(buf_.data(), static_cast<int>(buf_.size())) != 1)
            return false;
        used_ = 0;
    }
    std::memcpy(out, buf_.data() + used_, n);
    used_ += n;
    return true;
}

namespace {

// Uniform in [0, range) by rejection: as many random bits as range has,
// drawn again while too large (at most half the draws for range >= 2^(k-1)).
bool uniform_below(BIGNUM* a, const BIGNUM* range, random_pool& pool)
{
    int bits = BN_num_bits(range);
    std::size_t bytes = static_cast<std::size_t>(bits + 7) / 8;
    unsigned char buf[64];
    if (bits == 0 || bytes > sizeof buf)
        return false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!pool.take(buf, bytes))
            return false;
        if (bits % 8 != 0)
            buf[0] &= static_cast<unsigned char>((1u << (bits % 8)) - 1);
        if (!BN_bin2bn(buf, static_cast<int>(bytes), a))
            return false;
        if (BN_cmp(a, range) < 0)
            return true;
    }
    return false;
}

} // namespace

int mr_round(const mr_number& m, BIGNUM* a, BIGNUM* x, random_pool& pool, BN_CTX* ctx)
{
    if (!uniform_below(a, m.range, pool) || !BN_add_word(a, 2)
        || !BN_mod_exp_mont(x, a, m.d, m.w, ctx, m.mont))
        return -1;
    if (BN_is_one(x) || BN_cmp(x, m.w1) == 0)
        return 1;
    for (int i = 1; i < m.s; ++i) {
        if (!BN_mod_sqr(x, x, m.w, ctx))
            return -1;
        if (BN_cmp(x, m.w1) == 0)
            return 1;
        if (BN_is_one(x))
            return 0;
    }
    return 0;
}

bn_ptr generate_safe_prime(int bits, progress_fn cb, void* arg, BN_CTX* ctx)
{
    if (bits < 16 || bits > 512 || ctx == nullptr)
        return nullptr;
    bn_mont_ptr mont_p(BN_MONT_CTX_new()), mont_q(BN_MONT_CTX_new());
    bn_ctx_scope scope(ctx);
    BIGNUM* base = scope.get();
    search s{{scope.get(), scope.get(), scope.get(), scope.get(), mont_p.get(), 0},
             {scope.get(), scope.get(), scope.get(), scope.get(), mont_q.get(), 0},
             scope.get(), scope.get(), cb, arg, {}};
    // BN_CTX_get fails for good once it fails, so the last one tells.
    if (!mont_p || !mont_q || s.x == nullptr)
        return nullptr;
    int index = 0;
    for (;;) {
        if (!random_base(base, bits))
            return nullptr;
        int r = scan_interval(s, base, bits, index, ctx);
        if (r < 0)
            return nullptr;
        if (r == 1)
            break;
    }
    s.report(progress_done, 0);
    return bn_ptr(BN_dup(s.p.w));
}
