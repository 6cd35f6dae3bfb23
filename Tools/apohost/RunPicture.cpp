/*
 * Condenses a stream's levels and its per-call times into a limited number of windows and draws
 * them as one SVG string. LevelSummary gathers squared sums per channel and PeriodTrack gathers
 * times; when either is full it merges neighbouring windows, so a longer run gets coarser windows
 * instead of more memory. DrawRunPicture only reads them, so a LevelSummary needs Finish first if
 * its last, partly filled window is to show. The plots are stacked from top to bottom, and a Frame
 * turns data units into picture coordinates for each.
 */
#include "Tools/apohost/RunPicture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace apohost {

namespace {

constexpr double kWidth = 1000.0;
constexpr double kLeft = 70.0;
constexpr double kRight = 40.0;
// 1000 - 70 - 40 = 890 units; the margins hold the tick labels of the left axis and of the gain
// axis on the right.
constexpr double kPlotWidth = kWidth - kLeft - kRight;

// Output lines in strong colours, the input of the same channel in a pale
// one of the same hue.
const char* const kOutColours[] = {"#c0392b", "#2471a3", "#1e8449", "#b9770e",
                                   "#7d3c98", "#117a65", "#5d6d7e", "#a04000"};
const char* const kInColours[] = {"#f1948a", "#85c1e9", "#82e0aa", "#f8c471",
                                  "#c39bd3", "#76d7c4", "#aeb6bf", "#edbb99"};

// One decimal keeps coordinates to a tenth of a unit and the long point lists short.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// The text is escaped here, so callers pass it raw; extra goes in verbatim and must already be
// well-formed attributes.
std::string Text(double x, double y, const std::string& text, const std::string& extra = "") {
  return "<text x=\"" + Number(x) + "\" y=\"" + Number(y) + "\"" + (extra.empty() ? "" : " " + extra) +
         ">" + EscapeXml(text) + "</text>\n";
}

std::string Line(double x1, double y1, double x2, double y2, const std::string& style) {
  return "<line x1=\"" + Number(x1) + "\" y1=\"" + Number(y1) + "\" x2=\"" + Number(x2) + "\" y2=\"" +
         Number(y2) + "\" " + style + "/>\n";
}

// Takes a sum of squares, hence 10 rather than 20 times the logarithm: a full-scale sine has a
// mean square of 0.5 and gives -3.0 dB. No frames, digital silence and very low levels all return
// kSilenceDb, which callers compare against to detect silence.
double LevelOf(double sum, uint64_t count) {
  if (count == 0) return kSilenceDb;
  const double mean = sum / static_cast<double>(count);
  return mean > 0.0 ? std::max(kSilenceDb, 10.0 * std::log10(mean)) : kSilenceDb;
}

// A step of about a tenth of the span, 1, 2 or 5 times a power of ten.
double NiceStep(double span) {
  // Written as a negation so that NaN also takes this way out, before the logarithm.
  if (!(span > 0.0)) return 1.0;
  // A span of 10 gives raw 1.25 and power 1; 1 is too small, so the step is 2 and the axis gets
  // ticks at 0, 2, 4, 6, 8 and 10.
  const double raw = span / 8.0;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * power >= raw) return m * power;
  }
  return 10.0 * power;
}

// One plot area: x from x0 to x1 (data units) over the plot's width, y from
// y0 to y1 over [top, top + height].
struct Frame {
  // y1 lies at the top because SVG coordinates grow downwards. Y clamps its value into the plot,
  // which needs y0 <= y1; X does not clamp, so callers keep x in range themselves. An empty range
  // maps to the left or top edge instead of dividing by zero.
  double top, height, x0, x1, y0, y1;
  double X(double v) const { return kLeft + kPlotWidth * (x1 > x0 ? (v - x0) / (x1 - x0) : 0.0); }
  double Y(double v) const {
    const double clamped = std::clamp(v, y0, y1);
    return top + height * (y1 > y0 ? (y1 - clamped) / (y1 - y0) : 0.0);
  }
};

