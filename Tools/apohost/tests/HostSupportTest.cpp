/*
 * Checks the host's helper code in-process: WAV writing and reading, the generated sample sound,
 * level and period summaries, and the SVG run picture. The file tests share one folder on disk,
 * while the others build their input in memory. Expected values are mostly worked out by hand from
 * small signals, or taken from a second route to the same result, such as the sound made whole
 * against the sound made block by block. Sample buffers are interleaved, so a frame is one sample
 * per channel.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Tools/apohost/AudioClip.h"
#include "Tools/apohost/PeriodStats.h"
#include "Tools/apohost/RunPicture.h"
#include "Tools/apohost/SampleSound.h"

namespace apohost {
namespace {

namespace fs = std::filesystem;

// The folder is created if needed but never emptied, so files stay behind for later tests and
// later runs. Nothing in this fixture may therefore create "missing.wav" or "no", since two tests
// depend on those being absent.
class HostFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* root = std::getenv("ZNT_PLATFORM_ROOT");
    // The path from temp_directory_path() is a temporary, and its c_str() stays valid only to the
    // end of this full expression. fs::path copies the characters before then, so the pointer must
    // not be moved into a variable of its own.
    folder_ = fs::path(root != nullptr ? root : fs::temp_directory_path().c_str()) / "host-files";
    fs::create_directories(folder_);
  }
  std::string Path(const char* name) const { return (folder_ / name).string(); }
  fs::path folder_;
};

TEST_F(HostFiles, FloatWavRoundTripKeepsEverySampleAndLeavesNoTemporary) {
  AudioClip clip;
  clip.sampleRate = 44100;
  clip.channels = 3;
  // 251 frames of 3 channels make 753 samples. Neighbouring samples differ, so swapped channels or
  // a shifted frame would show up, and the sine passes a full turn, so both signs beyond 1 occur.
  for (int i = 0; i < 251 * 3; ++i) clip.samples.push_back(std::sin(0.01f * i) * 1.5f);  // > 1 kept too
  std::string error;
  ASSERT_TRUE(WriteFloatWav(Path("out.wav"), clip, error)) << error;
  EXPECT_FALSE(fs::exists(Path("out.wav.partial")));

  AudioClip back;
  ASSERT_TRUE(ReadAudioFile(Path("out.wav"), back, error)) << error;
  EXPECT_EQ(back.sampleRate, 44100u);
  EXPECT_EQ(back.channels, 3u);
  // Compared without a tolerance: a detour through integer samples or a clamp to 1 would fail
  // here.
  EXPECT_EQ(back.samples, clip.samples);
}

// The fmt chunk of a written file: the extensible form, float samples, and
// the engine's channel mask for 1, 2 and 6 channels.
TEST_F(HostFiles, FloatWavIsExtensibleWithTheEnginesChannelMask) {
  const struct {
    uint32_t channels;
    uint32_t mask;
  } cases[] = {{1, 0x4}, {2, 0x3}, {6, 0x3F}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channels);
    AudioClip clip{48000, c.channels, std::vector<float>(c.channels * 10, 0.25f)};
    std::string error;
    ASSERT_TRUE(WriteFloatWav(Path("x.wav"), clip, error)) << error;
    std::ifstream file(Path("x.wav"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t fmt = bytes.find("fmt ");
    ASSERT_NE(fmt, std::string::npos);
    // WAV fields are little-endian. Each char goes through uint8_t first, because where char is
    // signed a byte such as 0xFE would otherwise sign-extend and overwrite the higher bytes.
    auto u32 = [&](size_t at) {
      return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
             uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
    };
    auto u16 = [&](size_t at) { return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8; };
    const size_t data = fmt + 8;
    EXPECT_EQ(u32(fmt + 4), 40u);         // the extensible fmt chunk
    EXPECT_EQ(u16(data), 0xFFFEu);        // WAVE_FORMAT_EXTENSIBLE
    EXPECT_EQ(u16(data + 2), c.channels);
    EXPECT_EQ(u16(data + 14), 32u);       // bits per sample
    EXPECT_EQ(u16(data + 16), 22u);       // extension size
    EXPECT_EQ(u32(data + 20), c.mask);    // channel mask
    // The sub-format GUID starts at byte 24 of the chunk, after 18 bytes of basic format, 2 of
    // valid bits and 4 of mask. Its first two bytes carry the format tag.
    EXPECT_EQ(u16(data + 24), 3u);        // sub-format: IEEE float
    AudioClip back;
    ASSERT_TRUE(ReadAudioFile(Path("x.wav"), back, error)) << error;
    EXPECT_EQ(back.samples, clip.samples);
  }
}

TEST_F(HostFiles, ReadErrorsNameTheFileAndTheRemedy) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is read.
  std::ofstream(Path("text.wav")) << "not a sound";
  fs::create_directories(Path("folder"));
  const struct {
    std::string path;
    const char* says;
  } cases[] = {
      {Path("missing.wav"), "cannot open audio file"},
      {Path("text.wav"), "cannot read"},
      {Path("folder"), "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    AudioClip clip;
    std::string error;
    EXPECT_FALSE(ReadAudioFile(c.path, clip, error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
  }
}

TEST_F(HostFiles, WriteIntoAMissingFolderFailsAndLeavesNothing) {
  AudioClip clip;
  clip.sampleRate = 48000;
  clip.channels = 1;
  clip.samples.assign(10, 0.5f);
  std::string error;
  EXPECT_FALSE(WriteFloatWav(Path("no/such/out.wav"), clip, error));
  EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
  // Checks the topmost missing folder, so a writer that created parent folders before failing
  // would be caught.
  EXPECT_FALSE(fs::exists(Path("no")));
}

TEST(SampleSound, HasTheAskedLengthIsRepeatableAndStaysBelowFullScale) {
  const AudioClip a = MakeSampleSound(48000, 2, 20.0);
  const AudioClip b = MakeSampleSound(48000, 2, 20.0);
  EXPECT_EQ(a.Frames(), 960000u);
  EXPECT_EQ(a.samples, b.samples);
  float peak = 0.0f;
  for (float s : a.samples) peak = std::max(peak, std::fabs(s));
  EXPECT_GT(peak, 0.25f);
  EXPECT_LT(peak, 1.0f);
}

TEST(SampleSound, BurstsMakeTheSecondSecondLouderThanTheFirst) {
  const AudioClip clip = MakeSampleSound(16000, 1, 2.0);
  const LevelTrack levels = MeasureLevels(clip, 1.0);
  ASSERT_EQ(levels.dbfs.size(), 2u);
  EXPECT_GT(levels.dbfs[1], levels.dbfs[0] + 0.5);
}

TEST(Levels, WindowsOfAKnownSignal) {
  AudioClip clip;
  clip.sampleRate = 10;
  clip.channels = 2;
  // At 10 frames a second, 0.2 s is 2 frames, or 4 samples. The third window holds a single frame
  // and must be averaged over that frame alone: dividing by the full window would give about -23
  // dB instead of -20. Its tolerance is wider because 0.1f is not exactly 0.1.
  clip.samples = {0.5f, 0.5f, 0.5f, 0.5f, 0, 0, 0, 0, 0.1f, 0.1f};  // 5 frames, window 2
  const LevelTrack levels = MeasureLevels(clip, 0.2);
  ASSERT_EQ(levels.dbfs.size(), 3u);
  EXPECT_NEAR(levels.dbfs[0], 20.0 * std::log10(0.5), 1e-9);
  EXPECT_EQ(levels.dbfs[1], kSilenceDb);
  EXPECT_NEAR(levels.dbfs[2], 20.0 * std::log10(0.1), 1e-6);
}

// A stereo run whose right channel is dead, with a switch in the middle.
struct PictureRun {
  LevelSummary in{2, 480, 100}, out{2, 480, 100};
  // data points at in, out and periods of this same object, so a copied PictureRun would still
  // refer to the original's members.
  PeriodTrack periods{100};
  RunPictureData data;
  PictureRun() {
    std::vector<float> block(480 * 2, 0.0f);
    for (int p = 0; p < 100; ++p) {
      // Only even indices are written, so the right channel keeps the zeros of the initial fill.
      // The amplitude halves at block 50, which is 0.5 s at 10 ms a block, matching the second
      // mark and the zoom.
      for (int f = 0; f < 480; ++f) block[2 * f] = (p < 50 ? 0.5f : 0.25f) * std::sin(0.05f * float(f));
      in.Add(block.data(), 480);
      out.Add(block.data(), 480);
      // One period of 12 ms exceeds the 10 ms budget that periodSeconds sets.
      periods.Add(p == 70 ? 12.0 : 0.5);
    }
    in.Finish();
    out.Finish();
    data.title = "run <1>";
    data.channelNames = {"L", "R"};
    data.input = &in;
    data.output = &out;
    data.rate = 48000;
    data.periods = &periods;
    data.periodSeconds = 0.01;
    data.marks = {{0.4, "mode \"Movie\" & more", false}, {0.5, "mode \"Movie\" & more", true}};
    SwitchZoom zoom;
    zoom.label = "mode=Movie";
    zoom.rate = 48000;
    zoom.firstSeconds = 0.495;
    zoom.changedSeconds = 0.5;
    zoom.input.assign(2400, 0.1f);
    zoom.output.assign(2400, -0.1f);
    data.zooms = {zoom};
  }
};

TEST(Picture, ShowsEveryChannelTheMarksTheBudgetAndTheZooms) {
  PictureRun run;
  const std::string svg = DrawRunPicture(run.data);
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  EXPECT_NE(svg.find("run &lt;1&gt;"), std::string::npos);
  EXPECT_NE(svg.find("mode &quot;Movie&quot; &amp; more"), std::string::npos);
  // The raw quotes must not survive anywhere, not merely appear escaped once.
  EXPECT_EQ(svg.find("\"Movie\""), std::string::npos);
  EXPECT_EQ(svg.find("nan"), std::string::npos);
  // Both written and changed marks, the dead channel named as such.
  EXPECT_NE(svg.find("written: mode"), std::string::npos);
  EXPECT_NE(svg.find("audio changed: mode"), std::string::npos);
  EXPECT_NE(svg.find("R (silent throughout)"), std::string::npos);
  EXPECT_EQ(svg.find("L (silent throughout)"), std::string::npos);
  // Two input and two output level lines, two timing lines, and in the zoom
  // the input, the output and the gain between them.
  size_t lines = 0;
  for (size_t at = svg.find("<polyline"); at != std::string::npos; at = svg.find("<polyline", at + 1)) ++lines;
  EXPECT_EQ(lines, 9u);
  EXPECT_NE(svg.find("output over input per 1 ms"), std::string::npos);
  // The measure and the axes are named; the budget is drawn.
  EXPECT_NE(svg.find("RMS level per channel (dBFS)"), std::string::npos);
  EXPECT_NE(svg.find("stream time (s)"), std::string::npos);
  EXPECT_NE(svg.find("budget 10.0 ms"), std::string::npos);
  EXPECT_NE(svg.find("sample by sample"), std::string::npos);
  // The level axis spans what the run holds: the loudest window is about
  // -9 dBFS, so the axis tops out at -6 dB, not at 0.
  const size_t levelAxis = svg.find("level (dBFS)");
  EXPECT_NE(svg.find(">-6</text>"), std::string::npos);
  // Another axis may carry a 0 label, so only its position is checked: none may come before the
  // level axis title. With no such label find gives npos, the largest size_t, and this still
  // passes.
  EXPECT_GT(svg.find(">0</text>"), levelAxis);
}

TEST(Picture, EmptyRunStillGivesADocument) {
  RunPictureData data;
  data.title = "empty";
  // A mark on a run with no duration: scaling time by a zero length could yield 0/0, which the
  // search for "nan" would reveal.
  data.marks = {{0.0, "x", false}};
  const std::string svg = DrawRunPicture(data);
  EXPECT_NE(svg.find("</svg>"), std::string::npos);
  EXPECT_EQ(svg.find("nan"), std::string::npos);
}

// The summaries keep fixed memory: windows pair up at the limit, and what
// they hold adds up to what went in.
TEST(Levels, SummaryWidensItsWindowsAtTheLimitAndKeepsTheTotals) {
  LevelSummary summary(1, 10, 4);
  std::vector<float> samples(95, 0.5f);
  samples[0] = 1.0f;
  summary.Add(samples.data(), samples.size());
  summary.Finish();
  // 95 frames: 40-frame windows after two mergings, the last one partial.
  EXPECT_EQ(summary.WindowFrames(), 40u);
  ASSERT_EQ(summary.Windows(), 3u);
  EXPECT_NEAR(summary.Dbfs(1, 0), 20.0 * std::log10(0.5), 1e-9);
  EXPECT_NEAR(summary.Dbfs(2, 0), 20.0 * std::log10(0.5), 1e-9);
  // The single full-scale sample must survive both mergings as energy: (1 + 39 * 0.25) / 40 is
  // about 0.269, or -5.7 dB against -6.0 for the plain windows.
  EXPECT_GT(summary.Dbfs(0, 0), summary.Dbfs(1, 0));

  PeriodTrack track(4);
  for (int i = 1; i <= 9; ++i) track.Add(double(i));
  // 4 periods a window after two mergings: (1-4) (5-8) (9).
  EXPECT_EQ(track.PeriodsPerWindow(), 4u);
  ASSERT_EQ(track.Windows(), 3u);
  EXPECT_EQ(track.MaxMs(0), 4.0);
  EXPECT_EQ(track.MeanMs(1), 6.5);
  EXPECT_EQ(track.MaxMs(2), 9.0);
}

TEST(SampleSound, BlockByBlockIsTheWholeSound) {
  const AudioClip whole = MakeSampleSound(48000, 2, 1.0);
  SampleSoundGenerator generator(48000, 2, 1.0);
  std::vector<float> blocks;
  // 479 does not divide 48000: 100 full blocks leave 100 frames over, so the end of the sound
  // falls inside a block.
  std::vector<float> block(2 * 479);
  for (uint64_t got; (got = generator.Fill(block.data(), 479)) > 0;) {
    // Copies only the frames reported as filled, since the rest of the block may still hold older
    // samples.
    blocks.insert(blocks.end(), block.begin(), block.begin() + long(got * 2));
  }
  EXPECT_EQ(blocks, whole.samples);
}

TEST(PeriodStats, HistogramIsWithinOnePercentOfTheRanks) {
  DurationHistogram histogram;
  std::vector<double> values;
  for (int i = 1; i <= 1000; ++i) {
    // Evaluated as ((i * 37) % 5000) * 100, which gives 1000 distinct durations in scrambled
    // order, all between 1000 and 500900 ns. For i = 1 it is 4700 ns.
    const int64_t ns = 1000 + int64_t(i) * 37 % 5000 * 100;
    histogram.Add(ns);
    values.push_back(double(ns) / 1e6);
  }
  const PeriodSummary exact = Summarize(values);
  const PeriodSummary approx = histogram.SummaryMs();
  // The extremes must be exact; only the ranks in between may be off by the histogram's
  // resolution.
  EXPECT_EQ(approx.min, exact.min);
  EXPECT_EQ(approx.max, exact.max);
  EXPECT_NEAR(approx.median, exact.median, exact.median * 0.01);
  EXPECT_NEAR(approx.p99, exact.p99, exact.p99 * 0.01);
  EXPECT_EQ(histogram.Count(), 1000u);
  EXPECT_EQ(DurationHistogram().SummaryMs().max, 0.0);
}

TEST(PeriodStats, NearestRankSummary) {
  std::vector<double> values;
  // Fed in descending order, so the summary cannot rely on sorted input.
  for (int i = 100; i >= 1; --i) values.push_back(i);
  const PeriodSummary s = Summarize(values);
  EXPECT_EQ(s.min, 1);
  // Nearest rank picks an actual value: rank 50 of 100 is 50, where averaging the middle pair
  // would give 50.5.
  EXPECT_EQ(s.median, 50);
  EXPECT_EQ(s.p99, 99);
  EXPECT_EQ(s.max, 100);
  const PeriodSummary one = Summarize({7.0});
  EXPECT_EQ(one.min, 7);
  EXPECT_EQ(one.p99, 7);
  // An empty input has no ranks to pick from and must yield zeros.
  const PeriodSummary none = Summarize({});
  EXPECT_EQ(none.max, 0);
}

}  // namespace
}  // namespace apohost
