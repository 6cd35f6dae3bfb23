// ZNT_TEST_REALTIME
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Core/apo/ZNTAPOBypassCount.h"
#include "Core/apo/ZNTAPORenderRealTime.h"
#include "Platform/apo/AudioMediaType.h"
#include "Platform/module/Module.h"
#include "Platform/registry/Registry.h"
#include "Platform/sync/Sync.h"
#include "Platform/testing/ChildProcess.h"

// This program links the layer library without the module's static
// initialiser, so it sets the limit itself.
int32_t g_BypassCount = 4;

namespace {

// Both descriptors declare this many frames and the fixture's buffers hold exactly as many, so it
// is the bound counts are cut to: a count of 100000 comes back as 480 in the bypass copy cases.
constexpr UINT32 kMaxFrames = 480;

// A process manager that records the calls and writes a recognisable output:
// every sample of the input times 2 into the same layout, and the frame
// count it was given.
class RecordingProcessor final : public ZNTAPOProcessManager {
 public:
  // Ignores the room passed in *outFrames and writes *inFrames * channels samples, so the output
  // buffer must hold that many. With 3 frames and 2 channels it writes 6 samples and reports 3
  // frames.
  void Process(const float* in, UINT32* inFrames, float* out,
               UINT32* outFrames) ZNT_REALTIME override {
    ++calls;
    lastIn = in;
    lastOut = out;
    for (UINT32 i = 0; i < *inFrames * channels; ++i) out[i] = in[i] * 2.0f;
    *outFrames = *inFrames;
  }
  int calls = 0;
  const float* lastIn = nullptr;
  const float* lastOut = nullptr;
  UINT32 channels = 2;
};

// Exchanging 0 for 0 never changes the counter but returns its current value atomically, so it
// serves as a plain read of the shared count.
LONG LockedCount() { return InterlockedCompareExchange(&g_LockedRenderApoCount, 0, 0); }

// A render path with formats of given channel counts, and its buffers.
struct Fixture {
  // Declared before path because path keeps a pointer to it; members are destroyed in reverse
  // order, so the processor outlives its user.
  RecordingProcessor processor;
  std::unique_ptr<ZNTAPORenderRealTime> path;
  IAudioMediaType* inType = nullptr;
  IAudioMediaType* outType = nullptr;
  std::vector<float> in, out;
  APO_CONNECTION_PROPERTY inProp{}, outProp{};
  // These arrays point at members of this same object. A Fixture therefore has to stay where it
  // was built, which is why the test with several objects holds them through unique_ptr.
  APO_CONNECTION_PROPERTY* ins[1] = {&inProp};
  APO_CONNECTION_PROPERTY* outs[1] = {&outProp};
  UINT32 inChannels, outChannels;

  Fixture(UINT32 inCh, UINT32 outCh) : inChannels(inCh), outChannels(outCh) {
    processor.channels = inCh;
    path = std::make_unique<ZNTAPORenderRealTime>(&processor);
    const WAVEFORMATEXTENSIBLE inWave = platform::FloatFormat(static_cast<WORD>(inCh), 48000);
    const WAVEFORMATEXTENSIBLE outWave = platform::FloatFormat(static_cast<WORD>(outCh), 48000);
    EXPECT_EQ(CreateAudioMediaType(&inWave.Format, sizeof(inWave), &inType), S_OK);
    EXPECT_EQ(CreateAudioMediaType(&outWave.Format, sizeof(outWave), &outType), S_OK);
    APO_CONNECTION_DESCRIPTOR inDesc{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, kMaxFrames, inType, 0};
    APO_CONNECTION_DESCRIPTOR outDesc{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, kMaxFrames, outType,
                                      0};
    path->CacheFormats(inDesc, outDesc);
    in.resize(size_t{kMaxFrames} * inCh);
    // The values run from 0.25 to about 1.21 and are never zero, so a zero in the output can only
    // be written silence and not a copied sample.
    for (size_t i = 0; i < in.size(); ++i) in[i] = 0.25f + static_cast<float>(i % 97) * 0.01f;
    // NaN marks samples nobody has written. It compares unequal to everything, itself included, so
    // tests look for it with isnan.
    out.assign(size_t{kMaxFrames} * outCh, std::numeric_limits<float>::quiet_NaN());
    // The addresses are taken once. Refilling a vector at its old size keeps its storage, but
    // growing it may move the samples, and then pBuffer has to be set again.
    inProp.pBuffer = reinterpret_cast<UINT_PTR>(in.data());
    outProp.pBuffer = reinterpret_cast<UINT_PTR>(out.data());
  }
  ~Fixture() {
    // The path goes first, while the processor and the media types it was set up with still exist.
    // If it is still locked, its destructor also gives the lock index back.
    path.reset();
    inType->Release();
    outType->Release();
  }

