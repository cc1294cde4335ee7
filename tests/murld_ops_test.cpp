// murld for operators: log formats and levels, the service manager's
// notices, the metrics and health responder, drain, PROXY protocol and
// prime rotation, against the built binary.
#include "build_info.h"
#include "known_primes.h"
#include "log.h"
#include "support/arith.h"
#include "support/exposition.h"
#include "support/http_get.h"
#include "support/key_service.h"
#include "support/murld_harness.h"
#include "support/names.h"
#include "support/proxy_header.h"
#include "process.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace murl;

namespace {

using namespace std::chrono_literals;

const std::string murlc = MURLC_BINARY;
const u128 p128 = parse_hex(known_primes::p128);

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// One exchange through murlc --verifier, one short key frame; the
// verifier murlc printed.
std::string one_ok_one_short(const std::string& address)
{
    run_result client = run_program(murlc, {"--verifier", address});
    EXPECT_EQ(client.status, 0) << client.err;
    std::size_t at = client.out.find("Verifier: ");
    raw_client c(address);
    EXPECT_EQ(c.read(16).size(), 16u);
    c.send("1234");
    shutdown(c.fd(), SHUT_WR);
    EXPECT_TRUE(c.closed_by_peer(5s));
    return at == std::string::npos ? "" : client.out.substr(at + 10, 19);
}

struct format_case {
    const char* name;
    const char* connection; // the shape of a connection's line
    const char* event;      // the shape of a service event's line
    const char* ok_outcome; // how an ok outcome reads in a line
};

const std::string ts = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)";

class LogFormat : public testing::TestWithParam<format_case> {};

// Every line of the log has its format's shape, and the verifier murlc
// prints is the one in the log.
TEST_P(LogFormat, EveryLineHasTheFormatsShape)
{
    const format_case& c = GetParam();
    running_service svc = start_murld({"--log-format", c.name, "--prime", hex_upper(p128)});
    ASSERT_TRUE(svc.proc);
    std::string verifier = one_ok_one_short(svc.address);
    ASSERT_EQ(verifier.size(), 19u);
    std::string log = stop_murld(svc).err;
    std::regex connection(std::regex_replace(c.connection, std::regex("TS"), ts));
    std::regex event(std::regex_replace(c.event, std::regex("TS"), ts));
    int connections = 0;
    for (const std::string& line : lines_of(log)) {
        bool is_connection = std::regex_match(line, connection);
        EXPECT_TRUE(is_connection || std::regex_match(line, event)) << "out of shape: " << line;
        connections += is_connection;
    }
    EXPECT_EQ(connections, 2) << log;
    EXPECT_EQ(count_of(log, c.ok_outcome), 1) << log;
    EXPECT_EQ(count_of(log, verifier), 1) << log;
    EXPECT_EQ(count_of(log, "short_frame"), 1) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogFormat,
    testing::Values(format_case{"text", R"(TS \S+:\d+ [a-z_]+ \d+\.\d{3}ms( verifier=[0-9A-F-]+)?)", R"(murld: [^\n]+)", " ok "},
                    format_case{"logfmt", R"(time=TS peer=\S+:\d+ outcome=[a-z_]+ duration_ms=\d+\.\d{3}( verifier=[0-9A-F-]+)?)",
                                R"(time=TS event=[a-z_]+ msg="[^"\\]*")", "outcome=ok "},
                    format_case{"json",
                                R"(\{"time":"TS","peer":"\S+:\d+","outcome":"[a-z_]+","duration_ms":\d+\.\d{3}(,"verifier":"[0-9A-F-]+")?\})",
                                R"(\{"time":"TS","event":"[a-z_]+","msg":"[^"\\]*"\})", R"("outcome":"ok")"}),
    by_name());

struct level_case {
    const char* name;
    int ok_lines;
    int short_lines;
    bool events;
    int refusals; // their lines and what their summary counts
};

class LogLevel : public testing::TestWithParam<level_case> {};

// errors: only what went wrong (refusals, failures and their summaries) and
// the service's own events; none: nothing.
TEST_P(LogLevel, LogsWhatTheLevelAsks)
{
    const level_case& c = GetParam();
    std::string address = random_loopback();
    child_process proc(MURLD_BINARY, {"--listen", address, "--log-level", c.name, "--max-per-peer", "2"});
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        raw_client probe(address);
        up = probe.connected();
        if (!up)
            std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(up) << proc.err();
    one_ok_one_short(address);
    {
        std::string source = attacker_addresses(1).front();
        raw_client held_a(address, source), held_b(address, source);
        EXPECT_EQ(held_a.read(16).size() + held_b.read(16).size(), 32u);
        for (int i = 0; i < 3; ++i) {
            raw_client refused(address, source);
            EXPECT_TRUE(refused.closed_by_peer(5s));
        }
    }
    proc.signal(SIGTERM);
    run_result r = proc.wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count_of(r.err, " ok "), c.ok_lines) << r.err;
    // The probe's connection ended without a key, as the short frame and
    // the two held ones did; closed before its prime went out, it shows as
    // a reset instead.
    EXPECT_EQ(logged_outcomes(r.err, "short_frame") + logged_outcomes(r.err, "reset"), c.short_lines) << r.err;
    EXPECT_EQ(count_of(r.err, "murld: listening on ") + count_of(r.err, "murld: drained"), c.events ? 2 : 0) << r.err;
    EXPECT_EQ(logged_outcomes(r.err, "peer_limit"), c.refusals) << r.err;
    EXPECT_EQ(count_of(r.err, "more connections (peer_limit)"), c.refusals ? 1 : 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Table, LogLevel,
                         testing::Values(level_case{"all", 1, 4, true, 3}, level_case{"errors", 0, 4, true, 3},
                                         level_case{"none", 0, 0, false, 0}),
                         by_name());

// A message that holds quotes, a backslash and a line feed still makes one
// line, and one that JSON and logfmt readers take back whole.
TEST(LogLine, EventMessagesAreEscaped)
{
    auto at = std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1234);
    std::string msg = "stopped: \"bad\" \\ path\nnext";
    std::string json = format_event(at, "failed", msg, log_format::json);
    EXPECT_EQ(json, R"({"time":"1970-01-01T00:00:01.234Z","event":"failed","msg":"stopped: \"bad\" \\ path\u000anext"})"
                        "\n");
    std::string logfmt = format_event(at, "failed", msg, log_format::logfmt);
    EXPECT_EQ(logfmt, R"(time=1970-01-01T00:00:01.234Z event=failed msg="stopped: \"bad\" \\ path\u000anext")"
                      "\n");
    EXPECT_EQ(format_event(at, "failed", "plain", log_format::text), "murld: plain\n");
}

