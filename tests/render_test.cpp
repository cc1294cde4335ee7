#include "tests/capture.h"
#include "core/hex.h"
#include "core/render.h"
#include "tests/support/arith.h"
#include "tests/support/names.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace murl;

namespace {

using bytes = std::vector<std::uint8_t>;

// BN_print is the library's; the client printed its exact form before
// hex_of, which both sides now print numbers with.
struct number_case {
    const char* name;
    bytes frame; // as received, most significant byte first
    std::string printed;
};

class NumberForm : public testing::TestWithParam<number_case> {};

TEST_P(NumberForm, PrintsUpperCaseHexWithoutLeadingZeros)
{
    // The frame is turned into a number once and printed in two ways. Both must give the same
    // literal, so a difference between BN_print and hex_of shows up even where only one of them
    // departs from the table.
    const auto& c = GetParam();
    BIGNUM* n = BN_bin2bn(c.frame.data(), static_cast<int>(c.frame.size()), nullptr);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(written_to_bio([&](BIO* b) { BN_print(b, n); }), c.printed);
    EXPECT_EQ(hex_of(n), c.printed);
    BN_free(n);
}

// Builds a 16-byte frame with front at the start, back at the end and zeros between. The two lists
// together may hold at most 16 bytes. For example, {15} and {1} give 15, fourteen zeros and 1,
// which prints as F, 29 zeros and 1: 31 digits, since the high half of the first byte is zero.
bytes frame_with(std::initializer_list<std::uint8_t> front, std::initializer_list<std::uint8_t> back = {})
{
    bytes f(front);
    f.resize(16 - back.size(), 0);
    f.insert(f.end(), back);
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NumberForm,
    testing::Values(number_case{"zero_frame", bytes(16, 0), "0"}, number_case{"five", frame_with({}, {5}), "5"},
                    number_case{"seven", frame_with({}, {7}), "7"}, number_case{"sixteen", frame_with({}, {16}), "10"},
                    number_case{"one_past_a_byte", frame_with({}, {1, 0}), "100"},
                    number_case{"ff", frame_with({}, {255}), "FF"}, number_case{"a0b", frame_with({}, {10, 11}), "A0B"},
                    number_case{"two_to_127", frame_with({128}), "8" + std::string(31, '0')},
                    number_case{"first_byte_15", frame_with({15}, {1}), "F" + std::string(29, '0') + "1"},
                    number_case{"first_byte_16", frame_with({16}), "10" + std::string(30, '0')},
                    number_case{"all_ones", bytes(16, 255), std::string(32, 'F')}),
    by_name());

struct dump_case {
    const char* name;
    bytes in;
    // Separate from the size of in, and signed, so that a row can ask for fewer bytes than it
    // holds or for a negative count.
    std::int32_t len;
    std::string out;
};

class ByteDump : public testing::TestWithParam<dump_case> {};

TEST_P(ByteDump, WritesLowerCasePairsEachWithAColon)
{
    const auto& c = GetParam();
    EXPECT_EQ(written_to_file([&](std::FILE* f) { printh(c.in.data(), c.len, f); }), c.out);
}

std::string repeat(const std::string& s, int n)
{
    std::string r;
    while (n-- > 0)
        r += s;
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ByteDump,
    testing::Values(dump_case{"empty", {}, 0, "\n\n"}, dump_case{"negative_count", {1, 2}, -1, "\n\n"},
                    dump_case{"ten", {10}, 1, "0a:\n\n"}, dump_case{"ff", {255}, 1, "ff:\n\n"},
                    dump_case{"count_limits_bytes", {1, 2, 3}, 2, "01:02:\n\n"},
                    dump_case{"zero_secret", bytes(16, 0), 16, repeat("00:", 16) + "\n\n"},
                    dump_case{"trailing_zeros", frame_with({0xde, 0xad}), 16, "de:ad:" + repeat("00:", 14) + "\n\n"}),
    by_name());

// Expected characters of the documented alphabet, one byte value each.
struct password_case {
    std::uint8_t byte;
    char written;
};

class PasswordEntry : public testing::TestWithParam<password_case> {};

TEST_P(PasswordEntry, MapsByteModuloSeventy)
{
    const auto& c = GetParam();
    // The braces make a string of exactly these two characters, so the NUL expected for byte 69 is
    // kept. Parentheses would select the constructor that takes a count and a character.
    std::string expected{c.written, '\n'};
    EXPECT_EQ(written_to_file([&](std::FILE* f) { password(&c.byte, 1, f); }), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, PasswordEntry,
                         testing::Values(password_case{0, 'a'}, password_case{22, 'w'}, password_case{23, 'z'},
                                         password_case{24, 'y'}, password_case{25, 'z'}, password_case{26, 'A'},
                                         password_case{51, 'Z'}, password_case{52, '!'}, password_case{58, ')'},
                                         password_case{59, '1'}, password_case{68, '0'}, password_case{69, '\0'},
                                         password_case{70, 'a'}, password_case{93, 'z'}, password_case{95, 'z'},
                                         password_case{139, '\0'}, password_case{140, 'a'}, password_case{163, 'z'},
                                         password_case{165, 'z'}, password_case{209, '\0'}, password_case{210, 'a'},
                                         password_case{233, 'z'}, password_case{235, 'z'}, password_case{255, 'T'}),
                         [](const auto& i) { return "byte_" + std::to_string(i.param.byte); });

TEST(Password, EmptyCountWritesOnlyTheNewline)
{
    std::uint8_t b = 1;
    EXPECT_EQ(written_to_file([&](std::FILE* f) { password(&b, 0, f); }), "\n");
}

TEST(Password, EveryByteValueMatchesTheReferenceAndNoneWritesX)
{
    for (int v = 0; v < 256; ++v) {
        secret_bytes s{};
        s.fill(static_cast<std::uint8_t>(v));
        std::string got = written_to_file([&](std::FILE* f) { password(s.data(), 16, f); });
        EXPECT_EQ(got, password_of(s)) << "byte " << v;
        EXPECT_EQ(got.find('x'), std::string::npos) << "byte " << v;
    }
}

TEST(Password, ZeroBytesKeepTheLengthAtSixteen)
{
    secret_bytes s{69, 139, 209, 1};
    std::string got = written_to_file([&](std::FILE* f) { password(s.data(), 16, f); });
    ASSERT_EQ(got.size(), 17u);
    // The explicit length 4 is needed because a plain literal would end at its first NUL. Bytes
    // 69, 139 and 209 all leave 69 modulo 70, 1 gives b, and the twelve zero bytes give a.
    EXPECT_EQ(got, std::string("\0\0\0b", 4) + std::string(12, 'a') + "\n");
}

} // namespace
