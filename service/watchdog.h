// The service manager's watchdog (WatchdogSec= in the unit): murld pings
// only while every event loop turns. Each loop stamps a heartbeat on a
// timer of its own; one check on the first loop pings when every stamp is
// recent. A loop stuck in one handler, or a stopped process, stops the
// pings, and the manager kills and restarts the service.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace murl {

// The manager's time-out from WATCHDOG_USEC, when it is meant for this
// process (WATCHDOG_PID unset, or this process's id); nothing otherwise,
// and then murld sends no pings at all.
std::optional<std::chrono::microseconds> watchdog_timeout(const char* usec, const char* pid);

// The last time each loop turned.
class heartbeats {
public:
    using clock = std::chrono::steady_clock;
    heartbeats(std::size_t loops, clock::time_point start);
    void stamp(std::size_t loop, clock::time_point now);
    // Every loop has stamped at or after `since`.
    bool all_since(clock::time_point since) const;

private:
    std::size_t count_;
    std::unique_ptr<std::atomic<clock::rep>[]> stamps_;
};

class watchdog {
public:
    // Pings (on the first loop's thread) every `period` while every loop
    // has stamped within the last `period`; the loops stamp twice as often.
    // The io_contexts outlive the watchdog.
    watchdog(const std::vector<asio::io_context*>& loops, std::chrono::steady_clock::duration period,
             std::function<void()> ping);
    // Call once, before or while the loops run.
    void start();

private:
    void arm_stamp(std::size_t i);
    void arm_check();

    std::chrono::steady_clock::duration period_;
    std::function<void()> ping_;
    heartbeats beats_;
    std::vector<std::unique_ptr<asio::steady_timer>> stampers_;
    std::unique_ptr<asio::steady_timer> checker_;
};

} // namespace murl
