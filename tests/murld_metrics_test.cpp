// murld's metrics against what the test did and what the kernel says:
// outcomes and refusals, floods and their summaries, lost log lines, the
// process series and promtool's verdict, against the built binary.
#include "build_info.h"
#include "kit/known_primes.h"
#include "service/outcome.h"
#include "tests/support/arith.h"
#include "tests/support/exposition.h"
#include "tests/support/http_get.h"
#include "tests/support/murld_harness.h"
#include "tests/support/paced_reader.h"
#include "kit/process.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace murl;

namespace {

using namespace std::chrono_literals;

const u128 p128 = parse_hex(known_primes::p128);

// The counters against what the test did: one of each outcome it can make,
// and a refusal at the per-peer limit.
TEST(Metrics, CountWhatTheServiceDid)
{
    running_service svc = start_with_metrics({"--prime", hex_upper(p128), "--max-per-peer", "1", "--timeout", "30"});
    ASSERT_TRUE(svc.proc);
    // Each from an address of its own: the limit of one per address must
    // not see the end of one connection race the next.
    {
        raw_client ok(svc.address, "127.0.0.2");
        EXPECT_EQ(quiet_exchange(ok).size(), 19u);
    }
    {
        raw_client rejected(svc.address, "127.0.0.3");
        EXPECT_EQ(rejected.read(16).size(), 16u);
        rejected.send(frame_of(1));
        EXPECT_TRUE(rejected.closed_by_peer(5s));
    }
    raw_client held(svc.address, "127.0.0.1");
    ASSERT_EQ(held.read(16).size(), 16u);
    raw_client second(svc.address, "127.0.0.1");
    EXPECT_TRUE(second.closed_by_peer(5s));
    ASSERT_TRUE(svc.proc->wait_for_err(" peer_limit ", 5s));
    std::string answer = http_get(svc.address, "/metrics");
    auto s = samples_of(answer);
    EXPECT_EQ(s["murld_exchanges_total{outcome=\"ok\"}"], "1") << answer;
    EXPECT_EQ(s["murld_exchanges_total{outcome=\"key_rejected\"}"], "1");
    EXPECT_EQ(s["murld_exchanges_total{outcome=\"timeout\"}"], "0");
    EXPECT_EQ(s["murld_connections_refused_total{reason=\"peer_limit\"}"], "1");
    EXPECT_EQ(s["murld_connections_open"], "1");
    EXPECT_EQ(s["murld_exchange_duration_seconds_count"], "1");
    EXPECT_EQ(s["murld_prime_bit_length"], "128");
    std::string libcrypto = OpenSSL_version(OPENSSL_VERSION_STRING); // as murld's own libcrypto names itself
    EXPECT_EQ(s["murld_build_info{version=\"" MURLC_VERSION "\",libcrypto=\"" + libcrypto + "\"}"], "1") << answer;
    EXPECT_TRUE(answered(http_get(svc.address, "/nothing"), "HTTP/1.1 404 Not Found", ""));
    held.reset();
    stop_murld(svc);
}

// An eviction at the global limit, a relayed client refused for its
// address and a refusal from outside --proxy-from, each under its reason.
TEST(Metrics, RefusalsAndEvictionsByReason)
{
    running_service svc = start_with_metrics(
        {"--max-connections", "1", "--timeout", "30", "--proxy-protocol", "--proxy-from", "127.0.0.1/32"});
    ASSERT_TRUE(svc.proc);
    raw_client holder(svc.address, "127.0.0.1");
    holder.send("PROXY TCP4 203.0.113.7 127.0.0.1 40000 7000\r\n");
    ASSERT_EQ(holder.read(16).size(), 16u);
    raw_client newcomer(svc.address, "127.0.0.1");
    newcomer.send("PROXY TCP4 203.0.113.8 127.0.0.1 40001 7000\r\n");
    // The newcomer keeps its key until the holder is gone: a newcomer done
    // first would end the overload before the eviction job ran.
    EXPECT_TRUE(holder.closed_by_peer(5s));
    EXPECT_EQ(quiet_exchange(newcomer).size(), 19u);
    raw_client outsider(svc.address, "127.0.0.2");
    EXPECT_TRUE(outsider.closed_by_peer(5s));
    ASSERT_TRUE(svc.proc->wait_for_err(" proxy_not_allowed ", 5s)) << svc.proc->err();
    // Each end is counted before its line is logged.
    ASSERT_TRUE(svc.proc->wait_for_err(" ok ", 5s)) << svc.proc->err();
    ASSERT_TRUE(svc.proc->wait_for_err(" evicted ", 5s)) << svc.proc->err();
    auto s = samples_of(body_of(http_get(svc.address, "/metrics")));
    EXPECT_EQ(s["murld_connections_evicted_total{reason=\"overload\"}"], "1");
    EXPECT_EQ(s["murld_exchanges_total{outcome=\"evicted\"}"], "1");
    EXPECT_EQ(s["murld_connections_refused_total{reason=\"proxy_not_allowed\"}"], "1");
    EXPECT_EQ(s["murld_connections_refused_total{reason=\"busy\"}"], "0");
    EXPECT_EQ(s["murld_exchanges_total{outcome=\"ok\"}"], "1");
    EXPECT_EQ(s["murld_connections_open"], "0");
    std::string log = stop_murld(svc).err;
    EXPECT_EQ(count_of(log, " 203.0.113.7:40000 evicted "), 1) << log;
}

// "2026-12-18T17:00:06.123Z" in milliseconds of its day, for the gaps
// between lines.
long day_ms(const std::string& stamp)
{
    return ((std::stol(stamp.substr(11, 2)) * 60 + std::stol(stamp.substr(14, 2))) * 60
            + std::stol(stamp.substr(17, 2)))
        * 1000
        + std::stol(stamp.substr(20, 3));
}

// The peer_limit lines of a log (their times) and its summaries of them,
// each of which must name from 1 to `sources` peers.
struct flood_lines {
    std::vector<long> line_times;
    int summaries = 0;
};
flood_lines flood_lines_of(const std::string& log, int sources)
{
    flood_lines f;
    const std::regex summary(R"(^murld: refused \d+ more connections \(peer_limit\) from (\d+) peers? )");
    for (const std::string& line : lines_of(log)) {
        if (line.find(" peer_limit ") != std::string::npos)
            f.line_times.push_back(day_ms(line));
        std::smatch m;
        if (!std::regex_search(line, m, summary))
            continue;
        ++f.summaries;
        EXPECT_GE(std::stoi(m[1]), 1) << line;
        EXPECT_LE(std::stoi(m[1]), sources) << line;
    }
    return f;
}

// A flood of refusals from five addresses: its own line at most once a
// second, the rest in summaries that a timer writes once the burst is
// over, and the metrics count every one.
TEST(Metrics, ARefusalFloodIsOneLineASecondAndSummariesWhileMetricsCountAll)
{
    running_service svc = start_with_metrics({"--max-per-peer", "1", "--timeout", "30"});
    ASSERT_TRUE(svc.proc);
    constexpr int per_source = 200, sources = 5;
    std::vector<std::string> from = attacker_addresses(sources);
    {
        std::vector<std::unique_ptr<raw_client>> held;
        for (const std::string& source : from) {
            held.push_back(std::make_unique<raw_client>(svc.address, source));
            ASSERT_EQ(held.back()->read(16).size(), 16u);
        }
        std::vector<std::thread> floods;
        for (const std::string& source : from)
            floods.emplace_back([&svc, source] {
                for (int i = 0; i < per_source; ++i) {
                    raw_client c(svc.address, source);
                    c.closed_by_peer(5s);
                }
            });
        for (auto& t : floods)
            t.join();
        // The last window is closed by the timer, with nothing after it.
        for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end
             && logged_outcomes(svc.proc->err(), "peer_limit") < per_source * sources;)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(logged_outcomes(svc.proc->err(), "peer_limit"), per_source * sources) << svc.proc->err();
    }
    auto s = samples_of(http_get(svc.address, "/metrics"));
    EXPECT_EQ(s["murld_connections_refused_total{reason=\"peer_limit\"}"], std::to_string(per_source * sources));
    std::string log = stop_murld(svc).err;
    flood_lines f = flood_lines_of(log, sources);
    ASSERT_FALSE(f.line_times.empty()) << log;
    for (std::size_t i = 1; i < f.line_times.size(); ++i)
        EXPECT_GE(f.line_times[i] - f.line_times[i - 1], 990) << log; // a clock read a moment before its window opened
    EXPECT_GE(f.summaries, 1) << log;
    EXPECT_LE(f.summaries, static_cast<int>(f.line_times.size())) << log;
}

