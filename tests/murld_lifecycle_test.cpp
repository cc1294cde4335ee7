// murld's life from start to stop: the service manager's notices and
// watchdog pings, the drain a stop signal begins, a second signal that
// cuts it short, signals during start-up and the thread that takes them,
// and SIGHUP, against the built binary.
#include "kit/known_primes.h"
#include "tests/support/arith.h"
#include "tests/support/http_get.h"
#include "tests/support/murld_harness.h"
#include "tests/support/names.h"
#include "kit/process.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace murl;

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

const std::string murld = MURLD_BINARY;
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

struct signal_case {
    const char* name;
    int first;
    int second; // 0: none
};

class StopSignal : public testing::TestWithParam<signal_case> {};

// A first stop signal drains (the silent client keeps its 2 s); a second
// one closes it at once.
TEST_P(StopSignal, DrainsOrStopsAtOnce)
{
    const signal_case& c = GetParam();
    running_service svc = start_murld({"--timeout", c.second ? "30" : "2"});
    ASSERT_TRUE(svc.proc);
    raw_client silent(svc.address);
    ASSERT_EQ(silent.read(16).size(), 16u);
    auto start = clock_type::now();
    svc.proc->signal(c.first);
    EXPECT_TRUE(svc.proc->wait_for_err(": draining, 1 connections held\n", 5s)) << svc.proc->err();
    if (c.second)
        svc.proc->signal(c.second);
    run_result r = svc.proc->wait(40s);
    auto took = clock_type::now() - start;
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("murld: drained, stopping\n"), std::string::npos) << r.err;
    if (c.second) {
        EXPECT_LT(took, 10s);
        EXPECT_EQ(count_of(r.err, " stopped "), 1) << r.err;
        EXPECT_EQ(count_of(r.err, "murld: second stop signal: closing 1 connections at once\n"), 1) << r.err;
    } else {
        EXPECT_GE(took, 1500ms);
        EXPECT_EQ(count_of(r.err, " timeout "), 1) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StopSignal,
                         testing::Values(signal_case{"term", SIGTERM, 0}, signal_case{"int", SIGINT, 0},
                                         signal_case{"term_twice", SIGTERM, SIGTERM},
                                         signal_case{"int_then_term", SIGINT, SIGTERM}),
                         by_name());

// A mask or disposition line of /proc/PID/task/TID/status ("SigBlk:",
// "SigCgt:"), as a set of signals.
std::uint64_t signal_bits(pid_t pid, pid_t tid, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0)
            return std::stoull(line.substr(key.size()), nullptr, 16);
    return 0;
}

constexpr std::uint64_t stop_and_hangup = 1u << (SIGHUP - 1) | 1u << (SIGINT - 1) | 1u << (SIGTERM - 1);

// Once main's first line has run: the signals blocked there, or the
// handlers that take them once they are unblocked.
bool past_main_first_line(pid_t pid)
{
    return (signal_bits(pid, pid, "SigBlk:") & stop_and_hangup) == stop_and_hangup
        || (signal_bits(pid, pid, "SigCgt:") & stop_and_hangup) == stop_and_hangup;
}

// A stop signal at any moment of start-up (option parsing, the prime
// search, the listeners, the first loop) and a second one right behind it
// never end murld by the signal: it exits 0 with its lines whole, and one
// stopped before listening never claims to have listened. The clock starts
// at main's first line: no program can cover the loader's time before it.
TEST(Signals, TwoStopSignalsDuringStartUpNeverKill)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> first_us(0, 300000), second_us(0, 5000);
    constexpr int runs = 30, at_once = 10;
    for (int batch = 0; batch < runs; batch += at_once) {
        std::vector<std::thread> threads;
        std::vector<run_result> results(at_once);
        std::vector<std::string> when(at_once);
        for (int i = 0; i < at_once; ++i) {
            std::vector<std::string> args{"--listen", random_loopback(), "--threads", "2"};
            if ((batch + i) % 3 != 0) // every third searches for its prime
                args.insert(args.end(), {"--prime", "FC0F159BA3158E5081DDB6407FAF0FBB"});
            std::chrono::microseconds first(first_us(gen)), second(second_us(gen));
            when[i] = "run " + std::to_string(batch + i);
            when[i].append(": at ").append(std::to_string(first.count())).append(" us, then ");
            when[i].append(std::to_string(second.count())).append(" us later");
            threads.emplace_back([&results, i, args, first, second] {
                child_process proc(murld, args);
                for (int k = 0; k < 20000 && !past_main_first_line(proc.pid()); ++k)
                    std::this_thread::sleep_for(50us);
                std::this_thread::sleep_for(first);
                proc.signal(SIGTERM);
                std::this_thread::sleep_for(second);
                proc.signal(SIGTERM);
                results[i] = proc.wait(10s);
            });
        }
        for (auto& t : threads)
            t.join();
        for (int i = 0; i < at_once; ++i) {
            const run_result& r = results[i];
            SCOPED_TRACE(when[i]);
            EXPECT_EQ(r.signal, 0) << r.err;
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(r.err.empty() || r.err.back() == '\n') << r.err;
            if (r.err.find(": stopped before listening\n") != std::string::npos) {
                EXPECT_EQ(r.err.find("listening on"), std::string::npos) << r.err;
            }
        }
    }
}

