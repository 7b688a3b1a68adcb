// The p-th fraction (0 .. 1) of a set of timings, by the nearest rank.
#ifndef BENCH_PERCENTILE_H
#define BENCH_PERCENTILE_H

#include <algorithm>
#include <cstddef>
#include <vector>

inline double percentile(std::vector<double> samples, double p)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    std::size_t at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(at, samples.size() - 1)];
}

#endif
