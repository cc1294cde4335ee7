// murlc's options and its hardened start, against scripted key services
// and, where built, against murld.
#include "kit/known_primes.h"
#include "tests/support/arith.h"
#include "tests/support/client_text.h"
#include "tests/support/key_service.h"
#include "tests/support/murld_harness.h"
#include "tests/support/names.h"
#include "kit/process.h"
#include "tests/support/progress.h"
#include "tests/support/transcript.h"
#include "core/verifier.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace client_text;

const std::string murlc = MURLC_BINARY;
// Standard error of a run that completes, in the order of its steps. A run that stops early prints
// a leading part of this and then its failure line, so the failure tests build their expectation
// from the same pieces.
const std::string seven_lines = connecting + reading + setting + sending + receiving + closing + calculating;
const std::string output_failure = "Error writing to standard output\n";

const u128 p128 = parse_hex(known_primes::p128); // 4 (mod 5): 5 is a square
const u128 p120 = parse_hex(known_primes::p120); // 2 (mod 5): 5 generates every unit
const u128 p64 = parse_hex(known_primes::p64);
const u128 mersenne127 = (static_cast<u128>(1) << 127) - 1; // prime; its half 2^126-1 is not

script serve(u128 p, u128 key)
{
    // The order is that of the protocol: the prime goes out, the client's 16-byte key comes in,
    // and only then is the service's key sent. That key is fixed beforehand, so a test that knows
    // its exponent can compute the secret from the client's key.
    return script().send(frame_of(p)).recv(16).send(frame_of(key)).drain();
}

murl::frame to_frame(const std::string& bytes)
{
    // Starts from an all-zero frame, so shorter input is padded with zeros at the end; the minimum
    // keeps longer input from writing past the 16 bytes.
    murl::frame f{};
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), 16), f.begin());
    return f;
}

// The verifier as the service derives it from the frames it saw.
std::string verifier_of(u128 p, const std::string& client_frame, u128 remote, const secret_bytes& s)
{
    // The frames go in as prime, client key, service key. The client's frame is used as the bytes
    // that were received, not encoded again from its number, so the result depends on what was
    // really sent.
    return murl::verifier({to_frame(frame_of(p)), to_frame(client_frame), to_frame(frame_of(remote))}, s);
}

// ---------------------------------------------------------------- usage

struct usage_case {
    const char* name;
    // An element that is exactly "ADDR" is replaced by the scripted service's address; "ADDR"
    // inside a longer argument stays as it is.
    std::vector<std::string> args;
    std::string complaint; // the first line holds this
};

class UsageError : public testing::TestWithParam<usage_case> {};

