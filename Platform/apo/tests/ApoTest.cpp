/*
 * Checks media types, the processing-object base class, registration records and the registry code
 * through their public calls, mostly with tables of cases run in one loop. TypeRef and Connections
 * own the media types a test passes around, while RecordingApo stands on the real base class and
 * logs the calls that locking makes into it. g_testRecord supplies the connection limits for the
 * locking tests and the values expected back from the copy and registry tests. Fault points are
 * armed for a scope, so their order against other calls matters. The registry tests share one
 * tree, which their fixture deletes before each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "Platform/apo/Apo.h"
#include "Platform/apo/AudioMediaType.h"
#include "Platform/apo/BaseAudioProcessingObject.h"
#include "Platform/base/CoTaskMem.h"
#include "Platform/base/FaultInjection.h"
#include "Platform/registry/Registry.h"

namespace {

// Owns one reference of a media type.
struct TypeRef {
  IAudioMediaType* p = nullptr;
  TypeRef() = default;
  // Takes over the caller's reference without an AddRef; the destructor releases it.
  explicit TypeRef(IAudioMediaType* t) : p(t) {}
  // A copy would release the same reference twice.
  TypeRef(const TypeRef&) = delete;
  TypeRef& operator=(const TypeRef&) = delete;
  ~TypeRef() {
    if (p != nullptr) p->Release();
  }
  // Hands out the raw address, and a creation call overwrites it without a release, so use it only
  // on an empty TypeRef.
  IAudioMediaType** out() { return &p; }
};

TypeRef MakeType(const WAVEFORMATEXTENSIBLE& wave) {
  TypeRef t;
  EXPECT_EQ(CreateAudioMediaType(&wave.Format, sizeof(wave), t.out()), S_OK);
  // TypeRef can be neither copied nor moved, so t itself cannot be returned. The exchange empties
  // t, whose destructor then releases nothing, and the result is built directly in the caller's
  // object.
  return TypeRef(std::exchange(t.p, nullptr));
}

WAVEFORMATEX PlainFormat(WORD tag, WORD channels, DWORD rate, WORD bits) {
  WAVEFORMATEX w{};
  w.wFormatTag = tag;
  w.nChannels = channels;
  w.nSamplesPerSec = rate;
  w.wBitsPerSample = bits;
  // Six channels of 32 bits give 6 * 32 / 8 = 24 bytes per frame, and at 48000 frames per second
  // 1152000 bytes per second. With 0 bits both fields become 0.
  w.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  w.nAvgBytesPerSec = rate * w.nBlockAlign;
  return w;
}

// ---- Media types ------------------------------------------------------------

TEST(AudioMediaType, DerivesTheUncompressedDescription) {
  // Starts from a 32-bit float format and leaves the container size alone, so the result is 24
  // valid bits in 4-byte containers.
  WAVEFORMATEXTENSIBLE pcm24 = platform::FloatFormat(2, 44100);
  pcm24.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  pcm24.wValidBitsPerSample = 24;
  pcm24.dwChannelMask = 3;
  const WAVEFORMATEX floatPlain = PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 6, 48000, 32);
  const WAVEFORMATEX pcmPlain = PlainFormat(WAVE_FORMAT_PCM, 1, 16000, 16);
  const WAVEFORMATEXTENSIBLE floatExt = platform::FloatFormat(6, 192000);
  // Container sizes are in bytes and valid sizes in bits. A plain header has no field for valid
  // bits or a mask, so the description takes its bits per sample as valid and reports mask 0.
  const struct {
    const char* name;
    const WAVEFORMATEX* wave;
    UINT32 bytes;
    GUID type;
    DWORD channels, container, valid, mask;
    float rate;
  } cases[] = {
      {"float plain", &floatPlain, sizeof(WAVEFORMATEX), KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 6, 4, 32,
       0, 48000.0f},
      {"pcm plain", &pcmPlain, sizeof(WAVEFORMATEX), KSDATAFORMAT_SUBTYPE_PCM, 1, 2, 16, 0,
       16000.0f},
      {"float extensible", &floatExt.Format, sizeof(floatExt), KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 6,
       4, 32, 0, 192000.0f},
      {"pcm 24 in 32", &pcm24.Format, sizeof(pcm24), KSDATAFORMAT_SUBTYPE_PCM, 2, 4, 24, 3,
       44100.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TypeRef t;
    ASSERT_EQ(CreateAudioMediaType(c.wave, c.bytes, t.out()), S_OK);
    // -1 is neither TRUE nor FALSE, so a query that leaves the output alone fails the next check.
    BOOL compressed = -1;
    EXPECT_EQ(t.p->IsCompressedFormat(&compressed), S_OK);
    EXPECT_EQ(compressed, FALSE);
    UNCOMPRESSEDAUDIOFORMAT u;
    // The fill makes a skipped field visible. In a zeroed struct, an expected mask of 0 would pass
    // even if it were never written.
    std::memset(&u, 0xAB, sizeof(u));
    ASSERT_EQ(t.p->GetUncompressedAudioFormat(&u), S_OK);
    EXPECT_EQ(u.guidFormatType, c.type);
    EXPECT_EQ(u.dwSamplesPerFrame, c.channels);
    EXPECT_EQ(u.dwBytesPerSampleContainer, c.container);
    EXPECT_EQ(u.dwValidBitsPerSample, c.valid);
    EXPECT_EQ(u.dwChannelMask, c.mask);
    EXPECT_EQ(u.fFramesPerSecond, c.rate);
    // The block is a copy, not the caller's.
    EXPECT_NE(t.p->GetAudioFormat(), c.wave);
    // Different addresses with equal bytes show that the whole block was copied, extension
    // included.
    EXPECT_EQ(std::memcmp(t.p->GetAudioFormat(), c.wave, c.bytes), 0);
  }
}

TEST(AudioMediaType, CompressedFormatsHaveNoUncompressedDescription) {
  WAVEFORMATEXTENSIBLE otherSubtype = platform::FloatFormat(2, 48000);
  // The tag still says extensible, so the answer has to come from the subtype.
  otherSubtype.SubFormat = MEDIATYPE_Audio;
  const WAVEFORMATEX mp3 = PlainFormat(0x55, 2, 44100, 0);
  const struct {
    const char* name;
    const WAVEFORMATEX* wave;
    UINT32 bytes;
  } cases[] = {{"tag 0x55", &mp3, sizeof(mp3)},
               {"extensible, other subtype", &otherSubtype.Format, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TypeRef t;
    ASSERT_EQ(CreateAudioMediaType(c.wave, c.bytes, t.out()), S_OK);
    BOOL compressed = FALSE;
    EXPECT_EQ(t.p->IsCompressedFormat(&compressed), S_OK);
    EXPECT_EQ(compressed, TRUE);
    UNCOMPRESSEDAUDIOFORMAT u{};
    // Creation accepts such a format; only the request for an uncompressed description is refused.
    EXPECT_EQ(t.p->GetUncompressedAudioFormat(&u), APOERR_FORMAT_NOT_SUPPORTED);
  }
}

TEST(AudioMediaType, CreationRefusesBadBlocks) {
  WAVEFORMATEXTENSIBLE ext = platform::FloatFormat(2, 48000);
  WAVEFORMATEX longExtra = PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32);
  // The header now claims 18 + 100 = 118 bytes while the caller passes 18. The extensible case in
  // the table fails for the same reason: its cbSize of 22 needs 40 bytes.
  longExtra.cbSize = 100;
  const struct {
    const char* name;
    const WAVEFORMATEX* wave;
    UINT32 bytes;
    HRESULT result;
  } cases[] = {
      {"null format", nullptr, 40, E_POINTER},
      {"shorter than a header", &ext.Format, 17, E_INVALIDARG},
      {"extensible in 18 bytes", &ext.Format, 18, E_INVALIDARG},
      {"extra bytes beyond the block", &longExtra, sizeof(longExtra), E_INVALIDARG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An invalid marker that is never dereferenced. It shows that a refused creation writes null
    // to the output instead of leaving it.
    IAudioMediaType* t = reinterpret_cast<IAudioMediaType*>(0x1);
    EXPECT_EQ(CreateAudioMediaType(c.wave, c.bytes, &t), c.result);
    EXPECT_EQ(t, nullptr);
  }
  EXPECT_EQ(CreateAudioMediaType(&ext.Format, 40, nullptr), E_POINTER);
}

TEST(AudioMediaType, QueryInterfaceAndNullArguments) {
  TypeRef t = MakeType(platform::FloatFormat(2, 48000));
  void* p = nullptr;
  EXPECT_EQ(t.p->QueryInterface(IID_IAudioMediaType, &p), S_OK);
  EXPECT_EQ(p, t.p);
  // A successful query adds a reference, which has to be given back here; t still holds its own.
  t.p->Release();
  EXPECT_EQ(t.p->QueryInterface(IID_IAudioProcessingObject, &p), E_NOINTERFACE);
  // p held a valid pointer from the first query, so this shows that a failed query clears it.
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(t.p->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(t.p->IsCompressedFormat(nullptr), E_POINTER);
  EXPECT_EQ(t.p->GetUncompressedAudioFormat(nullptr), E_POINTER);
  DWORD flags = 0;
  EXPECT_EQ(t.p->IsEqual(nullptr, &flags), E_POINTER);
}

TEST(AudioMediaType, IsEqualTellsTypeDataAndBlockApart) {
  const WAVEFORMATEXTENSIBLE stereo = platform::FloatFormat(2, 48000);
  WAVEFORMATEXTENSIBLE masked = stereo;
  masked.dwChannelMask = 3;
  WAVEFORMATEXTENSIBLE pcm = stereo;
  pcm.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  // Describes the same audio as stereo but in an 18-byte header instead of a 40-byte block, so
  // only the user-data flag should drop out.
  const WAVEFORMATEX plain = PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32);
  const DWORD all = AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES | AUDIOMEDIATYPE_EQUAL_FORMAT_DATA |
                    AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA;
  TypeRef a = MakeType(stereo);
  TypeRef plainType;
  ASSERT_EQ(CreateAudioMediaType(&plain, sizeof(plain), plainType.out()), S_OK);
  const struct {
    const char* name;
    IAudioMediaType* other;
    DWORD flags;
  } cases[] = {
      {"itself", a.p, all},
      {"same description, other block", plainType.p,
       AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES | AUDIOMEDIATYPE_EQUAL_FORMAT_DATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bits outside the three flags are set beforehand, so the check also fails if IsEqual only
    // adds to the old value.
    DWORD flags = 0xFFFF;
    EXPECT_EQ(a.p->IsEqual(c.other, &flags), S_OK);
    EXPECT_EQ(flags, c.flags);
  }
  // The channel mask counts as format data, so masked agrees with stereo in type only. The PCM
  // format differs just in its subtype, yet that clears all three flags. The call returns S_OK in
  // both cases: the flags carry the answer, not the result code.
  TypeRef m = MakeType(masked);
  TypeRef p = MakeType(pcm);
  DWORD flags = 0;
  EXPECT_EQ(a.p->IsEqual(m.p, &flags), S_OK);
  EXPECT_EQ(flags, AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES);
  EXPECT_EQ(a.p->IsEqual(p.p, &flags), S_OK);
  EXPECT_EQ(flags, 0u);
}

// Float samples in 4-byte containers with all 32 bits valid and a channel mask of 0.
UNCOMPRESSEDAUDIOFORMAT Uncompressed(DWORD channels, float rate) {
  return {KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, channels, 4, 32, rate, 0};
}

TEST(AudioMediaType, FromUncompressedKeepsTheDescription) {
  const UNCOMPRESSEDAUDIOFORMAT in = Uncompressed(6, 44100.0f);
  TypeRef t;
  ASSERT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&in, t.out()), S_OK);
  UNCOMPRESSEDAUDIOFORMAT back{};
  ASSERT_EQ(t.p->GetUncompressedAudioFormat(&back), S_OK);
  // A byte comparison is sound here, because the struct is a 16-byte GUID followed by five 4-byte
  // fields and has no padding.
  EXPECT_EQ(std::memcmp(&back, &in, sizeof(in)), 0);
  // The cast relies on a block of full extensible size, which the tag and the cbSize of 22 checked
  // below confirm.
  const auto* wave = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(t.p->GetAudioFormat());
  EXPECT_EQ(wave->Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(wave->Format.nChannels, 6);
  EXPECT_EQ(wave->Format.nSamplesPerSec, 44100u);
  EXPECT_EQ(wave->Format.nBlockAlign, 24);
  EXPECT_EQ(wave->Format.nAvgBytesPerSec, 44100u * 24);
  EXPECT_EQ(wave->Format.wBitsPerSample, 32);
  EXPECT_EQ(wave->Format.cbSize, 22);
  EXPECT_EQ(wave->wValidBitsPerSample, 32);
  EXPECT_EQ(wave->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
}

TEST(AudioMediaType, FromUncompressedRefusesWhatNoBlockCanCarry) {
  // Changes one field of a valid format, so each refusal has a single cause.
  auto with = [](auto change) {
    UNCOMPRESSEDAUDIOFORMAT f = Uncompressed(2, 48000.0f);
    change(f);
    return f;
  };
  // The limits come from the wave header's fields. 65536 is one more than the 16-bit channel count
  // can hold, and 2^32 is one more than the 32-bit rate can hold. 33 valid bits exceed a container
  // of 4 * 8 = 32. NaN compares false with everything, so a check written only as "too small or
  // too large" would let it through.
  const struct {
    const char* name;
    UNCOMPRESSEDAUDIOFORMAT format;
  } cases[] = {
      {"no channels", with([](auto& f) { f.dwSamplesPerFrame = 0; })},
      {"65536 channels", with([](auto& f) { f.dwSamplesPerFrame = 65536; })},
      {"no container", with([](auto& f) { f.dwBytesPerSampleContainer = 0; })},
      {"8-byte container", with([](auto& f) { f.dwBytesPerSampleContainer = 8; })},
      {"valid bits beyond the container", with([](auto& f) { f.dwValidBitsPerSample = 33; })},
      {"rate 0", with([](auto& f) { f.fFramesPerSecond = 0.0f; })},
      {"negative rate", with([](auto& f) { f.fFramesPerSecond = -48000.0f; })},
      {"NaN rate", with([](auto& f) { f.fFramesPerSecond = std::nanf(""); })},
      {"rate 2^32", with([](auto& f) { f.fFramesPerSecond = 4294967296.0f; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IAudioMediaType* t = reinterpret_cast<IAudioMediaType*>(0x1);
    EXPECT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&c.format, &t), E_INVALIDARG);
    EXPECT_EQ(t, nullptr);
  }
  const UNCOMPRESSEDAUDIOFORMAT good = Uncompressed(2, 48000.0f);
  IAudioMediaType* t = nullptr;
  EXPECT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(nullptr, &t), E_POINTER);
  EXPECT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&good, nullptr), E_POINTER);
  // Armed last, so the null-argument calls above run without it. The arguments below are valid,
  // which leaves the fault as the only source of the error.
  platform::ScopedFailure failure("CreateAudioMediaTypeFromUncompressedAudioFormat");
  EXPECT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&good, &t), E_OUTOFMEMORY);
  EXPECT_EQ(t, nullptr);
}

TEST(AudioMediaType, DoublesFailOrReportCompressed) {
  const WAVEFORMATEXTENSIBLE wave = platform::FloatFormat(2, 48000);
  // Each double breaks one query and leaves the other working. The one that reports compressed
  // still gives an uncompressed description, a contradiction the ordinary types tested above do
  // not show.
  const struct {
    const char* name;
    platform::AudioMediaTypeFaults faults;
    HRESULT compressedResult;
    BOOL compressed;
    HRESULT uncompressedResult;
  } cases[] = {
      {"compressed query fails", {.compressedQueryResult = E_FAIL}, E_FAIL, -1, S_OK},
      {"reports compressed", {.reportCompressed = true}, S_OK, TRUE, S_OK},
      {"description fails", {.uncompressedQueryResult = E_OUTOFMEMORY}, S_OK, FALSE, E_OUTOFMEMORY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TypeRef t;
    ASSERT_EQ(platform::CreateAudioMediaTypeDouble(&wave.Format, sizeof(wave), c.faults, t.out()),
              S_OK);
    // Keeps its value when the query fails, which the first case expects.
    BOOL compressed = -1;
    EXPECT_EQ(t.p->IsCompressedFormat(&compressed), c.compressedResult);
    EXPECT_EQ(compressed, c.compressed);
    UNCOMPRESSEDAUDIOFORMAT u{};
    // 99 must survive a failed query, while a successful one replaces it with the 2 channels of
    // the wave format.
    u.dwSamplesPerFrame = 99;
    EXPECT_EQ(t.p->GetUncompressedAudioFormat(&u), c.uncompressedResult);
    EXPECT_EQ(u.dwSamplesPerFrame, c.uncompressedResult == S_OK ? 2u : 99u);
  }
}

// ---- The base class -----------------------------------------------------------

// {6A4B06B3-2F1C-4C55-9B5E-0E0C1D4B3A01}
constexpr CLSID kTestClsid = {
    0x6A4B06B3, 0x2F1C, 0x4C55, {0x9B, 0x5E, 0x0E, 0x0C, 0x1D, 0x4B, 0x3A, 0x01}};
// {6A4B06B3-2F1C-4C55-9B5E-0E0C1D4B3A02}
constexpr IID kFirstIid = {
    0x6A4B06B3, 0x2F1C, 0x4C55, {0x9B, 0x5E, 0x0E, 0x0C, 0x1D, 0x4B, 0x3A, 0x02}};

// Allows exactly one input, one or two outputs and 16 instances; the lock tests depend on these
// limits. The two flags combine to 12, the number the copy and registry tests expect.
ZNT_RT_DATA CRegAPOProperties<2> g_testRecord(kTestClsid, u"Test APO", u"(c) test", 3, 7,
                                              {kFirstIid, IID_IAudioProcessingObject},
                                              APO_FLAG_FRAMESPERSECOND_MUST_MATCH |
                                                  APO_FLAG_BITSPERSAMPLE_MUST_MATCH,
                                              1, 1, 1, 2, 16);

// A base-class user that records the calls the base makes into it.
class RecordingApo final : public CBaseAudioProcessingObject {
 public:
  // The record has static storage, so the pointer stays valid for as long as any RecordingApo
  // lives.
  RecordingApo() : CBaseAudioProcessingObject(g_testRecord.get()) {}

  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // Test objects live on the stack, so the count is a constant and Release never deletes.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT GetLatency(HNSTIME* time) override {
    *time = 0;
    return S_OK;
  }
  HRESULT IsInputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                 IAudioMediaType** supported) override {
    // Logged before the answer is chosen, so refused queries are recorded too.
    calls.push_back({true, opposite, requested});
    return Answer(inputAnswer, requested, supported);
  }
  HRESULT IsOutputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                  IAudioMediaType** supported) override {
    calls.push_back({false, opposite, requested});
    return Answer(outputAnswer, requested, supported);
  }
  void APOProcess(UINT32, APO_CONNECTION_PROPERTY**, UINT32,
                  APO_CONNECTION_PROPERTY**) ZNT_REALTIME override {}

  // The pointers are kept only to compare identities and hold no reference, so compare them while
  // the Connections object is still alive.
  struct Call {
    bool input;
    IAudioMediaType* opposite;
    IAudioMediaType* requested;
  };
  std::vector<Call> calls;
  HRESULT inputAnswer = S_OK;
  HRESULT outputAnswer = S_OK;
  HRESULT validateAnswer = S_OK;
  int validateCalls = 0;
  // Starts as true, so a false value later proves that the hook ran and saw the object unlocked.
  bool lockedDuringValidate = true;

  using CBaseAudioProcessingObject::IsLocked;
  using CBaseAudioProcessingObject::ValidateDefaultFormat;

 protected:
  HRESULT ValidateAndCacheConnectionInfo(UINT32, APO_CONNECTION_DESCRIPTOR**, UINT32,
                                         APO_CONNECTION_DESCRIPTOR**) override {
    ++validateCalls;
    // Sampled inside the hook, because after LockForProcess returns it is too late to see in which
    // order the base validates and locks.
    lockedDuringValidate = IsLocked();
    return validateAnswer;
  }

 private:
  // On S_OK and S_FALSE the requested type itself is handed back with an added reference, which
  // the receiver must release. On other results the output is not touched.
  static HRESULT Answer(HRESULT hr, IAudioMediaType* requested, IAudioMediaType** supported) {
    if (hr == S_OK || hr == S_FALSE) {
      requested->AddRef();
      *supported = requested;
    }
    return hr;
  }
};

// One input and up to two outputs of given formats.
struct Connections {
  TypeRef in, out, out2;
  APO_CONNECTION_DESCRIPTOR inDesc{}, outDesc{}, out2Desc{};
  // These arrays point into the object itself, so a copy would refer to the original's
  // descriptors. The TypeRef members already rule copying out.
  APO_CONNECTION_DESCRIPTOR* ins[1] = {&inDesc};
  APO_CONNECTION_DESCRIPTOR* outs[2] = {&outDesc, &out2Desc};

  // Both outputs have the same format but are separate objects, so a test can tell by address
  // which one was queried.
  Connections(WORD inChannels, WORD outChannels)
      : in(MakeType(platform::FloatFormat(inChannels, 48000))),
        out(MakeType(platform::FloatFormat(outChannels, 48000))),
        out2(MakeType(platform::FloatFormat(outChannels, 48000))) {
    inDesc.pFormat = in.p;
    outDesc.pFormat = out.p;
    out2Desc.pFormat = out2.p;
  }
};

TEST(BaseAudioProcessingObject, InitializeChecksArgumentsThenAllowsOneCall) {
  BYTE data[88] = {};
  // With a size of 0 the answer is E_POINTER whether or not data is null; E_INVALIDARG is kept for
  // null data with a size.
  const struct {
    const char* name;
    UINT32 size;
    BYTE* data;
    HRESULT result;
  } refused[] = {
      {"null data with a size", 56, nullptr, E_INVALIDARG},
      {"size 0", 0, data, E_POINTER},
      {"null data, size 0", 0, nullptr, E_POINTER},
  };
  RecordingApo apo;
  // The base's own refusals leave the one initialisation unused.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apo.Initialize(c.size, c.data), c.result);
  }
  EXPECT_EQ(apo.Initialize(40, data), S_OK);
  EXPECT_EQ(apo.Initialize(56, data), APOERR_ALREADY_INITIALIZED);
  // These arguments gave E_POINTER before, so once initialised the state is checked ahead of the
  // arguments.
  EXPECT_EQ(apo.Initialize(0, nullptr), APOERR_ALREADY_INITIALIZED);
}

TEST(BaseAudioProcessingObject, LockQueriesEachSideAgainstTheOtherThenValidates) {
  RecordingApo apo;
  // Different channel counts on the two sides show below that GetInputChannelCount reports the
  // input's 2 and not the outputs' 6.
  Connections c(2, 6);
  ASSERT_EQ(apo.LockForProcess(1, c.ins, 2, c.outs), S_OK);
  // One query for the input and one for each output. The input is asked only against the first
  // output, and both outputs against the single input.
  ASSERT_EQ(apo.calls.size(), 3u);
  EXPECT_TRUE(apo.calls[0].input);
  EXPECT_EQ(apo.calls[0].opposite, c.out.p);
  EXPECT_EQ(apo.calls[0].requested, c.in.p);
  EXPECT_FALSE(apo.calls[1].input);
  EXPECT_EQ(apo.calls[1].opposite, c.in.p);
  EXPECT_EQ(apo.calls[1].requested, c.out.p);
  EXPECT_FALSE(apo.calls[2].input);
  EXPECT_EQ(apo.calls[2].opposite, c.in.p);
  EXPECT_EQ(apo.calls[2].requested, c.out2.p);
  EXPECT_EQ(apo.validateCalls, 1);
  // The derived class validates before the object counts as locked, so a failed validation has no
  // lock to undo.
  EXPECT_FALSE(apo.lockedDuringValidate);
  EXPECT_TRUE(apo.IsLocked());
  UINT32 channels = 0;
  EXPECT_EQ(apo.GetInputChannelCount(&channels), S_OK);
  EXPECT_EQ(channels, 2u);

  EXPECT_EQ(apo.LockForProcess(1, c.ins, 1, c.outs), APOERR_APO_LOCKED);
  // A lock on a locked object is refused before it reaches the validation hook.
  EXPECT_EQ(apo.validateCalls, 1);
  EXPECT_EQ(apo.UnlockForProcess(), S_OK);
  EXPECT_EQ(apo.GetInputChannelCount(&channels), S_OK);
  // Unlocking drops the stored count, but the query still succeeds and reports 0.
  EXPECT_EQ(channels, 0u);
  EXPECT_EQ(apo.UnlockForProcess(), APOERR_ALREADY_UNLOCKED);
  // Lock and unlock repeat.
  EXPECT_EQ(apo.LockForProcess(1, c.ins, 1, c.outs), S_OK);
  EXPECT_EQ(apo.UnlockForProcess(), S_OK);
}

TEST(BaseAudioProcessingObject, LockRefusals) {
  Connections c(2, 2);
  // Three kinds of missing pointer are covered: the array, a descriptor in it, and the format in a
  // descriptor.
  APO_CONNECTION_DESCRIPTOR noFormat{};
  APO_CONNECTION_DESCRIPTOR* noFormats[1] = {&noFormat};
  APO_CONNECTION_DESCRIPTOR* nulls[1] = {nullptr};
  // The cases with two inputs and three outputs pass arrays shorter than the count, so the count
  // must be refused before the entries are read. S_FALSE, a proposal of another format, counts as
  // a refusal when locking. A failed format query becomes APOERR_FORMAT_NOT_SUPPORTED whatever its
  // code was, whereas a validation error is returned unchanged.
  const struct {
    const char* name;
    UINT32 inputCount;
    APO_CONNECTION_DESCRIPTOR** inputs;
    UINT32 outputCount;
    APO_CONNECTION_DESCRIPTOR** outputs;
    HRESULT inputAnswer, outputAnswer, validateAnswer;
    HRESULT result;
    int validateCalls;
  } cases[] = {
      {"no input", 0, c.ins, 1, c.outs, S_OK, S_OK, S_OK, APOERR_NUM_CONNECTIONS_INVALID, 0},
      {"two inputs", 2, c.ins, 1, c.outs, S_OK, S_OK, S_OK, APOERR_NUM_CONNECTIONS_INVALID, 0},
      {"no output", 1, c.ins, 0, c.outs, S_OK, S_OK, S_OK, APOERR_NUM_CONNECTIONS_INVALID, 0},
      {"three outputs", 1, c.ins, 3, c.outs, S_OK, S_OK, S_OK, APOERR_NUM_CONNECTIONS_INVALID, 0},
      {"null input array", 1, nullptr, 1, c.outs, S_OK, S_OK, S_OK, E_POINTER, 0},
      {"null output descriptor", 1, c.ins, 1, nulls, S_OK, S_OK, S_OK, E_POINTER, 0},
      {"input without format", 1, noFormats, 1, c.outs, S_OK, S_OK, S_OK, E_POINTER, 0},
      {"input proposal", 1, c.ins, 1, c.outs, S_FALSE, S_OK, S_OK, APOERR_FORMAT_NOT_SUPPORTED, 0},
      {"output refused", 1, c.ins, 1, c.outs, S_OK, E_INVALIDARG, S_OK, APOERR_FORMAT_NOT_SUPPORTED,
       0},
      {"validation fails", 1, c.ins, 1, c.outs, S_OK, S_OK, APOERR_INVALID_CONNECTION_FORMAT,
       APOERR_INVALID_CONNECTION_FORMAT, 1},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    // A new object for each case, so call counts and lock state do not carry over.
    RecordingApo apo;
    apo.inputAnswer = t.inputAnswer;
    apo.outputAnswer = t.outputAnswer;
    apo.validateAnswer = t.validateAnswer;
    EXPECT_EQ(apo.LockForProcess(t.inputCount, t.inputs, t.outputCount, t.outputs), t.result);
    EXPECT_EQ(apo.validateCalls, t.validateCalls);
    EXPECT_FALSE(apo.IsLocked());
    // Shows through the public call as well that a failed lock left nothing to unlock.
    EXPECT_EQ(apo.UnlockForProcess(), APOERR_ALREADY_UNLOCKED);
  }
}

TEST(BaseAudioProcessingObject, LocksFromTwoThreadsAreSerialised) {
  Connections c(2, 2);
  // One round may run the two threads one after the other, so repetition raises the chance of a
  // real overlap.
  for (int round = 0; round < 50; ++round) {
    RecordingApo apo;
    // E_FAIL is neither of the two expected results. Each thread writes its own element, and both
    // are read only after the joins.
    HRESULT results[2] = {E_FAIL, E_FAIL};
    std::thread a([&] { results[0] = apo.LockForProcess(1, c.ins, 1, c.outs); });
    std::thread b([&] { results[1] = apo.LockForProcess(1, c.ins, 1, c.outs); });
    a.join();
    b.join();
    ASSERT_EQ(std::count(results, results + 2, S_OK), 1) << round;
    ASSERT_EQ(std::count(results, results + 2, APOERR_APO_LOCKED), 1) << round;
    // The counter in RecordingApo has no lock of its own and relies on the base to serialise the
    // calls. A value of 1 shows that the losing thread never got as far as validation.
    ASSERT_EQ(apo.validateCalls, 1);
    // Either thread may win, so the checks count results instead of expecting an order.
    HRESULT unlocks[2] = {E_FAIL, E_FAIL};
    std::thread u([&] { unlocks[0] = apo.UnlockForProcess(); });
    std::thread v([&] { unlocks[1] = apo.UnlockForProcess(); });
    u.join();
    v.join();
    ASSERT_EQ(std::count(unlocks, unlocks + 2, S_OK), 1) << round;
    ASSERT_EQ(std::count(unlocks, unlocks + 2, APOERR_ALREADY_UNLOCKED), 1) << round;
  }
}

TEST(BaseAudioProcessingObject, RegistrationCopyAndPlainAnswers) {
  RecordingApo apo;
  APO_REG_PROPERTIES* copy = nullptr;
  ASSERT_EQ(apo.GetRegistrationProperties(&copy), S_OK);
  ASSERT_NE(copy, nullptr);
  // The caller gets its own block and must free it with CoTaskMemFree; the record itself has to
  // stay.
  EXPECT_NE(copy, g_testRecord.get());
  EXPECT_EQ(copy->clsid, kTestClsid);
  EXPECT_EQ(std::u16string(copy->szFriendlyName), u"Test APO");
  EXPECT_EQ(std::u16string(copy->szCopyrightInfo), u"(c) test");
  EXPECT_EQ(copy->Flags, 12u);
  EXPECT_EQ(copy->u32MajorVersion, 3u);
  EXPECT_EQ(copy->u32MinorVersion, 7u);
  EXPECT_EQ(copy->u32MaxOutputConnections, 2u);
  EXPECT_EQ(copy->u32MaxInstances, 16u);
  ASSERT_EQ(copy->u32NumAPOInterfaces, 2u);
  // The struct declares room for one IID and the second follows directly behind it, so the
  // allocation must be larger than sizeof(APO_REG_PROPERTIES).
  const IID* list = copy->iidAPOInterfaceList;
  EXPECT_EQ(list[0], kFirstIid);
  EXPECT_EQ(list[1], IID_IAudioProcessingObject);
  CoTaskMemFree(copy);
  EXPECT_EQ(apo.GetRegistrationProperties(nullptr), E_POINTER);
  {
    platform::ScopedFailure failure("CoTaskMemAlloc");
    // The old pointer has been freed. The marker shows that a failed allocation sets the output to
    // null.
    copy = reinterpret_cast<APO_REG_PROPERTIES*>(0x1);
    EXPECT_EQ(apo.GetRegistrationProperties(&copy), E_OUTOFMEMORY);
    EXPECT_EQ(copy, nullptr);
  }
  EXPECT_EQ(apo.Reset(), S_OK);
  EXPECT_EQ(apo.GetInputChannelCount(nullptr), E_POINTER);
  // The base assumes one output frame for each input frame, so both conversions return their
  // argument.
  EXPECT_EQ(apo.CalcInputFrames(480), 480u);
  EXPECT_EQ(apo.CalcOutputFrames(441), 441u);
}

TEST(BaseAudioProcessingObject, DefaultFormatCheck) {
  RecordingApo apo;
  UNCOMPRESSEDAUDIOFORMAT f = Uncompressed(2, 48000.0f);
  EXPECT_EQ(apo.ValidateDefaultFormat(f, true), S_OK);
  // The container stays at 4 bytes, so 24 valid bits no longer fill it.
  f.dwValidBitsPerSample = 24;
  EXPECT_EQ(apo.ValidateDefaultFormat(f, true), APOERR_FORMAT_NOT_SUPPORTED);
  // The format is rebuilt for each check, so only one field is wrong at a time. No channels and a
  // rate of 0 are refused with a second argument of false as well.
  f = Uncompressed(0, 48000.0f);
  EXPECT_EQ(apo.ValidateDefaultFormat(f, false), APOERR_FORMAT_NOT_SUPPORTED);
  f = Uncompressed(2, 0.0f);
  EXPECT_EQ(apo.ValidateDefaultFormat(f, false), APOERR_FORMAT_NOT_SUPPORTED);
}

// The linker's bounds of the real-time data section.
extern "C" char __start_RT_DATA[];
// The linker defines such start and stop symbols for a section whose name is a valid C identifier.
// Only their addresses mean anything, and declaring them as arrays makes the name yield the
// address.
extern "C" char __stop_RT_DATA[];

TEST(RegistrationRecord, RecordsMarkedRealTimeLiveInTheRealTimeDataSection) {
  const char* record = reinterpret_cast<const char*>(g_testRecord.get());
  EXPECT_GE(record, __start_RT_DATA);
  // sizeof already covers one IID, so one more is added for the second. The stop symbol is one
  // past the end, hence the "or equal".
  EXPECT_LE(record + sizeof(APO_REG_PROPERTIES) + sizeof(IID), __stop_RT_DATA);
}

TEST(RegistrationRecord, LongTextsAreCutAtTheField) {
  const std::u16string longName(300, u'n');
  CRegAPOProperties<1> record(kTestClsid, longName.c_str(), nullptr, 1, 0, {kFirstIid},
                              APO_FLAG_NONE);
  EXPECT_EQ(std::u16string(record.get()->szFriendlyName), longName.substr(0, 255));
  EXPECT_EQ(record.get()->szCopyrightInfo[0], 0);
  EXPECT_EQ(record.get()->u32NumAPOInterfaces, 1u);
}

// ---- RegisterAPO ----------------------------------------------------------------

const std::u16string kRecordPath =
    u"AudioEngine\\AudioProcessingObjects\\{6A4B06B3-2F1C-4C55-9B5E-0E0C1D4B3A01}";

// Returns true only for a REG_SZ value with its terminator stored; otherwise text keeps its old
// content.
bool ReadText(const std::u16string& key, const char16_t* name, std::u16string* text) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS)
    return false;
  DWORD type = 0;
  char16_t buffer[300] = {};
  // The size goes in and comes back in bytes, not characters.
  DWORD size = sizeof(buffer);
  const LSTATUS e =
      RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(k);
  // The registry does not promise that stored text is terminated, so this is checked by hand. For
  // 18 bytes the last unit is at 18 / 2 - 1 = 8, and a size below 2 would make that index wrap
  // around.
  if (e != ERROR_SUCCESS || type != REG_SZ || size % 2 != 0 || size < 2 ||
      buffer[size / 2 - 1] != 0)
    return false;
  *text = buffer;
  return true;
}

// On false the number may already have been overwritten, for example by a short value of another
// type, so use it only after true.
bool ReadNumber(const std::u16string& key, const char16_t* name, DWORD* number) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS)
    return false;
  DWORD type = 0;
  DWORD size = sizeof(*number);
  const LSTATUS e =
      RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(number), &size);
  RegCloseKey(k);
  return e == ERROR_SUCCESS && type == REG_DWORD && size == 4;
}

// Each case starts without records, also when the cases share a root.
class RegisterAPOTest : public ::testing::Test {
 protected:
  // The result is ignored because the key is usually absent. The whole AudioEngine tree goes,
  // which also clears records of other CLSIDs left by an earlier test.
  void SetUp() override { RegDeleteTreeW(HKEY_CLASSES_ROOT, u"AudioEngine"); }
};

// Any failure to open counts as absent, not just a missing key.
bool KeyExists(const std::u16string& key) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS)
    return false;
  RegCloseKey(k);
  return true;
}

TEST_F(RegisterAPOTest, WritesEveryFieldOfTheRecord) {
  ASSERT_EQ(RegisterAPO(g_testRecord.get()), S_OK);
  // The interface values are numbered from 0 in list order, so the second holds the text of
  // IID_IAudioProcessingObject.
  const struct {
    const char16_t* name;
    const char16_t* text;
  } texts[] = {
      {u"FriendlyName", u"Test APO"},
      {u"Copyright", u"(c) test"},
      {u"APOInterface0", u"{6A4B06B3-2F1C-4C55-9B5E-0E0C1D4B3A02}"},
      {u"APOInterface1", u"{FD287D7C-732C-48CE-B0A8-EECDBE875A33}"},
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(std::string(t.name, t.name + std::char_traits<char16_t>::length(t.name)));
    std::u16string text;
    ASSERT_TRUE(ReadText(kRecordPath, t.name, &text));
    EXPECT_EQ(text, t.text);
  }
  const struct {
    const char16_t* name;
    DWORD value;
  } numbers[] = {
      {u"MajorVersion", 3},         {u"MinorVersion", 7},        {u"Flags", 12},
      {u"MinInputConnections", 1},  {u"MaxInputConnections", 1}, {u"MinOutputConnections", 1},
      {u"MaxOutputConnections", 2}, {u"MaxInstances", 16},       {u"NumAPOInterfaces", 2},
  };
  for (const auto& n : numbers) {
    SCOPED_TRACE(std::string(n.name, n.name + std::char_traits<char16_t>::length(n.name)));
    // Matches none of the expected numbers, so a value that was never read cannot pass.
    DWORD value = 0xDEAD;
    ASSERT_TRUE(ReadNumber(kRecordPath, n.name, &value));
    EXPECT_EQ(value, n.value);
  }
}

TEST_F(RegisterAPOTest, WritingAgainReplacesTheRecord) {
  ASSERT_EQ(RegisterAPO(g_testRecord.get()), S_OK);
  // Has one interface instead of two, so nothing in it overwrites APOInterface1. That value
  // disappears only if the old key is deleted before the new one is written.
  CRegAPOProperties<1> smaller(kTestClsid, u"Smaller", u"", 1, 0, {kFirstIid}, APO_FLAG_NONE);
  ASSERT_EQ(RegisterAPO(smaller.get()), S_OK);
  std::u16string text;
  EXPECT_TRUE(ReadText(kRecordPath, u"FriendlyName", &text));
  EXPECT_EQ(text, u"Smaller");
  EXPECT_FALSE(ReadText(kRecordPath, u"APOInterface1", &text));
}

TEST_F(RegisterAPOTest, FaultPointsFailOneRecordOrAny) {
  // {6A4B06B3-2F1C-4C55-9B5E-0E0C1D4B3A09}
  constexpr CLSID other = {
      0x6A4B06B3, 0x2F1C, 0x4C55, {0x9B, 0x5E, 0x0E, 0x0C, 0x1D, 0x4B, 0x3A, 0x09}};
  CRegAPOProperties<1> otherRecord(other, u"Other", u"", 1, 0, {kFirstIid}, APO_FLAG_NONE);
  {
    // Must match the name RegisterAPO builds from its own name, a colon and the CLSID text in
    // braces. A record with another CLSID passes while this is armed.
    platform::ScopedFailure failure("RegisterAPO:{6A4B06B3-2F1C-4C55-9B5E-0E0C1D4B3A01}");
    EXPECT_EQ(RegisterAPO(otherRecord.get()), S_OK);
    EXPECT_EQ(RegisterAPO(g_testRecord.get()), E_FAIL);
    // The fault strikes before the registry is touched, so no key appears.
    EXPECT_FALSE(KeyExists(kRecordPath));
    EXPECT_EQ(RegisterAPO(g_testRecord.get()), S_OK);  // one failure only
  }
  // The name without a CLSID hits whichever record is registered next.
  platform::ScopedFailure any("RegisterAPO");
  EXPECT_EQ(RegisterAPO(otherRecord.get()), E_FAIL);
}

TEST_F(RegisterAPOTest, RefusalsAndUnregistration) {
  EXPECT_EQ(RegisterAPO(nullptr), E_POINTER);
  CRegAPOProperties<1> none(kTestClsid, u"None", u"", 1, 0, {kFirstIid}, APO_FLAG_NONE);
  // The template always starts with its list's count, so an empty list can only be made by
  // changing the record afterwards.
  none.get()->u32NumAPOInterfaces = 0;
  EXPECT_EQ(RegisterAPO(none.get()), E_INVALIDARG);
  // The fixture cleared the tree, so a key found here would have come from one of the refused
  // calls.
  EXPECT_FALSE(KeyExists(kRecordPath));

  ASSERT_EQ(RegisterAPO(g_testRecord.get()), S_OK);
  EXPECT_EQ(UnregisterAPO(kTestClsid), S_OK);
  EXPECT_FALSE(KeyExists(kRecordPath));
  // Only the record's own key goes; the parent stays for other records.
  EXPECT_TRUE(KeyExists(u"AudioEngine\\AudioProcessingObjects"));
  EXPECT_EQ(UnregisterAPO(kTestClsid), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

}  // namespace
