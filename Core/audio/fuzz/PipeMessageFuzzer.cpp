// Feeds the reader's message handling what a peer on the pipe could send:
// bytes of any value in pieces of any size, between ring reads of the audio
// thread and dropped connections. A plain model of the rules (gather 1928
// bytes, adopt or check the rate, clamp the count, keep what fits in 3840)
// runs beside it; any difference in the samples read, their order or the
// adopted rate is a finding, as is any memory error.
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "Core/audio/ZNTNamedPipeAudio.h"

namespace {

constexpr uint32_t kMessageBytes = PipeAudioMessage::kByteSize;

uint32_t LittleEndianU32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

struct Model {
  uint32_t rate = 0;
  std::vector<uint8_t> partial;
  std::deque<uint32_t> ring;  // sample bit patterns

  void Take(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      partial.push_back(bytes[i]);
      if (partial.size() == kMessageBytes) {
        Accept(partial.data());
        partial.clear();
      }
    }
  }

  void Accept(const uint8_t* m) {
    const uint32_t sampleCount = LittleEndianU32(m);
    const uint32_t sampleRate = LittleEndianU32(m + 4);
    if (rate != 0 && rate != sampleRate) return;
    if (rate == 0) rate = sampleRate;
    const uint32_t n = sampleCount < 480 ? sampleCount : 480;
    for (uint32_t i = 0; i < n && ring.size() < ZNTNamedPipeAudio::kRingSamples; ++i) {
      ring.push_back(LittleEndianU32(m + 8 + 4 * i));
    }
  }
};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void ReadAndCompare(ZNTNamedPipeAudio& audio, Model& model, uint32_t count) {
  std::vector<float> out(count);
  const uint32_t got = audio.ReadSamples(out.data(), count);
  Check(got == (count < model.ring.size() ? count : model.ring.size()));
  for (uint32_t i = 0; i < got; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &out[i], 4);
    Check(bits == model.ring.front());
    model.ring.pop_front();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  ZNTNamedPipeAudio audio;
  Model model;
  model.rate = input.ConsumeBool() ? 0 : input.ConsumeIntegral<uint32_t>();
  audio.Setup(model.rate, ZNTNamedPipeAudio::kRoleReader);

  while (input.remaining_bytes() > 0) {
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
      case 1: {  // a read of the pipe returns a piece of the stream
        const std::vector<uint8_t> piece =
            input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(1, 2 * kMessageBytes));
        size_t at = 0;
        while (at < piece.size()) {
          size_t n = piece.size() - at;
          if (n > audio.ReceiveSpaceSize()) n = audio.ReceiveSpaceSize();
          std::memcpy(audio.ReceiveSpace(), piece.data() + at, n);
          audio.CommitReceived(static_cast<uint32_t>(n));
          at += n;
        }
        model.Take(piece.data(), piece.size());
        break;
      }
      case 2:  // the audio thread takes samples
        ReadAndCompare(audio, model, input.ConsumeIntegralInRange<uint32_t>(0, 4000));
        break;
      case 3:  // the connection ends
        audio.ResetReceive();
        model.partial.clear();
        break;
    }
    Check(audio.GetPipeRate() == model.rate);
    Check(audio.ReceiveSpaceSize() == kMessageBytes - model.partial.size());
  }
  ReadAndCompare(audio, model, ZNTNamedPipeAudio::kRingSamples + 1);
  Check(model.ring.empty());
  return 0;
}