  // Makes one APOProcess call. outFramesBefore is the count found in the output property on entry,
  // which matters because a bypass copy takes over the input count only when it finds 0 there. The
  // flag value 0x55 is neither BUFFER_VALID nor BUFFER_SILENT, so a test can tell whether the call
  // wrote the flags.
  void Run(APO_BUFFER_FLAGS flags, UINT32 frames, UINT32 outFramesBefore = 0) {
    inProp.u32BufferFlags = flags;
    inProp.u32ValidFrameCount = frames;
    outProp.u32ValidFrameCount = outFramesBefore;
    outProp.u32BufferFlags = static_cast<APO_BUFFER_FLAGS>(0x55);
    path->APOProcess(1, ins, 1, outs);
  }
};

class RenderRealTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The limit is a global that one test changes row by row, ending at 9, so each test has to
    // start from 4 again.
    g_BypassCount = 4;
    // The locked count is shared by the whole process. An index left over from an earlier test
    // would shift the numbers expected here, so the body does not run in that case.
    ASSERT_EQ(LockedCount(), 0);
  }
  // Runs after the locals of the test body are gone, so indices given back by destructors are
  // already counted.
  void TearDown() override { EXPECT_EQ(LockedCount(), 0); }
};

// ---- Fade-in ---------------------------------------------------------------

TEST_F(RenderRealTimeTest, FadeInAfterSilenceFollowsTheRampAcrossBuffersBitForBit) {
  Fixture f(2, 2);  // not enabled: copies, so the output is the input
  f.Run(BUFFER_SILENT, 480);
  EXPECT_EQ(f.path->FadePosition(), 0u);

  // Runs on over both buffers and is not reset between them. The second buffer starts at p = 8
  // with gain (8/20)^2 = 0.16 and reaches full level after 12 more frames.
  UINT32 p = 0;  // fade position
  for (const UINT32 frames : {8u, 480u}) {
    SCOPED_TRACE(frames);
    // Clears the previous buffer's results so that they cannot pass for new ones. The size is
    // unchanged, so the pointer in outProp stays good.
    f.out.assign(f.out.size(), std::numeric_limits<float>::quiet_NaN());
    f.Run(BUFFER_VALID, frames);
    ASSERT_EQ(f.outProp.u32ValidFrameCount, frames);
    EXPECT_EQ(f.outProp.u32BufferFlags, BUFFER_VALID);
    for (UINT32 fr = 0; fr < frames; ++fr, ++p) {
      const float gain = p < 20 ? powf(static_cast<float>(p) / 20.0f, 2.0f) : 1.0f;
      for (UINT32 c = 0; c < 2; ++c) {
        const float expected = p < 20 ? f.in[fr * 2 + c] * gain : f.in[fr * 2 + c];
        // Compares bits because == would accept a zero of the other sign. The expected value has
        // to be computed in the same way, sample times powf result, to match exactly.
        ASSERT_EQ(std::memcmp(&f.out[fr * 2 + c], &expected, sizeof(float)), 0)
            << "frame " << fr << " ch " << c;
      }
    }
  }
  EXPECT_EQ(f.path->FadeLength(), 20u);
  // The position stops at the fade length; it does not go on to the 488 frames that were played.
  EXPECT_EQ(f.path->FadePosition(), 20u);
  // The ramp as the values it stands for.
  EXPECT_FLOAT_EQ(powf(1.0f / 20.0f, 2.0f), 0.0025f);
  EXPECT_FLOAT_EQ(powf(19.0f / 20.0f, 2.0f), 0.9025f);
}

TEST_F(RenderRealTimeTest, ValidBuffersAfterConstructionAreNotFaded) {
  Fixture f(2, 2);
  // The starting position lies far beyond any fade length, so valid buffers play at full level
  // until a silent one sets the position to 0. The length itself reads 0 until the first valid
  // buffer and 20 afterwards.
  EXPECT_EQ(f.path->FadePosition(), 0xFFFFFFFFu);
  EXPECT_EQ(f.path->FadeLength(), 0u);
  f.Run(BUFFER_VALID, 251);
  for (UINT32 i = 0; i < 251 * 2; ++i) ASSERT_EQ(f.out[i], f.in[i]) << i;
  EXPECT_EQ(f.path->FadeLength(), 20u);
}

