// Load generator for murld: C connections run client exchanges for T
// seconds, optionally beside idle connections that never send a key, and
// the figures are set against the arithmetic floor measured in the same run.
//
// By default it sends one fixed key per prime (made when the prime first
// arrives), on one epoll loop per thread, so that it spends next to nothing
// per exchange and what it measures is the service. --check runs the
// client's full exchange per connection instead, as murlc does. Either way
// it closes first once it has the service's key, as murlc does, unless
// --wait-for-close makes it wait for the service's close.
#include "core/agreement.h"
#include "kit/command_line.h"
#include "kit/connect.h"
#include "core/exchange.h"
#include "core/frame.h"
#include "kit/known_primes.h"
#include "kit/percentile.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

using namespace murl;

namespace {

using clock_type = std::chrono::steady_clock;
using seconds = std::chrono::duration<double>;

struct load_options {
    std::string address = "127.0.0.1";
    unsigned connections = 64;
    double seconds_to_run = 10;
    unsigned idle = 0;
    unsigned threads = 0; // 0: one per CPU this process may run on
    bool check = false;
    bool floor = true;
    bool wait_for_close = false;
    unsigned sources = 0; // 0: the kernel's choice of source address
};

// --sources: the fixed-key loops connect from 127.254.0.1 upward, one address
// after another, so that a client that closes first spreads its TIME_WAITs
// over that many addresses' ports and its connects need not search among them.
in_addr_t source_address(unsigned i)
{
    return htonl((127u << 24 | 254u << 16) + 1 + i);
}

// Above this share of its CPUs' time the generator, not the service, is
// what limits the rate.
constexpr double saturated_share = 0.9;

unsigned usable_cpus()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

double process_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Exchange times in microseconds, exact below 2048 us and to 1/2048 of
// the time above (up to half a minute, the last bucket holding anything
// longer), so that recording one costs no allocation.
class latency_histogram {
public:
    latency_histogram() : counts_(buckets) {}

    void add(clock_type::duration d)
    {
        auto us = static_cast<std::uint64_t>(
            std::max<long long>(std::chrono::duration_cast<std::chrono::microseconds>(d).count(), 0));
        std::size_t i = us;
        if (us >= exact) {
            unsigned shift = static_cast<unsigned>(std::bit_width(us)) - 1 - exact_bits;
            i = exact + shift * exact + static_cast<std::size_t>((us >> shift) - exact);
        }
        ++counts_[std::min(i, buckets - 1)];
        ++total_;
    }
    void merge(const latency_histogram& other)
    {
        for (std::size_t i = 0; i < buckets; ++i)
            counts_[i] += other.counts_[i];
        total_ += other.total_;
    }
    unsigned long total() const { return total_; }

    // Nearest rank, as kit's percentile, in milliseconds: the upper edge
    // of the bucket that holds the ceil(q * n)-th smallest time.
    double percentile_ms(double q) const
    {
        if (total_ == 0)
            return 0;
        auto rank = static_cast<unsigned long>(std::ceil(std::clamp(q, 0.0, 1.0) * static_cast<double>(total_)));
        unsigned long seen = 0;
        std::size_t i = 0;
        while (i + 1 < buckets && (seen += counts_[i]) < std::max(rank, 1ul))
            ++i;
        return static_cast<double>(upper_edge_us(i)) / 1000;
    }

private:
    static constexpr unsigned exact_bits = 11;
    static constexpr std::size_t exact = std::size_t{1} << exact_bits;
    static constexpr std::size_t buckets = exact + 15 * exact;

    static std::uint64_t upper_edge_us(std::size_t i)
    {
        if (i < exact)
            return i + 1;
        std::size_t shift = (i - exact) / exact;
        return (std::uint64_t{exact + (i - exact) % exact} << shift) + (std::uint64_t{1} << shift);
    }

