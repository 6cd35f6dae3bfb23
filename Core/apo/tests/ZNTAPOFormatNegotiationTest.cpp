// Format negotiation of the render and capture objects through
// IAudioProcessingObject, both directions by one rule: a table of requested
// and opposite formats, media types that misbehave, and a proposal that
// cannot be made.
#include <gtest/gtest.h>

#include <optional>

#include "Core/apo/CZNT_LFX_Capture_APO_Tovan.h"
#include "Core/apo/ZNTAPORenderClasses.h"
#include "Core/apo/tests/ApoObjectTestSupport.h"
#include "Platform/base/FaultInjection.h"

int32_t g_BypassCount = 4;

namespace {

using namespace apotest;

struct Format {
  WORD channels = 2;
  DWORD rate = 48000;
  WORD validBits = 32;
  bool pcm = false;
  platform::AudioMediaTypeFaults faults{};
};

ComPtr<IAudioMediaType> TypeOf(const Format& f) {
  WAVEFORMATEXTENSIBLE wave = platform::FloatFormat(f.channels, f.rate);
  wave.wValidBitsPerSample = f.validBits;
  if (f.pcm) wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  ComPtr<IAudioMediaType> type;
  EXPECT_EQ(platform::CreateAudioMediaTypeDouble(&wave.Format, sizeof(wave), f.faults,
                                                 type.ReleaseAndGetAddressOf()),
            S_OK);
  return type;
}

constexpr platform::AudioMediaTypeFaults kCompressed{.reportCompressed = true};
constexpr platform::AudioMediaTypeFaults kCompressedQueryFails{.compressedQueryResult = E_FAIL};
constexpr platform::AudioMediaTypeFaults kDescriptionFails{.uncompressedQueryResult = E_UNEXPECTED};

TEST(FormatNegotiation, OneRuleForBothDirections) {
  const struct {
    const char* name;
    bool capture;
    Format requested;
    std::optional<Format> opposite;
    HRESULT result;
    DWORD proposedRate;  // of the answer, S_OK or S_FALSE
  } cases[] = {
      {"stereo against 5.1", false, {.channels = 2}, Format{.channels = 6}, S_OK, 48000},
      {"5.1 against stereo", false, {.channels = 6}, Format{.channels = 2}, S_OK, 48000},
      {"no opposite", false, {.channels = 2}, std::nullopt, S_OK, 48000},
      {"other rate: proposal at the opposite's",
       false,
       {.rate = 44100},
       Format{.rate = 48000},
       S_FALSE,
       48000},
      {"4 channels", false, {.channels = 4}, Format{}, APOERR_FORMAT_NOT_SUPPORTED, 0},
      {"mono on render", false, {.channels = 1}, std::nullopt, APOERR_FORMAT_NOT_SUPPORTED, 0},
      {"opposite of 4 channels", false, {}, Format{.channels = 4}, APOERR_FORMAT_NOT_SUPPORTED, 0},
      {"24 valid bits", false, {.validBits = 24}, Format{}, APOERR_FORMAT_NOT_SUPPORTED, 0},
      {"PCM", false, {.pcm = true}, Format{}, APOERR_FORMAT_NOT_SUPPORTED, 0},
      {"192000 Hz", false, {.rate = 192000}, Format{.rate = 192000}, S_OK, 192000},
      {"192001 Hz", false, {.rate = 192001}, std::nullopt, APOERR_FORMAT_NOT_SUPPORTED, 0},
      {"0 Hz", false, {.rate = 0}, std::nullopt, APOERR_FORMAT_NOT_SUPPORTED, 0},
      {"0 Hz on both sides", false, {.rate = 0}, Format{.rate = 0}, APOERR_FORMAT_NOT_SUPPORTED, 0},
      {"opposite at 0 Hz: no proposal",
       false,
       {},
       Format{.rate = 0},
       APOERR_FORMAT_NOT_SUPPORTED,
       0},
      {"compressed", false, {.faults = kCompressed}, Format{}, APOERR_FORMAT_NOT_SUPPORTED, 0},
      {"opposite compressed",
       false,
       {},
       Format{.faults = kCompressed},
       APOERR_FORMAT_NOT_SUPPORTED,
       0},
      {"compression query fails", false, {.faults = kCompressedQueryFails}, Format{}, E_FAIL, 0},
      {"opposite's description fails",
       false,
       {},
       Format{.faults = kDescriptionFails},
       E_UNEXPECTED,
       0},
      {"capture mono at 16000 Hz",
       true,
       {.channels = 1, .rate = 16000},
       Format{.channels = 1, .rate = 16000},
       S_OK,
       16000},
      {"capture stereo against mono",
       true,
       {.channels = 2, .rate = 16000},
       Format{.channels = 1, .rate = 16000},
       S_OK,
       16000},
      {"capture mono at 44100 Hz against 48000",
       true,
       {.channels = 1, .rate = 44100},
       Format{.channels = 1, .rate = 48000},
       S_FALSE,
       48000},
      {"capture 6 channels", true, {.channels = 6}, std::nullopt, APOERR_FORMAT_NOT_SUPPORTED, 0},
      {"capture 0 channels", true, {.channels = 0}, std::nullopt, APOERR_FORMAT_NOT_SUPPORTED, 0},
      {"capture against 0 channels",
       true,
       {.channels = 1},
       Format{.channels = 0},
       APOERR_FORMAT_NOT_SUPPORTED,
       0},
      {"capture 0 Hz",
       true,
       {.channels = 1, .rate = 0},
       std::nullopt,
       APOERR_FORMAT_NOT_SUPPORTED,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<IUnknown> object =
        c.capture ? Make<CZNT_LFX_Capture_APO_Tovan>() : Make<CZNT_LFX_APO_Tovan>();
    ComPtr<IAudioProcessingObject> apo =
        As<IAudioProcessingObject>(object.Get(), IID_IAudioProcessingObject);
    ComPtr<IAudioMediaType> requested = TypeOf(c.requested);
    ComPtr<IAudioMediaType> opposite;
    if (c.opposite) opposite = TypeOf(*c.opposite);
    for (const bool input : {true, false}) {
      SCOPED_TRACE(input ? "input" : "output");
      IAudioMediaType* supported = reinterpret_cast<IAudioMediaType*>(1);
      const HRESULT hr =
          input ? apo->IsInputFormatSupported(opposite.Get(), requested.Get(), &supported)
                : apo->IsOutputFormatSupported(opposite.Get(), requested.Get(), &supported);
      EXPECT_EQ(hr, c.result);
      if (hr == S_OK) EXPECT_EQ(supported, requested.Get());
      if (hr == S_OK || hr == S_FALSE) {
        UNCOMPRESSEDAUDIOFORMAT got{};
        UNCOMPRESSEDAUDIOFORMAT want{};
        ASSERT_EQ(supported->GetUncompressedAudioFormat(&got), S_OK);
        ASSERT_EQ(requested->GetUncompressedAudioFormat(&want), S_OK);
        EXPECT_EQ(got.fFramesPerSecond, static_cast<float>(c.proposedRate));
        EXPECT_EQ(got.dwSamplesPerFrame, want.dwSamplesPerFrame);
        EXPECT_EQ(got.guidFormatType, want.guidFormatType);
        EXPECT_EQ(got.dwValidBitsPerSample, want.dwValidBitsPerSample);
        supported->Release();
      } else {
        EXPECT_EQ(supported, reinterpret_cast<IAudioMediaType*>(1)) << "written on failure";
      }
    }
  }
}

TEST(FormatNegotiation, PointersAndAProposalThatCannotBeMade) {
  ComPtr<IUnknown> object = Make<CZNT_LFX_APO_Tovan>();
  ComPtr<IAudioProcessingObject> apo =
      As<IAudioProcessingObject>(object.Get(), IID_IAudioProcessingObject);
  ComPtr<IAudioMediaType> at44 = FloatType(2, 44100);
  ComPtr<IAudioMediaType> at48 = FloatType(2, 48000);
  IAudioMediaType* supported = nullptr;
  EXPECT_EQ(apo->IsInputFormatSupported(at48.Get(), nullptr, &supported), E_POINTER);
  EXPECT_EQ(apo->IsOutputFormatSupported(at48.Get(), at44.Get(), nullptr), E_POINTER);
  platform::ScopedFailure failure("CreateAudioMediaTypeFromUncompressedAudioFormat");
  EXPECT_EQ(apo->IsInputFormatSupported(at48.Get(), at44.Get(), &supported),
            APOERR_FORMAT_NOT_SUPPORTED);
  EXPECT_EQ(supported, nullptr);
}

}  // namespace
