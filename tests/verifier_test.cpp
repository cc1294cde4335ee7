#include "kit/known_primes.h"
#include "core/verifier.h"
#include "tests/support/arith.h"
#include "tests/support/names.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace murl;

namespace {

frame frame_from(u128 v)
{
    // The copy below has no bound of its own: these bytes must not outnumber the frame's. A
    // shorter string would leave trailing zeros, since the frame starts zeroed.
    std::string bytes = frame_of(v);
    frame f{};
    std::copy(bytes.begin(), bytes.end(), f.begin());
    return f;
}

struct verifier_case {
    const char* name;
    const char *prime, *client_key, *service_key;
    secret_bytes secret;
    // Eight bytes as 16 hex digits, in dash-separated groups of four.
    const char* expected;
};

class Verifier : public testing::TestWithParam<verifier_case> {};

// Known answers computed apart from this code base.
TEST_P(Verifier, IsTheFirstEightBytesOfTheLabelledDigest)
{
    const auto& c = GetParam();
    exchange_transcript t{frame_from(parse_hex(c.prime)), frame_from(parse_hex(c.client_key)),
                          frame_from(parse_hex(c.service_key))};
    EXPECT_EQ(verifier(t, c.secret), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Verifier,
    testing::Values(
        verifier_case{"full_size",
                      known_primes::p128,
                      "A8D85045643E692B776C9C8E4252C22B",
                      "DD791BFCCBEFB3801F9F0FE9E80BCE5E",
                      {0x8a, 0xf2, 0xed, 0xeb, 0x9c, 0xaf, 0x76, 0x96, 0xd4, 0x0b, 0xc3, 0xaa, 0xb0, 0x7c, 0x7a, 0xdf},
                      "2C24-7178-BB79-FD5F"},
        verifier_case{
            "tiny", "17", "5", "0A", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0}, "7478-456A-A654-ED99"}),
    by_name());

// Each input moves the verifier: a relay that swaps either key shows.
TEST(Verifier, ChangesWithEveryInput)
{
    // Same inputs as the "tiny" row, where hex 17 is 23 and 0A is 10.
    exchange_transcript t{frame_from(23), frame_from(5), frame_from(10)};
    secret_bytes s{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0};
    const std::string base = verifier(t, s);
    exchange_transcript other = t;
    other.prime[15] ^= 1;
    EXPECT_NE(verifier(other, s), base);
    // Starting again from t undoes the previous flip, so just one field differs from the base.
    other = t;
    other.client_key[0] ^= 0x80;
    EXPECT_NE(verifier(other, s), base);
    other = t;
    other.service_key[7] ^= 4;
    EXPECT_NE(verifier(other, s), base);
    secret_bytes s2 = s;
    // The last byte was 0, so this changes the secret while the transcript stays as it was.
    s2[15] = 1;
    EXPECT_NE(verifier(t, s2), base);
}

} // namespace