TEST_P(UsageError, NamesTheProblemAndExitsTwoBeforeConnecting)
{
    const auto& c = GetParam();
    // The service would complete an exchange if asked, so the empty received() at the end shows
    // that the command line was refused before any byte was sent.
    key_service svc(serve(p128, 2));
    std::vector<std::string> args;
    for (const auto& a : c.args)
        args.push_back(a == "ADDR" ? svc.address() : a);
    run_result r = run_program(murlc, args);
    // Bad usage exits with 2, while a run that fails after starting exits with 255, so a calling
    // script can tell them apart.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    std::size_t eol = r.err.find('\n');
    ASSERT_NE(eol, std::string::npos);
    EXPECT_EQ(r.err.rfind("murlc: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.substr(0, eol).find(c.complaint), std::string::npos) << r.err;
    // The remainder must be the hint and nothing else, which limits the whole message to two
    // lines.
    EXPECT_EQ(r.err.substr(eol + 1), "Try 'murlc --help'.\n");
    EXPECT_EQ(svc.received(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, UsageError,
    testing::Values(usage_case{"unknown_long", {"--frobnicate", "ADDR"}, "unknown option '--frobnicate'"},
                    usage_case{"unknown_short", {"-x", "ADDR"}, "unknown option '-x'"},
                    usage_case{"missing_value", {"--timeout"}, "'--timeout' needs a value"},
                    usage_case{"timeout_zero", {"-t", "0", "ADDR"}, "'0'"},
                    usage_case{"timeout_nan", {"--timeout", "nan", "ADDR"}, "'nan'"},
                    usage_case{"timeout_negative", {"--timeout=-1", "ADDR"}, "'-1'"},
                    usage_case{"timeout_exponent", {"-t", "1e3", "ADDR"}, "'1e3'"},
                    usage_case{"timeout_too_long", {"-t", "86400.5", "ADDR"}, "'86400.5'"},
                    usage_case{"port_zero", {"-p", "0", "ADDR"}, "'0'"},
                    usage_case{"port_too_large", {"--port", "65536", "ADDR"}, "'65536'"},
                    usage_case{"port_not_a_number", {"-p7k", "ADDR"}, "'7k'"},
                    usage_case{"flag_with_value", {"--json=yes", "ADDR"}, "'--json' takes no value"},
                    usage_case{"prime_not_hex", {"--expect-prime", "0xFB", "ADDR"}, "'0xFB'"},
                    usage_case{
                        "prime_too_large", {"--expect-prime", "1" + std::string(32, '0'), "ADDR"}, "at most 128 bits"},
                    usage_case{"connect_and_address", {"-c", "127.0.0.1", "ADDR"}, "not both"},
                    usage_case{"connect_bracket_unclosed", {"--connect", "[::1", "ADDR"}, "'[::1'"},
                    usage_case{"connect_bad_port", {"--connect", "localhost:99999"}, "'99999'"},
                    usage_case{"no_address", {"--json"}, "no address given"},
                    usage_case{"unknown_in_bundle", {"-qx", "ADDR"}, "unknown option '-x' in '-qx'"},
                    usage_case{"digit_after_flag", {"-q5", "ADDR"}, "unknown option '-5' in '-q5'"},
                    usage_case{"bundle_missing_value", {"-qt"}, "'--timeout' needs a value"},
                    usage_case{"value_takes_the_rest", {"-tq", "ADDR"}, "not 'q'"},
                    usage_case{"flag_with_empty_value", {"--quiet=", "ADDR"}, "'--quiet' takes no value"}),
    by_name());

// An option after the address is an ignored argument, as any other, and
// "--" lets an address follow.
TEST(OptionsEnd, AtTheAddressOrAtDoubleDash)
{
    const std::vector<std::vector<std::string>> table = {
        {"ADDR", "--json", "-t", "x"}, {"--", "ADDR"}, {"-t", "30", "--", "ADDR", "--verifier"}};
    for (const auto& pattern : table) {
        key_service svc(serve(p64, powmod(5, 0x777, p64)));
        std::vector<std::string> args;
        for (const auto& a : pattern)
            args.push_back(a == "ADDR" ? svc.address() : a);
        run_result r = run_program(murlc, args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.err, seven_lines);
        EXPECT_EQ(r.out.rfind(prime_line(p64), 0), 0u);
        EXPECT_EQ(r.out.find("Verifier:"), std::string::npos);
    }
}

struct spelling_case {
    const char* name;
    std::vector<std::string> args, long_form; // ADDR: the service's address
};

class Spelling : public testing::TestWithParam<spelling_case> {};

// Bundled short options, --option=value and "--" mean what the spelled-out
// long options mean: the same status, the same lines on standard error,
// the same prime first on standard output.
TEST_P(Spelling, MeansWhatTheLongFormMeans)
{
    const auto& c = GetParam();
    std::vector<run_result> runs;
    for (const auto* pattern : {&c.args, &c.long_form}) {
        key_service svc(serve(p64, powmod(5, 0x777, p64)));
        std::vector<std::string> args;
        for (std::string a : *pattern) {
            if (auto at = a.find("ADDR"); at != std::string::npos)
                a.replace(at, 4, svc.address());
            args.push_back(a);
        }
        runs.push_back(run_program(murlc, args));
    }
    EXPECT_EQ(runs[0].status, runs[1].status) << runs[0].err;
    EXPECT_EQ(runs[0].err, runs[1].err);
    EXPECT_EQ(runs[0].out.substr(0, runs[0].out.find('\n')), runs[1].out.substr(0, runs[1].out.find('\n')));
    EXPECT_FALSE(runs[1].out.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Spelling,
    testing::Values(spelling_case{"flag_then_value", {"-qt", "5", "ADDR"}, {"--quiet", "--timeout", "5", "ADDR"}},
                    spelling_case{"value_in_the_word", {"-qt5", "ADDR"}, {"--quiet", "--timeout", "5", "ADDR"}},
                    spelling_case{"bundle_then_connect", {"-qc", "ADDR:7000"}, {"--quiet", "--connect", "ADDR:7000"}},
                    spelling_case{"equals", {"--timeout=5", "--port=7000", "ADDR"}, {"-t", "5", "-p", "7000", "ADDR"}},
                    spelling_case{"connect_equals", {"--connect=ADDR"}, {"--connect", "ADDR"}},
                    spelling_case{"double_dash", {"-q", "--", "ADDR"}, {"--quiet", "ADDR"}},
                    spelling_case{"help_in_a_bundle", {"-qh"}, {"--help"}}),
    by_name());

// ---------------------------------------------------------------- timeout

// A listener whose accept queue is full: further connects go unanswered.
struct unanswering_listener {
    int fd = -1;
    std::string address;
    // The connections that fill the queue. They stay open as long as the listener does, because
    // closing them could free room for another connect.
    std::vector<int> fillers;

    // Binds an address from pick and fills its queue. The object owns the listening socket and the
    // fillers and closes them at its end, so build it in place: a copy would close the same
    // descriptors twice.
    explicit unanswering_listener(std::string (*pick)() = random_loopback)
    {
        loopback_socket s = bind_loopback(false, pick);
        fd = s.fd;
        address = s.address;
        // A backlog of 0 still lets the kernel queue a connection, so the listener alone would not
        // be deaf; the four connects below take up what room there is.
        listen(fd, 0);
        for (int i = 0; i < 4; ++i) {
            // Non-blocking, because the later connects are not expected to be answered and would
            // otherwise hold up the test itself.
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(murl::service_port);
            inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
            (void)connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            fillers.push_back(c);
        }
        // Gives the handshakes time to finish, so the queue is full before murlc tries to connect.
        std::this_thread::sleep_for(50ms);
    }
    ~unanswering_listener()
    {
        for (int c : fillers)
            close(c);
        close(fd);
    }
};

struct timeout_case {
    const char* name;
    std::optional<script> peer; // none: a connect that is never answered
    // Standard output must start with this; a single progress line may follow, depending on how
    // far the timing let it get.
    std::string out;
    std::string err;
};

class Timeout : public testing::TestWithParam<timeout_case> {};

TEST_P(Timeout, EndsTheStepThatWaitsWithItsLineMarkedTimedOut)
{
    const auto& c = GetParam();
    // One of the two is built for each case, and both are declared out here so that whichever
    // exists outlives the client's run.
    std::optional<key_service> svc;
    std::optional<unanswering_listener> deaf;
    std::string address;
    if (c.peer) {
        svc.emplace(*c.peer);
        address = svc->address();
    } else {
        deaf.emplace();
        address = deaf->address;
    }
    auto start = std::chrono::steady_clock::now();
    run_result r = run_program(murlc, {"--timeout", "0.4", address});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err);
    // Checked with ASSERT because cutting off the expected start below would throw if the output
    // were shorter than it.
    ASSERT_EQ(r.out.substr(0, c.out.size()), c.out);
    std::string progress = r.out.substr(c.out.size());
    if (!progress.empty()) {
        EXPECT_TRUE(is_progress_line(progress));
    }
    // The run must use its whole 0.4 s. The scripted peers stay silent for 2.5 s, longer than the
    // upper bound of 2.4 s, so a client that merely waited for the peer to hang up would fail as
    // well.
    EXPECT_GE(took, 0.4);
    EXPECT_LT(took, 0.4 + 2.0) << "a generous bound: the run must not hang";
}

const std::string prime_timed_out = connecting + reading + "Network error receiving prime information: timed out\n";

// An unanswered connect ends with the same lines as a silent service. In the partial case 5 bytes
// arrive, which is 40 bits, so shifting the prime right and left by 88 keeps those top bits and
// leaves zeros for the bytes that never came.
INSTANTIATE_TEST_SUITE_P(
    Table, Timeout,
    testing::Values(timeout_case{"connect_unanswered", std::nullopt, "Received prime 0\n", prime_timed_out},
                    timeout_case{"silent_service", script().pause(2500ms), "Received prime 0\n", prime_timed_out},
                    timeout_case{"part_of_the_prime", script().send(frame_of(p128).substr(0, 5)).pause(2500ms),
                                 prime_line(p128 >> 88 << 88), prime_timed_out},
                    timeout_case{"no_service_key", script().send(frame_of(p128)).recv(16).pause(2500ms),
                                 prime_line(p128),
                                 connecting + reading + setting + sending + receiving
                                     + "Network error receiving public key information: timed out\n"}),
    by_name());

// A refused connection is no time-out: the run fails at once, as without
// the option.
TEST(Timeout, ARefusedConnectionFailsAsWithoutTheOption)
{
    // Bound but not listening, so the kernel refuses connections to it. The socket is held open
    // until the run ends to keep the address reserved.
    loopback_socket refusing = bind_loopback(false);
    run_result r = run_program(murlc, {"-t", "5", refusing.address});
    close(refusing.fd);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Received prime 0\n");
    EXPECT_EQ(r.err, connecting + reading + prime_failure);
}

// ---------------------------------------------------------------- where

struct where_case {
    const char* name;
    const char* listen;            // the scripted service's address
    std::vector<std::string> args; // PORT stands for its port
};

class Where : public testing::TestWithParam<where_case> {};

TEST_P(Where, ReachesTheServiceOnItsAddressAndPort)
{
    const auto& c = GetParam();
    u128 remote = powmod(5, 0x4242, p64);
    // Compared through std::string so that the characters are compared and not the two pointers.
    std::string address = c.listen == std::string("RANDOM") ? random_loopback() : c.listen;
    // Port 0 lets the kernel choose a free port; svc.port() then tells which one it was.
    key_service svc(serve(p64, remote), address, 0);
    // A host without IPv6 cannot bind ::1, so those rows are skipped there and do not fail.
    if (!svc.listening())
        GTEST_SKIP() << "cannot listen on " << address << " here";
    std::vector<std::string> args;
    for (std::string a : c.args) {
        // Placeholders are replaced inside the argument too, so "ADDR:PORT" and "[::1]:PORT" both
        // work. Each search starts over from the front and ends because neither a number nor an
        // address contains the word.
        for (auto at = a.find("PORT"); at != std::string::npos; at = a.find("PORT"))
            a.replace(at, 4, std::to_string(svc.port()));
        for (auto at = a.find("ADDR"); at != std::string::npos; at = a.find("ADDR"))
            a.replace(at, 4, address);
        args.push_back(a);
    }
    run_result r = run_program(murlc, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, seven_lines);
    const std::string& sent = svc.received();
    ASSERT_EQ(sent.size(), 16u);
    u128 local = value_of(sent);
    ASSERT_NE(r.out.find("local pub key"), std::string::npos);
    // The service's exponent is 0x4242, so raising the client's key to it gives the secret the
    // client must have reached. Only the part from "local pub key" on is compared, as progress
    // output comes before it.
    EXPECT_EQ(r.out.substr(r.out.find("local pub key")),
              final_block(local, p64, remote, left_aligned(powmod(local, 0x4242, p64))));
}

INSTANTIATE_TEST_SUITE_P(Table, Where,
                         testing::Values(where_case{"port_option", "RANDOM", {"-p", "PORT", "ADDR"}},
                                         where_case{"connect_ipv4", "RANDOM", {"--connect", "ADDR:PORT"}},
                                         where_case{"connect_port_wins", "RANDOM", {"-p", "1", "-c", "ADDR:PORT"}},
                                         where_case{
                                             "connect_name_from_hosts", "127.0.0.1", {"--connect=localhost:PORT"}},
                                         where_case{"connect_ipv6_bracketed", "::1", {"-c", "[::1]:PORT"}},
                                         where_case{"connect_ipv6_bare", "::1", {"-p", "PORT", "-c", "::1"}}),
                         by_name());

TEST(Where, NamedFailuresOfTheConnectForm)
{
    loopback_socket refusing = bind_loopback(false);
    // A label of 300 letters is longer than the 63 that DNS allows, so resolving it fails whatever
    // the network looks like.
    const std::string long_name = std::string(300, 'a') + ".invalid";
    const std::vector<std::pair<std::string, std::string>> table = {
        {refusing.address, "Cannot connect to " + refusing.address + ": Connection refused\n"},
        {long_name, "Cannot resolve " + long_name + ": "}};
    for (const auto& [host, line] : table) {
        run_result r = run_program(murlc, {"-t", "5", "--connect", host});
        EXPECT_EQ(r.status, 255) << host;
        // Unlike the plain address form, which prints "Received prime 0" when the connection is
        // refused, the --connect form leaves standard output empty.
        EXPECT_EQ(r.out, "");
        // Only the start of the line is compared, because the reason for a failed lookup is worded
        // by the resolver. The count of newlines then makes sure that just the connecting line and
        // the failure line were printed.
        EXPECT_EQ(r.err.substr(0, connecting.size() + line.size()), connecting + line);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    }
    close(refusing.fd);
}

// ---------------------------------------------------------------- output

std::string json_string(const std::string& text)
{
    // Escapes the zero byte alone, so it fits only text without quotes, backslashes or other
    // control characters.
    std::string out = "\"";
    for (char c : text)
        out += c == '\0' ? std::string("\\u0000") : std::string(1, c);
    return out + "\"";
}

std::string hex32(const secret_bytes& s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Two lower-case digits for each byte, the high half first: byte 69 becomes "45".
    for (std::uint8_t b : s)
        out += std::string{digits[b >> 4], digits[b & 15]};
    return out;
}

struct output_case {
    const char* name;
    u128 p;
    u128 b; // the service's exponent; 0: send `remote` as it is
    u128 remote;
    std::vector<std::string> options;
};

class Output : public testing::TestWithParam<output_case> {};

// The shared value is computed from the client's key and the service's
// exponent, or fixed by the modulus: over 391 = 17 * 23, 69 is idempotent
// (69^2 = 69), so the secret starts with byte 69, the password's zero byte.
TEST_P(Output, JsonAndVerifierCarryTheValuesThePeerSees)
{
    const auto& c = GetParam();
    u128 remote = c.b ? powmod(5, c.b, c.p) : c.remote;
    key_service svc(serve(c.p, remote));
    std::vector<std::string> args = c.options;
    args.push_back(svc.address());
    run_result r = run_program(murlc, args);
    const std::string& sent = svc.received();
    ASSERT_EQ(sent.size(), 16u);
    u128 local = value_of(sent);
    secret_bytes s = left_aligned(c.b ? powmod(local, c.b, c.p) : remote);
    std::string v = verifier_of(c.p, sent, remote, s);
    ASSERT_EQ(v.size(), 19u);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, seven_lines);
    bool json = std::find(args.begin(), args.end(), "--json") != args.end();
    if (json) {
        std::string pw = password_of(s);
        pw.pop_back();
        EXPECT_EQ(r.out,
                  "{\"prime\":\"" + hex_upper(c.p) + "\",\"generator\":5,\"public_key\":\"" + hex_upper(local)
                      + "\",\"remote_public_key\":\"" + hex_upper(remote) + "\",\"secret\":\"" + hex32(s)
                      + "\",\"password\":" + json_string(pw) + ",\"verifier\":\"" + v + "\"}\n");
        return;
    }
    std::string tail = final_block(local, c.p, remote, s) + "Verifier: " + v + "\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_EQ(r.out.rfind(prime_line(c.p), 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Output,
    testing::Values(output_case{"json_full_prime", p128, parse_hex("1D2C3B4A59687766554433221100FFEE"), 0, {"--json"}},
                    output_case{"json_zero_byte_in_password", 391, 0, 69, {"--json"}},
                    output_case{"json_short_prime", p64, 0x1234567, 0, {"--json", "--verifier"}},
                    output_case{"verifier_line", p128, 0xabcdef, 0, {"--verifier"}},
                    output_case{"verifier_zero_byte", 391, 0, 69, {"--verifier"}}),
    by_name());

TEST(Output, JsonLeavesStandardOutputEmptyOnFailure)
{
    // Three points of failure: the service closes before the prime, it closes after the prime
    // without sending a key, or it sends the key 1, which is refused at the last step.
    const std::vector<std::pair<script, std::string>> table = {
        {script(), connecting + reading + prime_failure},
        {script().send(frame_of(p128)), connecting + reading + setting + sending + receiving + key_failure},
        {serve(p128, 1), seven_lines + rejected}};
    for (const auto& [peer, err] : table) {
        key_service svc(peer);
        run_result r = run_program(murlc, {"--json", svc.address()});
        EXPECT_EQ(r.status, 255);
        // Whoever parses standard output gets either a complete object or nothing, not a part of
        // one.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
    }
}

// -q: standard output as it is, and on standard error the failure line
// alone (none after a completed run).
TEST(Quiet, LeavesOnlyTheFailureLineOnStandardError)
{
    const u128 b = 0x99, remote = powmod(5, b, p64);
    struct quiet_case {
        script peer;
        std::string out_start, err;
    };
    const std::vector<quiet_case> table = {{serve(p64, remote), prime_line(p64), ""},
                                           {script(), "Received prime 0\n", prime_failure},
                                           {serve(p64, 1), prime_line(p64), rejected}};
    for (const auto& c : table) {
        for (const char* quiet : {"-q", "--quiet"}) {
            key_service svc(c.peer);
            run_result r = run_program(murlc, {quiet, svc.address()});
            // An empty expected failure line marks the run that completes, so the exit status
            // follows from it.
            EXPECT_EQ(r.status, c.err.empty() ? 0 : 255);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.out.rfind(c.out_start, 0), 0u) << r.out;
            // The failed runs have no final block; only the completed one goes on to have its
            // values compared with what the service received.
            if (!c.err.empty())
                continue;
            u128 local = value_of(svc.received());
            ASSERT_NE(r.out.find("local pub key"), std::string::npos);
            EXPECT_EQ(r.out.substr(r.out.find("local pub key")),
                      final_block(local, p64, remote, left_aligned(powmod(local, b, p64))));
        }
    }
}

// ---------------------------------------------------------------- checks

struct check_case {
    const char* name;
    std::vector<std::string> options;
    u128 p;
    // Given the modulus, so that a row can ask for a key with a certain property instead of a
    // fixed number.
    u128 (*remote)(u128 p); // null: 5^0x5151
    std::string failure;    // empty: the run completes
    // Tells the two kinds of refusal apart: a bad prime is refused before the client's key goes
    // out, a bad service key can only be refused afterwards.
    bool sends_key;
};

class Checks : public testing::TestWithParam<check_case> {};

TEST_P(Checks, RefuseWhatTheyDemandAndNothingElse)
{
    const auto& c = GetParam();
    u128 remote = c.remote ? c.remote(c.p) : powmod(5, 0x5151, c.p);
    key_service svc(serve(c.p, remote));
    std::vector<std::string> args = c.options;
    args.push_back(svc.address());
    run_result r = run_program(murlc, args);
    // A refused prime must leave the service with nothing; otherwise exactly one 16-byte frame
    // arrives.
    EXPECT_EQ(svc.received().size(), c.sends_key ? 16u : 0u);
    if (c.failure.empty()) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, seven_lines);
        return;
    }
    EXPECT_EQ(r.status, 255);
    // A prime is refused during the "setting" step, so the later lines are absent; a refused
    // service key comes after all seven.
    std::string head = c.sends_key ? seven_lines : connecting + reading + setting;
    EXPECT_EQ(r.err, head + c.failure);
    EXPECT_EQ(r.out.rfind(prime_line(c.p), 0), 0u);
}