    std::vector<std::uint32_t> counts_;
    unsigned long total_ = 0;
};

struct worker_figures {
    latency_histogram latencies;
    unsigned long failures = 0;
};

// --wait-for-close: waits for the service to close first, so that TIME_WAIT
// stays on its side (a service that closes first once it has answered
// leaves it there anyway).
void close_after_peer(int fd)
{
    char b;
    while (read(fd, &b, 1) > 0) {}
    close(fd);
}

// The client's exchange, silent, without the parameter search; it closes
// the socket as murlc does unless `keep_open`.
bool agree(int fd, bool keep_open)
{
    murl::exchange_settings settings;
    settings.keep_open = keep_open;
    murl::exchange_reporter silent;
    murl::exchange_record record;
    return murl::run_exchange(fd, settings, silent, record) == murl::failure::none;
}

// --check: one blocking connection after another, each a full exchange;
// the threads share one figure set, as the exchange dwarfs the lock.
void run_checked(const load_options& o, clock_type::time_point end, worker_figures& fig, std::mutex& lock)
{
    while (clock_type::now() < end) {
        auto start = clock_type::now();
        int fd = connect_or_close(o.address, murl::service_port);
        bool ok = fd >= 0 && agree(fd, o.wait_for_close);
        if (fd >= 0 && o.wait_for_close)
            close_after_peer(fd);
        std::lock_guard hold(lock);
        if (ok)
            fig.latencies.add(clock_type::now() - start);
        else
            ++fig.failures;
    }
}

// The key this generator sends for each prime it has met: 5^x for one
// exponent x drawn when the prime first arrives. A service serves one
// prime, a balancer a few; past the slots the oldest entry is replaced.
class key_cache {
public:
    const frame* key_for(const frame& prime)
    {
        for (std::size_t i = 0; i < used_; ++i)
            if (primes_[i] == prime)
                return &keys_[i];
        std::size_t slot = used_ < slots ? used_++ : next_++ % slots;
        if (!make_key(prime, keys_[slot]))
            return nullptr;
        primes_[slot] = prime;
        return &keys_[slot];
    }

private:
    static constexpr std::size_t slots = 8;

    static bool make_key(const frame& prime, frame& key)
    {
        bn_ptr p(BN_new());
        if (!p || !decode_frame(prime, p.get()))
            return false;
        std::optional<dh_object> dh = make_dh(p.get());
        return dh && dh_generate_key(*dh) && encode_frame(dh->pub_key.get(), key);
    }

    std::array<frame, slots> primes_{}, keys_{};
    std::size_t used_ = 0, next_ = 0;
};

enum class stage { prime, key, peer_close };

struct connection {
    int fd = -1;
    stage at = stage::prime;
    std::size_t got = 0;
    frame in{};
    clock_type::time_point started;
};

// One thread's share of the connections on its own epoll loop, each
// reopened as soon as its exchange ends, until the end; exchanges under
// way then run to their finish, for 5 s at most.
class fixed_key_loop {
public:
    fixed_key_loop(const sockaddr_in& service, unsigned count, const load_options& o, worker_figures& fig)
        : service_(service), connections_(count), fig_(fig), wait_for_close_(o.wait_for_close), sources_(o.sources)
    {
    }

    void run(clock_type::time_point end)
    {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        if (ep_ < 0) {
            fig_.failures += connections_.size();
            return;
        }
        for (auto& c : connections_)
            open(c);
        epoll_event events[256];
        auto give_up = end + std::chrono::seconds(5);
        for (auto now = clock_type::now(); open_ > 0 && now < give_up; now = clock_type::now()) {
            reopen_ = now < end;
            int n = epoll_wait(ep_, events, 256, 50);
            for (int i = 0; i < n; ++i)
                advance(connections_[events[i].data.u32]);
        }
        // Still under way at the give-up: a stalled exchange is a failure,
        // not one that never happened.
        for (auto& c : connections_)
            if (c.fd >= 0) {
                close(c.fd);
                ++fig_.failures;
            }
        close(ep_);
    }

private:
    void open(connection& c)
    {
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        c.at = stage::prime;
        c.got = 0;
        c.started = clock_type::now();
        epoll_event ev{EPOLLIN, {.u32 = static_cast<std::uint32_t>(&c - connections_.data())}};
        if (c.fd < 0 || !bind_source(c.fd)
            || (connect(c.fd, reinterpret_cast<const sockaddr*>(&service_), sizeof service_) != 0
                && errno != EINPROGRESS)
            || epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev) != 0) {
            ++fig_.failures;
            if (c.fd >= 0)
                close(c.fd);
            c.fd = -1;
            return;
        }
        ++open_;
    }

