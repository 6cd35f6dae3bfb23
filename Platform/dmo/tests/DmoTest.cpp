/*
 * Drives the media type functions and the resampler object through their public COM calls and
 * checks results, reference counts and sound. A TypeSpec describes a wave format whose defaults
 * are acceptable, MediaType turns it into a DMO_MEDIA_TYPE, and Resampler sets both types and
 * allocates, ready to stream. Samples then go in with ProcessInput from one TestBuffer and come
 * out with ProcessOutput into another, whose length the tests set back to 0 before they reuse it.
 * The reference count of a TestBuffer shows whether the object still holds it; since these buffers
 * live on the stack, the object must let go of its input before the buffer goes out of scope.
 */
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/base/CoTaskMem.h"
#include "Platform/base/FaultInjection.h"
#include "Platform/dmo/Dmo.h"
#include "Platform/dmo/ResamplerMediaObject.h"
#include "Platform/testing/ComApartment.h"

namespace {

// The test thread plays the audio engine's, which is in the multithreaded
// COM apartment.
const ::testing::Environment* const kEngineApartment =
    ::testing::AddGlobalTestEnvironment(new znt::testing::EngineApartment);

// A plain media buffer for driving the object.
class TestBuffer final : public IMediaBuffer {
 public:
  // The storage is sized once and zero-filled, so pointers into it stay valid for the buffer's
  // life. The length starts at 0 whatever the capacity: an input buffer counts as empty until
  // SetLength is called.
  explicit TestBuffer(DWORD maxLength) : data_(maxLength) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid != IID_IUnknown && iid != IID_IMediaBuffer) return E_NOINTERFACE;
    *object = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }  // owned by the test
  // Moves only the mark of how many bytes are valid; the bytes stay as they are. That lets a test
  // send the same input again and reuse an output buffer.
  HRESULT SetLength(DWORD length) ZNT_REALTIME override {
    if (length > data_.size()) return E_INVALIDARG;
    length_ = length;
    return S_OK;
  }
  HRESULT GetMaxLength(DWORD* maxLength) ZNT_REALTIME override {
    *maxLength = static_cast<DWORD>(data_.size());
    return S_OK;
  }
  HRESULT GetBufferAndLength(BYTE** buffer, DWORD* length) ZNT_REALTIME override {
    if (buffer) *buffer = data_.data();
    if (length) *length = length_;
    return S_OK;
  }
  float* Samples() { return reinterpret_cast<float*>(data_.data()); }
  ULONG refs() const { return refs_; }
  DWORD length() const { return length_; }

 private:
  std::vector<BYTE> data_;
  DWORD length_ = 0;
  // Starts at 1 for the test's own reference, so 2 means that the object holds the buffer and 1
  // that it has let go.
  ULONG refs_ = 1;
};

// Builds the float media type the system builds: PCM subtype with the float
// tag, extensible above 2 channels.
struct TypeSpec {
  DWORD rate = 48000;
  WORD channels = 2;
  bool extensible = false;
  GUID major = MEDIATYPE_Audio;
  GUID subtype = MEDIASUBTYPE_PCM;
  GUID formattype = FORMAT_WaveFormatEx;
  WORD tag = 0;  // 0: the tag that goes with extensible
  WORD bits = 32;
  GUID subFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  // 40 bytes is the whole WAVEFORMATEXTENSIBLE: 18 of WAVEFORMATEX, 2 of valid bits, 4 of channel
  // mask and 16 of subformat GUID. Smaller values cut the block short on purpose.
  DWORD formatBytes = 40;
};

