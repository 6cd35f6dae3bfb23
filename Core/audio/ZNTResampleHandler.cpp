// Process is real-time code. It allocates only when the staging vector or a
// media buffer of the resampler record grows to a longer period than
// before; it takes no lock and makes no system call. A set-up that
// changes rates or channels (media types, streaming resources) also runs
// here, as the system's chain building does.
#include "Core/audio/ZNTResampleHandler.h"

#include <algorithm>
#include <cstring>

#include "Core/audio/ZNTAudioDataFloat.h"
#include "Core/audio/ZNTShapeGrowth.h"

ZNTResampleHandler::~ZNTResampleHandler() { resampler_.Release(); }

bool ZNTResampleHandler::SetUp(uint32_t inputRate, uint32_t outputRate, uint32_t channels) {
  if (inputRate == resampler_.inputRate && outputRate == resampler_.outputRate && channels == resampler_.channels) {
    return true;
  }
  resampler_.inputRate = inputRate;
  resampler_.outputRate = outputRate;
  resampler_.channels = channels;
  // A new format reaches the handler on the real-time thread only when a
  // buffer comes at rates or a channel count it was not configured for: the
  // resampler is set up for it there, once (growth to a new shape).
  bool ready = false;
  ZNTShapeGrowth::Run([&] { ready = resampler_.Init(channels); });
  if (ready) return true;
  resampler_.inputRate = resampler_.outputRate = resampler_.channels = 0;
  return false;
}

bool ZNTResampleHandler::Configure(uint32_t inputRate, uint32_t outputRate, uint32_t channels) {
  if (!SetUp(inputRate, outputRate, channels)) return false;
  ZNTAudioDataFloat silence;
  silence.Init(static_cast<uint32_t>(uint64_t{inputRate} * 10 / 1000), channels, inputRate);
  ZNTAudioDataFloat discarded;
  discarded.SetSampleRate(outputRate);
  return Process(&silence, &discarded);
}

bool ZNTResampleHandler::Reserve(uint32_t inputRate, uint32_t outputRate, uint32_t channels,
                                 uint32_t inputFrames, ZNTAudioDataFloat& output) {
  if (inputRate == 0 || channels == 0 || !SetUp(inputRate, outputRate, channels)) return false;
  const uint32_t expected = static_cast<uint32_t>(uint64_t{inputFrames} * outputRate / inputRate);
  const size_t roomSamples = (size_t{expected} + kHeadroomFrames) * channels;
  if (staging_.size() < roomSamples) ZNTShapeGrowth::Resize(staging_, roomSamples);
  resampler_.ReserveBuffers(inputFrames * channels, static_cast<uint32_t>(roomSamples));
  // Process writes the interleaved form; callers may read the planar one.
  output.Init(expected + kHeadroomFrames, channels, outputRate);
  (void)output.GetBufferForOverwrite(/*interleaved=*/true);
  (void)output.GetBufferForOverwrite(/*interleaved=*/false);
  return true;
}

bool ZNTResampleHandler::Process(IZNTAudioData<float>* input, IZNTAudioData<float>* output) {
  const uint32_t inputRate = input->GetSampleRate();
  const uint32_t channels = input->GetChannelCount();
  const uint32_t outputRate = output->GetSampleRate();
  // Nothing to convert from: no rate to divide by, or no channels.
  if (inputRate == 0 || channels == 0) return false;
  if (!SetUp(inputRate, outputRate, channels)) return false;

  const uint32_t frames = input->GetFrameCount();
  const uint32_t expected = static_cast<uint32_t>(uint64_t{frames} * outputRate / inputRate);
  const size_t roomSamples = (size_t{expected} + kHeadroomFrames) * channels;
  const float* in = input->GetBuffer(/*write=*/false, /*interleaved=*/true);
  if (staging_.size() < roomSamples) ZNTShapeGrowth::Resize(staging_, roomSamples);

  uint32_t inputLeft = in != nullptr ? frames * channels : 0;
  uint32_t room = static_cast<uint32_t>(roomSamples);
  const float* inPos = in;
  float* outPos = staging_.data();
  while (inputLeft != 0) {
    uint32_t consumed = inputLeft;
    uint32_t produced = room;
    if (!resampler_.Step(inPos, &consumed, outPos, &produced)) break;
    // A pass that neither takes input nor gives output would repeat
    // forever: the conversion ends with what it has.
    if (consumed == 0 && produced == 0) break;
    inputLeft -= std::min(consumed, inputLeft);
    room -= std::min(produced, room);
    inPos += consumed;
    outPos += produced;
  }
  input->ReleaseBuffer();

  const uint32_t producedFrames = expected + kHeadroomFrames - room / channels;
  output->Init(producedFrames, channels, outputRate);
  float* out = output->GetBuffer(/*write=*/true, /*interleaved=*/true);
  if (out != nullptr) std::memcpy(out, staging_.data(), size_t{producedFrames} * channels * sizeof(float));
  output->ReleaseBuffer();
  return true;
}
