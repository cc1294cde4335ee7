#include "kit/percentile.h"

#include "tests/support/names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace {

// Value k sits at rank k, so in the table the expected value is the rank itself.
std::vector<double> one_to(int n)
{
    std::vector<double> v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), 1.0);
    return v;
}

struct percentile_case {
    const char* name;
    std::vector<double> samples;
    double q;
    double expected; // the ceil(q * n)-th smallest, counted by hand
};

class Percentile : public testing::TestWithParam<percentile_case> {};

// Nearest rank, whatever order the samples come in.
TEST_P(Percentile, IsTheNearestRank)
{
    const percentile_case& c = GetParam();
    std::vector<double> shuffled = c.samples;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    EXPECT_EQ(percentile(c.samples, c.q), c.expected);
    EXPECT_EQ(percentile(shuffled, c.q), c.expected);
}

// An empty set gives 0. Repeats count separately: {3, 1, 3, 3, 2} sorts to 1, 2, 3, 3, 3 and rank
// ceil(0.5 * 5) = 3 picks 3, where distinct values alone would give 2.
INSTANTIATE_TEST_SUITE_P(
    Table, Percentile,
    testing::Values(percentile_case{"none", {}, 0.5, 0}, percentile_case{"one", {4.5}, 0.99, 4.5},
                    percentile_case{"median_of_ten", one_to(10), 0.5, 5}, // rank 5, not an average of 5 and 6
                    percentile_case{"p90_of_ten", one_to(10), 0.9, 9},
                    percentile_case{"p99_of_ten", one_to(10), 0.99, 10}, // rank ceil(9.9)
                    percentile_case{"p99_of_hundred", one_to(100), 0.99, 99},
                    percentile_case{"p29_of_hundred", one_to(100), 0.29, 29}, // 0.29 * 100 is 28.999... in doubles
                    percentile_case{"p99_of_thousand_and_one", one_to(1001), 0.99, 991}, // ceil(990.99)
                    percentile_case{"zero_is_the_least", one_to(10), 0, 1},
                    percentile_case{"one_is_the_most", one_to(10), 1, 10},
                    percentile_case{"past_one_is_the_most", one_to(10), 1.5, 10},
                    percentile_case{"repeated_values", {3, 1, 3, 3, 2}, 0.5, 3}),
    by_name());

} // namespace
