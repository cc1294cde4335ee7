// murld under hostile load and in a hostile environment: floods of silent
// and reconnecting clients, standard streams nobody reads, restarts, IPv6
// and CPU affinity. Sized for a two-core machine; the
// full-size attacks are bench/hostile_load.sh.
#include "core/descriptor_limit.h"
#include "tests/support/exposition.h"
#include "tests/support/http_get.h"
#include "tests/support/key_service.h"
#include "tests/support/murld_harness.h"
#include "tests/support/names.h"
#include "tests/support/paced_reader.h"
#include "kit/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

const std::string murlc = MURLC_BINARY;
const std::string murld = MURLD_BINARY;

// The test process holds every attacking connection itself.
bool raise_own_descriptor_limit(rlim_t wanted)
{
    return murl::raise_descriptor_limit().value_or(0) >= wanted;
}

struct load_case {
    const char* name;
    std::vector<std::string> options;
    int connections;
    int addresses;
    bool reconnect;
    int min_peer_limit; // refusals at least
    int min_evicted;
};

class HostileLoad : public testing::TestWithParam<load_case> {};

// While the attack runs, murlc from another address completes ten runs in
// a row, none of them waiting for an attacker's deadline (30 s).
TEST_P(HostileLoad, ARealClientIsServedAtOnce)
{
    const load_case& c = GetParam();
    if (!raise_own_descriptor_limit(static_cast<rlim_t>(c.connections) + 256))
        GTEST_SKIP() << "descriptor limit too low for " << c.connections << " connections";
    std::vector<std::string> options{"--timeout", "30"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    running_service svc = start_murld(options);
    ASSERT_TRUE(svc.proc);
    int served = 0;
    {
        attack a(svc.address, c.connections, c.addresses, c.reconnect);
        // Until murld has dealt with the flood (slow builds take a while);
        // a connection still in the backlog at the end would find slots
        // freed by the attack's own close.
        for (auto end = clock_type::now() + 20s; clock_type::now() < end;) {
            std::string log = svc.proc->err();
            if (logged_outcomes(log, "peer_limit") >= c.min_peer_limit
                && logged_outcomes(log, "evicted") >= c.min_evicted)
                break;
            std::this_thread::sleep_for(50ms);
        }
        for (int run = 0; run < 10; ++run) {
            auto start = clock_type::now();
            run_result r = run_program(murlc, {svc.address});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_LT(clock_type::now() - start, 10s);
            served += r.status == 0;
        }
        if (c.reconnect) {
            EXPECT_GT(a.reconnects(), c.connections);
        }
    }
    std::string log = stop_murld(svc).err;
    EXPECT_EQ(count_of(log, " ok "), served);
    EXPECT_GE(logged_outcomes(log, "peer_limit"), c.min_peer_limit);
    EXPECT_GE(logged_outcomes(log, "evicted"), c.min_evicted);
    EXPECT_EQ(logged_outcomes(log, "busy"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileLoad,
    testing::Values(load_case{"silent_from_one_address", {"--max-per-peer", "100"}, 2000, 1, false, 1900, 0},
                    load_case{"silent_from_twenty_addresses",
                              {"--max-per-peer", "100", "--max-connections", "500"},
                              2000,
                              20,
                              false,
                              0,
                              1500},
                    load_case{"reconnecting_from_one_address", {"--max-per-peer", "50"}, 400, 1, true, 700, 0},
                    load_case{"defaults_silent_from_one_address", {}, 2000, 1, false, 2000 - 256, 0}),
    by_name());

// With a free slot nobody is evicted: the limit counts connections of all
// event loops together.
TEST(Limits, MaxConnectionsIsGlobal)
{
    running_service svc = start_murld({"--timeout", "30", "--max-connections", "2"});
    ASSERT_TRUE(svc.proc);
    {
        raw_client silent(svc.address);
        ASSERT_EQ(silent.read(16).size(), 16u);
        for (int run = 0; run < 20; ++run) {
            auto start = clock_type::now();
            EXPECT_EQ(run_program(murlc, {svc.address}).status, 0);
            EXPECT_LT(clock_type::now() - start, 10s);
            // murlc is done once the key has arrived; murld gives the slot
            // back a moment later, and only then is there one client beside
            // the silent one again.
            for (auto end = clock_type::now() + 5s;
                 clock_type::now() < end && count_of(svc.proc->err(), " ok ") < run + 1;)
                std::this_thread::sleep_for(5ms);
        }
        EXPECT_FALSE(silent.closed_by_peer(0ms));
    }
    std::string log = stop_murld(svc).err;
    EXPECT_EQ(count_of(log, " ok "), 20) << log;
    EXPECT_EQ(count_of(log, " evicted "), 0) << log;
}

// One address over its limit is refused at once while another is served,
// and a slot it gives back can be taken again.
TEST(Limits, PeerLimitRefusesOnlyThatAddress)
{
    running_service svc = start_murld({"--timeout", "30", "--max-per-peer", "2"});
    ASSERT_TRUE(svc.proc);
    std::string source = attacker_addresses(1).front();
    {
        // One after the other: the loops may accept them in any order.
        auto a = std::make_unique<raw_client>(svc.address, source);
        EXPECT_EQ(a->read(16).size(), 16u);
        raw_client b(svc.address, source);
        EXPECT_EQ(b.read(16).size(), 16u);
        raw_client c(svc.address, source);
        EXPECT_EQ(c.read(16, 2s), "");
        EXPECT_TRUE(c.closed_by_peer(2s));
        raw_client other(svc.address);
        EXPECT_EQ(quiet_exchange(other).size(), 19u);
        a.reset();
        std::this_thread::sleep_for(200ms);
        raw_client d(svc.address, source);
        EXPECT_EQ(quiet_exchange(d).size(), 19u);
    }
    std::string log = stop_murld(svc).err;
    EXPECT_EQ(count_of(log, " peer_limit "), 1) << log;
    EXPECT_EQ(count_of(log, " ok "), 2) << log;
}

// murld with one standard stream on a pipe that the test reads, or not,
// and the other one in a file.
class piped_murld {
public:
    piped_murld(int stream, const std::vector<std::string>& options) : stream_(stream)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        pipe_ = fds[0];
        char path[] = "/tmp/murld_hostile_XXXXXX";
        int file = mkstemp(path);
        file_ = path;
        address_ = random_loopback();
        std::vector<std::string> args{murld, "--listen", address_};
        args.insert(args.end(), options.begin(), options.end());
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, stream == 1 ? fds[1] : file, 1);
        posix_spawn_file_actions_adddup2(&fa, stream == 2 ? fds[1] : file, 2);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, murld.c_str(), &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        close(file);
    }
    ~piped_murld()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable())
            reader_.join();
        if (pipe_ >= 0)
            close(pipe_);
        std::filesystem::remove(file_);
    }
    const std::string& address() const { return address_; }
    int pipe_end() const { return pipe_; }
    void signal(int sig) { kill(pid_, sig); }
    void close_pipe()
    {
        close(pipe_);
        pipe_ = -1;
    }
    // What murld logged: the pipe's bytes so far or the file.
    std::string log()
    {
        if (stream_ == 1) {
            std::ifstream in(file_);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }
        std::lock_guard lock(lock_);
        return piped_;
    }
    // Reads the pipe up to `text` (from then on nobody reads it), or with
    // `forever` to its end in a thread of its own.
    bool read_pipe_until(const std::string& text, std::chrono::milliseconds limit);
    void read_pipe_forever();
    bool log_holds(const std::string& text, std::chrono::milliseconds limit);
    // The exit status, or -1 when murld was still running at the limit or
    // ended by a signal.
    int wait(std::chrono::milliseconds limit);