struct line_case {
    const char* name;
    log_format format;
    const char* expected;
};

class ConnectionLine : public testing::TestWithParam<line_case> {};

// A relayed ok exchange from an IPv6 client, field by field in each format.
TEST_P(ConnectionLine, HoldsEveryFieldInItsFormsPlace)
{
    connection_record r{std::chrono::system_clock::time_point{} + std::chrono::milliseconds(86400001),
                        {asio::ip::make_address("2001:db8::7"), 40000},
                        outcome::ok,
                        std::chrono::microseconds(1234),
                        "8EA4-1D49-DE21-230E",
                        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.9"), 51000)};
    EXPECT_EQ(format_line(r, GetParam().format), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionLine,
    testing::Values(
        line_case{"text", log_format::text,
                  "1970-01-02T00:00:00.001Z [2001:db8::7]:40000 ok 1.234ms verifier=8EA4-1D49-DE21-230E via=127.0.0.9:51000\n"},
        line_case{"logfmt", log_format::logfmt,
                  "time=1970-01-02T00:00:00.001Z peer=[2001:db8::7]:40000 outcome=ok duration_ms=1.234 "
                  "verifier=8EA4-1D49-DE21-230E via=127.0.0.9:51000\n"},
        line_case{"json", log_format::json,
                  R"({"time":"1970-01-02T00:00:00.001Z","peer":"[2001:db8::7]:40000","outcome":"ok","duration_ms":1.234,)"
                  R"("verifier":"8EA4-1D49-DE21-230E","via":"127.0.0.9:51000"})"
                  "\n"}),
    by_name());

// Each thread keeps the second it formatted last: lines in one second, in
// the next, back in an earlier one and in another year must each still
// carry their own time. Peers cover the forms of an address: IPv4, IPv4
// through a dual-stack socket, IPv6, and ports from 0 to 65535.
TEST(LogLine, TimeAndPeerOfEveryLineAreItsOwn)
{
    struct stamp_case {
        std::int64_t ms;
        const char* address;
        unsigned short port;
        const char* expected;
    };
    const stamp_case cases[] = {
        {1766163600000, "10.0.0.1", 0, "2025-12-19T17:00:00.000Z 10.0.0.1:0 reset 0.000ms\n"},
        {1766163600999, "255.255.255.255", 65535, "2025-12-19T17:00:00.999Z 255.255.255.255:65535 reset 0.000ms\n"},
        {1766163601000, "::ffff:192.0.2.7", 7, "2025-12-19T17:00:01.000Z 192.0.2.7:7 reset 0.000ms\n"},
        {1766163599059, "::1", 443, "2025-12-19T16:59:59.059Z [::1]:443 reset 0.000ms\n"},
        {951825600010, "127.0.0.1", 51000, "2000-02-29T12:00:00.010Z 127.0.0.1:51000 reset 0.000ms\n"},
    };
    for (const stamp_case& c : cases) {
        connection_record r{std::chrono::system_clock::time_point{} + std::chrono::milliseconds(c.ms),
                            {asio::ip::make_address(c.address), c.port},
                            outcome::reset, {}, {}, {}};
        EXPECT_EQ(format_line(r), c.expected);
    }
}

TEST(LogLine, OutcomesAreSingleTokens)
{
    for (int i = 0; i < outcome_count; ++i) {
        std::string name = outcome_name(static_cast<outcome>(i));
        EXPECT_EQ(name.find(' '), std::string::npos) << name;
        EXPECT_TRUE(std::regex_match(name, std::regex("[a-z_]+"))) << name;
    }
    EXPECT_STREQ(outcome_name(outcome::proxy_not_allowed), "proxy_not_allowed");
}

// What a log writes into a pipe, read back once the writer has closed.
std::string logged(bool priorities, const std::function<void(service_log&)>& write)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return "<no pipe>";
    {
        line_writer w(fds[1], 64, false, nullptr);
        service_log log(w, log_format::logfmt, log_level::all, priorities);
        write(log);
        w.close(std::chrono::milliseconds(5000));
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    return out;
}

struct priority_case {
    const char* name;
    std::optional<outcome> result; // a connection's line, else the event `name`
    const char* prefix;
};

class JournalPriority : public testing::TestWithParam<priority_case> {};

// With priorities each line starts with the syslog priority journald
// reads; without them the same line is written bare.
TEST_P(JournalPriority, EachLineCarriesItsPriorityOnlyWhenAsked)
{
    const priority_case& c = GetParam();
    auto write = [&c](service_log& log) {
        if (c.result)
            log.connection({std::chrono::system_clock::now(), {asio::ip::make_address("127.0.0.1"), 1}, *c.result, {}, {}});
        else
            log.event(c.name, "a message");
    };
    std::string bare = logged(false, write), marked = logged(true, write);
    ASSERT_FALSE(bare.empty());
    EXPECT_EQ(bare.front(), 't') << bare; // time=..., no prefix
    // The time differs between the two lines; what precedes it must not.
    EXPECT_EQ(marked.substr(0, marked.find("time=")), c.prefix) << marked;
    EXPECT_EQ(marked.find('\n'), marked.size() - 1) << marked;
}

INSTANTIATE_TEST_SUITE_P(
    Table, JournalPriority,
    testing::Values(priority_case{"ok", outcome::ok, "<6>"}, priority_case{"timeout", outcome::timeout, "<5>"},
                    priority_case{"short_frame", outcome::short_frame, "<5>"},
                    priority_case{"proxy_header_missing", outcome::proxy_header_missing, "<5>"},
                    priority_case{"busy", outcome::busy, "<4>"}, priority_case{"evicted", outcome::evicted, "<4>"},
                    priority_case{"proxy_not_allowed", outcome::proxy_not_allowed, "<4>"},
                    priority_case{"listening", std::nullopt, "<6>"}, priority_case{"prime_rotated", std::nullopt, "<6>"},
                    priority_case{"drain_started", std::nullopt, "<6>"},
                    priority_case{"log_dropped", std::nullopt, "<4>"}, priority_case{"loop_failed", std::nullopt, "<3>"},
                    priority_case{"failed", std::nullopt, "<3>"},
                    priority_case{"rotation_failed", std::nullopt, "<3>"}),
    by_name());

// Every outcome a client brings about sits above info, so that
// `journalctl -p notice` lists the failures and nothing that went well.
TEST(JournalPriority, OnlyOkIsInfo)
{
    for (int i = 0; i < outcome_count; ++i) {
        auto o = static_cast<outcome>(i);
        EXPECT_EQ(outcome_priority(o) == journal::priority::info, o == outcome::ok) << outcome_name(o);
    }
}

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

// murld on a random loopback address with --metrics on port 9700 of it.
running_service start_with_metrics(std::vector<std::string> options)
{
    std::string address = random_loopback();
    options.insert(options.end(), {"--metrics", address + ":9700"});
    return start_murld(options, 0, address);
}

bool answered(const std::string& answer, const std::string& status_line, const std::string& body)
{
    return answer.rfind(status_line + "\r\n", 0) == 0 && answer.size() >= body.size()
           && answer.compare(answer.size() - body.size(), body.size(), body) == 0;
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
    running_service svc = start_with_metrics({"--max-connections", "1", "--timeout", "30", "--proxy-protocol",
                                              "--proxy-from", "127.0.0.1/32"});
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
    return ((std::stol(stamp.substr(11, 2)) * 60 + std::stol(stamp.substr(14, 2))) * 60 + std::stol(stamp.substr(17, 2)))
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
        for (auto end = std::chrono::steady_clock::now() + 5s;
             std::chrono::steady_clock::now() < end && logged_outcomes(svc.proc->err(), "peer_limit") < per_source * sources;)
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
    child_process proc("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>" + log_path, MURLD_BINARY, "--listen", address,
                                   "--metrics", address + ":9700", "--timeout", "60"});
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

// murld with --metrics and one of its standard streams sent elsewhere by
// the shell: `redirect` is appended to the command ("2>/dev/full").
struct redirected_murld {
    std::string address = random_loopback();
    std::unique_ptr<child_process> proc;

    redirected_murld(const std::string& redirect, std::vector<std::string> options)
    {
        std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" " + redirect, MURLD_BINARY, "--listen", address,
                                      "--metrics", address + ":9700"};
        args.insert(args.end(), options.begin(), options.end());
        proc = std::make_unique<child_process>("/bin/sh", args);
    }
    bool up()
    {
        for (int i = 0; i < 200; ++i) {
            if (!http_get(address, "/healthz").empty())
                return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }
    void exchanges(int n)
    {
        for (int i = 0; i < n; ++i) {
            raw_client c(address);
            EXPECT_EQ(quiet_exchange(c).size(), 19u);
        }
    }
    // Waits for the series to reach `want` (the writer thread counts a
    // failed batch a moment after the exchange); its last value.
    std::string dropped(const std::string& stream, const std::string& reason, const std::string& want)
    {
        std::string series = "murld_log_lines_dropped_total{stream=\"" + stream + "\",reason=\"" + reason + "\"}";
        std::string got;
        for (int i = 0; i < 200 && got != want; ++i) {
            got = samples_of(body_of(http_get(address, "/metrics")))[series];
            if (got != want)
                std::this_thread::sleep_for(25ms);
        }
        return got;
    }
};

struct lost_case {
    const char* name;
    const char* redirect; // LOG: the file that the test reads
    std::vector<std::string> options;
    const char* stream;
    int startup_lines; // lost on that stream before the first exchange
};

class LostLines : public testing::TestWithParam<lost_case> {};

// On a full disk every line is lost, and each one is counted, no more:
// the start-up lines and one per exchange (a connection's line, or a
// secret output).
TEST_P(LostLines, EveryLineThatAFullDiskLosesIsCounted)
{
    const lost_case& c = GetParam();
    char path[] = "/tmp/murld_lost_XXXXXX";
    int file = mkstemp(path);
    ASSERT_GE(file, 0);
    close(file);
    std::string redirect = c.redirect;
    if (std::size_t at = redirect.find("LOG"); at != std::string::npos)
        redirect.replace(at, 3, path);
    redirected_murld svc(redirect, c.options);
    ASSERT_TRUE(svc.up());
    constexpr int exchanges = 25;
    svc.exchanges(exchanges);
    std::string other = std::string(c.stream) == "log" ? "secrets" : "log";
    EXPECT_EQ(svc.dropped(c.stream, "write_failed", std::to_string(exchanges + c.startup_lines)),
              std::to_string(exchanges + c.startup_lines));
    EXPECT_EQ(svc.dropped(c.stream, "queue_full", "0"), "0");
    EXPECT_EQ(svc.dropped(other, "write_failed", "0"), "0");
    svc.proc->signal(SIGTERM);
    EXPECT_EQ(svc.proc->wait(15s).status, 0);
    std::ifstream in(path);
    std::string log(std::istreambuf_iterator<char>(in), {});
    std::remove(path);
    if (other == "log") { // the log is where the totals go
        EXPECT_NE(log.find("murld: exiting; dropped in all: 0 log lines (0 queue full, 0 write failed, 0 left at exit), "
                           + std::to_string(exchanges) + " secret outputs (0 queue full, " + std::to_string(exchanges)
                           + " write failed, 0 left at exit)\n"),
                  std::string::npos)
            << log;
    }
}

// The log's two start-up lines: listening, metrics. LOG: the file that
// the test reads.
INSTANTIATE_TEST_SUITE_P(Table, LostLines,
                         testing::Values(lost_case{"log", "2>/dev/full", {}, "log", 2},
                                         lost_case{"secrets", ">/dev/full 2>LOG", {"--show-secrets"}, "secrets", 0}),
                         by_name());

// The reading end of a FIFO, opened and closed at will: a stream that
// fails (no reader: EPIPE) and comes back.
class fifo_reader {
public:
    fifo_reader()
    {
        path_ = testing::TempDir() + "murld-fifo-" + std::to_string(getpid());
        unlink(path_.c_str());
        if (mkfifo(path_.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo " + path_);
        open_again();
    }
    ~fifo_reader()
    {
        close_end();
        unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }
    void open_again() { fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }
    void close_end()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    // Reads until what came since the last open holds `text`.
    bool read_until(const std::string& text, std::chrono::milliseconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (got_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            char buf[4096];
            ssize_t n = poll(&p, 1, 50) == 1 ? read(fd_, buf, sizeof buf) : 0;
            if (n > 0)
                got_.append(buf, static_cast<std::size_t>(n));
        }
        return got_.find(text) != std::string::npos;
    }
    const std::string& got() const { return got_; }

private:
    std::string path_;
    int fd_ = -1;
    std::string got_;
};

// A log whose reader goes away loses the lines written meanwhile, each
// counted; once a reader is back, the log is written again, and says what
// it lost.
TEST(LostLines, ALogThatComesBackIsWrittenAgain)
{
    fifo_reader fifo;
    redirected_murld svc("2>" + fifo.path(), {});
    ASSERT_TRUE(fifo.read_until("murld: metrics and health on ", 10s)) << fifo.got();
    fifo.close_end();
    constexpr int lost = 7;
    svc.exchanges(lost);
    EXPECT_EQ(svc.dropped("log", "write_failed", std::to_string(lost)), std::to_string(lost));
    fifo.open_again();
    svc.exchanges(1);
    EXPECT_TRUE(fifo.read_until(" ok ", 10s)) << fifo.got();
    EXPECT_TRUE(fifo.read_until("murld: " + std::to_string(lost) + " log lines dropped (0 queue full, "
                                    + std::to_string(lost) + " write failed)\n",
                                10s))
        << fifo.got();
    svc.proc->signal(SIGTERM);
    EXPECT_TRUE(fifo.read_until("murld: exiting; dropped in all: " + std::to_string(lost) + " log lines (0 queue full, "
                                    + std::to_string(lost)
                                    + " write failed, 0 left at exit), 0 secret outputs (0 queue full, 0 write failed, 0 "
                                      "left at exit)\n",
                                10s))
        << fifo.got();
    EXPECT_EQ(svc.proc->wait(15s).status, 0);
    EXPECT_EQ(count_of(fifo.got(), " ok "), 1) << fifo.got();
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
        reader_ = std::thread([this, rate] { read_at(rate); });
    }
    ~slow_log()
    {
        stop_ = true;
        if (reader_.joinable())
            reader_.join();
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
    std::string text()
    {
        std::lock_guard lock(lock_);
        return text_;
    }
    // All of it, once the reader has met the end (murld has exited).
    std::string whole()
    {
        reader_.join();
        return text_;
    }
    bool holds_all(const std::vector<std::string>& wanted, std::chrono::milliseconds limit)
    {
        for (auto end = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(50ms)) {
            std::string log = text();
            if (std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) { return log.find(w) != log.npos; }))
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
        }
    }

private:
    void read_at(double rate)
    {
        auto start = std::chrono::steady_clock::now();
        double taken = 0;
        char buf[512];
        while (!stop_) {
            pollfd p{fds_[0], POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            ssize_t n = read(fds_[0], buf, sizeof buf);
            if (n <= 0)
                return;
            {
                std::lock_guard lock(lock_);
                text_.append(buf, static_cast<std::size_t>(n));
            }
            taken += static_cast<double>(n);
            std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(taken / rate)));
        }
    }

    int fds_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::string text_;
    std::thread reader_;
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
    std::string text = log.whole(); // the summaries of the last windows come at exit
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
    std::printf("promtool check metrics on the served text: status %d%s%s\n", status, text.empty() ? "" : ": ", text.c_str());
    EXPECT_EQ(status, 0) << text;
    stop_murld(svc);
}

double unix_now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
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

std::string bytes_of(std::initializer_list<int> b)
{
    std::string s;
    for (int x : b)
        s += static_cast<char>(x);
    return s;
}

const std::string v2_tcp4 = proxy_v2(0x21, 0x11, bytes_of({198, 51, 100, 9, 127, 0, 0, 1, 0x04, 0xd2, 0x1b, 0x58}));
const std::string v2_tcp6 = proxy_v2(0x21, 0x21, bytes_of({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                                                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x15, 0xb3, 0x1b, 0x58}));
const std::string v2_local = proxy_v2(0x20, 0x00, "");

struct proxy_case {
    const char* name;
    std::string header;
    const char* logged; // the client the log names, then the outcome
    bool exchange;      // the prime follows and the exchange completes
};

class ProxyHeader : public testing::TestWithParam<proxy_case> {};

// With --proxy-protocol, a balancer on loopback sends its header first;
// the log names the client it carries, and the balancer after via=.
TEST_P(ProxyHeader, NamesTheClientOrClosesWithItsOwnOutcome)
{
    const proxy_case& c = GetParam();
    running_service svc = start_murld({"--proxy-protocol", "--timeout", "1", "--prime", hex_upper(p128)});
    ASSERT_TRUE(svc.proc);
    raw_client balancer(svc.address, "127.0.0.1");
    balancer.send(c.header);
    if (c.exchange) {
        EXPECT_EQ(quiet_exchange(balancer).size(), 19u);
    } else {
        EXPECT_EQ(balancer.read(16, 5s), "") << "the prime went out";
    }
    std::string log = stop_murld(svc).err;
    EXPECT_EQ(count_of(log, c.logged), 1) << log;
    if (c.exchange && std::string(c.logged).rfind(" 127.0.0.1:", 0) != 0) {
        EXPECT_EQ(count_of(log, " via=127.0.0.1:"), 1) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyHeader,
    testing::Values(proxy_case{"v1_tcp4", "PROXY TCP4 203.0.113.7 127.0.0.1 40000 7000\r\n", " 203.0.113.7:40000 ok ", true},
                    proxy_case{"v1_tcp6", "PROXY TCP6 2001:db8::7 ::1 40001 7000\r\n", " [2001:db8::7]:40001 ok ", true},
                    proxy_case{"v1_unknown", "PROXY UNKNOWN\r\n", " 127.0.0.1:", true},
                    proxy_case{"v2_tcp4", v2_tcp4, " 198.51.100.9:1234 ok ", true},
                    proxy_case{"v2_tcp6", v2_tcp6, " [2001:db8::1]:5555 ok ", true},
                    proxy_case{"v2_local", v2_local, " 127.0.0.1:", true},
                    proxy_case{"v1_bad_address", "PROXY TCP4 203.0.113 127.0.0.1 40000 7000\r\n", " proxy_header_malformed ", false},
                    proxy_case{"v1_bad_port", "PROXY TCP4 203.0.113.7 127.0.0.1 70000 7000\r\n", " proxy_header_malformed ", false},
                    proxy_case{"v1_no_crlf", "PROXY TCP4 203.0.113.7 127.0.0.1 40000 7000" + std::string(80, ' '), " proxy_header_malformed ", false},
                    proxy_case{"v2_version_1", proxy_v2(0x11, 0x11, std::string(12, '\0')), " proxy_header_malformed ", false},
                    proxy_case{"v2_udp", proxy_v2(0x21, 0x12, std::string(12, '\1')), " proxy_header_malformed ", false},
                    proxy_case{"v2_too_short", proxy_v2(0x21, 0x11, std::string(6, '\1')), " proxy_header_malformed ", false},
                    proxy_case{"http_instead", "GET / HTTP/1.0\r\n\r\n", " proxy_header_missing ", false},
                    proxy_case{"key_instead", std::string(16, '\x42'), " proxy_header_missing ", false},
                    proxy_case{"silent", "", " proxy_header_missing ", false}),
    by_name());

// Bytes that are already there when murld turns to them, and a key that
// comes in pieces, are all taken: a key sent before the prime was read, a
// PROXY header and key in one segment, a key in three pieces. Each
// exchange completes and is logged ok under its own client.
TEST(KeyArrival, EarlyOrInPiecesEveryExchangeCompletes)
{
    const std::string key = std::string(7, '\0') + '\1' + std::string(8, '\0'); // 2^64, below the prime
    const std::string header = "PROXY TCP4 203.0.113.7 127.0.0.1 40000 7000\r\n";
    struct arrival_case {
        const char* name;
        bool relayed;
        std::vector<std::string> before_prime, after_prime; // sent in pieces, 20 ms apart
    };
    const arrival_case cases[] = {
        {"key_before_the_prime", false, {key}, {}},
        {"key_in_three_pieces", false, {}, {key.substr(0, 3), key.substr(3, 9), key.substr(12)}},
        {"header_and_key_together", true, {header + key}, {}},
        {"header_in_pieces_key_after", true, {header.substr(0, 10), header.substr(10)}, {key}},
    };
    for (bool relayed : {false, true}) {
        std::vector<std::string> args = {"--timeout", "2", "--prime", hex_upper(p128)};
        if (relayed)
            args.push_back("--proxy-protocol");
        running_service svc = start_murld(args);
        ASSERT_TRUE(svc.proc);
        int expected = 0;
        auto send_all = [](raw_client& c, const std::vector<std::string>& pieces) {
            for (const std::string& piece : pieces) {
                c.send(piece);
                std::this_thread::sleep_for(20ms);
            }
        };
        for (const arrival_case& c : cases) {
            if (c.relayed != relayed)
                continue;
            ++expected;
            raw_client client(svc.address, "127.0.0.1");
            send_all(client, c.before_prime);
            EXPECT_EQ(client.read(16).size(), 16u) << c.name;
            send_all(client, c.after_prime);
            EXPECT_EQ(client.read(17).size(), 16u) << c.name << ": the answer, then the close";
        }
        std::string log = stop_murld(svc).err;
        EXPECT_EQ(count_of(log, relayed ? " 203.0.113.7:40000 ok " : " ok "), expected) << log;
    }
}

// A peer outside --proxy-from is refused at once, before any header.
TEST(Proxy, APeerOutsideProxyFromIsRefused)
{
    running_service svc = start_murld({"--proxy-protocol", "--proxy-from", "10.0.0.0/8,::1/128"});
    ASSERT_TRUE(svc.proc);
    raw_client c(svc.address, "127.0.0.1");
    EXPECT_TRUE(c.closed_by_peer(5s));
    std::string log = stop_murld(svc).err;
    EXPECT_EQ(count_of(log, " 127.0.0.1:"), 1) << log;
    EXPECT_EQ(count_of(log, " proxy_not_allowed "), 1) << log;
}

// --max-per-peer counts the clients that headers name, not the balancer:
// all three connections come from 127.0.0.1.
TEST(Proxy, PeerLimitCountsTheCarriedClient)
{
    running_service svc = start_murld({"--proxy-protocol", "--max-per-peer", "1", "--timeout", "30"});
    ASSERT_TRUE(svc.proc);
    raw_client first(svc.address, "127.0.0.1");
    first.send("PROXY TCP4 203.0.113.7 127.0.0.1 40000 7000\r\n");
    ASSERT_EQ(first.read(16).size(), 16u);
    raw_client same(svc.address, "127.0.0.1");
    same.send("PROXY TCP4 203.0.113.7 127.0.0.1 40001 7000\r\n");
    EXPECT_EQ(same.read(16, 5s), "");
    raw_client other(svc.address, "127.0.0.1");
    other.send("PROXY TCP4 203.0.113.8 127.0.0.1 40002 7000\r\n");
    EXPECT_EQ(quiet_exchange(other).size(), 19u);
    first.reset();
    std::string log = stop_murld(svc).err;
    EXPECT_EQ(count_of(log, " 203.0.113.7:40001 peer_limit "), 1) << log;
    EXPECT_EQ(count_of(log, " 203.0.113.8:40002 ok "), 1) << log;
}

// Without --proxy-protocol, a key frame that begins as a PROXY header is
// refused instead of yielding a secret that nobody shares.
TEST(Proxy, UnexpectedHeaderIsRefusedWithoutTheOption)
{
    running_service svc = start_murld({"--prime", hex_upper(p128)});
    ASSERT_TRUE(svc.proc);
    for (const std::string& frame : {std::string("PROXY TCP4 203.0"), v2_tcp4.substr(0, 16)}) {
        raw_client c(svc.address);
        EXPECT_EQ(c.read(16), frame_of(p128));
        c.send(frame);
        EXPECT_EQ(c.read(16, 5s), "") << "a key came back";
    }
    raw_client ok(svc.address);
    EXPECT_EQ(quiet_exchange(ok).size(), 19u);
    std::string log = stop_murld(svc).err;
    EXPECT_EQ(logged_outcomes(log, "unexpected_proxy_header"), 2) << log;
    EXPECT_EQ(count_of(log, " ok "), 1) << log;
}

// The prime that a new connection receives.
u128 prime_served(const std::string& address)
{
    raw_client c(address);
    return value_of(c.read(16));
}

// A connection that took the old prime finishes on it after the switch
// (its secret is the one the old prime gives), new connections get the new
// one, and each switch is logged and counted.
TEST(Rotation, NewConnectionsSwitchWhileOldOnesFinishOnTheirPrime)
{
    running_service svc = start_with_metrics({"--prime", hex_upper(p128), "--rotate-prime", "1", "--show-secrets", "--timeout", "60"});
    ASSERT_TRUE(svc.proc);
    auto before = samples_of(body_of(http_get(svc.address, "/metrics")));
    EXPECT_EQ(before["murld_prime_rotation_interval_seconds"], "1");
    raw_client early(svc.address);
    ASSERT_EQ(early.read(16), frame_of(p128));
    ASSERT_TRUE(svc.proc->wait_for_err("murld: prime rotated to ", 60s)) << svc.proc->err();
    double logged = unix_now(); // the stamp comes before the line
    u128 fresh = prime_served(svc.address);
    EXPECT_NE(fresh, p128);
    EXPECT_EQ(fresh >> 127, 1u) << "not a 128-bit prime";
    const u128 x = 0x1234567;
    early.send(frame_of(powmod(5, x, p128)));
    std::string theirs = early.read(16);
    ASSERT_EQ(theirs.size(), 16u);
    std::string expected = dump_of(left_aligned(powmod(value_of(theirs), x, p128)));
    run_result client = run_program(murlc, {svc.address});
    EXPECT_EQ(client.status, 0) << client.err;
    std::string metrics = http_get(svc.address, "/metrics");
    run_result r = stop_murld(svc);
    EXPECT_NE(r.out.find(expected), std::string::npos) << "not the old prime's secret:\n" << r.out;
    EXPECT_EQ(count_of(r.err, " ok "), 2) << r.err;
    EXPECT_GE(std::stoi(samples_of(metrics)["murld_prime_rotations_total"]), 1) << metrics;
    double stamp = std::stod(samples_of(metrics)["murld_prime_installed_timestamp_seconds"]);
    EXPECT_GT(stamp, std::stod(before["murld_prime_installed_timestamp_seconds"]));
    EXPECT_LE(stamp, logged);
}

// SIGHUP rotates at once, without --rotate-prime.
TEST(Rotation, HangupRotatesAtOnce)
{
    running_service svc = start_murld({"--prime", hex_upper(p128)});
    ASSERT_TRUE(svc.proc);
    EXPECT_EQ(prime_served(svc.address), p128);
    svc.proc->signal(SIGHUP);
    ASSERT_TRUE(svc.proc->wait_for_err("murld: prime rotated to ", 60s)) << svc.proc->err();
    EXPECT_NE(prime_served(svc.address), p128);
    raw_client c(svc.address);
    EXPECT_EQ(quiet_exchange(c).size(), 19u);
    std::string log = stop_murld(svc).err;
    EXPECT_EQ(count_of(log, "(rotation 1)"), 1) << log;
    EXPECT_EQ(count_of(log, "(rotation 2)"), 0) << log;
}

// The options that the unit gives murld with the HAProxy drop-in applied,
// as scripts/lib.sh composes them from its Environment= lines, moved onto
// a loopback address of this test's own.
std::vector<std::string> unit_options(const std::string& address)
{
    std::string dropin = MURLD_HAPROXY_DROPIN;
    std::string unit = dropin.substr(0, dropin.rfind('/') + 1) + "murld.service";
    run_result r = run_program("/bin/bash", {"-c", ". \"$0\" && unit_options \"$1\" \"$2\"", MURL_SCRIPTS_LIB, unit,
                                             dropin});
    std::vector<std::string> args;
    std::istringstream lines(r.out);
    for (std::string w; std::getline(lines, w);)
        args.push_back(w);
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--listen")
            args[i + 1] = address;
        if (args[i] == "--metrics")
            args[i + 1] = address + args[i + 1].substr(args[i + 1].rfind(':'));
    }
    return args;
}

// murld starts with the drop-in's options and serves a relayed exchange.
TEST(Unit, ExecStartOptionsServe)
{
    std::string address = random_loopback();
    std::vector<std::string> args = unit_options(address);
    ASSERT_GE(args.size(), 4u) << "no options from the unit with " MURLD_HAPROXY_DROPIN;
    ASSERT_EQ(args[0], "--listen");
    EXPECT_NE(std::find(args.begin(), args.end(), "--proxy-protocol"), args.end());
    args.erase(args.begin(), args.begin() + 2); // --listen ADDRESS, which start_murld adds
    running_service svc = start_murld(args, 0, address);
    ASSERT_TRUE(svc.proc);
    raw_client c(svc.address, "127.0.0.1");
    c.send(v2_tcp4);
    EXPECT_EQ(quiet_exchange(c).size(), 19u);
    EXPECT_TRUE(answered(http_get(svc.address, "/healthz"), "HTTP/1.1 200 OK", "ok\n"));
    std::string log = stop_murld(svc).err;
    EXPECT_EQ(count_of(log, "peer=198.51.100.9:1234 outcome=ok "), 1) << log;
}

// A SIGHUP while draining leaves the prime as it is: the connections
// still to come are few, and a search would only hold the exit up.
TEST(Rotation, NotDuringADrain)
{
    running_service svc = start_murld({"--drain-seconds", "30", "--prime", hex_upper(p128)});
    ASSERT_TRUE(svc.proc);
    svc.proc->signal(SIGTERM);
    ASSERT_TRUE(svc.proc->wait_for_err("accepting for 30 s\n", 5s)) << svc.proc->err();
    svc.proc->signal(SIGHUP);
    ASSERT_TRUE(svc.proc->wait_for_err("murld: SIGHUP: draining, the prime stays\n", 5s)) << svc.proc->err();
    EXPECT_EQ(prime_served(svc.address), p128);
    svc.proc->signal(SIGTERM);
    run_result r = svc.proc->wait(10s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count_of(r.err, "prime rotated"), 0) << r.err;
}

} // namespace
