#include "service/murld.h"

#include "core/agreement.h"
#include "core/descriptor_limit.h"
#include "core/hex.h"
#include "service/journal.h"
#include "service/log.h"
#include "service/metrics_http.h"
#include "service/notify.h"
#include "service/proxy_protocol.h"
#include "service/options.h"
#include "service/rotation.h"
#include "service/server.h"
#include "service/signals.h"
#include "core/standard_streams.h"
#include "service/watchdog.h"
#include "service/writer.h"

#include <openssl/bn.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace murl {

namespace {

// Each line at err: journald reads a priority prefix per line.
void print_at_err(std::string_view lines)
{
    std::string_view prefix = journal::stderr_prefix(journal::priority::err);
    for (std::size_t start = 0, end; start < lines.size(); start = end + 1) {
        end = std::min(lines.find('\n', start), lines.size());
        std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(prefix.size()), prefix.data(),
                     static_cast<int>(end - start), lines.data() + start);
    }
}

// Said before the log exists; a failure to start is murld's own, at
// priority err in the journal.
int startup_error(int status, const std::string& line)
{
    std::string text = "murld: ";
    print_at_err(text.append(line));
    return status;
}

// What each event loop keeps (Asio's epoll set, eventfd and timer, its
// connections' epoll set, a listening socket), and two it may hold while
// it accepts: the connection in hand, and one more taken over the limit
// once over_limit_in_flight are held (server.cpp).
constexpr std::size_t descriptors_per_loop = 5 + 2;
// The standard streams and the signal pipe; the metrics port's loop, its
// listener, its connections and the one in hand; the one file a scrape
// reads /proc through at a time and a notification's socket; the
// connections held over the limit while their room is being made; a
// margin for what the parent left open.
constexpr std::size_t descriptors_of_process =
    3 + 2 + (3 + 1 + http_limits{}.max_connections + 1) + 2 + over_limit_in_flight + 12;
static_assert(descriptors_of_process == 72, "murld(8) states the reserve");

// What the descriptor limit leaves for connections, such that accepting
// never runs out of descriptors at the limit.
std::size_t connection_budget(std::size_t descriptors, unsigned loops)
{
    std::size_t reserve = descriptors_of_process + descriptors_per_loop * std::size_t{loops};
    return descriptors > reserve + 16 ? descriptors - reserve : 16;
}