private:
    int stream_;
    int pipe_ = -1;
    pid_t pid_ = -1;
    std::string file_, address_;
    std::mutex lock_;
    std::string piped_;
    std::thread reader_;
};

bool piped_murld::read_pipe_until(const std::string& text, std::chrono::milliseconds limit)
{
    auto end = clock_type::now() + limit;
    while (clock_type::now() < end) {
        pollfd p{pipe_, POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        char c;
        if (read(pipe_, &c, 1) != 1) // byte by byte: nothing past the line is taken
            return false;
        std::lock_guard lock(lock_);
        piped_ += c;
        if (piped_.size() >= text.size() && piped_.compare(piped_.size() - text.size(), text.size(), text) == 0)
            return true;
    }
    return false;
}

void piped_murld::read_pipe_forever()
{
    reader_ = std::thread([this] {
        char buf[4096];
        ssize_t n;
        while ((n = read(pipe_, buf, sizeof buf)) > 0) {
            std::lock_guard lock(lock_);
            if (stream_ == 2)
                piped_.append(buf, static_cast<std::size_t>(n));
        }
    });
}

bool piped_murld::log_holds(const std::string& text, std::chrono::milliseconds limit)
{
    auto end = clock_type::now() + limit;
    do {
        if (log().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(20ms);
    } while (clock_type::now() < end);
    return false;
}

int piped_murld::wait(std::chrono::milliseconds limit)
{
    auto end = clock_type::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (clock_type::now() > end)
            return -1;
        std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Exchanges from `threads` threads at once; how many completed.
int exchanges(const std::string& address, int count, int threads)
{
    std::atomic<int> agreed{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int i = 0; i < count / threads; ++i) {
                raw_client c(address);
                agreed += quiet_exchange(c).size() == 19;
            }
        });
    for (auto& t : pool)
        t.join();
    return agreed.load();
}

enum class reader { none, closed, late };

struct stream_case {
    const char* name;
    int stream; // 1: --show-secrets output, 2: the log
    reader kind;
    int exchanges;
};

class StuckStream : public testing::TestWithParam<stream_case> {};

// Exchanges go on whatever becomes of the stream; the stop takes at most
// --timeout (1 s) and the writer's grace; lines that did not fit are
// counted in the log once the stream drains.
TEST_P(StuckStream, NeitherFreezesNorKillsTheService)
{
    const stream_case& c = GetParam();
    std::vector<std::string> options{"--timeout", "1"};
    if (c.stream == 1)
        options.push_back("--show-secrets");
    piped_murld svc(c.stream, options);
    ASSERT_TRUE(c.stream == 1 ? svc.log_holds("murld: listening on ", 10s)
                              : svc.read_pipe_until("murld: listening on ", 10s));
    if (c.kind == reader::closed)
        svc.close_pipe();
    EXPECT_EQ(exchanges(svc.address(), c.exchanges, 4), c.exchanges);
    raw_client silent(svc.address());
    EXPECT_EQ(silent.read(16).size(), 16u);
    if (c.kind == reader::late) {
        svc.read_pipe_forever();
        EXPECT_TRUE(svc.log_holds(c.stream == 1 ? " secret outputs dropped (" : " log lines dropped (", 10s))
            << svc.log().substr(0, 2000);
    }
    auto start = clock_type::now();
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait(15s), 0);
    EXPECT_LT(clock_type::now() - start, 5s);
    if (c.kind == reader::late) {
        EXPECT_TRUE(svc.log_holds("murld: exiting; dropped in all: ", 1s)) << svc.log().substr(0, 2000);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StuckStream,
                         testing::Values(stream_case{"log_nobody_reads", 2, reader::none, 2000},
                                         stream_case{"log_closed", 2, reader::closed, 500},
                                         stream_case{"log_read_late", 2, reader::late, 10000},
                                         stream_case{"secrets_nobody_reads", 1, reader::none, 2000},
                                         stream_case{"secrets_closed", 1, reader::closed, 500},
                                         stream_case{"secrets_read_late", 1, reader::late, 6000}),
                         by_name());

// The totals of the closing line: "... dropped in all: N log lines (Q queue
// full, W write failed, L left at exit), ..." as {N, Q, W, L}; empty when
// `line` is not one.
std::vector<unsigned long> closing_totals(const std::string& line)
{
    unsigned long n, q, w, l;
    if (std::sscanf(line.c_str(),
                    "murld: exiting; dropped in all: %lu log lines (%lu queue full, %lu write failed, %lu left", &n, &q,
                    &w, &l)
        != 4)
        return {};
    return {n, q, w, l};
}

// A stop while a reader that takes 50 KB/s is far behind a full queue of
// exchanges' lines: the log holds whole lines only, the drain's events and
// then the closing line last; the ok lines it holds and the lines it counts
// as dropped are every exchange, and its queue_full total is the metric's.
TEST(SlowLogReader, AStopLeavesWholeLinesAndCountsEveryOtherOne)
{
    std::string metrics = random_loopback();
    piped_murld svc(2, {"--metrics", metrics + ":9700", "--timeout", "2"});
    ASSERT_TRUE(svc.read_pipe_until("murld: metrics and health on " + metrics + ":9700\n", 10s)) << svc.log();
    paced_reader reader(svc.pipe_end(), 50000);
    constexpr int load = 12000;
    EXPECT_EQ(exchanges(svc.address(), load, 4), load);
    std::map<std::string, std::string> served = samples_of(body_of(http_get(metrics, "/metrics")));
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait(60s), 0);
    std::string log = svc.log() + reader.finish();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n');
    std::regex whole(R"(murld: .*|\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z 127\.0\.0\.1:\d+ ok \d+\.\d{3}ms )"
                     R"(verifier=[0-9A-F]{4}(-[0-9A-F]{4}){3})");
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(std::regex_match(line, whole)) << "line " << lines.size() << ": " << line;
        lines.push_back(line);
    }
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "murld: SIGTERM: draining, 0 connections held");
    EXPECT_EQ(lines[lines.size() - 2], "murld: drained, stopping");
    std::vector<unsigned long> totals = closing_totals(lines.back());
    ASSERT_EQ(totals.size(), 4u) << lines.back();
    EXPECT_EQ(std::to_string(totals[1]), served["murld_log_lines_dropped_total{stream=\"log\",reason=\"queue_full\"}"]);
    EXPECT_EQ(totals[2], 0u);
    EXPECT_EQ(std::to_string(count_of(log, " ok ") + totals[0]), served["murld_exchanges_total{outcome=\"ok\"}"]);
}

