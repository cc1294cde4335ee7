// The key service's event loop: accepts connections on port 7000 and
// serves each one the service side of the three-frame exchange.
#pragma once

#include "frame.h"
#include "options.h"
#include "owners.h"

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

// How one connection ended; the reason words appear in the log.
enum class outcome { ok, timeout, short_frame, key_rejected, reset, error };
const char* outcome_name(outcome o);

class server {
public:
    server(asio::io_context& io, const service_options& options, bn_ptr prime);

    // Binds and listens; an error text when that fails.
    std::string listen(const asio::ip::address_v4& address);

    // Starts accepting and watching for SIGINT and SIGTERM; the io_context
    // runs out of work once the service has stopped.
    void start();

    // For --once: 0 when the exchange succeeded, 1 otherwise.
    int exit_status() const { return once_failed_ ? 1 : 0; }

    // Called by a finished session on its own strand.
    void finished(const std::string& peer, outcome o, std::chrono::steady_clock::duration took);

    const BIGNUM* prime() const { return prime_.get(); }
    const frame& prime_frame() const { return prime_frame_; }
    const service_options& options() const { return options_; }
    // Serialises writes of secrets to standard output.
    std::mutex& output_lock() { return output_lock_; }

private:
    void accept();
    void stop();
    void session_ended();

    asio::io_context& io_;
    service_options options_;
    bn_ptr prime_;
    frame prime_frame_{};
    asio::strand<asio::io_context::executor_type> strand_;
    asio::ip::tcp::acceptor acceptor_;
    asio::signal_set signals_;
    std::mutex output_lock_;
    std::mutex log_lock_;
    // Touched on strand_ only.
    unsigned active_ = 0;
    bool paused_ = false;
    bool stopping_ = false;
    std::atomic<bool> once_failed_{false};
};
