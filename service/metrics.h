// The service's metrics: counters, gauges and a fixed-bucket histogram,
// rendered on demand in the Prometheus text exposition format (version
// 0.0.4).
//
// How the service uses it: one metrics_registry and one service_metrics for
// the whole process, built before the loops start, with a writer for each
// event loop; the loops call service_metrics' members (no lock and no
// lookup by name on those paths), and the /metrics responder
// (metrics_http.h) calls metrics_registry::render().
#pragma once

#include "service/outcome.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murl {

// What one writer counts into sits on a cache line no other thread writes.
constexpr std::size_t cache_line = 64;

// One of the threads that count into a share of their own of every series
// (an event loop), by its index among its registry's writers.
struct metric_writer {
    std::size_t index;
};

// A value kept in shares: one for each writer, which only that writer's
// thread writes, with a load and a store and no read-modify-write, and one
// in common, for every other thread, with an atomic add. Reading sums them,
// so that what every thread counted is there exactly. An index beyond the
// writers counts in common.
template <typename T>
class metric_shares {
public:
    explicit metric_shares(std::size_t writers) : writers_(writers), cells_(new cell[writers + 1]) {}
    void add(T n) { cells_[writers_].v.fetch_add(n, std::memory_order_relaxed); }
    void add(metric_writer w, T n)
    {
        if (w.index >= writers_)
            return add(n);
        std::atomic<T>& v = cells_[w.index].v;
        v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    // Replaces what was counted in common; the writers' shares stay.
    void set(T v) { cells_[writers_].v.store(v, std::memory_order_relaxed); }
    T sum() const
    {
        T total{};
        for (std::size_t i = 0; i <= writers_; ++i)
            total += cells_[i].v.load(std::memory_order_relaxed);
        return total;
    }

private:
    struct alignas(cache_line) cell {
        std::atomic<T> v{};
    };
    std::size_t writers_;
    std::unique_ptr<cell[]> cells_; // the writers', then the common one
};

// Each kind of series counts from any thread, or, given its writer, from
// that writer's thread alone into its own share (metric_shares).
class counter {
public:
    explicit counter(std::size_t writers = 0) : v_(writers) {}
    void add(std::uint64_t n = 1) { v_.add(n); }
    void add(metric_writer w, std::uint64_t n = 1) { v_.add(w, n); }
    std::uint64_t value() const { return v_.sum(); }

private:
    metric_shares<std::uint64_t> v_;
};

// Its value is what set() stored last, plus what every add() added since,
// and what the writers added at any time: a gauge is set, or added to.
class gauge {
public:
    explicit gauge(std::size_t writers = 0) : v_(writers) {}
    void set(std::int64_t v) { v_.set(v); }
    void add(std::int64_t d) { v_.add(d); }
    void add(metric_writer w, std::int64_t d) { v_.add(w, d); }
    std::int64_t value() const { return v_.sum(); }

private:
    metric_shares<std::int64_t> v_;
};

// Buckets are upper bounds, inclusive, increasing; +Inf is implied.
class histogram {
public:
    explicit histogram(std::vector<double> upper_bounds, std::size_t writers = 0);
    void observe(double v);
    void observe(metric_writer w, double v);

    struct snapshot {
        std::vector<std::uint64_t> cumulative; // one per bound, then +Inf
        double sum;
        std::uint64_t count; // equal to the +Inf bucket
    };
    snapshot read() const;
    const std::vector<double>& bounds() const { return bounds_; }

private:
    std::size_t bucket_of(double v) const;