// Log lines dropped because nobody reads the log are counted as they are
// dropped, while the stream is still stuck.
TEST(Metrics, DroppedLogLinesCountWhileTheLogIsStuck)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    std::string address = random_loopback();
    std::string log_path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fds[1]);
    child_process proc("/bin/sh",
                       {"-c", "exec \"$0\" \"$@\" 2>" + log_path, MURLD_BINARY, "--listen", address, "--metrics",
                        address + ":9700", "--timeout", "60"});
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        up = !http_get(address, "/healthz").empty();
        if (!up)
            std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(up);
    // Each exchange is an ok line, which no summary stands in for: more of
    // them than the queue (8192) and the pipe hold. The client's key is
    // always 2, so that only murld computes, and its address is one of its
    // own, whose ports nothing else on the machine takes.
    constexpr int exchanges = 9000;
    std::string source = attacker_addresses(1).front();
    for (int i = 0; i < exchanges; ++i) {
        raw_client c(address, source);
        c.read(16, 5s);
        c.send(frame_of(2));
        c.read(16, 5s);
    }
    auto s = samples_of(body_of(http_get(address, "/metrics")));
    EXPECT_GT(std::stoi(s["murld_log_lines_dropped_total{stream=\"log\",reason=\"queue_full\"}"]), 0);
    proc.signal(SIGTERM);
    EXPECT_EQ(proc.wait(20s).status, 0);
    close(fds[0]);
    close(fds[1]);
}

