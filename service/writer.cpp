#include "service/writer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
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
constexpr std::chrono::milliseconds writable_wait{1000};
// A write waits for room in steps this long, and looks for a stop between
// them.
constexpr int room_step_ms = 50;
// The service events that a stop leaves go out with the closing line, in
// the same write of at most PIPE_BUF bytes.
constexpr std::size_t notice_room = PIPE_BUF / 2;

// A regular file or a device such as /dev/null, which takes a write at
// once or fails it: no exit can cut one short.
bool never_waits(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && !isatty(fd)));
}

bool nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// A ring's share of the capacity, and what is left of it for the locked
// queue.
std::size_t ring_share(std::size_t capacity, std::size_t loops)
{
    return std::max<std::size_t>(1, capacity / (loops + 1));
}

std::size_t locked_share(std::size_t capacity, std::size_t loops)
{
    std::size_t rings = loops * ring_share(capacity, loops);
    return capacity > rings ? capacity - rings : 1;
}

std::size_t flood_share(std::size_t capacity)
{
    return std::min(capacity, std::max<std::size_t>(1, capacity / 4));
}

std::int64_t stamp_now()
{
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

// The line that a merge takes next: the earliest pushed of each source's
// first.
struct pending {
    std::int64_t stamp;
    std::size_t source;
};
bool later(const pending& a, const pending& b)
{
    return a.stamp > b.stamp;
}

std::string_view line_of(const std::string& bytes, const std::vector<std::size_t>& ends, std::size_t i)
{
    std::size_t begin = i ? ends[i - 1] : 0;
    return std::string_view(bytes).substr(begin, ends[i] - begin);
}

} // namespace

// One loop's lines on their way to the writer thread. The loop alone
// moves `head` and fills the slots before it; the writer alone takes them,
// wipes them where it must and moves `tail`. Each index sits on a cache
// line of its own: the loop reads `tail` only when its last look at it
// says the ring is full, and the writer reads `head` once a batch.
struct line_writer::ring {
    // A line's copy, in a buffer that grows only while it holds nothing:
    // the writer has wiped whatever it held before.
    struct slot {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0, room = 0;
        std::int64_t stamp = 0;

        void hold(std::string_view line)
        {
            if (line.size() > room) {
                room = (std::max<std::size_t>(line.size(), 128) + 63) / 64 * 64;
                bytes = std::make_unique<char[]>(room); // zeroed, as rings_wiped expects
            }
            std::memcpy(bytes.get(), line.data(), line.size());
            size = line.size();
        }
        std::string_view text() const { return {bytes.get(), size}; }
    };

    explicit ring(std::size_t share)
        : limit(share), flood_limit(flood_share(share)), mask(std::bit_ceil(share) - 1), slots(mask + 1)
    {
    }

    // The loop's side: false when the line finds no room in its share.
    bool put(std::string_view line, line_class kind)
    {
        std::uint64_t at = head.load(std::memory_order_relaxed);
        std::size_t room = kind == line_class::flood ? flood_limit : limit;
        if (at - seen_tail >= room) {
            seen_tail = tail.load(std::memory_order_acquire);
            if (at - seen_tail >= room)
                return false;
        }
        slot& s = slots[at & mask];
        s.hold(line);
        s.stamp = stamp_now();
        // seq_cst rather than release, for line_writer::wake_if_idle: on
        // x86 a store that is also a full barrier costs less than a fence.
        head.store(at + 1, std::memory_order_seq_cst);
        return true;
    }

    // The writer's side, under the writer's lock: what waits, and giving
    // the slots up to `to` back to the loop.
    std::uint64_t first() const { return tail.load(std::memory_order_relaxed); }
    std::uint64_t end() const { return head.load(std::memory_order_acquire); }
    slot& at(std::uint64_t i) { return slots[i & mask]; }
    void release(std::uint64_t to, bool wipe)
    {
        for (std::uint64_t i = first(); i < to; ++i) {
            slot& s = at(i);
            if (wipe && s.size)
                OPENSSL_cleanse(s.bytes.get(), s.size);
            s.size = 0;
        }
        tail.store(to, std::memory_order_release);
    }

    alignas(64) std::atomic<std::uint64_t> head{0};
    std::uint64_t seen_tail = 0; // the loop's last look at `tail`
    alignas(64) std::atomic<std::uint64_t> tail{0};
    alignas(64) const std::size_t limit, flood_limit;
    const std::uint64_t mask;
    std::vector<slot> slots;
};

