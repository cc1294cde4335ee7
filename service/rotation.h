// Prime rotation: a new safe prime every --rotate-prime seconds or on a
// SIGHUP, searched for on a thread of its own so that no event loop waits
// for it, and handed to whoever puts primes in service.
#pragma once

#include "service/log.h"
#include "core/owners.h"
#include "core/safe_prime.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace murl {

// A safe prime of the frame's size, or null when the search failed or
// `stop` ended it.
bn_ptr service_prime(search_stop stop);

class prime_rotation {
public:
    // A new prime, or null when the search failed or `stop` turned true.
    using search = std::function<bn_ptr(const std::atomic<bool>& stop)>;
    // Puts the prime in service; false when it cannot.
    using installer = std::function<bool(bn_ptr prime)>;

    // Every call but the destructor's runs on `io`'s thread, and so does
    // `install`. `every` zero: only on demand.
    prime_rotation(asio::io_context& io, service_log& log, std::chrono::steady_clock::duration every, installer install,
                   search find = safe_prime_search());
    // Joins the search, which a stop ends within one batch of candidates.
    ~prime_rotation();
    prime_rotation(const prime_rotation&) = delete;
    prime_rotation& operator=(const prime_rotation&) = delete;

    // The first timer.
    void start();
    // On demand (SIGHUP): `why` opens the line that says what follows.
    void now(const char* why);
    // Draining: the prime stays from now on; a search already running
    // still puts its prime in service.
    void hold();
    // The service ends: the timer and a running search stop, and nothing
    // found any more is installed or logged.
    void stop();

    // The 128-bit safe-prime search, stopped between batches.
    static search safe_prime_search();

private:
    void arm();
    void begin();
    void finished(bn_ptr prime);

    asio::io_context& io_;
    service_log& log_;
    std::chrono::steady_clock::duration every_;
    installer install_;
    search find_;
    asio::steady_timer timer_;
    std::thread searcher_;
    std::atomic<bool> stop_{false}; // read by the search
    bool searching_ = false;
    bool held_ = false;
    unsigned rotations_ = 0;
};

} // namespace murl
