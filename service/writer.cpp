#include "writer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace murl {

namespace {

constexpr std::size_t chunk_bytes = 32768;
constexpr std::size_t spare_chunks = 4;
// How long a busy service's lines gather before a write: about a hundred
// writes a second, each a wake-up of the stream's reader (the journal).
constexpr std::chrono::milliseconds gather_interval{10};
// A stream left non-blocking by whoever set it up gets this long to take
// more bytes before the batch counts as lost.
constexpr int writable_wait_ms = 1000;

} // namespace

std::string reasons_text(const drop_counts& c)
{
    // Appended, not joined with operator+ on a literal: g++ 12 at -O3 takes
    // that for overlapping copies (-Wrestrict).
    std::string text = "(";
    text.append(std::to_string(c.queue_full)).append(" queue full, ");
    text.append(std::to_string(c.write_failed)).append(" write failed)");
    return text;
}

line_writer::line_writer(int fd, std::size_t capacity, bool wipe, drop_report report)
    : fd_(fd), capacity_(capacity), flood_capacity_(std::max<std::size_t>(1, capacity / 4)), wipe_(wipe),
      report_(std::move(report))
{
    thread_ = std::thread([this] { run(); });
}

// Only reached after a close that finished, or without one at all (an
// early return during start-up), when the thread is joined here.
line_writer::~line_writer()
{
    {
        std::lock_guard lock(lock_);
        closing_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable())
        thread_.join();
    for (chunk& c : queue_)
        discard(c);
}

bool line_writer::push(std::string_view line, line_class kind)
{
    std::lock_guard lock(lock_);
    std::size_t room = kind == line_class::flood ? std::min(flood_capacity_, capacity_) : capacity_;
    if (queued_ >= room || closing_) {
        lost(drop_reason::queue_full, 1);
        return false;
    }
    append(line);
    if (idle_) // a busy writer takes the line with its next batch
        wake_.notify_one();
    return true;
}

void line_writer::push_always(std::string_view line)
{
    std::lock_guard lock(lock_);
    append(line);
    wake_.notify_one();
}

void line_writer::append(std::string_view line)
{
    if (queue_.empty() || queue_.back().bytes.capacity() - queue_.back().bytes.size() < line.size()) {
        chunk c;
        if (!spare_.empty() && line.size() <= chunk_bytes) {
            c = std::move(spare_.back());
            spare_.pop_back();
        } else {
            c.bytes.reserve(std::max(chunk_bytes, line.size()));
        }
        queue_.push_back(std::move(c));
    }
    chunk& c = queue_.back();
    c.bytes.append(line);
    c.ends.push_back(c.bytes.size());
    ++queued_;
}

void line_writer::lost(drop_reason why, std::uint64_t n)
{
    dropped_.add(why, n);
    unreported_.add(why, n);
    if (sink_)
        sink_(why, n);
}

void line_writer::count_drops(drop_sink sink)
{
    std::lock_guard lock(lock_);
    sink_ = std::move(sink);
    if (!sink_)
        return;
    if (dropped_.queue_full)
        sink_(drop_reason::queue_full, dropped_.queue_full);
    if (dropped_.write_failed)
        sink_(drop_reason::write_failed, dropped_.write_failed);
}

drop_counts line_writer::dropped() const
{
    std::lock_guard lock(lock_);
    return dropped_;
}

void line_writer::discard(chunk& c) const
{
    if (wipe_ && !c.bytes.empty())
        OPENSSL_cleanse(c.bytes.data(), c.bytes.size());
    c.bytes.clear();
    c.ends.clear();
}

// Takes everything queued at once, so that a busy log costs one write per
// interval rather than one per line.
void line_writer::run()
{
    std::unique_lock lock(lock_);
    bool quiet = true; // the last interval brought no line
    for (;;) {
        if (quiet) {
            idle_ = true;
            wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            idle_ = false;
        }
        // Lets a busy service's lines gather. While they keep coming the
        // thread waits out the next interval rather than to be woken, so
        // that no loop's push has to wake it; only a close cuts it short.
        wake_.wait_for(lock, gather_interval, [this] { return closing_; });
        quiet = queue_.empty();
        if (quiet && closing_)
            break;
        if (!quiet)
            write_batch(lock);
    }
    done_ = true;
    finished_.notify_all();
}

// The chunks leave the queue under the lock and are written after it, so
// that the loops pushing meanwhile never wait for the stream.
void line_writer::write_batch(std::unique_lock<std::mutex>& lock)
{
    std::deque<chunk> batch;
    batch.swap(queue_);
    queued_ = 0;
    lock.unlock();
    std::size_t failed = write_chunks(batch);
    lock.lock();
    for (chunk& c : batch)
        if (spare_.size() < spare_chunks)
            spare_.push_back(std::move(c));
    failing_ = failed > 0;
    if (failing_)
        lost(drop_reason::write_failed, failed);
    if (queue_.empty() && unreported_.total() > 0 && report_ && !closing_ && !failing_) {
        drop_counts n = unreported_;
        unreported_ = {};
        lock.unlock();
        report_(n);
        lock.lock();
    }
}

// The number of lines lost: each one from the first that did not leave
// whole (a line cut short by the failure is one lost too). One failed write
// a batch: the rest of it is lost with it, and the next batch tries again.
std::size_t line_writer::write_chunks(std::deque<chunk>& batch)
{
    std::size_t failed = 0;
    for (chunk& c : batch) {
        if (failed == 0) {
            std::size_t written = write_out(c.bytes);
            failed = static_cast<std::size_t>(c.ends.end() - std::upper_bound(c.ends.begin(), c.ends.end(), written));
        } else {
            failed += c.ends.size();
        }
        discard(c);
    }
    return failed;
}

// The bytes that left before a failure.
std::size_t line_writer::write_out(const std::string& bytes)
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + at, bytes.size() - at);
        if (n > 0) {
            at += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        pollfd p{fd_, POLLOUT, 0};
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && poll(&p, 1, writable_wait_ms) == 1)
            continue;
        break; // full disk, closed pipe, closed descriptor, or a stream that took nothing for a second
    }
    return at;
}

bool line_writer::close(std::chrono::milliseconds grace)
{
    std::unique_lock lock(lock_);
    closing_ = true;
    wake_.notify_one();
    if (!finished_.wait_for(lock, grace, [this] { return done_; })) {
        if (thread_.joinable())
            thread_.detach();
        return false;
    }
    lock.unlock();
    if (thread_.joinable())
        thread_.join();
    return true;
}

} // namespace murl
