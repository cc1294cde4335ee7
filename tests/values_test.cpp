// The values both programs take, fed to the shared parsers and to each
// program's real option parser: murlc and murld accept the same spellings
// and read them as the same value.
#include "client/options.h"
#include "service/options.h"
#include "tests/support/names.h"
#include "core/values.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// A command line in the form main gets it: writable strings and a null after the last pointer. The
// pointers refer to the strings in words, so words must not change once they are taken, and a copy
// of the object would point into the original.
struct argv_of {
    std::vector<std::string> words;
    std::vector<char*> pointers;

    explicit argv_of(std::vector<std::string> w) : words(std::move(w))
    {
        for (auto& s : words)
            pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    char** argv() { return pointers.data(); }
};

// Puts the program name first, as in main's argv, and runs murlc's own parser. An empty error in
// the result means that the line was accepted. The words are gone on return.
murl::parsed_command_line murlc_parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "murlc");
    argv_of a(std::move(args));
    return murl::parse_command_line(a.argc(), a.argv());
}

// As murlc_parse, but for murld, whose result has options only when the line was accepted.
murl::parse_result murld_parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "murld");
    argv_of a(std::move(args));
    return murl::parse_options(a.argc(), a.argv());
}

// ---------------------------------------------------------------- seconds

struct seconds_case {
    const char* name;
    std::string text;
    std::optional<double> value; // none: refused
};

class Seconds : public testing::TestWithParam<seconds_case> {};