// A key outside the squares: over p = 3 (mod 4), -1 is no square, so p - 2
// (= -2) is a square exactly when 2 is not; one of 2 and p-2 is out.
u128 non_square(u128 p)
{
    u128 half = (p - 1) / 2;
    // By Euler's criterion 2^((p-1)/2) is 1 exactly when 2 is a square. For p = 7 this is 2^3 = 8
    // = 1, so the result is 5, which is indeed outside the squares 1, 2 and 4.
    return powmod(2, half, p) == 1 ? p - 2 : 2;
}

const std::string not_safe = "Error generating DH key pair with prime received: not a safe prime of at least 64 bits\n";
const std::string not_expected = "Error generating DH key pair with prime received: not the expected prime\n";

INSTANTIATE_TEST_SUITE_P(
    Table, Checks,
    testing::Values(
        check_case{"strict_safe_prime", {"--strict"}, p128, nullptr, "", true},
        check_case{"strict_sixty_four_bits", {"--strict"}, p64, nullptr, "", true},
        check_case{"strict_prime_with_composite_half", {"--strict"}, mersenne127, nullptr, not_safe, false},
        check_case{"strict_composite", {"--strict"}, p128 + 2, nullptr, not_safe, false},
        check_case{"strict_small_safe_prime", {"--strict"}, 23, nullptr, not_safe, false},
        check_case{"strict_key_outside_subgroup", {"--strict"}, p128, non_square, rejected, true},
        check_case{"lax_key_outside_subgroup", {}, p128, non_square, "", true},
        check_case{"strict_any_key_when_five_generates_all", {"--strict"}, p120, non_square, "", true},
        check_case{"expected_prime", {"--expect-prime", "fc0f159ba3158e5081ddb6407faf0fbb"}, p128, nullptr, "", true},
        check_case{"unexpected_prime", {"--expect-prime", known_primes::p64}, p128, nullptr, not_expected, false},
        check_case{
            "expected_before_strict", {"--strict", "--expect-prime", "17"}, p128 + 2, nullptr, not_expected, false}),
    by_name());

