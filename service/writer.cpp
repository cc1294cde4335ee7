#include "writer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace murl {

namespace {

constexpr std::size_t batch_limit = 65536;
constexpr std::size_t max_line = 4096;

} // namespace

line_writer::line_writer(int fd, std::size_t capacity, bool wipe, drop_report report)
    : fd_(fd), capacity_(capacity), wipe_(wipe), report_(std::move(report))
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

bool line_writer::push(std::string line)
{
    {
        std::lock_guard lock(lock_);
        if (queue_.size() < capacity_ && !closing_) {
            queue_.push_back(std::move(line));
            if (idle_) // a busy writer takes the line with its next batch
                wake_.notify_one();
            return true;
        }
        ++dropped_;
        ++unreported_;
    }
    discard(line);
    return false;
}

void line_writer::push_always(std::string line)
{
    std::lock_guard lock(lock_);
    queue_.push_back(std::move(line));
    wake_.notify_one();
}

std::uint64_t line_writer::dropped_total() const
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
        write_lines(lines, size);
        lock.lock();
        if (queue_.empty() && unreported_ > 0 && report_ && !closing_) {
            std::uint64_t n = unreported_;
            unreported_ = 0;
            lock.unlock();
            report_(n);
            lock.lock();
        }
    }
    done_ = true;
    finished_.notify_all();
}

// Reserved up front: a batch that grew by reallocation would leave copies
// of secret lines behind in freed memory.
void line_writer::write_lines(std::vector<std::string>& lines, std::size_t size)
{
    std::string batch;
    batch.reserve(size);
    for (std::string& line : lines) {
        batch += line;
        discard(line);
    }
    std::size_t at = 0;
    while (!broken_ && at < batch.size()) {
        ssize_t n = ::write(fd_, batch.data() + at, batch.size() - at);
        if (n > 0)
            at += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR)
            broken_ = true; // closed pipe, closed descriptor, full disk: nothing more gets through
    }
    discard(batch);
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
