#include "writer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace murl {

namespace {

constexpr std::size_t batch_limit = 65536;
constexpr std::size_t max_line = 4096;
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
}

bool line_writer::push(std::string line, line_class kind)
{
    {
        std::lock_guard lock(lock_);
        std::size_t room = kind == line_class::flood ? std::min(flood_capacity_, capacity_) : capacity_;
        if (queue_.size() < room && !closing_) {
            queue_.push_back(std::move(line));
            if (idle_) // a busy writer takes the line with its next batch
                wake_.notify_one();
            return true;
        }
        lost(drop_reason::queue_full, 1);
    }
    discard(line);
    return false;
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

void line_writer::push_always(std::string line)
{
    std::lock_guard lock(lock_);
    queue_.push_back(std::move(line));
    wake_.notify_one();
}

drop_counts line_writer::dropped() const
{
    std::lock_guard lock(lock_);
    return dropped_;
}

void line_writer::discard(std::string& line) const
{
    if (wipe_ && !line.empty())
        OPENSSL_cleanse(line.data(), line.size());
    line.clear();
}

// Takes everything queued at once, so that a busy log costs one write per
// batch rather than one per line.
void line_writer::run()
{
    std::unique_lock lock(lock_);
    for (;;) {
        idle_ = true;
        wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        idle_ = false;
        if (queue_.empty())
            break;
        // Lets a busy service's lines gather, so that the loops wake this
        // thread about once a millisecond rather than once a line.
        if (!closing_) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lock.lock();
        }
        // The lines leave the queue under the lock (moves of their
        // buffers); the batch is joined and written after it, so that the
        // loops pushing meanwhile never wait for the copying.
        std::vector<std::string> lines;
        lines.reserve(std::min(queue_.size(), batch_limit / 32)); // lines are longer than 32 bytes
        std::size_t size = 0;
        while (!queue_.empty() && size < batch_limit
               && (lines.empty() || size + queue_.front().size() <= batch_limit + max_line)) {
            size += queue_.front().size();
            lines.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        lock.unlock();
        std::size_t failed = write_lines(lines, size);
        lock.lock();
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
    done_ = true;
    finished_.notify_all();
}

// Reserved up front: a batch that grew by reallocation would leave copies
// of secret lines behind in freed memory. The number of lines lost: each
// one from the first that did not leave whole (a line cut short by the
// failure is one lost too).
std::size_t line_writer::write_lines(std::vector<std::string>& lines, std::size_t size)
{
    std::string batch;
    batch.reserve(size);
    std::vector<std::size_t> ends; // where each line ends in the batch
    ends.reserve(lines.size());
    for (std::string& line : lines) {
        batch += line;
        ends.push_back(batch.size());
        discard(line);
    }
    std::size_t written = write_out(batch);
    discard(batch);
    return static_cast<std::size_t>(ends.end() - std::upper_bound(ends.begin(), ends.end(), written));
}

// The bytes that left before a failure. One try per batch: the next batch
// tries again, so a stream that fails costs one failed write a batch and
// never stops the writer for good.
std::size_t line_writer::write_out(const std::string& batch)
{
    std::size_t at = 0;
    while (at < batch.size()) {
        ssize_t n = ::write(fd_, batch.data() + at, batch.size() - at);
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
