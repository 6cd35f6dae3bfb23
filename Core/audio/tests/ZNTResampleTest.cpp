// ZNT_TEST_REALTIME
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "Core/audio/CMediaBuffer.h"
#include "Core/audio/DmoResampler.h"
#include "Core/audio/ZNTAudioDataFloat.h"
#include "Core/audio/ZNTAudioProcessResampleChain.h"
#include "Core/audio/ZNTResampleHandler.h"
#include "Core/audio/testing/ZNTAudioTestData.h"
#include "Platform/dmo/ResamplerMediaObject.h"
#include "Platform/testing/ComApartment.h"

namespace {

// The test thread plays the audio engine's, which is in the multithreaded
// COM apartment.
const ::testing::Environment* const kEngineApartment =
    ::testing::AddGlobalTestEnvironment(new znt::testing::EngineApartment);

using znt::testing::ReadSamples;

// One 16-byte buffer goes through the whole test on the single reference from Create, so the steps
// depend on each other: the length table leaves 8 bytes set, and the reference counts at the end
// hold only if every QueryInterface before them was paired with a Release.
TEST(CMediaBufferTest, Interface) {
  EXPECT_EQ(CMediaBuffer::Create(16, nullptr), E_POINTER);
  IMediaBuffer* buffer = nullptr;
  ASSERT_EQ(CMediaBuffer::Create(16, &buffer), S_OK);
  BYTE* data = nullptr;
  DWORD length = 99;
  EXPECT_EQ(buffer->GetBufferAndLength(&data, &length), S_OK);
  EXPECT_NE(data, nullptr);
  EXPECT_EQ(length, 0u);
  DWORD maxLength = 0;
  EXPECT_EQ(buffer->GetMaxLength(&maxLength), S_OK);
  EXPECT_EQ(maxLength, 16u);
  EXPECT_EQ(buffer->GetMaxLength(nullptr), E_POINTER);

  // The rows run in order on the same buffer, so a refused length must leave the one set before
  // it. 17 is over the maximum and leaves 16, and 0xFFFFFFFF leaves the 8 of the row before.
  struct Case {
    DWORD length;
    HRESULT expected;
    DWORD lengthAfter;
  } lengths[] = {{16, S_OK, 16}, {17, E_INVALIDARG, 16}, {0, S_OK, 0}, {8, S_OK, 8}, {0xFFFFFFFFu, E_INVALIDARG, 8}};
  for (const Case& c : lengths) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(buffer->SetLength(c.length), c.expected);
    EXPECT_EQ(buffer->GetBufferAndLength(nullptr, &length), S_OK);
    EXPECT_EQ(length, c.lengthAfter);
  }
  // Either out pointer may be null on its own, which lets a caller ask for just the bytes or just
  // the length. Both null is E_POINTER.
  BYTE* only = nullptr;
  EXPECT_EQ(buffer->GetBufferAndLength(&only, nullptr), S_OK);
  EXPECT_EQ(only, data);
  EXPECT_EQ(buffer->GetBufferAndLength(nullptr, nullptr), E_POINTER);

