// The built murlc against scripted key services on loopback.
#include "build_info.h"
#include "kit/known_primes.h"
#include "tests/support/arith.h"
#include "tests/support/names.h"
#include "tests/support/key_service.h"
#include "tests/support/client_text.h"
#include "kit/process.h"
#include "tests/support/progress.h"
#include "tests/support/transcript.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string murlc = MURLC_BINARY;

using namespace client_text;
// A run that gets as far as computing the secret writes these lines to standard error in this
// order. Failing runs are expected to write a leading part of them followed by their own message,
// or all seven when the failure comes after the calculation line.
const std::string seven_lines = connecting + reading + setting + sending + receiving + closing + calculating;

const u128 p128 = parse_hex(known_primes::p128);
const u128 p120 = parse_hex(known_primes::p120);
const u128 p64 = parse_hex(known_primes::p64);
// The cast makes the complement act on 128 bits, giving 2^128 - 1. No prime of this width exceeds
// it, so as a remote key it is out of range.
constexpr u128 all_ones = ~static_cast<u128>(0);

// Splits standard output after its first two lines.
struct output_lines {
    std::string first, second, rest;
};

// The newlines stay with the first two parts, so "a\nb\nc" gives "a\n", "b\n" and "c". With fewer
// than two newlines the whole text lands in first and the other parts are empty, so a short output
// still shows up in the failed comparison.
output_lines split(const std::string& out)
{
    std::size_t a = out.find('\n');
    // A missing first newline is passed on as npos, so the one test below covers both cases.
    std::size_t b = a == std::string::npos ? a : out.find('\n', a + 1);
    if (b == std::string::npos)
        return {out, {}, {}};
    return {out.substr(0, a + 1), out.substr(a + 1, b - a), out.substr(b + 1)};
}

// Appends bytes to the script in chunks with a pause after each, so that the client tends to see
// them in separate reads. A 16-byte frame with piece 5 goes out as 5, 5, 5 and 1. piece must not
// be zero, or the loop would not advance.
script in_pieces(script s, const std::string& bytes, std::size_t piece)
{
    for (std::size_t i = 0; i < bytes.size(); i += piece)
        s.send(bytes.substr(i, piece)).pause(2ms);
    return s;
}

// How the two frames are cut up on the wire. The client has to find the same frame boundaries each
// time: it may not count on one read per frame, nor take bytes beyond the 16 it needs.
enum class delivery { whole, pieces, back_to_back, trailing };

struct exchange_case {
    const char* name;
    u128 p;
    u128 b; // the service's exponent
    delivery how;
    // Placed after the address on the command line. The case that uses it passes "--help" there
    // and still expects a normal exchange.
    std::vector<std::string> extra_args;
};

class CompletedRun : public testing::TestWithParam<exchange_case> {};

// The caller computes remote from the service's exponent, so the script only replays fixed bytes.
// Except in back_to_back, the key frame waits until the client's 16 bytes have been read.
script service_side(const exchange_case& c, u128 remote)
{
    std::string prime = frame_of(c.p), key = frame_of(remote);
    switch (c.how) {
    case delivery::whole:
        return script().send(prime).recv(16).send(key).drain();
    case delivery::pieces:
        // Read from the inside out: the prime goes byte by byte, then the client's key is read,
        // then the service's key follows in chunks of 5.
        return in_pieces(in_pieces(script(), prime, 1).recv(16), key, 5).drain();
    case delivery::back_to_back:
        return script().send(prime + key).recv(16).drain();
    case delivery::trailing:
        return script().send(prime).recv(16).send(key + "never read by the client").drain();
    }
    // Reached only by a value outside the enumerators, as each case above returns.
    return {};
}

