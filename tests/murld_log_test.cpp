// murld's log: its formats and levels, the lines themselves, the
// journal's priorities, and the lines a full disk or a vanished reader
// loses, against the built binary.
#include "kit/known_primes.h"
#include "service/log.h"
#include "tests/support/arith.h"
#include "tests/support/murld_harness.h"
#include "tests/support/names.h"
#include "kit/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace murl;

namespace {

using namespace std::chrono_literals;

const std::string murlc = MURLC_BINARY;
const u128 p128 = parse_hex(known_primes::p128);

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
    testing::Values(
        format_case{"text", R"(TS \S+:\d+ [a-z_]+ \d+\.\d{3}ms( verifier=[0-9A-F-]+)?)", R"(murld: [^\n]+)", " ok "},
        format_case{"logfmt", R"(time=TS peer=\S+:\d+ outcome=[a-z_]+ duration_ms=\d+\.\d{3}( verifier=[0-9A-F-]+)?)",
                    R"(time=TS event=[a-z_]+ msg="[^"\\]*")", "outcome=ok "},
        format_case{
            "json",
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
    EXPECT_EQ(json,
              R"({"time":"1970-01-01T00:00:01.234Z","event":"failed","msg":"stopped: \"bad\" \\ path\u000anext"})"
              "\n");
    std::string logfmt = format_event(at, "failed", msg, log_format::logfmt);
    EXPECT_EQ(logfmt,
              R"(time=1970-01-01T00:00:01.234Z event=failed msg="stopped: \"bad\" \\ path\u000anext")"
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
                  "1970-01-02T00:00:00.001Z [2001:db8::7]:40000 ok 1.234ms verifier=8EA4-1D49-DE21-230E "
                  "via=127.0.0.9:51000\n"},
        line_case{"logfmt", log_format::logfmt,
                  "time=1970-01-02T00:00:00.001Z peer=[2001:db8::7]:40000 outcome=ok duration_ms=1.234 "
                  "verifier=8EA4-1D49-DE21-230E via=127.0.0.9:51000\n"},
        line_case{
            "json", log_format::json,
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
                            outcome::reset,
                            {},
                            {},
                            {}};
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
            log.connection(
                {std::chrono::system_clock::now(), {asio::ip::make_address("127.0.0.1"), 1}, *c.result, {}, {}});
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
                    priority_case{"listening", std::nullopt, "<6>"},
                    priority_case{"prime_rotated", std::nullopt, "<6>"},
                    priority_case{"drain_started", std::nullopt, "<6>"},
                    priority_case{"log_dropped", std::nullopt, "<4>"},
                    priority_case{"loop_failed", std::nullopt, "<3>"}, priority_case{"failed", std::nullopt, "<3>"},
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
        EXPECT_NE(
            log.find("murld: exiting; dropped in all: 0 log lines (0 queue full, 0 write failed, 0 left at exit), "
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
    EXPECT_TRUE(fifo.read_until(
        "murld: exiting; dropped in all: " + std::to_string(lost) + " log lines (0 queue full, " + std::to_string(lost)
            + " write failed, 0 left at exit), 0 secret outputs (0 queue full, 0 write failed, 0 "
              "left at exit)\n",
        10s))
        << fifo.got();
    EXPECT_EQ(svc.proc->wait(15s).status, 0);
    EXPECT_EQ(count_of(fifo.got(), " ok "), 1) << fifo.got();
}

} // namespace