std::string reasons_text(const drop_counts& c, bool at_exit)
{
    // Appended, not joined with operator+ on a literal: g++ 12 at -O3 takes
    // that for overlapping copies (-Wrestrict).
    std::string text = "(";
    text.append(std::to_string(c.queue_full)).append(" queue full, ");
    text.append(std::to_string(c.write_failed)).append(" write failed");
    if (at_exit)
        text.append(", ").append(std::to_string(c.left_at_exit)).append(" left at exit");
    return text.append(")");
}

std::size_t piece_end(const std::vector<std::size_t>& ends, std::size_t at, std::size_t limit)
{
    auto past = std::upper_bound(ends.begin(), ends.end(), at + limit);
    if (past != ends.begin() && *(past - 1) > at)
        return *(past - 1);
    return at + limit; // a slice of a line longer than the limit, which ends beyond it
}

line_writer::line_writer(int fd, std::size_t capacity, bool wipe, drop_report report, std::size_t loops)
    : fd_(fd), capacity_(loops ? locked_share(capacity, loops) : capacity), flood_capacity_(flood_share(capacity_)),
      wipe_(wipe), report_(std::move(report)), piece_limit_(never_waits(fd) ? chunk_bytes : PIPE_BUF),
      poll_first_(piece_limit_ == PIPE_BUF)
{
    for (std::size_t i = 0; i < loops; ++i)
        rings_.push_back(std::make_unique<ring>(ring_share(capacity, loops)));
    thread_ = std::thread([this] { run(); });
}

// Only reached after a close that finished, or without one at all (an
// early return during start-up), when the thread is joined here.
line_writer::~line_writer()
{
    {
        std::lock_guard lock(lock_);
        closing_ = true;
        refusing_.store(true, std::memory_order_release);
        wake_.notify_one();
    }
    if (thread_.joinable())
        thread_.join();
    std::lock_guard lock(lock_);
    for (chunk& c : queue_)
        discard(c);
    for (auto& r : rings_)
        r->release(r->end(), wipe_);
}

bool line_writer::push(std::string_view line, line_class kind)
{
    std::lock_guard lock(lock_);
    std::size_t room = kind == line_class::flood ? flood_capacity_ : capacity_;
    if (queued_ >= room || closing_) {
        lost(drop_reason::queue_full, 1);
        return false;
    }
    queue_line(line);
    if (idle_.load(std::memory_order_relaxed)) // a busy writer takes the line with its next batch
        wake_.notify_one();
    return true;
}

bool line_writer::push(std::size_t loop, std::string_view line, line_class kind)
{
    if (loop >= rings_.size())
        return push(line, kind);
    if (refusing_.load(std::memory_order_acquire) || !rings_[loop]->put(line, kind)) {
        std::lock_guard lock(lock_);
        lost(drop_reason::queue_full, 1);
        return false;
    }
    wake_if_idle();
    return true;
}

// The loop's store of its ring's head and this load are seq_cst, and the
// thread sets idle_ before a seq_cst fence and then looks at the rings:
// one of the two sees the other's store, so that a line never waits for a
// thread that sleeps.
void line_writer::wake_if_idle()
{
    if (idle_.load(std::memory_order_seq_cst)) {
        std::lock_guard lock(lock_);
        wake_.notify_one();
    }
}

void line_writer::push_always(std::string_view line)
{
    std::lock_guard lock(lock_);
    queue_line(line);
    queue_.back().notices.push_back(queue_.back().ends.size() - 1);
    wake_.notify_one();
}

void line_writer::queue_line(std::string_view line)
{
    append(queue_, line);
    queue_.back().stamps.push_back(stamp_now());
    ++queued_;
}

void line_writer::append(std::deque<chunk>& to, std::string_view line)
{
    if (to.empty() || to.back().bytes.capacity() - to.back().bytes.size() < line.size()) {
        chunk c;
        if (!spare_.empty() && line.size() <= chunk_bytes) {
            c = std::move(spare_.back());
            spare_.pop_back();
        } else {
            c.bytes.reserve(std::max(chunk_bytes, line.size()));
        }
        to.push_back(std::move(c));
    }
    chunk& c = to.back();
    c.bytes.append(line);
    c.ends.push_back(c.bytes.size());
}

bool line_writer::rings_hold_lines() const
{
    for (const auto& r : rings_)
        if (r->end() != r->first())
            return true;
    return false;
}