    // The port is left to the connect, which picks it for the whole address
    // pair (IP_BIND_ADDRESS_NO_PORT).
    bool bind_source(int fd)
    {
        if (sources_ == 0)
            return true;
        int on = 1;
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = source_address(next_source_++ % sources_);
        return setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) == 0
            && bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0;
    }

    void finish(connection& c, bool ok)
    {
        close(c.fd); // also leaves the epoll set
        c.fd = -1;
        --open_;
        if (ok)
            fig_.latencies.add(clock_type::now() - c.started);
        else
            ++fig_.failures;
        if (reopen_)
            open(c);
    }

    // One read per readiness (the loop is level-triggered, so what a read
    // leaves comes back), which moves the exchange on: the prime, then our
    // key out, the service's key, then our close (or, with
    // --wait-for-close, the service's). A read after each step would mostly
    // find nothing yet and double the system calls.
    void advance(connection& c)
    {
        ssize_t r = read(c.fd, c.in.data() + c.got, c.in.size() - c.got);
        if (r < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (r == 0 && c.at == stage::peer_close)
            return finish(c, true);
        if (r <= 0 || c.at == stage::peer_close) // an error, an early close or bytes past the key
            return finish(c, false);
        if ((c.got += static_cast<std::size_t>(r)) < c.in.size())
            return;
        c.got = 0;
        if (c.at == stage::key && !wait_for_close_)
            return finish(c, true);
        if (c.at == stage::key) {
            c.at = stage::peer_close;
            return;
        }
        const frame* key = keys_.key_for(c.in);
        if (!key || write(c.fd, key->data(), key->size()) != static_cast<ssize_t>(key->size()))
            return finish(c, false);
        c.at = stage::key;
    }

    sockaddr_in service_;
    std::vector<connection> connections_;
    worker_figures& fig_;
    bool wait_for_close_;
    unsigned sources_;
    unsigned next_source_ = 0;
    key_cache keys_;
    int ep_ = -1;
    std::size_t open_ = 0;
    bool reopen_ = true;
};

// The exchanges per second that four 128-bit constant-time exponentiations
// per exchange would allow on all cores, and one exponentiation's time.
std::pair<double, double> arithmetic_floor(unsigned cores)
{
    std::atomic<unsigned long> total{0};
    auto end = clock_type::now() + std::chrono::seconds(1);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < cores; ++i)
        threads.emplace_back([&] {
            bn_ctx_ptr ctx(BN_CTX_new());
            BIGNUM* raw = nullptr;
            BN_hex2bn(&raw, known_primes::p128);
            bn_ptr p(raw), g(BN_new()), r(BN_new());
            bn_secret_ptr x(BN_new());
            bn_mont_ptr mont(BN_MONT_CTX_new());
            BN_set_word(g.get(), dh_generator);
            BN_MONT_CTX_set(mont.get(), p.get(), ctx.get());
            unsigned long n = 0;
            while (clock_type::now() < end) {
                for (int k = 0; k < 64; ++k, ++n) {
                    BN_priv_rand(x.get(), 127, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
                    BN_set_flags(x.get(), BN_FLG_CONSTTIME);
                    BN_mod_exp_mont_consttime(r.get(), g.get(), x.get(), p.get(), ctx.get(), mont.get());
                }
            }
            total += n;
        });
    for (auto& t : threads)
        t.join();
    double per_second = static_cast<double>(total.load());
    return {per_second / 4, 1e6 * cores / per_second};
}

