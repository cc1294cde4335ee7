// Where the client's time goes: the safe-prime search beside its floor (the
// accepted candidate's 54 native rounds), its parts, libcrypto's own
// generator and a GMP peer, and the key operations beside one
// exponentiation. The ratios come from the medians of this one run.
#include "kit/known_primes.h"
#include "core/agreement.h"
#include "core/search_internals.h"
#include "core/system_random.h"
#if defined(MURLC_GMP_PEER)
#include "bench/gmp_peer.h"
#endif

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace murl;

namespace {

using known_primes::p128;

uint128 fixed_value()
{
    uint128 v = 0;
    for (const char* c = p128; *c; ++c)
        v = v << 4 | static_cast<unsigned>(*c <= '9' ? *c - '0' : *c - 'A' + 10);
    return v;
}

bn_ptr fixed_prime()
{
    BIGNUM* raw = nullptr;
    BN_hex2bn(&raw, p128);
    return bn_ptr(raw);
}

struct event_tally {
    BIO* sink;
    double candidates = 0;
    double passed_rounds = 0;
};

// The client's own progress function, writing into a discarding sink.
void tally(int event, int n, void* arg)
{
    auto* t = static_cast<event_tally*>(arg);
    t->candidates += event == progress_candidate;
    t->passed_rounds += event == progress_round;
    callback(event, n, t->sink);
}

void search(benchmark::State& state)
{
    bn_ctx_ptr ctx(BN_CTX_new());
    bio_ptr sink(BIO_new(BIO_s_null()));
    event_tally t{sink.get()};
    for (auto _ : state)
        benchmark::DoNotOptimize(generate_safe_prime(dh_bits, tally, &t, ctx.get()));
    auto n = static_cast<double>(state.iterations());
    state.counters["candidates"] = t.candidates / n;
    state.counters["passed_rounds"] = t.passed_rounds / n;
}
BENCHMARK(search);

#if defined(MURLC_GMP_PEER)
void gmp_peer(benchmark::State& state)
{
    random_pool pool;
    for (auto _ : state)
        if (gmp_safe_prime(pool) == 0)
            state.SkipWithError("the random source failed");
}
BENCHMARK(gmp_peer);
#endif

void libcrypto_generator(benchmark::State& state)
{
    bn_ptr p(BN_new());
    for (auto _ : state)
        benchmark::DoNotOptimize(BN_generate_prime_ex(p.get(), dh_bits, 1, nullptr, nullptr, nullptr));
}
BENCHMARK(libcrypto_generator);

// What the accepted candidate alone costs: 27 checks of one round on p and
// one on q, each with a fresh uniform base, in native arithmetic. The
// rounds are independent, so the fastest way runs them fermat_lanes at a
// time; the search does the same. `lanes` 1 shows what the lanes gain.
void floor_54_rounds(benchmark::State& state)
{
    const uint128 p = fixed_value(), q = p >> 1;
    const std::size_t lanes = static_cast<std::size_t>(state.range(0));
    random_pool pool;
    for (auto _ : state) {
        int passed = 0;
        for (int r = 0; r < 2 * safe_prime_checks;) {
            const std::size_t count = std::min<std::size_t>(lanes, static_cast<std::size_t>(2 * safe_prime_checks - r));
            uint128 n[fermat_lanes], a[fermat_lanes];
            bool ok[fermat_lanes];
            for (std::size_t j = 0; j < count; ++j) {
                n[j] = (r + static_cast<int>(j)) % 2 == 0 ? p : q;
                uniform_base(n[j], a[j], pool);
            }
            miller_rabin(n, a, ok, count);
            for (std::size_t j = 0; j < count; ++j, ++r)
                passed += ok[j];
        }
        if (passed != 2 * safe_prime_checks)
            state.SkipWithError("the fixed prime failed a round");
    }
}
BENCHMARK(floor_54_rounds)->Arg(fermat_lanes)->Arg(1);

// The parts of the search besides the accepted candidate's rounds: a base-2
// Fermat test of four candidates side by side (each sieved candidate gets
// one), the sieve of one interval, and one round in one lane.
void fermat_four(benchmark::State& state)
{
    uint128 n[fermat_lanes];
    for (std::size_t j = 0; j < fermat_lanes; ++j)
        n[j] = fixed_value() + 60 * (j + 1);
    bool probable[fermat_lanes];
    for (auto _ : state) {
        fermat2(n, probable, fermat_lanes);
        benchmark::DoNotOptimize(probable);
        n[0] += 60;
    }
}
BENCHMARK(fermat_four);

void sieve_one_interval(benchmark::State& state)
{
    uint128 base = fixed_value();
    sieve_words marks;
    for (auto _ : state) {
        sieve_interval(base, marks);
        benchmark::DoNotOptimize(marks);
        base += 60 * 1024;
    }
}
BENCHMARK(sieve_one_interval);

// What the client's progress line costs beside the search: the 83 events of
// an accepted candidate and one rejected, each written and flushed through a
// file BIO, here on /dev/null, as murlc writes them to its standard output.
void progress_writes(benchmark::State& state)
{
    std::FILE* null = std::fopen("/dev/null", "w");
    bio_ptr out(BIO_new_fp(null, BIO_CLOSE));
    for (auto _ : state) {
        callback(progress_candidate, 0, out.get());
        for (int i = 0; i < safe_prime_checks; ++i) {
            callback(progress_round, i, out.get());
            callback(progress_round, i, out.get());
            callback(progress_check, i, out.get());
        }
        callback(progress_done, 0, out.get());
    }
}
BENCHMARK(progress_writes);

void one_exponentiation(benchmark::State& state)
{
    bn_ctx_ptr ctx(BN_CTX_new());
    bn_ptr p = fixed_prime(), g(BN_new()), y(BN_new());
    bn_secret_ptr x(BN_new());
    BN_set_word(g.get(), dh_generator);
    BN_priv_rand(x.get(), 127, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    BN_set_flags(x.get(), BN_FLG_CONSTTIME);
    bn_mont_ptr mont(BN_MONT_CTX_new());
    BN_MONT_CTX_set(mont.get(), p.get(), ctx.get());
    for (auto _ : state)
        benchmark::DoNotOptimize(BN_mod_exp_mont_consttime(y.get(), g.get(), x.get(), p.get(), ctx.get(), mont.get()));
}
BENCHMARK(one_exponentiation);

dh_object fresh_object()
{
    return make_dh(fixed_prime().get()).value();
}

// As the client runs it: the exponent drawn from the kernel, 5^x by the
// window.
void key_generation(benchmark::State& state)
{
    dh_object dh = fresh_object();
    for (auto _ : state)
        benchmark::DoNotOptimize(dh_generate_key(dh));
}
BENCHMARK(key_generation);

// The client's pair with the exponent from a pool.
void key_generation_pooled(benchmark::State& state)
{
    random_pool pool;
    dh_object dh = fresh_object();
    for (auto _ : state)
        benchmark::DoNotOptimize(dh_generate_key(dh, &pool));
}
BENCHMARK(key_generation_pooled);

// What murld spends once per prime, at start and at each rotation.
void generator_table(benchmark::State& state)
{
    bn_ptr p = fixed_prime();
    for (auto _ : state)
        benchmark::DoNotOptimize(dh_generator_powers(p.get()));
}
BENCHMARK(generator_table);

// The exponent's draw as dh_generate_key makes it, 16 bytes from
// getrandom(2) into a BIGNUM, beside libcrypto's private generator.
void private_exponent_draw(benchmark::State& state)
{
    bn_secret_ptr x(BN_secure_new());
    unsigned char buf[16];
    for (auto _ : state) {
        benchmark::DoNotOptimize(system_random(buf, sizeof buf));
        buf[0] = static_cast<unsigned char>((buf[0] & 0x3F) | 0x40);
        benchmark::DoNotOptimize(BN_bin2bn(buf, sizeof buf, x.get()));
    }
    OPENSSL_cleanse(buf, sizeof buf);
}
BENCHMARK(private_exponent_draw);

void libcrypto_private_draw(benchmark::State& state)
{
    bn_secret_ptr x(BN_secure_new());
    for (auto _ : state)
        benchmark::DoNotOptimize(BN_priv_rand(x.get(), 127, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY));
}
BENCHMARK(libcrypto_private_draw);

void secret_computation(benchmark::State& state)
{
    dh_object dh = fresh_object();
    dh_generate_key(dh);
    bn_ptr remote(BN_dup(dh.pub_key.get()));
    secret_buffer secret;
    for (auto _ : state)
        benchmark::DoNotOptimize(dh_compute_key(secret, remote.get(), dh));
}
BENCHMARK(secret_computation);

// murld's whole side of an exchange, as it runs it: the client's key
// checked, a pair from the table and the shared value, in native integers.
void service_answer(benchmark::State& state)
{
    random_pool pool;
    bn_ptr p = fixed_prime();
    const std::shared_ptr<const fixed_base> powers = dh_generator_powers(p.get());
    frame client{}, ours{};
    client[7] = 1; // 2^64, in range
    for (auto _ : state) {
        secret_buffer secret;
        benchmark::DoNotOptimize(dh_answer(*powers, client, ours, &secret, pool));
    }
}
BENCHMARK(service_answer);

// Keeps the median of every benchmark while the console shows the runs.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                std::string name = r.run_name.function_name;
                if (!r.run_name.args.empty())
                    name += "/" + r.run_name.args;
                median_ns[name] = r.GetAdjustedRealTime() * unit_ns(r.time_unit);
                for (const auto& [k, c] : r.counters)
                    counters[name + "." + k] = c.value;
            }
    }

    std::map<std::string, double> median_ns;
    std::map<std::string, double> counters;

