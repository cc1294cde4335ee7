#include "service/watchdog.h"

#include <asio/post.hpp>

#include <unistd.h>

#include <charconv>
#include <cstring>

namespace murl {

namespace {

// A whole decimal number and nothing else.
template <typename T>
std::optional<T> number(const char* text)
{
    if (!text || !*text)
        return std::nullopt;
    T v{};
    const char* end = text + std::strlen(text);
    auto [at, ec] = std::from_chars(text, end, v);
    // "12s" parses as 12 but stops short of the end, so it is refused, as is an overflow.
    if (ec != std::errc() || at != end)
        return std::nullopt;
    return v;
}

} // namespace

std::optional<std::chrono::microseconds> watchdog_timeout(const char* usec, const char* pid)
{
    if (pid && *pid) {
        std::optional<long long> owner = number<long long>(pid);
        if (!owner || *owner != static_cast<long long>(::getpid()))
            return std::nullopt;
    }
    std::optional<unsigned long long> us = number<unsigned long long>(usec);
    // Below a millisecond the pings alone would keep a loop busy.
    if (!us || *us < 1000 || *us > (1ull << 40))
        return std::nullopt;
    // The upper bound, 2^40 microseconds or about 12.7 days, keeps this cast in range.
    return std::chrono::microseconds(static_cast<long long>(*us));
}

heartbeats::heartbeats(std::size_t loops, clock::time_point start)
    : count_(loops), stamps_(std::make_unique<std::atomic<clock::rep>[]>(loops))
{
    for (std::size_t i = 0; i < count_; ++i)
        stamps_[i].store(start.time_since_epoch().count(), std::memory_order_relaxed);
}

void heartbeats::stamp(std::size_t loop, clock::time_point now)
{
    stamps_[loop].store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

bool heartbeats::all_since(clock::time_point since) const
{
    // Relaxed loads suffice: each slot is judged alone and guards no other data.
    for (std::size_t i = 0; i < count_; ++i)
        if (stamps_[i].load(std::memory_order_relaxed) < since.time_since_epoch().count())
            return false;
    return true;
}

watchdog::watchdog(const std::vector<asio::io_context*>& loops, std::chrono::steady_clock::duration period,
                   std::function<void()> ping)
    : period_(period), ping_(std::move(ping)), beats_(loops.size(), heartbeats::clock::now())
{
    for (asio::io_context* io : loops)
        stampers_.push_back(std::make_unique<asio::steady_timer>(*io));
    // front() needs at least one loop.
    checker_ = std::make_unique<asio::steady_timer>(*loops.front());
}

void watchdog::start()
{
    // Posting keeps each timer's use on the thread that runs its loop.
    for (std::size_t i = 0; i < stampers_.size(); ++i)
        asio::post(stampers_[i]->get_executor(), [this, i] { arm_stamp(i); });
    asio::post(checker_->get_executor(), [this] { arm_check(); });
}

// Runs on loop i's thread: the stamp says the loop got to its timers.
void watchdog::arm_stamp(std::size_t i)
{
    beats_.stamp(i, heartbeats::clock::now());
    // With a period of 10 s a stamp falls due every 5 s, so one up to about 5 s late still passes
    // the check.
    stampers_[i]->expires_after(period_ / 2);
    stampers_[i]->async_wait([this, i](const asio::error_code& ec) {
        if (!ec)
            arm_stamp(i);
    });
}

void watchdog::arm_check()
{
    checker_->expires_after(period_);
    checker_->async_wait([this](const asio::error_code& ec) {
        if (ec)
            return;
        // A stale stamp skips this ping only; the check rearms, so pings resume once the loop
        // stamps again.
        if (beats_.all_since(heartbeats::clock::now() - period_))
            ping_();
        arm_check();
    });
}

} // namespace murl