// A tick label with as many decimals as the step between ticks needs.
std::string TickLabel(double value, double step) {
  // A step of 0.5 gives ceil(0.30) = 1 decimal. The 1e-9 stops a logarithm that lands just above a
  // whole number, as may happen for 0.01, from adding a needless digit.
  const int decimals = step >= 1.0 ? 0 : std::min(6, int(std::ceil(-std::log10(step) - 1e-9)));
  char text[32];
  // Adding up steps can leave a tiny remainder where 0 is meant; it is printed as plain 0, not as
  // "-0.0".
  std::snprintf(text, sizeof text, "%.*f", decimals, std::fabs(value) < step * 1e-6 ? 0.0 : value);
  return text;
}

std::string Axes(const Frame& f, const std::string& xTitle, const std::string& yTitle, double xStep,
                 double yStep, const std::string& yUnit) {
  std::string svg;
  svg += "<rect x=\"" + Number(kLeft) + "\" y=\"" + Number(f.top) + "\" width=\"" + Number(kPlotWidth) +
         "\" height=\"" + Number(f.height) + "\" fill=\"none\" stroke=\"#888\"/>\n";
  // Ticks start at the first multiple of the step inside the range: for y0 = -1.05 and a step of
  // 0.5 that is -1.0. The 1e-9 keeps the last tick when the repeated addition ends slightly above
  // y1.
  for (double y = std::ceil(f.y0 / yStep) * yStep; y <= f.y1 + 1e-9; y += yStep) {
    svg += Line(kLeft, f.Y(y), kLeft + kPlotWidth, f.Y(y), "stroke=\"#e5e5e5\"");
    svg += Text(kLeft - 6, f.Y(y) + 4, TickLabel(y, yStep) + yUnit, "text-anchor=\"end\"");
  }
  for (double x = std::ceil(f.x0 / xStep) * xStep; x <= f.x1 + 1e-9; x += xStep) {
    svg += Line(f.X(x), f.top + f.height, f.X(x), f.top + f.height + 4, "stroke=\"#888\"");
    svg += Text(f.X(x), f.top + f.height + 16, TickLabel(x, xStep), "text-anchor=\"middle\"");
  }
  svg += Text(kLeft + kPlotWidth / 2, f.top + f.height + 32, xTitle, "text-anchor=\"middle\"");
  svg += "<text transform=\"translate(16," + Number(f.top + f.height / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">" + EscapeXml(yTitle) + "</text>\n";
  return svg;
}

// points is a list of "x,y " pairs already in picture coordinates; a null dash draws a solid line.
std::string Polyline(const std::string& points, const char* colour, double width, const char* dash) {
  return "<polyline fill=\"none\" stroke=\"" + std::string(colour) + "\" stroke-width=\"" + Number(width) +
         "\"" + (dash != nullptr ? std::string(" stroke-dasharray=\"") + dash + "\"" : "") + " points=\"" +
         points + "\"/>\n";
}

}  // namespace

// Levels of a whole clip with all channels pooled. The limit of 0 turns merging off, so each
// window keeps the requested length, except a shorter one at the end that Finish closes. An
// unusable clip or window length returns a track without levels.
LevelTrack MeasureLevels(const AudioClip& clip, double windowSeconds) {
  LevelTrack track;
  track.windowSeconds = windowSeconds;
  if (clip.channels == 0 || clip.sampleRate == 0 || !(windowSeconds > 0.0)) return track;
  // 0.5 s at 48000 Hz makes 24000 frames; a length below one frame is raised to one.
  const auto window = std::max<uint64_t>(1, static_cast<uint64_t>(windowSeconds * clip.sampleRate));
  LevelSummary summary(clip.channels, window, 0);
  summary.Add(clip.samples.data(), clip.Frames());
  summary.Finish();
  for (size_t w = 0; w < summary.Windows(); ++w) track.dbfs.push_back(summary.DbfsAll(w));
  return track;
}

