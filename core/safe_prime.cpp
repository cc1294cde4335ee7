#include "core/safe_prime.h"

#include "core/search_internals.h"

#include "core/system_random.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace murl {

namespace {

// Candidates are 59 (mod 60): then p = 3 (mod 4) and neither p nor q is
// divisible by 2, 3 or 5, which is the class a generator-5 search uses.
constexpr unsigned step = 60;
constexpr unsigned residue = 59;
constexpr std::size_t span = sieve_span;
static_assert(span % 64 == 0 && (span & (span - 1)) == 0);
constexpr std::size_t sieve_count = sieve_prime_count;

struct sieve_prime {
    std::uint32_t r;
    std::uint32_t inv_step;      // step^-1 mod r
    std::uint64_t m;             // 2^64 / r, rounded up, for fastmod
    std::uint32_t c32, c64, c96; // 2^32, 2^64, 2^96 mod r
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
        if (!prime)
            continue;
        std::uint64_t c32 = (std::uint64_t{1} << 32) % n, c64 = c32 * c32 % n;
        out[found++] = {n,
                        inverse_mod(step % n, n),
                        ~std::uint64_t{0} / n + 1,
                        static_cast<std::uint32_t>(c32),
                        static_cast<std::uint32_t>(c64),
                        static_cast<std::uint32_t>(c64 * c32 % n)};
    }
    return out;
}();
static_assert(sieve_primes[0].r == 7 && (step * sieve_primes[0].inv_step) % 7 == 1);
static_assert(fastmod(123456789, sieve_primes[100]) == 123456789 % sieve_primes[100].r);
// residue_of's weighted sum stays below 2^49 for primes below 2^15, and
// fastmod's 32-bit products (a residue times step^-1) below 2^32.
static_assert(sieve_primes.back().r < (1u << 15));

// v mod r from its 32-bit words: their sum weighted by 2^32i mod r stays
// below 2^49, and for x < 2^49 the high half of x * ceil(2^64 / r) is
// exactly x / r (the rounding error times x stays below 2^64). Three
// products and one reduction instead of a reduction per word.
constexpr std::uint32_t residue_of(uint128 v, const sieve_prime& p)
{
    const auto w = [v](int i) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(v >> (32 * i))); };
    const std::uint64_t x = w(0) + w(1) * p.c32 + w(2) * p.c64 + w(3) * p.c96;
    const auto q = static_cast<std::uint64_t>((static_cast<uint128>(x) * p.m) >> 64);
    return static_cast<std::uint32_t>(x - q * p.r);
}

constexpr uint128 residue_sample = static_cast<uint128>(0x0123456789ABCDEFu) << 64 | 0xFEDCBA9876543210u;
static_assert(residue_of(residue_sample, sieve_primes[100]) == 483);     // 569, by an independent computation
static_assert(residue_of(residue_sample, sieve_primes.back()) == 10234); // 17903

// Candidate k of an interval is base + step*k; a set bit marks a small
// factor in the candidate or in its half.
using sieve_map = sieve_words;

void mark(sieve_map& map, std::uint32_t first, std::uint32_t r)
{
    for (std::size_t k = first; k < span; k += r)
        map[k / 64] |= std::uint64_t{1} << (k % 64);
}

// A prime above the span hits it at most once, at a random place: a branch
// on whether it does would mispredict often.
void mark_once(sieve_map& map, std::uint32_t first)
{
    map[first % span / 64] |= static_cast<std::uint64_t>(first < span) << (first % 64);
}

void sieve(uint128 base, sieve_map& map)
{
    map.fill(0);
    for (const auto& p : sieve_primes) {
        const std::uint32_t a = residue_of(base, p);
        // p = 0 (mod r) makes p composite, at k = -a / step; p = 1 (mod r)
        // makes q composite, one step^-1 further on.
        const std::uint32_t first_p = fastmod((a == 0 ? 0 : p.r - a) * p.inv_step, p);
        std::uint32_t first_q = first_p + p.inv_step;
        first_q -= first_q >= p.r ? p.r : 0;
        if (p.r < span) {
            mark(map, first_p, p.r);
            mark(map, first_q, p.r);
        } else {
            mark_once(map, first_p);
            mark_once(map, first_q);
        }
    }
}

bool set_value(BIGNUM* n, uint128 v)
{
    unsigned char buf[16];
    for (int i = 15; i >= 0; --i, v >>= 8)
        buf[i] = static_cast<unsigned char>(v);
    return BN_bin2bn(buf, sizeof buf, n) != nullptr;
}

struct search {
    progress_fn cb;
    void* arg;
    search_stop stop;
    random_pool pool;
    int index = 0;
    uint128 found = 0;

    void report(int event, int n) const
    {
        if (cb)
            cb(event, n, arg);
    }
    bool stop_asked() const { return stop.asked && stop.asked(stop.arg); }
};

// Round r of the accepted candidate's 54: check r / 2, on p for even r and
// on q for odd r.
constexpr int total_rounds = 2 * safe_prime_checks;

