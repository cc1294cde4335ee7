// Load generator for murld: C connections run client exchanges for T
// seconds, optionally beside idle connections that never send a key, and
// the figures are set against the arithmetic floor measured in the same run.
#include "agreement.h"
#include "command_line.h"
#include "connect.h"
#include "exchange.h"
#include "frame.h"
#include "known_primes.h"
#include "percentile.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
};

// Waits for the service to close first, so that TIME_WAIT stays on its
// side and this tool does not run out of ephemeral ports.
void close_after_peer(int fd)
{
    char b;
    while (read(fd, &b, 1) > 0) {
    }
    close(fd);
}

struct worker_figures {
    std::vector<double> latencies_ms;
    unsigned long failures = 0;
};

// The client's exchange, silent, without the parameter search.
bool agree(int fd)
{
    murl::exchange_settings settings;
    settings.keep_open = true;
    murl::exchange_reporter silent;
    murl::exchange_record record;
    return murl::run_exchange(fd, settings, silent, record) == murl::failure::none;
}

void run_worker(const load_options& o, clock_type::time_point end, worker_figures& fig)
{
    while (clock_type::now() < end) {
        auto start = clock_type::now();
        int fd = connect_or_close(o.address, murl::service_port);
        bool ok = fd >= 0 && agree(fd);
        if (fd >= 0)
            close_after_peer(fd);
        if (ok)
            fig.latencies_ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
        else
            ++fig.failures;
    }
}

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

} // namespace

int main(int argc, char** argv)
{
    load_options o;
    CLI::App app{"Drives murld with client exchanges and prints throughput beside the arithmetic floor.", "murl_load"};
    app.add_option("--address", o.address, "murld's IPv4 address (port 7000)")->check(CLI::ValidIPV4)->capture_default_str();
    app.add_option("-c,--connections", o.connections, "concurrent exchanges")->check(CLI::Range(1u, 4096u))->capture_default_str();
    app.add_option("-t,--seconds", o.seconds_to_run, "how long to run")->check(CLI::Range(0.1, 3600.0))->capture_default_str();
    app.add_option("--idle", o.idle, "idle connections held open meanwhile")->check(CLI::Range(0u, 20000u))->capture_default_str();
    if (auto status = parse_command_line(app, argc, argv))
        return *status;

    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    auto [floor_rate, exp_us] = arithmetic_floor(cores);

    auto start = clock_type::now();
    auto end = start + std::chrono::duration_cast<clock_type::duration>(seconds(o.seconds_to_run));
    idle_figures idle;
    std::vector<std::thread> idlers = hold_idle(o, idle, end);
    std::vector<worker_figures> figures(o.connections);
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < o.connections; ++i)
        workers.emplace_back(run_worker, std::cref(o), end, std::ref(figures[i]));
    for (auto& t : workers)
        t.join();
    double elapsed = seconds(clock_type::now() - start).count();
    for (auto& t : idlers)
        t.join();

    std::vector<double> lat;
    unsigned long failures = 0;
    for (auto& f : figures) {
        lat.insert(lat.end(), f.latencies_ms.begin(), f.latencies_ms.end());
        failures += f.failures;
    }
    double rate = static_cast<double>(lat.size()) / elapsed;
    std::printf("connections %u, %.1f s, idle %u, cores %u\n", o.connections, elapsed, o.idle, cores);
    std::printf("exchanges %zu (%.0f/s), failures %lu\n", lat.size(), rate, failures);
    std::printf("latency p50 %.3f ms, p99 %.3f ms\n", percentile(lat, 0.5), percentile(lat, 0.99));
    std::printf("arithmetic floor %.0f exchanges/s (4 exponentiations of %.2f us per exchange)\n", floor_rate, exp_us);
    std::printf("throughput / floor %.2f\n", rate / floor_rate);
    if (o.idle > 0) {
        std::printf("idle opened %u, closed by the service %u, closed after median %.2f s\n", idle.opened.load(),
                    idle.closed.load(), percentile(idle.closed_after_s, 0.5));
    }
    return failures == 0 ? 0 : 1;
}