// A maxWindows of 0 means no limit. The window length is at least one frame, since Add would make
// no progress with a length of zero.
LevelSummary::LevelSummary(uint32_t channels, uint64_t windowFrames, size_t maxWindows)
    : channels_(channels), windowFrames_(std::max<uint64_t>(1, windowFrames)), maxWindows_(maxWindows),
      partial_(channels, 0.0) {
  if (maxWindows_ != 0) {
    // An odd limit is rounded up, 5 to 6, so that no window is left without a partner. With the
    // full size reserved here, Close does not have to reallocate when a limit is set.
    maxWindows_ += maxWindows_ % 2;  // pairs merge
    sums_.reserve(maxWindows_ * channels_);
    frames_.reserve(maxWindows_);
  }
}

// Writes the sum of squares of each channel of interleaved samples into sums, replacing what was
// there; sums needs room for one value per channel.
void SumSquares(const float* samples, uint64_t frames, uint32_t channels, double* sums) {
  // Four frames at a time into separate sums, so the additions need not
  // wait for each other.
  double lanes[4][8] = {};
  const uint32_t kept = std::min<uint32_t>(channels, 8);
  uint64_t f = 0;
  // Stereo has its own loop with constant indices. Above 8 channels neither loop runs and f stays
  // 0, which leaves all the work to the plain loop below.
  if (channels == 2) {
    for (; f + 4 <= frames; f += 4) {
      const float* s = samples + f * 2;
      for (int u = 0; u < 4; ++u) {
        lanes[u][0] += double(s[2 * u]) * s[2 * u];
        lanes[u][1] += double(s[2 * u + 1]) * s[2 * u + 1];
      }
    }
  } else if (channels <= 8) {
    for (; f + 4 <= frames; f += 4) {
      for (int u = 0; u < 4; ++u) {
        const float* s = samples + (f + uint64_t(u)) * channels;
        for (uint32_t c = 0; c < kept; ++c) lanes[u][c] += double(s[c]) * s[c];
      }
    }
  }
  // Joins the four lanes and adds the frames the groups of four left over: of 10 stereo frames,
  // two groups cover 8 and this loop adds frames 8 and 9.
  for (uint32_t c = 0; c < channels; ++c) {
    double sum = c < kept ? lanes[0][c] + lanes[1][c] + lanes[2][c] + lanes[3][c] : 0.0;
    for (uint64_t g = c < kept ? f : 0; g < frames; ++g) sum += double(samples[g * channels + c]) * samples[g * channels + c];
    sums[c] = sum;
  }
}

// Cuts the input at window ends, so blocks of arbitrary length give the same windows. With a
// window of 480 frames, 100 of them already filled, 1000 new frames are taken as 380, 480 and 140.
void LevelSummary::Add(const float* samples, uint64_t frames) {
  double sums[64];
  while (frames > 0) {
    // Worked out anew on each pass because Close empties the partial window and may double
    // windowFrames_.
    const uint64_t n = std::min(frames, windowFrames_ - partialFrames_);
    if (channels_ <= 64) {
      SumSquares(samples, n, channels_, sums);
      for (uint32_t c = 0; c < channels_; ++c) partial_[c] += sums[c];
    } else {
      for (uint64_t f = 0; f < n; ++f) {
        for (uint32_t c = 0; c < channels_; ++c) partial_[c] += double(samples[f * channels_ + c]) * samples[f * channels_ + c];
      }
    }
    partialFrames_ += n;
    samples += n * channels_;
    frames -= n;
    if (partialFrames_ == windowFrames_) Close();
  }
}

// Takes sums that were computed elsewhere, laid out as SumSquares writes them. Such a block cannot
// be split, so one that would cross the window's end is refused with false and changes nothing;
// one that fills the window exactly closes it.
bool LevelSummary::AddSums(const double* sums, uint64_t frames) {
  if (partialFrames_ + frames > windowFrames_) return false;
  for (uint32_t c = 0; c < channels_; ++c) partial_[c] += sums[c];
  partialFrames_ += frames;
  if (partialFrames_ == windowFrames_) Close();
  return true;
}

