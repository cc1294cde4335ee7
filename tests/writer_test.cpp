// The log writer's writes: the pieces a buffer of lines goes out in, and a
// close whose time runs out while a slow reader still takes the stream,
// which must leave whole lines only and count every line it did not write.
// Then the event loops' rings: every line of every producer out, each
// producer's in order; the capacity split between the rings and the locked
// queue, each with its flood share; drops counted exactly while the stream
// is stuck; and the slots of secret lines wiped.
#include "service/writer.h"
#include "tests/support/names.h"
#include "tests/support/paced_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace murl;

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

struct piece_case {
    const char* name;
    std::vector<std::size_t> lines; // each line's length, its newline included
    std::vector<std::size_t> pieces;
};

class Pieces : public testing::TestWithParam<piece_case> {};

// No piece is longer than PIPE_BUF, so that no exit can cut one short on a
// pipe; each ends where a line does, but for the slices of a line longer
// than that.
TEST_P(Pieces, EndOnLinesAndFitAPipeWrite)
{
    const piece_case& c = GetParam();
    std::vector<std::size_t> ends;
    std::size_t size = 0;
    for (std::size_t n : c.lines)
        ends.push_back(size += n);
    std::vector<std::size_t> pieces;
    for (std::size_t at = 0; at < size;) {
        std::size_t end = piece_end(ends, at, PIPE_BUF);
        ASSERT_GT(end, at);
        pieces.push_back(end - at);
        at = end;
    }
    EXPECT_EQ(pieces, c.pieces);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Pieces,
    testing::Values(piece_case{"short_lines_share_a_piece", {100, 200, 300}, {600}},
                    piece_case{"lines_that_fill_a_piece_exactly", {4000, 96, 1}, {4096, 1}},
                    piece_case{"lines_of_exactly_pipe_buf", {4096, 4096}, {4096, 4096}},
                    piece_case{"a_line_one_byte_longer", {4097}, {4096, 1}},
                    // The rest of a long line shares its piece with the lines after it.
                    piece_case{"a_long_line_between_short_ones", {100, 9000, 100}, {100, 4096, 4096, 908}},
                    piece_case{"many_short_lines", std::vector<std::size_t>(100, 100), {4000, 4000, 2000}}),
    by_name());

// A writer on a pipe whose reading end a paced reader takes.
class slow_pipe {
public:
    explicit slow_pipe(double bytes_per_second, int pipe_size = 0)
    {
        if (pipe2(fds_, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        if (pipe_size)
            fcntl(fds_[1], F_SETPIPE_SZ, pipe_size);
        if (bytes_per_second > 0)
            read_at(bytes_per_second);
    }
    ~slow_pipe()
    {
        close_write_end();
        reader_.reset();
        close(fds_[0]);
    }
    int write_end() const { return fds_[1]; }
    void read_at(double bytes_per_second) { reader_ = std::make_unique<paced_reader>(fds_[0], bytes_per_second); }
    // Without a paced reader: whether the pipe holds `n` bytes within 5 s.
    bool holds(int n) const
    {
        int queued = 0;
        for (int i = 0; i < 500 && queued < n; ++i) {
            if (ioctl(fds_[0], FIONREAD, &queued) != 0 || queued < n)
                std::this_thread::sleep_for(10ms);
        }
        return queued >= n;
    }
    // Without a paced reader: what the pipe holds now.
    std::string take()
    {
        std::string out;
        char buf[4096];
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
    // Everything the reader took, once the writing end is closed.
    std::string finish()
    {
        close_write_end();
        return reader_ ? reader_->finish() : take();
    }

private:
    void close_write_end()
    {
        if (fds_[1] >= 0)
            close(fds_[1]);
        fds_[1] = -1;
    }
    int fds_[2] = {-1, -1};
    std::unique_ptr<paced_reader> reader_;
};

// Line i of a run of lines of one length: its number, then filling.
std::string numbered_line(std::size_t i, std::size_t length)
{
    std::string line = std::to_string(i) + ' ';
    line.resize(length - 1, 'x');
    return line + '\n';
}

// The lines of `text`, the last one without its newline if it has none.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

struct stop_case {
    const char* name;
    std::size_t length; // of each line, its newline included
    int count;
};

class SlowReaderStop : public testing::TestWithParam<stop_case> {};

// The time runs out with most lines still queued and the reader taking
// 50 KB/s: what reached it is whole lines in order, a long one finished
// before the stop took effect; every other line counts as left at exit;
// the service event queued last goes out with the closing line, ahead of
// the lines left.
TEST_P(SlowReaderStop, LeavesWholeLinesAndCountsTheRest)
{
    const stop_case& c = GetParam();
    slow_pipe pipe(50000);
    auto w = std::make_unique<line_writer>(pipe.write_end(), 8192, false, nullptr);
    for (int i = 0; i < c.count; ++i)
        ASSERT_TRUE(w->push(numbered_line(static_cast<std::size_t>(i), c.length)));
    w->push_always("murld: drained, stopping\n");
    w->begin_close();
    EXPECT_EQ(w->finish_close(clock_type::now() + 300ms, 2s), close_end::cut);
    EXPECT_TRUE(w->write_last("murld: exiting\n", clock_type::now() + 5s));
    std::uint64_t left = w->dropped().left_at_exit;
    w.reset();
    std::string got = pipe.finish();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), '\n');
    std::vector<std::string> lines = lines_of(got);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "murld: exiting");
    EXPECT_EQ(lines[lines.size() - 2], "murld: drained, stopping");
    std::size_t written = lines.size() - 2;
    for (std::size_t i = 0; i < written; ++i)
        ASSERT_EQ(lines[i] + '\n', numbered_line(i, c.length)) << "line " << i;
    EXPECT_GT(left, 0u);
    EXPECT_EQ(written + left, static_cast<std::size_t>(c.count));
}

