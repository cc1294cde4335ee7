// The log writer's writes: the pieces a buffer of lines goes out in, and a
// close whose time runs out while a slow reader still takes the stream,
// which must leave whole lines only and count every line it did not write.
#include "service/writer.h"
#include "tests/support/names.h"
#include "tests/support/paced_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>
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

} // namespace
