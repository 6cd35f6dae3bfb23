// ZNT_TEST_THREADED
// The system's main job as the host runs it: the system's module registered,
// its render APO created from the registry, a signed configuration whose
// modes are one gain block each, the processing library beside the module,
// and the control tool selecting the mode. The output is the input times the
// mode's gain, delayed by the latency the APO reports.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Core/engine/ZNTAPOConfigurationFile.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/com/Com.h"
#include "Platform/mmdevice/DeviceControl.h"
#include "Platform/module/PathTranslation.h"
#include "Platform/registry/Registry.h"
#include "Tools/apohost/AudioClip.h"
#include "Tools/apohost/tests/ProgramRun.h"

namespace {

using apohost::AudioClip;
using apohost_test::Outcome;
using apohost_test::ReadAll;
using apohost_test::RunProgram;

constexpr const char* kRender = "{1E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";
constexpr const char16_t* kRenderW = u"{1E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";

class SystemRun : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = platform::PlatformRoot();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    (void)platform::RemoveAudioEndpoint(eRender, kRenderW);
    (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Orvell");
    ASSERT_EQ(platform::AddAudioEndpoint(eRender, kRenderW, DEVICE_STATE_ACTIVE), ERROR_SUCCESS);
    const std::filesystem::path config = platform::HostPathFromPlatform(GetConfigFilePath());
    std::filesystem::create_directories(config.parent_path());
    std::filesystem::copy_file(ZNT_GAIN_CONFIG, config,
                               std::filesystem::copy_options::overwrite_existing);
    const Outcome registered = RunProgram("apohost", {"--register", ZNT_SYSTEM_MODULE});
    ASSERT_EQ(registered.code, 0) << registered.err;
    // A stereo tone with a ramp on the second channel, of odd length.
    input_ = AudioClip{48000, 2, {}};
    for (uint32_t i = 0; i < 48000 + 251; ++i) {
      input_.samples.push_back(0.5f * std::sin(0.02f * float(i)));
      input_.samples.push_back(0.4f * float(i % 211) / 211.0f - 0.2f);
    }
    std::string error;
    ASSERT_TRUE(apohost::WriteFloatWav(root_ + "/in.wav", input_, error)) << error;
  }
  void TearDown() override { CoUninitialize(); }

  // Output frames [from, to) against the input times gain, `latency` frames
  // later.
  void ExpectGain(const AudioClip& output, long latency, float gain, size_t from, size_t to) {
    for (size_t f = from; f < to; ++f) {
      for (size_t c = 0; c < 2; ++c) {
        const float expected = f < size_t(latency) ? 0.0f : input_.samples[(f - latency) * 2 + c] * gain;
        ASSERT_NEAR(output.samples[f * 2 + c], expected, 1e-5f) << "frame " << f << " channel " << c;
      }
    }
  }

  std::string root_;
  AudioClip input_;
};

TEST_F(SystemRun, TheModeTheToolSelectsShapesTheOutput) {
  const Outcome selected = RunProgram("apoctl", {"mode", kRender, "Quiet"});
  ASSERT_EQ(selected.code, 0) << selected.err;
  const Outcome run = RunProgram("apohost", {root_ + "/in.wav", "-o", root_ + "/out.wav",
                                             "--no-progress"});
  ASSERT_EQ(run.code, 0) << run.err;
  AudioClip output;
  std::string error;
  ASSERT_TRUE(apohost::ReadAudioFile(root_ + "/out.wav", output, error)) << error;
  ASSERT_EQ(output.Frames(), input_.Frames());
  const long latency = apohost_test::LatencyFrames(run.out);
  ASSERT_GE(latency, 0) << run.out;
  ExpectGain(output, latency, std::pow(10.0f, -6.0f / 20.0f), 0, output.Frames());
  // Under the real-time sanitizer nothing is counted: the sanitizer itself
  // fails the run on a heap call of the real-time path.
  const bool counted = run.out.find("heap calls on the real-time thread: not counted") == std::string::npos;
  if (counted) EXPECT_NE(run.out.find("steady state 0 "), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("(not published)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("DllCanUnloadNow S_OK"), std::string::npos) << run.out;
}

TEST_F(SystemRun, AModeSwitchHalfWayCrossfadesToTheOtherGain) {
  ASSERT_EQ(RunProgram("apoctl", {"mode", kRender, "Quiet"}).code, 0);
  const Outcome run = RunProgram("apohost", {root_ + "/in.wav", "-o", root_ + "/out.wav",
                                             "--no-progress", "--realtime", "--at",
                                             "0.3:mode=Loud"});
  ASSERT_EQ(run.code, 0) << run.err;
  AudioClip output;
  std::string error;
  ASSERT_TRUE(apohost::ReadAudioFile(root_ + "/out.wav", output, error)) << error;
  const long latency = apohost_test::LatencyFrames(run.out);
  ASSERT_GE(latency, 0) << run.out;
  // Quiet until the switch; Loud in the last fifth, well after the crossfade.
  ExpectGain(output, latency, std::pow(10.0f, -6.0f / 20.0f), 0, 48000 * 3 / 10);
  ExpectGain(output, latency, 1.0f, output.Frames() * 4 / 5, output.Frames());
  EXPECT_NE(run.out.find("mode=Loud: applied before period 30"), std::string::npos) << run.out;
  EXPECT_EQ(RunProgram("apoctl", {"mode", kRender}).out, "Loud/Speakers\n");
}

}  // namespace
