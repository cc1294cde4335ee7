// murld for operators: log formats and levels, the service manager's
// notices, the metrics and health responder, drain, PROXY protocol and
// prime rotation, against the built binary.
#include "log.h"
#include "support/arith.h"
#include "support/key_service.h"
#include "support/murld_harness.h"
#include "support/names.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace murl;

namespace {

using namespace std::chrono_literals;

const std::string murlc = MURLC_BINARY;
const u128 p128 = parse_hex("FC0F159BA3158E5081DDB6407FAF0FBB");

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
};

class LogLevel : public testing::TestWithParam<level_case> {};

// errors: only what went wrong and the service's own events; none: nothing.
TEST_P(LogLevel, LogsWhatTheLevelAsks)
{
    const level_case& c = GetParam();
    std::string address = random_loopback();
    child_process proc(MURLD_BINARY, {"--listen", address, "--log-level", c.name});
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        raw_client probe(address);
        up = probe.connected();
        if (!up)
            std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(up) << proc.err();
    one_ok_one_short(address);
    proc.signal(SIGTERM);
    run_result r = proc.wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count_of(r.err, " ok "), c.ok_lines) << r.err;
    // The probe's connection ended without a key, as the short frame did.
    EXPECT_EQ(count_of(r.err, " short_frame "), c.short_lines) << r.err;
    EXPECT_EQ(count_of(r.err, "murld: listening on ") + count_of(r.err, "murld: drained"), c.events ? 2 : 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Table, LogLevel,
                         testing::Values(level_case{"all", 1, 2, true}, level_case{"errors", 0, 2, true},
                                         level_case{"none", 0, 0, false}),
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

TEST(LogLine, OutcomesAreSingleTokens)
{
    for (int i = 0; i < outcome_count; ++i) {
        std::string name = outcome_name(static_cast<outcome>(i));
        EXPECT_EQ(name.find(' '), std::string::npos) << name;
        EXPECT_TRUE(std::regex_match(name, std::regex("[a-z_]+"))) << name;
    }
    EXPECT_STREQ(outcome_name(outcome::proxy_not_allowed), "proxy_not_allowed");
}

} // namespace