// ---------------------------------------------------------------- mends

std::string temp_path(const std::string& name)
{
    // The process id keeps test processes that run at the same time from using the same file.
    return testing::TempDir() + name + "." + std::to_string(getpid());
}

// A closed standard descriptor would become the socket: murlc's own output
// would go to the service as its key.
TEST(StandardDescriptors, ClosedOnesNeverBecomeTheSocket)
{
    {
        key_service svc(serve(p64, powmod(5, 99, p64)));
        run_result r = run_program("/bin/sh", {"-c", "exec \"$0\" \"$1\" >&-", murlc, svc.address()});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, output_failure);
        EXPECT_EQ(svc.received(), "") << "nothing may reach the service";
    }
    for (const char* closing : {"2>&-", "<&-"}) {
        key_service svc(serve(p64, powmod(5, 99, p64)));
        run_result r =
            run_program("/bin/sh", {"-c", std::string("exec \"$0\" \"$1\" ") + closing, murlc, svc.address()});
        EXPECT_EQ(r.status, 0) << closing;
        EXPECT_EQ(svc.received().size(), 16u) << closing;
        EXPECT_EQ(r.out.rfind(prime_line(p64), 0), 0u);
    }
}

// The reader of standard output is gone before anything is written: no
// death by SIGPIPE, and the key never leaves.
TEST(StandardDescriptors, ABrokenOutputPipeFailsTheRunBeforeTheKeyIsSent)
{
    for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--json"}}) {
        // The pause holds the prime back until the reader at the other end of the pipe has gone,
        // so the client's first write meets a pipe that is already broken.
        key_service svc(script().pause(300ms).send(frame_of(p128)).recv(16).send(frame_of(powmod(5, 3, p128))).drain());
        const std::string status = temp_path("murlc.status");
        std::string command = "{ \"$0\"";
        for (const auto& o : options)
            command += " " + o;
        // The status of a pipeline is that of its last command, so murlc's own status is written
        // to a file. The right-hand side closes its input at once and then sleeps, which leaves
        // the pipe with no reader while murlc still runs.
        command += " \"$1\"; echo $? >\"$2\"; } | { exec 0<&-; sleep 0.5; }";
        run_result r = run_program("/bin/sh", {"-c", command, murlc, svc.address(), status});
        std::ifstream in(status);
        // Stays -1, which is no exit status, if the file cannot be opened.
        int code = -1;
        in >> code;
        std::remove(status.c_str());
        EXPECT_EQ(code, 255);
        // In text form the prime line is the first thing written, and its failure stops the run
        // before the key is sent. With --json nothing is written until the exchange is over, so
        // there the key has gone out and only the last write fails.
        if (options.empty()) {
            EXPECT_EQ(r.err, connecting + reading + setting + output_failure);
            EXPECT_EQ(svc.received(), "");
        } else {
            EXPECT_EQ(r.err, seven_lines + output_failure) << "the JSON line is written only at the end";
        }
    }
}