// Owns the format block from construction to destruction, so a type passed to the object is valid
// only while this lives. It must not be copied, as two destructors would free one block.
struct MediaType {
  explicit MediaType(const TypeSpec& s) {
    EXPECT_EQ(MoInitMediaType(&type, s.formatBytes), S_OK);
    type.majortype = s.major;
    type.subtype = s.subtype;
    type.bFixedSizeSamples = TRUE;
    type.lSampleSize = s.channels * 4;
    type.formattype = s.formattype;
    WAVEFORMATEXTENSIBLE w{};
    // An explicit tag wins, which lets a case contradict the rest of the format; otherwise the tag
    // follows from extensible.
    w.Format.wFormatTag = s.tag != 0 ? s.tag : (s.extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_IEEE_FLOAT);
    w.Format.nChannels = s.channels;
    w.Format.nSamplesPerSec = s.rate;
    w.Format.wBitsPerSample = s.bits;
    // Bytes per frame: 2 channels of 32 bits give 2 * 32 / 8 = 8. The 16-bit case gives 4, so its
    // block stays consistent in itself and only the sample width is wrong for the resampler.
    w.Format.nBlockAlign = static_cast<WORD>(s.channels * s.bits / 8);
    w.Format.nAvgBytesPerSec = w.Format.nBlockAlign * s.rate;
    w.Format.cbSize = s.extensible ? 22 : 0;
    w.wValidBitsPerSample = 32;
    w.dwChannelMask = 0x3F;
    w.SubFormat = s.subFormat;
    // Copies no more than the block holds: with 18 bytes just the WAVEFORMATEX part arrives, and
    // with 0 bytes there is no block and nothing is copied.
    if (type.pbFormat) std::memcpy(type.pbFormat, &w, std::min<DWORD>(s.formatBytes, sizeof(w)));
  }
  ~MediaType() { MoFreeMediaType(&type); }
  DMO_MEDIA_TYPE type;
};

IMediaObject* CreateResampler() {
  void* object = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_CResamplerMediaObject, nullptr, CLSCTX_ALL, IID_IMediaObject, &object), S_OK);
  return static_cast<IMediaObject*>(object);
}

// A resampler set up for inRate to outRate with channels.
struct Resampler {
  // The input type goes first because the output type is judged against its channel count. Both
  // media types are freed when the constructor ends, so the tests also rely on the object keeping
  // what it needs from them.
  Resampler(DWORD inRate, DWORD outRate, WORD channels) : object(CreateResampler()) {
    MediaType in({.rate = inRate, .channels = channels, .extensible = channels > 2});
    MediaType out({.rate = outRate, .channels = channels, .extensible = channels > 2});
    EXPECT_EQ(object->SetInputType(0, &in.type, 0), S_OK);
    EXPECT_EQ(object->SetOutputType(0, &out.type, 0), S_OK);
    EXPECT_EQ(object->AllocateStreamingResources(), S_OK);
  }
  ~Resampler() { object->Release(); }
  IMediaObject* object;
};

TEST(MediaTypeTest, CreateInitFreeDelete) {
  DMO_MEDIA_TYPE* type = nullptr;
  ASSERT_EQ(MoCreateMediaType(&type, 40), S_OK);
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->cbFormat, 40u);
  ASSERT_NE(type->pbFormat, nullptr);
  EXPECT_EQ(type->pUnk, nullptr);
  EXPECT_EQ(type->majortype, GUID_NULL);
  TestBuffer unk(0);
  // This raises the count to 2: one reference for the test and one that the media type takes over
  // through pUnk. The later count of 1 proves that freeing the type released exactly its own.
  unk.AddRef();
  type->pUnk = &unk;
  EXPECT_EQ(MoFreeMediaType(type), S_OK);  // frees the block and releases pUnk, keeps the structure
  EXPECT_EQ(type->pbFormat, nullptr);
  EXPECT_EQ(type->cbFormat, 0u);
  EXPECT_EQ(unk.refs(), 1u);
  // MoFreeMediaType left the structure itself allocated, so it is returned here by hand.
  // MoDeleteMediaType, used for the second type, does both steps.
  CoTaskMemFree(type);

  ASSERT_EQ(MoCreateMediaType(&type, 0), S_OK);
  EXPECT_EQ(type->pbFormat, nullptr);
  EXPECT_EQ(MoDeleteMediaType(type), S_OK);

  EXPECT_EQ(MoCreateMediaType(nullptr, 40), E_POINTER);
  EXPECT_EQ(MoInitMediaType(nullptr, 40), E_POINTER);
  EXPECT_EQ(MoFreeMediaType(nullptr), E_POINTER);
  EXPECT_EQ(MoDeleteMediaType(nullptr), E_POINTER);
}