// The client's exponent is not known here, so the secret is recomputed from the service's side as
// local^b mod p, which equals remote^a mod p for the client's exponent a. With p = 23 and b = 3,
// remote is 125 mod 23 = 10. If the client drew 6 it would send 5^6 mod 23 = 8, and both 8^3 and
// 10^6 give 6.
TEST_P(CompletedRun, PrintsTheExchangeAndTheSecretThePeerAgrees)
{
    const auto& c = GetParam();
    u128 remote = powmod(5, c.b, c.p);
    key_service svc(service_side(c, remote));
    std::vector<std::string> args{svc.address()};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());

    run_result r = run_program(murlc, args);
    const std::string& sent = svc.received();
    // An ASSERT, because every later expectation is built from the key decoded out of these bytes.
    ASSERT_EQ(sent.size(), 16u) << "the client sends exactly one frame";
    u128 local = value_of(sent);
    EXPECT_LT(local, c.p);

    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, seven_lines);
    output_lines out = split(r.out);
    EXPECT_EQ(out.first, prime_line(c.p));
    EXPECT_TRUE(is_progress_line(out.second));
    EXPECT_EQ(out.rest, final_block(local, c.p, remote, left_aligned(powmod(local, c.b, c.p))));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CompletedRun,
    testing::Values(
        exchange_case{"full_prime", p128, parse_hex("1D2C3B4A59687766554433221100FFEE"), delivery::whole, {}},
        exchange_case{"bits120", p120, parse_hex("123456789ABCDEF0123456789ABCDE"), delivery::whole, {}},
        exchange_case{"bits64", p64, parse_hex("7654321FEDCBA98"), delivery::whole, {}},
        exchange_case{"tiny_prime", 23, 3, delivery::whole, {}},
        exchange_case{"frames_in_pieces", p128, 0xabcdef, delivery::pieces, {}},
        exchange_case{"frames_back_to_back", p128, 0x1234567, delivery::back_to_back, {}},
        exchange_case{"bytes_after_last_frame", p64, 0x98765, delivery::trailing, {}},
        exchange_case{"further_arguments_ignored", p128, 0x55aa55aa, delivery::whole, {"--help", "x"}}),
    by_name());

// Frames are big-endian, so a key below a 64-bit prime leaves the first 8 of its 16 bytes zero.
// The printed key must be the same number that went over the wire.
TEST(CompletedRun, SixtyFourBitKeysTravelWithLeadingZeroBytes)
{
    u128 remote = powmod(5, 0x31337, p64);
    key_service svc(script().send(frame_of(p64)).recv(16).send(frame_of(remote)).drain());
    run_result r = run_program(murlc, {svc.address()});
    ASSERT_EQ(r.status, 0);
    const std::string& sent = svc.received();
    ASSERT_EQ(sent.size(), 16u);
    EXPECT_EQ(sent.substr(0, 8), std::string(8, '\0'));
    EXPECT_NE(r.out.find("local pub key\n" + hex_upper(value_of(sent)) + "\nprime\n"), std::string::npos);
}

// Recognised by comparing pointers, not text, so a table row has to name this constant itself to
// ask for a refused connection.
const char* const no_listener = "";

struct failure_case {
    const char* name;
    script (*peer)(); // null: no key service, connect to `address`
    const char* address;
    std::string first_line;
    bool progress;                // the progress line follows, and nothing else
    std::vector<std::string> err; // one of these, exactly
    bool sends_nothing;
};

class FailedRun : public testing::TestWithParam<failure_case> {};

TEST_P(FailedRun, ReportsTheFailureAndExits255)
{
    const auto& c = GetParam();
    std::optional<key_service> svc;
    // Descriptor -1 means that no socket was opened and there is nothing to close after the run.
    loopback_socket refusing{-1, {}};
    std::string address = c.address ? c.address : "";
    if (c.peer) {
        svc.emplace(c.peer());
        address = svc->address();
    } else if (c.address == no_listener) {
        // The socket is held until the client has exited, so its port stays taken and no other
        // program can start answering there.
        refusing = bind_loopback(false);
        address = refusing.address;
    }

    run_result r = run_program(murlc, {address});
    if (refusing.fd >= 0)
        close(refusing.fd);

    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 255);
    // Must stop the test on a mismatch: with output shorter than first_line, the substr below
    // could start past the end and throw.
    ASSERT_EQ(r.out.substr(0, c.first_line.size()), c.first_line);
    std::string after = r.out.substr(c.first_line.size());
    if (c.progress) {
        EXPECT_TRUE(is_progress_line(after));
    } else {
        EXPECT_EQ(after, "");
    }
    EXPECT_NE(std::find(c.err.begin(), c.err.end(), r.err), c.err.end()) << "standard error:\n" << r.err;
    if (c.sends_nothing) {
        EXPECT_EQ(svc->received(), "");
    }
}

