// murld against murlc, against the client library, and against clients
// that misbehave.
#include "kit/known_primes.h"
#include "core/exchange.h"
#include "tests/support/arith.h"
#include "tests/support/key_service.h"
#include "tests/support/murld_harness.h"
#include "tests/support/names.h"
#include "kit/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace murl;

namespace {

using namespace std::chrono_literals;

// Both paths come from macros that must be defined as strings at compile time; the tests run these
// programs as child processes and judge them by exit status and output.
const std::string murlc = MURLC_BINARY;
const std::string murld = MURLD_BINARY;

// The same prime as a number: hex_upper(p128) goes to --prime, and frame_of(p128) is then the
// exact first frame a client must read.
const u128 p128 = parse_hex(known_primes::p128);

// The lines from the dump on, as both sides print them.
std::string secret_lines(const std::string& out)
{
    // The dump stands before this label, with a blank line between them, so the search starts at
    // the label and works backwards. Output without the label gives an empty string.
    std::size_t at = out.find("Shared secret: ");
    if (at == std::string::npos)
        return {};
    // The inner rfind gives the end of the dump line, and the outer one the newline before that
    // line. In "x\nAA:BB\n\nShared secret: " the label is at 9, the blank line at 7, and the
    // search from 6 finds the newline at 1, so the result starts at 2 with "AA:BB". If the dump is
    // the very first line, rfind returns npos, and npos + 1 wraps to 0, which is the start of the
    // text.
    std::size_t dump = out.rfind('\n', out.rfind("\n\n", at) - 1);
    return out.substr(dump + 1);
}

// murld's --show-secrets output holds murlc's lines and then its own
// "Verifier: " line, which murlc prints only when asked.
std::string without_verifier(const std::string& out)
{
    // Everything from the label on is dropped, so this suits output that holds a single exchange.
    // Text without the label comes back unchanged.
    std::size_t at = out.find("Verifier: ");
    return at == std::string::npos ? out : out.substr(0, at);
}

// The values after "Verifier: " (standard output) or "verifier=" (the log), in order.
std::vector<std::string> verifiers_in(const std::string& text, const std::string& label)
{
    // A verifier is 19 characters long in print, the length that the exchange tests also require
    // of quiet_exchange. A text that ends early gives a shorter string, which then fails the
    // comparison.
    std::vector<std::string> found;
    for (std::size_t at = text.find(label); at != std::string::npos; at = text.find(label, at + 1))
        found.push_back(text.substr(at + label.size(), 19));
    return found;
}

// The service's log and its --show-secrets output each hold the client's
// verifiers; each loop writes its lines as its connections end, so the
// order of two close exchanges may swap.
void expect_same_verifiers(const run_result& service, std::vector<std::string> client_side)
{
    // The parameter is a copy, so sorting it leaves the caller's vector alone. Sorting keeps
    // duplicates, so a verifier logged twice still makes the vectors differ.
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    std::sort(client_side.begin(), client_side.end());
    EXPECT_EQ(sorted(verifiers_in(service.err, " verifier=")), client_side) << service.err;
    EXPECT_EQ(sorted(verifiers_in(service.out, "Verifier: ")), client_side) << service.out;
}

TEST(Interop, FreshPrimesGiveTheSamePasswordOnBothSides)
{
    // No --prime is given here, so the test does not depend on one known prime; the ten runs
    // repeat the comparison with a new service process each time.
    for (int run = 0; run < 10; ++run) {
        // With --once the service ends by itself after its exchange, which is why wait() below
        // needs no signal first.
        running_service svc = start_murld({"--once", "--show-secrets"});
        ASSERT_TRUE(svc.proc);
        run_result client = run_program(murlc, {svc.address});
        run_result service = svc.proc->wait();
        ASSERT_EQ(client.status, 0) << client.err;
        EXPECT_EQ(service.status, 0) << service.err;
        // Two empty strings would compare equal on the next line, so the client must be shown to
        // have printed a secret at all.
        EXPECT_FALSE(secret_lines(client.out).empty());
        EXPECT_EQ(secret_lines(client.out), without_verifier(service.out)) << "run " << run;
        EXPECT_EQ(count_of(service.err, " ok "), 1) << service.err;
        // With a single exchange there is one verifier on each side, so the order needs no sorting
        // here.
        EXPECT_EQ(verifiers_in(service.out, "Verifier: "), verifiers_in(service.err, " verifier="));
    }
}

// The shared value fills a 16-byte field from the left, and a value below a short prime leaves
// zero bytes at the end. The count is a minimum because the value itself may be shorter than its
// prime or end in a zero byte.
struct short_prime_case {
    const char* name;
    const char* p;
    int zero_groups; // at least this many "00:" at the end of the dump
};

class ShortPrime : public testing::TestWithParam<short_prime_case> {};

TEST_P(ShortPrime, SharedValueIsLeftAlignedOnBothSides)
{
    const auto& c = GetParam();
    for (int run = 0; run < 5; ++run) {
        running_service svc = start_murld({"--once", "--show-secrets", "--prime", c.p});
        ASSERT_TRUE(svc.proc);
        run_result client = run_program(murlc, {svc.address});
        run_result service = svc.proc->wait();
        ASSERT_EQ(client.status, 0) << client.err;
        EXPECT_EQ(service.status, 0) << service.err;
        std::string lines = secret_lines(client.out);
        EXPECT_EQ(lines, without_verifier(service.out));
        // secret_lines starts at the dump, so the dump is everything up to the first newline.
        std::string dump = lines.substr(0, lines.find('\n'));
        std::string zeros;
        for (int i = 0; i < c.zero_groups; ++i)
            zeros += "00:";
        // Compares the tail of the dump, each group with its colon; for zero_groups 1 the last
        // three characters must be "00:". The dump must be at least as long as the zeros:
        // otherwise the unsigned subtraction wraps and substr throws, which gtest reports as a
        // failure.
        EXPECT_EQ(dump.substr(dump.size() - zeros.size()), zeros) << dump;
    }
}

// The minimum is (128 - bits) / 8: 120 bits leave 1 byte of the 16 unused, 64 bits leave 8, and 32
// bits leave 12.
INSTANTIATE_TEST_SUITE_P(Table, ShortPrime,
                         testing::Values(short_prime_case{"bits120", known_primes::p120, 1},
                                         short_prime_case{"bits64", known_primes::p64, 8},
                                         short_prime_case{"bits32", known_primes::p32, 12}),
                         by_name());

TEST(Interop, ManyExchangesOnOneService)
{
    // Without --once the same process has to serve all 20 clients and runs until stop_murld ends
    // it. The counts are taken from what it had written by then.
    running_service svc = start_murld({"--show-secrets"});
    ASSERT_TRUE(svc.proc);
    for (int run = 0; run < 20; ++run) {
        run_result client = run_program(murlc, {svc.address});
        ASSERT_EQ(client.status, 0) << client.err;
    }
    run_result service = stop_murld(svc);
    EXPECT_EQ(count_of(service.err, " ok "), 20) << service.err;
    EXPECT_EQ(count_of(service.out, "Shared secret: "), 20);
}

// The client's verifier, from its own frames and secret, is the one that
// murld logs and shows for the same exchange.
TEST(Interop, ClientAndServiceDeriveTheSameVerifier)
{
    running_service svc = start_murld({"--show-secrets"});
    ASSERT_TRUE(svc.proc);
    std::vector<std::string> client_side;
    for (int run = 0; run < 10; ++run) {
        // This client runs inside the test process, so its verifier is computed from what it sent
        // and received itself, not read from a program's output.
        raw_client c(svc.address);
        client_side.push_back(quiet_exchange(c));
        // A failed exchange ends the test here, before a wrong string can be compared with the
        // log.
        ASSERT_EQ(client_side.back().size(), 19u);
        // Waiting for the service to close its side means the exchange is over there too before
        // the next client connects or the service is stopped.
        EXPECT_TRUE(c.closed_by_peer(5s));
    }
    run_result service = stop_murld(svc);
    expect_same_verifiers(service, client_side);
}

// murld's close follows its answer whole, also for a client that sent more
// than its key, whose unread bytes make that close a reset.
TEST(Interop, TheAnswerGoesOutWholeBeforeTheClose)
{
    running_service svc = start_murld({});
    ASSERT_TRUE(svc.proc);
    for (const std::string extra : {"", "bytes past the key"}) {
        raw_client c(svc.address);
        ASSERT_EQ(c.read(16).size(), 16u);
        c.send(frame_of(u128{1} << 64) + extra);
        EXPECT_EQ(c.read(16).size(), 16u) << extra;
        EXPECT_TRUE(c.closed_by_peer(5s)) << extra;
    }
    std::string log = stop_murld(svc).err;
    EXPECT_EQ(count_of(log, " ok "), 2) << log;
}

// murlc --verifier prints the verifier that murld logs and shows.
TEST(Interop, MurlcPrintsTheVerifierThatTheServiceLogs)
{
    running_service svc = start_murld({"--show-secrets"});
    ASSERT_TRUE(svc.proc);
    std::vector<std::string> client_side;
    for (int run = 0; run < 5; ++run) {
        run_result client = run_program(murlc, {"--verifier", svc.address});
        ASSERT_EQ(client.status, 0) << client.err;
        std::vector<std::string> v = verifiers_in(client.out, "Verifier: ");
        // Exactly one verifier is required, and the fatal check also protects front() below from
        // an empty vector.
        ASSERT_EQ(v.size(), 1u) << client.out;
        client_side.push_back(v.front());
    }
    run_result service = stop_murld(svc);
    expect_same_verifiers(service, client_side);
}

// Each test gets its own service, so the outcome counts in the log come from that test's clients
// alone. The one-second timeout keeps tests with silent clients short, and the fixed prime makes
// the first frame predictable.
class Robustness : public testing::Test {
protected:
    void SetUp() override
    {
        svc_ = start_murld({"--timeout", "1", "--prime", hex_upper(p128)});
        // A fatal failure in SetUp makes gtest skip the test body, so the tests may use
        // svc_.address without checking the process again.
        ASSERT_TRUE(svc_.proc);
    }
    // The log after the service has stopped.
    std::string stop() { return stop_murld(svc_).err; }
    running_service svc_;
};

TEST_F(Robustness, SilentClientIsClosedAtItsDeadlineWhileOthersAreServed)
{
    raw_client silent(svc_.address);
    ASSERT_TRUE(silent.connected());
    // The clock starts after the connection is made, so the service's one-second deadline may
    // already be running. That is why the lower bound below is 900 ms and not a full second.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(silent.read(16), frame_of(p128));
    // These clients run while the silent connection is still open, or has just reached its
    // deadline; none of them may fail because of it.
    for (int run = 0; run < 3; ++run)
        EXPECT_EQ(run_program(murlc, {svc_.address}).status, 0);
    // An empty read alone does not say why nothing came, so the log must also show one timeout.
    EXPECT_EQ(silent.read(1, 5s), "");
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 8s);
    std::string log = stop();
    EXPECT_EQ(count_of(log, " timeout "), 1) << log;
    EXPECT_EQ(count_of(log, " ok "), 3) << log;
}