// The processor writes only 3 * 2 = 6 samples, while the fade covers 3 * 6 = 18. Samples 6 to 17
// therefore keep the 1.0 they were filled with until the fade scales them.
TEST_F(RenderRealTimeTest, FadeInUsesTheOutputChannelsAndTheProcessorsFrameCount) {
  Fixture f(2, 6);
  f.path->SetEnabled(/*enabled=*/true);
  f.path->TakeLockIndex();
  f.processor.channels = 2;  // writes 2-channel frames; the fade walks 6-channel ones
  f.Run(BUFFER_SILENT, 10);
  // With ones in the buffer, a scaled sample that the processor did not write is the gain itself.
  f.out.assign(f.out.size(), 1.0f);
  f.Run(BUFFER_VALID, 3);
  ASSERT_EQ(f.processor.calls, 1);
  EXPECT_EQ(f.outProp.u32ValidFrameCount, 3u);
  // Three 6-channel frames were scaled by p = 0, 1, 2.
  EXPECT_EQ(f.path->FadePosition(), 3u);
  // Index 17 is the last channel of the third frame, with gain (2/20)^2 = 0.01. Index 18 opens the
  // fourth frame and has to stay as it was.
  EXPECT_EQ(f.out[6 * 2 + 5], powf(2.0f / 20.0f, 2.0f));
  EXPECT_EQ(f.out[6 * 3], 1.0f);
  f.path->ReleaseLockIndex();
}

// ---- Flags -------------------------------------------------------------------

TEST_F(RenderRealTimeTest, SilentInputPassesCountAndFlagsAndLeavesSamples) {
  Fixture f(2, 2);
  f.path->SetEnabled(/*enabled=*/true);
  f.path->TakeLockIndex();
  // The output count of 480 is replaced by 441 here, whereas a bypass copy of valid input would
  // keep a nonzero count. The samples are not cleared, so only the flag tells the reader of the
  // buffer that it is silent.
  f.Run(BUFFER_SILENT, 441, 480);
  EXPECT_EQ(f.outProp.u32ValidFrameCount, 441u);
  EXPECT_EQ(f.outProp.u32BufferFlags, BUFFER_SILENT);
  for (float s : f.out) ASSERT_TRUE(std::isnan(s));
  EXPECT_EQ(f.processor.calls, 0);
  f.path->ReleaseLockIndex();
}

TEST_F(RenderRealTimeTest, OtherFlagsChangeNothing) {
  // The value 3 has the bits of both BUFFER_VALID and BUFFER_SILENT set and still does nothing, so
  // the flags are matched as whole values and not as a bit mask.
  for (const int flags : {0, 3, 0x100}) {
    SCOPED_TRACE(flags);
    Fixture f(2, 2);
    f.path->SetEnabled(/*enabled=*/true);
    f.path->TakeLockIndex();
    f.Run(static_cast<APO_BUFFER_FLAGS>(flags), 441, 123);
    EXPECT_EQ(f.outProp.u32ValidFrameCount, 123u);
    EXPECT_EQ(f.outProp.u32BufferFlags, 0x55);
    EXPECT_EQ(f.processor.calls, 0);
    for (float s : f.out) ASSERT_TRUE(std::isnan(s));
    EXPECT_EQ(f.path->FadePosition(), 0xFFFFFFFFu);
    f.path->ReleaseLockIndex();
  }
}

// ---- Process or copy -----------------------------------------------------------

