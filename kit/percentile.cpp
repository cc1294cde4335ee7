#include "kit/percentile.h"

#include <algorithm>
#include <cmath>

double percentile(std::vector<double> samples, double q)
{
    if (samples.empty())
        return 0;
    q = std::clamp(q, 0.0, 1.0);
    auto n = static_cast<double>(samples.size());
    // The product is rounded first: 0.29 * 100 is 28.999..., whose rank is 29.
    double rank = std::ceil(std::round(q * n * 1e9) / 1e9);
    // Rank 0, from q = 0, is raised to 1 so that the index cannot go negative.
    auto k = static_cast<std::size_t>(std::max(rank, 1.0)) - 1;
    std::nth_element(samples.begin(), samples.begin() + static_cast<long>(k), samples.end());
    return samples[k];
}
