// The --metrics responder: a minimal HTTP/1.1 server on an Asio loop of
// the service's own that answers GET /metrics and GET /healthz and
// nothing else. Written here rather than taken from a library: two fixed
// paths, one request per connection and no body take some 250 lines,
// while an HTTP library would bring its own threads or loop beside the
// service's, and a dependency to package.
//
// How the service uses it: construct it on the io_context of one event loop
// (it is not thread-safe: that loop alone must run its handlers), listen()
// on the --metrics endpoint, start(); call stop() on that loop's thread when
// the service stops. The callbacks of `metrics_source` run on that thread
// and must outlive the responder's last handler.
//
// Answers: 200 with the exposition on /metrics (text/plain;
// version=0.0.4); on /healthz 200 "ok" or, while draining() holds, 503
// "draining"; 404 for any other path, then 405 for a method other than GET;
// 400 for a request line out of shape; 431 for a head over `max_head`
// bytes; 408 when the head has not arrived within `head_time`. Every answer
// closes its connection.
//
// Holding the port: a health checker or a scraper sends its whole request
// at once, so a connection still without a complete head is one that may
// be holding a slot, and one whose answer has been written has nothing
// left to get. At `max_connections`, a newcomer takes the place of the
// oldest answered connection (closed as usual, its answer still on its
// way); with none, of the oldest head-less one from the address that holds
// the most (reset, unanswered), sparing those accepted within the last
// 100 ms while any older one can go. An address turned away more than
// `max_per_peer` times within a second or two evicts no head-less
// connection, and with nothing to evict the newcomer is reset. A client
// address (an IPv4 address, an IPv6 /64) holds at most `max_per_peer`
// connections; one more is reset at once. After its answer a connection
// waits up to 1 s for the client to close, unless the request said it
// would (Connection: close, or HTTP/1.0 without keep-alive).
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace murl {

struct metrics_source {
    std::function<std::string()> metrics; // the body of /metrics
    std::function<bool()> draining;       // /healthz answers 503 while true
};

struct http_limits {
    std::size_t max_head = 8192;                // request line and headers, blank line included
    std::chrono::milliseconds head_time{1000};  // from the accept to the blank line
    std::chrono::milliseconds write_time{5000}; // for the answer to leave
    std::size_t max_connections = 16;           // served at once
    unsigned max_per_peer = 4;                  // of those, from one client address
};

struct http_reply {
    int status;
    std::string body;
    bool exposition = false; // the metrics' own content type
};

// The answer to one complete request head; what the responder sends.
http_reply answer_request(std::string_view head, const metrics_source& source);

// Whether the client that sent this head closes its end after the
// answer: it said "Connection: close", or spoke HTTP/1.0 without asking
// for keep-alive (as a balancer's health check does).
bool asks_to_close(std::string_view head);

// The bytes of an answer: status line, Content-Type, Content-Length,
// Connection: close (and Allow for 405), blank line, body.
std::string render_reply(const http_reply& r);

class metrics_responder {
public:
    metrics_responder(asio::io_context& io, metrics_source source, http_limits limits = {});
    ~metrics_responder();
    metrics_responder(const metrics_responder&) = delete;
    metrics_responder& operator=(const metrics_responder&) = delete;

    // Binds (with SO_REUSEADDR, for a restart right after a stop) and listens.
    asio::error_code listen(const asio::ip::tcp::endpoint& endpoint);
    asio::ip::tcp::endpoint local_endpoint() const;
    void start();
    // Closes the listener and every open connection; the loop then has no
    // work of the responder's left.
    void stop();

    struct state; // the listener and the open connections, shared with their handlers

private:
    std::shared_ptr<state> state_;
};

} // namespace murl
