#include "core/frame.h"
#include "core/owners.h"
#include "tests/support/arith.h"
#include "tests/support/names.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

using namespace murl;

namespace {

struct frame_case {
    const char* name;
    const char* hex;
};

class FrameCoding : public testing::TestWithParam<frame_case> {};

TEST_P(FrameCoding, RoundTripsBigEndianWithLeadingZeros)
{
    u128 v = parse_hex(GetParam().hex);
    bn_ptr n(BN_new());
    set_bn(n.get(), v);
    frame f{};
    ASSERT_TRUE(encode_frame(n.get(), f));
    EXPECT_EQ(std::string(f.begin(), f.end()), frame_of(v));

    bn_ptr back(BN_new());
    ASSERT_TRUE(decode_frame(f, back.get()));
    EXPECT_EQ(BN_cmp(back.get(), n.get()), 0);
}

// The fifteen-byte value has 30 hex digits, so the top byte of its 128 bits is zero; the last two
// rows need all 128.
INSTANTIATE_TEST_SUITE_P(Table, FrameCoding,
                         testing::Values(frame_case{"zero", "0"}, frame_case{"one", "1"},
                                         frame_case{"fifteen_bytes", "0102030405060708090A0B0C0D0E0F"},
                                         frame_case{"top_bit", "80000000000000000000000000000000"},
                                         frame_case{"max", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"}),
                         by_name());

TEST(FrameCoding, RefusesValuesThatDoNotFit)
{
    bn_ptr big(BN_new());
    // Bit 128 makes the value 2^128, one more than the largest that 128 bits hold.
    ASSERT_TRUE(BN_set_bit(big.get(), 128));
    bn_ptr negative(BN_new());
    ASSERT_TRUE(BN_set_word(negative.get(), 1));
    // The sign goes on after the word, since BN_set_word leaves a non-negative number. The
    // magnitude 1 would fit, so only the sign can cause the refusal.
    BN_set_negative(negative.get(), 1);
    frame f{};
    EXPECT_FALSE(encode_frame(big.get(), f));
    EXPECT_FALSE(encode_frame(negative.get(), f));
}

class FullIo : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
    void TearDown() override
    {
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    void close_peer()
    {
        close(fds_[1]);
        // Marks the end as closed, so that TearDown does not close a number the system may have
        // reused.
        fds_[1] = -1;
    }
    int fds_[2] = {-1, -1};
};

TEST_F(FullIo, ReadCollectsAFrameThatArrivesInPieces)
{
    std::thread writer([fd = fds_[1]] {
        for (char c = 'a'; c < 'a' + 16; ++c) {
            ASSERT_EQ(write(fd, &c, 1), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    char buf[16];
    EXPECT_EQ(read_full(fds_[0], buf, sizeof buf).got, 16u);
    writer.join();
    EXPECT_EQ(std::string(buf, 16), "abcdefghijklmnop");
}

TEST_F(FullIo, ReadStopsAtEndOfStreamWithWhatArrived)
{
    ASSERT_EQ(write(fds_[1], "12345", 5), 5);
    close_peer();
    char buf[16] = {};
    // This read has no deadline: with 5 of 16 bytes there, only the peer's close lets it end.
    EXPECT_EQ(read_full(fds_[0], buf, sizeof buf).got, 5u);
    EXPECT_EQ(std::string(buf, 5), "12345");
}

TEST_F(FullIo, ReadTakesNoMoreThanAFrame)
{
    std::string two = std::string(16, 'A') + std::string(16, 'B');
    ASSERT_EQ(write(fds_[1], two.data(), two.size()), 32);
    char buf[16];
    ASSERT_EQ(read_full(fds_[0], buf, sizeof buf).got, 16u);
    ASSERT_EQ(read_full(fds_[0], buf, sizeof buf).got, 16u);
    EXPECT_EQ(std::string(buf, 16), std::string(16, 'B'));
}

TEST_F(FullIo, ReadEndsAtItsDeadlineWithWhatArrived)
{
    ASSERT_EQ(write(fds_[1], "12345", 5), 5);
    char buf[16] = {};
    read_result r = read_full(fds_[0], buf, sizeof buf, deadline::after(std::chrono::milliseconds(30)));
    EXPECT_EQ(r.got, 5u);
    EXPECT_TRUE(r.timed_out);
    ASSERT_EQ(write(fds_[1], "6789abcdefghijkl", 16), 16);
    // Resumes at offset 5 for the missing 11 bytes, "6789abcdefg"; the last five written, "hijkl",
    // stay in the socket.
    r = read_full(fds_[0], buf + 5, 11, deadline::after(std::chrono::seconds(30)));
    EXPECT_EQ(r.got, 11u);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(std::string(buf, 16), "123456789abcdefg");
}

TEST_F(FullIo, ReadOfABrokenDescriptorArrivesEmpty)
{
    char buf[16];
    EXPECT_EQ(read_full(-1, buf, sizeof buf).got, 0u);
}

TEST_F(FullIo, WriteSendsEverything)
{
    std::string data(16, 'x');
    EXPECT_EQ(write_full(fds_[0], data.data(), data.size()), 16);
    char buf[16];
    EXPECT_EQ(read_full(fds_[1], buf, sizeof buf).got, 16u);
}

// Without MSG_NOSIGNAL this would kill the test process with SIGPIPE.
TEST_F(FullIo, WriteToAClosedPeerFailsWithAnErrorInsteadOfASignal)
{
    close_peer();
    std::string data(16, 'x');
    // Cleared first, so that an EPIPE left from earlier cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(write_full(fds_[0], data.data(), data.size()), -1);
    EXPECT_EQ(errno, EPIPE);
}

} // namespace
