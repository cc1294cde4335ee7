// One event loop of the key port, on one thread: its listening socket, the
// sessions it holds in the order of their accepts, and the one deadline
// timer that serves them all. What the service decides about a connection
// (admission, eviction, the accounting at its end) is its owner's.
#pragma once

#include "service/connections.h"
#include "service/outcome.h"
#include "service/session.h"

#include <asio/basic_socket_acceptor.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <string>

namespace murl {

using acceptor_type = asio::basic_socket_acceptor<asio::ip::tcp, asio::io_context::executor_type>;

// What a session leaves for its owner's accounting once it has left its loop.
struct session_end {
    asio::ip::tcp::endpoint peer;               // the client
    std::optional<asio::ip::tcp::endpoint> via; // the balancer, when a PROXY header named the client
    clock_type::duration took;                  // from the accept
    bool peer_counted;                          // the client counted against --max-per-peer
    std::size_t loop;                           // the index of the loop that held it
};

// What a loop needs of the service around its sessions; each call runs on
// the loop's own thread.
class loop_owner {
public:
    // A PROXY header has named a relayed session's client: whether the
    // client's address may hold one more connection, counted if so.
    virtual bool admit_client(const asio::ip::address& client) = 0;
    // A session has ended and left the loop.
    virtual void ended(const session_end& e, outcome o, std::string verifier) = 0;

protected:
    ~loop_owner() = default;
};

// With one time-out for all, the order of the accepts is also the order of
// the deadlines: the front is the next to expire and the one that has
// waited longest, so one timer serves them all and eviction takes the front.
class event_loop {
public:
    // No session is held: what oldest() reads then.
    static constexpr clock_type::rep none = std::numeric_limits<clock_type::rep>::max();

    // Throws, as Asio and the connection set do, when the kernel refuses
    // what a loop needs (descriptors, memory).
    // `index`: its place among the service's loops, and so its writer in the
    // metrics (service_metrics).
    event_loop(loop_owner& owner, std::size_t index, clock_type::duration timeout,
               std::shared_ptr<const session_context> context);
    ~event_loop();
    event_loop(const event_loop&) = delete;
    event_loop& operator=(const event_loop&) = delete;

    std::size_t index() const { return index_; }
    asio::io_context& io() { return io_; }
    // Open on every loop, or on the first alone where one socket serves all.
    acceptor_type& acceptor() { return acceptor_; }
    // The accept tried again after the descriptors ran out.
    asio::steady_timer& retry() { return retry_; }
    // Closes the listening socket and its retry.
    void close_listener();
    void start() { conns_.start(); }
    // The prime the connections accepted from now on get; those held keep theirs.
    void use(std::shared_ptr<const session_context> context);

    // `sock` is non-blocking; `relayed`: it must begin with a PROXY header,
    // and its client counts against --max-per-peer once that has named it.
    void adopt(socket_fd sock, const asio::ip::tcp::endpoint& peer, bool relayed);
    // Ends the session that has waited longest; false when none is held.
    bool close_oldest(outcome o);
    void close_all(outcome o);
    // The accept time of the longest wait held (none when empty), read by
    // the other loops when they must make room.
    clock_type::rep oldest() const { return oldest_.load(std::memory_order_relaxed); }

    // The accepting server's own state on this loop, kept on its thread.
    struct accept_state {
        unsigned evictions_asked = 0; // of other loops, and not yet done
        bool waits_for_room = false;  // accepting stopped until more of them are
    } accepting;

private:
    struct held_session;
    void ended(held_session& h, outcome o, std::string verifier);
    bool relayed(held_session& h);
    void arm_deadline();
    void expire();
    void publish_oldest();

    void drop_unused_contexts();

    loop_owner& owner_;
    std::size_t index_;
    clock_type::duration timeout_;
    // The context new sessions get first, then older ones that sessions
    // accepted before a rotation still use. Before the sessions, so that it
    // outlives every one of them.
    std::list<context_use> contexts_;
    asio::io_context io_{1};
    connection_set conns_{io_};
    acceptor_type acceptor_{io_};
    asio::steady_timer deadline_{io_};
    bool deadline_armed_ = false;
    asio::steady_timer retry_{io_};
    std::list<held_session> held_;
    std::atomic<clock_type::rep> oldest_{none};
};

} // namespace murl
