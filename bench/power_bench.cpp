// The agreement's exponentiation, native (by window and by the fixed base's
// table) against libcrypto's, for 128-bit primes.
//
//   power_bench speed [ROUNDS]   microseconds per exponentiation: the native
//                                one with and without the modulus's constants
//                                made once, the fixed-base table's 5^x,
//                                BN_mod_exp, BN_mod_exp_mont_consttime, in
//                                alternating trials
//   power_bench leak [SAMPLES]   a timing-leak test in the manner of dudect:
//                                for each pair of input classes, Welch's t
//                                between their cycle counts, native, fixed
//                                base and BN_mod_exp side by side
//
// |t| below about 4.5 means no leak was detected at that sample size; BN_mod_exp,
// which is variable-time, shows what a leak looks like. Pin it to one CPU
// (taskset -c N): a migration in a measurement is noise in both classes.
#include "kit/known_primes.h"
#include "core/owners.h"
#include "core/power128.h"

#include <openssl/bn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

using namespace murl;

namespace {

struct triple {
    uint128 base, exponent;
};

uint128 parse(const char* hex)
{
    uint128 v = 0;
    for (const char* c = hex; *c != '\0'; ++c)
        v = v << 4 | static_cast<uint128>(*c <= '9' ? *c - '0' : (*c | 0x20) - 'a' + 10);
    return v;
}

void set(BIGNUM* n, uint128 v)
{
    unsigned char bytes[16];
    for (unsigned char& b : bytes)
        b = static_cast<unsigned char>(v), v >>= 8;
    BN_lebin2bn(bytes, 16, n);
}

uint128 random128(std::mt19937_64& rng)
{
    return static_cast<uint128>(rng()) << 64 | rng();
}

// libcrypto's side over one prime, BIGNUMs made once.
struct libcrypto_side {
    bn_ctx_ptr ctx{BN_CTX_new()};
    bn_ptr p{BN_new()}, b{BN_new()}, r{BN_new()};
    bn_secret_ptr e{BN_new()};
    bn_mont_ptr mont{BN_MONT_CTX_new()};

    explicit libcrypto_side(uint128 prime)
    {
        if (!ctx || !p || !b || !r || !e || !mont) {
            std::fputs("power_bench: out of memory\n", stderr);
            std::exit(1);
        }
        set(p.get(), prime);
        BN_MONT_CTX_set(mont.get(), p.get(), ctx.get());
    }

