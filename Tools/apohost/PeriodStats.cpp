/*
 * Reduces timings to minimum, median, 99th percentile and maximum, either exactly by sorting a
 * list or approximately from a histogram with logarithmic buckets. Add files a duration under its
 * logarithm and SummaryMs walks the counts back to a rank, so both must use the same kLogStep.
 */
#include "Tools/apohost/PeriodStats.h"

#include <algorithm>
#include <cmath>

namespace apohost {

namespace {

const double kLogStep = std::log(1.01);

}  // namespace

PeriodSummary Summarize(std::vector<double> values) {
  PeriodSummary summary;
  if (values.empty()) return summary;
  std::sort(values.begin(), values.end());
  // Nearest rank without interpolation: of 5 values the median is number ceil(2.5) = 3, and p99 is
  // number ceil(4.95) = 5, the largest.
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

void DurationHistogram::Add(int64_t ns) {
  ns = std::max<int64_t>(ns, 0);
  // Durations of 0 and 1 share bucket 0, which keeps log(0) out; the last bucket takes whatever is
  // longer than the range.
  const size_t bucket =
      ns <= 1 ? 0 : std::min(kBuckets - 1, static_cast<size_t>(std::log(static_cast<double>(ns)) / kLogStep));
  ++buckets_[bucket];
  min_ = count_ == 0 ? ns : std::min(min_, ns);
  max_ = count_ == 0 ? ns : std::max(max_, ns);
  ++count_;
}

PeriodSummary DurationHistogram::SummaryMs() const {
  PeriodSummary summary;
  if (count_ == 0) return summary;
  const auto rank = [&](double fraction) {
    const uint64_t wanted = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(fraction * static_cast<double>(count_))));
    uint64_t seen = 0;
    for (size_t b = 0; b < kBuckets; ++b) {
      seen += buckets_[b];
      if (seen >= wanted) {
        // The middle of the bucket, within what was seen.
        const double middle = std::exp((static_cast<double>(b) + 0.5) * kLogStep);
        return std::clamp(middle, static_cast<double>(min_), static_cast<double>(max_));
      }
    }
    return static_cast<double>(max_);
  };
  summary.min = static_cast<double>(min_) / 1e6;
  summary.median = rank(0.5) / 1e6;
  summary.p99 = rank(0.99) / 1e6;
  summary.max = static_cast<double>(max_) / 1e6;
  return summary;
}

}  // namespace apohost
