#include "service/proxy_protocol.h"
#include "tests/support/names.h"
#include "tests/support/proxy_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace murl;

namespace {

using bytes = std::vector<std::uint8_t>;

// The length comes from the view, and a bare literal ends at its first zero byte, so input with
// zeros inside has to arrive as a std::string built with an explicit count, as the 28-byte row
// does.
bytes of(std::string_view s)
{
    return bytes(s.begin(), s.end());
}

const std::string& v2_sig = proxy_v2_signature;

// An explicit length goes out as the declared length whatever rest holds, which is how the tables
// make headers that promise more than they carry: v2_length_65535 declares 0xFFFF and carries
// nothing.
bytes v2(std::uint8_t ver_cmd, std::uint8_t family, const bytes& rest, int length = -1)
{
    return of(proxy_v2(ver_cmd, family, std::string(rest.begin(), rest.end()), length));
}

bytes cat(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// 192.0.2.1:56324 -> 198.51.100.2:7000
const bytes v4_addresses = {0xC0, 0x00, 0x02, 0x01, 0xC6, 0x33, 0x64, 0x02, 0xDC, 0x04, 0x1B, 0x58};
// [2001:db8::1]:1 -> [::1]:65535
const bytes v6_addresses = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    1,    0,    0,
                            0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x01, 0xFF, 0xFF};

struct valid_case {
    const char* name;
    bytes in;
    int version;
    // True for rows that name no connection to report: version 1 UNKNOWN, version 2 command 0, and
    // command 1 with family 0. Their address and port fields are not compared.
    bool local;
    const char* source; // address, then port
    unsigned short source_port;
    const char* destination;
    unsigned short destination_port;
};

// The length adds up as 14 bytes for the opening words, 39 for each address, 1 for the space
// between them, 12 for the two ports with their leading spaces and 2 for CR LF: 14 + 39 + 1 + 39 +
// 12 + 2 = 107.
std::string unknown_107()
{
    std::string ff = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
    return "PROXY UNKNOWN " + ff + ' ' + ff + " 65535 65535\r\n";
}

std::vector<valid_case> valid_cases()
{
    return {
        {"v1_tcp4", of("PROXY TCP4 192.0.2.1 198.51.100.2 56324 7000\r\n"), 1, false, "192.0.2.1", 56324,
         "198.51.100.2", 7000},
        {"v1_tcp6", of("PROXY TCP6 2001:db8::1 ::1 1 65535\r\n"), 1, false, "2001:db8::1", 1, "::1", 65535},
        {"v1_tcp6_full_form", of("PROXY TCP6 2001:0db8:0000:0000:0000:0000:0000:0001 ::ffff:10.0.0.1 0 0\r\n"), 1,
         false, "2001:db8::1", 0, "::ffff:10.0.0.1", 0},
        {"v1_ports_zero", of("PROXY TCP4 0.0.0.0 255.255.255.255 0 0\r\n"), 1, false, "0.0.0.0", 0, "255.255.255.255",
         0},
        {"v1_unknown", of("PROXY UNKNOWN\r\n"), 1, true, "", 0, "", 0},
        {"v1_unknown_longest", of(unknown_107()), 1, true, "", 0, "", 0},
        {"v2_tcp4", v2(0x21, 0x11, v4_addresses), 2, false, "192.0.2.1", 56324, "198.51.100.2", 7000},
        {"v2_tcp6", v2(0x21, 0x21, v6_addresses), 2, false, "2001:db8::1", 1, "::1", 65535},
        {"v2_tcp4_tlvs", v2(0x21, 0x11, cat(v4_addresses, {0x01, 0x00, 0x02, 'h', '2', 0x04, 0x00, 0x00})), 2, false,
         "192.0.2.1", 56324, "198.51.100.2", 7000},
        {"v2_tcp6_tlv_to_the_limit",
         v2(0x21, 0x21, cat(v6_addresses, cat({0x05, 0x03, 0xC9}, bytes(proxy_v2_max_header - 16 - 36 - 3, 'u')))), 2,
         false, "2001:db8::1", 1, "::1", 65535},
        // As HAProxy 2.6 sent it with send-proxy-v2, byte for byte.
        {"v2_as_haproxy_sends_it",
         of(std::string("\r\n\r\n\0\r\nQUIT\n!\x11\x00\x0c\x7f\x00\x00\x01\x7fmM\x1a\xb4:\x1bX", 28)), 2, false,
         "127.0.0.1", 46138, "127.109.77.26", 7000},
        {"v2_local", v2(0x20, 0x00, {}), 2, true, "", 0, "", 0},
        {"v2_local_family_ignored", v2(0x20, 0x11, v4_addresses), 2, true, "", 0, "", 0},
        {"v2_local_odd_family_and_bytes", v2(0x20, 0x31, bytes(7, 0xEE)), 2, true, "", 0, "", 0},
        {"v2_proxy_family_0", v2(0x21, 0x00, bytes(3, 0x00)), 2, true, "", 0, "", 0},
    };
}

class ValidHeader : public testing::TestWithParam<valid_case> {};

// Shared by the valid header tests. An ASSERT in here leaves only this function, so the caller
// carries on after it; a need-more or error result ends at the first check.
void expect_header(const proxy_parse& r, const valid_case& c, std::size_t length)
{
    ASSERT_TRUE(std::holds_alternative<proxy_header>(r));
    const auto& h = std::get<proxy_header>(r);
    EXPECT_EQ(h.version, c.version);
    EXPECT_EQ(h.length, length);
    EXPECT_EQ(h.local, c.local);
    if (c.local)
        return;
    // Compared as parsed addresses, so spelling plays no part: v1_tcp6_full_form writes all the
    // groups out and still equals 2001:db8::1.
    EXPECT_EQ(h.source.address(), asio::ip::make_address(c.source));
    EXPECT_EQ(h.source.port(), c.source_port);
    EXPECT_EQ(h.destination.address(), asio::ip::make_address(c.destination));
    EXPECT_EQ(h.destination.port(), c.destination_port);
}

TEST_P(ValidHeader, ParsesWholeAndTakesNothingThatFollows)
{
    const valid_case& c = GetParam();
    expect_header(parse_proxy_header(c.in), c, c.in.size());
    // The client's key frame after it stays for the exchange.
    bytes more = cat(c.in, of("PROXY TCP4 \r\n\r\n\0\r"));
    // The input is longer now but the expected length stays that of c.in: the first header is
    // complete, and further bytes, even ones that begin like another header, may not change the
    // result.
    expect_header(parse_proxy_header(more), c, c.in.size());
}

// Every cut asks for more, and asks for no byte past the header's end.
TEST_P(ValidHeader, EveryCutAsksForMoreWithoutOverreading)
{
    const valid_case& c = GetParam();
    for (std::size_t cut = 0; cut < c.in.size(); ++cut) {
        proxy_parse r = parse_proxy_header(std::span(c.in).first(cut));
        ASSERT_TRUE(std::holds_alternative<proxy_need_more>(r)) << "cut at " << cut;
        std::size_t want = std::get<proxy_need_more>(r).at_least;
        EXPECT_GE(want, 1u) << "cut at " << cut;
        // Asking past the end would leave a blocking reader waiting for bytes the client holds
        // back. For v1_unknown, 15 bytes long, a cut at 14 leaves 1 as the one answer that passes
        // both checks.
        EXPECT_LE(cut + want, c.in.size()) << "cut at " << cut;
    }
}

// A reader that reads exactly what is asked for arrives at the header.
TEST_P(ValidHeader, ReadingWhatIsAskedForArrives)
{
    const valid_case& c = GetParam();
    std::size_t have = 0;
    // Each request must bring at least one byte, so size() reads are enough, and one more round
    // parses the full input; a request for 0 bytes would use up the rounds and reach FAIL.
    for (int rounds = 0; rounds <= static_cast<int>(c.in.size()); ++rounds) {
        proxy_parse r = parse_proxy_header(std::span(c.in).first(have));
        if (!std::holds_alternative<proxy_need_more>(r))
            return expect_header(r, c, c.in.size());
        have += std::get<proxy_need_more>(r).at_least;
        // Needed before the next round, since span::first with more than the span holds is
        // undefined behavior.
        ASSERT_LE(have, c.in.size());
    }
    FAIL() << "never arrived";
}

INSTANTIATE_TEST_SUITE_P(Table, ValidHeader, testing::ValuesIn(valid_cases()), by_name());

// A separate suite from the parameterized one, which runs as Table/ValidHeader. It ties the
// builder to the parser's constant, so that v1_unknown_longest really sits on the bound.
TEST(ValidHeader, LongestVersion1LineIs107Bytes)
{
    EXPECT_EQ(unknown_107().size(), proxy_v1_max_line);
}

struct bad_case {
    const char* name;
    bytes in;
    // The one error that the whole input and each deciding prefix of it must give, so a row needs
    // a fault whose name does not depend on how much has arrived.
    proxy_error expected;
};

std::string v1_with(std::string_view src, std::string_view dst, std::string_view sport, std::string_view dport,
                    std::string_view proto = "TCP4")
{
    return "PROXY " + std::string(proto) + ' ' + std::string(src) + ' ' + std::string(dst) + ' ' + std::string(sport)
        + ' ' + std::string(dport) + "\r\n";
}

bytes with_byte(bytes b, std::size_t at, std::uint8_t v)
{
    b[at] = v;
    return b;
}

std::vector<bad_case> bad_cases()
{
    using e = proxy_error;
    bytes good_v2 = v2(0x21, 0x11, v4_addresses);
    return {
        {"v1_misspelt", of("PROXX TCP4 192.0.2.1 198.51.100.2 1 2\r\n"), e::bad_signature},
        {"v1_lower_case", of("proxy TCP4 192.0.2.1 198.51.100.2 1 2\r\n"), e::bad_signature},
        {"http_request", of("GET / HTTP/1.1\r\n"), e::bad_signature},
        {"key_frame",
         bytes{0x3A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F},
         e::bad_signature},
        {"one_byte", bytes{0x00}, e::bad_signature},
        {"v2_signature_last_byte", with_byte(good_v2, 11, 0x0B), e::bad_signature},
        {"v2_signature_middle_byte", with_byte(good_v2, 4, 0x01), e::bad_signature},
        {"v2_signature_cut_and_wrong", bytes{0x0D, 0x0A, 0x0D, 0x0B}, e::bad_signature},
        {"v2_version_1", v2(0x11, 0x11, v4_addresses), e::bad_version},
        {"v2_version_3", v2(0x31, 0x11, v4_addresses), e::bad_version},
        {"v2_version_0_local", v2(0x00, 0x00, {}), e::bad_version},
        {"v2_command_2", v2(0x22, 0x11, v4_addresses), e::bad_command},
        {"v2_command_15", v2(0x2F, 0x11, v4_addresses), e::bad_command},
        {"v2_udp4", v2(0x21, 0x12, v4_addresses), e::bad_family},
        {"v2_udp6", v2(0x21, 0x22, v6_addresses), e::bad_family},
        {"v2_unix_stream", v2(0x21, 0x31, bytes(216, 0)), e::bad_family},
        {"v2_inet_transport_0", v2(0x21, 0x10, v4_addresses), e::bad_family},
        {"v2_family_4", v2(0x21, 0x41, v4_addresses), e::bad_family},
        {"v2_tcp4_length_11", v2(0x21, 0x11, bytes(v4_addresses.begin(), v4_addresses.end() - 1)), e::bad_length},
        {"v2_tcp6_length_35", v2(0x21, 0x21, bytes(v6_addresses.begin(), v6_addresses.end() - 1)), e::bad_length},
        {"v2_tcp6_length_12", v2(0x21, 0x21, v4_addresses), e::bad_length},
        // Decided by the fixed part alone: no need to wait for the rest.
        {"v2_length_over_limit", v2(0x21, 0x11, {}, proxy_v2_max_header - 15), e::bad_length},
        {"v2_length_65535", v2(0x20, 0x00, {}, 0xFFFF), e::bad_length},
        {"v2_tlv_header_cut", v2(0x21, 0x11, cat(v4_addresses, {0x01, 0x00})), e::bad_tlv},
        {"v2_tlv_value_runs_over", v2(0x21, 0x11, cat(v4_addresses, {0x01, 0x00, 0x05, 'h', '2'})), e::bad_tlv},
        {"v2_second_tlv_runs_over", v2(0x21, 0x11, cat(v4_addresses, {0x04, 0x00, 0x00, 0x01, 0xFF, 0xFF})),
         e::bad_tlv},
        {"v1_five_fields", of("PROXY TCP4 192.0.2.1 198.51.100.2 56324\r\n"), e::bad_line},
        {"v1_seven_fields", of("PROXY TCP4 192.0.2.1 198.51.100.2 56324 7000 1\r\n"), e::bad_line},
        {"v1_trailing_space", of("PROXY TCP4 192.0.2.1 198.51.100.2 56324 7000 \r\n"), e::bad_line},
        {"v1_double_space", of("PROXY TCP4  192.0.2.1 198.51.100.2 56324 7000\r\n"), e::bad_line},
        {"v1_no_protocol", of("PROXY \r\n"), e::bad_line},
        {"v1_lf_alone", of("PROXY UNKNOWN\n"), e::bad_line},
        {"v1_cr_alone", of("PROXY UNKNOWN\rPROXY UNKNOWN\r\n"), e::bad_line},
        {"v1_tab", of("PROXY TCP4\t192.0.2.1 198.51.100.2 56324 7000\r\n"), e::bad_family},
        {"v1_udp4", of(v1_with("192.0.2.1", "198.51.100.2", "1", "2", "UDP4")), e::bad_family},
        {"v1_tcp4_lower", of(v1_with("192.0.2.1", "198.51.100.2", "1", "2", "tcp4")), e::bad_family},
        {"v1_octet_256", of(v1_with("192.0.2.256", "198.51.100.2", "1", "2")), e::bad_address},
        {"v1_three_octets", of(v1_with("192.0.2", "198.51.100.2", "1", "2")), e::bad_address},
        {"v1_leading_zero_octet", of(v1_with("192.0.2.01", "198.51.100.2", "1", "2")), e::bad_address},
        {"v1_tcp4_with_ipv6", of(v1_with("192.0.2.1", "::1", "1", "2")), e::bad_address},
        {"v1_tcp6_with_ipv4", of(v1_with("192.0.2.1", "::1", "1", "2", "TCP6")), e::bad_address},
        {"v1_ipv6_scope", of(v1_with("fe80::1%eth0", "::1", "1", "2", "TCP6")), e::bad_address},
        {"v1_host_name", of(v1_with("localhost", "198.51.100.2", "1", "2")), e::bad_address},
        {"v1_zero_byte_in_address", of(v1_with(std::string("192.0.2.1\0x", 11), "198.51.100.2", "1", "2")),
         e::bad_address},
        {"v1_port_65536", of(v1_with("192.0.2.1", "198.51.100.2", "65536", "7000")), e::bad_port},
        {"v1_port_99999", of(v1_with("192.0.2.1", "198.51.100.2", "1", "99999")), e::bad_port},
        {"v1_port_six_digits", of(v1_with("192.0.2.1", "198.51.100.2", "100000", "7000")), e::bad_port},
        {"v1_port_leading_zero", of(v1_with("192.0.2.1", "198.51.100.2", "07000", "7000")), e::bad_port},
        {"v1_port_negative", of(v1_with("192.0.2.1", "198.51.100.2", "-1", "7000")), e::bad_port},
        {"v1_port_sign", of(v1_with("192.0.2.1", "198.51.100.2", "+1", "7000")), e::bad_port},
        {"v1_port_hex", of(v1_with("192.0.2.1", "198.51.100.2", "0x10", "7000")), e::bad_port},
        {"v1_no_line_end_in_107", of("PROXY UNKNOWN " + std::string(93, 'x')), e::line_too_long},
        {"v1_108_byte_line", of("PROXY UNKNOWN " + std::string(92, 'x') + "\r\n"), e::line_too_long},
        // A line cut short by a LF alone is judged at the LF, at any length.
        {"v1_lf_alone_38_bytes", of("PROXY TCP4 203.0.113.10 127.0.0.1 1 2\n"), e::bad_line},
        {"v1_lf_alone_39_bytes", of("PROXY TCP4 203.0.113.10 127.0.0.1 1 23\n"), e::bad_line},
        {"v1_short_line", of("PROXY X\r\n"), e::bad_family},
        // A CR as the 107th byte could only end a 108-byte line.
        {"v1_cr_at_the_bound", of("PROXY UNKNOWN " + std::string(92, 'x') + "\ry"), e::line_too_long},
        {"v1_cr_at_the_bound_then_lf", of("PROXY UNKNOWN " + std::string(92, 'x') + "\r\n"), e::line_too_long},
    };
}

class MalformedHeader : public testing::TestWithParam<bad_case> {};

TEST_P(MalformedHeader, FailsWithItsOwnError)
{
    const bad_case& c = GetParam();
    proxy_parse r = parse_proxy_header(c.in);
    ASSERT_TRUE(std::holds_alternative<proxy_error>(r)) << "index " << r.index();
    // Comparing names rather than enum values makes a failure readable; it still tells errors
    // apart because ErrorNamesAreDistinctTokens keeps the names distinct.
    EXPECT_STREQ(proxy_error_name(std::get<proxy_error>(r)), proxy_error_name(c.expected));
}

// However the bytes are cut on their way, the parser asks for more within
// what was sent or gives the same error: never another name, never a
// header.
TEST_P(MalformedHeader, EveryCutGivesTheSameErrorOrAsksForMore)
{
    const bad_case& c = GetParam();
    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
        proxy_parse r = parse_proxy_header(std::span(c.in).first(cut));
        if (auto* more = std::get_if<proxy_need_more>(&r)) {
            // Reached only when more is wanted, so with cut equal to the full size this fails:
            // such an answer would leave a reader waiting on input that is already wrong.
            EXPECT_LT(cut, c.in.size()) << "the whole input asks for more";
            EXPECT_GE(more->at_least, 1u) << "cut at " << cut;
            // A prefix may still be the start of a good header, as the first 4 bytes of PROXX are,
            // so a request is accepted and the next cut tried.
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<proxy_error>(r)) << "cut at " << cut;
        EXPECT_STREQ(proxy_error_name(std::get<proxy_error>(r)), proxy_error_name(c.expected)) << "cut at " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MalformedHeader, testing::ValuesIn(bad_cases()), by_name());

TEST(MalformedHeader, Over107BytesIsRefusedWhateverFollows)
{
    bytes line = of("PROXY UNKNOWN " + std::string(200, 'x') + "\r\n");
    // The whole line is 14 + 200 + 2 = 216 bytes. At 107, 108 and 150 no line end is in view; at
    // 216 there is one, and it must not rescue the line. The explicit size_t values give the list
    // a single type with line.size().
    for (std::size_t n : {std::size_t{107}, std::size_t{108}, std::size_t{150}, line.size()}) {
        proxy_parse r = parse_proxy_header(std::span(line).first(n));
        ASSERT_TRUE(std::holds_alternative<proxy_error>(r)) << n;
        EXPECT_EQ(std::get<proxy_error>(r), proxy_error::line_too_long) << n;
    }
}

TEST(MalformedHeader, ErrorNamesAreDistinctTokens)
{
    std::vector<std::string> names;
    // Counts on the enum values running from 0 without gaps and on line_too_long being the last:
    // an error added after it would not be visited.
    for (int i = 0; i <= static_cast<int>(proxy_error::line_too_long); ++i) {
        std::string n = proxy_error_name(static_cast<proxy_error>(i));
        EXPECT_EQ(n.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos) << n;
        // Looked up before the name is added, or each would find itself.
        EXPECT_EQ(std::count(names.begin(), names.end(), n), 0) << n;
        names.push_back(n);
    }
}

struct signature_case {
    const char* name;
    // A std::string rather than a C string, because several frames contain zero bytes and need
    // their length kept.
    std::string frame; // exactly 16 bytes
    bool expected;
};

class ProxySignature : public testing::TestWithParam<signature_case> {};

TEST_P(ProxySignature, TellsAHeaderFromAKey)
{
    const signature_case& c = GetParam();
    // Has to stop the test here: the copy below writes c.frame.size() bytes into an array of 16.
    ASSERT_EQ(c.frame.size(), 16u);
    std::array<std::uint8_t, 16> f{};
    std::copy(c.frame.begin(), c.frame.end(), f.begin());
    EXPECT_EQ(starts_with_proxy_signature(f), c.expected);
}

// Version 1 is told by PROXY and the space after it, so proxy_without_space is refused; version 2
// needs its full 12-byte signature, and v2_eleven_bytes, with 11 right bytes and an X, is not
// enough. What comes after the signature is not judged, as v2_then_anything shows.
INSTANTIATE_TEST_SUITE_P(
    Table, ProxySignature,
    testing::Values(signature_case{"v1_tcp4", "PROXY TCP4 192.0", true},
                    signature_case{"v1_unknown", "PROXY UNKNOWN\r\nx", true},
                    signature_case{"v2_header", v2_sig + std::string("\x21\x11\x00\x0C", 4), true},
                    signature_case{"v2_then_anything", v2_sig + "abcd", true},
                    signature_case{"proxy_without_space", "PROXYTCP4 192.0.", false},
                    signature_case{"proxy_lower_case", "proxy TCP4 192.0", false},
                    signature_case{"v2_eleven_bytes", v2_sig.substr(0, 11) + "XXXXX", false},
                    signature_case{"v2_cr_lf_cr_lf_only", std::string("\r\n\r\n") + std::string(12, '\0'), false},
                    signature_case{"zeros", std::string(16, '\0'), false},
                    signature_case{"small_key", std::string(15, '\0') + "\x05", false},
                    signature_case{"large_key", std::string("\xC0\x0D\x0A\x0D") + std::string(12, '\x42'), false}),
    by_name());

struct cidr_case {
    const char* name;
    const char* list;
    const char* peer;
    bool expected;
};

class CidrMatch : public testing::TestWithParam<cidr_case> {};

TEST_P(CidrMatch, ContainsExactlyItsRange)
{
    const cidr_case& c = GetParam();
    cidr_list_parse p = parse_cidr_list(c.list);
    ASSERT_TRUE(p.ok) << p.bad_item;
    EXPECT_EQ(cidr_contains(p.ranges, asio::ip::make_address(c.peer)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CidrMatch,
    testing::Values(cidr_case{"lo8_first", "127.0.0.0/8", "127.0.0.0", true},
                    cidr_case{"lo8_last", "127.0.0.0/8", "127.255.255.255", true},
                    cidr_case{"lo8_below", "127.0.0.0/8", "126.255.255.255", false},
                    cidr_case{"lo8_above", "127.0.0.0/8", "128.0.0.0", false},
                    cidr_case{"slash25_in", "192.168.1.128/25", "192.168.1.128", true},
                    cidr_case{"slash25_top", "192.168.1.128/25", "192.168.1.255", true},
                    cidr_case{"slash25_out", "192.168.1.128/25", "192.168.1.127", false},
                    cidr_case{"slash31", "10.0.0.2/31", "10.0.0.3", true},
                    cidr_case{"slash31_out", "10.0.0.2/31", "10.0.0.4", false},
                    cidr_case{"bare_v4_is_32", "10.1.2.3", "10.1.2.3", true},
                    cidr_case{"bare_v4_neighbour", "10.1.2.3", "10.1.2.2", false},
                    cidr_case{"all_v4", "0.0.0.0/0", "203.0.113.9", true},
                    cidr_case{"all_v4_not_v6", "0.0.0.0/0", "2001:db8::1", false},
                    cidr_case{"all_v6_not_v4", "::/0", "203.0.113.9", false},
                    cidr_case{"all_v6", "::/0", "2001:db8::1", true},
                    cidr_case{"v6_slash33_in", "2001:db8::/33", "2001:db8:7fff:ffff::1", true},
                    cidr_case{"v6_slash33_out", "2001:db8::/33", "2001:db8:8000::", false},
                    cidr_case{"v6_slash127", "fd00::4/127", "fd00::5", true},
                    cidr_case{"v6_slash127_out", "fd00::4/127", "fd00::6", false},
                    cidr_case{"mapped_peer_as_v4", "127.0.0.0/8", "::ffff:127.0.0.2", true},
                    cidr_case{"mapped_peer_out", "127.0.0.0/8", "::ffff:10.0.0.2", false},
                    cidr_case{"second_range", "10.0.0.0/8,192.0.2.0/24", "192.0.2.7", true},
                    cidr_case{"mixed_list_v6", "10.0.0.0/8,fd00::/8", "fdff::1", true},
                    cidr_case{"mixed_list_neither", "10.0.0.0/8,fd00::/8", "fe00::1", false},
                    cidr_case{"default_127_0_0_1", default_proxy_from.data(), "127.0.0.1", true},
                    cidr_case{"default_127_9_8_7", default_proxy_from.data(), "127.9.8.7", true},
                    cidr_case{"default_v6_loopback", default_proxy_from.data(), "::1", true},
                    cidr_case{"default_mapped_loopback", default_proxy_from.data(), "::ffff:127.0.0.5", true},
                    cidr_case{"default_not_private", default_proxy_from.data(), "10.0.0.1", false},
                    cidr_case{"default_not_v6_2", default_proxy_from.data(), "::2", false},
                    cidr_case{"default_not_any_address", default_proxy_from.data(), "0.0.0.0", false},
                    // A mapped range names IPv4 addresses, however the peer is reported.
                    cidr_case{"mapped_range_v4_peer", "::ffff:127.0.0.0/104", "127.1.2.3", true},
                    cidr_case{"mapped_range_mapped_peer", "::ffff:127.0.0.0/104", "::ffff:127.1.2.3", true},
                    cidr_case{"mapped_range_v4_peer_out", "::ffff:127.0.0.0/104", "128.0.0.1", false},
                    cidr_case{"mapped_range_mapped_peer_out", "::ffff:127.0.0.0/104", "::ffff:126.255.255.255", false},
                    cidr_case{"mapped_range_not_v6_peer", "::ffff:127.0.0.0/104", "::1", false},
                    cidr_case{"mapped_host_v4_peer", "::ffff:192.0.2.7", "192.0.2.7", true},
                    cidr_case{"mapped_host_neighbour", "::ffff:192.0.2.7", "::ffff:192.0.2.8", false},
                    cidr_case{"mapped_slash96_every_v4", "::ffff:0.0.0.0/96", "203.0.113.9", true},
                    cidr_case{"mapped_slash96_not_v6", "::ffff:0.0.0.0/96", "2001:db8::1", false},
                    cidr_case{"v4_range_v4_peer", "10.0.0.0/8", "10.9.9.9", true},
                    cidr_case{"v4_range_not_v6_peer", "10.0.0.0/8", "::a09:909", false},
                    cidr_case{"v6_range_not_mapped_peer", "2001:db8::/32", "::ffff:10.9.9.9", false}),
    by_name());

struct cidr_bad_case {
    const char* name;
    const char* list;
    // The item exactly as it stood between the commas, with no trimming: the space row expects the
    // blank at the front.
    const char* bad_item;
};

class CidrRefused : public testing::TestWithParam<cidr_bad_case> {};

TEST_P(CidrRefused, NamesTheItemThatIsNotARange)
{
    const cidr_bad_case& c = GetParam();
    cidr_list_parse p = parse_cidr_list(c.list);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.bad_item, c.bad_item);
    // A refusal takes the whole list with it: in second_of_three the first range is good and still
    // must not be returned, so a caller can't go on with half a list.
    EXPECT_TRUE(p.ranges.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, CidrRefused,
    testing::Values(cidr_bad_case{"empty", "", ""}, cidr_bad_case{"v4_prefix_33", "10.0.0.0/33", "10.0.0.0/33"},
                    cidr_bad_case{"v6_prefix_129", "::/129", "::/129"},
                    cidr_bad_case{"no_prefix_digits", "10.0.0.0/", "10.0.0.0/"},
                    cidr_bad_case{"negative_prefix", "10.0.0.0/-1", "10.0.0.0/-1"},
                    cidr_bad_case{"prefix_leading_zero", "10.0.0.0/08", "10.0.0.0/08"},
                    cidr_bad_case{"prefix_twice", "10.0.0.0/8/8", "10.0.0.0/8/8"},
                    cidr_bad_case{"v4_host_bits", "10.0.0.1/8", "10.0.0.1/8"},
                    cidr_bad_case{"v4_host_bit_low", "192.168.1.129/25", "192.168.1.129/25"},
                    cidr_bad_case{"v6_host_bits", "2001:db8::1/64", "2001:db8::1/64"},
                    cidr_bad_case{"v6_host_bit_low", "fd00::5/127", "fd00::5/127"},
                    cidr_bad_case{"scope_id", "fe80::%eth0/10", "fe80::%eth0/10"},
                    cidr_bad_case{"host_name", "localhost", "localhost"},
                    cidr_bad_case{"space", "10.0.0.0/8, 10.1.0.0/16", " 10.1.0.0/16"},
                    cidr_bad_case{"trailing_comma", "10.0.0.0/8,", ""},
                    // The ffff of a mapped address is host bits under /96.
                    cidr_bad_case{"mapped_prefix_80", "::ffff:0.0.0.0/80", "::ffff:0.0.0.0/80"},
                    cidr_bad_case{"mapped_host_bits", "::ffff:127.0.0.1/104", "::ffff:127.0.0.1/104"},
                    cidr_bad_case{"second_of_three", "127.0.0.0/8,10.0.0.1/8,::1", "10.0.0.1/8"}),
    by_name());

TEST(CidrList, KeepsEveryRangeInOrder)
{
    cidr_list_parse p = parse_cidr_list("10.0.0.0/8,::1,192.0.2.0/24,2001:db8::/32");
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.ranges.size(), 4u);
    EXPECT_EQ(p.ranges[0].network, asio::ip::make_address("10.0.0.0"));
    EXPECT_EQ(p.ranges[0].prefix, 8u);
    EXPECT_EQ(p.ranges[1].network, asio::ip::make_address("::1"));
    // An item without a slash stands for one host, so the prefix is the full width of its family,
    // 128 here and 32 for IPv4.
    EXPECT_EQ(p.ranges[1].prefix, 128u);
    EXPECT_EQ(p.ranges[2].prefix, 24u);
    EXPECT_EQ(p.ranges[3].network, asio::ip::make_address("2001:db8::"));
    EXPECT_EQ(p.ranges[3].prefix, 32u);
}

// A mapped range loses the 96 bits of its ::ffff: lead: 104 becomes 8, 96 becomes 0, and the bare
// address, 128 bits, becomes 32. The networks are compared with IPv4 addresses, and asio does not
// hold those equal to their mapped IPv6 form.
TEST(CidrList, MappedRangeIsKeptAsItsIpv4Range)
{
    cidr_list_parse p = parse_cidr_list("::ffff:127.0.0.0/104,::ffff:0:0/96,::ffff:192.0.2.7");
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.ranges.size(), 3u);
    EXPECT_EQ(p.ranges[0].network, asio::ip::make_address("127.0.0.0"));
    EXPECT_EQ(p.ranges[0].prefix, 8u);
    EXPECT_EQ(p.ranges[1].network, asio::ip::make_address("0.0.0.0"));
    EXPECT_EQ(p.ranges[1].prefix, 0u);
    EXPECT_EQ(p.ranges[2].network, asio::ip::make_address("192.0.2.7"));
    EXPECT_EQ(p.ranges[2].prefix, 32u);
}

// Every prefix length against the addresses on either side of the range's
// ends, with membership computed apart in 32-bit arithmetic.
TEST(CidrList, EveryIpv4PrefixAtItsEdges)
{
    const std::uint32_t base = 0xC6336400; // 198.51.100.0
    for (unsigned prefix = 0; prefix <= 32; ++prefix) {
        // Prefix 0 is set apart because shifting a 32-bit value by 32 is undefined. Prefix 25
        // gives 0xFFFFFF80.
        std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
        std::uint32_t net = base & mask;
        std::string text = asio::ip::address_v4(net).to_string() + '/' + std::to_string(prefix);
        cidr_list_parse p = parse_cidr_list(text);
        ASSERT_TRUE(p.ok) << text;
        for (std::uint32_t peer : {net - 1, net, net | ~mask, (net | ~mask) + 1}) {
            bool inside = (peer & mask) == net;
            EXPECT_EQ(cidr_contains(p.ranges, asio::ip::address_v4(peer)), inside)
                << text << " " << asio::ip::address_v4(peer).to_string();
        }
    }
}

} // namespace