// sched_getaffinity, unlike hardware_concurrency, sees a taskset or a
// container's CPU set.
unsigned usable_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// What the command line leaves to the machine: the event loops, the
// connections the descriptors allow, the journal's priorities and the
// service manager's watchdog.
void derive_settings(service_options& o)
{
    o.threads = o.once ? 1 : o.threads ? o.threads : usable_cpus();
    // Every connection held costs a descriptor; the soft limit (often 1024,
    // assumed when unreadable) would cap the service far below the hard one.
    // The kernel's nr_open keeps the budget well within unsigned.
    std::size_t budget = connection_budget(raise_descriptor_limit().value_or(1024), o.threads);
    o.max_connections =
        static_cast<unsigned>(o.max_connections ? std::min<std::size_t>(o.max_connections, budget) : budget);
    o.priorities = !journal::stderr_prefix(journal::priority::info).empty();
    if (auto t = watchdog_timeout(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID")))
        o.watchdog = *t;
}

} // namespace

namespace {

// Where a stuck log's formatter is kept for the process exit (outputs::finish).
service_log* abandoned_events = nullptr;

// The two standard streams, each behind a writer thread of its own with a
// ring for each of the `loops` event loops, and the log's format and level
// over the first.
struct outputs {
    std::unique_ptr<line_writer> log, secrets;
    std::unique_ptr<service_log> events;

    outputs(bool show_secrets, log_format format, log_level level, bool priorities, std::size_t loops)
    {
        auto log_dropped = [this](const drop_counts& n) {
            events->event("log_dropped", std::to_string(n.total()) + " log lines dropped " + reasons_text(n));
        };
        log = std::make_unique<line_writer>(STDERR_FILENO, 8192, false, log_dropped, loops);
        events = std::make_unique<service_log>(*log, format, level, priorities);
        if (show_secrets)
            secrets = std::make_unique<line_writer>(
                STDOUT_FILENO, 4096, true,
                [this](const drop_counts& n) {
                    events->event("secrets_dropped",
                                  std::to_string(n.total()) + " secret outputs dropped " + reasons_text(n));
                },
                loops);
    }

    // At exit the streams write what is queued for as long as they take
    // bytes, both at once, up to a bound that leaves the unit's
    // TimeoutStopSec room after the drain and the longest exchange; one
    // that takes nothing for half a second is given up sooner. What is
    // left then is counted, and the totals go out ahead of it. A writer
    // still stuck in its write is left to the process exit.
    void finish()
    {
        using std::chrono::milliseconds;
        constexpr milliseconds bound{5000}, stall{500};
        auto start = std::chrono::steady_clock::now();
        if (secrets)
            secrets->begin_close();
        log->begin_close();
        // The last second of the bound: a line under way, then the totals.
        auto lines_until = start + bound - milliseconds(1000);
        close_end shown_end = secrets ? secrets->finish_close(lines_until, stall) : close_end::written;
        close_end lines_end = log->finish_close(lines_until, stall);
        drop_counts shown = secrets ? secrets->dropped() : drop_counts{};
        drop_counts lines = log->dropped();
        if (lines.total() + shown.total() > 0)
            events->last_event("exiting",
                               "exiting; dropped in all: " + std::to_string(lines.total()) + " log lines "
                                   + reasons_text(lines, true) + ", " + std::to_string(shown.total())
                                   + " secret outputs " + reasons_text(shown, true),
                               start + bound);
        if (shown_end == close_end::stuck)
            (void)secrets.release();
        if (lines_end == close_end::stuck) {
            // Left to the process exit with the thread stuck in its write,
            // which may still report drops through them. A static pointer
            // keeps them reachable: a leak report at exit would go to the
            // very stream that is stuck, and hang there.
            abandoned_events = events.release();
            (void)log.release();
        }
    }
};

// A stop signal before murld listens ends the run there, as a drain would
// later on: status 0, and a line that claims no listening socket.
int stopped_before_listening(outputs& out, int sig)
{
    out.events->event("stopped_before_listening", std::string(signal_name(sig)) + ": stopped before listening");
    out.finish();
    return 0;
}

void announce(outputs& out, const service_options& o, const server& srv, const std::string& prime_text,
              bool prime_given)
{
    out.events->event("listening",
                      "listening on " + endpoint_text({o.listen, service_port}) + ", prime " + prime_text + " ("
                          + std::to_string(o.threads) + " event loops, " + std::to_string(srv.listeners())
                          + " listening sockets, at most " + std::to_string(o.max_connections) + " connections, "
                          + std::to_string(o.max_per_peer) + " per peer)");
    if (o.proxy_protocol)
        out.events->event("proxy_protocol",
                          "PROXY header required from " + o.proxy_from_text + "; other peers refused");
    if (prime_given && o.rotate_prime_seconds > 0)
        out.events->event("rotation",
                          "the prime of --prime is served until the first rotation, in "
                              + seconds_text(o.rotate_prime_seconds) + " s");
    if (o.metrics)
        out.events->event("metrics", "metrics and health on " + endpoint_text(*o.metrics));
}

// The --metrics responder, on a loop and a thread of its own: a scrape
// renders every series and reads /proc, which no exchange should wait
// behind, and a client loop that is stuck still leaves /metrics answering.
class metrics_port {
public:
    explicit metrics_port(server& srv)
        : srv_(srv), responder_(io_, {[&srv] { return srv.render_metrics(); }, [&srv] { return srv.draining(); }})
    {
    }
    ~metrics_port() { stop(); }
    metrics_port(const metrics_port&) = delete;
    metrics_port& operator=(const metrics_port&) = delete;

    asio::io_context& io() { return io_; }
    // An error text when the port cannot be had.
    std::string listen(const asio::ip::tcp::endpoint& ep)
    {
        if (asio::error_code ec = responder_.listen(ep))
            return "cannot listen for metrics on " + endpoint_text(ep) + ": " + ec.message();
        return {};
    }
    void start()
    {
        thread_ = std::thread([this] { run(); });
    }
    // Once the event loops have stopped: the responder's handlers run on
    // its own loop, so that loop closes it.
    void stop()
    {
        if (!thread_.joinable())
            return;
        asio::post(io_, [this] {
            responder_.stop();
            io_.stop();
        });
        thread_.join();
    }

private:
    void run()
    {
        auto guard = asio::make_work_guard(io_);
        responder_.start();
        try {
            io_.run();
        } catch (const std::exception& e) {
            srv_.fail(std::string("metrics loop failed: ") + e.what());
        }
    }

    server& srv_;
    asio::io_context io_{1};
    metrics_responder responder_; // its sockets belong to io_
    std::thread thread_;
};

// Pings at half the manager's time-out, as it expects, while every event
// loop turns; a stuck responder fails the balancer's health checks, so its
// loop counts too. None without a time-out.
std::unique_ptr<watchdog> make_watchdog(const service_options& o, const server& srv, metrics_port* port)
{
    if (o.watchdog.count() <= 0)
        return nullptr;
    std::vector<asio::io_context*> ios = srv.loop_contexts();
    if (port)
        ios.push_back(&port->io());
    auto dog = std::make_unique<watchdog>(ios, o.watchdog / 2, [] { notify::watchdog(); });
    dog->start();
    return dog;
}

// The loops run, and the metrics port's thread beside them until they have
// stopped; only then the watchdog goes, whose timers run on both.
int run_service(server& srv, metrics_port* port, std::unique_ptr<watchdog> dog, outputs& out)
{
    if (port)
        port->start();
    int status = exit_runtime;
    try {
        status = srv.run();
    } catch (const std::exception& e) {
        out.events->event("failed", std::string("stopped: ") + e.what());
    }
    if (port)
        port->stop();
    dog.reset();
    return status;
}

// Start-up proper, once the command line holds: a failure here is the
// machine's (status 1), not the user's. Without --prime the search runs
// here, where a stop signal that waits can end it. The server and what
// serves beside it (the writers, the metrics port, the watchdog) are owned
// here, and go in the reverse order.
int serve(service_options o)
{
    derive_settings(o);
    const bool prime_given = o.prime != nullptr;
    bn_ptr prime = std::move(o.prime); // null: searched for here
    outputs out(o.show_secrets, o.format, o.level, o.priorities, o.threads);
    if (!prime)
        prime = service_prime({[](const void*) { return pending_stop_signal() != 0; }, nullptr});
    if (int sig = pending_stop_signal())
        return stopped_before_listening(out, sig);
    if (!prime)
        return startup_error(exit_runtime, "cannot generate a prime");
    std::string prime_text = hex_of(prime.get());
    std::unique_ptr<server> srv;
    // Asio reports a failure to set up an event loop (out of descriptors,
    // say) by throwing.
    try {
        srv = std::make_unique<server>(o, std::move(prime), *out.log, out.secrets.get());
    } catch (const std::exception& e) {
        return startup_error(exit_runtime, std::string("cannot start: ") + e.what());
    }
    if (int sig = pending_stop_signal()) {
        srv.reset();
        return stopped_before_listening(out, sig);
    }
    if (std::string err = srv->listen(o.listen); !err.empty())
        return startup_error(exit_runtime, err);
    std::unique_ptr<metrics_port> port;
    if (o.metrics) {
        port = std::make_unique<metrics_port>(*srv);
        if (std::string err = port->listen(*o.metrics); !err.empty())
            return startup_error(exit_runtime, err);
    }
    announce(out, o, *srv, prime_text, prime_given);
    notify::ready();
    int status = run_service(*srv, port.get(), make_watchdog(o, *srv, port.get()), out);
    port.reset();
    srv.reset();
    out.finish();
    return status;
}

} // namespace

int murld_main(int argc, char** argv)
{
    // Before any thread exists, so that every one inherits it; see signals.h.
    block_service_signals();
    // Then: with 2 closed, the first loop's eventfd would take its
    // number and the log would be written into the loop's wakeups.
    reopen_standard_descriptors();
    // A reader that went away costs the lines it misses, not the service.
    std::signal(SIGPIPE, SIG_IGN);
    parse_result parsed = parse_options(argc, argv);
    std::fputs(parsed.output.c_str(), stdout);
    if (!parsed.error.empty()) // a usage error, at err like the other start-up failures
        print_at_err(parsed.error);
    if (!parsed.options)
        return parsed.exit_status;
    return serve(std::move(*parsed.options));
}

} // namespace murl