TEST_F(Robustness, ShortKeyFrameGetsNothingBack)
{
    raw_client c(svc_.address);
    EXPECT_EQ(c.read(16), frame_of(p128));
    c.send("12345678");
    // Ends the sending direction after 8 of the 16 bytes but leaves reading open, so the test can
    // still see whether an answer comes. Without it the service would keep waiting for the rest
    // until its timeout.
    shutdown(c.fd(), SHUT_WR);
    EXPECT_EQ(c.read(16), "");
    EXPECT_EQ(count_of(stop(), " short_frame "), 1);
}

TEST_F(Robustness, ResetIsLogged)
{
    {
        raw_client c(svc_.address);
        // Reading the prime first proves that the service has taken up this connection before it
        // is reset.
        EXPECT_EQ(c.read(16), frame_of(p128));
        c.reset();
    }
    // A complete exchange afterwards shows that the reset did not take the service down.
    EXPECT_EQ(run_program(murlc, {svc_.address}).status, 0);
    std::string log = stop();
    EXPECT_EQ(count_of(log, " reset "), 1) << log;
}

TEST_F(Robustness, OutOfRangeKeysAreRefusedWithNothingSent)
{
    const u128 keys[] = {0, 1, p128 - 1, p128, ~static_cast<u128>(0)};
    for (u128 key : keys) {
        raw_client c(svc_.address);
        EXPECT_EQ(c.read(16), frame_of(p128));
        c.send(frame_of(key));
        EXPECT_EQ(c.read(16), "") << hex_upper(key);
    }
    // The first is its own line, the others counted by the summary.
    EXPECT_EQ(logged_outcomes(stop(), "key_rejected"), 5);
}