// murld's log on a pipe that the test reads at `rate` bytes a second, as a
// busy journal does: small reads, each followed by the wait its size costs.
class slow_log {
public:
    explicit slow_log(double rate)
    {
        if (pipe2(fds_, O_CLOEXEC) != 0)
            return;
        fcntl(fds_[1], F_SETPIPE_SZ, 4096);
        reader_.emplace(fds_[0], rate);
    }
    ~slow_log()
    {
        reader_.reset();
        close(fds_[0]);
        close_writer();
    }
    // For the shell's 2>: the write end, which murld opens for itself.
    std::string path() const { return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fds_[1]); }
    // Once murld has it: the reader then meets the end when murld exits.
    void close_writer()
    {
        if (fds_[1] >= 0)
            close(fds_[1]);
        fds_[1] = -1;
    }
    std::string text() { return reader_ ? reader_->text() : std::string(); }
    // All of it, once the reader has met the end (murld has exited).
    std::string whole() { return reader_ ? reader_->finish() : std::string(); }
    bool holds_all(const std::vector<std::string>& wanted, std::chrono::milliseconds limit)
    {
        for (auto end = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(50ms)) {
            std::string log = text();
            if (std::all_of(wanted.begin(), wanted.end(),
                            [&](const std::string& w) { return log.find(w) != log.npos; }))
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
        }
    }

private:
    int fds_[2] = {-1, -1};
    std::optional<paced_reader> reader_;
};

// Every connection's end as the metrics count it, by the outcome it logs
// under: refusals under their reason, everything else as an exchange.
long counted(std::map<std::string, std::string>& samples, const outcome_entry& e)
{
    std::string series = e.kind == outcome_kind::refusal
        ? "murld_connections_refused_total{reason=\"" + std::string(e.reason) + "\"}"
        : "murld_exchanges_total{outcome=\"" + std::string(e.token) + "\"}";
    return std::stol(samples[series]);
}