TEST_F(RenderRealTimeTest, ProcessesOnlyWhenEnabledAndBelowTheLimit) {
  const struct {
    const char* name;
    bool enabled;
    int32_t limit;
    bool processed;
  } cases[] = {
      {"enabled, index 1 below 4", true, 4, true}, {"enabled, limit 1", true, 1, false},
      {"enabled, limit 0", true, 0, false},        {"declined formats", false, 4, false},
      {"enabled, limit 9", true, 9, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_BypassCount = c.limit;
    Fixture f(2, 2);
    f.path->SetEnabled(c.enabled);
    f.path->TakeLockIndex();
    // Each row expects index 1 again, which holds only because the previous row gave its index
    // back.
    ASSERT_EQ(f.path->LockIndex(), 1);
    f.Run(BUFFER_VALID, 441);
    EXPECT_EQ(f.processor.calls, c.processed ? 1 : 0);
    EXPECT_EQ(f.outProp.u32ValidFrameCount, 441u);
    EXPECT_EQ(f.out[0], c.processed ? f.in[0] * 2.0f : f.in[0]);
    if (c.processed) {
      // The processor receives the connection buffers themselves, with no intermediate buffer in
      // between.
      EXPECT_EQ(f.processor.lastIn, f.in.data());
      EXPECT_EQ(f.processor.lastOut, f.out.data());
    }
    f.path->ReleaseLockIndex();
  }
}

TEST_F(RenderRealTimeTest, LockIndicesCountLockedObjectsAndAreNotRenumbered) {
  std::vector<std::unique_ptr<Fixture>> objects;
  for (int i = 0; i < 5; ++i) {
    objects.push_back(std::make_unique<Fixture>(2, 2));
    objects.back()->path->SetEnabled(/*enabled=*/true);
    objects.back()->path->TakeLockIndex();
    EXPECT_EQ(objects.back()->path->LockIndex(), i + 1);
  }
  // With the limit 4, the first three process, the fourth and fifth copy.
  for (int i = 0; i < 5; ++i) {
    // The indices are 1 to 5, and only 1, 2 and 3 are below 4.
    objects[i]->Run(BUFFER_VALID, 100);
    EXPECT_EQ(objects[i]->processor.calls, i < 3 ? 1 : 0) << i;
  }
  // Unlocking out of order leaves the others' indices alone.
  objects[0]->path->ReleaseLockIndex();
  objects[2]->path->ReleaseLockIndex();
  EXPECT_EQ(objects[0]->path->LockIndex(), -1);
  EXPECT_EQ(objects[1]->path->LockIndex(), 2);
  EXPECT_EQ(objects[4]->path->LockIndex(), 5);
  EXPECT_EQ(LockedCount(), 3);
  objects[0]->path->TakeLockIndex();
  // An index is the locked count just after the object was added, here 3 + 1 = 4. The fourth
  // object still holds 4 as well, so indices are not unique after unlocking out of order.
  EXPECT_EQ(objects[0]->path->LockIndex(), 4);
  // Giving back twice gives back once.
  objects[2]->path->ReleaseLockIndex();
  EXPECT_EQ(LockedCount(), 4);
  // Four objects are still locked at this point. Their destructors have to bring the count back to
  // 0 before TearDown reads it.
  objects.clear();
}

TEST_F(RenderRealTimeTest, AnObjectDestroyedWhileLockedGivesItsIndexBack) {
  {
    Fixture f(2, 2);
    f.path->TakeLockIndex();
    EXPECT_EQ(LockedCount(), 1);
  }
  EXPECT_EQ(LockedCount(), 0);
  // A new object gets index 1 only if the destroyed one really lowered the shared count.
  Fixture g(2, 2);
  g.path->TakeLockIndex();
  EXPECT_EQ(g.path->LockIndex(), 1);
  g.path->ReleaseLockIndex();
}

// ---- Bypass copy ---------------------------------------------------------------

TEST_F(RenderRealTimeTest, BypassCopy) {
  // The rows fix the order of steps. Both counts are first cut to 480, then an output count of 0
  // takes the input count, and only equal counts are copied. Output 100000 against input 441
  // becomes 480 against 441 and gives 480 silent frames; against input 480 the counts match and
  // the samples are copied.
  const struct {
    const char* name;
    UINT32 inChannels, outChannels;
    UINT32 inFrames, outFramesBefore;
    UINT32 outFramesAfter;
    bool copied;
  } cases[] = {
      {"2 to 6", 2, 6, 251, 251, 251, true},
      {"6 to 2", 6, 2, 251, 251, 251, true},
      {"2 to 2, output count 0", 2, 2, 441, 0, 441, true},
      {"count left at another value", 2, 2, 441, 480, 480, false},
      {"count left below the input", 2, 2, 441, 100, 100, false},
      {"count left beyond the buffer", 2, 2, 441, 100000, kMaxFrames, false},
      {"count left beyond the buffer, input of that size", 2, 2, kMaxFrames, 100000, kMaxFrames,
       true},
      {"input count beyond its buffer", 2, 2, 100000, 0, kMaxFrames, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.inChannels, c.outChannels);
    // A guard region past the output buffer shows a write beyond it.
    f.out.resize(f.out.size() + 64, std::numeric_limits<float>::quiet_NaN());
    // Growing the vector may have moved its samples, so the stored address is renewed.
    f.outProp.pBuffer = reinterpret_cast<UINT_PTR>(f.out.data());
    UINT32 outFrames = c.outFramesBefore;
    // Calls the copy directly, so neither buffer flags nor the fade play a part in the result.
    f.path->CopyBypass(f.in.data(), c.inFrames, f.out.data(), &outFrames);
    EXPECT_EQ(outFrames, c.outFramesAfter);
    // Only the channels both sides have are copied. From 2 to 6, channels 2 to 5 become zero; from
    // 6 to 2, input channels 2 to 5 are dropped.
    const UINT32 n = std::min(c.inChannels, c.outChannels);
    const UINT32 written = std::min(c.outFramesAfter, kMaxFrames);
    for (UINT32 fr = 0; fr < kMaxFrames; ++fr) {
      for (UINT32 ch = 0; ch < c.outChannels; ++ch) {
        const float s = f.out[size_t{fr} * c.outChannels + ch];
        // Frames past the resulting count must keep their NaN, even though the buffer has room for
        // them.
        if (fr >= written) {
          ASSERT_TRUE(std::isnan(s)) << fr << "/" << ch;
        } else if (c.copied && ch < n) {
          ASSERT_EQ(s, f.in[size_t{fr} * c.inChannels + ch]) << fr << "/" << ch;
        } else {
          ASSERT_EQ(s, 0.0f) << fr << "/" << ch;
        }
      }
    }
    for (size_t i = size_t{kMaxFrames} * c.outChannels; i < f.out.size(); ++i)
      ASSERT_TRUE(std::isnan(f.out[i]));
  }
}

TEST_F(RenderRealTimeTest, BypassInPlaceLeavesBufferAndCount) {
  Fixture f(2, 2);
  std::vector<float> before = f.in;
  UINT32 outFrames = 0;
  // With the same pointer on both sides the copy does nothing at all. The count stays 0 here,
  // where separate buffers would have made it 441.
  f.path->CopyBypass(f.in.data(), 441, f.in.data(), &outFrames);
  EXPECT_EQ(outFrames, 0u);
  EXPECT_EQ(f.in, before);
}

TEST_F(RenderRealTimeTest, BypassWithoutChannelsIsSilence) {
  Fixture f(2, 2);
  APO_CONNECTION_DESCRIPTOR none{};  // no format: no channels
  APO_CONNECTION_DESCRIPTOR out{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, kMaxFrames, f.outType, 0};
  // Replaces the formats cached by the fixture's constructor. The input side now has 0 channels,
  // so there is nothing to copy although the counts match, and 100 frames * 2 channels = 200
  // samples become zero.
  f.path->CacheFormats(none, out);
  UINT32 outFrames = 100;
  f.path->CopyBypass(f.in.data(), 100, f.out.data(), &outFrames);
  for (UINT32 i = 0; i < 200; ++i) ASSERT_EQ(f.out[i], 0.0f);
  EXPECT_TRUE(std::isnan(f.out[200]));
}

TEST_F(RenderRealTimeTest, CachedFormatsAreCopiesOfTheirSize) {
  WAVEFORMATEX plain{};
  plain.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  plain.nChannels = 6;
  plain.nSamplesPerSec = 44100;
  plain.wBitsPerSample = 32;
  IAudioMediaType* plainType = nullptr;
  ASSERT_EQ(CreateAudioMediaType(&plain, sizeof(plain), &plainType), S_OK);
  Fixture f(2, 2);
  APO_CONNECTION_DESCRIPTOR in{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, kMaxFrames, plainType, 0};
  APO_CONNECTION_DESCRIPTOR out{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, kMaxFrames, f.outType, 0};
  // The constructor has already cached an extensible format in the same place. The null SubFormat
  // checked below therefore also shows that nothing of the earlier format remains behind the
  // shorter one.
  f.path->CacheFormats(in, out);
  EXPECT_EQ(f.path->InputFormat().Format.nChannels, 6);
  EXPECT_EQ(f.path->InputFormat().Format.nSamplesPerSec, 44100u);
  EXPECT_EQ(f.path->InputFormat().SubFormat, GUID_NULL);  // only the 18 bytes
  EXPECT_EQ(f.path->OutputFormat().SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  plainType->Release();
}

// ---- Capacities cached at lock ---------------------------------------------------

// A process manager that reads every input frame it is given and writes
// every output frame it is given room for, and records the largest counts.
class FillingProcessor final : public ZNTAPOProcessManager {
 public:
  // Leaves *outFrames as it was, so the count reported afterwards is the room the path offered.
  void Process(const float* in, UINT32* inFrames, float* out,
               UINT32* outFrames) ZNT_REALTIME override {
    maxIn = std::max(maxIn, *inFrames);
    maxRoom = std::max(maxRoom, *outFrames);
    float sum = 0.0f;
    for (size_t i = 0; i < size_t{*inFrames} * inChannels; ++i) sum += in[i];
    // Storing the sum gives the reads a use, but no test compares it. On the processing roads it
    // is maxIn that shows too large an input count.
    inputSum = sum;
    for (size_t i = 0; i < size_t{*outFrames} * outChannels; ++i) out[i] = 0.5f;
  }
  UINT32 inChannels = 2, outChannels = 2;
  UINT32 maxIn = 0, maxRoom = 0;
  float inputSum = 0.0f;
};

// A buffer of `frames` frames with guard frames on both sides, whose bit
// pattern (a finite value, so that scaling it changes it) shows any write
// into them and, copied to the output, any read.
class GuardedBuffer {
 public:
  static constexpr size_t kGuardFrames = 64;
  // Guards are counted in frames, so their size grows with the channels. For 12 frames of 2
  // channels the vector holds (12 + 128) * 2 = 280 samples, with 128 guards at each end. channels_
  // is declared before samples_, the order in which they are initialised.
  GuardedBuffer(UINT32 frames, UINT32 channels, float fill)
      : channels_(channels), samples_((frames + 2 * kGuardFrames) * size_t{channels}, fill) {
    for (size_t i = 0; i < kGuardFrames * channels; ++i) {
      samples_[i] = Guard();
      samples_[samples_.size() - 1 - i] = Guard();
    }
  }
  // Skips the leading guards, so callers see a buffer of just the requested frames.
  float* Data() { return samples_.data() + kGuardFrames * channels_; }
  static float Guard() { return std::bit_cast<float>(0x4B3EBEEFu); }
  // Compares bit patterns, so a guard that has been scaled or rounded even slightly no longer
  // counts as one.
  static bool IsGuard(float s) { return std::bit_cast<uint32_t>(s) == 0x4B3EBEEFu; }
  bool GuardsIntact() const {
    for (size_t i = 0; i < kGuardFrames * channels_; ++i) {
      if (!IsGuard(samples_[i]) || !IsGuard(samples_[samples_.size() - 1 - i])) return false;
    }
    return true;
  }

 private:
  UINT32 channels_;
  std::vector<float> samples_;
};

TEST_F(RenderRealTimeTest, NoRoadReadsOrWritesBeyondTheCapacitiesCachedAtLock) {
  constexpr UINT32 kCapacity = 12;  // below the 20 frames of the fade-in
  constexpr UINT32 kStale = 480;    // a count an earlier, larger period left
  enum class Road { kCopy, kProcess, kCopyInPlace, kProcessInPlace };
  const Road roads[] = {Road::kCopy, Road::kProcess, Road::kCopyInPlace, Road::kProcessInPlace};
  const APO_BUFFER_FLAGS flagsList[] = {BUFFER_SILENT, BUFFER_VALID,
                                        static_cast<APO_BUFFER_FLAGS>(0xFFFFFFFF)};
  // Covers an empty buffer, partly filled ones, exactly the capacity, a little more, and far more.
  // Input and output counts vary independently, which gives 36 pairs for each road and flag.
  const UINT32 counts[] = {0, 1, 7, kCapacity, kCapacity + 3, kStale};
  IAudioMediaType* type = nullptr;
  const WAVEFORMATEXTENSIBLE wave = platform::FloatFormat(2, 48000);
  ASSERT_EQ(CreateAudioMediaType(&wave.Format, sizeof(wave), &type), S_OK);
  for (const Road road : roads) {
    for (const APO_BUFFER_FLAGS flags : flagsList) {
      for (const UINT32 inCount : counts) {
        for (const UINT32 outCount : counts) {
          SCOPED_TRACE(testing::Message() << "road " << static_cast<int>(road) << " flags "
                                          << flags << " in " << inCount << " out " << outCount);
          const bool inPlace = road == Road::kCopyInPlace || road == Road::kProcessInPlace;
          const bool process = road == Road::kProcess || road == Road::kProcessInPlace;
          FillingProcessor processor;
          ZNTAPORenderRealTime path(&processor);
          APO_CONNECTION_DESCRIPTOR desc{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, kCapacity, type, 0};
          path.CacheFormats(desc, desc);
          path.SetEnabled(process);
          path.TakeLockIndex();
          GuardedBuffer input(kCapacity, 2, 0.75f);
          GuardedBuffer output(kCapacity, 2, 1.0f);
          float* inSamples = input.Data();
          // In place, both connections share one address. The separate output buffer is then
          // unused, but its guards are still checked.
          float* outSamples = inPlace ? inSamples : output.Data();
          APO_CONNECTION_PROPERTY inProp{reinterpret_cast<UINT_PTR>(inSamples), 0, BUFFER_SILENT,
                                         0};
          APO_CONNECTION_PROPERTY outProp{reinterpret_cast<UINT_PTR>(outSamples), 0,
                                          BUFFER_VALID, 0};
          APO_CONNECTION_PROPERTY* ins[1] = {&inProp};
          APO_CONNECTION_PROPERTY* outs[1] = {&outProp};
          // A silent buffer arms the fade-in, then two buffers of the row
          // follow, each with the output count left at the row's value.
          for (const APO_BUFFER_FLAGS step : {BUFFER_SILENT, flags, flags}) {
            inProp.u32BufferFlags = step;
            inProp.u32ValidFrameCount = inCount;
            // Set again before each call, because the call before may have replaced it.
            outProp.u32ValidFrameCount = outCount;
            path.APOProcess(1, ins, 1, outs);
            ASSERT_TRUE(input.GuardsIntact());
            ASSERT_TRUE(output.GuardsIntact());
            if (step == BUFFER_SILENT || step == BUFFER_VALID) {
              EXPECT_LE(outProp.u32ValidFrameCount, kCapacity);
            } else {
              EXPECT_EQ(outProp.u32ValidFrameCount, outCount);  // not touched
            }
            // The copy roads would carry a guard into the output if they read past the input, so a
            // guard found here reveals a read that left the guards themselves intact.
            for (UINT32 i = 0; i < kCapacity * 2; ++i)
              ASSERT_FALSE(GuardedBuffer::IsGuard(outSamples[i])) << "a guard was read, " << i;
          }
          EXPECT_LE(processor.maxIn, kCapacity);
          EXPECT_LE(processor.maxRoom, kCapacity);
          EXPECT_LE(path.FadePosition(), ZNTAPORenderRealTime::kFadeFrames);
          path.ReleaseLockIndex();
        }
      }
    }
  }
  type->Release();
}

// With buffers shorter than the fade, each call fades what its buffer holds
// and the ramp goes on in the next one.
TEST_F(RenderRealTimeTest, TheRampGoesOnAcrossBuffersShorterThanTheFade) {
  constexpr UINT32 kCapacity = 12;
  // All three starting counts end at 12: 0 takes the input count, 12 already matches, and 480 is
  // first cut to the capacity.
  for (const UINT32 outCountLeft : {0u, kCapacity, 480u}) {
    SCOPED_TRACE(outCountLeft);
    RecordingProcessor processor;
    ZNTAPORenderRealTime path(&processor);
    IAudioMediaType* type = nullptr;
    const WAVEFORMATEXTENSIBLE wave = platform::FloatFormat(2, 48000);
    ASSERT_EQ(CreateAudioMediaType(&wave.Format, sizeof(wave), &type), S_OK);
    APO_CONNECTION_DESCRIPTOR desc{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, kCapacity, type, 0};
    path.CacheFormats(desc, desc);
    // Input of ones makes each output sample equal to its gain, so the ramp can be read straight
    // from the buffer.
    GuardedBuffer input(kCapacity, 2, 1.0f);
    GuardedBuffer output(kCapacity, 2, 0.0f);
    APO_CONNECTION_PROPERTY inProp{reinterpret_cast<UINT_PTR>(input.Data()), kCapacity,
                                   BUFFER_SILENT, 0};
    APO_CONNECTION_PROPERTY outProp{reinterpret_cast<UINT_PTR>(output.Data()), 0, BUFFER_VALID,
                                    0};
    APO_CONNECTION_PROPERTY* ins[1] = {&inProp};
    APO_CONNECTION_PROPERTY* outs[1] = {&outProp};
    // The silent buffer sets the fade position to 0; without it the valid ones below would be
    // copied at full level.
    path.APOProcess(1, ins, 1, outs);
    inProp.u32BufferFlags = BUFFER_VALID;
    UINT32 p = 0;
    for (int buffer = 0; buffer < 3; ++buffer) {
      outProp.u32ValidFrameCount = outCountLeft;
      path.APOProcess(1, ins, 1, outs);
      ASSERT_TRUE(output.GuardsIntact());
      ASSERT_EQ(outProp.u32ValidFrameCount, kCapacity);
      // The first buffer ends with gain (11/20)^2 = 0.3025 and the second goes on with (12/20)^2 =
      // 0.36, reaching 1 at its frame 8. The position reads 12, 20 and 20 after the three buffers.
      for (UINT32 f = 0; f < kCapacity; ++f, ++p) {
        const float gain = p < 20 ? powf(static_cast<float>(p) / 20.0f, 2.0f) : 1.0f;
        ASSERT_EQ(output.Data()[f * 2], gain) << "buffer " << buffer << " frame " << f;
      }
      EXPECT_EQ(path.FadeLength(), 20u);
      EXPECT_EQ(path.FadePosition(), std::min(p, 20u));
    }
    type->Release();
  }
}

// ---- The limit read at load ----------------------------------------------------

// Loads the probe, whose static initialiser reads the limit, and exits with it.
ZNT_CHILD_ROLE(LoadBypassProbe) {
  WCHAR self[4096];
  const DWORD n = GetModuleFileNameW(nullptr, self, 4096);
  ZNTWString path(self, n);
  // Keeps the directory with its trailing backslash, so the probe has to lie beside the test
  // program.
  path.resize(path.rfind(u'\\') + 1);
  path += u"bypassprobe.dll";
  HMODULE probe = LoadLibraryW(path.c_str());
  // The codes 100 and 101 lie outside the limits in the table, so a failed load or lookup cannot
  // pass for a limit that was read.
  if (probe == nullptr) return 100;
  auto read = reinterpret_cast<int (*)()>(GetProcAddress(probe, "ZntProbeBypassCount"));
  return read != nullptr ? read() : 101;
}

TEST(BypassCountAtLoad, IsReadByTheStaticInitialiserBeforeTheCodeRuns) {
  // The values of a wrong type hold 5, which would be within range. If one of them were accepted
  // the probe would report 5, so a result of 4 shows that the type was refused.
  const DWORD five = 5;
  const uint64_t fiveWide = 5;
  // Limits 0 and 9 are taken as they are; 10 and above fall back to the default of 4. A row
  // without a key or without a value gives 4 as well.
  const struct {
    const char* name;
    bool key;
    DWORD type;
    const void* data;
    DWORD size;
    int limit;
  } cases[] = {
      {"no key", false, 0, nullptr, 0, 4},
      {"no value", true, REG_NONE, nullptr, 0, 4},
      {"0", true, REG_DWORD, "\0\0\0\0", 4, 0},
      {"9", true, REG_DWORD, "\x09\0\0\0", 4, 9},
      {"10", true, REG_DWORD, "\x0A\0\0\0", 4, 4},
      {"0xFFFFFFFF", true, REG_DWORD, "\xFF\xFF\xFF\xFF", 4, 4},
      {"text", true, REG_SZ, u"5", 4, 4},
      {"binary of a DWORD", true, REG_BINARY, &five, 4, 4},
      {"quad word", true, REG_QWORD, &fiveWide, 8, 4},
      // A REG_DWORD without its four bytes holds no number.
      {"empty DWORD", true, REG_DWORD, "", 0, 4},
      {"two-byte DWORD", true, REG_DWORD, "\x05\0", 2, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous row wrote, so that "no key" and "no value" really find nothing.
    // The result is not checked because the tree may not exist.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\QLM");
    if (c.key) {
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\QLM\\QLM Marlo", 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &key, nullptr),
                ERROR_SUCCESS);
      // A null data pointer leaves the key without the value, which is a different case from
      // having no key.
      if (c.data != nullptr) {
        ASSERT_EQ(RegSetValueExW(key, u"BypassCount", 0, c.type, static_cast<const BYTE*>(c.data),
                                 c.size),
                  ERROR_SUCCESS);
      }
      RegCloseKey(key);
    }
    // A static initialiser runs once per load, so each row gets a fresh process, started only
    // after the registry is set up. The limit comes back as the exit code.
    auto child = znt::testing::ChildProcess::Start("LoadBypassProbe");
    EXPECT_EQ(child.Wait(), c.limit);
  }
}

}  // namespace