// Rounds first .. last-1 on p and q, fermat_lanes at a time, their passes
// reported in order up to the first failure. A batch may run rounds past a
// failure; they are never reported, so the line is that of rounds run one
// by one. 1: all passed, 0: one failed, -1: error.
int rounds(search& s, uint128 p, int first, int last)
{
    for (int r = first; r < last;) {
        const std::size_t count = std::min<std::size_t>(fermat_lanes, static_cast<std::size_t>(last - r));
        uint128 n[fermat_lanes], a[fermat_lanes];
        bool passed[fermat_lanes];
        for (std::size_t j = 0; j < count; ++j) {
            n[j] = (r + static_cast<int>(j)) % 2 == 0 ? p : p >> 1;
            if (!uniform_base(n[j], a[j], s.pool))
                return -1;
        }
        miller_rabin(n, a, passed, count);
        for (std::size_t j = 0; j < count; ++j, ++r) {
            if (!passed[j])
                return 0;
            s.report(progress_round, r / 2);
            if (r % 2 == 1)
                s.report(progress_check, r / 2);
        }
    }
    return 1;
}

// 1: p is a safe prime, 0: abandoned, -1: error. Every passed test reported
// is a random-base round; the silent base-2 Fermat test before p's first
// round only abandons a proven composite, where that round would all but
// surely have failed too, so the progress line keeps its form: a prime p with a composite half
// shows ".+". A candidate that passed it is nearly always prime, so the
// first rounds on p and on q run side by side, and then the other 52 four
// at a time.
int test_candidate(search& s, uint128 candidate, bool probable)
{
    s.report(progress_candidate, s.index++);
    if (!probable)
        return 0;
    const int r = rounds(s, candidate, 0, 2);
    if (r != 1)
        return r;
    const int rest = rounds(s, candidate, 2, total_rounds);
    if (rest == 1)
        s.found = candidate;
    return rest;
}

// Fermat-tests the batch side by side, then takes its candidates in order.
// A stop asked for ends the search as an error does.
int test_batch(search& s, const uint128* batch, std::size_t filled)
{
    if (s.stop_asked())
        return -1;
    bool probable[fermat_lanes];
    fermat2(batch, probable, filled);
    for (std::size_t j = 0; j < filled; ++j)
        if (int r = test_candidate(s, batch[j], probable[j]); r != 0)
            return r;
    return 0;
}

// Tests the sieve's survivors among candidates 0 .. last in order.
// 1: found into s.found, 0: none, -1: error.
int scan_interval(search& s, uint128 base, std::size_t last)
{
    sieve_map map;
    sieve(base, map);
    uint128 batch[fermat_lanes];
    std::size_t filled = 0;
    for (std::size_t k = 0; k <= last; ++k) {
        if (map[k / 64] >> (k % 64) & 1)
            continue;
        batch[filled++] = base + static_cast<uint128>(step) * k;
        if (filled == fermat_lanes) {
            if (int r = test_batch(s, batch, filled); r != 0)
                return r;
            filled = 0;
        }
    }
    return test_batch(s, batch, filled);
}

} // namespace

void sieve_interval(uint128 base, sieve_words& marks)
{
    sieve(base, marks);
}

std::bitset<sieve_span> sieve_interval(uint128 base)
{
    sieve_map map;
    sieve(base, map);
    std::bitset<sieve_span> marks;
    for (std::size_t k = 0; k < span; ++k)
        marks[k] = map[k / 64] >> (k % 64) & 1;
    return marks;
}

// A draw just below 2^bits that would overflow is drawn again.
bool random_base(uint128& base, int bits, uint128 top, random_pool& pool)
{
    for (;;) {
        uint128 v;
        if (!pool.take(v))
            return false;
        v &= top;
        v |= static_cast<uint128>(3) << (bits - 2);
        const uint128 start = v - v % step;
        if (start <= top - residue) {
            base = start + residue;
            return true;
        }
    }
}

// Uniform in [2, w-2] by rejection: as many random bits as w - 3 has,
// drawn again while not below it (at most half the draws for w > 4).
bool uniform_base(uint128 w, uint128& a, random_pool& pool)
{
    if (w < 5)
        return false;
    const uint128 range = w - 3;
    const int bits = 128
        - (static_cast<std::uint64_t>(range >> 64) != 0 ? __builtin_clzll(static_cast<std::uint64_t>(range >> 64))
                                                        : 64 + __builtin_clzll(static_cast<std::uint64_t>(range)));
    const uint128 mask = bits == 128 ? ~static_cast<uint128>(0) : (static_cast<uint128>(1) << bits) - 1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint128 v;
        if (!pool.take(v))
            return false;
        v &= mask;
        if (v < range) {
            a = v + 2;
            return true;
        }
    }
    return false;
}

bn_ptr generate_safe_prime(int bits, progress_fn cb, void* arg, BN_CTX* ctx)
{
    return generate_safe_prime_until(bits, cb, arg, ctx, {});
}

bn_ptr generate_safe_prime_until(int bits, progress_fn cb, void* arg, BN_CTX* ctx, search_stop stop)
{
    if (bits < 16 || bits > 128 || ctx == nullptr)
        return nullptr;
    search s{cb, arg, stop, {}};
    const uint128 top = bits == 128 ? ~static_cast<uint128>(0) : (static_cast<uint128>(1) << bits) - 1;
    for (;;) {
        uint128 base;
        if (!random_base(base, bits, top, s.pool))
            return nullptr;
        // The interval ends where its candidates would outgrow `bits`.
        const uint128 room = (top - base) / step;
        int r = scan_interval(s, base, room < span ? static_cast<std::size_t>(room) : span - 1);
        if (r < 0)
            return nullptr;
        if (r == 1)
            break;
    }
    bn_ptr p(BN_new());
    if (!p || !set_value(p.get(), s.found))
        return nullptr;
    s.report(progress_done, 0);
    return p;
}

} // namespace murl