private:
    static double unit_ns(benchmark::TimeUnit u)
    {
        switch (u) {
        case benchmark::kSecond:
            return 1e9;
        case benchmark::kMillisecond:
            return 1e6;
        case benchmark::kMicrosecond:
            return 1e3;
        default:
            return 1;
        }
    }
};

double median_us(const ratio_reporter& r, const char* name)
{
    auto i = r.median_ns.find(name);
    return i == r.median_ns.end() ? 0 : i->second / 1e3;
}

void print_ratio(const ratio_reporter& r, const char* label, const char* a, const char* b, const char* goal)
{
    double ua = median_us(r, a), ub = median_us(r, b);
    if (ua > 0 && ub > 0)
        std::printf("  %-40s %7.2f   (goal %s)\n", label, ua / ub, goal);
}

// Every sieved candidate needs at least one exponentiation before it can be
// dropped, one whose p passes its first round also needs q's (the passed
// rounds beyond the accepted candidate's 54 count those), and a search
// sieves at least one interval: with the floor, a bound below which no
// search of this design comes.
void print_search_bound(const ratio_reporter& r)
{
    auto c = r.counters.find("search.candidates"), m = r.counters.find("search.passed_rounds");
    const double floor = median_us(r, "floor_54_rounds/4"), fermat = median_us(r, "fermat_four") / fermat_lanes,
                 sieve = median_us(r, "sieve_one_interval");
    if (c == r.counters.end() || m == r.counters.end() || floor <= 0 || fermat <= 0 || sieve <= 0)
        return;
    const double round = floor / (2 * safe_prime_checks);
    const double extra_rounds = 2 * std::max(0.0, m->second - 2 * safe_prime_checks);
    const double bound = floor + c->second * fermat + extra_rounds * round + sieve;
    std::printf("  search %.1f us >= floor %.1f + %.1f candidates x Fermat %.2f + %.1f rounds of rejected\n"
                "    candidates x %.2f + one sieve %.1f = %.1f us, so search / floor >= %.2f;\n"
                "    one round in one lane %.2f us, in four %.2f us\n",
                median_us(r, "search"), floor, c->second, fermat, extra_rounds, round, sieve, bound, bound / floor,
                median_us(r, "floor_54_rounds/1") / (2 * safe_prime_checks), round);
    std::printf("  progress line through a file BIO: %.1f us for the accepted candidate's 83 events\n",
                median_us(r, "progress_writes"));
}

