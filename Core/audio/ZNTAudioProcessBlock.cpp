// Process is real-time code: no locks, no system calls, and no allocation
// once the scratch buffers have the period's shape. SetBlockSize allocates
// and runs from the deriving block's Init.
#include "Core/audio/ZNTAudioProcessBlock.h"

#include "Core/audio/ZNTAudioDataIndexed.h"
#include "Core/audio/ZNTShapeGrowth.h"

uint32_t ZNTAudioProcessBlock::GetLatency() { return inputRing_.GetCapacity(); }

void ZNTAudioProcessBlock::SetBlockSize(uint32_t blockFrames, uint32_t channels) {
  blockFrames_ = blockFrames;
  ZNTAudioDataFloat silence;
  silence.Init(blockFrames, channels, 0);
  ZNTAudioDataIndexed<float> view(&silence);
  inputRing_.Init(2 * blockFrames, channels, /*fillSilence=*/false);
  inputRing_.WriteFrom(&view);
  outputRing_.Init(2 * blockFrames, channels, /*fillSilence=*/false);
  outputRing_.WriteFrom(&view);
}

void ZNTAudioProcessBlock::Process(IZNTAudioData<float>* data) {
  const uint32_t b = blockFrames_;
  if (b == 0) {
    ProcessBlock(data);
    return;
  }
  const uint32_t ringChannels = inputRing_.GetChannelCount();
  const uint32_t frames = data->GetFrameCount();
  const uint32_t channels = data->GetChannelCount();
  auto* floatData = dynamic_cast<ZNTAudioDataFloat*>(data);
  // The output overwrites every channel of data unless data has channels
  // beyond the rings, which must pass as they came. Only then are the
  // input samples copied; otherwise they move to the snapshot unconverted
  // and data's planar store is handed out for overwriting.
  const bool overwrite = floatData != nullptr && channels <= ringChannels;
  if (overwrite) {
    floatData->MoveSamplesTo(snapshot_);
  } else if (floatData != nullptr) {
    ZNTShapeGrowth::CopyAssign(snapshot_, *floatData);
  } else {
    snapshot_.CopyFrom(data);
  }
  block_.Init(b, ringChannels, data->GetSampleRate());

  // The input is read in the form the snapshot holds: interleaved frames go
  // into the ring channel by channel at a stride.
  const bool interleavedInput = snapshot_.HoldsInterleaved();
  const float* in = snapshot_.GetBuffer(/*write=*/false, interleavedInput);
  const size_t inStride = interleavedInput ? channels : 1;
  const size_t inChannelStep = interleavedInput ? 1 : frames;
  float* out = overwrite ? floatData->GetBufferForOverwrite(/*interleaved=*/false)
                         : data->GetBuffer(/*write=*/true, /*interleaved=*/false);

  uint32_t inPos = 0;
  uint32_t outPos = 0;
  while (inPos != frames || outPos != frames) {
    bool moved = false;
    if (inPos != frames) {
      const float* from = in != nullptr ? in + inPos * inStride : nullptr;
      const uint32_t written = inputRing_.WriteSamples(from, channels, inChannelStep, inStride, frames - inPos);
      inPos += written;
      moved = written != 0;
    }
    if (inputRing_.GetReadableCount() >= b && outputRing_.GetWritableCount() >= b) {
      inputRing_.ReadSamples(block_.GetBufferForOverwrite(/*interleaved=*/false), ringChannels, b,
                             b);
      block_.ReleaseBuffer();
      ProcessBlock(&block_);
      outputRing_.WriteSamples(block_.GetBuffer(/*write=*/false, /*interleaved=*/false),
                               ringChannels, b, 1, b);
      block_.ReleaseBuffer();
      moved = true;
    }
    if (outPos != frames) {
      const uint32_t read = outputRing_.ReadSamples(out != nullptr ? out + outPos : nullptr, channels, frames,
                                                    frames - outPos);
      outPos += read;
      moved = moved || read != 0;
    }
    // The rings hold 2 x b frames between calls, so every pass moves
    // something; a pass that moves nothing (rings put out of step by a
    // buffer without channels) ends the call rather than spin.
    if (!moved) break;
  }
  snapshot_.ReleaseBuffer();
  data->ReleaseBuffer();
}