// Clients that connect and close at once, from four addresses, while the
// log is read at 16 KB/s: each failure a line of its own would fill the
// queue within a second or two and keep it full, so that the exchanges'
// lines found no room. Their first line a second and a summary leave it
// nearly empty; every verifier reaches the log, and the log's lines with
// the summaries' counts agree with the metrics, outcome by outcome.
TEST(Metrics, OkLinesOutliveAClientFailureFloodOnASlowLog)
{
    slow_log log(16000);
    redirected_murld svc("2>" + log.path(), {});
    ASSERT_TRUE(svc.up());
    log.close_writer();
    const std::string& address = svc.address;
    // More failures than the queue holds (8192) before the first exchange,
    // and the flood still going during the exchanges.
    constexpr int sources = 4, before = 2600;
    std::atomic<int> flooded{0}, attacks{0};
    std::atomic<bool> stop{false};
    std::vector<std::string> from = attacker_addresses(sources + 1); // the last for the exchanges
    const std::string client = from.back();
    from.pop_back();
    std::vector<std::thread> floods;
    for (const std::string& source : from)
        floods.emplace_back([&, source] {
            for (int i = 0; i < before || !stop; ++i) {
                raw_client c(address, source);
                attacks += c.connected();
                flooded += i + 1 == before;
            }
        });
    while (flooded < sources)
        std::this_thread::sleep_for(10ms);
    std::vector<std::string> verifiers;
    for (int i = 0; i < 100; ++i) {
        raw_client c(address, client);
        verifiers.push_back("verifier=" + quiet_exchange(c));
    }
    stop = true;
    for (auto& t : floods)
        t.join();
    EXPECT_TRUE(log.holds_all(verifiers, 30s)) << log.text().substr(0, 3000);
    // An eviction counts as an exchange too; there are none here.
    auto ended = [](std::map<std::string, std::string>& samples) {
        long n = 0;
        for (const outcome_entry& e : outcome_table)
            n += e.kind == outcome_kind::eviction ? 0 : counted(samples, e);
        return n;
    };
    std::map<std::string, std::string> s;
    for (int i = 0; i < 200; ++i) { // until murld has taken what the attackers left in its backlog
        s = samples_of(body_of(http_get(address, "/metrics")));
        if (ended(s) == attacks + 100 && s["murld_connections_open"] == "0")
            break;
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(ended(s), attacks + 100);
    EXPECT_EQ(s["murld_log_lines_dropped_total{stream=\"log\",reason=\"queue_full\"}"], "0");
    svc.proc->signal(SIGTERM);
    ASSERT_EQ(svc.proc->wait(20s).status, 0); // else the log has no end to read to
    std::string text = log.whole();           // the summaries of the last windows come at exit
    for (const outcome_entry& e : outcome_table) {
        if (e.kind != outcome_kind::eviction) {
            EXPECT_EQ(logged_outcomes(text, e.token), counted(s, e)) << e.token << "\n" << text;
        }
    }
}

// What the running binary serves passes Debian's promtool, where installed.
TEST(Metrics, PromtoolAcceptsTheServedText)
{
    if (!have_promtool())
        GTEST_SKIP() << no_promtool;
    running_service svc = start_with_metrics({});
    ASSERT_TRUE(svc.proc);
    raw_client c(svc.address);
    EXPECT_EQ(quiet_exchange(c).size(), 19u);
    std::string answer = http_get(svc.address, "/metrics");
    ASSERT_NE(answer.find("\r\n\r\n"), std::string::npos) << answer;
    auto [status, text] = promtool_check(body_of(answer));
    std::printf("promtool check metrics on the served text: status %d%s%s\n", status, text.empty() ? "" : ": ",
                text.c_str());
    EXPECT_EQ(status, 0) << text;
    stop_murld(svc);
}

// Entries of a /proc directory, "." and ".." aside.
int entries_of(const std::string& dir)
{
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// The number after `key` in a /proc/PID file such as status or limits.
double proc_field(pid_t pid, const char* file, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0)
            return std::stod(line.substr(key.size()));
    ADD_FAILURE() << "no " << key << " in /proc/" << pid << "/" << file;
    return -1;
}

// CPU time of every thread as the scheduler counts it (nanoseconds on the
// CPU, /proc/PID/task/TID/schedstat), which is not the tick-based count of
// /proc/PID/stat.
double scheduled_seconds(pid_t pid)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    if (DIR* d = opendir(tasks.c_str())) {
        while (dirent* e = readdir(d)) {
            std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
            double ns = 0;
            if (e->d_name[0] != '.' && in >> ns)
                total += ns / 1e9;
        }
        closedir(d);
    }
    return total;
}