// The loops, the writers and the metrics responder's thread all block the
// signals: only the first loop's thread, the main one, takes them, when its
// handlers are in place.
TEST(Signals, OnlyTheMainThreadTakesThem)
{
    std::string address = random_loopback();
    running_service svc = start_murld({"--threads", "3", "--show-secrets", "--metrics", address + ":9700"}, 0, address);
    ASSERT_TRUE(svc.proc);
    pid_t pid = svc.proc->pid();
    // The ready line can come before the last threads start and the main
    // one unblocks: a signal meanwhile stays pending, so wait for both.
    auto threads = [pid] {
        std::vector<pid_t> tids;
        for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
            tids.push_back(std::stoi(e.path().filename().string()));
        return tids;
    };
    for (int i = 0; i < 500 && (threads().size() < 6 || (signal_bits(pid, pid, "SigBlk:") & stop_and_hangup) != 0); ++i)
        std::this_thread::sleep_for(10ms);
    int others = 0;
    for (pid_t tid : threads()) {
        std::uint64_t blocked = signal_bits(pid, tid, "SigBlk:") & stop_and_hangup;
        EXPECT_EQ(blocked, tid == pid ? 0 : stop_and_hangup) << "thread " << tid;
        others += tid != pid;
    }
    EXPECT_GE(others, 5); // two loops, two writers, the responder
    EXPECT_EQ(signal_bits(pid, pid, "SigCgt:") & stop_and_hangup, stop_and_hangup);
    stop_murld(svc);
}

struct cut_case {
    const char* name;
    std::vector<std::string> options;
    int held;
    int signals; // --once drains from its one accept: the first signal is its second
};

class SecondStop : public testing::TestWithParam<cut_case> {};

// The second stop signal cuts every exchange in progress, and murld says
// how many once they have all ended, then exits 0 with its log whole. An
// exchange that finished before is not among them.
TEST_P(SecondStop, CutsTheExchangesInProgressAndCountsThem)
{
    const cut_case& c = GetParam();
    running_service svc = start_murld(c.options);
    ASSERT_TRUE(svc.proc);
    if (c.signals == 2) {
        raw_client done(svc.address);
        ASSERT_EQ(quiet_exchange(done).size(), 19u);
    }
    std::vector<std::unique_ptr<raw_client>> silent;
    for (int i = 0; i < c.held; ++i) {
        silent.push_back(std::make_unique<raw_client>(svc.address));
        ASSERT_EQ(silent.back()->read(16).size(), 16u);
    }
    for (int i = 0; i < c.signals; ++i) {
        svc.proc->signal(SIGTERM);
        EXPECT_TRUE(svc.proc->wait_for_err(i + 1 < c.signals ? "connections held\n" : "at once\n", 5s));
    }
    run_result r = svc.proc->wait(20s);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, " stopped "), c.held) << r.err;
    std::string cut = "murld: second stop signal: closed " + std::to_string(c.held) + " exchanges in progress\n";
    EXPECT_EQ(count_of(r.err, cut), 1) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    for (auto& client : silent)
        EXPECT_TRUE(client->closed_by_peer(5s));
}

INSTANTIATE_TEST_SUITE_P(Table, SecondStop,
                         testing::Values(cut_case{"three_over_two_loops", {"--threads", "2", "--timeout", "30"}, 3, 2},
                                         cut_case{"once", {"--once", "--timeout", "30"}, 1, 1}),
                         by_name());

// SIGHUP makes a new prime and leaves the connection in flight and the
// service serving.
TEST(Signals, HangupIsLoggedAndHarmless)
{
    running_service svc = start_murld({});
    ASSERT_TRUE(svc.proc);
    raw_client early(svc.address);
    ASSERT_TRUE(early.connected());
    std::this_thread::sleep_for(100ms);
    svc.proc->signal(SIGHUP);
    EXPECT_TRUE(svc.proc->wait_for_err("murld: SIGHUP: making a new prime\n", 5s));
    EXPECT_TRUE(svc.proc->wait_for_err("murld: prime rotated to ", 60s)) << svc.proc->err();
    EXPECT_EQ(quiet_exchange(early).size(), 19u);
    raw_client late(svc.address);
    EXPECT_EQ(quiet_exchange(late).size(), 19u);
    std::string log = stop_murld(svc).err;
    EXPECT_EQ(count_of(log, "SIGHUP"), 1) << log;
    EXPECT_EQ(count_of(log, " ok "), 2) << log;
}

} // namespace