// Over p = 7 half of all exponents make 5^x = p-1, which a service refuses.
TEST(TinyPrime, TheKeyIsNeverOneOrPMinusOne)
{
    // The key is random, so a single run could pass by luck. The powers of 5 modulo 7 run 5, 4, 6,
    // 2, 3, 1, so exponents that lead to 6 or 1 must be passed over.
    for (int run = 0; run < 20; ++run) {
        key_service svc(serve(7, 3));
        run_result r = run_program(murlc, {"--json", svc.address()});
        EXPECT_EQ(r.status, 0);
        u128 key = value_of(svc.received());
        EXPECT_TRUE(key == 2 || key == 3 || key == 4 || key == 5) << hex_upper(key);
    }
}

#ifdef MURLD_BINARY
// murld on an address of its own; a test elsewhere may hold the first one.
std::unique_ptr<child_process> murld_on_own_address(std::string& address, const std::vector<std::string>& options,
                                                    std::string (*pick)() = random_loopback)
{
    murld_launch launch;
    launch.options = options;
    launch.pick = pick;
    running_service svc = launch_murld(launch);
    // The address goes out through the parameter and the process through the return value, which
    // the caller then owns. Callers check it for null before use.
    address = svc.address;
    return std::move(svc.proc);
}

TEST(TinyPrime, MurldWithPrimeSevenCompletesEveryTime)
{
    std::string address;
    auto svc = murld_on_own_address(address, {"--prime", "7"});
    ASSERT_NE(svc, nullptr);
    for (int run = 0; run < 20; ++run) {
        run_result r = run_program(murlc, {"--json", address});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // Both sides name the prime alike, without the zero that whole bytes
    // would put in front.
    run_result text = run_program(murlc, {address});
    EXPECT_EQ(text.out.rfind("Received prime 7\n", 0), 0u) << text.out;
    // Read from the running process, since murld without --once goes on serving until it gets the
    // signal below.
    EXPECT_NE(svc->err().find(", prime 7 ("), std::string::npos) << svc->err();
    svc->signal(SIGTERM);
    EXPECT_EQ(svc->wait().status, 0);
}

// ---------------------------------------------------------------- failover

// Where the host has an IPv6 address beyond ::1, the resolver sorts a
// name's addresses by their longest prefix in common with the source,
// 127.0.0.1 here: those with a second byte below 128 come before those from
// 128 up. Where it has none (a loopback-only network namespace) it keeps
// the order of /etc/hosts, so the file lists them in that order too.
std::string loopback_with_second_byte(int least, int most)
{
    std::string a = random_loopback();
    std::size_t dot = a.find('.', 4);
    int second = least + std::stoi(a.substr(4, dot - 4)) % (most - least + 1);
    return "127." + std::to_string(second) + a.substr(dot);
}
std::string loopback_sorted_first()
{
    return loopback_with_second_byte(1, 127);
}
std::string loopback_sorted_last()
{
    return loopback_with_second_byte(128, 254);
}

struct failover_case {
    const char* name;
    std::vector<std::string> options;
    bool murld_third; // false: the name has only the two addresses that never answer
    int status;
    std::string err;
    double least, most; // seconds the run takes
};

class Failover : public testing::TestWithParam<failover_case> {};

// A name whose first two addresses never answer a SYN and whose third is
// murld, from an /etc/hosts of murlc's own (a mount namespace): the good
// address is reached well within the deadline, though the others would
// each hold it to the end; and without a deadline, rather than after the
// kernel's SYN time-outs. With no good address, the deadline ends the run
// with the line it ends one address with.
TEST_P(Failover, TriesEveryAddressWithinTheDeadline)
{
    const failover_case& c = GetParam();
    if (run_program("/usr/bin/unshare", {"-m", "true"}).status != 0)
        GTEST_SKIP() << "unshare -m cannot run here: a mount namespace needs CAP_SYS_ADMIN";
    unanswering_listener first(loopback_sorted_first), second(loopback_sorted_first);
    const std::string name = "murl-failover.test";
    const std::string hosts = testing::TempDir() + "failover_hosts_" + std::to_string(getpid());
    std::string deaf = first.address + ' ' + name + '\n' + second.address + ' ' + name + '\n', address;
    std::unique_ptr<child_process> svc;
    if (c.murld_third) {
        svc = murld_on_own_address(address, {"--prime", hex_upper(p128)}, loopback_sorted_last);
        ASSERT_NE(svc, nullptr);
    }
    std::ofstream(hosts) << deaf << (c.murld_third ? address + ' ' + name + '\n' : "");
    auto in_namespace = [&](const std::string& command) {
        return run_program("/usr/bin/unshare",
                           {"-m", "/bin/sh", "-c", "mount --bind \"$0\" /etc/hosts && " + command, hosts, murlc, name});
    };
    // The resolver's order as murlc asks for it: no AI_ADDRCONFIG, which
    // getent's ahosts would add, finding nothing where lo is all there is.
    run_result order = in_namespace("python3 -c 'import socket, sys\n"
                                    "for a in socket.getaddrinfo(sys.argv[1], 7000, 0, socket.SOCK_STREAM):\n"
                                    "    print(a[4][0])' \"$2\"");
    std::string last = c.murld_third ? address + '\n' : "";
    ASSERT_TRUE(order.out == first.address + '\n' + second.address + '\n' + last
                || order.out == second.address + '\n' + first.address + '\n' + last)
        << "the resolver's order:\n"
        << order.out;

    std::string command = "exec \"$1\"";
    for (const std::string& o : c.options)
        command += ' ' + o;
    auto start = std::chrono::steady_clock::now();
    run_result r = in_namespace(command + " --connect \"$2\"");
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::remove(hosts.c_str());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find("Shared secret: ") != std::string::npos, c.status == 0);
    EXPECT_GE(took, c.least);
    EXPECT_LT(took, c.most);
    if (svc) {
        svc->signal(SIGTERM);
        EXPECT_EQ(svc->wait().status, 0);
    }
}