// The process metrics against what the kernel says of murld through other
// doors: its descriptors listed, its limits and status files, the
// scheduler's count, and the time this test started it. Three clients
// held and twenty exchanges give it descriptors and CPU time to count.
TEST(Metrics, ProcessMetricsAgreeWithTheKernelsOtherViews)
{
    std::string address = random_loopback();
    double started = unix_now();
    running_service svc = start_murld({"--prime", hex_upper(p128), "--metrics", address + ":9700"}, 512, address);
    double up = unix_now();
    ASSERT_TRUE(svc.proc);
    pid_t pid = svc.proc->pid();
    std::vector<std::unique_ptr<raw_client>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<raw_client>(svc.address));
        ASSERT_EQ(held.back()->read(16).size(), 16u);
    }
    for (int i = 0; i < 20; ++i) {
        raw_client c(svc.address);
        EXPECT_EQ(quiet_exchange(c).size(), 19u);
    }
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    for (int i = 0; i < 1000 && count_of(svc.proc->err(), " ok ") < 20; ++i)
        std::this_thread::sleep_for(5ms);
    // The log's writer may map memory while the scrape is answered: the
    // size served lies between the kernel's before and after it.
    double size_before = proc_field(pid, "status", "VmSize:") * 1024;
    auto s = samples_of(body_of(http_get(svc.address, "/metrics")));
    double size_after = proc_field(pid, "status", "VmSize:") * 1024;
    // The scrape's own connection is one of them; murld closes it once
    // this side has, after the answer.
    int served_fds = std::stoi(s["process_open_fds"]);
    for (int i = 0; i < 200 && entries_of(fd_dir) != served_fds - 1; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(entries_of(fd_dir), served_fds - 1);
    EXPECT_EQ(s["process_max_fds"], "512");
    EXPECT_EQ(proc_field(pid, "limits", "Max open files"), 512);
    double rss = std::stod(s["process_resident_memory_bytes"]), status_rss = proc_field(pid, "status", "VmRSS:") * 1024;
    EXPECT_GT(rss, status_rss / 2);
    EXPECT_LT(rss, status_rss * 2);
    double size = std::stod(s["process_virtual_memory_bytes"]);
    EXPECT_GE(size, std::min(size_before, size_after));
    EXPECT_LE(size, std::max(size_before, size_after));
    double cpu = std::stod(s["process_cpu_seconds_total"]), scheduled = scheduled_seconds(pid);
    EXPECT_NEAR(cpu, scheduled, 0.05 + scheduled / 10);
    // Counted in clock ticks after boot: a hundredth of a second, or so.
    double start = std::stod(s["process_start_time_seconds"]);
    EXPECT_GE(start, started - 0.05);
    EXPECT_LE(start, up + 0.05);
    held.clear();
    stop_murld(svc);
}

// A metrics address that is taken is a start-up failure of its own.
TEST(Metrics, AddressInUseIsAStartupFailure)
{
    running_service first = start_with_metrics({});
    ASSERT_TRUE(first.proc);
    std::string other = random_loopback();
    run_result second = run_program(MURLD_BINARY, {"--listen", other, "--metrics", first.address + ":9700"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "murld: cannot listen for metrics on " + first.address + ":9700: Address already in use\n");
}

} // namespace