TEST_F(Robustness, TwoHundredConcurrentClientsAreAllServed)
{
    constexpr int clients = 200;
    std::atomic<int> agreed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&] {
            // Each thread has its own connection, settings and record; the shared state is the
            // atomic counter, which is checked after all threads have been joined.
            raw_client c(svc_.address);
            murl::exchange_settings settings;
            // The descriptor belongs to c, so the exchange is told to leave it open.
            settings.keep_open = true;
            murl::exchange_reporter silent;
            murl::exchange_record record;
            if (c.connected() && murl::run_exchange(c.fd(), settings, silent, record) == murl::failure::none)
                ++agreed;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(agreed.load(), clients);
    EXPECT_EQ(count_of(stop(), " ok "), clients);
}

TEST_F(Robustness, StopWaitsForExchangesInFlightAndRefusesNewOnes)
{
    raw_client silent(svc_.address);
    // Receiving the prime shows that the exchange is in flight. Without this read the signal could
    // arrive while the connection was still waiting to be accepted.
    EXPECT_EQ(silent.read(16), frame_of(p128));
    svc_.proc->signal(SIGTERM);
    // Gives the signal time to take effect, yet stays well inside the silent client's one-second
    // timeout: 200 ms here and at most 500 ms for the late read.
    std::this_thread::sleep_for(200ms);
    raw_client late(svc_.address);
    // The late client may be refused outright or connect and get nothing; what it must not get is
    // a whole prime frame.
    EXPECT_FALSE(late.connected() && late.read(16, 500ms).size() == 16);
    run_result r = svc_.proc->wait(5s);
    EXPECT_FALSE(r.timed_out);
    // A drain that ends with a timed-out exchange still exits 0, unlike a failed exchange under
    // --once, which exits 1.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count_of(r.err, " timeout "), 1) << r.err;
}

