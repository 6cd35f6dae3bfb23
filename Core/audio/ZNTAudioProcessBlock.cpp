// Process is real-time code: no locks, no system calls, and no allocation
// once the scratch buffers have the period's shape. SetBlockSize allocates
// and runs from the deriving block's Init.
#include "Core/audio/ZNTAudioProcessBlock.h"

#include "Core/audio/ZNTAudioDataIndexed.h"

uint32_t ZNTAudioProcessBlock::GetLatency() { return inputRing_.GetCapacity(); }

void ZNTAudioProcessBlock::SetBlockSize(uint32_t blockFrames, uint32_t channels) {
  blockFrames_ = blockFrames;
  ZNTAudioDataFloat silence;
  silence.Init(blockFrames, channels, 0);
  ZNTAudioDataIndexed<float> view(&silence);
  inputRing_.Init(2 * blockFrames, channels, false);
  inputRing_.WriteFrom(&view);
  outputRing_.Init(2 * blockFrames, channels, false);
  outputRing_.WriteFrom(&view);
}

void ZNTAudioProcessBlock::Process(IZNTAudioData<float>* data) {
  const uint32_t b = blockFrames_;
  if (b == 0) {
    ProcessBlock(data);
    return;
  }
  if (auto* floatData = dynamic_cast<ZNTAudioDataFloat*>(data)) {
    snapshot_ = *floatData;
  } else {
    snapshot_.CopyFrom(data);
  }
  block_.Init(b, inputRing_.GetChannelCount(), data->GetSampleRate());

  ZNTAudioDataIndexed<float> input(&snapshot_);
  ZNTAudioDataIndexed<float> output(data);
  ZNTAudioDataIndexed<float> block(&block_);
  const uint32_t inputFrames = snapshot_.GetFrameCount();
  const uint32_t outputFrames = data->GetFrameCount();
  while (input.GetPosition() != inputFrames || output.GetPosition() != outputFrames) {
    bool moved = false;
    if (input.GetRemainingFrames() != 0) {
      const uint32_t written = inputRing_.WriteFrom(&input);
      input.Advance(written);
      moved = written != 0;
    }
    if (inputRing_.GetReadableCount() >= b && outputRing_.GetWritableCount() >= b) {
      block.SetPosition(0);
      inputRing_.ReadInto(&block);
      ProcessBlock(&block_);
      block.SetPosition(0);
      outputRing_.WriteFrom(&block);
      moved = true;
    }
    if (output.GetRemainingFrames() != 0) {
      const uint32_t read = outputRing_.ReadInto(&output);
      output.Advance(read);
      moved = moved || read != 0;
    }
    // The rings hold 2 x b frames between calls, so every pass moves
    // something; a pass that moves nothing (rings put out of step by a
    // buffer without channels) ends the call rather than spin.
    if (!moved) break;
  }
}
