// The key service: listens on port 7000, accepts, decides which
// connections its event loops hold (admission, and eviction under
// overload), accounts for and logs each one's end, and runs the drain and
// the stop. Each loop (loop.h) holds its sessions and their deadlines.
#pragma once

#include "service/admission.h"
#include "service/flood.h"
#include "service/log.h"
#include "service/loop.h"
#include "service/metrics.h"
#include "service/options.h"
#include "core/owners.h"
#include "service/rotation.h"
#include "service/session.h"
#include "service/writer.h"

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <limits>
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

// Where a run is; it only moves on. The first stop signal drains: /healthz
// answers 503, and new connections are still served for --drain-seconds;
// then the listeners close and what is held ends by itself (or at once, at
// a second signal); once nothing is held the loops stop.
enum class lifecycle : unsigned char { serving, draining, stopping, stopped };

class server final : private loop_owner {
public:
    // `settings` are derived (threads and max_connections set), and `prime`
    // taken out of them. `secrets` is null without --show-secrets. The
    // settings and both writers outlive the server.
    server(const service_options& settings, bn_ptr prime, line_writer& log, line_writer* secrets);
    ~server();

    // Binds and listens; an error text when that fails.
    std::string listen(const asio::ip::address& address);
    // One listening socket per loop, or one in all where the kernel lacks
    // SO_REUSEPORT.
    std::size_t listeners() const;
    // The event loops' own contexts, the first first: what a watchdog watches.
    std::vector<asio::io_context*> loop_contexts() const;

    // Serves until stopped (SIGINT, SIGTERM, or the one exchange of --once)
    // and the connections held have ended. Returns the exit status. The
    // calling thread runs the first loop, and takes the signals meanwhile
    // (signals.h).
    int run();
    // As a first SIGTERM does; from any thread.
    void request_stop();
    // From any thread: what failed is logged, the loops stop, and run()
    // returns 1.
    void fail(const std::string& what);

    // From any thread, for the metrics responder.
    std::string render_metrics() const { return registry_.render(); }
    bool draining() const { return state_.load() != lifecycle::serving; }

private:
    void accept(event_loop& l);
    void pause_accepting(event_loop& l);
    void take_accepted(event_loop& l);
    void take_accepted_later(event_loop& l);
    bool listening() const { return state_.load() < lifecycle::stopping; }
    // Where a connection admitted finds its slot: free now, or being freed
    // by the loop that holds the oldest connection.
    enum class room { now, coming };
    bool admit(event_loop& here, event_loop& target, socket_fd sock, const asio::ip::tcp::endpoint& peer);
    std::optional<room> admit_direct(event_loop& here, socket_fd& sock, const asio::ip::tcp::endpoint& peer);
    std::optional<room> admit_relayed(event_loop& here, socket_fd& sock, const asio::ip::tcp::endpoint& peer);
    void adopt(event_loop& l, socket_fd sock, const asio::ip::tcp::endpoint& peer, bool relayed);
    bool admit_client(const asio::ip::address& client) override;
    event_loop* oldest_loop() const;
    std::optional<room> make_room(event_loop& here);
    bool shed(event_loop& here, event_loop& asker);
    bool about_as_old(const event_loop& here, const event_loop& oldest) const;
    void room_made(event_loop& l);
    bool room_short() const;
    void refuse(const event_loop& here, socket_fd& sock, const asio::ip::tcp::endpoint& peer, outcome why);
    void ended(const session_end& e, outcome o, std::string verifier) override;
    void log_flood(const connection_record& r);
    void arm_flood_timer();
    void write_summaries(const std::vector<flood_summary>& done);
    void wait_for_signal();
    void on_signal(int sig);
    bool advance(lifecycle to);
    void begin_drain(const char* why);
    void close_listeners();
    void close_all();
    void drained();
    event_loop& next_loop();
    std::shared_ptr<const session_context> make_context(bn_ptr prime) const;
    bool install(bn_ptr prime);

    static constexpr std::size_t not_cut = std::numeric_limits<std::size_t>::max();

    const service_options& settings_;
    line_writer& log_writer_;
    line_writer* secrets_;
    service_log log_;
    admission admission_;
    metrics_registry registry_;
    service_metrics metrics_;
    std::vector<std::unique_ptr<event_loop>> loops_;
    std::unique_ptr<asio::signal_set> signals_;
    std::unique_ptr<asio::steady_timer> drain_timer_; // on the first loop
    flood_summariser floods_;
    std::unique_ptr<asio::steady_timer> flood_timer_;  // on the first loop: closes the windows nothing else closes
    bool flood_timer_armed_ = false;                   // first loop only
    std::unique_ptr<prime_rotation> rotation_;         // on the first loop
    std::atomic<lifecycle> state_{lifecycle::serving}; // read by every loop and the metrics responder
    std::atomic<std::size_t> cut_{not_cut};            // exchanges a second stop signal closed; not_cut before one
    std::atomic<bool> failed_{false};                  // --once: the exchange failed; or a loop did
    std::atomic<std::size_t> next_{0};                 // round robin with one listener
    bool single_listener_ = false;
};

} // namespace murl
