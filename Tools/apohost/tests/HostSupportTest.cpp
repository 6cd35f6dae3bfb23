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

class HostFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* root = std::getenv("ZNT_PLATFORM_ROOT");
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
  for (int i = 0; i < 251 * 3; ++i) clip.samples.push_back(std::sin(0.01f * i) * 1.5f);  // > 1 kept too
  std::string error;
  ASSERT_TRUE(WriteFloatWav(Path("out.wav"), clip, error)) << error;
  EXPECT_FALSE(fs::exists(Path("out.wav.partial")));

  AudioClip back;
  ASSERT_TRUE(ReadAudioFile(Path("out.wav"), back, error)) << error;
  EXPECT_EQ(back.sampleRate, 44100u);
  EXPECT_EQ(back.channels, 3u);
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
    EXPECT_EQ(u16(data + 24), 3u);        // sub-format: IEEE float
    AudioClip back;
    ASSERT_TRUE(ReadAudioFile(Path("x.wav"), back, error)) << error;
    EXPECT_EQ(back.samples, clip.samples);
  }
}

TEST_F(HostFiles, ReadErrorsNameTheFileAndTheRemedy) {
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
  clip.samples = {0.5f, 0.5f, 0.5f, 0.5f, 0, 0, 0, 0, 0.1f, 0.1f};  // 5 frames, window 2
  const LevelTrack levels = MeasureLevels(clip, 0.2);
  ASSERT_EQ(levels.dbfs.size(), 3u);
  EXPECT_NEAR(levels.dbfs[0], 20.0 * std::log10(0.5), 1e-9);
  EXPECT_EQ(levels.dbfs[1], kSilenceDb);
  EXPECT_NEAR(levels.dbfs[2], 20.0 * std::log10(0.1), 1e-6);
}

TEST(Picture, EscapesLabelsAndMarksEveryEvent) {
  LevelTrack in{0.5, {-20, -10, -30, -6}};
  LevelTrack out{0.5, {-25, -12, kSilenceDb, -8}};
  const std::string svg = DrawRunPicture("run <1>", in, out,
                                         {{1.0, "mode \"Movie\" & more"}, {1.5, "pause"}});
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  EXPECT_NE(svg.find("run &lt;1&gt;"), std::string::npos);
  EXPECT_NE(svg.find("mode &quot;Movie&quot; &amp; more"), std::string::npos);
  EXPECT_EQ(svg.find("\"Movie\""), std::string::npos);
  EXPECT_NE(svg.find(">pause<"), std::string::npos);
  EXPECT_EQ(svg.find("nan"), std::string::npos);
}

TEST(Picture, EmptyRunStillGivesADocument) {
  const std::string svg = DrawRunPicture("empty", LevelTrack{}, LevelTrack{}, {{0.0, "x"}});
  EXPECT_NE(svg.find("</svg>"), std::string::npos);
  EXPECT_EQ(svg.find("nan"), std::string::npos);
}

TEST(PeriodStats, NearestRankSummary) {
  std::vector<double> values;
  for (int i = 100; i >= 1; --i) values.push_back(i);
  const PeriodSummary s = Summarize(values);
  EXPECT_EQ(s.min, 1);
  EXPECT_EQ(s.median, 50);
  EXPECT_EQ(s.p99, 99);
  EXPECT_EQ(s.max, 100);
  const PeriodSummary one = Summarize({7.0});
  EXPECT_EQ(one.min, 7);
  EXPECT_EQ(one.p99, 7);
  const PeriodSummary none = Summarize({});
  EXPECT_EQ(none.max, 0);
}

}  // namespace
}  // namespace apohost
