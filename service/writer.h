// Lines for a standard stream, written by a thread of their own so that a
// stream nobody reads never stalls an event loop. Every line lost is
// counted, and a stream whose write failed is tried again with the next
// batch, so that one that comes back (a disk with room again, a reader
// again on a FIFO) is written to again.
//
// Each event loop hands its lines over through a ring of its own, which
// that loop fills and the writer thread empties: a loop's push takes no
// lock and writes nothing that another loop writes, so that the log costs
// a loop the same however many loops there are. Service events and the
// lines of other threads (the main thread's at start-up, say) go through
// one queue under a lock. The writer takes from all of them at once, in
// the order of the steady-clock time each line was pushed at.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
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
    // Still queued when the stream's time at exit ran out: no reason of the
    // metrics, which are gone by then.
    std::uint64_t left_at_exit = 0;
    std::uint64_t total() const { return queue_full + write_failed + left_at_exit; }
    void add(drop_reason why, std::uint64_t n) { (why == drop_reason::queue_full ? queue_full : write_failed) += n; }
};

// "(Q queue full, W write failed)", with ", L left at exit" before the
// parenthesis for the totals at exit.
std::string reasons_text(const drop_counts& c, bool at_exit = false);

// Where the next write of a buffer of lines ends, from `at`: after as many
// whole lines as fit in `limit` bytes, or, when the line at `at` is longer
// than that, after its next `limit` bytes. `ends` holds where each line
// ends, ascending; `at` lies before the last one.
std::size_t piece_end(const std::vector<std::size_t>& ends, std::size_t at, std::size_t limit);

// How a close ended: every line written (or counted as lost); the rest
// counted as left at exit, the thread stopped and joined; or the thread
// still inside a write that does not return, which the process exit ends.
enum class close_end { written, cut, stuck };

// Which lines a flood may crowd out. Refusals, evictions and failed
// exchanges (and their summaries) come by the thousand when a service is
// attacked; the record that operators rely on, each exchange's line with
// its verifier, must still find room (the outcome table says which is
// which). So flood lines enter only while the queue (an event loop's
// share of it) is at most a quarter full: they never hold more than that,
// and the other three quarters are always there for the record.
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

    // At most `capacity` lines wait in all: each of the `loops` rings holds
    // capacity / (loops + 1) of them (at least one), the locked queue the
    // rest, and the flood share holds for each. `wipe` clears each line's
    // memory once written or dropped (for secrets).
    line_writer(int fd, std::size_t capacity, bool wipe, drop_report report, std::size_t loops = 0);
    ~line_writer();
    line_writer(const line_writer&) = delete;
    line_writer& operator=(const line_writer&) = delete;

    // Never blocks on the stream: false (and counted) when the queue is
    // full, or for a flood line past its share. The line is copied; the
    // caller's buffer stays the caller's (to wipe, for secrets). Through
    // the locked queue, from any thread.
    bool push(std::string_view line, line_class kind = line_class::record);
    // The same through loop `loop`'s ring, from that loop's thread only (a
    // ring has one producer); any_thread, or a loop past the rings, takes
    // the locked queue.
    static constexpr std::size_t any_thread = static_cast<std::size_t>(-1);
    bool push(std::size_t loop, std::string_view line, line_class kind = line_class::record);
    // Queued even when full: for the few lines of start-up and shut-down.
    void push_always(std::string_view line);

    drop_counts dropped() const;
    // Whether every byte that a ring's slots held of lines the writer has
    // taken or discarded is zero again: wipe's promise, for the tests, while
    // no loop pushes.
    bool rings_wiped() const;
    // From now on every drop goes to `sink` too, starting with those so
    // far; an empty one stops that (before the sink's owner goes).
    void count_drops(drop_sink sink);

    // A close in two steps, so that several writers take their time at once:
    // begin_close lets the thread write out what is queued, and
    // finish_close (after it) waits for that while the stream takes bytes,
    // until `lines_until`, or sooner once it has taken nothing for `stall`.
    // Then the thread stops at the end of the line under way (a line longer
    // than a piece gets up to `stall` more, past `lines_until` at most,
    // while the stream takes it; then it is cut), and what is still queued
    // counts as left at exit. After `stuck` the writer must not be
    // destroyed: its thread is left in the write, to the process exit.
    void begin_close();
    close_end finish_close(std::chrono::steady_clock::time_point lines_until, std::chrono::milliseconds stall);
    // Both, with `grace` as either time.
    close_end close(std::chrono::milliseconds grace);
    // After a close: the service events that were left, then `line`, in one
    // write that never blocks. It waits for room at most until the stream
    // has taken nothing for the close's `stall` (or `until`, if sooner).
    // Not counted when it fails: it is the line that gives the totals.
    bool write_last(std::string_view line, std::chrono::steady_clock::time_point until);