// Repetitions in random order, so that a slow phase of the machine does not
// fall on one benchmark only; any of these can be overridden.
std::vector<char*> with_defaults(int argc, char** argv)
{
    static char repetitions[] = "--benchmark_repetitions=9";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    std::vector<char*> args{argv[0], repetitions, interleave, aggregates};
    args.insert(args.end(), argv + 1, argv + argc);
    args.push_back(nullptr);
    return args;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args = with_defaults(argc, argv);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    benchmark::AddCustomContext("note", "ratios below use the medians of this run");
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nratios of medians:\n");
    print_ratio(reporter, "search / native 54-round floor", "search", "floor_54_rounds/4", "<= 1.3");
    print_ratio(reporter, "search / the floor in one lane", "search", "floor_54_rounds/1", "-");
    print_ratio(reporter, "libcrypto generator / search", "libcrypto_generator", "search", ">= 12");
    print_ratio(reporter, "search / GMP peer", "search", "gmp_peer", "<= 0.6");
    print_ratio(reporter, "key generation / one exponentiation", "key_generation", "one_exponentiation", "<= 1.15");
    print_ratio(reporter, "secret computation / one exponentiation", "secret_computation", "one_exponentiation",
                "<= 1.15");
    if (median_us(reporter, "generator_table") > 0)
        std::printf("  the table of 5's powers: %.1f us to make, once per prime\n",
                    median_us(reporter, "generator_table"));
    print_search_bound(reporter);
    auto c = reporter.counters.find("search.candidates"), m = reporter.counters.find("search.passed_rounds");
    if (c != reporter.counters.end() && m != reporter.counters.end())
        std::printf("  per search: %.1f candidates, %.1f passed Miller-Rabin rounds (54 on the accepted one)\n",
                    c->second, m->second);
    if (median_us(reporter, "key_generation") > 0)
        std::printf("  murlc's key generation %.1f us, of which the exponent's draw from the kernel %.1f us "
                    "(libcrypto's private generator: %.1f us a draw)\n",
                    median_us(reporter, "key_generation"), median_us(reporter, "private_exponent_draw"),
                    median_us(reporter, "libcrypto_private_draw"));
    if (median_us(reporter, "service_answer") > 0)
        std::printf("  murld's answer %.2f us (the table), against %.2f us + %.2f us for the client's pooled "
                    "pair and shared value (the window)\n",
                    median_us(reporter, "service_answer"), median_us(reporter, "key_generation_pooled"),
                    median_us(reporter, "secret_computation"));
    benchmark::Shutdown();
    return 0;
}