// Everything waiting, the locked queue's first: a line that a loop had
// pushed before a service event was queued is in its ring by then.
std::size_t line_writer::gather(std::deque<chunk>& batch)
{
    std::deque<chunk> locked;
    locked.swap(queue_);
    std::size_t lines = queued_;
    queued_ = 0;
    if (rings_.empty()) {
        batch.swap(locked);
        return lines;
    }
    lines += merge(locked, batch);
    for (chunk& c : locked) {
        discard(c);
        if (spare_.size() < spare_chunks)
            spare_.push_back(std::move(c));
    }
    return lines;
}

// The lines of the locked queue and of every ring into `batch`, by the time
// each was pushed at; each source is in that order already. The rings'
// slots go back to their loops, wiped. Returns the rings' lines.
std::size_t line_writer::merge(std::deque<chunk>& locked, std::deque<chunk>& batch)
{
    std::vector<std::uint64_t> next(rings_.size()), end(rings_.size());
    std::vector<pending> heads;
    std::size_t taken = 0, chunk_at = 0, line_at = 0; // the locked queue's next line
    for (std::size_t i = 0; i < rings_.size(); ++i) {
        next[i] = rings_[i]->first();
        end[i] = rings_[i]->end();
        taken += end[i] - next[i];
        if (next[i] != end[i])
            heads.push_back({rings_[i]->at(next[i]).stamp, i});
    }
    if (!locked.empty())
        heads.push_back({locked.front().stamps.front(), rings_.size()});
    auto add = [&heads](std::int64_t stamp, std::size_t source) {
        heads.push_back({stamp, source});
        std::push_heap(heads.begin(), heads.end(), later);
    };
    std::make_heap(heads.begin(), heads.end(), later);
    while (!heads.empty()) {
        std::pop_heap(heads.begin(), heads.end(), later);
        std::size_t from = heads.back().source;
        heads.pop_back();
        if (from < rings_.size()) {
            append(batch, rings_[from]->at(next[from]).text());
            if (++next[from] != end[from])
                add(rings_[from]->at(next[from]).stamp, from);
            continue;
        }
        const chunk& c = locked[chunk_at];
        append(batch, line_of(c.bytes, c.ends, line_at));
        if (std::binary_search(c.notices.begin(), c.notices.end(), line_at))
            batch.back().notices.push_back(batch.back().ends.size() - 1);
        if (++line_at == c.ends.size()) {
            ++chunk_at;
            line_at = 0;
        }
        if (chunk_at < locked.size())
            add(locked[chunk_at].stamps[line_at], from);
    }
    for (std::size_t i = 0; i < rings_.size(); ++i)
        rings_[i]->release(end[i], wipe_);
    return taken;
}

// What waits in the rings counts as left at exit, wiped.
void line_writer::leave_rings()
{
    for (auto& r : rings_) {
        std::uint64_t to = r->end();
        dropped_.left_at_exit += to - r->first();
        r->release(to, wipe_);
    }
}

bool line_writer::rings_wiped() const
{
    std::lock_guard lock(lock_);
    for (const auto& r : rings_) {
        for (std::uint64_t i = 0; i < r->slots.size(); ++i) {
            const ring::slot& s = r->slots[i];
            if (((i - r->first()) & r->mask) < r->end() - r->first())
                continue; // not taken yet
            if (std::any_of(s.bytes.get(), s.bytes.get() + s.room, [](char b) { return b != 0; }))
                return false;
        }
    }
    return true;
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
    c.notices.clear();
    c.stamps.clear();
}

// Takes everything queued at once, so that a busy log costs one write per
// interval rather than one per line.
void line_writer::run()
{
    std::unique_lock lock(lock_);
    bool quiet = true; // the last interval brought no line
    while (stop_ == keep_on) {
        if (quiet) {
            idle_.store(true, std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_seq_cst); // see wake_if_idle
            wake_.wait(lock, [this] { return closing_ || !queue_.empty() || rings_hold_lines(); });
            idle_.store(false, std::memory_order_relaxed);
        }
        // Lets a busy service's lines gather. While they keep coming the
        // thread waits out the next interval rather than to be woken, so
        // that no loop's push has to wake it; only a close cuts it short.
        wake_.wait_for(lock, gather_interval, [this] { return closing_; });
        quiet = queue_.empty() && !rings_hold_lines();
        if (quiet && closing_)
            break;
        if (!quiet)
            write_batch(lock);
    }
    for (chunk& c : queue_) {
        if (!given_up_)
            leave(c, 0);
        discard(c);
    }
    queue_.clear();
    queued_ = 0;
    if (!given_up_)
        leave_rings();
    done_ = true;
    finished_.notify_all();
}

