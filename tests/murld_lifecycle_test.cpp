// murld under a service manager: its notices and watchdog pings, and the
// drain a stop signal begins, against the built binary.
#include "known_primes.h"
#include "support/arith.h"
#include "support/http_get.h"
#include "support/murld_harness.h"
#include "process.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace murl;

namespace {

using namespace std::chrono_literals;

const u128 p128 = parse_hex(known_primes::p128);

// A socket that plays the service manager's NOTIFY_SOCKET.
class notify_listener {
public:
    notify_listener()
    {
        path_ = testing::TempDir() + "murld-notify-" + std::to_string(getpid());
        unlink(path_.c_str());
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << path_;
        setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    }
    ~notify_listener()
    {
        unsetenv("NOTIFY_SOCKET");
        close(fd_);
        unlink(path_.c_str());
    }
    // The next datagram, or empty after `limit`.
    std::string next(std::chrono::milliseconds limit = 5s)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) != 1)
            return {};
        char buf[512];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

private:
    std::string path_;
    int fd_ = -1;
};

// READY=1 once murld listens (the client is served at once), STOPPING=1 as
// the drain begins, and nothing else.
TEST(Notify, ReadyWhenListeningStoppingWhenDraining)
{
    notify_listener manager;
    running_service svc = start_murld({"--prime", hex_upper(p128)});
    ASSERT_TRUE(svc.proc);
    EXPECT_EQ(manager.next(), "READY=1");
    raw_client c(svc.address);
    EXPECT_EQ(quiet_exchange(c).size(), 19u);
    EXPECT_EQ(manager.next(200ms), "") << "a notice before the stop";
    svc.proc->signal(SIGTERM);
    EXPECT_EQ(manager.next(), "STOPPING=1");
    EXPECT_EQ(svc.proc->wait().status, 0);
    EXPECT_EQ(manager.next(200ms), "");
}

// With WATCHDOG_USEC murld pings at half of it while it runs; a stopped
// process pings no more, and one that goes on pings again.
TEST(Notify, WatchdogPingsWhileRunning)
{
    notify_listener manager;
    setenv("WATCHDOG_USEC", "200000", 1);
    running_service svc = start_murld({"--prime", hex_upper(p128), "--threads", "2"});
    unsetenv("WATCHDOG_USEC");
    ASSERT_TRUE(svc.proc);
    EXPECT_EQ(manager.next(), "READY=1");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(manager.next(), "WATCHDOG=1");
    svc.proc->signal(SIGSTOP);
    while (!manager.next(300ms).empty()) // what was sent before the stop
        ;
    EXPECT_EQ(manager.next(500ms), "") << "a ping from a stopped murld";
    svc.proc->signal(SIGCONT);
    EXPECT_EQ(manager.next(), "WATCHDOG=1");
    stop_murld(svc);
}

// Without a service manager murld runs as before, and a NOTIFY_SOCKET that
// names nothing does not stop it.
TEST(Notify, ABadSocketDoesNotStopTheService)
{
    setenv("NOTIFY_SOCKET", "/nonexistent/murld-notify", 1);
    running_service svc = start_murld({});
    unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(svc.proc);
    raw_client c(svc.address);
    EXPECT_EQ(quiet_exchange(c).size(), 19u);
    stop_murld(svc);
}

// During --drain-seconds /healthz answers 503 and new clients are still
// served; then the listeners close and murld exits 0.
TEST(Drain, KeepsAcceptingWhileHealthSaysDraining)
{
    running_service svc = start_with_metrics({"--drain-seconds", "2", "--prime", hex_upper(p128)});
    ASSERT_TRUE(svc.proc);
    EXPECT_TRUE(answered(http_get(svc.address, "/healthz"), "HTTP/1.1 200 OK", "ok\n"));
    svc.proc->signal(SIGTERM);
    ASSERT_TRUE(svc.proc->wait_for_err(": draining, 0 connections held, accepting for 2 s\n", 5s)) << svc.proc->err();
    EXPECT_TRUE(answered(http_get(svc.address, "/healthz"), "HTTP/1.1 503 Service Unavailable", "draining\n"));
    raw_client during(svc.address);
    EXPECT_EQ(quiet_exchange(during).size(), 19u) << "refused during the drain";
    ASSERT_TRUE(svc.proc->wait_for_err("murld: listeners closed", 10s)) << svc.proc->err();
    run_result r = svc.proc->wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count_of(r.err, " ok "), 1) << r.err;
    raw_client after(svc.address);
    EXPECT_FALSE(after.connected());
}

// A second signal while the drain still accepts stops at once, closing
// the connection in flight.
TEST(Drain, SecondSignalStopsAtOnce)
{
    running_service svc = start_with_metrics({"--drain-seconds", "60", "--timeout", "60"});
    ASSERT_TRUE(svc.proc);
    raw_client silent(svc.address);
    ASSERT_EQ(silent.read(16).size(), 16u);
    svc.proc->signal(SIGTERM);
    ASSERT_TRUE(svc.proc->wait_for_err("accepting for 60 s\n", 5s)) << svc.proc->err();
    svc.proc->signal(SIGINT);
    run_result r = svc.proc->wait(20s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count_of(r.err, " stopped "), 1) << r.err;
    EXPECT_TRUE(silent.closed_by_peer(1s));
}

} // namespace
