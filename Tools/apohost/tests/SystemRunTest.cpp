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
#include <tuple>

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

// The same endpoint id in two encodings, narrow for command lines and wide for platform calls.
// Both must be changed together.
constexpr const char* kRender = "{1E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";
constexpr const char16_t* kRenderW = u"{1E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";

class SystemRun : public ::testing::Test {
 protected:
  // The order matters: leftovers of an earlier test go first, then the endpoint is added, the
  // configuration is put in place, the module is registered and the input is written. The results
  // of the two removals are ignored because there may be nothing to remove.
  void SetUp() override {
    root_ = platform::PlatformRoot();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    (void)platform::RemoveAudioEndpoint(eRender, kRenderW);
    (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Orvell");
    ASSERT_EQ(platform::AddAudioEndpoint(eRender, kRenderW, DEVICE_STATE_ACTIVE), ERROR_SUCCESS);
    // The configuration path is a platform path and must be translated before the host's file
    // system functions can use it.
    const std::filesystem::path config = platform::HostPathFromPlatform(GetConfigFilePath());
    std::filesystem::create_directories(config.parent_path());
    std::filesystem::copy_file(ZNT_GAIN_CONFIG, config,
                               std::filesystem::copy_options::overwrite_existing);
    // Registration happens in a process of its own, so the later apohost runs depend on what it
    // leaves in the platform root.
    const Outcome registered = RunProgram("apohost", {"--register", ZNT_SYSTEM_MODULE});
    ASSERT_EQ(registered.code, 0) << registered.err;
    // A stereo tone with a ramp on the second channel, of odd length.
    input_ = AudioClip{48000, 2, {}};
    // 48251 frames are 100 periods of 480 and a rest of 251, so the end of the input does not fall
    // on a period boundary.
    for (uint32_t i = 0; i < 48000 + 251; ++i) {
      input_.samples.push_back(0.5f * std::sin(0.02f * float(i)));
      // The ramp runs from -0.2 to just under 0.2 and repeats every 211 frames. As it differs from
      // the tone, swapped channels would show.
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
        // With a latency of 100, output frames 0 to 99 must be silent and frame 100 is compared
        // with input frame 0.
        const float expected = f < size_t(latency) ? 0.0f : input_.samples[(f - latency) * 2 + c] * gain;
        // ASSERT leaves this helper at the first mismatch, so a wrong gain gives one message
        // instead of thousands. It does not end the calling test.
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

// A tuning tool that starts while the stream plays: the block it creates is
// taken up by the running engine, and each value it writes later reaches the
// output within half a second of stream time (measured from the output).
TEST_F(SystemRun, TunedValuesWrittenWhileTheStreamPlaysReachTheOutput) {
  AudioClip input{48000, 2, {}};
  for (uint32_t i = 0; i < 48000 * 4; ++i) {
    input.samples.push_back(0.5f * std::sin(0.02f * float(i)));
    input.samples.push_back(0.5f * std::sin(0.03f * float(i)));
  }
  input_ = input;
  std::string error;
  ASSERT_TRUE(apohost::WriteFloatWav(root_ + "/in.wav", input_, error)) << error;
  const Outcome run = RunProgram(
      "apohost", {root_ + "/in.wav", "-o", root_ + "/out.wav", "--no-progress", "--realtime", "--at",
                  "0.8:tuned=KAPO3-Tuning Mode=2", "--at", "1.6:tuned=gain:Gain=-600", "--at",
                  "2.6:tuned=gain:Gain=-1200"});
  ASSERT_EQ(run.code, 0) << run.err;
  AudioClip output;
  ASSERT_TRUE(apohost::ReadAudioFile(root_ + "/out.wav", output, error)) << error;
  const long latency = apohost_test::LatencyFrames(run.out);
  ASSERT_GE(latency, 0) << run.out;
  // The stream frame before which each write was applied, from the report.
  auto appliedFrame = [&](const std::string& event) -> long {
    const size_t at = run.out.find(event + ": applied before period ");
    if (at == std::string::npos) return -1;
    return 480 * std::atol(run.out.c_str() + at + event.size() + 24);
  };
  // The first period-long stretch from `from` on in which the output is the
  // input times `gain`; -1 when none.
  auto firstAtGain = [&](long from, float gain) -> long {
    for (long start = from; start + 480 <= long(output.Frames()); start += 48) {
      bool matches = true;
      for (long f = start; f < start + 480 && matches; ++f) {
        for (size_t c = 0; c < 2 && matches; ++c) {
          const float expected = f < latency ? 0.0f : input_.samples[size_t(f - latency) * 2 + c] * gain;
          matches = std::fabs(output.samples[size_t(f) * 2 + c] - expected) < 1e-5f;
        }
      }
      if (matches) return start;
    }
    return -1;
  };
  const long created = appliedFrame("tuned=KAPO3-Tuning Mode=2");
  const long first = appliedFrame("tuned=gain:Gain=-600");
  const long second = appliedFrame("tuned=gain:Gain=-1200");
  ASSERT_GT(created, 0) << run.out;
  ASSERT_GT(first, created) << run.out;
  ASSERT_GT(second, first) << run.out;
  // The mode's own gain until the first tuned value; tuning mode 2 over a
  // block without values changes nothing.
  ExpectGain(output, latency, 1.0f, 0, size_t(first));
  for (const auto& [from, to, centibels] :
       {std::tuple{first, second, -600}, std::tuple{second, long(output.Frames()), -1200}}) {
    SCOPED_TRACE(centibels);
    const float gain = std::pow(10.0f, float(centibels) / 2000.0f);
    const long reached = firstAtGain(from, gain);
    ASSERT_GE(reached, 0) << "never reached\n" << run.out;
    EXPECT_LE(reached + 480 - latency - from, 24000) << "frames from the write to the output";
    // And it stays until the next write.
    ExpectGain(output, latency, gain, size_t(reached), size_t(to));
  }
}

}  // namespace
