// One connection's side of the three-frame exchange.
#pragma once

#include "core/agreement.h"
#include "service/connections.h"
#include "core/frame.h"
#include "service/log.h"
#include "service/proxy_protocol.h"
#include "service/writer.h"

#include <openssl/bn.h>

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace murl {

using clock_type = std::chrono::steady_clock;

// What a session needs of the service, and nothing more.
struct session_context {
    bn_ptr owned;                  // the prime, owned here
    const BIGNUM* prime = nullptr; // owned.get()
    // The generator's powers over the prime, made once per prime and shared
    // by every key pair: never null (a prime murld serves fits a frame).
    std::shared_ptr<const fixed_base> generator_powers;
    frame prime_frame{};
    line_writer* secrets = nullptr; // --show-secrets output, or null
    // Whether an ok exchange's line (its verifier) or --show-secrets uses
    // the shared value; without either it is not computed.
    bool needs_secret = true;
    // Without --proxy-protocol a key frame that is a PROXY header is refused
    // (unexpected_proxy_header) rather than taken for a key.
    bool refuse_proxy_signature = true;
};

// A loop's hold on one context for its sessions: the loop keeps the context
// while any of them uses it, and the count is only ever touched on that
// loop's thread, so no session writes what another loop's sessions write.
struct context_use {
    std::shared_ptr<const session_context> context;
    std::size_t sessions = 0; // alive, from construction to destruction
    std::size_t loop = 0;     // the index of the loop: its ring in the writers
};

// What holds one session (its entry in an event loop) hears once how it
// ended.
class session_host {
public:
    virtual void ended(outcome o, std::string verifier) = 0;
    // A PROXY header has named the session's client: whether the client's
    // address may hold one more connection.
    virtual bool relayed() = 0;

protected:
    ~session_host() = default;
};

// A connected socket, closed when its owner goes unless released.
class socket_fd {
public:
    explicit socket_fd(int fd = -1) : fd_(fd) {}
    socket_fd(socket_fd&& o) noexcept : fd_(o.release()) {}
    socket_fd& operator=(socket_fd&& o) noexcept;
    ~socket_fd() { reset(); }
    int get() const { return fd_; }
    int release();
    // With `abort` the close resets the connection (linger 0), which leaves
    // no TIME_WAIT behind.
    void reset(bool abort = false);

private:
    int fd_;
};

// Driven by the loop's connection set: each step is a non-blocking call on
// the socket, taken when epoll says it can go on.
class session final : public ready_handler {
public:
    // `sock` is non-blocking. `expect_proxy`: the peer is a balancer that
    // must first send a PROXY header. The context is the prime in service
    // at the accept: the session counts itself in `use` for its whole life,
    // so that its loop keeps that context whatever the service switches to
    // meanwhile.
    session(socket_fd sock, const asio::ip::tcp::endpoint& peer, context_use& use, connection_set& set,
            session_host& host, bool expect_proxy = false);
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    void start();
    // Ends the session now (deadline, eviction, stop); a no-op once ended.
    void close(outcome o);
    void ready(std::uint32_t events) override;

    // The client: the connection's peer, or the one its PROXY header names.
    const asio::ip::tcp::endpoint& peer() const { return peer_; }
    // The balancer, once a PROXY header has named another client.
    const std::optional<asio::ip::tcp::endpoint>& via() const { return via_; }
    clock_type::time_point accepted() const { return accepted_; }

private:
    enum class step { proxy_header, prime, key, answer };
    void advance();
    bool read_proxy_header();
    bool relayed(const proxy_header& h);
    bool send(const frame& f, step next, int flags = 0);
    bool read_key();
    bool answer();
    void wait_for(std::uint32_t events);
    outcome agree();
    void show(const std::string& verifier_text) const;
    void finish(outcome o, std::string verifier_text = {});

    socket_fd sock_;
    context_use& use_;
    const session_context& context_;
    connection_set& set_;
    session_host& host_;
    clock_type::time_point accepted_;
    asio::ip::tcp::endpoint peer_;
    std::optional<asio::ip::tcp::endpoint> via_;
    step step_;
    bool relayed_ = false; // a PROXY header came first
    bool ended_ = false;
    std::uint32_t waiting_for_ = 0;    // the events it is watched for; 0 before it joins the set
    std::size_t moved_ = 0;            // bytes of the current frame read or sent
    std::vector<std::uint8_t> header_; // the PROXY header as it arrives
    frame in_{};
    frame out_{};
    // Computed before the service's key is sent, shown once it has gone.
    secret_buffer secret_;
};

} // namespace murl
