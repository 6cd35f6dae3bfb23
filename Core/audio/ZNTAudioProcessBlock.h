// ZNTAudioProcessBlock: the fixed-block adapter. A processing block for an
// algorithm that works only on blocks of one fixed number of frames: input
// collects in one ring, the algorithm gets whole blocks through the
// ProcessBlock hook, and the results collect in a second ring from which the
// caller's buffer is filled. Both rings start with one block of silence, so
// input frame k leaves as output frame k + 2 x block size (GetLatency).
// Block size 0 means unblocked: Process hands the buffer to ProcessBlock.
//
// The deriving class implements Init, SetBypass, IsBypassed and ProcessBlock,
// and calls SetBlockSize from its Init. SetBlockSize allocates; Process runs
// on the real-time thread and, once it has seen a period of a given shape,
// allocates nothing more. One thread at a time; no locks.
#pragma once

#include <cstdint>

#include "Core/audio/IZNTAudioProcess.h"
#include "Core/audio/ZNTAudioDataFloat.h"
#include "Core/audio/ZNTRingBuffer.h"

class ZNTAudioProcessBlock : public IZNTAudioProcess<float> {
 public:
  ZNTAudioProcessBlock() = default;
  ZNTAudioProcessBlock(const ZNTAudioProcessBlock&) = delete;
  ZNTAudioProcessBlock& operator=(const ZNTAudioProcessBlock&) = delete;
  ~ZNTAudioProcessBlock() override = default;

  // 2 x block size, or 0 unblocked.
  uint32_t GetLatency() ZNT_REALTIME override;
  // Unblocked: ProcessBlock(data) once. Blocked: re-blocks through the rings;
  // data leaves with its own frame count. Data channels beyond the rings'
  // channels pass unchanged.
  void Process(IZNTAudioData<float>* data) ZNT_REALTIME override;

  // Stores the block size and primes both rings (2 x blockFrames samples per
  // channel) with one block of silence; with 0 both rings end without channels.
  virtual void SetBlockSize(uint32_t blockFrames, uint32_t channels);
  // Processes exactly one block in place: block size frames, with the rings'
  // channel count (the whole period when unblocked).
  virtual void ProcessBlock(IZNTAudioData<float>* block) ZNT_REALTIME = 0;

 private:
  ZNTRingBuffer<float> inputRing_;
  ZNTRingBuffer<float> outputRing_;
  uint32_t blockFrames_ = 0;
  // Reused by every Process, so a steady period shape allocates nothing.
  ZNTAudioDataFloat snapshot_;
  ZNTAudioDataFloat block_;
};