private:
    // Lines packed one after another into a buffer reserved once and never
    // grown past it (a reallocation would leave copies of secret lines in
    // freed memory): queueing a line is a copy, and a chunk is written as
    // it lies.
    struct chunk {
        std::string bytes;
        std::vector<std::size_t> ends;    // where each line ends in `bytes`
        std::vector<std::size_t> notices; // which lines came from push_always, ascending
        std::vector<std::int64_t> stamps; // when each line was pushed, in the locked queue
    };
    struct ring; // writer.cpp
    enum class write_end { whole, failed, stopped };
    enum stop_level : int { keep_on, at_line_end, at_once };
    using clock_type = std::chrono::steady_clock;

    void run();
    void queue_line(std::string_view line);                    // with the lock held
    void append(std::deque<chunk>& to, std::string_view line); // with the lock held
    bool rings_hold_lines() const;                             // with the lock held
    std::size_t gather(std::deque<chunk>& batch);              // with the lock held
    std::size_t merge(std::deque<chunk>& locked, std::deque<chunk>& batch);
    void wake_if_idle();
    void leave_rings(); // with the lock held
    void write_batch(std::unique_lock<std::mutex>& lock);
    // The lines sent whole from the first chunk on, until the end, a
    // failure or a stop.
    write_end write_chunks(std::deque<chunk>& batch, std::size_t& chunk_at, std::size_t& lines);
    write_end write_chunk(const chunk& c, std::size_t& lines);
    write_end write_piece(const char* data, std::size_t size, bool line_start);
    write_end wait_room(stop_level stops_at, clock_type::time_point quiet_since);
    void leave(chunk& c, std::size_t from_line); // with the lock held
    bool wait_written(std::unique_lock<std::mutex>& lock, clock_type::time_point until, std::chrono::milliseconds stall,
                      clock_type::time_point since);
    close_end give_up(); // with the lock held
    clock_type::time_point quiet_from(clock_type::time_point since) const;
    void discard(chunk& c) const;
    void lost(drop_reason why, std::uint64_t n); // with the lock held

    int fd_;
    std::size_t capacity_;       // the locked queue's share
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
    std::vector<std::unique_ptr<ring>> rings_;
    // What every loop's push reads, on a line that only a sleep, a wake-up
    // and a close write.
    alignas(64) std::atomic<bool> idle_{false}; // the thread waits for lines
    std::atomic<bool> refusing_{false};         // closing_, for the rings' pushes
    // Pipes, sockets and terminals take at most PIPE_BUF bytes a write,
    // which no exit can cut; files and /dev/null take a chunk.
    std::size_t piece_limit_;
    bool poll_first_; // a write must not block: a stop could not reach it there
    alignas(64) std::atomic<int> stop_{keep_on};
    std::atomic<clock_type::rep> last_progress_{0}; // when the stream last took a byte
    std::atomic<std::size_t> in_batch_{0};          // lines of the batch under way not sent yet
    std::atomic<bool> mid_line_{false};             // the stream holds the first part of a line
    std::chrono::milliseconds stall_{0};
    clock_type::time_point close_began_{};
    bool given_up_ = false;    // a stuck thread's lines were counted for it
    std::string left_notices_; // service events that a stop left, for write_last
    std::thread thread_;
};

} // namespace murl
