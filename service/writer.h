// Lines for a standard stream, written by a thread of their own so that a
// stream nobody reads never stalls an event loop. Every line lost is
// counted, and a stream whose write failed is tried again with the next
// batch, so that one that comes back (a disk with room again, a reader
// again on a FIFO) is written to again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace murl {

// Why a line was lost: the queue was full when it came, or the write that
// carried it failed (a full disk, a closed pipe).
enum class drop_reason { queue_full, write_failed };
// The reasons' names, in the enum's order: "queue_full", "write_failed".
constexpr std::string_view drop_reason_names[] = {"queue_full", "write_failed"};

struct drop_counts {
    std::uint64_t queue_full = 0, write_failed = 0;
    std::uint64_t total() const { return queue_full + write_failed; }
    void add(drop_reason why, std::uint64_t n) { (why == drop_reason::queue_full ? queue_full : write_failed) += n; }
};

// "(Q queue full, W write failed)"
std::string reasons_text(const drop_counts& c);

// Which lines a flood may crowd out. Refusals, evictions and failed
// exchanges (and their summaries) come by the thousand when a service is
// attacked; the record that operators rely on, each exchange's line with
// its verifier, must still find room (the outcome table says which is
// which). So flood lines enter only while the queue is at most a
// quarter full: they never hold more than that share, and the other three
// quarters are always there for the record.
enum class line_class { record, flood };

class line_writer {
public:
    // Called on the writer thread once the queue has emptied after lines
    // were dropped and a batch has been written whole again (a report into
    // a stream that fails would only be lost, and counted, and reported),
    // with the drops since the last call.
    using drop_report = std::function<void(const drop_counts& dropped)>;
    // Told of each line as it is lost, by whichever thread loses it (an
    // event loop's push or the writer's own), under the writer's lock: it
    // must be quick and must not push.
    using drop_sink = std::function<void(drop_reason, std::uint64_t lines)>;

    // At most `capacity` lines wait; `wipe` clears each line's memory once
    // written or dropped (for secrets).
    line_writer(int fd, std::size_t capacity, bool wipe, drop_report report);
    ~line_writer();
    line_writer(const line_writer&) = delete;
    line_writer& operator=(const line_writer&) = delete;

    // Never blocks on the stream: false (and counted) when the queue is
    // full, or for a flood line past its share. The line is copied; the
    // caller's buffer stays the caller's (to wipe, for secrets).
    bool push(std::string_view line, line_class kind = line_class::record);
    // Queued even when full: for the few lines of start-up and shut-down.
    void push_always(std::string_view line);

    drop_counts dropped() const;
    // From now on every drop goes to `sink` too, starting with those so
    // far; an empty one stops that (before the sink's owner goes).
    void count_drops(drop_sink sink);

    // Lets the thread write what is queued for up to `grace`. True when it
    // finished; false when the stream is stuck, in which case the thread is
    // left blocked in its write and the writer must not be destroyed (the
    // process exit ends both).
    bool close(std::chrono::milliseconds grace);

private:
    // Lines packed one after another into a buffer reserved once and never
    // grown past it (a reallocation would leave copies of secret lines in
    // freed memory): queueing a line is a copy, and a chunk is written as
    // it lies.
    struct chunk {
        std::string bytes;
        std::vector<std::size_t> ends; // where each line ends in `bytes`
    };

    void run();
    void append(std::string_view line); // with the lock held
    void write_batch(std::unique_lock<std::mutex>& lock);
    std::size_t write_chunks(std::deque<chunk>& batch);
    std::size_t write_out(const std::string& bytes);
    void discard(chunk& c) const;
    void lost(drop_reason why, std::uint64_t n); // with the lock held

    int fd_;
    std::size_t capacity_;
    std::size_t flood_capacity_; // the queue's length up to which flood lines still enter
    bool wipe_;
    drop_report report_;
    mutable std::mutex lock_;
    std::condition_variable wake_, finished_;
    std::deque<chunk> queue_;
    std::size_t queued_ = 0;   // lines in queue_
    std::vector<chunk> spare_; // written chunks, emptied, kept for reuse
    drop_counts dropped_, unreported_;
    drop_sink sink_;
    bool closing_ = false, done_ = false;
    bool failing_ = false; // the last batch was not written whole
    bool idle_ = false; // the thread waits for lines
    std::thread thread_;
};

} // namespace murl
