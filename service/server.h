// The key service's event loops: accepts connections on port 7000 and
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
#include <vector>

namespace murl {

// How one connection ended; the reason words appear in the log.
enum class outcome { ok, timeout, short_frame, key_rejected, reset, error };
const char* outcome_name(outcome o);

class server {
public:
    // One event loop per thread, at most one per allowed connection, and
    // one in all for --once.
    server(const service_options& options, bn_ptr prime, unsigned threads);
    ~server();

    // Binds and listens; an error text when that fails.
    std::string listen(const asio::ip::address_v4& address);

    // Serves until SIGINT or SIGTERM (or the one exchange of --once) and
    // the exchanges in flight have ended. Returns the exit status.
    int run();

    // Called by a session of shard `index` on that shard's thread.
    void finished(std::size_t index, const std::string& peer, outcome o, std::chrono::steady_clock::duration took);

    const BIGNUM* prime() const { return prime_.get(); }
    // Shared by every session's key pair.
    const std::shared_ptr<BN_MONT_CTX>& montgomery() const { return mont_; }
    const frame& prime_frame() const { return prime_frame_; }
    const service_options& options() const { return options_; }
    // Serialises writes of secrets to standard output.
    std::mutex& output_lock() { return output_lock_; }

private:
    struct shard;
    void accept(std::size_t index);
    void retry_accept(std::size_t index);
    void stop();

    service_options options_;
    bn_ptr prime_;
    std::shared_ptr<BN_MONT_CTX> mont_;
    frame prime_frame_{};
    // Every shard has its own loop and its own listening socket on the
    // port (SO_REUSEPORT), so that no handler ever hops between threads.
    std::vector<std::unique_ptr<shard>> shards_;
    std::unique_ptr<asio::signal_set> signals_;
    std::mutex output_lock_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> failed_{false};
};

} // namespace murl