    std::vector<double> bounds_;
    std::vector<metric_shares<std::uint64_t>> counts_; // per bucket, not cumulative
    metric_shares<double> sum_;
};

using metric_labels = std::vector<std::pair<std::string, std::string>>;

// A value read when the metrics are rendered rather than kept up to date:
// one family of one unlabelled series.
struct metric_sample {
    std::string name;
    std::string help;
    bool is_counter = false; // else a gauge
    double value = 0;
};

// The samples as families of the exposition, each with its HELP and TYPE
// lines. A malformed name is a programming error: std::invalid_argument.
std::string render_samples(const std::vector<metric_sample>& samples);

// Series are grouped by name into families, shown in the order their first
// series was added. Adding is thread-safe and idempotent: the same name and
// labels give the same series back, and references stay valid for the
// registry's life. A malformed name or label name, or a name reused with
// another type, is a programming error: std::invalid_argument. Every series
// has a share for each of the `writers`.
class metrics_registry {
public:
    explicit metrics_registry(std::size_t writers = 1);
    ~metrics_registry();
    counter& add_counter(std::string_view name, std::string_view help, const metric_labels& labels = {});
    gauge& add_gauge(std::string_view name, std::string_view help, const metric_labels& labels = {});
    histogram& add_histogram(std::string_view name, std::string_view help, std::vector<double> upper_bounds);

    // Called on every render(), outside the registry's lock, after the
    // families; its samples follow them. For values that cost a read of
    // their own (the process's), so that no loop pays for them.
    void add_collector(std::function<std::vector<metric_sample>()> collect);

    // The whole exposition, every family with its HELP and TYPE lines.
    std::string render() const;

private:
    struct family;
    family& find_family(std::string_view name, std::string_view help, int type);
    std::size_t writers_;
    mutable std::mutex mutex_;
    std::deque<family> families_;
    std::vector<std::function<std::vector<metric_sample>()>> collectors_;
};

// The bounds of murld_exchange_duration_seconds: loopback exchanges take
// about a millisecond, and the default time-out is 10 s.
std::vector<double> exchange_duration_buckets();

// murld's own metrics, registered at once so that each series shows from
// the start, at zero, and none shows that could never move: every outcome
// of the table (service/outcome.h) has its series made here, found by the
// outcome's index on each event. A member given a `loop` runs on that event
// loop's thread, the loop's index its writer in the registry, so that no two
// loops count into the same cache line; the rest count in common, from any
// thread.
class service_metrics {
public:
    // `streams` and `drop_reasons` name the series of lines dropped, each
    // stream with each reason.
    service_metrics(metrics_registry& registry, std::string_view version,
                    std::span<const std::string_view> streams = {},
                    std::span<const std::string_view> drop_reasons = {});

    // A connection ended with `o`. An exchange (an eviction included)
    // counts in murld_exchanges_total by outcome, and only one that
    // succeeded enters the histogram, so that it shows the service's
    // latency and not its clients' time-outs; a refusal or an eviction
    // counts by its reason.
    void ended(std::size_t loop, outcome o, std::chrono::duration<double> took = {});
    void connection_opened(std::size_t loop) { open_.add(metric_writer{loop}, 1); }
    void connection_closed(std::size_t loop) { open_.add(metric_writer{loop}, -1); }
    void accept_paused(std::size_t loop) { accept_pauses_.add(metric_writer{loop}); }
    // The counter of lines of `stream` lost for `reason`, one of those
    // named at construction, for a line writer (writer.h) to count into, in
    // common: lines are lost on whichever thread finds the queue full or
    // the stream failing, and only then.
    counter& lines_dropped(std::string_view stream, std::string_view reason);
    // A prime in service; `rotated` for a switch after the first. Also
    // stamps murld_prime_installed_timestamp_seconds with the time now.
    void prime_in_service(int bits, bool rotated);
    // --rotate-prime: the interval, 0 for none. With the stamp above, an
    // alert can tell a rotation that has stopped from one never asked for.
    void rotation_every(double seconds);

private:
    void add_rotation_series();

    metrics_registry& registry_;
    struct dropped_series {
        std::string stream, reason;
        counter* lines;
    };

    std::array<counter*, outcome_count> exchanges_{}; // null for refusals
    std::array<counter*, outcome_count> reasons_{};   // refused or evicted; null for other exchanges
    std::vector<dropped_series> dropped_;
    histogram& duration_;
    gauge& open_;
    gauge& prime_bits_;
    counter& rotations_;
    counter& accept_pauses_;
    struct rotation_state; // shared with the registry's collector, which may outlive this
    std::shared_ptr<rotation_state> rotation_;
};

// The libcrypto murld runs with, as it names itself at run time
// (OpenSSL_version(OPENSSL_VERSION_STRING), say "3.0.17").
std::string libcrypto_version();

} // namespace murl
