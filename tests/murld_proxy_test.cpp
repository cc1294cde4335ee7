// murld behind a balancer: PROXY protocol headers of both versions,
// --proxy-from, the per-peer limit on carried clients, keys that arrive
// early or in pieces, and the HAProxy drop-in's options, against the built
// binary.
#include "kit/known_primes.h"
#include "tests/support/arith.h"
#include "tests/support/http_get.h"
#include "tests/support/murld_harness.h"
#include "tests/support/names.h"
#include "tests/support/proxy_header.h"
#include "kit/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace murl;

namespace {

using namespace std::chrono_literals;

const u128 p128 = parse_hex(known_primes::p128);

std::string bytes_of(std::initializer_list<int> b)
{
    std::string s;
    for (int x : b)
        s += static_cast<char>(x);
    return s;
}

const std::string v2_tcp4 = proxy_v2(0x21, 0x11, bytes_of({198, 51, 100, 9, 127, 0, 0, 1, 0x04, 0xd2, 0x1b, 0x58}));
const std::string v2_tcp6 =
    proxy_v2(0x21, 0x21, bytes_of({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    1,    0,    0,
                                   0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x15, 0xb3, 0x1b, 0x58}));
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
    testing::Values(
        proxy_case{"v1_tcp4", "PROXY TCP4 203.0.113.7 127.0.0.1 40000 7000\r\n", " 203.0.113.7:40000 ok ", true},
        proxy_case{"v1_tcp6", "PROXY TCP6 2001:db8::7 ::1 40001 7000\r\n", " [2001:db8::7]:40001 ok ", true},
        proxy_case{"v1_unknown", "PROXY UNKNOWN\r\n", " 127.0.0.1:", true},
        proxy_case{"v2_tcp4", v2_tcp4, " 198.51.100.9:1234 ok ", true},
        proxy_case{"v2_tcp6", v2_tcp6, " [2001:db8::1]:5555 ok ", true},
        proxy_case{"v2_local", v2_local, " 127.0.0.1:", true},
        proxy_case{"v1_bad_address", "PROXY TCP4 203.0.113 127.0.0.1 40000 7000\r\n", " proxy_header_malformed ",
                   false},
        proxy_case{"v1_bad_port", "PROXY TCP4 203.0.113.7 127.0.0.1 70000 7000\r\n", " proxy_header_malformed ", false},
        proxy_case{"v1_no_crlf", "PROXY TCP4 203.0.113.7 127.0.0.1 40000 7000" + std::string(80, ' '),
                   " proxy_header_malformed ", false},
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

// The options that the unit gives murld with the HAProxy drop-in applied,
// as scripts/lib.sh composes them from its Environment= lines, moved onto
// a loopback address of this test's own.
std::vector<std::string> unit_options(const std::string& address)
{
    std::string dropin = MURLD_HAPROXY_DROPIN;
    std::string unit = dropin.substr(0, dropin.rfind('/') + 1) + "murld.service";
    run_result r =
        run_program("/bin/bash", {"-c", ". \"$0\" && unit_options \"$1\" \"$2\"", MURL_SCRIPTS_LIB, unit, dropin});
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

} // namespace
