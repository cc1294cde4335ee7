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
#include <list>
#include <memory>

namespace murl {

using socket_type = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;
using clock_type = std::chrono::steady_clock;

// What a session needs of the service, and nothing more.
struct session_context {
    const BIGNUM* prime = nullptr;
    std::shared_ptr<BN_MONT_CTX> montgomery; // of the prime, shared by every key pair
    frame prime_frame{};
    line_writer* secrets = nullptr; // --show-secrets output, or null
};

class session;

// The event loop that holds a session hears once how it ended.
class session_host {
public:
    virtual void ended(session& s, outcome o, std::string verifier) = 0;

protected:
    ~session_host() = default;
};

class session : public std::enable_shared_from_this<session> {
public:
    session(socket_type sock, const asio::ip::tcp::endpoint& peer, const session_context& context,
            session_host& host);

    void start();
    // Ends the session now (deadline, eviction, stop); a no-op once ended.
    void close(outcome o);

    const asio::ip::tcp::endpoint& peer() const { return peer_; }
    clock_type::time_point accepted() const { return accepted_; }

    // The session's place in its loop's list, which the loop keeps.
    std::list<std::shared_ptr<session>>::iterator place;

private:
    void read_key();
    void answer();
    outcome agree();
    void show(const std::string& verifier_text) const;
    void finish(outcome o, std::string verifier_text = {});

    socket_type sock_;
    const session_context& context_;
    session_host& host_;
    clock_type::time_point accepted_;
    asio::ip::tcp::endpoint peer_;
    frame in_{};
    frame out_{};
    // Computed before the service's key is sent, shown once it has gone.
    secret_buffer secret_;
    bool done_ = false;
};

} // namespace murl
