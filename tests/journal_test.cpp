#include "service/journal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

using namespace murl;

namespace {

// "DEVICE:INODE" of what `fd` is open on, as journald writes it.
std::string stream_of(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return "?";
    return std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino);
}

struct pipe_pair {
    int fd[2] = {-1, -1};
    pipe_pair() { EXPECT_EQ(::pipe(fd), 0); }
    ~pipe_pair()
    {
        ::close(fd[0]);
        ::close(fd[1]);
    }
};

TEST(JournalStream, MatchesOnlyTheStreamItNames)
{
    pipe_pair journal, other;
    std::string named = stream_of(journal.fd[1]);
    EXPECT_TRUE(journal::names_stream(named.c_str(), journal.fd[1]));
    // A child whose standard error went elsewhere inherits the variable.
    EXPECT_FALSE(journal::names_stream(named.c_str(), other.fd[1]));
    // Same device, another inode: a pipe's read end is the same inode, so
    // the second pipe stands in.
    EXPECT_FALSE(journal::names_stream(stream_of(other.fd[0]).c_str(), journal.fd[1]));
}

TEST(JournalStream, MalformedOrMissingNamesNothing)
{
    pipe_pair p;
    std::string named = stream_of(p.fd[1]);
    for (std::string bad : {std::string(), named.substr(0, named.find(':')), named + "x", named + ":1",
                            named.substr(named.find(':')), std::string("a:b")})
        EXPECT_FALSE(journal::names_stream(bad.c_str(), p.fd[1])) << '\'' << bad << '\'';
    EXPECT_FALSE(journal::names_stream(nullptr, p.fd[1]));
    EXPECT_FALSE(journal::names_stream(named.c_str(), -1));
}

TEST(JournalStream, PrefixIsTheSyslogPriority)
{
    EXPECT_EQ(journal::prefix(journal::priority::err), "<3>");
    EXPECT_EQ(journal::prefix(journal::priority::warning), "<4>");
    EXPECT_EQ(journal::prefix(journal::priority::notice), "<5>");
    EXPECT_EQ(journal::prefix(journal::priority::info), "<6>");
}

} // namespace
