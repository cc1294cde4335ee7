// The one percentile of every figure the tools and tests print, so that
// the p99 of one tool can be set beside another's.
#pragma once

#include <vector>

// Nearest rank: the smallest sample with at least the fraction q of the
// samples at or below it, that is the ceil(q * n)-th smallest (the
// smallest for q = 0). 0 for no samples; q is clamped to 0..1.
double percentile(std::vector<double> samples, double q);
