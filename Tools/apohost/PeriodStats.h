// Summaries of per-period timings for the host's closing report.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

// The same summary of any number of durations in fixed memory: a histogram
// of 1 % wide buckets, so the median and the 99th percentile are within 1 %
// of the exact ranks; min and max are exact.
class DurationHistogram {
 public:
  void Add(int64_t ns);
  [[nodiscard]] uint64_t Count() const { return count_; }
  // In milliseconds.
  [[nodiscard]] PeriodSummary SummaryMs() const;

 private:
  static constexpr size_t kBuckets = 2400;  // 1 ns to beyond 10 s
  std::array<uint32_t, kBuckets> buckets_{};
  uint64_t count_ = 0;
  int64_t min_ = 0;
  int64_t max_ = 0;
};

}  // namespace apohost