  struct Query {
    IID iid;
    HRESULT expected;
  } queries[] = {{IID_IUnknown, S_OK}, {IID_IMediaBuffer, S_OK}, {IID_IMediaObject, E_NOINTERFACE}};
  for (const Query& q : queries) {
    // Starts as a non-null address, so that the E_NOINTERFACE row shows QueryInterface clearing
    // the pointer and not merely leaving it alone.
    void* object = &length;
    EXPECT_EQ(buffer->QueryInterface(q.iid, &object), q.expected);
    if (q.expected == S_OK) {
      EXPECT_EQ(object, buffer);
      // A successful QueryInterface took a reference. Giving it back must leave the one from
      // Create, hence 1.
      EXPECT_EQ(buffer->Release(), 1u);
    } else {
      EXPECT_EQ(object, nullptr);
    }
  }
  EXPECT_EQ(buffer->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(buffer->AddRef(), 2u);
  EXPECT_EQ(buffer->Release(), 1u);
  EXPECT_EQ(buffer->Release(), 0u);
}

// Recycle takes the held buffer through the pointer and puts the buffer to use next in its place.
// Whichever way it goes, the caller ends up with one reference to an empty buffer whose maximum is
// the wanted size.
TEST(CMediaBufferTest, RecycleReusesOnlyAnUnsharedBufferThatFits) {
  EXPECT_EQ(CMediaBuffer::Recycle(16, nullptr), E_POINTER);
  struct Case {
    const char* name;
    uint32_t heldMax;  // 0: nothing held
    bool shared;
    uint32_t wanted;
    bool reused;
  } cases[] = {
      {"nothing held", 0, false, 8, false},     {"unshared, room to spare", 16, false, 8, true},
      {"unshared, exactly", 16, false, 16, true}, {"unshared, too small", 16, false, 17, false},
      {"shared with the object", 16, true, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CMediaBuffer* buffer = nullptr;
    if (c.heldMax != 0) {
      IMediaBuffer* created = nullptr;
      ASSERT_EQ(CMediaBuffer::Create(c.heldMax, &created), S_OK);
      BYTE* bytes = nullptr;
      created->GetBufferAndLength(&bytes, nullptr);
      // The pattern and the full length give both outcomes something to show: a reused buffer must
      // come back with length 0, and a shared one must still have its old length and last byte.
      std::memset(bytes, 0xAB, c.heldMax);
      created->SetLength(c.heldMax);
      buffer = static_cast<CMediaBuffer*>(created);
    }
    CMediaBuffer* const old = buffer;
    // Plays the part of a media object that still holds the buffer. With a count of 2 the buffer
    // may not be reused even though 8 bytes would fit in its 16.
    if (c.shared) old->AddRef();
    ASSERT_EQ(CMediaBuffer::Recycle(c.wanted, &buffer), S_OK);
    ASSERT_NE(buffer, nullptr);
    // A new buffer may land where a released one was: only a reuse is told
    // by the address; a new one shows in its maximum length below.
    if (c.reused) EXPECT_EQ(buffer, old);
    DWORD maxLength = 0, length = 99;
    EXPECT_EQ(buffer->GetMaxLength(&maxLength), S_OK);
    // The maximum is the wanted size and not the size of the storage: a 16-byte buffer reused for
    // 8 bytes reports 8.
    EXPECT_EQ(maxLength, c.wanted);
    EXPECT_EQ(buffer->GetBufferAndLength(nullptr, &length), S_OK);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(buffer->AddRef(), 2u);  // the caller's reference only
    buffer->Release();
    if (c.shared) {
      // The other holder keeps the old buffer as it was.
      BYTE* bytes = nullptr;
      EXPECT_EQ(old->GetBufferAndLength(&bytes, &length), S_OK);
      EXPECT_EQ(length, c.heldMax);
      EXPECT_EQ(bytes[c.heldMax - 1], 0xAB);
      // Recycle gave up the caller's reference to the shared buffer, so the one added above is the
      // last and its release ends the buffer.
      EXPECT_EQ(old->Release(), 0u);
    }
    EXPECT_EQ(buffer->Release(), 0u);
  }
}

// A media object standing in for the resampler, to watch what the record
// asks of it and to make it misbehave. Registered in place of the real class
// for one test.
struct FakeBehaviour {
  // These three are returned as they stand by the matching calls of the fake. The defaults give an
  // object that accepts everything.
  HRESULT setType = S_OK;
  HRESULT processInput = S_OK;
  HRESULT processOutput = S_OK;
  // When false, GetInputStatus reports that no data is accepted, even with nothing held.
  bool acceptInput = true;
  bool echoInput = true;  // output repeats the held input, as far as it fits
  bool keepUsedInput = false;  // keeps a reference to the last used input, yet accepts more
};
struct FakeLog {
  // One entry for each call that sets a type, refused ones included, because the fake logs before
  // it returns its result.
  std::vector<WAVEFORMATEXTENSIBLE> inputFormats, outputFormats;
  // Shallow copies: their pbFormat still points at the caller's memory, so the tests read the
  // formats from the two lists above and from these only the plain fields.
  std::vector<DMO_MEDIA_TYPE> types;
  int created = 0;
  int freed = 0;
  // Sums the length of each buffer offered to ProcessInput, including those the fake then refuses.
  uint64_t inputBytes = 0;
  std::vector<float> keptInput;  // the kept buffer's samples when the next input came
};
// Globals, because CreateFake has no parameter through which a test could hand in its settings.
// The fixture resets both before each test.
FakeBehaviour g_behaviour;
FakeLog g_log;

// A one-slot converter: ProcessInput parks a buffer in held_, and ProcessOutput copies it out and
// lets it go or moves it to kept_. Each of the two pointers owns one reference, and the object
// deletes itself when its own count reaches zero.
class FakeMediaObject final : public IMediaObject {
 public:
  // Hands itself out for whatever interface is asked, so a test with the fake says nothing about
  // which interface ids are requested.
  HRESULT QueryInterface(REFIID iid, void** object) override {
    *object = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is copied first because refs_ is gone once the object has deleted itself.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT SetInputType(DWORD, const DMO_MEDIA_TYPE* type, DWORD) override {
    return Record(type, &g_log.inputFormats);
  }
  HRESULT SetOutputType(DWORD, const DMO_MEDIA_TYPE* type, DWORD) override {
    return Record(type, &g_log.outputFormats);
  }
  HRESULT AllocateStreamingResources() override { return S_OK; }
  HRESULT FreeStreamingResources() override {
    ++g_log.freed;
    Drop();
    return S_OK;
  }
  // There is room for one input only. Accepting a second while held_ is set would overwrite the
  // pointer and lose its reference.
  HRESULT GetInputStatus(DWORD, DWORD* flags) ZNT_REALTIME override {
    *flags = g_behaviour.acceptInput && held_ == nullptr ? DMO_INPUT_STATUSF_ACCEPT_DATA : 0;
    return S_OK;
  }
  HRESULT ProcessInput(DWORD, IMediaBuffer* buffer, DWORD, REFERENCE_TIME, REFERENCE_TIME) ZNT_REALTIME override {
    DWORD length = 0;
    buffer->GetBufferAndLength(nullptr, &length);
    g_log.inputBytes += length;
    // By now the caller has filled the buffer for this pass. If it had reused the one still kept
    // here, this snapshot would show the new samples in place of the old ones.
    if (kept_ != nullptr) {
      BYTE* bytes = nullptr;
      DWORD keptLength = 0;
      kept_->GetBufferAndLength(&bytes, &keptLength);
      const auto* samples = reinterpret_cast<const float*>(bytes);
      g_log.keptInput.assign(samples, samples + keptLength / 4);
    }
    // Returning before the buffer is held leaves nothing to echo, so a following ProcessOutput
    // gives S_FALSE and no samples.
    if (g_behaviour.processInput != S_OK) return g_behaviour.processInput;
    // The reference keeps the bytes alive after the call returns, and it also marks the buffer as
    // shared for whoever wants to reuse it.
    buffer->AddRef();
    held_ = buffer;
    return S_OK;
  }
  HRESULT ProcessOutput(DWORD, DWORD, DMO_OUTPUT_DATA_BUFFER* buffers, DWORD*) ZNT_REALTIME override {
    if (g_behaviour.processOutput != S_OK) return g_behaviour.processOutput;
    if (held_ == nullptr || !g_behaviour.echoInput) return S_FALSE;
    BYTE *in = nullptr, *out = nullptr;
    DWORD inLength = 0, outMax = 0;
    held_->GetBufferAndLength(&in, &inLength);
    buffers[0].pBuffer->GetBufferAndLength(&out, nullptr);
    buffers[0].pBuffer->GetMaxLength(&outMax);
    // Copies no more than the output has room for. The rest of the input is not carried over: 16
    // bytes into room for 8 give 8 bytes, and the held buffer is let go all the same.
    const DWORD n = std::min(inLength, outMax);
    std::memcpy(out, in, n);
    buffers[0].pBuffer->SetLength(n);
    // The reference moves from held_ to kept_ without a change of count. Clearing held_ makes
    // GetInputStatus accept again while the used buffer is still referenced, which is the
    // situation the input reuse has to cope with.
    if (g_behaviour.keepUsedInput) {
      if (kept_ != nullptr) kept_->Release();
      kept_ = held_;
      held_ = nullptr;
    } else {
      Drop();
    }
    // S_FALSE is a success code that tells the caller no output was produced.
    return n != 0 ? S_OK : S_FALSE;
  }

 private:
  // Private, so the object can end only through Release and not on the stack or by a delete from
  // outside.
  ~FakeMediaObject() { Drop(); }
  void Drop() {
    if (held_) held_->Release();
    if (kept_) kept_->Release();
    held_ = nullptr;
    kept_ = nullptr;
  }
  HRESULT Record(const DMO_MEDIA_TYPE* type, std::vector<WAVEFORMATEXTENSIBLE>* formats) {
    // Starts zeroed and takes at most its own size, so a format block shorter than the extensible
    // one leaves the remaining fields at zero. The copy is needed because the caller's block may
    // not outlive the call.
    WAVEFORMATEXTENSIBLE format{};
    std::memcpy(&format, type->pbFormat, std::min<size_t>(type->cbFormat, sizeof(format)));
    formats->push_back(format);
    g_log.types.push_back(*type);
    return g_behaviour.setType;
  }
  // Starts at 1, the creator's reference: CreateFake passes the new object on without an AddRef.
  ULONG refs_ = 1;
  IMediaBuffer* held_ = nullptr;
  IMediaBuffer* kept_ = nullptr;
};

// Takes the place of the real class factory. The count lets tests tell an object set up again from
// one created anew.
HRESULT CreateFake(IUnknown*, REFIID iid, void** object) {
  ++g_log.created;
  *object = new FakeMediaObject;
  return S_OK;
}

// Swaps the registered resampler class for the fake and puts the real one back afterwards. Without
// the second half, the tests below that use the real conversion would get the fake, depending on
// the order they run in.
class FakeResamplerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Reset here and not in TearDown, so a test starts from the defaults even if an earlier one
    // stopped at a failed assertion.
    g_behaviour = {};
    g_log = {};
    // The object records on the audio path: room up front, so that it does
    // not allocate there.
    g_log.keptInput.reserve(1 << 16);
    platform::RegisterComClass(CLSID_CResamplerMediaObject, CreateFake);
  }
  void TearDown() override {
    platform::RegisterComClass(CLSID_CResamplerMediaObject, platform::CreateResamplerMediaObject);
  }
};

// Mono and stereo go out as plain float formats with the extensible fields left at zero. Six
// channels need the extensible form: 22 extra bytes, 32 valid bits and the mask 0x3F, which has
// one bit set for each of the six channels.
TEST_F(FakeResamplerTest, MediaTypesFollowTheChannelCount) {
  struct Case {
    uint32_t channels;
    WORD tag, cbSize, validBits;
    DWORD mask;
    GUID subFormat;
  } cases[] = {
      {1, WAVE_FORMAT_IEEE_FLOAT, 0, 0, 0, GUID_NULL},
      {2, WAVE_FORMAT_IEEE_FLOAT, 0, 0, 0, GUID_NULL},
      {6, WAVE_FORMAT_EXTENSIBLE, 22, 32, 0x3F, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    // Clears the log between rows, so that the sizes of 1 below count the calls of this row's Init
    // alone.
    g_log = {};
    DmoResampler r;
    r.inputRate = 48000;
    r.outputRate = 44100;
    ASSERT_TRUE(r.Init(c.channels));
    ASSERT_EQ(g_log.inputFormats.size(), 1u);
    ASSERT_EQ(g_log.outputFormats.size(), 1u);
    for (const DMO_MEDIA_TYPE& t : g_log.types) {
      EXPECT_EQ(t.majortype, MEDIATYPE_Audio);
      EXPECT_EQ(t.subtype, MEDIASUBTYPE_PCM);
      EXPECT_EQ(t.bFixedSizeSamples, TRUE);
      EXPECT_EQ(t.bTemporalCompression, FALSE);
      EXPECT_EQ(t.lSampleSize, c.channels * 4);
      EXPECT_EQ(t.formattype, FORMAT_WaveFormatEx);
      EXPECT_EQ(t.pUnk, nullptr);
      // 40 is the size of the whole extensible structure, 18 bytes of base format and 22 of
      // extension. It is passed for the plain formats too, where cbSize 0 marks the extension as
      // unused.
      EXPECT_EQ(t.cbFormat, 40u);
    }
    // The first side is the input at 48000, the second the output at 44100. Apart from the rate
    // both must be the same: stereo at 44100 has blocks of 8 bytes and 352800 bytes a second.
    for (int side = 0; side < 2; ++side) {
      const WAVEFORMATEXTENSIBLE& f = side == 0 ? g_log.inputFormats[0] : g_log.outputFormats[0];
      const DWORD rate = side == 0 ? 48000 : 44100;
      EXPECT_EQ(f.Format.wFormatTag, c.tag);
      EXPECT_EQ(f.Format.nChannels, c.channels);
      EXPECT_EQ(f.Format.nSamplesPerSec, rate);
      EXPECT_EQ(f.Format.wBitsPerSample, 32);
      EXPECT_EQ(f.Format.nBlockAlign, c.channels * 4);
      EXPECT_EQ(f.Format.nAvgBytesPerSec, c.channels * 4 * rate);
      EXPECT_EQ(f.Format.cbSize, c.cbSize);
      EXPECT_EQ(f.wValidBitsPerSample, c.validBits);
      EXPECT_EQ(f.dwChannelMask, c.mask);
      EXPECT_EQ(f.SubFormat, c.subFormat);
    }
    r.Release();
    EXPECT_EQ(r.resampler, nullptr);
  }
}

// A refused type makes Init let go of the object it has just created, so the next Init has to
// create a second one. The third Init finds an object in place and the count stays at 2.
TEST_F(FakeResamplerTest, RefusedTypeReleasesTheObject) {
  g_behaviour.setType = DMO_E_TYPE_NOT_ACCEPTED;
  DmoResampler r;
  r.inputRate = 48000;
  r.outputRate = 44100;
  EXPECT_FALSE(r.Init(2));
  EXPECT_EQ(r.resampler, nullptr);
  g_behaviour.setType = S_OK;
  EXPECT_TRUE(r.Init(2));
  EXPECT_EQ(g_log.created, 2);
  EXPECT_TRUE(r.Init(2));  // an object that is there is set up again, not re-created
  EXPECT_EQ(g_log.created, 2);
  r.Release();
}

// Step takes the available input and the output room in its two counts and returns in them what
// was used and made. A failed or empty input still counts as consumed, while a failed output fails
// the step as a whole.
TEST_F(FakeResamplerTest, StepResults) {
  struct Case {
    const char* name;
    FakeBehaviour behaviour;
    bool result;
    uint32_t consumed, produced;
  } cases[] = {
      {"echo", {}, true, 4, 4},
      {"input gives S_FALSE", {.processInput = S_FALSE}, true, 4, 0},
      {"input fails, output goes on", {.processInput = E_FAIL}, true, 4, 0},
      {"output fails", {.processOutput = E_FAIL}, false, 4, 6},
      {"not accepting, nothing held", {.acceptInput = false}, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_behaviour = c.behaviour;
    DmoResampler r;
    r.inputRate = 48000;
    r.outputRate = 44100;
    ASSERT_TRUE(r.Init(1));
    const float in[] = {1, 2, 3, 4};
    float out[6] = {};
    // Offers four frames and room for six, so the echo row can show that produced is cut down to
    // the four really written.
    uint32_t consumed = 4, produced = 6;
    EXPECT_EQ(r.Step(in, &consumed, out, &produced), c.result);
    // On failure the counts are not compared, so the 4 and 6 in the row for a failing output put
    // no demand on Step.
    if (c.result) {
      EXPECT_EQ(consumed, c.consumed);
      EXPECT_EQ(produced, c.produced);
    }
    r.Release();
  }
  // The rates are set but Init has not run, and Step must refuse and not go looking for an object.
  DmoResampler none;
  none.inputRate = 48000;
  none.outputRate = 44100;
  const float in[] = {1};
  float out[1];
  uint32_t consumed = 1, produced = 1;
  EXPECT_FALSE(none.Step(in, &consumed, out, &produced));
}

// The record reuses its input buffer from pass to pass, but never while the
// object still holds it: the samples the object kept stay as they were.
TEST_F(FakeResamplerTest, InputStillHeldByTheObjectIsNotOverwritten) {
  g_behaviour.keepUsedInput = true;
  DmoResampler r;
  r.inputRate = 48000;
  r.outputRate = 44100;
  ASSERT_TRUE(r.Init(1));
  const std::vector<float> inputs[] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Filled with a value that no input has, so frames left unwritten would show in the
    // comparison.
    std::vector<float> out(4, -1.0f);
    uint32_t consumed = 4, produced = 4;
    ASSERT_TRUE(r.Step(inputs[i].data(), &consumed, out.data(), &produced));
    EXPECT_EQ(out, inputs[i]);
    // The fake takes its snapshot when the next input arrives: pass 1 sees the 1, 2, 3, 4 kept
    // from pass 0. On pass 0 nothing has been kept, so there is nothing to compare.
    if (i != 0) EXPECT_EQ(g_log.keptInput, inputs[i - 1]);
  }
  r.Release();
}

TEST_F(FakeResamplerTest, HandlerEndsAConversionThatMakesNoProgress) {
  ZNTResampleHandler handler;
  ASSERT_TRUE(handler.Configure(48000, 44100, 2));
  // Switched off only after Configure, so that the priming runs as usual. From here on a step
  // neither consumes nor produces, and Process has to notice this and return, or it would loop for
  // ever.
  g_behaviour.acceptInput = false;
  ZNTAudioDataFloat input, output;
  input.Init(480, 2, 48000);
  output.SetSampleRate(44100);
  EXPECT_TRUE(handler.Process(&input, &output));
  EXPECT_EQ(output.GetFrameCount(), 0u);
  EXPECT_EQ(output.GetChannelCount(), 2u);
}

// 10 ms at 48000 Hz are 480 frames, which for two float channels make 3840 bytes. A second
// Configure with the same values feeds them again, 7680 in all, but keeps the object and does not
// set its types again.
TEST_F(FakeResamplerTest, ConfigurePrimesWithTenMillisecondsEveryTime) {
  ZNTResampleHandler handler;
  ASSERT_TRUE(handler.Configure(48000, 44100, 2));
  EXPECT_EQ(g_log.inputBytes, 480u * 2 * 4);
  const IMediaObject* first = handler.GetResampler().resampler;
  ASSERT_TRUE(handler.Configure(48000, 44100, 2));
  EXPECT_EQ(g_log.created, 1);
  EXPECT_EQ(handler.GetResampler().resampler, first);
  EXPECT_EQ(g_log.inputFormats.size(), 1u);  // types set once
  EXPECT_EQ(g_log.inputBytes, 2u * 480 * 2 * 4);
}

// A refusal clears all three values, even those that were valid by themselves, and the same
// handler must then accept a proper configuration.
TEST(ZNTResampleHandlerTest, RefusedRateZeroesTheRecordUntilAValidConfigure) {
  struct Case {
    uint32_t inputRate, outputRate, channels;
  } refused[] = {{0, 44100, 2}, {48000, 0, 2}, {48000, 44100, 0}, {0, 0, 2}, {48000, 1000000, 2}};
  for (const Case& c : refused) {
    SCOPED_TRACE(testing::Message() << c.inputRate << " " << c.outputRate << " " << c.channels);
    ZNTResampleHandler handler;
    EXPECT_FALSE(handler.Configure(c.inputRate, c.outputRate, c.channels));
    EXPECT_EQ(handler.GetResampler().inputRate, 0u);
    EXPECT_EQ(handler.GetResampler().outputRate, 0u);
    EXPECT_EQ(handler.GetResampler().channels, 0u);
    EXPECT_TRUE(handler.Configure(48000, 44100, 2));
    EXPECT_EQ(handler.GetResampler().inputRate, 48000u);
  }
}

// A change of channel count sets the same resampler up again: the set-up
// succeeds at the first try and the conversion then has the new count.
TEST(ZNTResampleHandlerTest, ChannelCountChangeSetsTheSameResamplerUp) {
  // Begins with the count already configured, so the first pass checks a Configure without change.
  // Later steps go back and forth between the counts with a plain format and six channels, which
  // need the extensible one.
  const uint32_t sequence[] = {2, 6, 2, 1, 6, 1};
  ZNTResampleHandler handler;
  ASSERT_TRUE(handler.Configure(48000, 44100, sequence[0]));
  const IMediaObject* object = handler.GetResampler().resampler;
  for (uint32_t channels : sequence) {
    SCOPED_TRACE(channels);
    ASSERT_TRUE(handler.Configure(48000, 44100, channels));
    EXPECT_EQ(handler.GetResampler().resampler, object);
    ZNTAudioDataFloat input, output;
    input.Init(480, channels, 48000);
    output.SetSampleRate(44100);
    ASSERT_TRUE(handler.Process(&input, &output));
    EXPECT_EQ(output.GetChannelCount(), channels);
    // 480 frames at 48000 Hz are 10 ms, or 441 frames at 44100 Hz. The filter may give a frame or
    // two more or less in a single call.
    EXPECT_NEAR(output.GetFrameCount(), 441, 2);
  }
  ZNTAudioProcessResampleChain chain;
  chain.SetInternalRate(48000);
  EXPECT_TRUE(chain.Init(2, 44100));
  EXPECT_TRUE(chain.Init(6, 44100));
  // Six channels times a margin of five frames. Samples left over from the stereo set-up would add
  // to this.
  EXPECT_EQ(chain.GetFifoSampleCount(), 30u);
}

TEST(ZNTResampleHandlerTest, InputWithoutRateOrChannelsIsRefusedUntouched) {
  struct Case {
    uint32_t frames, channels, inputRate, outputRate;
  } cases[] = {{480, 2, 0, 44100}, {480, 0, 48000, 44100}, {0, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " " << c.channels << " " << c.inputRate);
    ZNTResampleHandler handler;
    ZNTAudioDataFloat input, output;
    input.Init(c.frames, c.channels, c.inputRate);
    // Three frames of one channel serve as the mark: still finding three afterwards shows that the
    // refusal came before the output was touched.
    output.Init(3, 1, c.outputRate);
    EXPECT_FALSE(handler.Process(&input, &output));
    EXPECT_EQ(output.GetFrameCount(), 3u);
  }
}

TEST(ZNTResampleHandlerTest, EqualRatesCopyWithoutAResampler) {
  ZNTResampleHandler handler;
  ASSERT_TRUE(handler.Configure(48000, 48000, 2));
  // 251 stereo frames holding their own index, so a lost, repeated or swapped sample would show.
  // Exact comparison is possible because equal rates involve no filter.
  std::vector<float> in(2 * 251);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
  ZNTAudioDataFloat input, output;
  input.Assign(in.data(), 251, 2, /*interleaved=*/true, 48000);
  output.SetSampleRate(48000);
  ASSERT_TRUE(handler.Process(&input, &output));
  EXPECT_EQ(output.GetFrameCount(), 251u);
  EXPECT_EQ(ReadSamples(output, true), in);
}

TEST(ZNTResampleHandlerTest, OutputStaysWithinTheHeadroom) {
  struct Case {
    uint32_t inputRate, outputRate, frames, channels;
  } cases[] = {{48000, 44100, 480, 2}, {44100, 48000, 441, 6}, {48000, 16000, 480, 1}, {16000, 48000, 160, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inputRate << " -> " << c.outputRate);
    ZNTResampleHandler handler;
    ASSERT_TRUE(handler.Configure(c.inputRate, c.outputRate, c.channels));
    // Whole-number arithmetic that comes out even for each row and stays within 32 bits: 480 *
    // 44100 / 48000 = 441.
    const uint32_t expected = c.frames * c.outputRate / c.inputRate;
    for (int period = 0; period < 50; ++period) {
      ZNTAudioDataFloat input, output;
      input.Init(c.frames, c.channels, c.inputRate);
      output.SetSampleRate(c.outputRate);
      ASSERT_TRUE(handler.Process(&input, &output));
      ASSERT_LE(output.GetFrameCount(), expected + 5);
      // The 2 is added to the left side because expected - count would be unsigned and could wrap
      // round.
      ASSERT_GE(output.GetFrameCount() + 2, expected);
      ASSERT_EQ(output.GetChannelCount(), c.channels);
      ASSERT_EQ(output.GetSampleRate(), c.outputRate);
    }
  }
}

// Fits a sine of the given frequency (any phase) by least squares.
struct SineFit {
  // residualDb is the power left after the fitted sine is taken away, relative to the power of
  // that sine. -100 means a ratio of 1e-10.
  double amplitude, residualDb;
};
// Fits a * sin(w) + b * cos(w), where the two weights absorb any phase, and solves the two normal
// equations directly. The samples must not be empty, and the frequency must not be 0 or half the
// rate, where all sine terms vanish and det becomes zero.
SineFit FitSine(const std::vector<float>& x, double frequency, double rate) {
  double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    const double w = 2 * M_PI * frequency * n / rate;
    ss += std::sin(w) * std::sin(w), cc += std::cos(w) * std::cos(w), sc += std::sin(w) * std::cos(w);
    xs += x[n] * std::sin(w), xc += x[n] * std::cos(w);
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  double residual = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    const double w = 2 * M_PI * frequency * n / rate;
    const double e = x[n] - a * std::sin(w) - b * std::cos(w);
    residual += e * e;
  }
  const double amplitude = std::hypot(a, b);
  // The mean power of a sine is amplitude squared over two, 0.125 for an amplitude of 0.5. The
  // mean squared error is set against that.
  return {amplitude, 10 * std::log10(residual / x.size() / (amplitude * amplitude / 2))};
}

TEST(ZNTResampleHandlerTest, SineKeepsItsFrequencyAndLevel) {
  ZNTResampleHandler handler;
  ASSERT_TRUE(handler.Configure(48000, 44100, 2));
  std::vector<float> left, right;
  // Runs on across the periods, so the tone has no phase jump at their borders and any jump in the
  // output comes from the conversion.
  long n = 0;
  for (int period = 0; period < 100; ++period) {
    std::vector<float> in(480 * 2);
    for (int f = 0; f < 480; ++f, ++n) {
      in[f * 2] = 0.5f * std::sin(2 * M_PI * 1000 * n / 48000.0);
      in[f * 2 + 1] = 0.25f * std::sin(2 * M_PI * 1000 * n / 48000.0);
    }
    ZNTAudioDataFloat input, output;
    input.Assign(in.data(), 480, 2, /*interleaved=*/true, 48000);
    output.SetSampleRate(44100);
    ASSERT_TRUE(handler.Process(&input, &output));
    const std::vector<float> out = ReadSamples(output, /*interleaved=*/true);
    for (size_t i = 0; i + 1 < out.size(); i += 2) left.push_back(out[i]), right.push_back(out[i + 1]);
  }
  EXPECT_NEAR(left.size(), 44100.0, 2);
  // After the filter's start-up: a 1000 Hz fit leaves only a tiny residual,
  // so the frequency is kept; the level within 0.01 dB.
  for (auto [samples, level] : {std::pair{&left, 0.5}, std::pair{&right, 0.25}}) {
    // Skips 4410 samples, the first 100 ms of output.
    const std::vector<float> settled(samples->begin() + 4410, samples->end());
    const SineFit fit = FitSine(settled, 1000, 44100);
    // A factor of 1.00115 is 0.01 dB, as 20 * log10(1.00115) is about 0.01.
    EXPECT_NEAR(fit.amplitude, level, level * 0.00115);
    EXPECT_LT(fit.residualDb, -100);
  }
}

// With no internal rate set there is no delay and the samples must come back bit for bit, yet the
// FIFO still holds its margin of five stereo frames, 10 samples.
TEST(ZNTAudioProcessResampleChainTest, WithoutInternalRateItIsAPlainChain) {
  ZNTAudioProcessResampleChain chain;
  EXPECT_TRUE(chain.Init(2, 44100));
  EXPECT_EQ(chain.GetLatency(), 0u);
  EXPECT_EQ(chain.GetFifoSampleCount(), 10u);
  std::vector<float> in(2 * 441, 0.5f);
  ZNTAudioDataFloat d;
  d.Assign(in.data(), 441, 2, /*interleaved=*/true, 44100);
  chain.Process(&d);
  EXPECT_EQ(ReadSamples(d, true), in);
}

// A child that records the rate and frames it sees and adds its latency.
struct Probe : IZNTAudioProcess<float> {
  // Keeps the rate it was given even when told to fail, so tests can check that a child got its
  // Init whatever the outcome.
  bool Init(uint32_t c, uint32_t rate) override {
    initRate = rate;
    return initResult;
  }
  void SetBypass(bool) ZNT_REALTIME override {}
  bool IsBypassed() ZNT_REALTIME override { return false; }
  uint32_t GetLatency() ZNT_REALTIME override { return 7; }
  // Leaves the samples alone, so any change in a chain's output is due to the chain itself.
  // seenFrames keeps its last value, and a test has to clear it before it can tell that Process
  // was not called.
  void Process(IZNTAudioData<float>* data) ZNT_REALTIME override {
    seenRate = data->GetSampleRate();
    seenFrames = data->GetFrameCount();
  }
  bool initResult = true;
  uint32_t initRate = 0, seenRate = 0, seenFrames = 0;
};

TEST(ZNTAudioProcessResampleChainTest, ChildrenRunAtTheInternalRate) {
  ZNTAudioProcessResampleChain chain;
  Probe probe;
  chain.Add(&probe);
  chain.SetInternalRate(48000);
  ASSERT_TRUE(chain.Init(2, 44100));
  // The second Init must start the FIFO afresh. If it added to what was there, the count below
  // would be above 10.
  EXPECT_TRUE(chain.Init(2, 44100));
  EXPECT_EQ(chain.GetFifoSampleCount(), 10u);  // exactly the margin after a second Init
  EXPECT_EQ(probe.initRate, 48000u);
  // The child's 7 and the margin, then the conversions' own delay.
  EXPECT_GT(chain.GetConversionDelay(), 0u);
  EXPECT_EQ(chain.GetLatency(), 12u + chain.GetConversionDelay());
  for (int period = 0; period < 20; ++period) {
    ZNTAudioDataFloat d;
    // 441 frames at 44100 Hz are 10 ms, about 480 at the internal rate. What the child sees may
    // vary by two frames, but the caller must get exactly 441 back each time.
    d.Init(441, 2, 44100);
    chain.Process(&d);
    EXPECT_EQ(d.GetFrameCount(), 441u);
    EXPECT_EQ(d.GetChannelCount(), 2u);
    EXPECT_EQ(d.GetSampleRate(), 44100u);
    EXPECT_EQ(probe.seenRate, 48000u);
    EXPECT_NEAR(probe.seenFrames, 480, 2);
  }
  chain.SetBypass(/*bypass=*/true);
  // Still holds the count of the last period, so it is cleared first. Staying at 0 then shows that
  // a bypassed chain does not call its child.
  probe.seenFrames = 0;
  ZNTAudioDataFloat d;
  d.Init(441, 2, 44100);
  chain.Process(&d);
  EXPECT_EQ(probe.seenFrames, 0u);

  // One failing child is enough to make Init of the whole chain fail, even though the rates are
  // fine.
  probe.initResult = false;
  EXPECT_FALSE(chain.Init(2, 44100));
  ZNTAudioProcessResampleChain same;
  same.Add(&probe);
  probe.initResult = true;
  same.SetInternalRate(44100);
  EXPECT_TRUE(same.Init(2, 44100));
  EXPECT_EQ(probe.initRate, 44100u);
}

// The latency the chain reports is where an impulse leaves it: the margin
// and both conversions' filter delay, within one stream frame (the
// conversions' delay is fractional at the stream rate).
TEST(ZNTAudioProcessResampleChainTest, ReportedLatencyIsWhereAnImpulseLeaves) {
  struct Case {
    uint32_t streamRate, internalRate, channels;
  } cases[] = {{48000, 44100, 2}, {44100, 48000, 2}, {96000, 48000, 2}, {22050, 32000, 1},
               {48000, 44100, 6}, {192000, 48000, 2}, {16000, 44100, 1}, {48000, 48000, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.streamRate << " via " << c.internalRate << ", " << c.channels << " channels");
    ZNTAudioProcessResampleChain chain;
    chain.SetInternalRate(c.internalRate);
    ASSERT_TRUE(chain.Init(c.channels, c.streamRate));
    const uint32_t latency = chain.GetLatency();
    const uint32_t period = c.streamRate / 100;
    // A third of the way into the fourth period, clear of the period borders. At 48000 Hz that is
    // frame 3 * 480 + 160 = 1600.
    const uint32_t impulseAt = 3 * period + period / 3;
    std::vector<float> out;
    // The number of periods grows with the latency, so that the delayed impulse is still inside
    // the collected output.
    for (uint32_t p = 0; p < 12 + latency / period; ++p) {
      std::vector<float> in(size_t{period} * c.channels, 0.0f);
      const uint32_t first = p * period;
      if (impulseAt >= first && impulseAt < first + period) {
        // All channels get the impulse, but the output is collected from the last one, so a
        // channel left behind in a conversion would be noticed.
        for (uint32_t ch = 0; ch < c.channels; ++ch) in[size_t{impulseAt - first} * c.channels + ch] = 1.0f;
      }
      ZNTAudioDataFloat d;
      d.Assign(in.data(), period, c.channels, /*interleaved=*/true, c.streamRate);
      chain.Process(&d);
      const float* result = d.GetBuffer(/*write=*/false, /*interleaved=*/true);
      for (uint32_t f = 0; f < period; ++f) out.push_back(result[size_t{f} * c.channels + c.channels - 1]);
    }
    size_t peak = 0;
    for (size_t i = 0; i < out.size(); ++i)
      if (std::fabs(out[i]) > std::fabs(out[peak])) peak = i;
    // Down to a quarter of the rate the impulse spreads over four frames.
    EXPECT_GT(std::fabs(out[peak]), 0.2f);
    EXPECT_NEAR(static_cast<double>(peak), static_cast<double>(impulseAt + latency), 1.0);
    // With equal rates no filter is involved, so nothing may be added to the latency for one.
    if (c.internalRate == c.streamRate) EXPECT_EQ(chain.GetConversionDelay(), 0u);
  }
}

// When the conversion to the internal rate cannot run, the child is not called, as it would get
// data at a rate it was not set up for, and the period passes through with each sample as it was.
TEST(ZNTAudioProcessResampleChainTest, FailedFirstConversionLeavesDataUntouched) {
  ZNTAudioProcessResampleChain chain;
  Probe probe;
  chain.Add(&probe);
  chain.SetInternalRate(1000000);  // a rate the resampler refuses
  EXPECT_FALSE(chain.Init(2, 44100));
  EXPECT_EQ(probe.initRate, 1000000u);  // the children are still given their Init
  std::vector<float> in(2 * 441);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
  ZNTAudioDataFloat d;
  d.Assign(in.data(), 441, 2, /*interleaved=*/true, 44100);
  chain.Process(&d);
  EXPECT_EQ(ReadSamples(d, true), in);
  EXPECT_EQ(probe.seenFrames, 0u);
}

// A 1 kHz tone through a chain at 44100 Hz inside a 48000 Hz stream, in
// periods of changing length, some far longer than the 10 ms the chain set
// itself up for: it comes out whole, with no sample lost, repeated or out
// of order.
TEST(ZNTAudioProcessResampleChainTest, ToneSurvivesPeriodsLongerThanSetUpFor) {
  ZNTAudioProcessResampleChain chain;
  chain.SetInternalRate(44100);
  ASSERT_TRUE(chain.Init(2, 48000));
  // From a single frame up to 9600, which is 200 ms or twenty times 480. The list adds up to 19452
  // frames and three rounds to 58356.
  const uint32_t periods[] = {480, 480, 4800, 251, 480, 2400, 1, 480, 9600, 480};
  std::vector<float> left, right;
  long n = 0;
  for (int round = 0; round < 3; ++round) {
    for (uint32_t frames : periods) {
      std::vector<float> in(size_t{frames} * 2);
      for (uint32_t f = 0; f < frames; ++f, ++n) {
        in[f * 2] = 0.5f * std::sin(2 * M_PI * 1000 * n / 48000.0);
        // Level and sign differ from the left channel. The fit gives a magnitude, so the minus
        // sign does not matter below, while swapped channels would show up in the level.
        in[f * 2 + 1] = -0.25f * std::sin(2 * M_PI * 1000 * n / 48000.0);
      }
      ZNTAudioDataFloat d;
      d.Assign(in.data(), frames, 2, /*interleaved=*/true, 48000);
      chain.Process(&d);
      ASSERT_EQ(d.GetFrameCount(), frames);
      const std::vector<float> out = ReadSamples(d, /*interleaved=*/true);
      for (size_t i = 0; i + 1 < out.size(); i += 2) left.push_back(out[i]), right.push_back(out[i + 1]);
    }
  }
  for (auto [samples, level] : {std::pair{&left, 0.5}, std::pair{&right, 0.25}}) {
    // Drops the first 100 ms, which contain the silence of the latency and the start of the tone.
    const std::vector<float> settled(samples->begin() + 4800, samples->end());
    const SineFit fit = FitSine(settled, 1000, 48000);
    EXPECT_NEAR(fit.amplitude, level, level * 0.001);
    // A sample lost or repeated shifts the phase of all that follows. One sine cannot fit both
    // parts, and the residual would rise far above this limit.
    EXPECT_LT(fit.residualDb, -100);
  }
}

// After the priming, a chain fed a minute of periods never runs its FIFO
// dry, at every stream rate against every internal rate: 10 ms periods, and
// 256-frame periods whose converted counts vary from call to call.
struct RatePair {
  uint32_t streamRate, internalRate, periodFrames;  // 0: 10 ms
};
class ResampleChainSteadinessTest : public testing::TestWithParam<RatePair> {};

TEST_P(ResampleChainSteadinessTest, FifoNeverRunsDry) {
  const RatePair pair = GetParam();
  const uint32_t channels = 2;
  ZNTAudioProcessResampleChain chain;
  chain.SetInternalRate(pair.internalRate);
  ASSERT_TRUE(chain.Init(channels, pair.streamRate));
  const uint32_t frames = pair.periodFrames != 0 ? pair.periodFrames : pair.streamRate / 100;
  // A constant is enough here, since the test looks at frame counts and not at the sound.
  std::vector<float> in(size_t{frames} * channels, 0.125f);
  ZNTAudioDataFloat d;
  // The FIFO count is in samples over all channels, not in frames, so both limits below are scaled
  // by the channel count.
  size_t lowest = chain.GetFifoSampleCount(), highest = lowest;
  // One minute: 44100 * 60 / 441 = 6000 periods of 10 ms, or 45000 periods of 256 frames at 192000
  // Hz.
  const uint32_t periods = pair.streamRate * 60 / frames;
  for (uint32_t period = 0; period < periods; ++period) {
    d.Assign(in.data(), frames, channels, /*interleaved=*/true, pair.streamRate);
    chain.Process(&d);
    ASSERT_EQ(d.GetFrameCount(), frames);
    lowest = std::min(lowest, chain.GetFifoSampleCount());
    highest = std::max(highest, chain.GetFifoSampleCount());
    // At least one whole stereo frame must remain after each period.
    ASSERT_GE(chain.GetFifoSampleCount(), channels) << "period " << period;
  }
  // No drift either: the surplus stays within a couple of internal frames.
  const size_t surplusFrames = 2 + 2 * ((pair.streamRate + pair.internalRate - 1) / pair.internalRate);
  // The division rounds up to the number of stream frames per internal frame. 44100 via 48000
  // gives 1, so 4 surplus frames and a limit of 2 * (5 + 4) = 18 samples; 192000 via 16000 gives
  // 12, so 26 and 62.
  EXPECT_LE(highest, size_t{channels} * (5 + surplusFrames));
  // Written to the XML report of the test run, where the real range can be read for each pair
  // without a failure.
  RecordProperty("fifo_frames_low", static_cast<int>(lowest / channels));
  RecordProperty("fifo_frames_high", static_cast<int>(highest / channels));
}

// Six stream rates by four internal ones less the four equal pairs leave 20, each with both period
// lengths: 40 cases.
std::vector<RatePair> AllPairs() {
  std::vector<RatePair> pairs;
  for (uint32_t stream : {44100u, 48000u, 96000u, 192000u, 32000u, 16000u})
    for (uint32_t internal : {32000u, 44100u, 48000u, 16000u})
      if (stream != internal)
        for (uint32_t periodFrames : {0u, 256u}) pairs.push_back({stream, internal, periodFrames});
  return pairs;
}

INSTANTIATE_TEST_SUITE_P(RatePairs, ResampleChainSteadinessTest, testing::ValuesIn(AllPairs()),
                         [](const testing::TestParamInfo<RatePair>& info) {
                           // Test names must be unique and made of letters, digits and
                           // underscores, so the parts are joined by words, as in
                           // 44100to48000by256. The period has to be in the name because each pair
                           // of rates occurs twice.
                           return std::to_string(info.param.streamRate) + "to" +
                                  std::to_string(info.param.internalRate) +
                                  (info.param.periodFrames != 0 ? "by" + std::to_string(info.param.periodFrames)
                                                                : std::string("by10ms"));
                         });

}  // namespace