// The chunks leave the queue under the lock and are written after it, so
// that the loops pushing meanwhile never wait for the stream.
void line_writer::write_batch(std::unique_lock<std::mutex>& lock)
{
    std::deque<chunk> batch;
    in_batch_ = gather(batch);
    lock.unlock();
    std::size_t at = 0, sent = 0;
    write_end end = write_chunks(batch, at, sent);
    lock.lock();
    std::size_t failed = 0;
    for (std::size_t i = at; i < batch.size() && !given_up_; ++i) {
        std::size_t from = i == at ? sent : 0;
        if (end == write_end::stopped)
            leave(batch[i], from);
        else if (end == write_end::failed)
            failed += batch[i].ends.size() - from;
    }
    for (chunk& c : batch) {
        discard(c);
        if (spare_.size() < spare_chunks)
            spare_.push_back(std::move(c));
    }
    in_batch_ = 0;
    failing_ = failed > 0;
    if (failing_)
        lost(drop_reason::write_failed, failed);
    if (queue_.empty() && !rings_hold_lines() && unreported_.total() > 0 && report_ && !closing_ && !failing_) {
        drop_counts n = unreported_;
        unreported_ = {};
        lock.unlock();
        report_(n);
        lock.lock();
    }
}

// One failed write a batch: the rest of it is lost with it (a line cut
// short by the failure is one lost too), and the next batch tries again.
line_writer::write_end line_writer::write_chunks(std::deque<chunk>& batch, std::size_t& chunk_at, std::size_t& lines)
{
    for (chunk_at = 0; chunk_at < batch.size(); ++chunk_at) {
        lines = 0;
        write_end end = write_chunk(batch[chunk_at], lines);
        if (end != write_end::whole)
            return end;
    }
    lines = 0;
    return write_end::whole;
}

// Piece by piece, each ending on a line's end unless the line is longer
// than a piece: a stop at the end of a line comes between pieces, never
// inside a line; only a stop at once may cut a long line.
line_writer::write_end line_writer::write_chunk(const chunk& c, std::size_t& lines)
{
    // A line that an earlier failure cut short ends here, before the next.
    if (mid_line_ && write_piece("\n", 1, true) != write_end::whole)
        return write_end::failed;
    mid_line_ = false;
    for (std::size_t at = 0; at < c.bytes.size();) {
        bool line_start = at == 0 || (lines > 0 && c.ends[lines - 1] == at);
        std::size_t end = piece_end(c.ends, at, piece_limit_);
        write_end e = write_piece(c.bytes.data() + at, end - at, line_start);
        if (e != write_end::whole)
            return e; // mid_line_ says whether the stream holds part of the line
        std::size_t before = lines;
        while (lines < c.ends.size() && c.ends[lines] <= end)
            ++lines;
        in_batch_ -= lines - before;
        mid_line_ = lines == 0 || c.ends[lines - 1] != end;
        at = end;
    }
    return write_end::whole;
}

// Where a write could block it waits for room first, so that a stop finds
// the thread between its waits, never inside a write.
line_writer::write_end line_writer::write_piece(const char* data, std::size_t size, bool line_start)
{
    std::size_t done = 0;
    bool wait = poll_first_;
    clock_type::time_point quiet_since = clock_type::now();
    while (done < size) {
        stop_level stops_at = line_start && done == 0 ? at_line_end : at_once;
        write_end room = stop_ >= stops_at ? write_end::stopped
            : wait                         ? wait_room(stops_at, quiet_since)
                                           : write_end::whole;
        if (room != write_end::whole) {
            mid_line_ = mid_line_ || done > 0;
            return room;
        }
        ssize_t n = ::write(fd_, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            quiet_since = clock_type::now();
            last_progress_ = quiet_since.time_since_epoch().count();
            wait = poll_first_;
            continue;
        }
        wait = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (wait || (n < 0 && errno == EINTR))
            continue;
        mid_line_ = mid_line_ || done > 0;
        return write_end::failed; // full disk, closed pipe, closed descriptor
    }
    return write_end::whole;
}

