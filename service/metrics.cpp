#include "service/metrics.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <variant>

namespace murl {

histogram::histogram(std::vector<double> upper_bounds, std::size_t writers)
    : bounds_(std::move(upper_bounds)), sum_(writers)
{
    if (!std::is_sorted(bounds_.begin(), bounds_.end(), std::less_equal<>())
        || std::any_of(bounds_.begin(), bounds_.end(), [](double b) { return !std::isfinite(b); }))
        throw std::invalid_argument("histogram bounds must be finite and increasing");
    counts_.reserve(bounds_.size() + 1);
    for (std::size_t i = 0; i <= bounds_.size(); ++i)
        counts_.emplace_back(writers);
}

// lower_bound: a value equal to a bound belongs to that bucket (le).
std::size_t histogram::bucket_of(double v) const
{
    return static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
}

void histogram::observe(double v)
{
    counts_[bucket_of(v)].add(1);
    sum_.add(v);
}

void histogram::observe(metric_writer w, double v)
{
    counts_[bucket_of(v)].add(w, 1);
    sum_.add(w, v);
}

// The count is the sum of the buckets read, so that it always equals the
// +Inf bucket, even while other threads observe.
histogram::snapshot histogram::read() const
{
    snapshot s{{}, sum_.sum(), 0};
    for (const auto& bucket : counts_) {
        s.count += bucket.sum();
        s.cumulative.push_back(s.count);
    }
    return s;
}

namespace {

// The values match the positions in the variant of family::series (0 counter, 1 gauge, 2
// histogram); the std::get calls below rely on that, so change both together. They travel as int
// because the header declares find_family that way.
enum metric_type { counter_type, gauge_type, histogram_type };
const char* type_name(int t)
{
    return t == counter_type ? "counter" : t == gauge_type ? "gauge" : "histogram";
}

bool valid_name(std::string_view n, bool label)
{
    auto head = [label](char c) {
        return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (!label && c == ':');
    };
    auto tail = [&](char c) { return head(c) || std::isdigit(static_cast<unsigned char>(c)); };
    return !n.empty() && head(n[0]) && std::all_of(n.begin() + 1, n.end(), tail) && !(label && n.starts_with("__"));
}

// HELP text escapes backslash and line feed; label values also the quote.
std::string escape(std::string_view s, bool quote)
{
    // A single pass over the input, so the backslashes added here are not themselves escaped
    // again.
    std::string out;
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (quote && c == '"')
            out += "\\\"";
        else
            out += c;
    }
    return out;
}

std::string number(double v)
{
    // to_chars would spell these values "nan" and "inf", so they are written by hand in the
    // format's own spelling.
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v > 0 ? "+Inf" : "-Inf";
    char buf[32];
    // The shortest text that reads back as the same double, whatever the locale: 0.0025 gives
    // "0.0025", 0.0005 gives "5e-04". It fits in 32 characters, and no terminator is written,
    // hence the length from r.ptr.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// An empty `le` means no le label; a histogram's bucket lines pass their bound there. It goes in
// unescaped, being the output of number() or "+Inf".
std::string label_text(const metric_labels& labels, std::string_view le = {})
{
    if (labels.empty() && le.empty())
        return {};
    std::string out = "{";
    for (const auto& [k, v] : labels)
        out += k + "=\"" + escape(v, true) + "\",";
    if (!le.empty())
        out += "le=\"" + std::string(le) + "\",";
    // Each pair ended with a comma, and the last one becomes the closing brace: {a="1",b="2",
    // turns into {a="1",b="2"}. The early return for no labels ensures that there is a comma to
    // replace.
    out.back() = '}';
    return out;
}

} // namespace

// One metric name with its series. Each metric sits behind a unique_ptr, so the references that
// the add functions hand out survive the growth of `members`.
struct metrics_registry::family {
    std::string name;
    std::string help;
    int type;
    struct series {
        metric_labels labels;
        std::variant<std::unique_ptr<counter>, std::unique_ptr<gauge>, std::unique_ptr<histogram>> value;
    };
    std::vector<series> members;