// 300 KB or more each, against the 15 KB that the reader takes in the
// time and the pipe's 64 KiB.
INSTANTIATE_TEST_SUITE_P(Table, SlowReaderStop,
                         testing::Values(stop_case{"lines_shorter_than_pipe_buf", 100, 3000},
                                         stop_case{"lines_of_pipe_buf", PIPE_BUF, 80},
                                         stop_case{"lines_longer_than_pipe_buf", 3 * PIPE_BUF + 10, 25}),
                         by_name());

// A long line whose reader stops taking it halfway cannot be finished: its
// first part stays in the stream, the line counts as left, and the closing
// line starts with a newline that ends it, so that the closing line itself
// is whole.
TEST(SlowReaderStop, ALongLineTheReaderStopsTakingIsEndedBeforeTheClosingLine)
{
    slow_pipe pipe(0, PIPE_BUF); // a pipe of one page, not read yet
    auto w = std::make_unique<line_writer>(pipe.write_end(), 16, false, nullptr);
    ASSERT_TRUE(w->push(std::string(3 * PIPE_BUF, 'x') + '\n'));
    ASSERT_TRUE(pipe.holds(PIPE_BUF)); // the line's first slice
    w->begin_close();
    EXPECT_EQ(w->finish_close(clock_type::now(), 200ms), close_end::cut);
    EXPECT_EQ(w->dropped().left_at_exit, 1u);
    std::string got = pipe.take();
    EXPECT_TRUE(w->write_last("murld: exiting\n", clock_type::now() + 5s));
    w.reset();
    got += pipe.finish();
    EXPECT_EQ(got, std::string(PIPE_BUF, 'x') + "\nmurld: exiting\n");
}

