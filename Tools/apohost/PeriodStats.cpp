/*
 * Sorts its own copy of the timings once and reads the four figures from the sorted order.
 */
#include "Tools/apohost/PeriodStats.h"

#include <algorithm>
#include <cmath>

namespace apohost {

PeriodSummary Summarize(std::vector<double> values) {
  PeriodSummary summary;
  if (values.empty()) return summary;
  std::sort(values.begin(), values.end());
  // Ranks count from 1: of 10 values the median is the 5th and p99 the 10th.
  const auto rank = [&](double fraction) {
    const auto index = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::clamp<size_t>(index, 1, values.size()) - 1];
  };
  summary.min = values.front();
  summary.median = rank(0.5);
  summary.p99 = rank(0.99);
  summary.max = values.back();
  return summary;
}

}  // namespace apohost
