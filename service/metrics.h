// The service's metrics: counters, gauges and a fixed-bucket histogram that
// every event loop updates with relaxed atomics, rendered on demand in the
// Prometheus text exposition format (version 0.0.4).
//
// How the service uses it: one metrics_registry and one service_metrics for
// the whole process, built before the loops start; the loops call
// service_metrics' members (no lock and no lookup by name on those paths),
// and the /metrics responder (metrics_http.h) calls
// metrics_registry::render().
#pragma once

#include "service/outcome.h"

#include <array>
#include <atomic>
#include <chrono>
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

class counter {
public:
    void add(std::uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t value() const { return v_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> v_{0};
};

class gauge {
public:
    void set(std::int64_t v) { v_.store(v, std::memory_order_relaxed); }
    void add(std::int64_t d) { v_.fetch_add(d, std::memory_order_relaxed); }
    std::int64_t value() const { return v_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> v_{0};
};

// Buckets are upper bounds, inclusive, increasing; +Inf is implied.
class histogram {
public:
    explicit histogram(std::vector<double> upper_bounds);
    void observe(double v);

    struct snapshot {
        std::vector<std::uint64_t> cumulative; // one per bound, then +Inf
        double sum;
        std::uint64_t count; // equal to the +Inf bucket
    };
    snapshot read() const;
    const std::vector<double>& bounds() const { return bounds_; }

private:
    std::vector<double> bounds_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> counts_; // per bucket, not cumulative
    std::atomic<double> sum_{0};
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
// another type, is a programming error: std::invalid_argument.
class metrics_registry {
public:
    metrics_registry();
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
// outcome's index on each event.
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
    void ended(outcome o, std::chrono::duration<double> took = {});
    void connection_opened() { open_.add(1); }
    void connection_closed() { open_.add(-1); }
    void accept_paused() { accept_pauses_.add(); }
    // The counter of lines of `stream` lost for `reason`, one of those
    // named at construction, for a writer to count into.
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