    void load(const triple& t)
    {
        set(b.get(), t.base);
        set(e.get(), t.exponent);
    }
};

// Exponents as the agreement draws them, 127 bits with the top one set, and
// bases below p.
std::vector<triple> agreement_triples(uint128 p, std::size_t count, std::mt19937_64& rng)
{
    std::vector<triple> v(count);
    for (triple& t : v) {
        t.base = random128(rng) % p;
        t.exponent = random128(rng) >> 1 | static_cast<uint128>(1) << 126;
    }
    return v;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int speed(int rounds)
{
    const uint128 p = parse(known_primes::p128);
    std::mt19937_64 rng(1);
    const std::vector<triple> inputs = agreement_triples(p, 2000, rng);
    libcrypto_side c(p);
    std::vector<bn_ptr> bases, exponents;
    for (const triple& t : inputs) {
        bases.emplace_back(BN_new());
        exponents.emplace_back(BN_new());
        set(bases.back().get(), t.base);
        set(exponents.back().get(), t.exponent);
        BN_set_flags(exponents.back().get(), BN_FLG_CONSTTIME);
    }
    const modulus128 m(p);
    const fixed_base powers(m, 5);
    std::vector<std::function<void()>> runs = {
        [&] {
            uint128 sink = 0;
            for (const triple& t : inputs)
                sink ^= power_mod(t.base, t.exponent, p);
            asm volatile("" : : "r"(static_cast<std::uint64_t>(sink)));
        },
        [&] {
            uint128 sink = 0;
            for (const triple& t : inputs)
                sink ^= power_mod(t.base, t.exponent, m);
            asm volatile("" : : "r"(static_cast<std::uint64_t>(sink)));
        },
        [&] {
            uint128 sink = 0;
            for (const triple& t : inputs)
                sink ^= power_mod(powers, t.exponent);
            asm volatile("" : : "r"(static_cast<std::uint64_t>(sink)));
        },
        [&] {
            for (std::size_t i = 0; i < inputs.size(); ++i)
                BN_mod_exp(c.r.get(), bases[i].get(), exponents[i].get(), c.p.get(), c.ctx.get());
        },
        [&] {
            for (std::size_t i = 0; i < inputs.size(); ++i)
                BN_mod_exp_mont_consttime(c.r.get(), bases[i].get(), exponents[i].get(), c.p.get(), c.ctx.get(),
                                          c.mont.get());
        },
    };
    const char* names[] = {"native power_mod", "power_mod, constants once", "fixed base 5 (table)", "BN_mod_exp",
                           "BN_mod_exp_mont_consttime"};
    std::vector<std::vector<double>> us(runs.size());
    for (int round = 0; round < rounds; ++round)
        for (std::size_t k = 0; k < runs.size(); ++k) {
            const std::size_t which = (k + static_cast<std::size_t>(round)) % runs.size(); // rotating order
            const auto start = std::chrono::steady_clock::now();
            runs[which]();
            const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
            us[which].push_back(took.count() / static_cast<double>(inputs.size()));
        }
    std::printf("%d trials of %zu exponentiations mod p128, 127-bit exponents (median us each)\n", rounds,
                inputs.size());
    const double native = median(us[0]);
    for (std::size_t k = 0; k < runs.size(); ++k)
        std::printf("  %-26s %6.3f us   %5.2fx native\n", names[k], median(us[k]), median(us[k]) / native);
    std::vector<double> build_us;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        const fixed_base made(modulus128(p), 5);
        const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
        asm volatile("" : : "r"(&made) : "memory");
        build_us.push_back(took.count());
    }
    std::printf("  making the table of 5's powers: %.2f us (median of %d)\n", median(build_us), rounds);
    return 0;
}

// A fence on each side, so that the count brackets only the call.
std::uint64_t cycles()
{
#if defined(__x86_64__)
    _mm_lfence();
    const std::uint64_t t = __rdtsc();
    _mm_lfence();
    return t;
#else
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

// Welch's t between two classes, by Welford's running means and variances.
struct welch {
    double n[2] = {}, mean[2] = {}, m2[2] = {};

    void add(int cls, double x)
    {
        n[cls] += 1;
        const double d = x - mean[cls];
        mean[cls] += d / n[cls];
        m2[cls] += d * (x - mean[cls]);
    }

    double t() const
    {
        const double v0 = m2[0] / (n[0] - 1), v1 = m2[1] / (n[1] - 1);
        return (mean[0] - mean[1]) / std::sqrt(v0 / n[0] + v1 / n[1]);
    }
};

// Class 0 draws a fixed input in one place, class 1 a random one.
struct leak_case {
    const char* name;
    triple (*draw)(int cls, uint128 p, std::mt19937_64& rng);
};

triple random_triple(uint128 p, std::mt19937_64& rng)
{
    return {random128(rng) % p, random128(rng) >> 1 | static_cast<uint128>(1) << 126};
}

const leak_case leak_cases[] = {
    {"exponent 0 vs random",
     [](int cls, uint128 p, std::mt19937_64& rng) {
         triple t = random_triple(p, rng);
         t.exponent = cls == 0 ? 0 : t.exponent;
         return t;
     }},
    {"exponent 2^126 (one bit) vs random",
     [](int cls, uint128 p, std::mt19937_64& rng) {
         triple t = random_triple(p, rng);
         t.exponent = cls == 0 ? static_cast<uint128>(1) << 126 : t.exponent;
         return t;
     }},
    {"exponent 2^128-1 (every digit 15) vs random",
     [](int cls, uint128 p, std::mt19937_64& rng) {
         triple t = random_triple(p, rng);
         t.exponent = cls == 0 ? ~static_cast<uint128>(0) : t.exponent;
         return t;
     }},
    {"base 1 vs random",
     [](int cls, uint128 p, std::mt19937_64& rng) {
         triple t = random_triple(p, rng);
         t.base = cls == 0 ? 1 : t.base;
         return t;
     }},
};

// The cycles of each input's call, in the order given.
template <typename Power>
std::vector<double> native_cycles(const std::vector<triple>& in, Power power)
{
    std::vector<double> out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const std::uint64_t t0 = cycles();
        const uint128 r = power(in[i]);
        const std::uint64_t t1 = cycles();
        asm volatile("" : : "r"(static_cast<std::uint64_t>(r)));
        out[i] = static_cast<double>(t1 - t0);
    }
    return out;
}

std::vector<double> libcrypto_cycles(const std::vector<triple>& in, libcrypto_side& bn)
{
    std::vector<double> out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        bn.load(in[i]);
        const std::uint64_t t0 = cycles();
        BN_mod_exp(bn.r.get(), bn.b.get(), bn.e.get(), bn.p.get(), bn.ctx.get());
        const std::uint64_t t1 = cycles();
        out[i] = static_cast<double>(t1 - t0);
    }
    return out;
}