// At the limit the connection that has waited longest for its key makes
// room: the new client is served at once instead of queueing. One loop:
// with two, the holder's loop may take the eviction job only after the new
// exchange has ended and the total is back under the limit, and then rightly
// evicts nothing.
TEST(Service, AtTheLimitTheLongestWaitingConnectionIsEvicted)
{
    running_service svc = start_murld({"--timeout", "30", "--max-connections", "1", "--threads", "1"});
    ASSERT_TRUE(svc.proc);
    raw_client holder(svc.address);
    // Once it has the prime, the holder is waiting for its key to arrive, which is the state that
    // makes it a candidate for eviction.
    ASSERT_EQ(holder.read(16).size(), 16u);
    auto start = std::chrono::steady_clock::now();
    run_result client = run_program(murlc, {svc.address});
    EXPECT_EQ(client.status, 0);
    // The timeout is 30 seconds, so finishing within 10 shows that the client did not have to wait
    // for the holder's deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(holder.closed_by_peer(1s));
    std::string log = stop_murld(svc).err;
    EXPECT_EQ(count_of(log, " evicted "), 1) << log;
    EXPECT_EQ(count_of(log, " ok "), 1) << log;
}

// Near its descriptor limit the service holds what the limit allows and
// makes room for a new client by evicting the longest wait.
TEST(Service, RunningOutOfDescriptorsDelaysButDoesNotStopTheService)
{
#ifdef MURLC_SANITIZED
    // UBSan probes memory through a pipe before each vptr check; with no
    // descriptor left it takes valid objects for broken ones.
    GTEST_SKIP() << "not meaningful in the sanitized build";
#endif
    // 150 connections cannot all be open at once in a process held to 120 descriptors, so the
    // flood below is sure to exceed what the service can hold.
    running_service svc = start_murld({"--timeout", "1"}, 120);
    ASSERT_TRUE(svc.proc);
    // The vector keeps the clients alive, so their connections stay open on this side until the
    // test ends; they never send a key.
    std::vector<std::unique_ptr<raw_client>> idle;
    for (int i = 0; i < 150; ++i)
        idle.push_back(std::make_unique<raw_client>(svc.address));
    // Until the flood has left the backlog: murlc among it would be the
    // longest wait by the time the last of it is accepted.
    std::string log = svc.proc->err();
    std::size_t at = log.find("at most ");
    ASSERT_NE(at, std::string::npos) << log;
    // Skips the 8 characters of "at most " and reads the digits that follow; stoi stops at the
    // first character that is no digit.
    int limit = std::stoi(log.substr(at + 8));
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        std::string now = svc.proc->err();
        // With a limit of 100, for example, 50 of the 150 must have ended before the other 100 can
        // all be held. From then on nothing of the flood is left in the backlog. The loop gives up
        // after 10 seconds without failing; the exchange below is what decides.
        if (logged_outcomes(now, "evicted") + logged_outcomes(now, "timeout") >= 150 - limit)
            break;
        std::this_thread::sleep_for(20ms);
    }
    run_result client = run_program(murlc, {svc.address});
    EXPECT_EQ(client.status, 0) << client.err;
    run_result service = stop_murld(svc);
    // The idle clients send no key, so a completed exchange in the log is murlc's.
    EXPECT_GE(count_of(service.err, " ok "), 1) << service.err;
}