// The first instance's connections stay in TIME_WAIT on its address (it
// closes first); the next one binds over them, but never over a live one.
TEST(Restart, RightAfterExitSucceedsButNotBesideALiveInstance)
{
    running_service first = start_murld({});
    ASSERT_TRUE(first.proc);
    EXPECT_EQ(exchanges(first.address, 20, 2), 20);
    stop_murld(first);
    running_service second = start_murld({}, 0, first.address);
    ASSERT_TRUE(second.proc);
    EXPECT_EQ(exchanges(second.address, 2, 1), 2);
    run_result third = run_program(murld, {"--listen", first.address});
    EXPECT_EQ(third.status, 1);
    EXPECT_EQ(third.err, "murld: cannot listen on " + first.address + ":7000: Address already in use\n");
    stop_murld(second);
}

struct runtime_case {
    const char* name;
    int fd_limit;
    std::vector<std::string> args;
    const char* message;
};

class RuntimeFailure : public testing::TestWithParam<runtime_case> {};

// The machine, not the command line, is at fault: one line and status 1.
TEST_P(RuntimeFailure, OneLineAndExitOne)
{
#ifdef MURLC_SANITIZED
    // UBSan probes memory through a pipe before each vptr check; with no
    // descriptor left it takes valid objects for broken ones.
    GTEST_SKIP() << "not meaningful in the sanitized build";
#endif
    const runtime_case& c = GetParam();
    std::string command = "ulimit -n " + std::to_string(c.fd_limit) + " && exec \"$0\" \"$@\"";
    std::vector<std::string> args{"-c", command, murld, "--listen", random_loopback()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_result r = run_program("/bin/sh", args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(count_of(r.err, "\n"), 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RuntimeFailure,
    testing::Values(runtime_case{"loops_cannot_start", 12, {"--threads", "8"}, "murld: cannot start: "},
                    runtime_case{"no_descriptor_to_listen", 30, {"--threads", "8"}, "Too many open files"}),
    by_name());

// Started with all three standard descriptors closed, murld has /dev/null
// on each, so that neither its log nor a client's socket lands on them,
// and it serves.
TEST(Descriptors, ClosedStandardOnesAreReopenedOnDevNull)
{
    std::string address = random_loopback();
    child_process proc("/bin/sh", {"-c", "exec \"$0\" --listen \"$1\" <&- >&- 2>&-", murld, address});
    std::string verifier;
    for (int i = 0; i < 200 && verifier.empty(); ++i) {
        raw_client c(address);
        if (c.connected())
            verifier = quiet_exchange(c);
        else
            std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(verifier.size(), 19u);
    for (int fd = 0; fd <= 2; ++fd) {
        std::error_code ec;
        auto target =
            std::filesystem::read_symlink("/proc/" + std::to_string(proc.pid()) + "/fd/" + std::to_string(fd), ec);
        EXPECT_EQ(target.string(), "/dev/null") << "descriptor " << fd;
    }
    run_result client = run_program(murlc, {address});
    EXPECT_EQ(client.status, 0) << client.err;
    proc.signal(SIGTERM);
    EXPECT_EQ(proc.wait(15s).status, 0);
}

// Under a small descriptor limit, at the default connection limit (the
// limit less 72, less 7 per event loop), silent connections that reconnect
// as soon as they are evicted keep murld over its limit for as long as
// they last. Accepting never runs out of descriptors meanwhile (no accept
// pauses), and real exchanges in the middle of it complete.
TEST(Descriptors, AReconnectingFloodAtTheDefaultLimitNeverRunsAcceptsOutOfThem)
{
    const int flood = 1000;
    if (!raise_own_descriptor_limit(flood + 256))
        GTEST_SKIP() << "descriptor limit too low for " << flood << " connections";
    std::string address = random_loopback();
    running_service svc =
        start_murld({"--timeout", "30", "--threads", "2", "--metrics", address + ":9700"}, 600, address);
    ASSERT_TRUE(svc.proc);
    EXPECT_NE(svc.proc->err().find("at most 514 connections"), std::string::npos) << svc.proc->err();
    auto metrics = [&] { return samples_of(body_of(http_get(address, "/metrics"))); };
    const std::string evicted = "murld_connections_evicted_total{reason=\"overload\"}";
    int served = 0;
    {
        attack a(address, flood, 20, true);
        for (auto end = clock_type::now() + 20s; clock_type::now() < end;) {
            if (std::stol(metrics()[evicted]) >= 2 * flood)
                break;
            std::this_thread::sleep_for(50ms);
        }
        // Clients that answer at once. murlc's parameter search, slow under
        // the sanitizers, can make it the longest wait at the limit, which is
        // what an eviction takes by design.
        for (int run = 0; run < 20; ++run) {
            raw_client c(address);
            std::string verifier = c.connected() ? quiet_exchange(c) : std::string();
            EXPECT_EQ(verifier.size(), 19u) << "run " << run;
            served += verifier.size() == 19;
        }
        auto during = metrics();
        EXPECT_EQ(during["murld_accept_pauses_total"], "0");
        EXPECT_GE(std::stol(during[evicted]), 2 * flood);
        EXPECT_GT(a.reconnects(), flood);
    }
    std::string log = stop_murld(svc).err;
    EXPECT_EQ(count_of(log, " ok "), served);
    EXPECT_EQ(logged_outcomes(log, "busy"), 0);
}

TEST(IPv6, ClientOverLoopbackCompletes)
{
    if (!have_ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    // ::1 is one address for the whole machine: retry while another test
    // run holds it.
    murld_launch launch;
    launch.address = "::1";
    launch.busy_retries = 50;
    running_service svc = launch_murld(launch);
    ASSERT_TRUE(svc.proc);
    ASSERT_NE(svc.proc->err().find("murld: listening on [::1]:7000"), std::string::npos) << svc.proc->err();
    raw_client c("::1");
    EXPECT_EQ(quiet_exchange(c).size(), 19u);
    EXPECT_TRUE(c.closed_by_peer(5s));
    run_result client = run_program(murlc, {"--connect", "[::1]:7000", "--verifier"});
    EXPECT_EQ(client.status, 0) << client.err;
    std::string log = stop_murld(svc).err;
    EXPECT_EQ(count_of(log, "[::1]:"), 3) << log; // the start-up line and the exchanges'
    EXPECT_EQ(count_of(log, " ok "), 2) << log;
    std::size_t at = client.out.find("Verifier: ");
    ASSERT_NE(at, std::string::npos) << client.out;
    EXPECT_NE(log.find("verifier=" + client.out.substr(at + 10, 19)), std::string::npos) << log;
}

// "::" takes every address of the machine on port 7000, which the tests
// running beside this one use; it runs in a network namespace of its own
// (root only), with IPv4 and IPv6 clients of that namespace.
TEST(IPv6, WildcardAddressServesBothFamilies)
{
    const std::string unshare = "/usr/bin/unshare";
    if (access(unshare.c_str(), X_OK) != 0 || geteuid() != 0 || access("/usr/sbin/ip", X_OK) != 0)
        GTEST_SKIP() << "needs root, unshare and ip";
    const std::string script = R"(ip link set lo up || exit 77
. "$2"
log=$(mktemp)
MURL_ADDRESS=:: start_murld "$log" "$0" --threads 2
pid=$murld_pid
"$1" 127.0.0.1 >/dev/null 2>&1; v4=$?
"$1" --connect ::1 >/dev/null 2>&1; v6=$?
kill -TERM $pid; wait $pid; status=$?
cat "$log" >&2; rm -f "$log"
echo "$v4 $v6 $status")";
    run_result r = run_program(unshare, {"-n", "/bin/bash", "-c", script, murld, murlc, MURL_SCRIPTS_LIB});
    if (r.status == 77 || r.err.find("unshare failed") != std::string::npos)
        GTEST_SKIP() << "no network namespace here: " << r.err;
    EXPECT_EQ(r.out, "0 0 0\n") << r.err;
    EXPECT_NE(r.err.find("murld: listening on [::]:7000"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" 127.0.0.1:"), std::string::npos) << r.err; // a mapped address, logged as IPv4
    EXPECT_NE(r.err.find(" [::1]:"), std::string::npos) << r.err;
    EXPECT_EQ(count_of(r.err, " ok "), 2) << r.err;
}

// Threads of a running murld: its event loops and the log's writer.
int threads_of(pid_t pid)
{
    int n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        ++n;
    return n;
}

struct threads_case {
    const char* name;
    int cpus; // the affinity mask murld inherits; 0: as it is
    std::vector<std::string> args;
    int loops;
};

class Threads : public testing::TestWithParam<threads_case> {};

TEST_P(Threads, FollowTheAffinityUnlessGiven)
{
    const threads_case& c = GetParam();
    if (c.cpus > 0 && std::thread::hardware_concurrency() < static_cast<unsigned>(c.cpus) + 1)
        GTEST_SKIP() << "needs more CPUs than the mask";
    running_service svc;
    std::string address = random_loopback();
    // posix_spawn from a thread pinned to the mask hands the mask on.
    std::thread starter([&] {
        if (c.cpus > 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int i = 0; i < c.cpus; ++i)
                CPU_SET(i, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        svc = start_murld(c.args, 0, address);
    });
    starter.join();
    ASSERT_TRUE(svc.proc);
    // The loops' threads start just after the listening line.
    for (auto end = clock_type::now() + 5s; clock_type::now() < end && threads_of(svc.proc->pid()) < c.loops + 1;)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(threads_of(svc.proc->pid()), c.loops + 1);
    EXPECT_NE(svc.proc->err().find("(" + std::to_string(c.loops) + " event loops"), std::string::npos);
    stop_murld(svc);
}

INSTANTIATE_TEST_SUITE_P(Table, Threads,
                         testing::Values(threads_case{"pinned_to_two", 2, {}, 2},
                                         threads_case{"pinned_to_one", 1, {}, 1},
                                         threads_case{"given", 0, {"--threads", "3"}, 3},
                                         threads_case{"given_beyond_the_mask", 1, {"--threads", "3"}, 3}),
                         by_name());

} // namespace