// A regular file the writer writes into, read back whole.
class file_stream {
public:
    file_stream() : file_(std::tmpfile())
    {
        if (!file_)
            throw std::runtime_error("tmpfile");
    }
    ~file_stream() { std::fclose(file_); }
    int fd() const { return fileno(file_); }
    std::string contents() const
    {
        std::string out;
        char buf[65536];
        for (ssize_t n; (n = pread(fd(), buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
    // Whether the file holds `n` bytes within 5 s.
    bool holds(std::size_t n) const
    {
        for (int i = 0; i < 500; ++i, std::this_thread::sleep_for(10ms))
            if (contents().size() >= n)
                return true;
        return false;
    }

private:
    std::FILE* file_;
};

std::string producer_line(std::size_t producer, std::size_t i)
{
    return "p" + std::to_string(producer) + ' ' + std::to_string(i) + '\n';
}

struct producers_case {
    const char* name;
    std::size_t rings;     // the writer's
    std::size_t loops;     // threads pushing as loops 0..loops-1; those past the rings take the locked queue
    std::size_t outsiders; // threads pushing through the locked queue
    std::size_t lines;     // each
};

class RingProducers : public testing::TestWithParam<producers_case> {};

// Each producer's lines come out in its order, none lost, and its closing
// service event after them; an event pushed once every producer is done
// comes out last, whatever ring the lines waited in.
TEST_P(RingProducers, EveryLineOutEachProducersInOrder)
{
    const producers_case& c = GetParam();
    std::size_t producers = c.loops + c.outsiders;
    file_stream out;
    line_writer w(out.fd(), (c.rings + 1) * producers * c.lines, false, nullptr, c.rings);
    std::atomic<std::size_t> refused{0};
    std::vector<std::thread> threads;
    for (std::size_t p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            std::size_t loop = p < c.loops ? p : line_writer::any_thread;
            for (std::size_t i = 0; i < c.lines; ++i)
                refused += !w.push(loop, producer_line(p, i));
            w.push_always("murld: p" + std::to_string(p) + " done\n");
        });
    }
    for (auto& t : threads)
        t.join();
    w.push_always("murld: all done\n");
    ASSERT_EQ(w.close(5s), close_end::written);
    ASSERT_EQ(refused, 0u);
    std::vector<std::string> lines = lines_of(out.contents());
    ASSERT_EQ(lines.size(), producers * (c.lines + 1) + 1);
    EXPECT_EQ(lines.back(), "murld: all done");
    std::map<std::size_t, std::size_t> next; // each producer's next line
    for (std::size_t at = 0; at + 1 < lines.size(); ++at) {
        std::size_t p = 0, i = 0;
        if (std::sscanf(lines[at].c_str(), "murld: p%zu done", &p) == 1) {
            EXPECT_EQ(next[p], c.lines) << lines[at] << " came before the producer's last line";
            continue;
        }
        ASSERT_EQ(std::sscanf(lines[at].c_str(), "p%zu %zu", &p, &i), 2) << lines[at];
        ASSERT_EQ(i, next[p]) << "producer " << p << " out of order";
        ++next[p];
    }
    EXPECT_EQ(w.dropped().total(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, RingProducers,
                         testing::Values(producers_case{"one_loop", 1, 1, 0, 20000},
                                         producers_case{"four_loops", 4, 4, 0, 20000},
                                         producers_case{"loops_and_threads_outside_them", 3, 3, 2, 10000},
                                         producers_case{"more_loops_than_rings", 2, 4, 0, 10000}),
                         by_name());

// A writer whose thread is inside the write of a long line that a pipe of
// one page, unread, will not take: from here on every line waits.
struct stuck_writer {
    stuck_writer(std::size_t capacity, std::size_t rings, bool wipe = false)
        : pipe(0, PIPE_BUF), writer(std::make_unique<line_writer>(pipe.write_end(), capacity, wipe, nullptr, rings))
    {
        writer->push_always(std::string(2 * PIPE_BUF, 'x') + '\n');
        stuck = pipe.holds(PIPE_BUF);
    }
    // Everything waiting counts as left at exit, the long line too.
    std::uint64_t close()
    {
        writer->begin_close();
        EXPECT_EQ(writer->finish_close(clock_type::now(), 200ms), close_end::cut);
        return writer->dropped().left_at_exit - 1;
    }
    slow_pipe pipe;
    std::unique_ptr<line_writer> writer;
    bool stuck = false;
};

// Lines that `push` takes before it first refuses one.
std::size_t taken_until_full(const std::function<bool()>& push)
{
    std::size_t n = 0;
    while (n < 100000 && push())
        ++n;
    return n;
}

struct share_case {
    const char* name;
    std::size_t capacity, rings;
    std::size_t ring_lines, ring_flood;     // each ring's share, and the flood's part of it
    std::size_t locked_lines, locked_flood; // the locked queue's
};

class RingShares : public testing::TestWithParam<share_case> {};

// The capacity is split, not multiplied: the shares add up to it (but for
// the one line that each gets however small the capacity), and flood lines
// find room in each only up to a quarter of it.
TEST_P(RingShares, SplitTheCapacityEachWithItsFloodQuarter)
{
    const share_case& c = GetParam();
    stuck_writer s(c.capacity, c.rings);
    ASSERT_TRUE(s.stuck);
    line_writer& w = *s.writer;
    std::size_t taken = 0;
    for (std::size_t loop = 0; loop <= c.rings; ++loop) {
        bool ring = loop < c.rings;
        std::size_t at = loop < c.rings ? loop : line_writer::any_thread;
        std::size_t flood = taken_until_full([&] { return w.push(at, "refused\n", line_class::flood); });
        std::size_t all = flood + taken_until_full([&] { return w.push(at, "ok\n"); });
        EXPECT_EQ(flood, ring ? c.ring_flood : c.locked_flood) << "loop " << loop;
        EXPECT_EQ(all, ring ? c.ring_lines : c.locked_lines) << "loop " << loop;
        EXPECT_FALSE(w.push(at, "refused\n", line_class::flood));
        taken += all;
    }
    EXPECT_EQ(w.dropped().queue_full, 3 * (c.rings + 1));
    EXPECT_EQ(s.close(), taken);
}

INSTANTIATE_TEST_SUITE_P(Table, RingShares,
                         testing::Values(share_case{"the_log_over_two_loops", 8192, 2, 2730, 682, 2732, 683},
                                         share_case{"secrets_over_one_loop", 4096, 1, 2048, 512, 2048, 512},
                                         share_case{"no_rings", 64, 0, 0, 0, 64, 16},
                                         share_case{"shares_under_four_lines", 10, 4, 2, 1, 2, 1},
                                         share_case{"more_loops_than_lines", 3, 4, 1, 1, 1, 1}),
                         by_name());

// Loops and a thread outside them all push at once into a stuck stream:
// every line is either waiting or counted once as dropped, by the writer
// and by its drop sink alike, and the close counts every waiting one.
TEST(RingDrops, CountedExactlyWhileTheStreamIsStuck)
{
    constexpr std::size_t rings = 4, lines = 5000;
    stuck_writer s(1000, rings);
    ASSERT_TRUE(s.stuck);
    line_writer& w = *s.writer;
    std::atomic<std::uint64_t> sunk{0};
    w.count_drops([&](drop_reason why, std::uint64_t n) {
        EXPECT_EQ(why, drop_reason::queue_full);
        sunk += n;
    });
    std::atomic<std::uint64_t> taken{0}, refused{0};
    std::vector<std::thread> threads;
    for (std::size_t p = 0; p <= rings; ++p) {
        threads.emplace_back([&, p] {
            std::size_t loop = p < rings ? p : line_writer::any_thread;
            for (std::size_t i = 0; i < lines; ++i)
                (w.push(loop, producer_line(p, i), i % 2 ? line_class::record : line_class::flood) ? taken : refused)++;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(taken, 1000u); // 200 a ring, 200 the locked queue
    EXPECT_EQ(taken + refused, (rings + 1) * lines);
    EXPECT_EQ(w.dropped().queue_full, refused);
    EXPECT_EQ(sunk, refused);
    w.count_drops(nullptr);
    EXPECT_EQ(s.close(), taken);
}

struct wipe_case {
    const char* name;
    bool wipe;
    bool stuck; // the lines are discarded at the close rather than written
    bool wiped;
};

class RingWipe : public testing::TestWithParam<wipe_case> {};

// A slot that held a secret line holds none of its bytes once the writer
// has taken the line or discarded it; without wipe the bytes stay, which
// shows that the check sees them.
TEST_P(RingWipe, SlotsOfTakenAndDiscardedLinesAreCleansed)
{
    const wipe_case& c = GetParam();
    constexpr std::size_t rings = 2, lines = 50;
    std::string secret = "Shared secret: 8EA4-1D49-DE21-230E, and more than a buffer's first bytes of it\n";
    file_stream out;
    std::unique_ptr<stuck_writer> stuck;
    std::unique_ptr<line_writer> open;
    if (c.stuck) {
        stuck = std::make_unique<stuck_writer>(4096, rings, c.wipe);
        ASSERT_TRUE(stuck->stuck);
    } else {
        open = std::make_unique<line_writer>(out.fd(), 4096, c.wipe, nullptr, rings);
    }
    line_writer& w = c.stuck ? *stuck->writer : *open;
    for (std::size_t i = 0; i < lines; ++i)
        ASSERT_TRUE(w.push(i % rings, secret));
    if (c.stuck)
        EXPECT_EQ(stuck->close(), lines);
    else
        ASSERT_TRUE(out.holds(lines * secret.size()));
    EXPECT_EQ(w.rings_wiped(), c.wiped);
}

INSTANTIATE_TEST_SUITE_P(Table, RingWipe,
                         testing::Values(wipe_case{"taken", true, false, true},
                                         wipe_case{"discarded_at_the_close", true, true, true},
                                         wipe_case{"without_wipe", false, false, false}),
                         by_name());

} // namespace
