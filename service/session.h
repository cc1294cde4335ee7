// One connection's side of the three-frame exchange.
#pragma once

#include "agreement.h"
#include "frame.h"
#include "log.h"
#include "writer.h"

#include <openssl/bn.h>

#include <asio/basic_stream_socket.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace murl {

using socket_type = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;
using clock_type = std::chrono::steady_clock;

// What a session needs of the service, and nothing more.
struct session_context {
    bn_ptr owned;                  // the prime, owned here
    const BIGNUM* prime = nullptr; // owned.get()
    std::shared_ptr<BN_MONT_CTX> montgomery; // of the prime, shared by every key pair
    frame prime_frame{};
    line_writer* secrets = nullptr; // --show-secrets output, or null
    // Without --proxy-protocol a key frame that is a PROXY header is refused
    // (unexpected_proxy_header) rather than taken for a key.
    bool refuse_proxy_signature = true;
};

class session;

// The event loop that holds a session hears once how it ended.
class session_host {
public:
    virtual void ended(session& s, outcome o, std::string verifier) = 0;
    // A PROXY header has named the session's client: whether the client's
    // address may hold one more connection.
    virtual bool relayed(session& s) = 0;

protected:
    ~session_host() = default;
};

class session : public std::enable_shared_from_this<session> {
public:
    // `expect_proxy`: the peer is a balancer that must first send a PROXY header.
    // The context is the prime in service at the accept: the session keeps
    // it to the end, whatever the service switches to meanwhile.
    session(socket_type sock, const asio::ip::tcp::endpoint& peer, std::shared_ptr<const session_context> context,
            session_host& host, bool expect_proxy = false);

    void start();
    // Ends the session now (deadline, eviction, stop); a no-op once ended.
    void close(outcome o);

    // The client: the connection's peer, or the one its PROXY header names.
    const asio::ip::tcp::endpoint& peer() const { return peer_; }
    // The balancer, once a PROXY header has named another client.
    const std::optional<asio::ip::tcp::endpoint>& via() const { return via_; }
    clock_type::time_point accepted() const { return accepted_; }

private:
    void read_proxy_header();
    void send_prime();
    void read_key();
    void answer();
    outcome agree();
    void show(const std::string& verifier_text) const;
    void finish(outcome o, std::string verifier_text = {});

    socket_type sock_;
    std::shared_ptr<const session_context> context_;
    session_host& host_;
    clock_type::time_point accepted_;
    asio::ip::tcp::endpoint peer_;
    std::optional<asio::ip::tcp::endpoint> via_;
    bool awaiting_proxy_;
    std::vector<std::uint8_t> header_; // the PROXY header as it arrives
    frame in_{};
    frame out_{};
    // Computed before the service's key is sent, shown once it has gone.
    secret_buffer secret_;
    bool done_ = false;
};

} // namespace murl