TEST(Service, OnceExitsOneWhenTheExchangeFailed)
{
    running_service svc = start_murld({"--once", "--prime", hex_upper(p128)});
    ASSERT_TRUE(svc.proc);
    {
        raw_client c(svc.address);
        EXPECT_EQ(c.read(16), frame_of(p128));
        // The key 1 is out of range and is refused, which makes the one exchange fail.
        c.send(frame_of(1));
        // Waits for the service to act on the key before c goes out of scope, so that the failure
        // is the refusal and not a client that left early. The result does not matter.
        c.read(1);
    }
    EXPECT_EQ(svc.proc->wait().status, 1);
}

// murld's --help in murlc's layout: no line past 80 columns, every option
// at the start of its row and its description from column 28 (continued
// there too), help and version worded as murlc words them.
TEST(CommandLine, HelpFitsEightyColumnsInMurlcsLayout)
{
    run_result r = run_program(murld, {"--help"});
    run_result client = run_program(MURLC_BINARY, {"--help"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Usage: murld [OPTION]...\n", 0), 0u) << r.out;
    for (const char* row : {"  -h, --help                print this help and exit\n",
                            "      --version             print the version and exit\n"}) {
        EXPECT_NE(r.out.find(row), std::string::npos) << row;
        EXPECT_NE(client.out.find(row), std::string::npos) << row;
    }
    for (const char* option :
         {"--listen ADDRESS", "--prime HEX", "--once", "--show-secrets", "--timeout SECONDS", "--max-connections N",
          "--max-per-peer N", "--threads N", "--metrics ADDR:PORT", "--drain-seconds SECONDS", "--log-format FORMAT",
          "--log-level LEVEL", "--proxy-protocol", "--proxy-from CIDR,...", "--rotate-prime SECONDS"})
        EXPECT_NE(r.out.find("\n      " + std::string(option) + ' '), std::string::npos) << option;
    const std::string continued(28, ' ');
    std::istringstream lines(r.out.substr(r.out.find("\nOptions:\n") + 10));
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 80u) << line;
        bool starts_row = line.rfind("  -", 0) == 0 || line.rfind("      --", 0) == 0;
        bool continues = line.rfind(continued, 0) == 0 && line.size() > 28 && line[28] != ' ';
        EXPECT_TRUE(starts_row || continues) << line;
        if (std::size_t gap = line.find("   ", line.find("--")); starts_row && gap != std::string::npos) {
            EXPECT_EQ(line.find_first_not_of(' ', gap), 28u) << line;
        }
    }
}

// The message is a part of the first error line, not the whole of it; by_name() labels the cases
// by their name.
struct startup_case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

// Usage errors, all refused before anything is bound.

class StartupError : public testing::TestWithParam<startup_case> {};