// Two attempts of 250 ms each come before the good address.
INSTANTIATE_TEST_SUITE_P(
    Table, Failover,
    testing::Values(failover_case{"within_the_deadline", {"-t", "3"}, true, 0, seven_lines, 0.5, 1.5},
                    failover_case{"without_a_deadline", {}, true, 0, seven_lines, 0.5, 1.5},
                    failover_case{"none_answers", {"-t", "0.8"}, false, 255, prime_timed_out, 0.8, 2}),
    by_name());

// The line of murld's --show-secrets output that starts with `head`.
std::string line_starting(const std::string& text, const std::string& head)
{
    std::size_t at = text.find(head);
    // The newline is included: from position 10 with the newline at 14, the length is 14 - 10 + 1
    // = 5. When the head does not occur the result is empty, which callers have to tell from a
    // match.
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at + 1);
}

// The parameter is the argument list itself, with "ADDR" in the place of murld's address.
class AgainstMurld : public testing::TestWithParam<std::vector<std::string>> {};

// Whatever the options, both sides hold the same secret.
TEST_P(AgainstMurld, BothSidesAgree)
{
    std::string address;
    // With --once murld ends by itself after one exchange, so the wait below needs no signal.
    // --show-secrets makes it print the values that the client's are compared with.
    auto svc = murld_on_own_address(address, {"--once", "--show-secrets", "--prime", hex_upper(p128)});
    ASSERT_NE(svc, nullptr);
    std::vector<std::string> args;
    for (std::string a : GetParam()) {
        if (auto at = a.find("ADDR"); at != std::string::npos)
            a.replace(at, 4, address);
        args.push_back(a);
    }
    run_result r = run_program(murlc, args);
    run_result service = svc->wait();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(service.status, 0) << service.err;
    std::string password = line_starting(service.out, "Shared secret: ");
    if (std::find(args.begin(), args.end(), "--json") != args.end()) {
        // 10 is the length of the key, its colon and the opening quote, so the position is that of
        // the first of the 32 digits.
        std::size_t at = r.out.find("\"secret\":\"") + 10;
        std::string hex = r.out.substr(at, 32), expected;
        // murld prints the secret as byte pairs with a colon after each, the last one included, so
        // the client's plain digits are brought into that form: "4500" would become "45:00:".
        for (std::size_t i = 0; i < 32; i += 2)
            expected += hex.substr(i, 2) + ":";
        EXPECT_NE(service.out.find(expected + "\n"), std::string::npos) << service.out;
    } else {
        EXPECT_EQ(line_starting(r.out, "Shared secret: "), password);
        // Two lines that are both absent would compare equal, so it also has to be shown that
        // there was one.
        EXPECT_FALSE(password.empty());
    }
}

// The rows reach the same service with the port left out, in --connect and through -p, and combine
// this with a deadline, the checks and both output forms. None of these options may change the
// secret.
INSTANTIATE_TEST_SUITE_P(Options, AgainstMurld,
                         testing::Values(std::vector<std::string>{"--connect", "ADDR"},
                                         std::vector<std::string>{"--connect", "ADDR:7000", "--verifier"},
                                         std::vector<std::string>{"-p", "7000", "-t", "10", "--strict", "ADDR"},
                                         std::vector<std::string>{"--json", "--strict", "--expect-prime",
                                                                  known_primes::p128, "ADDR"}));
#endif

} // namespace
