/*
 * Turns samples into RMS levels per time window, then two such level tracks into one SVG string.
 * The time axis runs from the left margin to the right one and spans the longer of the two tracks,
 * so input, output and marks line up. Levels share one vertical scale, 0 dB at the top and
 * kFloorDb at the bottom. Later elements cover earlier ones: grid first, then the curves, then the
 * marks.
 */
#include "Tools/apohost/RunPicture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace apohost {

namespace {

constexpr double kWidth = 960.0;
constexpr double kHeight = 360.0;
constexpr double kLeft = 56.0;
constexpr double kRight = 16.0;
constexpr double kTop = 36.0;
constexpr double kBottom = 40.0;
constexpr double kFloorDb = -90.0;

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Linear in dB over the 284 units between the margins: 0 dB lands at 36, -45 dB at 178, -90 dB at
// 320. The clamp puts silence at -120 dB on the bottom line instead of below the plot.
double YOf(double db) {
  const double clamped = std::clamp(db, kFloorDb, 0.0);
  return kTop + (kHeight - kTop - kBottom) * (clamped / kFloorDb);
}

std::string Polyline(const LevelTrack& track, double seconds, const char* colour) {
  if (track.dbfs.empty() || seconds <= 0.0) return {};
  std::string points;
  for (size_t i = 0; i < track.dbfs.size(); ++i) {
    // A level is drawn at the middle of its window: with 0.1 s windows the third one sits at 0.25
    // s.
    const double t = (static_cast<double>(i) + 0.5) * track.windowSeconds;
    const double x = kLeft + (kWidth - kLeft - kRight) * (t / seconds);
    points += Number(x) + "," + Number(YOf(track.dbfs[i])) + " ";
  }
  return "<polyline fill=\"none\" stroke=\"" + std::string(colour) +
         "\" stroke-width=\"1.5\" points=\"" + points + "\"/>\n";
}

}  // namespace

LevelTrack MeasureLevels(const AudioClip& clip, double windowSeconds) {
  LevelTrack track;
  track.windowSeconds = windowSeconds;
  if (clip.channels == 0 || clip.sampleRate == 0 || !(windowSeconds > 0.0)) return track;
  // At least one frame, because a window truncated to 0 would keep the loop below from advancing.
  const auto window = std::max<uint64_t>(1, static_cast<uint64_t>(windowSeconds * clip.sampleRate));
  const uint64_t frames = clip.Frames();
  for (uint64_t start = 0; start < frames; start += window) {
    const uint64_t end = std::min(frames, start + window);
    double sum = 0.0;
    for (uint64_t i = start * clip.channels; i < end * clip.channels; ++i) {
      sum += static_cast<double>(clip.samples[i]) * clip.samples[i];
    }
    const double mean = sum / static_cast<double>((end - start) * clip.channels);
    // The mean is a power, hence 10 and not 20: a constant 0.5 gives 0.25, about -6 dB. A mean of
    // 0 has no finite logarithm and takes the floor directly.
    track.dbfs.push_back(mean > 0.0 ? std::max(kSilenceDb, 10.0 * std::log10(mean)) : kSilenceDb);
  }
  return track;
}

// One pass per character, so the ampersands it inserts are not escaped again.
std::string EscapeXml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string DrawRunPicture(const std::string& title, const LevelTrack& input,
                           const LevelTrack& output, const std::vector<PictureMark>& marks) {
  const double seconds = std::max(input.windowSeconds * static_cast<double>(input.dbfs.size()),
                                  output.windowSeconds * static_cast<double>(output.dbfs.size()));
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Number(kWidth) +
                    "\" height=\"" + Number(kHeight) + "\" font-family=\"sans-serif\" font-size=\"11\">\n"
                    "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
                    "<text x=\"" + Number(kLeft) + "\" y=\"20\" font-size=\"14\">" + EscapeXml(title) + "</text>\n";
  for (double db = 0.0; db >= kFloorDb; db -= 15.0) {
    const std::string y = Number(YOf(db));
    svg += "<line x1=\"" + Number(kLeft) + "\" x2=\"" + Number(kWidth - kRight) + "\" y1=\"" + y +
           "\" y2=\"" + y + "\" stroke=\"#ddd\"/>\n<text x=\"4\" y=\"" + y + "\">" + Number(db) +
           " dB</text>\n";
  }
  const double wholeSeconds = std::floor(seconds);
  // Whole-second labels, at most eleven: 25.4 s gives ceil(2.5) = 3, so 0, 3 and on to 24. Below
  // one second the step stays 1 and just 0 is written.
  const double step = std::max(1.0, std::ceil(wholeSeconds / 10.0));
  for (double t = 0.0; t <= seconds && seconds > 0.0; t += step) {
    const double x = kLeft + (kWidth - kLeft - kRight) * (t / seconds);
    svg += "<text x=\"" + Number(x) + "\" y=\"" + Number(kHeight - 20) + "\">" + Number(t) + " s</text>\n";
  }
  svg += Polyline(input, seconds, "#7a9cc6");
  svg += Polyline(output, seconds, "#d2553a");
  for (const PictureMark& mark : marks) {
    if (seconds <= 0.0) break;
    // A mark past the end is drawn on the right edge.
    const double x = kLeft + (kWidth - kLeft - kRight) * (std::clamp(mark.seconds, 0.0, seconds) / seconds);
    svg += "<line x1=\"" + Number(x) + "\" x2=\"" + Number(x) + "\" y1=\"" + Number(kTop) + "\" y2=\"" +
           Number(kHeight - kBottom) + "\" stroke=\"#333\" stroke-dasharray=\"4 3\"/>\n"
           "<text x=\"" + Number(x + 3) + "\" y=\"" + Number(kTop + 12) + "\">" + EscapeXml(mark.label) +
           "</text>\n";
  }
  svg += "<text x=\"" + Number(kWidth - 200) + "\" y=\"20\" fill=\"#7a9cc6\">input</text>\n"
         "<text x=\"" + Number(kWidth - 140) + "\" y=\"20\" fill=\"#d2553a\">output</text>\n</svg>\n";
  return svg;
}

}  // namespace apohost