// As murlc says it: the problem on one line, then where to look.
TEST_P(StartupError, OneLineAHintAndExitTwo)
{
    run_result r = run_program(murld, GetParam().args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    std::size_t eol = r.err.find('\n');
    ASSERT_NE(eol, std::string::npos) << r.err;
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // the prefix.
    EXPECT_EQ(r.err.rfind("murld: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.substr(0, eol).find(GetParam().message), std::string::npos) << r.err;
    // The comparison covers all that follows the first line, so a second message or a usage text
    // would fail it.
    EXPECT_EQ(r.err.substr(eol + 1), "Try 'murld --help'.\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartupError,
    testing::Values(
        startup_case{"bad_address", {"--listen", "127.0.0.300"}, "--listen needs an IPv4 or IPv6 address"},
        startup_case{"bad_ipv6_address", {"--listen", "::g"}, "--listen needs an IPv4 or IPv6 address"},
        startup_case{"broadcast", {"--listen", "255.255.255.255"}, "not the broadcast address"},
        startup_case{"multicast", {"--listen", "224.0.0.1"}, "not the multicast group"},
        startup_case{"ipv6_multicast", {"--listen", "ff02::1"}, "not the multicast group"},
        startup_case{"prime_empty", {"--prime", ""}, "--prime needs a prime"},
        startup_case{"prime_not_hex", {"--prime", "0x17"}, "--prime needs a prime"},
        startup_case{"prime_composite", {"--prime", "15"}, "--prime needs a prime"},
        startup_case{"prime_too_small", {"--prime", "3"}, "--prime needs a prime"},
        startup_case{"prime_too_long", {"--prime", "1" + std::string(32, '0') + "1"}, "--prime needs a prime"},
        startup_case{"unknown_option", {"--bogus"}, "--bogus"},
        startup_case{"positional_argument", {"127.0.0.1"}, "unexpected argument '127.0.0.1'"},
        startup_case{"zero_timeout", {"--timeout", "0"}, "--timeout"},
        startup_case{"nan_timeout", {"--timeout", "nan"}, "--timeout"},
        startup_case{"infinite_timeout", {"--timeout", "inf"}, "--timeout"},
        startup_case{"zero_per_peer", {"--max-per-peer", "0"}, "--max-per-peer"},
        startup_case{"zero_threads", {"--threads", "0"}, "--threads"},
        startup_case{"metrics_no_port", {"--metrics", "127.0.0.1"}, "--metrics"},
        startup_case{"metrics_port_zero", {"--metrics", "127.0.0.1:0"}, "--metrics"},
        startup_case{"metrics_port_too_big", {"--metrics", "127.0.0.1:65536"}, "--metrics"},
        startup_case{"metrics_port_not_decimal", {"--metrics", "127.0.0.1:0x50"}, "--metrics"},
        startup_case{"metrics_ipv6_unbracketed", {"--metrics", "::1:9700"}, "--metrics"},
        startup_case{"metrics_host_name", {"--metrics", "localhost:9700"}, "--metrics"},
        startup_case{"metrics_multicast", {"--metrics", "224.0.0.1:9700"}, "--metrics"},
        startup_case{"drain_negative", {"--drain-seconds", "-1"}, "--drain-seconds"},
        startup_case{"drain_nan", {"--drain-seconds", "nan"}, "--drain-seconds"},
        startup_case{"drain_over_a_day", {"--drain-seconds", "86401"}, "--drain-seconds"},
        startup_case{"log_format_unknown", {"--log-format", "xml"}, "--log-format"},
        startup_case{"log_format_case", {"--log-format", "JSON"}, "--log-format"},
        startup_case{"log_level_unknown", {"--log-level", "debug"}, "--log-level"},
        startup_case{"proxy_from_without_proxy", {"--proxy-from", "10.0.0.0/8"}, "--proxy-protocol"},
        startup_case{"proxy_from_host_bits", {"--proxy-protocol", "--proxy-from", "10.0.0.1/8"}, "--proxy-from"},
        startup_case{"proxy_from_prefix_too_long", {"--proxy-protocol", "--proxy-from", "10.0.0.0/33"}, "--proxy-from"},
        startup_case{"proxy_from_second_bad", {"--proxy-protocol", "--proxy-from", "127.0.0.0/8,bogus"}, "bogus"},
        startup_case{"rotate_negative", {"--rotate-prime", "-5"}, "--rotate-prime"},
        startup_case{"rotate_inf", {"--rotate-prime", "inf"}, "--rotate-prime"},
        startup_case{"rotate_too_often", {"--rotate-prime", "0.5"}, "--rotate-prime"}),
    by_name());

// A runtime failure at start-up, unlike a bad command line, exits 1.
TEST(Service, PortInUseIsAStartupFailure)
{
    // This service must stay alive until the second has tried the same address and port, so it is
    // held in a variable to the end of the test.
    running_service first = start_murld({});
    ASSERT_TRUE(first.proc);
    run_result second = run_program(murld, {"--listen", first.address});
    EXPECT_EQ(second.status, 1);
    // The whole output is compared, so no usage hint may follow: the command line was valid. The
    // last part is the system's text for EADDRINUSE.
    EXPECT_EQ(second.err, "murld: cannot listen on " + first.address + ":7000: Address already in use\n");
}

} // namespace