struct idle_figures {
    std::atomic<unsigned> opened{0}, closed{0};
    std::mutex lock;
    std::vector<double> closed_after_s;
};

// Connections that take the prime and then stay silent until the service
// closes them at its deadline.
std::vector<std::thread> hold_idle(const load_options& o, idle_figures& idle, clock_type::time_point end)
{
    std::vector<std::thread> threads;
    unsigned per_thread = 50;
    for (unsigned first = 0; first < o.idle; first += per_thread) {
        unsigned count = std::min(per_thread, o.idle - first);
        threads.emplace_back([&o, &idle, end, count] {
            std::vector<pollfd> fds;
            auto opened_at = clock_type::now();
            for (unsigned i = 0; i < count; ++i) {
                int fd = connect_or_close(o.address, murl::service_port);
                if (fd >= 0) {
                    fds.push_back({fd, POLLIN, 0});
                    ++idle.opened;
                }
            }
            frame f{};
            for (auto& p : fds)
                read_full(p.fd, f.data(), f.size());
            std::size_t open = fds.size();
            while (open > 0 && clock_type::now() < end + std::chrono::seconds(30)) {
                if (poll(fds.data(), fds.size(), 100) <= 0)
                    continue;
                for (auto& p : fds) {
                    char b;
                    if (p.fd < 0 || p.revents == 0 || read(p.fd, &b, 1) > 0)
                        continue;
                    close(p.fd);
                    p.fd = -1;
                    --open;
                    ++idle.closed;
                    std::lock_guard lock(idle.lock);
                    idle.closed_after_s.push_back(seconds(clock_type::now() - opened_at).count());
                }
            }
            for (auto& p : fds)
                if (p.fd >= 0)
                    close(p.fd);
        });
    }
    return threads;
}

// Starts the exchanges: a blocking thread per connection with --check,
// all in figures[0], else the connections split over the loops, one
// figure set each.
std::vector<std::thread> start_load(const load_options& o, const sockaddr_in& service, clock_type::time_point end,
                                    std::vector<worker_figures>& figures, std::mutex& checked_lock)
{
    std::vector<std::thread> workers;
    figures.resize(o.check ? 1 : o.threads);
    if (o.check) {
        for (unsigned i = 0; i < o.connections; ++i)
            workers.emplace_back(run_checked, std::cref(o), end, std::ref(figures[0]), std::ref(checked_lock));
        return workers;
    }
    for (unsigned i = 0; i < o.threads; ++i) {
        unsigned share = o.connections / o.threads + (i < o.connections % o.threads ? 1 : 0);
        workers.emplace_back(
            [service, share, end, &o, &fig = figures[i]] { fixed_key_loop(service, share, o, fig).run(end); });
    }
    return workers;
}

void print_saturation(const load_options& o, double cpu_seconds, double elapsed)
{
    unsigned cpus = std::min(usable_cpus(), o.check ? o.connections : o.threads);
    double busy = cpu_seconds / (elapsed * cpus);
    std::printf("load generator busy %.2f of %u CPUs\n", busy, cpus);
    if (busy >= saturated_share)
        std::printf("load generator saturated (busy %.2f): the rate is bounded by murl_load\n", busy);
}

struct run_figures {
    worker_figures all;
    double elapsed = 0, cpu_seconds = 0;
};

