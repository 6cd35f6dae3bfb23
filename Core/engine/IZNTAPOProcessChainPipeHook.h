// IZNTAPOProcessChainPipeHook: where a process chain exchanges side-chain
// audio with the named-pipe link of its process manager. The manager
// implements it and hands itself to each Process call of a chain.
//
// Called on the real-time thread from inside the chain's Process: no
// allocation, no blocking lock, no system call.
#pragma once

#include "Core/audio/IZNTAudioData.h"
#include "Platform/base/RealTime.h"

class IZNTAPOProcessChainPipeHook {
 public:
  virtual ~IZNTAPOProcessChainPipeHook() = default;
  // receive true: fill data in place, for its frame count and rate, with
  // side-chain audio received from another endpoint (silence when none came).
  // receive false: take data as side-chain audio to send; data stays as it is.
  virtual void OnPipeAudio(bool receive, IZNTAudioData<float>* data) ZNT_REALTIME = 0;
};