// Values inside both programs' ranges, so that only the spelling decides.
TEST_P(Seconds, BothProgramsReadTheSameSpellings)
{
    const auto& c = GetParam();
    auto parsed = murl::parse_seconds(c.text);
    ASSERT_EQ(parsed.has_value(), c.value.has_value());
    if (parsed) {
        EXPECT_EQ(parsed->value(), *c.value);
    }
    murl::parsed_command_line client = murlc_parse({"-t", c.text, "127.0.0.1"});
    murl::parse_result service = murld_parse({"--timeout", c.text});
    ASSERT_EQ(client.error.empty(), c.value.has_value()) << client.error;
    ASSERT_EQ(service.options.has_value(), c.value.has_value()) << service.error;
    if (c.value) {
        EXPECT_EQ(client.options.timeout_seconds, c.value);
        EXPECT_EQ(service.options->timeout_seconds, *c.value);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Seconds,
    testing::Values(seconds_case{"whole", "5", 5.0}, seconds_case{"fraction", "0.5", 0.5},
                    seconds_case{"no_whole_part", ".5", 0.5}, seconds_case{"no_fraction", "5.", 5.0},
                    seconds_case{"leading_zeros", "007.25", 7.25}, seconds_case{"a_day", "86400", 86400.0},
                    seconds_case{"exponent", "1e3", std::nullopt}, seconds_case{"hex", "0x10", std::nullopt},
                    seconds_case{"space_before", " 5", std::nullopt}, seconds_case{"space_after", "5 ", std::nullopt},
                    seconds_case{"plus", "+5", std::nullopt}, seconds_case{"minus", "-1", std::nullopt},
                    seconds_case{"inf", "inf", std::nullopt}, seconds_case{"nan", "nan", std::nullopt},
                    seconds_case{"point_alone", ".", std::nullopt}, seconds_case{"two_points", "1.2.3", std::nullopt},
                    seconds_case{"empty", "", std::nullopt}, seconds_case{"tenth", "0.1", 0.1},
                    seconds_case{"nanosecond_digits", "1.000000001", 1.000000001}),
    by_name());

// Each bound is compared with the value as written, never with its nearest
// double: one digit past the bound, however far down, is refused.
struct bound_case {
    const char* name;
    std::vector<std::string> murlc, murld; // arguments; empty: not asked
    bool accepted;
};

class SecondsBound : public testing::TestWithParam<bound_case> {};

TEST_P(SecondsBound, IsExact)
{
    const auto& c = GetParam();
    if (!c.murlc.empty()) {
        std::vector<std::string> args = c.murlc;
        args.push_back("127.0.0.1");
        murl::parsed_command_line r = murlc_parse(args);
        EXPECT_EQ(r.error.empty(), c.accepted) << r.error;
    }
    if (!c.murld.empty()) {
        murl::parse_result r = murld_parse(c.murld);
        EXPECT_EQ(r.options.has_value(), c.accepted) << r.error;
    }
}

const std::string just_past = "0000000000001"; // thirteen decimals: below any double's step at these sizes

INSTANTIATE_TEST_SUITE_P(
    Table, SecondsBound,
    testing::Values(
        bound_case{"a_day", {"-t", "86400"}, {"--timeout", "86400"}, true},
        bound_case{"a_day_and_a_trace", {"-t", "86400." + just_past}, {"--timeout", "86400." + just_past}, false},
        bound_case{"a_day_written_long", {"-t", "86400.0000000000000"}, {"--drain-seconds", "86400.000000000"}, true},
        bound_case{"drain_a_trace_past", {}, {"--drain-seconds", "86400." + just_past}, false},
        bound_case{"a_trace_above_zero", {"-t", "0." + just_past}, {}, true},
        bound_case{"service_least_timeout", {}, {"--timeout", "0.01"}, true},
        bound_case{"a_trace_under_it", {}, {"--timeout", "0.0099999999999999"}, false},
        bound_case{"rotation_off", {}, {"--rotate-prime", "0.000"}, true},
        bound_case{"rotation_a_trace_on", {}, {"--rotate-prime", "0." + just_past}, false},
        bound_case{"rotation_a_year_and_a_trace", {}, {"--rotate-prime", "31536000." + just_past}, false},
        bound_case{
            "far_past_every_bound", {"-t", std::string(40, '9')}, {"--rotate-prime", std::string(40, '9')}, false}),
    by_name());

// ---------------------------------------------------------------- ports

struct port_case {
    const char* name;
    std::string text;
    std::optional<std::uint16_t> port;
};

class Port : public testing::TestWithParam<port_case> {};

// murlc's --port and --connect's port, murld's --metrics port.
TEST_P(Port, BothProgramsReadTheSameSpellings)
{
    const auto& c = GetParam();
    EXPECT_EQ(murl::parse_port(c.text), c.port);
    // The same text goes in alone and behind an address and a colon, three ways into the programs
    // that must all agree with parse_port.
    murl::parsed_command_line alone = murlc_parse({"-p", c.text, "127.0.0.1"});
    murl::parsed_command_line connect = murlc_parse({"--connect", "127.0.0.1:" + c.text});
    murl::parse_result service = murld_parse({"--metrics", "127.0.0.1:" + c.text});
    ASSERT_EQ(alone.error.empty(), c.port.has_value()) << alone.error;
    ASSERT_EQ(connect.error.empty(), c.port.has_value()) << connect.error;
    ASSERT_EQ(service.options.has_value(), c.port.has_value()) << service.error;
    if (c.port) {
        EXPECT_EQ(alone.options.port, c.port);
        EXPECT_EQ(connect.options.host_port, c.port);
        EXPECT_EQ(service.options->metrics->port(), *c.port);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Port,
                         testing::Values(port_case{"service_port", "7000", 7000}, port_case{"lowest", "1", 1},
                                         port_case{"highest", "65535", 65535},
                                         port_case{"leading_zero", "07000", std::nullopt},
                                         port_case{"zero", "0", std::nullopt},
                                         port_case{"above_16_bits", "65536", std::nullopt},
                                         port_case{"far_above", "99999999999999999999999", std::nullopt},
                                         port_case{"plus", "+1", std::nullopt}, port_case{"hex", "0x50", std::nullopt},
                                         port_case{"space", " 1", std::nullopt}),
                         by_name());

// PROXY v1 headers may name port 0, in the same canonical decimal.
TEST(Port, TheWireFormsFloorIsAParameter)
{
    // The second argument is the lowest port accepted; without it "0" is refused, as the table has
    // it.
    EXPECT_EQ(murl::parse_port("0", 0), 0);
    EXPECT_EQ(murl::parse_port("00", 0), std::nullopt);
    EXPECT_EQ(murl::parse_port("65535", 0), 65535);
    EXPECT_EQ(murl::parse_port("65536", 0), std::nullopt);
}

// ---------------------------------------------------------------- hosts

struct host_case {
    // host and port are compared only when accepted is true, so refused rows leave them empty.
    const char* name;
    std::string text;
    bool accepted;
    std::string host;
    std::optional<std::uint16_t> port;
};

class Host : public testing::TestWithParam<host_case> {};

// murld's --metrics takes what has a port and an address literal, as
// murlc's --connect reads it.
TEST_P(Host, BothProgramsSplitHostAndPortAlike)
{
    const auto& c = GetParam();
    murl::host_port h = murl::parse_host_port(c.text);
    EXPECT_EQ(h.problem == murl::host_port_problem::none, c.accepted);
    murl::parsed_command_line client = murlc_parse({"--connect", c.text});
    murl::parse_result service = murld_parse({"--metrics", c.text});
    ASSERT_EQ(client.error.empty(), c.accepted) << client.error;
    // make_address reports through ec in place of throwing, as a name such as localhost is an
    // expected failure here.
    asio::error_code ec;
    asio::ip::address literal = asio::ip::make_address(c.host, ec);
    bool served = c.accepted && c.port && !ec;
    ASSERT_EQ(service.options.has_value(), served) << service.error;
    if (!c.accepted)
        return;
    EXPECT_EQ(h.host, c.host);
    EXPECT_EQ(h.port, c.port);
    EXPECT_EQ(client.options.host, c.host);
    EXPECT_EQ(client.options.host_port, c.port);
    if (served) {
        EXPECT_EQ(*service.options->metrics, asio::ip::tcp::endpoint(literal, *c.port));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Host,
                         testing::Values(host_case{"ipv4_port", "127.0.0.1:9700", true, "127.0.0.1", 9700},
                                         host_case{"ipv4_alone", "127.0.0.1", true, "127.0.0.1", std::nullopt},
                                         host_case{"name_port", "localhost:9700", true, "localhost", 9700},
                                         host_case{"ipv6_bracketed_port", "[::1]:9700", true, "::1", 9700},
                                         host_case{"ipv6_bracketed", "[::1]", true, "::1", std::nullopt},
                                         host_case{"ipv6_bare", "::1", true, "::1", std::nullopt},
                                         host_case{"ipv6_bare_last_group_no_port", "::1:9700", true, "::1:9700",
                                                   std::nullopt},
                                         host_case{"ipv6_scope", "[fe80::1%lo]:9700", true, "fe80::1%lo", 9700},
                                         host_case{"ipv4_in_brackets", "[127.0.0.1]:9700", false, "", std::nullopt},
                                         host_case{"name_in_brackets", "[localhost]:9700", false, "", std::nullopt},
                                         host_case{"bracket_unclosed", "[::1", false, "", std::nullopt},
                                         host_case{"after_bracket", "[::1]9700", false, "", std::nullopt},
                                         host_case{"empty_brackets", "[]:9700", false, "", std::nullopt},
                                         host_case{"colon_no_port", "127.0.0.1:", false, "", std::nullopt},
                                         host_case{"no_host", ":9700", false, "", std::nullopt},
                                         host_case{"bad_port", "[::1]:07000", false, "", std::nullopt}),
                         by_name());

// ---------------------------------------------------------------- hex

const std::string p128 = "FC0F159BA3158E5081DDB6407FAF0FBB";
// It has 33 hex digits, the first of them 1, so 32 x 4 + 1 = 129 bits, one more than the limit.
const std::string p129 = "100000000000000000000000000000033"; // 2^128 + 51, the first prime above 2^128

// Zeros in front, appended rather than joined with + on a literal, which
// g++ 12 at -O3 takes for overlapping copies (-Wrestrict).
std::string after_zeros(std::size_t zeros, const std::string& digits)
{
    return std::string(zeros, '0').append(digits);
}

struct hex_case {
    const char* name;
    std::string text;
    const char* value; // the number in upper case without leading zeros; null: refused
};

class Hex : public testing::TestWithParam<hex_case> {};

// Primes only, so that murld's primality check does not decide: murlc's
// --expect-prime and murld's --prime read the same digits.
TEST_P(Hex, BothProgramsReadTheSameDigits)
{
    const auto& c = GetParam();
    murl::hex_number n = murl::parse_hex_number(c.text, 128);
    murl::parsed_command_line client = murlc_parse({"--expect-prime", c.text, "127.0.0.1"});
    murl::parse_result service = murld_parse({"--prime", c.text});
    ASSERT_EQ(n.problem == murl::hex_problem::none, c.value != nullptr);
    ASSERT_EQ(client.error.empty(), c.value != nullptr) << client.error;
    ASSERT_EQ(service.options.has_value(), c.value != nullptr) << service.error;
    if (!c.value)
        return;
    // The loop borrows the pointers; n, client and service own the numbers. Each was accepted
    // above, so murld's optional can be dereferenced.
    for (const BIGNUM* v : {n.value.get(), client.options.expected_prime.get(), service.options->prime.get()}) {
        char* hex = BN_bn2hex(v);
        ASSERT_NE(hex, nullptr);
        // BN_bn2hex writes whole bytes in upper case, so 7 comes back as 07, and its string must
        // be freed with OPENSSL_free.
        EXPECT_STREQ(hex, c.value);
        OPENSSL_free(hex);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Hex,
                         testing::Values(hex_case{"full_width", p128, p128.c_str()},
                                         hex_case{"lower_case", "fc0f159ba3158e5081ddb6407faf0fbb", p128.c_str()},
                                         hex_case{"leading_zeros", after_zeros(2, p128), p128.c_str()},
                                         hex_case{"many_leading_zeros", after_zeros(70, "17"), "17"},
                                         hex_case{"small", "7", "07"}, hex_case{"bits_129", p129, nullptr},
                                         hex_case{"bits_129_after_zeros", after_zeros(3, p129), nullptr},
                                         hex_case{"prefix", "0x17", nullptr}, hex_case{"plus", "+17", nullptr},
                                         hex_case{"space", " 17", nullptr}, hex_case{"empty", "", nullptr},
                                         hex_case{"not_hex", "1G", nullptr}),
                         by_name());

// Each width up to the limit holds, one bit more does not.
TEST(Hex, WidthIsTheValuesNotTheText)
{
    for (int bits = 1; bits <= 130; ++bits) {
        // The top digit 1, 2, 4 or 8, then zeros: exactly `bits` bits.
        std::string top(1, "1248"[(bits - 1) % 4]);
        // For bits = 6 the digit is "1248"[5 % 4] = 2 and 5 / 4 gives one zero: 20 in hex is 32,
        // the smallest number of six bits.
        top.append(static_cast<std::size_t>(bits - 1) / 4, '0');
        // At 128 the text is 8 and 31 zeros and passes; at 129 it is 1 and 32 zeros and does not.
        EXPECT_EQ(murl::parse_hex_number(top, 128).problem == murl::hex_problem::none, bits <= 128) << bits;
        EXPECT_EQ(murl::parse_hex_number(after_zeros(4, top), bits).problem, murl::hex_problem::none) << bits;
        // One bit less is too narrow, down to bits = 1, where the limit is 0 and the text is 1.
        EXPECT_EQ(murl::parse_hex_number(top, bits - 1).problem, murl::hex_problem::too_wide) << bits;
    }
}

} // namespace
