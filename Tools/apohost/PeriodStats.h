// Summary of per-period timings for the host's closing report.
#pragma once

#include <vector>

namespace apohost {

struct PeriodSummary {
  double min = 0.0;
  double median = 0.0;
  double p99 = 0.0;  // nearest-rank 99th percentile
  double max = 0.0;
};

// Summary of values (any unit); all zero for no values.
[[nodiscard]] PeriodSummary Summarize(std::vector<double> values);

}  // namespace apohost
