// The key service's event loops: accepts connections on port 7000, decides
// which ones it holds, and serves each one a session.
#pragma once

#include "admission.h"
#include "flood.h"
#include "log.h"
#include "metrics.h"
#include "metrics_http.h"
#include "proxy_protocol.h"
#include "owners.h"
#include "rotation.h"
#include "session.h"
#include "watchdog.h"
#include "writer.h"

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murl {

// Connections the loops together hold beyond the limit while the evictions
// that make room for them are on their way to the loops holding the
// oldest; past this, each accepting loop takes one more and then waits.
// What the descriptor limit must leave beside max_connections for them.
constexpr std::size_t over_limit_in_flight = 32;

struct server_settings {
    std::size_t max_connections = 1024; // held at once, over all loops
    unsigned max_per_peer = 256;
    unsigned threads = 1;               // event loops
    double timeout_seconds = 10;
    bool once = false;                  // one exchange, then stop
    // One listening socket per loop (SO_REUSEPORT); false, or a kernel
    // without it, accepts on one socket and hands connections round.
    bool share_port = true;
    log_format format = log_format::text;
    log_level level = log_level::all;
    bool priorities = false; // each log line starts with its syslog priority (standard error is the journal)
    // After the first stop signal: /healthz answers 503 and new connections
    // are still served for this long, so that a balancer's health check
    // takes the instance out before its listeners close.
    double drain_seconds = 0;
    std::optional<asio::ip::tcp::endpoint> metrics; // /metrics and /healthz, on a loop of their own
    // --proxy-protocol: peers in proxy_from must send a PROXY header first;
    // any other peer is refused.
    bool proxy_protocol = false;
    std::vector<cidr> proxy_from;
    // A new safe prime this often (0: never), made on a thread of its own.
    double rotate_seconds = 0;
    // The service manager's watchdog time-out (WATCHDOG_USEC); zero: no pings.
    std::chrono::microseconds watchdog{0};
};

class server {
public:
    // `secrets` is null without --show-secrets; both writers outlive the server.
    server(const server_settings& settings, bn_ptr prime, line_writer& log, line_writer* secrets);
    ~server();

    // Binds and listens; an error text when that fails.
    std::string listen(const asio::ip::address& address);
    // One listening socket per loop, or one in all where the kernel lacks
    // SO_REUSEPORT.
    std::size_t listeners() const;

    // Serves until stopped (SIGINT, SIGTERM, or the one exchange of --once)
    // and the connections held have ended. Returns the exit status. The
    // calling thread runs the first loop, and takes the signals meanwhile
    // (signals.h).
    int run();
    // As a first SIGTERM does; from any thread.
    void request_stop();

private:
    struct loop;
    struct held_session;
    void accept(loop& l);
    void pause_accepting(loop& l);
    void take_accepted(loop& l);
    void take_accepted_later(loop& l);
    // Where a connection admitted finds its slot: free now, or being freed
    // by the loop that holds the oldest connection.
    enum class room { now, coming };
    bool admit(loop& here, loop& target, socket_fd sock, const asio::ip::tcp::endpoint& peer);
    std::optional<room> admit_direct(loop& here, socket_fd& sock, const asio::ip::tcp::endpoint& peer);
    std::optional<room> admit_relayed(loop& here, socket_fd& sock, const asio::ip::tcp::endpoint& peer);
    void adopt(loop& l, socket_fd sock, const asio::ip::tcp::endpoint& peer, bool relayed);
    bool relayed(held_session& s);
    loop* oldest_loop() const;
    std::optional<room> make_room(loop& here);
    bool shed(loop& here, loop& asker);
    bool about_as_old(const loop& here, const loop& oldest) const;
    void room_made(loop& l);
    bool room_short() const;
    void refuse(socket_fd& sock, const asio::ip::tcp::endpoint& peer, outcome why);
    void arm_deadline(loop& l);
    void expire(loop& l);
    void ended(loop& l, held_session& s, outcome o, std::string verifier);
    void log_flood(const connection_record& r);
    void arm_flood_timer();
    void write_summaries(const std::vector<flood_summary>& done);
    void wait_for_signal();
    void on_signal(int sig);
    void begin_drain(const char* why);
    void close_listeners();
    void close_all();
    void drained();
    loop& next_loop();
    void serve_metrics();
    void stop_metrics();

    server_settings settings_;
    clock_type::duration timeout_;
    std::shared_ptr<const session_context> make_context(bn_ptr prime) const;
    bool install(bn_ptr prime);

    line_writer& log_writer_;
    line_writer* secrets_;
    std::shared_ptr<const session_context> first_context_;
    service_log log_;
    admission admission_;
    metrics_registry registry_;
    service_metrics metrics_;
    std::unique_ptr<asio::io_context> metrics_io_; // the responder's own loop, on a thread of its own
    std::unique_ptr<metrics_responder> responder_;
    std::vector<std::unique_ptr<loop>> loops_;
    std::unique_ptr<watchdog> watchdog_; // its timers belong to the loops and the responder's
    std::unique_ptr<asio::signal_set> signals_;
    std::unique_ptr<asio::steady_timer> drain_timer_; // on the first loop
    flood_summariser floods_;
    std::unique_ptr<asio::steady_timer> flood_timer_; // on the first loop: closes the windows nothing else closes
    bool flood_timer_armed_ = false;                  // first loop only
    std::unique_ptr<prime_rotation> rotation_;         // on the first loop
    bool stop_now_ = false;                            // a second stop signal came (first loop)
    std::atomic<std::size_t> cut_{0};                  // exchanges it closed
    std::atomic<bool> draining_{false}; // a stop was asked for: /healthz says so
    std::atomic<bool> stopping_{false}; // the listeners are closed
    std::atomic<bool> drained_{false};
    std::atomic<bool> failed_{false}; // --once: the exchange failed
    std::atomic<std::size_t> next_{0}; // round robin with one listener
    bool single_listener_ = false;
};

} // namespace murl