const std::string prime_failed = connecting + reading + prime_failure;
const std::string keygen_failed = connecting + reading + setting + keygen_failure;
const std::string key_failed = connecting + reading + setting + sending + receiving + key_failure;
const std::string key_rejected = seven_lines + rejected;
// The client's socket is descriptor 3: 0 to 2 are the standard streams.
const std::string send_failure =
    connecting + reading + setting + sending + "Error sending public key.. bytes = -1, sock = 3\n";

// The key is sent exactly as given, with no exponent behind it, so a row can offer values that an
// honest exchange would not produce.
script serve_prime_then_key(u128 p, u128 key)
{
    return script().send(frame_of(p)).recv(16).send(frame_of(key)).drain();
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailedRun,
    testing::Values(
        failure_case{"no_service_listening", nullptr, no_listener, "Received prime 0\n", false, {prime_failed}, false},
        failure_case{"not_an_address", nullptr, "not-an-address", "Received prime 0\n", false, {prime_failed}, false},
        failure_case{
            "closed_at_once", [] { return script(); }, nullptr, "Received prime 0\n", false, {prime_failed}, false},
        failure_case{"one_byte_then_close",
                     [] { return script().send("\x01").pause(50ms); },
                     nullptr,
                     "Received prime 1" + std::string(30, '0') + "\n",
                     false,
                     {prime_failed},
                     false},
        failure_case{"fifteen_bytes_then_close",
                     [] { return script().send(frame_of(p128).substr(0, 15)); },
                     nullptr,
                     prime_line(p128 & ~static_cast<u128>(0xff)),
                     false,
                     {prime_failed},
                     false},
        failure_case{"prime_zero",
                     [] { return script().send(frame_of(0)).drain(); },
                     nullptr,
                     prime_line(0),
                     true,
                     {keygen_failed},
                     true},
        failure_case{"prime_one",
                     [] { return script().send(frame_of(1)).drain(); },
                     nullptr,
                     prime_line(1),
                     true,
                     {keygen_failed},
                     true},
        failure_case{"prime_two",
                     [] { return script().send(frame_of(2)).drain(); },
                     nullptr,
                     prime_line(2),
                     true,
                     {keygen_failed},
                     true},
        failure_case{"prime_even",
                     [] { return script().send(frame_of(p128 + 1)).drain(); },
                     nullptr,
                     prime_line(p128 + 1),
                     true,
                     {keygen_failed},
                     true},
        failure_case{"closed_before_key_frame",
                     [] { return script().send(frame_of(p128)); },
                     nullptr,
                     prime_line(p128),
                     true,
                     {key_failed},
                     false},
        failure_case{"closed_after_key_frame",
                     [] { return script().send(frame_of(p128)).recv(16); },
                     nullptr,
                     prime_line(p128),
                     true,
                     {key_failed},
                     false},
        failure_case{"short_remote_key",
                     [] { return script().send(frame_of(p128)).recv(16).send("12345678"); },
                     nullptr,
                     prime_line(p128),
                     true,
                     {key_failed},
                     false},
        failure_case{
            "reset_before_key_frame",
            [] { return script().send(frame_of(p128)).reset(); },
            nullptr,
            prime_line(p128),
            true,
            // A key sent before the reset arrives fails at the next read instead.
            {send_failure + "send: Connection reset by peer\n", send_failure + "send: Broken pipe\n", key_failed},
            false},
        failure_case{"remote_key_zero",
                     [] { return serve_prime_then_key(p128, 0); },
                     nullptr,
                     prime_line(p128),
                     true,
                     {key_rejected},
                     false},
        failure_case{"remote_key_one",
                     [] { return serve_prime_then_key(p128, 1); },
                     nullptr,
                     prime_line(p128),
                     true,
                     {key_rejected},
                     false},
        failure_case{"remote_key_p_minus_1",
                     [] { return serve_prime_then_key(p128, p128 - 1); },
                     nullptr,
                     prime_line(p128),
                     true,
                     {key_rejected},
                     false},
        failure_case{"remote_key_p",
                     [] { return serve_prime_then_key(p128, p128); },
                     nullptr,
                     prime_line(p128),
                     true,
                     {key_rejected},
                     false},
        failure_case{"remote_key_all_ones",
                     [] { return serve_prime_then_key(p128, all_ones); },
                     nullptr,
                     prime_line(p128),
                     true,
                     {key_rejected},
                     false},
        // 3^x = 0 (mod 9) for every exponent the client can draw (4 to 7).
        failure_case{"shared_value_zero",
                     [] { return serve_prime_then_key(9, 3); },
                     nullptr,
                     prime_line(9),
                     true,
                     {seven_lines + zero_value},
                     false}),
    by_name());