// The timed run: the load, the idle connections beside it, and the
// generator's own CPU time over it.
run_figures run_load(const load_options& o, idle_figures& idle)
{
    sockaddr_in service{};
    service.sin_family = AF_INET;
    service.sin_port = htons(murl::service_port);
    inet_pton(AF_INET, o.address.c_str(), &service.sin_addr); // checked as IPv4 by the options
    auto start = clock_type::now();
    double cpu_before = process_cpu_seconds();
    auto end = start + std::chrono::duration_cast<clock_type::duration>(seconds(o.seconds_to_run));
    std::vector<std::thread> idlers = hold_idle(o, idle, end);
    std::vector<worker_figures> figures;
    std::mutex checked_lock;
    for (auto& t : start_load(o, service, end, figures, checked_lock))
        t.join();
    run_figures run;
    run.elapsed = seconds(clock_type::now() - start).count();
    run.cpu_seconds = process_cpu_seconds() - cpu_before;
    for (auto& t : idlers)
        t.join();
    for (auto& f : figures) {
        run.all.latencies.merge(f.latencies);
        run.all.failures += f.failures;
    }
    return run;
}

} // namespace

int main(int argc, char** argv)
{
    load_options o;
    CLI::App app{"Drives murld with client exchanges and prints throughput beside the arithmetic floor.", "murl_load"};
    app.add_option("--address", o.address, "murld's IPv4 address (port 7000)")
        ->check(CLI::ValidIPV4)
        ->capture_default_str();
    app.add_option("-c,--connections", o.connections, "concurrent exchanges")
        ->check(CLI::Range(1u, 4096u))
        ->capture_default_str();
    app.add_option("-t,--seconds", o.seconds_to_run, "how long to run")
        ->check(CLI::Range(0.1, 3600.0))
        ->capture_default_str();
    app.add_option("--idle", o.idle, "idle connections held open meanwhile")
        ->check(CLI::Range(0u, 20000u))
        ->capture_default_str();
    app.add_option("--threads", o.threads, "epoll loops (default: one per usable CPU, at most one per connection)")
        ->check(CLI::Range(1u, 256u));
    app.add_flag("--check", o.check,
                 "run the client's full exchange, computing and verifying, one thread per connection");
    app.add_flag("!--no-floor", o.floor, "skip measuring the arithmetic floor before the run");
    app.add_flag("--wait-for-close", o.wait_for_close,
                 "after the service's key, wait for the service to close first instead of closing as murlc does");
    app.add_option("--sources", o.sources, "fixed-key mode: connect from this many addresses, 127.254.0.1 upward")
        ->check(CLI::Range(1u, 65534u));
    if (auto status = parse_command_line(app, argc, argv))
        return *status;
    o.threads = std::min(o.threads == 0 ? usable_cpus() : o.threads, o.connections);

    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::pair<double, double> floor{0, 0};
    if (o.floor)
        floor = arithmetic_floor(cores);
    idle_figures idle;
    run_figures run = run_load(o, idle);

    unsigned long done = run.all.latencies.total();
    double rate = static_cast<double>(done) / run.elapsed;
    std::printf("connections %u, %.1f s, idle %u, cores %u\n", o.connections, run.elapsed, o.idle, cores);
    if (o.check)
        std::printf("checked exchanges, one thread per connection\n");
    else
        std::printf("fixed key per prime, %u threads\n", o.threads);
    std::printf("%s\n", o.wait_for_close ? "waits for the service's close" : "closes first, as murlc");
    std::printf("exchanges %lu (%.0f/s), failures %lu\n", done, rate, run.all.failures);
    std::printf("latency p50 %.3f ms, p99 %.3f ms\n", run.all.latencies.percentile_ms(0.5),
                run.all.latencies.percentile_ms(0.99));
    if (o.floor) {
        std::printf("arithmetic floor %.0f exchanges/s (4 exponentiations of %.2f us per exchange)\n", floor.first,
                    floor.second);
        std::printf("throughput / floor %.2f\n", rate / floor.first);
    }
    print_saturation(o, run.cpu_seconds, run.elapsed);
    if (o.idle > 0) {
        std::printf("idle opened %u, closed by the service %u, closed after median %.2f s\n", idle.opened.load(),
                    idle.closed.load(), percentile(idle.closed_after_s, 0.5));
    }
    return run.all.failures == 0 ? 0 : 1;
}