// Closes a last window that is not full; its own frame count keeps its level a true mean. With
// nothing pending it does nothing, so a second call is harmless.
void LevelSummary::Finish() {
  if (partialFrames_ > 0) Close();
}

// Stores the partial window and, once the limit is reached, merges pairs at once. With a limit of
// 4 and 480 frames per window, the fourth close leaves 2 windows of 960.
void LevelSummary::Close() {
  sums_.insert(sums_.end(), partial_.begin(), partial_.end());
  frames_.push_back(partialFrames_);
  std::fill(partial_.begin(), partial_.end(), 0.0);
  partialFrames_ = 0;
  ++windows_;
  if (maxWindows_ == 0 || windows_ < maxWindows_) return;
  // Merging in place works from the front because the entry written never lies behind one still to
  // be read. Sums and frame counts are added, not levels averaged, so the merged level is exact
  // even if one window was short.
  for (size_t w = 0; w < windows_ / 2; ++w) {
    for (uint32_t c = 0; c < channels_; ++c) {
      sums_[w * channels_ + c] = sums_[2 * w * channels_ + c] + sums_[(2 * w + 1) * channels_ + c];
    }
    frames_[w] = frames_[2 * w] + frames_[2 * w + 1];
  }
  windows_ /= 2;
  sums_.resize(windows_ * channels_);
  frames_.resize(windows_);
  // The partial window is empty at this point, so the next one starts directly with the doubled
  // length.
  windowFrames_ *= 2;
}

// The indices are not checked: window must be below Windows() and channel below Channels().
double LevelSummary::Dbfs(size_t window, uint32_t channel) const {
  return LevelOf(sums_[window * channels_ + channel], frames_[window]);
}

// Averages power over the channels, not decibels: one channel with a mean square of 0.5 beside a
// silent one gives 0.25, or -6.0 dB.
double LevelSummary::DbfsAll(size_t window) const {
  double sum = 0.0;
  for (uint32_t c = 0; c < channels_; ++c) sum += sums_[window * channels_ + c];
  return LevelOf(sum, frames_[window] * channels_);
}

// The limit becomes even and at least 2, so 0 gives 2 and 5 gives 6. All storage is allocated
// here; Add only writes into it.
PeriodTrack::PeriodTrack(size_t maxWindows) : maxWindows_(std::max<size_t>(2, maxWindows + maxWindows % 2)) {
  sums_.assign(maxWindows_, 0.0);
  maxima_.assign(maxWindows_, 0.0);
  counts_.assign(maxWindows_, 0);
}

// Fills the last window until it holds perWindow_ values, then opens another. Unlike LevelSummary,
// it merges only when a value finds no free window, so all windows are full at that moment and
// stay equally long afterwards.
void PeriodTrack::Add(double ms) {
  if (windows_ > 0 && counts_[windows_ - 1] < perWindow_) {
    const size_t w = windows_ - 1;
    sums_[w] += ms;
    maxima_[w] = std::max(maxima_[w], ms);
    ++counts_[w];
    return;
  }
  if (windows_ == maxWindows_) {
    // Full windows pair up; the new value opens the next window.
    for (size_t w = 0; w < windows_ / 2; ++w) {
      sums_[w] = sums_[2 * w] + sums_[2 * w + 1];
      // The larger maximum survives, so a single slow call stays visible however often windows
      // merge, while the mean evens it out.
      maxima_[w] = std::max(maxima_[2 * w], maxima_[2 * w + 1]);
      counts_[w] = counts_[2 * w] + counts_[2 * w + 1];
    }
    windows_ /= 2;
    perWindow_ *= 2;
  }
  // Assigned rather than added, because slots beyond windows_ still hold values from before a
  // merge.
  sums_[windows_] = ms;
  maxima_[windows_] = ms;
  counts_[windows_] = 1;
  ++windows_;
}

// Replaces the five characters XML reserves, so the result fits both element text and quoted
// attributes. It works byte by byte; UTF-8 sequences pass unchanged, as their bytes lie outside
// ASCII.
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

