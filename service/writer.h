// Lines for a standard stream, written by a thread of their own so that a
// stream nobody reads never stalls an event loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace murl {

class line_writer {
public:
    // Called on the writer thread once the queue has emptied after lines
    // were dropped, with the number dropped since the last call.
    using drop_report = std::function<void(std::uint64_t dropped)>;

    // At most `capacity` lines wait; `wipe` clears each line's memory once
    // written or dropped (for secrets).
    line_writer(int fd, std::size_t capacity, bool wipe, drop_report report);
    ~line_writer();
    line_writer(const line_writer&) = delete;
    line_writer& operator=(const line_writer&) = delete;

    // Never blocks on the stream: false (and counted) when the queue is full.
    bool push(std::string line);
    // Queued even when full: for the few lines of start-up and shut-down.
    void push_always(std::string line);

    std::uint64_t dropped_total() const;

    // Lets the thread write what is queued for up to `grace`. True when it
    // finished; false when the stream is stuck, in which case the thread is
    // left blocked in its write and the writer must not be destroyed (the
    // process exit ends both).
    bool close(std::chrono::milliseconds grace);

private:
    void run();
    void write_lines(std::vector<std::string>& lines, std::size_t size);
    void discard(std::string& line) const;

    int fd_;
    std::size_t capacity_;
    bool wipe_;
    drop_report report_;
    mutable std::mutex lock_;
    std::condition_variable wake_, finished_;
    std::deque<std::string> queue_;
    std::uint64_t dropped_ = 0, unreported_ = 0;
    bool closing_ = false, done_ = false, broken_ = false;
    bool idle_ = false; // the thread waits for lines
    std::thread thread_;
};

} // namespace murl
