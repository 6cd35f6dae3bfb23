// What a run looked like: levels over time and a picture of them. The host
// measures its input and output as they stream (LevelSummary, in fixed
// memory whatever the length), the time of each period (PeriodTrack), and
// keeps a short window of samples around each setting it changes; the
// picture draws all of it as one SVG document. Tool code, control thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Tools/apohost/AudioClip.h"

namespace apohost {

// RMS level in dBFS of every window of windowSeconds (all channels
// together); silence reads as kSilenceDb.
struct LevelTrack {
  double windowSeconds = 0.0;
  std::vector<double> dbfs;
};

inline constexpr double kSilenceDb = -120.0;

[[nodiscard]] LevelTrack MeasureLevels(const AudioClip& clip, double windowSeconds);

// The RMS level per channel and of all channels together in windows, fed
// block by block. With a window limit, two neighbouring windows become one
// whenever the limit is reached, so the windows widen as the run goes and
// the memory stays that of the limit; without one (0) every window is kept.
class LevelSummary {
 public:
  LevelSummary(uint32_t channels, uint64_t windowFrames, size_t maxWindows);

  void Add(const float* samples, uint64_t frames);  // interleaved
  // Adds frames whose sums of squares per channel are `sums` (Channels()
  // values). False, with nothing added, when they would cross the end of
  // the current window: Add them sample by sample then.
  [[nodiscard]] bool AddSums(const double* sums, uint64_t frames);
  // The last, partly filled window counts as a window of its own.
  void Finish();

  [[nodiscard]] uint32_t Channels() const { return channels_; }
  [[nodiscard]] uint64_t WindowFrames() const { return windowFrames_; }
  [[nodiscard]] size_t Windows() const { return windows_; }
  [[nodiscard]] double Dbfs(size_t window, uint32_t channel) const;
  [[nodiscard]] double DbfsAll(size_t window) const;

 private:
  void Close();

  uint32_t channels_;
  uint64_t windowFrames_;
  size_t maxWindows_;
  size_t windows_ = 0;
  std::vector<double> sums_;      // per window, per channel
  std::vector<uint64_t> frames_;  // per window
  std::vector<double> partial_;   // per channel
  uint64_t partialFrames_ = 0;
};

// The sums of squares per channel of frames of interleaved samples.
void SumSquares(const float* samples, uint64_t frames, uint32_t channels, double* sums);

// The time of each period, summarised the same way: the mean and the
// largest per window of periods.
class PeriodTrack {
 public:
  explicit PeriodTrack(size_t maxWindows);
  void Add(double ms);

  [[nodiscard]] size_t Windows() const { return windows_; }
  [[nodiscard]] uint64_t PeriodsPerWindow() const { return perWindow_; }
  [[nodiscard]] double MeanMs(size_t window) const { return sums_[window] / double(counts_[window]); }
  [[nodiscard]] double MaxMs(size_t window) const { return maxima_[window]; }

 private:
  size_t maxWindows_;
  size_t windows_ = 0;
  uint64_t perWindow_ = 1;
  std::vector<double> sums_, maxima_;
  std::vector<uint64_t> counts_;
};

// A moment of the run to mark: where a setting was written, or where the
// audio changed after it.
struct PictureMark {
  double seconds = 0.0;
  std::string label;
  bool changed = false;  // the audio changed here (else: the setting was written)
};

// Samples of channel 0 around a switch: the input as it entered the APO,
// delayed by the APO's latency, and the output, from `firstSeconds` on.
struct SwitchZoom {
  std::string label;
  double firstSeconds = 0.0;
  uint32_t rate = 0;
  double changedSeconds = -1.0;  // < 0: no change seen
  double crossfadeMs = 30.0;
  std::vector<float> input, output;
};

struct RunPictureData {
  std::string title;
  std::string subtitle;  // the run in a line: mode, format, pace
  std::vector<std::string> channelNames;
  const LevelSummary* input = nullptr;
  const LevelSummary* output = nullptr;
  uint32_t rate = 0;
  std::vector<PictureMark> marks;
  const PeriodTrack* periods = nullptr;
  double periodSeconds = 0.0;  // the period's length: the budget of each call
  std::vector<SwitchZoom> zooms;
};

// An SVG document: the level of every channel in and out over time with the
// marks, the time per period against its budget, and one zoom per switch
// sample by sample. Labels and the title are escaped.
[[nodiscard]] std::string DrawRunPicture(const RunPictureData& data);

// Text with &, <, >, " and ' escaped for XML.
[[nodiscard]] std::string EscapeXml(const std::string& text);

}  // namespace apohost
