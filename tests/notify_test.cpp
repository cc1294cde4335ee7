#include "service/notify.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>

using namespace murl;

namespace {

// The service manager's end: a datagram socket bound to a path or, for a
// name that starts with '@', to an abstract name; NOTIFY_SOCKET names it
// while the object lives.
class manager_socket {
public:
    explicit manager_socket(std::string name) : name_(std::move(name))
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, name_.data(), name_.size());
        // Only the address gets the zero byte; name_ keeps its '@', the form put into
        // NOTIFY_SOCKET.
        if (name_[0] == '@')
            a.sun_path[0] = '\0';
        // The length covers exactly the bytes of the name, with no terminator: in an abstract
        // address every counted byte belongs to the name, so trailing zeros would bind a different
        // one. On Linux "@ab" gives 2 + 3 = 5.
        auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0;
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setenv("NOTIFY_SOCKET", name_.c_str(), 1);
    }
    ~manager_socket()
    {
        ::unsetenv("NOTIFY_SOCKET");
        ::close(fd_);
        // A bound path leaves a file behind after close; an abstract name goes with its socket.
        if (name_[0] == '/')
            ::unlink(name_.c_str());
    }
    bool bound() const { return bound_; }
    // One datagram, whole; "<none>" when none came within 5 s.
    std::string receive()
    {
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n < 0 ? "<none>" : std::string(buf, static_cast<std::size_t>(n));
    }
    void close()
    {
        ::close(fd_);
        fd_ = -1;
    }
    bool nothing_waiting()
    {
        char c;
        // MSG_DONTWAIT overrides the 5 s timeout, and EAGAIN tells an empty queue from other
        // errors, such as a closed descriptor.
        return ::recv(fd_, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }

private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

std::string unique_suffix()
{
    std::random_device rd;
    return std::to_string(::getpid()) + '-' + std::to_string(rd());
}

std::string path_name()
{
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/murld-notify-" + unique_suffix();
}

class Notify : public testing::TestWithParam<bool> {};

TEST_P(Notify, SendsReadyThenStoppingAsSingleDatagrams)
{
    manager_socket m(GetParam() ? "@murld-notify-" + unique_suffix() : path_name());
    ASSERT_TRUE(m.bound()) << std::strerror(errno);
    // Both notices are sent before either is read, so two exact reads show that the queue kept
    // them apart and in order.
    EXPECT_EQ(notify::ready(), notify::result::sent);
    EXPECT_EQ(notify::stopping(), notify::result::sent);
    EXPECT_EQ(m.receive(), "READY=1");
    EXPECT_EQ(m.receive(), "STOPPING=1");
    EXPECT_TRUE(m.nothing_waiting());
}

TEST_P(Notify, StatusIsOneLine)
{
    manager_socket m(GetParam() ? "@murld-notify-" + unique_suffix() : path_name());
    ASSERT_TRUE(m.bound()) << std::strerror(errno);
    EXPECT_EQ(notify::status("draining for 3 s"), notify::result::sent);
    // Each newline comes out as a space, the last one too, hence the trailing space expected
    // below.
    EXPECT_EQ(notify::status("two\nlines\n"), notify::result::sent);
    EXPECT_EQ(m.receive(), "STATUS=draining for 3 s");
    EXPECT_EQ(m.receive(), "STATUS=two lines ");
}

// A manager that does not read fills its queue; then a notice fails at
// once rather than stall the event loop that sends it.
TEST_P(Notify, FullQueueFailsWithoutBlocking)
{
    manager_socket m(GetParam() ? "@murld-notify-" + unique_suffix() : path_name());
    ASSERT_TRUE(m.bound()) << std::strerror(errno);
    std::promise<int> sent_before_failing;
    auto result = sent_before_failing.get_future();
    std::thread sender([&] {
        int n = 0;
        // The cap ends the loop when no send fails; n is then 100000 and the final check rejects
        // it.
        while (n < 100000 && notify::status(std::string(512, 's')) == notify::result::sent)
            ++n;
        sent_before_failing.set_value(n);
    });
    bool ended = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended)
        m.close(); // unblocks the sender, which then fails
    // Joined before the assertion, which leaves the test on failure: destroying a thread still
    // joinable would terminate the program.
    sender.join();
    ASSERT_TRUE(ended) << "a notice blocked";
    EXPECT_LT(result.get(), 100000);
}

INSTANTIATE_TEST_SUITE_P(Socket, Notify, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "abstract" : "path"; });

struct refusal_case {
    const char* name;
    const char* env; // nullptr: unset
    notify::result expected;
};

class NotifyRefused : public testing::TestWithParam<refusal_case> {};

TEST_P(NotifyRefused, SaysWhyNothingWasSent)
{
    const refusal_case& c = GetParam();
    if (c.env)
        ::setenv("NOTIFY_SOCKET", c.env, 1);
    else
        ::unsetenv("NOTIFY_SOCKET");
    notify::result r = notify::ready();
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_STREQ(notify::result_name(r), notify::result_name(c.expected));
}

// 201 characters, more than sun_path holds. It lives at namespace scope because the table keeps
// only its c_str() pointer.
const std::string too_long = "/" + std::string(200, 'x');

INSTANTIATE_TEST_SUITE_P(
    Table, NotifyRefused,
    testing::Values(refusal_case{"unset", nullptr, notify::result::no_socket},
                    refusal_case{"empty", "", notify::result::no_socket},
                    refusal_case{"relative_path", "run/notify", notify::result::bad_address},
                    refusal_case{"at_alone", "@", notify::result::bad_address},
                    refusal_case{"slash_alone", "/", notify::result::bad_address},
                    refusal_case{"too_long", too_long.c_str(), notify::result::bad_address},
                    refusal_case{"nobody_there", "/nonexistent-dir-of-murld/notify", notify::result::failed},
                    refusal_case{"abstract_nobody", "@murld-notify-nobody-listens-here", notify::result::failed}),
    [](const testing::TestParamInfo<refusal_case>& i) { return std::string(i.param.name); });

} // namespace
