// IZNTAPOProcessWrapperHook: where a processing-library wrapper relays the
// side-chain audio of its instance. The data is a mono buffer (channel type
// 7) of the instance's side-chain channel at the wrapper's sample rate. A
// sender hook takes it as audio to send; a receiver hook fills it, in place,
// with audio to give to the instance. The process chain implements it.
//
// Called on the real-time thread from inside the instance's Process.
#pragma once

#include "Core/audio/IZNTAudioData.h"
#include "Platform/base/RealTime.h"

class ZNTAPOProcessWrapper;

class IZNTAPOProcessWrapperHook {
 public:
  virtual ~IZNTAPOProcessWrapperHook() = default;
  virtual void OnSidechainAudio(ZNTAPOProcessWrapper* wrapper,
                                IZNTAudioData<float>* data) ZNT_REALTIME = 0;
};
