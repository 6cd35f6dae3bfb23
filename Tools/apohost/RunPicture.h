// What a run looked like: levels over time and a picture of them. The host
// measures its input and output with MeasureLevels and draws both, with the
// events it applied marked, as one SVG document. Tool code, control thread.
#pragma once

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

// A moment of the run to mark, such as a mode switch.
struct PictureMark {
  double seconds = 0.0;
  std::string label;
};

// An SVG document of the input and output levels over time, a dB grid and
// one labelled vertical line per mark. Labels and the title are escaped.
[[nodiscard]] std::string DrawRunPicture(const std::string& title, const LevelTrack& input,
                                         const LevelTrack& output,
                                         const std::vector<PictureMark>& marks);

// Text with &, <, >, " and ' escaped for XML.
[[nodiscard]] std::string EscapeXml(const std::string& text);

}  // namespace apohost