// whole: there is room (or a failure that the write will name). A stream
// left non-blocking fails once it has taken nothing for a while; a blocking
// one is waited for as a blocking write would, until a stop.
line_writer::write_end line_writer::wait_room(stop_level stops_at, clock_type::time_point quiet_since)
{
    for (;;) {
        if (stop_ >= stops_at)
            return write_end::stopped;
        pollfd p{fd_, POLLOUT, 0};
        int ready = poll(&p, 1, room_step_ms);
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return write_end::whole;
        if (clock_type::now() - quiet_since >= writable_wait && nonblocking(fd_))
            return write_end::failed;
    }
}

// The lines of `c` from `from_line` on count as left at exit, but for
// service events, which go with the closing line while they fit (not one
// that the stream holds the first part of).
void line_writer::leave(chunk& c, std::size_t from_line)
{
    for (std::size_t i = from_line; i < c.ends.size(); ++i) {
        std::string_view line = line_of(c.bytes, c.ends, i);
        bool notice = !(i == from_line && mid_line_) && std::binary_search(c.notices.begin(), c.notices.end(), i);
        if (notice && left_notices_.size() + line.size() <= notice_room)
            left_notices_.append(line);
        else
            ++dropped_.left_at_exit;
    }
}

void line_writer::begin_close()
{
    std::lock_guard lock(lock_);
    closing_ = true;
    refusing_.store(true, std::memory_order_release);
    close_began_ = clock_type::now();
    wake_.notify_one();
}

close_end line_writer::finish_close(clock_type::time_point lines_until, std::chrono::milliseconds stall)
{
    std::unique_lock lock(lock_);
    stall_ = stall;
    if (!wait_written(lock, lines_until, stall, close_began_)) {
        stop_ = at_line_end;
        auto now = clock_type::now();
        if (!wait_written(lock, std::min(now, lines_until) + stall, stall, now)) {
            stop_ = at_once; // a long line that the stream stopped taking
            finished_.wait_for(lock, std::chrono::milliseconds(2 * room_step_ms), [this] { return done_; });
        }
    }
    if (!done_)
        return give_up();
    lock.unlock();
    if (thread_.joinable())
        thread_.join();
    return stop_ == keep_on ? close_end::written : close_end::cut;
}

close_end line_writer::close(std::chrono::milliseconds grace)
{
    begin_close();
    return finish_close(clock_type::now() + grace, grace);
}

line_writer::clock_type::time_point line_writer::quiet_from(clock_type::time_point since) const
{
    return std::max(since, clock_type::time_point(clock_type::duration(last_progress_.load())));
}

// Until the thread is done, while the stream takes bytes: up to `until`,
// or until it has taken none for `stall` since `since` or its last byte.
bool line_writer::wait_written(std::unique_lock<std::mutex>& lock, clock_type::time_point until,
                               std::chrono::milliseconds stall, clock_type::time_point since)
{
    for (;;) {
        if (finished_.wait_until(lock, std::min(until, quiet_from(since) + stall), [this] { return done_; }))
            return true;
        auto now = clock_type::now();
        if (now >= until || now >= quiet_from(since) + stall)
            return false;
    }
}

// The thread is inside a write that has not returned (a stream shared with
// another writer filled the room it waited for): what it holds and what is
// queued count as left, though its write may still land before the exit.
close_end line_writer::give_up()
{
    given_up_ = true;
    dropped_.left_at_exit += in_batch_;
    for (chunk& c : queue_) {
        leave(c, 0);
        discard(c);
    }
    queue_.clear();
    queued_ = 0;
    leave_rings();
    if (thread_.joinable())
        thread_.detach();
    return close_end::stuck;
}

bool line_writer::write_last(std::string_view line, clock_type::time_point until)
{
    std::string text;
    {
        std::lock_guard lock(lock_);
        // Appended, not assigned from a literal: g++ 12 at -O3 takes that
        // for overlapping copies (-Wrestrict).
        if (mid_line_)
            text.push_back('\n'); // ends the part of a line that a stop cut
        text.append(left_notices_);
        left_notices_.clear();
        until = std::min(until, quiet_from(close_began_) + stall_);
    }
    text.append(line);
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - clock_type::now()).count();
    pollfd p{fd_, POLLOUT, 0};
    if (poll_first_ && poll(&p, 1, static_cast<int>(std::max<decltype(wait)>(0, wait))) <= 0)
        return false;
    return ::write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

} // namespace murl