// Null tracks are skipped, and so is the curve of call times if there are no periods. Elements are
// appended in painting order: what comes later covers what came before.
std::string DrawRunPicture(const RunPictureData& data) {
  const LevelSummary* tracks[2] = {data.input, data.output};
  double seconds = 0.0;
  double high = -200.0, low = 0.0;
  bool any = false;
  for (const LevelSummary* t : tracks) {
    if (t == nullptr || data.rate == 0) continue;
    // The longer track sets the time axis. A short last window counts in full, so the axis can end
    // a little after the stream.
    seconds = std::max(seconds, double(t->Windows() * t->WindowFrames()) / data.rate);
    for (size_t w = 0; w < t->Windows(); ++w) {
      for (uint32_t c = 0; c < t->Channels(); ++c) {
        const double db = t->Dbfs(w, c);
        // Silent windows are left out of the range; they would stretch the axis down to the floor
        // and flatten the audible part.
        if (db <= kSilenceDb) continue;
        high = std::max(high, db);
        low = std::min(low, db);
        any = true;
      }
    }
  }
  // The level axis spans what the run holds, in 6 dB steps, with a row for
  // silence below it.
  double top = any ? std::ceil(high / 6.0) * 6.0 : 0.0;
  // Levels from -27.4 to -3.2 dB give a top of 0, a bottom of -30 - 6 = -36 and the silence row at
  // -42.
  double bottom = any ? std::floor(low / 6.0) * 6.0 - 6.0 : -60.0;
  bottom = std::max(bottom, kSilenceDb + 6.0);
  // A steady level gets at least 12 dB: at a constant 0 dB the top is 0 and the bottom moves from
  // -6 to -12.
  if (top - bottom < 12.0) bottom = top - 12.0;
  const double silenceRow = bottom - 6.0;

  const size_t zoomCount = data.zooms.size();
  const double levelTop = 90.0, levelHeight = 300.0;
  // The call-time plot starts at 90 + 300 + 70 = 460 and keeps its place even when it is not
  // drawn. The zooms start at 680 and take 240 each, so two of them make the picture 1160 high.
  const double timeTop = levelTop + levelHeight + 70.0, timeHeight = 140.0;
  const double zoomTop = timeTop + timeHeight + 80.0, zoomHeight = 160.0;
  const double height = zoomTop + (zoomCount == 0 ? 0.0 : double(zoomCount) * (zoomHeight + 80.0));

  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Number(kWidth) + "\" height=\"" +
                    Number(height) + "\" font-family=\"sans-serif\" font-size=\"11\">\n"
                    "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg += Text(kLeft, 20, data.title, "font-size=\"14\"");
  svg += Text(kLeft, 36, data.subtitle);

  // Levels.
  const Frame level{levelTop, levelHeight, 0.0, std::max(seconds, 1e-3), silenceRow, top};
  svg += Text(kLeft, levelTop - 8,
              "RMS level per channel (dBFS) in windows of " +
                  (data.input != nullptr && data.rate != 0
                       ? Number(1000.0 * double(data.input->WindowFrames()) / data.rate) + " ms"
                       : std::string("-")) +
                  "; pale dashed: input as it entered the APO (inserted silence included), strong: "
                  "output");
  // Whole multiples of 6 dB, for eight steps at most: a span of 42 dB gets a step of 6, one of 102
  // dB gets 18.
  const double levelStep = std::max(6.0, std::ceil((top - silenceRow) / 8.0 / 6.0) * 6.0);
  svg += Axes(level, "stream time (s)", "level (dBFS)", NiceStep(level.x1), levelStep, "");
  svg += Line(kLeft, level.Y(silenceRow), kLeft + kPlotWidth, level.Y(silenceRow),
              "stroke=\"#bbb\" stroke-dasharray=\"2 2\"");
  svg += Text(kLeft + 4, level.Y(silenceRow) - 3, "silence", "fill=\"#888\"");
  // Starts the legend 90 units per output channel left of the plot's right edge, at 780 for
  // stereo; each entry then advances by the estimated width of its label.
  double legendX = kLeft + kPlotWidth - 90.0 * double(std::min<uint32_t>(8, data.output != nullptr ? data.output->Channels() : 0));
  for (int which = 0; which < 2; ++which) {
    const LevelSummary* t = tracks[which];
    if (t == nullptr || data.rate == 0) continue;
    // The colour tables hold eight entries, so channels past the eighth are not drawn.
    for (uint32_t c = 0; c < t->Channels() && c < 8; ++c) {
      std::string points;
      // Stays true until one window rises above silence; the legend then marks a channel that had
      // no such window.
      bool dead = true;
      for (size_t w = 0; w < t->Windows(); ++w) {
        const double db = t->Dbfs(w, c);
        dead = dead && db <= kSilenceDb;
        // Each level is drawn at the middle of its window: window 0 of 0.5 s lies at 0.25 s.
        const double x = (double(w) + 0.5) * double(t->WindowFrames()) / data.rate;
        points += Number(level.X(x)) + "," + Number(level.Y(db <= kSilenceDb ? silenceRow : db)) + " ";
      }
      const char* colour = which == 0 ? kInColours[c] : kOutColours[c];
      svg += Polyline(points, colour, which == 0 ? 1.2 : 1.5, which == 0 ? "5 3" : nullptr);
      if (which == 1) {
        const std::string name = c < data.channelNames.size() ? data.channelNames[c] : "ch " + std::to_string(c);
        const std::string label = name + (dead ? " (silent throughout)" : "");
        svg += Line(legendX, levelTop - 28, legendX + 18, levelTop - 28,
                    "stroke=\"" + std::string(colour) + "\" stroke-width=\"2\"");
        svg += Line(legendX, levelTop - 22, legendX + 18, levelTop - 22,
                    "stroke=\"" + std::string(kInColours[c]) + "\" stroke-width=\"1.5\" stroke-dasharray=\"5 3\"");
        svg += Text(legendX + 22, levelTop - 21, label, "fill=\"" + std::string(colour) + "\"");
        legendX += 34.0 + 6.5 * double(label.size());
      }
    }
  }
  for (const PictureMark& mark : data.marks) {
    // A mark outside the time axis is drawn on the nearest edge, inside the plot. The two kinds of
    // label sit at different heights, so a write and the change that follows closely do not
    // overlap.
    const double x = level.X(std::clamp(mark.seconds, 0.0, level.x1));
    svg += Line(x, levelTop, x, levelTop + levelHeight,
                mark.changed ? "stroke=\"#000\" stroke-width=\"1.2\""
                             : "stroke=\"#555\" stroke-dasharray=\"4 3\"");
    svg += Text(x + 3, levelTop + (mark.changed ? 26 : 12),
                (mark.changed ? "audio changed: " : "written: ") + mark.label,
                mark.changed ? "font-weight=\"bold\"" : "");
  }

  // Time per period against its budget, on a logarithmic axis so that a
  // call of a few microseconds and the budget of milliseconds both show.
  if (data.periods != nullptr && data.periods->Windows() > 0 && data.periodSeconds > 0.0) {
    const double budgetMs = 1000.0 * data.periodSeconds;
    // Starting both extremes at the budget guarantees that its line falls within the axis.
    double most = budgetMs, least = budgetMs;
    for (size_t w = 0; w < data.periods->Windows(); ++w) {
      most = std::max(most, data.periods->MaxMs(w));
      // The floor of 1e-4 ms keeps the logarithm finite when a mean is zero; the curves below use
      // the same floor.
      least = std::min(least, std::max(1e-4, data.periods->MeanMs(w)));
    }
    // The y values are log10 of milliseconds, rounded out to whole decades. With a budget of 10
    // ms, no call above it and a smallest mean of 0.003 ms, the axis runs from -3 to 2, that is
    // 0.001 to 100 ms.
    const Frame time{timeTop, timeHeight, 0.0, level.x1, std::floor(std::log10(least)),
                     std::ceil(std::log10(most * 1.5))};
    svg += Text(kLeft, timeTop - 10,
                "time per APOProcess call (ms, logarithmic): largest (red) and mean (blue) of every " +
                    std::to_string(data.periods->PeriodsPerWindow()) + " period" +
                    (data.periods->PeriodsPerWindow() == 1 ? "" : "s") + "; the budget is the period, " +
                    Number(budgetMs) + " ms");
    svg += "<rect x=\"" + Number(kLeft) + "\" y=\"" + Number(time.top) + "\" width=\"" + Number(kPlotWidth) +
           "\" height=\"" + Number(time.height) + "\" fill=\"none\" stroke=\"#888\"/>\n";
    for (double decade = time.y0; decade <= time.y1 + 1e-9; decade += 1.0) {
      char label[32];
      std::snprintf(label, sizeof label, "%g", std::pow(10.0, decade));
      svg += Line(kLeft, time.Y(decade), kLeft + kPlotWidth, time.Y(decade), "stroke=\"#e5e5e5\"");
      svg += Text(kLeft - 6, time.Y(decade) + 4, label, "text-anchor=\"end\"");
    }
    const double step = NiceStep(level.x1);
    for (double x = 0.0; x <= level.x1 + 1e-9; x += step) {
      char label[32];
      std::snprintf(label, sizeof label, step < 1.0 ? "%.2f" : "%.0f", x);
      svg += Text(time.X(x), time.top + time.height + 16, label, "text-anchor=\"middle\"");
    }
    svg += Text(kLeft + kPlotWidth / 2, time.top + time.height + 32, "stream time (s)", "text-anchor=\"middle\"");
    svg += "<text transform=\"translate(16," + Number(time.top + time.height / 2) +
           ") rotate(-90)\" text-anchor=\"middle\">time per call (ms)</text>\n";
    std::string maxima, means;
    const double windowSeconds = double(data.periods->PeriodsPerWindow()) * data.periodSeconds;
    for (size_t w = 0; w < data.periods->Windows(); ++w) {
      const double x = time.X((double(w) + 0.5) * windowSeconds);
      maxima += Number(x) + "," + Number(time.Y(std::log10(std::max(1e-4, data.periods->MaxMs(w))))) + " ";
      means += Number(x) + "," + Number(time.Y(std::log10(std::max(1e-4, data.periods->MeanMs(w))))) + " ";
    }
    svg += Polyline(maxima, "#c0392b", 1.0, nullptr);
    svg += Polyline(means, "#2471a3", 1.0, nullptr);
    svg += Line(kLeft, time.Y(std::log10(budgetMs)), kLeft + kPlotWidth, time.Y(std::log10(budgetMs)),
                "stroke=\"#000\" stroke-dasharray=\"6 3\"");
    svg += Text(kLeft + kPlotWidth - 4, time.Y(std::log10(budgetMs)) - 4, "budget " + Number(budgetMs) + " ms",
                "text-anchor=\"end\"");
  }

  // One zoom per switch, sample by sample.
  for (size_t z = 0; z < zoomCount; ++z) {
    const SwitchZoom& zoom = data.zooms[z];
    const double zTop = zoomTop + double(z) * (zoomHeight + 80.0);
    const double length = zoom.rate == 0 ? 0.0 : double(zoom.output.size()) / zoom.rate;
    // A silent zoom still gets a small range instead of an empty one. The range is symmetric,
    // which puts zero in the middle.
    double peak = 1e-6;
    for (float s : zoom.input) peak = std::max(peak, double(std::fabs(s)));
    for (float s : zoom.output) peak = std::max(peak, double(std::fabs(s)));
    const Frame f{zTop, zoomHeight, 1000.0 * zoom.firstSeconds, 1000.0 * (zoom.firstSeconds + length),
                  -peak * 1.05, peak * 1.05};
    svg += Text(kLeft, zTop - 10,
                "switch \"" + zoom.label + "\", channel 0 sample by sample: pale: the input delayed by the "
                "latency, strong: the output" +
                    (zoom.changedSeconds >= 0.0 ? "; shaded: the audio changing (crossfade of " +
                                                      Number(zoom.crossfadeMs) + " ms)"
                                                : std::string("; no change seen in this window")));
    // A negative changedSeconds means that no change was seen. The shading is added before the
    // axes and curves so that it lies behind them, and it is cut at the right edge of the window.
    if (zoom.changedSeconds >= 0.0) {
      const double x0 = f.X(1000.0 * zoom.changedSeconds);
      const double x1 = f.X(std::min(f.x1, 1000.0 * zoom.changedSeconds + zoom.crossfadeMs));
      svg += "<rect x=\"" + Number(x0) + "\" y=\"" + Number(zTop) + "\" width=\"" + Number(std::max(0.0, x1 - x0)) +
             "\" height=\"" + Number(zoomHeight) + "\" fill=\"#fdebd0\"/>\n";
    }
    svg += Axes(f, "stream time (ms)", "sample value", NiceStep(f.x1 - f.x0), NiceStep(f.y1 - f.y0), "");
    // The output's level against the input's in 1 ms steps, on the right
    // axis: the crossfade as a ramp from one gain to the other.
    const size_t step = std::max<size_t>(1, zoom.rate / 1000);
    std::vector<std::pair<double, double>> gains;  // (ms, dB)
    // Only steps that lie completely within both signals count; a remainder at the end is left
    // out.
    for (size_t i = 0; i + step <= zoom.output.size() && i + step <= zoom.input.size(); i += step) {
      double in = 0.0, out = 0.0;
      for (size_t k = i; k < i + step; ++k) {
        in += double(zoom.input[k]) * zoom.input[k];
        out += double(zoom.output[k]) * zoom.output[k];
      }
      // Steps with an input mean square of 1e-10 (-100 dB) or less are skipped, as a ratio to near
      // silence says nothing about the gain. A silent output is skipped too, since its logarithm
      // has no finite value.
      if (in > 1e-10 * double(step) && out > 0.0) {
        // A ratio of energies: an output with a quarter of the input's energy gives -6.0 dB. The
        // position uses the real sample rate, so the rounded step causes no drift along the axis.
        gains.emplace_back(1000.0 * (zoom.firstSeconds + (double(i) + 0.5 * double(step)) / zoom.rate),
                           10.0 * std::log10(out / in));
      }
    }
    if (!gains.empty()) {
      double lowGain = gains[0].second, highGain = gains[0].second;
      for (const auto& g : gains) {
        lowGain = std::min(lowGain, g.second);
        highGain = std::max(highGain, g.second);
      }
      // Shares the time axis of the zoom but has its own scale. The extra 1 dB on both sides keeps
      // a constant gain drawable: -6 dB throughout gives an axis from -7 to -5.
      const Frame right{zTop, zoomHeight, f.x0, f.x1, std::floor(lowGain - 1.0), std::ceil(highGain + 1.0)};
      std::string points;
      for (const auto& g : gains) points += Number(right.X(g.first)) + "," + Number(right.Y(g.second)) + " ";
      svg += Polyline(points, "#1e8449", 2.0, nullptr);
      for (double db = right.y0; db <= right.y1 + 1e-9; db += std::max(1.0, NiceStep(right.y1 - right.y0))) {
        svg += Text(kLeft + kPlotWidth + 4, right.Y(db) + 4, Number(db), "fill=\"#1e8449\"");
      }
      svg += Text(kLeft + kPlotWidth - 4, zTop + 14, "green: output over input per 1 ms (dB, right axis)",
                  "text-anchor=\"end\" fill=\"#1e8449\"");
    }
    // The input is drawn first, so the output lies on top where the two coincide.
    for (int which = 0; which < 2; ++which) {
      const std::vector<float>& samples = which == 0 ? zoom.input : zoom.output;
      std::string points;
      for (size_t i = 0; i < samples.size(); ++i) {
        points += Number(f.X(1000.0 * (zoom.firstSeconds + double(i) / zoom.rate))) + "," +
                  Number(f.Y(samples[i])) + " ";
      }
      svg += Polyline(points, which == 0 ? kInColours[0] : kOutColours[0], which == 0 ? 1.5 : 1.0, nullptr);
    }
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace apohost