double percentile95(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() * 95 / 100];
}

// As dudect does it: the inputs of a batch and their classes are drawn
// before any is measured, so that nothing class-dependent runs between the
// fences; counts above the 95th percentile of the first batch (interrupts,
// migrations) are dropped. Native, fixed base and libcrypto measure the
// same batches in turn, so that all see the same phases of the machine.
// The fixed base computes 5^x whatever the class's base.
void leak_test(const leak_case& c, long samples, uint128 p, std::mt19937_64& rng)
{
    constexpr std::size_t batch = 10000;
    libcrypto_side bn(p);
    const fixed_base powers(modulus128(p), 5);
    welch t[3]; // native, fixed base, BN_mod_exp
    double limit[3] = {0, 0, 0};
    for (long done = -static_cast<long>(batch); done < samples; done += static_cast<long>(batch)) {
        std::vector<int> cls(batch);
        std::vector<triple> in(batch);
        for (std::size_t i = 0; i < batch; ++i) {
            cls[i] = static_cast<int>(rng() & 1);
            in[i] = c.draw(cls[i], p, rng);
        }
        const std::vector<double> x[3] = {
            native_cycles(in, [p](const triple& v) { return power_mod(v.base, v.exponent, p); }),
            native_cycles(in, [&powers](const triple& v) { return power_mod(powers, v.exponent); }),
            libcrypto_cycles(in, bn)};
        for (int k = 0; k < 3; ++k) {
            if (done < 0) { // the first batch only sets the limits
                limit[k] = percentile95(x[k]);
                continue;
            }
            for (std::size_t i = 0; i < batch; ++i)
                if (x[k][i] <= limit[k])
                    t[k].add(cls[i], x[k][i]);
        }
    }
    std::printf("  %-44s native t = %6.2f (%4.0f vs %4.0f cycles)   fixed base t = %6.2f (%4.0f vs %4.0f)   "
                "BN_mod_exp t = %9.2f (%5.0f vs %5.0f)\n",
                c.name, t[0].t(), t[0].mean[0], t[0].mean[1], t[1].t(), t[1].mean[0], t[1].mean[1], t[2].t(),
                t[2].mean[0], t[2].mean[1]);
}

int leak(long samples)
{
    const uint128 p = parse(known_primes::p128);
    std::mt19937_64 rng(std::random_device{}());
    std::printf("Welch's t over %ld samples per case, mod p128 (|t| < 4.5: no leak detected)\n", samples);
    for (const leak_case& c : leak_cases)
        leak_test(c, samples, p, rng);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    const long count = argc > 2 ? std::atol(argv[2]) : 0;
    if (mode == "speed")
        return speed(count > 0 ? static_cast<int>(count) : 31);
    if (mode == "leak")
        return leak(count > 0 ? count : 200000);
    std::fputs("usage: power_bench speed [ROUNDS] | leak [SAMPLES]\n", stderr);
    return 2;
}