    series* find(const metric_labels& labels)
    {
        // Labels compare as ordered lists: the same pairs in another order make another series.
        // The pointer returned holds until `members` next grows, so callers use it under the
        // registry's lock.
        auto it = std::find_if(members.begin(), members.end(), [&](const series& s) { return s.labels == labels; });
        return it == members.end() ? nullptr : &*it;
    }
    void render(std::string& out) const;
};

void metrics_registry::family::render(std::string& out) const
{
    out += "# HELP " + name + ' ' + escape(help, false) + '\n';
    out += "# TYPE " + name + ' ' + type_name(type) + '\n';
    for (const series& s : members) {
        if (type == counter_type)
            out += name + label_text(s.labels) + ' ' + std::to_string(std::get<0>(s.value)->value()) + '\n';
        else if (type == gauge_type)
            out += name + label_text(s.labels) + ' ' + std::to_string(std::get<1>(s.value)->value()) + '\n';
        if (type != histogram_type)
            continue;
        const histogram& h = *std::get<2>(s.value);
        // One snapshot serves every line of the series, so that _count and the +Inf bucket agree
        // even while other threads observe.
        histogram::snapshot snap = h.read();
        for (std::size_t i = 0; i < snap.cumulative.size(); ++i) {
            // cumulative has one entry more than bounds(); that last index has no bound to read
            // and is labelled +Inf.
            std::string le = i < h.bounds().size() ? number(h.bounds()[i]) : "+Inf";
            out += name + "_bucket" + label_text(s.labels, le) + ' ' + std::to_string(snap.cumulative[i]) + '\n';
        }
        out += name + "_sum" + label_text(s.labels) + ' ' + number(snap.sum) + '\n';
        out += name + "_count" + label_text(s.labels) + ' ' + std::to_string(snap.count) + '\n';
    }
}

metrics_registry::metrics_registry(std::size_t writers) : writers_(writers)
{
}
metrics_registry::~metrics_registry() = default;

// The caller must hold mutex_. The first call for a name fixes its help text; later calls get the
// same family and their help is ignored.
metrics_registry::family& metrics_registry::find_family(std::string_view name, std::string_view help, int type)
{
    if (!valid_name(name, false))
        throw std::invalid_argument("bad metric name: " + std::string(name));
    for (family& f : families_) {
        if (f.name != name)
            continue;
        if (f.type != type)
            throw std::invalid_argument("metric " + std::string(name) + " added with two types");
        return f;
    }
    // Growing a deque at its end leaves references to its elements valid.
    return families_.emplace_back(family{std::string(name), std::string(help), type, {}});
}

counter& metrics_registry::add_counter(std::string_view name, std::string_view help, const metric_labels& labels)
{
    for (const auto& kv : labels)
        if (!valid_name(kv.first, true) || kv.first == "le")
            throw std::invalid_argument("bad label name: " + kv.first);
    std::lock_guard lock(mutex_);
    family& f = find_family(name, help, counter_type);
    if (auto* s = f.find(labels))
        return *std::get<0>(s->value);
    return *std::get<0>(f.members.emplace_back(family::series{labels, std::make_unique<counter>(writers_)}).value);
}

gauge& metrics_registry::add_gauge(std::string_view name, std::string_view help, const metric_labels& labels)
{
    for (const auto& kv : labels)
        if (!valid_name(kv.first, true) || kv.first == "le")
            throw std::invalid_argument("bad label name: " + kv.first);
    std::lock_guard lock(mutex_);
    family& f = find_family(name, help, gauge_type);
    if (auto* s = f.find(labels))
        return *std::get<1>(s->value);
    return *std::get<1>(f.members.emplace_back(family::series{labels, std::make_unique<gauge>(writers_)}).value);
}

histogram& metrics_registry::add_histogram(std::string_view name, std::string_view help,
                                           std::vector<double> upper_bounds)
{
    auto h = std::make_unique<histogram>(std::move(upper_bounds), writers_);
    std::lock_guard lock(mutex_);
    family& f = find_family(name, help, histogram_type);
    if (auto* s = f.find({}))
        return *std::get<2>(s->value);
    return *std::get<2>(f.members.emplace_back(family::series{{}, std::move(h)}).value);
}

void metrics_registry::add_collector(std::function<std::vector<metric_sample>()> collect)
{
    std::lock_guard lock(mutex_);
    collectors_.push_back(std::move(collect));
}

std::string metrics_registry::render() const
{
    std::string out;
    std::vector<std::function<std::vector<metric_sample>()>> collectors;
    {
        std::lock_guard lock(mutex_);
        for (const family& f : families_)
            f.render(out);
        // Copied so that the calls below run without the lock: a slow collector does not hold up
        // the add functions, and one that uses the registry does not deadlock on the mutex, which
        // is not recursive.
        collectors = collectors_;
    }
    for (const auto& collect : collectors)
        out += render_samples(collect());
    return out;
}

std::string render_samples(const std::vector<metric_sample>& samples)
{
    std::string out;
    for (const metric_sample& s : samples) {
        if (!valid_name(s.name, false))
            throw std::invalid_argument("bad metric name: " + s.name);
        out += "# HELP " + s.name + ' ' + escape(s.help, false) + '\n';
        out += "# TYPE " + s.name + ' ' + type_name(s.is_counter ? counter_type : gauge_type) + '\n';
        out += s.name + ' ' + number(s.value) + '\n';
    }
    return out;
}

std::vector<double> exchange_duration_buckets()
{
    // In seconds, the unit that exchange_ended observes. Anything over 10 s is counted in the +Inf
    // bucket alone.
    return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

namespace {

// Shared by the constructor and the fallbacks for values not named there, so that a family has the
// same help text whichever adds it first.
constexpr const char* exchanges_help = "Exchanges ended, by outcome.";
constexpr const char* refused_help = "Connections closed at once on arrival, by reason.";
constexpr const char* evicted_help = "Connections closed before their exchange ended to make room, by reason.";
constexpr const char* dropped_help = "Lines of the log and of --show-secrets output lost, by stream and reason.";

double unix_seconds_now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace

service_metrics::service_metrics(metrics_registry& r, std::string_view version,
                                 std::span<const std::string_view> streams,
                                 std::span<const std::string_view> drop_reasons)
    : registry_(r), duration_(r.add_histogram("murld_exchange_duration_seconds",
                                              "Time from accept to the end of each exchange that succeeded.",
                                              exchange_duration_buckets())),
      open_(r.add_gauge("murld_connections_open", "Connections accepted and not yet closed.")),
      prime_bits_(r.add_gauge("murld_prime_bit_length", "Bits of the prime that new connections receive.")),
      rotations_(r.add_counter("murld_prime_rotations_total", "Switches to a new prime after the first.")),
      accept_pauses_(r.add_counter("murld_accept_pauses_total",
                                   "Pauses of accepting on the key port after an accept failed for want of "
                                   "descriptors (EMFILE) or memory."))
{
    // The exchanges' series first, then the refusals', then the
    // evictions', each in the table's order.
    for (const outcome_entry& e : outcome_table)
        if (e.kind != outcome_kind::refusal)
            exchanges_[static_cast<std::size_t>(e.what)] =
                &r.add_counter("murld_exchanges_total", exchanges_help, {{"outcome", e.token}});
    for (outcome_kind kind : {outcome_kind::refusal, outcome_kind::eviction})
        for (const outcome_entry& e : outcome_table)
            if (e.kind == kind)
                reasons_[static_cast<std::size_t>(e.what)] = &r.add_counter(
                    kind == outcome_kind::refusal ? "murld_connections_refused_total"
                                                  : "murld_connections_evicted_total",
                    kind == outcome_kind::refusal ? refused_help : evicted_help, {{"reason", std::string(e.reason)}});
    for (auto stream : streams)
        for (auto reason : drop_reasons)
            dropped_.push_back({std::string(stream), std::string(reason),
                                &r.add_counter("murld_log_lines_dropped_total", dropped_help,
                                               {{"stream", std::string(stream)}, {"reason", std::string(reason)}})});
    r.add_gauge("murld_build_info", "The version of murld that is running, and of its libcrypto; always 1.",
                {{"version", std::string(version)}, {"libcrypto", libcrypto_version()}})
        .set(1);
    add_rotation_series();
}

// Atomics, because a render may read them while another thread stores a new value.
struct service_metrics::rotation_state {
    std::atomic<double> interval{0};
    std::atomic<double> installed{0};
};

void service_metrics::add_rotation_series()
{
    rotation_ = std::make_shared<rotation_state>();
    // Until the first prime_in_service call the stamp shows the time of construction rather than
    // 0, which would read as 1970.
    rotation_->installed.store(unix_seconds_now(), std::memory_order_relaxed);
    // Captures the shared state and not `this`, since the registry has no way to remove a
    // collector. Samples carry doubles, so fractions of a second survive, which the integer gauge
    // would lose.
    registry_.add_collector([state = rotation_] {
        return std::vector<metric_sample>{
            {"murld_prime_rotation_interval_seconds", "The interval of --rotate-prime; 0 when the prime never rotates.",
             false, state->interval.load(std::memory_order_relaxed)},
            {"murld_prime_installed_timestamp_seconds",
             "Unix time at which the prime that new connections receive went into service.", false,
             state->installed.load(std::memory_order_relaxed)}};
    });
}

void service_metrics::rotation_every(double seconds)
{
    rotation_->interval.store(seconds, std::memory_order_relaxed);
}

std::string libcrypto_version()
{
    return OpenSSL_version(OPENSSL_VERSION_STRING);
}

void service_metrics::ended(std::size_t loop, outcome o, std::chrono::duration<double> took)
{
    const auto i = static_cast<std::size_t>(entry_of(o).what);
    const metric_writer w{loop};
    if (exchanges_[i] != nullptr)
        exchanges_[i]->add(w);
    if (reasons_[i] != nullptr)
        reasons_[i]->add(w);
    if (o == outcome::ok)
        duration_.observe(w, took.count());
}

counter& service_metrics::lines_dropped(std::string_view stream, std::string_view reason)
{
    for (auto& d : dropped_)
        if (d.stream == stream && d.reason == reason)
            return *d.lines;
    throw std::invalid_argument("no series of dropped lines for " + std::string(stream) + "/" + std::string(reason));
}

// Calls with `rotated` false, true, true leave the rotation counter at 2, as the first prime is no
// switch. The values are stored one after another, so a render in between can show the new bit
// length with the old stamp.
void service_metrics::prime_in_service(int bits, bool rotated)
{
    prime_bits_.set(bits);
    rotation_->installed.store(unix_seconds_now(), std::memory_order_relaxed);
    if (rotated)
        rotations_.add();
}

} // namespace murl