TEST(CommandLine, NoArgumentPrintsTheUsageAndExitsZero)
{
    run_result r = run_program(murlc, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Need to provide an IP where a murl service is running\n"
              "Questions and bug reports: " MURLC_CONTACT "\n");
}

TEST(CommandLine, HelpListsEveryOptionAndVersionIsOneLine)
{
    for (const char* arg : {"-h", "--help"}) {
        run_result r = run_program(murlc, {arg});
        EXPECT_EQ(r.status, 0) << arg;
        EXPECT_EQ(r.err, "") << arg;
        // rfind with position 0 can match only at the start, so this is a prefix check.
        EXPECT_EQ(r.out.rfind("Usage: murlc [OPTION]... IPV4-ADDRESS\n", 0), 0u) << r.out;
        for (const char* option : {"-t, --timeout SECONDS", "-p, --port PORT", "-c, --connect HOST[:PORT]", "--json",
                                   "--verifier", "--strict", "--expect-prime HEX", "-h, --help", "--version"})
            EXPECT_NE(r.out.find(option), std::string::npos) << option;
    }
    run_result r = run_program(murlc, {"--version"});
    EXPECT_EQ(r.status, 0);
    // MURLC_VERSION has to be a string literal, since it is joined to its neighbours at compile
    // time.
    EXPECT_EQ(r.out, "murlc " MURLC_VERSION "\n");
    EXPECT_EQ(r.err, "");
}

// The progress line's first flush fails; the key is never sent.
TEST(Output, AnUnwritableStandardOutputEndsTheRunBeforeTheKeyLeaves)
{
    // The offered key is a proper one, 5^12345 mod p128, so nothing but the output can make this
    // run fail.
    key_service svc(serve_prime_then_key(p128, powmod(5, 12345, p128)));
    // Writes to /dev/full fail with "no space left". Buffered text meets that error only when it
    // is flushed.
    run_result r = run_program(murlc, {svc.address()}, "/dev/full");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, connecting + reading + setting + "Error writing to standard output\n");
    EXPECT_EQ(svc.received(), "");
}

// Help otherwise exits with 0, so the client has to notice the failed write before it chooses its
// status.
TEST(Output, HelpToAnUnwritableStandardOutputFails)
{
    run_result r = run_program(murlc, {"--help"}, "/dev/full");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Error writing to standard output\n");
}

} // namespace

namespace {

// Memory errors and leaks on a completed run and on a failure path.
TEST(Valgrind, CleanOnACompletedRunAndOnARefusal)
{
#ifdef MURLC_SANITIZED
    GTEST_SKIP() << "valgrind does not run sanitized binaries";
#endif
    if (run_program("/bin/sh", {"-c", "command -v valgrind"}).status != 0)
        GTEST_SKIP() << "valgrind is not installed";
    const std::vector<std::pair<u128, std::string>> table = {{powmod(5, 777, p128), seven_lines}, {1, key_rejected}};
    for (const auto& [key, err] : table) {
        key_service svc(serve_prime_then_key(p128, key));
        std::string log = testing::TempDir() + "valgrind." + std::to_string(getpid()) + ".log";
        run_result r = run_program(
            "/usr/bin/env",
            {"valgrind", "--error-exitcode=1", "--leak-check=full", "--log-file=" + log, murlc, svc.address()});
        EXPECT_EQ(r.status, key == 1 ? 255 : 0) << "see " << log;
        EXPECT_EQ(r.err, err);
    }
}

} // namespace