TEST(MediaTypeTest, AllocationFailures) {
  platform::ScopedFailure fail("CoTaskMemAlloc", 2);
  // A non-null starting value that is never dereferenced: the null check after the call would
  // prove nothing if the pointer had been null before.
  DMO_MEDIA_TYPE* type = reinterpret_cast<DMO_MEDIA_TYPE*>(&fail);
  EXPECT_EQ(MoCreateMediaType(&type, 40), E_OUTOFMEMORY);
  EXPECT_EQ(type, nullptr);
  DMO_MEDIA_TYPE local;
  EXPECT_EQ(MoInitMediaType(&local, 40), E_OUTOFMEMORY);
  EXPECT_EQ(local.pbFormat, nullptr);
  EXPECT_EQ(local.cbFormat, 0u);
}

// Each row changes as little as it can from the accepted defaults, so a refusal points at one
// property. The rows with a wrong GUID borrow a GUID that belongs to another field, such as
// MEDIATYPE_Audio as the subtype.
TEST(ResamplerTypeTest, AcceptsFloatTypesAndRefusesTheRest) {
  struct Case {
    const char* name;
    TypeSpec spec;
    HRESULT expected;
  } cases[] = {
      {"stereo float tag", {}, S_OK},
      {"mono", {.channels = 1}, S_OK},
      {"float subtype", {.subtype = MEDIASUBTYPE_IEEE_FLOAT}, S_OK},
      {"5.1 extensible", {.channels = 6, .extensible = true}, S_OK},
      {"plain format block of 18 bytes", {.formatBytes = 18}, S_OK},
      {"lowest rate", {.rate = platform::kResamplerMinRate}, S_OK},
      {"highest rate", {.rate = platform::kResamplerMaxRate}, S_OK},
      {"rate 0", {.rate = 0}, DMO_E_TYPE_NOT_ACCEPTED},
      {"rate above range", {.rate = platform::kResamplerMaxRate + 1}, DMO_E_TYPE_NOT_ACCEPTED},
      {"no channels", {.channels = 0}, DMO_E_TYPE_NOT_ACCEPTED},
      {"16-bit", {.bits = 16}, DMO_E_TYPE_NOT_ACCEPTED},
      {"integer tag", {.tag = WAVE_FORMAT_PCM}, DMO_E_TYPE_NOT_ACCEPTED},
      {"video", {.major = FORMAT_WaveFormatEx}, DMO_E_TYPE_NOT_ACCEPTED},
      {"other subtype", {.subtype = MEDIATYPE_Audio}, DMO_E_TYPE_NOT_ACCEPTED},
      {"other format type", {.formattype = MEDIATYPE_Audio}, DMO_E_TYPE_NOT_ACCEPTED},
      {"short format block", {.formatBytes = 16}, DMO_E_TYPE_NOT_ACCEPTED},
      {"no format block", {.formatBytes = 0}, DMO_E_TYPE_NOT_ACCEPTED},
      {"extensible integer", {.channels = 6, .extensible = true, .subFormat = KSDATAFORMAT_SUBTYPE_PCM},
       DMO_E_TYPE_NOT_ACCEPTED},
      {"extensible too short", {.channels = 6, .extensible = true, .formatBytes = 18}, DMO_E_TYPE_NOT_ACCEPTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each row, so that a type accepted by one row cannot hide a refusal in the
    // next.
    IMediaObject* r = CreateResampler();
    MediaType type(c.spec);
    EXPECT_EQ(r->SetInputType(0, &type.type, 0), c.expected);
    // In the refused rows no input type is set at this point, so the output type has to be refused
    // on its own merits and not for a mismatch with the input.
    EXPECT_EQ(r->SetOutputType(0, &type.type, 0), c.expected);
    // A refused type must leave nothing behind, so allocation still finds the types unset.
    EXPECT_EQ(r->AllocateStreamingResources(), c.expected == S_OK ? S_OK : DMO_E_TYPE_NOT_SET);
    r->Release();
  }
}

// Takes one object through its states in order: no type, input type only, both types, allocated.
// The order matters, because the same call is expected to give different results as the state
// advances.
TEST(ResamplerTypeTest, CallErrors) {
  IMediaObject* r = CreateResampler();
  MediaType stereo({});
  MediaType mono({.channels = 1});
  EXPECT_EQ(r->SetInputType(1, &stereo.type, 0), DMO_E_INVALIDSTREAMINDEX);
  EXPECT_EQ(r->SetInputType(0, nullptr, 0), E_POINTER);
  EXPECT_EQ(r->SetInputType(0, &stereo.type, 0x1), E_INVALIDARG);
  EXPECT_EQ(r->AllocateStreamingResources(), DMO_E_TYPE_NOT_SET);
  // The value -1 marks the variable as untouched; the check further down shows that the failing
  // calls did not write to it.
  REFERENCE_TIME latency = -1;
  EXPECT_EQ(r->GetInputMaxLatency(0, &latency), DMO_E_TYPE_NOT_SET);
  ASSERT_EQ(r->SetInputType(0, &stereo.type, 0), S_OK);
  EXPECT_EQ(r->AllocateStreamingResources(), DMO_E_TYPE_NOT_SET);
  EXPECT_EQ(r->GetInputMaxLatency(0, &latency), DMO_E_TYPE_NOT_SET);
  EXPECT_EQ(latency, -1);
  EXPECT_EQ(r->SetOutputType(0, &mono.type, 0), DMO_E_TYPE_NOT_ACCEPTED);  // channel counts differ
  ASSERT_EQ(r->SetOutputType(0, &stereo.type, 0), S_OK);
  {
    // The forced failure ends with this scope. The success right after it shows that a failed
    // allocation keeps both types and can simply be tried again.
    platform::ScopedFailure fail("AllocateStreamingResources");
    EXPECT_EQ(r->AllocateStreamingResources(), E_OUTOFMEMORY);
  }
  EXPECT_EQ(r->AllocateStreamingResources(), S_OK);
  // Allocating twice in a row is allowed and succeeds again.
  EXPECT_EQ(r->AllocateStreamingResources(), S_OK);
  EXPECT_EQ(r->GetInputMaxLatency(1, &latency), DMO_E_INVALIDSTREAMINDEX);
  EXPECT_EQ(r->GetInputMaxLatency(0, nullptr), E_POINTER);
  EXPECT_EQ(r->GetInputMaxLatency(0, &latency), S_OK);
  EXPECT_GT(latency, 0);
  DWORD flags = 0;
  EXPECT_EQ(r->GetInputStatus(1, &flags), DMO_E_INVALIDSTREAMINDEX);
  EXPECT_EQ(r->GetInputStatus(0, nullptr), E_POINTER);
  EXPECT_EQ(r->ProcessInput(0, nullptr, 0, 0, 0), E_POINTER);
  TestBuffer out(64);
  DMO_OUTPUT_DATA_BUFFER record{&out, 0, 0, 0};
  DWORD status = 0;
  // The second argument is the number of output records. The object has one output stream, so 2
  // records are refused.
  EXPECT_EQ(r->ProcessOutput(0, 2, &record, &status), E_INVALIDARG);
  EXPECT_EQ(r->ProcessOutput(0, 1, nullptr, &status), E_POINTER);
  void* other = nullptr;
  EXPECT_EQ(r->QueryInterface(IID_IMediaBuffer, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  r->Release();

  TestBuffer outer(0);
  void* object = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_CResamplerMediaObject, &outer, CLSCTX_ALL, IID_IMediaObject, &object),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(CoCreateInstance(CLSID_CResamplerMediaObject, nullptr, CLSCTX_ALL, IID_IMediaBuffer, &object),
            E_NOINTERFACE);
}

// A user that changes the channel count sets the input type first: the new
// input type is taken, and an output type of the old count is dropped, so
// that streaming waits for an output type that matches.
TEST(ResamplerTypeTest, InputTypeOfAnotherChannelCountReplacesTheOutputType) {
  // The fixture has already allocated for stereo, so the change of channel count meets an object
  // that is ready to stream.
  Resampler r(48000, 44100, 2);
  MediaType stereo({.rate = 44100});
  MediaType surround({.rate = 44100, .channels = 6, .extensible = true});
  MediaType surroundIn({.rate = 48000, .channels = 6, .extensible = true});
  ASSERT_EQ(r.object->SetInputType(0, &surroundIn.type, 0), S_OK);
  EXPECT_EQ(r.object->AllocateStreamingResources(), DMO_E_TYPE_NOT_SET);
  EXPECT_EQ(r.object->SetOutputType(0, &stereo.type, 0), DMO_E_TYPE_NOT_ACCEPTED);
  ASSERT_EQ(r.object->SetOutputType(0, &surround.type, 0), S_OK);
  ASSERT_EQ(r.object->AllocateStreamingResources(), S_OK);

  // One frame is 6 channels * 4 bytes = 24 bytes. The 480 frames are 10 ms at 48000 Hz and should
  // come out as 480 * 44100 / 48000 = 441 frames.
  TestBuffer in(480 * 24);
  in.SetLength(480 * 24);
  TestBuffer out(500 * 24);
  DMO_OUTPUT_DATA_BUFFER record{&out, 0, 0, 0};
  DWORD status = 0;
  ASSERT_EQ(r.object->ProcessInput(0, &in, 0, 0, 0), S_OK);
  ASSERT_EQ(r.object->ProcessOutput(0, 1, &record, &status), S_OK);
  EXPECT_EQ(out.length() % 24, 0u);  // whole 6-channel frames
  EXPECT_NEAR(out.length() / 24.0, 441, 2);
}

TEST(ResamplerStreamingTest, HoldsInputUntilItsSamplesAreUsed) {
  Resampler r(48000, 44100, 2);
  TestBuffer in(480 * 8);
  // 480 stereo frames are 960 samples, interleaved left and right.
  for (int i = 0; i < 960; ++i) in.Samples()[i] = 0.25f;
  in.SetLength(480 * 8);

  TestBuffer out(2 * 8);
  DMO_OUTPUT_DATA_BUFFER record{&out, 0, 0, 0};
  DWORD status = 0;
  EXPECT_EQ(r.object->ProcessOutput(0, 1, &record, &status), S_FALSE);  // nothing held

  ASSERT_EQ(r.object->ProcessInput(0, &in, 0, 0, 0), S_OK);
  EXPECT_EQ(in.refs(), 2u);  // the object's own reference
  DWORD flags = 1;
  EXPECT_EQ(r.object->GetInputStatus(0, &flags), S_OK);
  EXPECT_EQ(flags, 0u);
  // One input buffer is held at a time; the next is refused until output has used up the first.
  EXPECT_EQ(r.object->ProcessInput(0, &in, 0, 0, 0), DMO_E_NOTACCEPTING);

  // Two frames of room: the rest stays held and the record says so.
  ASSERT_EQ(r.object->ProcessOutput(0, 1, &record, &status), S_OK);
  EXPECT_EQ(out.length(), 2u * 8);
  EXPECT_EQ(record.dwStatus, DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE);
  // A full buffer gets nothing more.
  EXPECT_EQ(r.object->ProcessOutput(0, 1, &record, &status), S_FALSE);
  EXPECT_EQ(record.dwStatus, DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE);

  TestBuffer rest(500 * 8);
  // The same record now points at an empty buffer with ample room. The flag from the last call is
  // still in dwStatus, so the 0 checked below must have been written by this call.
  record.pBuffer = &rest;
  ASSERT_EQ(r.object->ProcessOutput(0, 1, &record, &status), S_OK);
  EXPECT_EQ(record.dwStatus, 0u);
  // The 2 frames already delivered are added back: about 439 here and 2 before make the 441 that
  // 480 input frames stand for.
  EXPECT_NEAR(rest.length() / 8.0 + 2, 441, 2);
  EXPECT_EQ(in.refs(), 1u);
  EXPECT_EQ(r.object->GetInputStatus(0, &flags), S_OK);
  EXPECT_EQ(flags, DMO_INPUT_STATUSF_ACCEPT_DATA);

  // An empty buffer has nothing to process and is not held.
  TestBuffer empty(16);
  EXPECT_EQ(r.object->ProcessInput(0, &empty, 0, 0, 0), S_FALSE);
  EXPECT_EQ(empty.refs(), 1u);

  // Freeing the streaming resources drops held input.
  ASSERT_EQ(r.object->ProcessInput(0, &in, 0, 0, 0), S_OK);
  EXPECT_EQ(r.object->FreeStreamingResources(), S_OK);
  EXPECT_EQ(in.refs(), 1u);
  EXPECT_EQ(r.object->GetInputStatus(0, &flags), S_OK);
  EXPECT_EQ(flags, DMO_INPUT_STATUSF_ACCEPT_DATA);
  // Input allocates what was freed again.
  ASSERT_EQ(r.object->ProcessInput(0, &in, 0, 0, 0), S_OK);
  // Output is written behind the current length, and about 439 of the 500 frames are still marked
  // as used. Without this reset another 441 would not fit, and the input would stay held.
  rest.SetLength(0);
  EXPECT_EQ(r.object->ProcessOutput(0, 1, &record, &status), S_OK);
  EXPECT_EQ(in.refs(), 1u);
}

// The buffer is declared outside the inner scope so that it outlives the object and its count can
// be read after the final Release.
TEST(ResamplerStreamingTest, ReleaseWhileHoldingInputDropsIt) {
  TestBuffer in(80);
  in.SetLength(80);
  {
    Resampler r(44100, 48000, 1);
    ASSERT_EQ(r.object->ProcessInput(0, &in, 0, 0, 0), S_OK);
    EXPECT_EQ(in.refs(), 2u);
  }
  EXPECT_EQ(in.refs(), 1u);
}

// Runs 10 ms periods through a resampler with ample room and checks that
// every call gives within a frame or two of the ideal count, from the first
// call on.
TEST(ResamplerStreamingTest, OutputIsSteadyFromTheFirstCall) {
  const DWORD rates[] = {16000, 32000, 44100, 48000, 96000, 192000};
  for (DWORD inRate : rates) {
    for (DWORD outRate : rates) {
      if (inRate == outRate) continue;
      SCOPED_TRACE(testing::Message() << inRate << " -> " << outRate);
      Resampler r(inRate, outRate, 2);
      // 10 ms of input; the listed rates all divide by 100, so the period is a whole number of
      // frames, such as 441 at 44100 Hz.
      const DWORD frames = inRate / 100;
      TestBuffer in(frames * 8);
      in.SetLength(frames * 8);
      // The 16 spare frames keep a call that runs slightly over from being cut off; the check that
      // dwStatus is 0 confirms that no input was left over.
      TestBuffer out((outRate / 100 + 16) * 8);
      double ideal = 0;
      double produced = 0;
      for (int call = 0; call < 200; ++call) {
        ASSERT_EQ(r.object->ProcessInput(0, &in, 0, 0, 0), S_OK);
        out.SetLength(0);
        DMO_OUTPUT_DATA_BUFFER record{&out, 0, 0, 0};
        DWORD status = 0;
        ASSERT_EQ(r.object->ProcessOutput(0, 1, &record, &status), S_OK);
        ASSERT_EQ(record.dwStatus, 0u);
        const double count = out.length() / 8.0;
        ideal += frames * double(outRate) / inRate;
        produced += count;
        ASSERT_NEAR(count, frames * double(outRate) / inRate, 2) << "call " << call;
        // The running total catches drift that the check on single calls lets through: one frame
        // too few per call passes that check each time, but is 3 frames off after the third call.
        ASSERT_NEAR(produced, ideal, 2) << "call " << call;
      }
    }
  }
}

// Fits a sine of the known frequency (with its phase) to the samples by
// least squares; returns amplitude and residual energy per sample.
struct SineFit {
  double amplitude, residual;
};
// Finds a and b in a * sin + b * cos by solving the two normal equations, so the unknown delay of
// the resampler does not matter. The samples must tell sine from cosine: with none or just one,
// det is 0 and the division is meaningless.
SineFit FitSine(const std::vector<float>& x, double frequency, double rate) {
  double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    const double s = std::sin(2 * M_PI * frequency * n / rate), c = std::cos(2 * M_PI * frequency * n / rate);
    ss += s * s, cc += c * c, sc += s * c, xs += x[n] * s, xc += x[n] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  double residual = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    const double e = x[n] - a * std::sin(2 * M_PI * frequency * n / rate) - b * std::cos(2 * M_PI * frequency * n / rate);
    residual += e * e;
  }
  // The two parts are at right angles, so a = 0.3 and b = 0.4 mean an amplitude of 0.5. The
  // residual is a mean square, comparable with signal power.
  return {std::hypot(a, b), residual / x.size()};
}

TEST(ResamplerQualityTest, ToneKeepsItsFrequencyLevelAndPurity) {
  struct Case {
    DWORD inRate, outRate;
    double frequency;
  } cases[] = {{48000, 44100, 997}, {44100, 48000, 997}, {48000, 44100, 1000}, {48000, 16000, 997}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inRate << " -> " << c.outRate << " at " << c.frequency);
    Resampler r(c.inRate, c.outRate, 1);
    const DWORD frames = c.inRate / 100;
    TestBuffer in(frames * 4);
    in.SetLength(frames * 4);
    TestBuffer out((c.outRate / 100 + 16) * 4);
    std::vector<float> output;
    long n = 0;
    for (int call = 0; call < 100; ++call) {
      // n runs on across calls, so the tone has no phase jump at the period borders; a jump would
      // show up as distortion in the fit.
      for (DWORD f = 0; f < frames; ++f, ++n) in.Samples()[f] = 0.5f * std::sin(2 * M_PI * c.frequency * n / c.inRate);
      ASSERT_EQ(r.object->ProcessInput(0, &in, 0, 0, 0), S_OK);
      out.SetLength(0);
      DMO_OUTPUT_DATA_BUFFER record{&out, 0, 0, 0};
      DWORD status = 0;
      ASSERT_EQ(r.object->ProcessOutput(0, 1, &record, &status), S_OK);
      output.insert(output.end(), out.Samples(), out.Samples() + out.length() / 4);
    }
    // Skip the filter's start-up, then fit.
    std::vector<float> settled(output.begin() + c.outRate / 10, output.end());
    // The first tenth of a second, 4410 samples at 44100 Hz, has been cut off. Fitting the input
    // frequency at the output rate also checks the pitch: a shifted tone would end up in the
    // residual.
    const SineFit fit = FitSine(settled, c.frequency, c.outRate);
    EXPECT_NEAR(fit.amplitude, 0.5, 0.5 * 0.001);  // within 0.01 dB
    // A sine of amplitude A has power A * A / 2, here 0.125. The limit of -100 dB therefore allows
    // a residual of about 1.25e-11 per sample, with noise, harmonics and aliases counted together.
    const double thdnDb = 10 * std::log10(fit.residual / (fit.amplitude * fit.amplitude / 2));
    EXPECT_LT(thdnDb, -100.0);
  }
}

}  // namespace
