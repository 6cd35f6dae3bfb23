// ApoSession: one APO object driven as the audio engine drives it. The
// control thread finds the APO's registration, creates the object through
// CoCreateInstance from the registry (the module is loaded and its DllMain
// runs), initialises it for an endpoint (the 88-byte structure for render,
// 56 bytes for capture, with the endpoint's property stores and device
// collection), negotiates the formats in the engine's order, locks it and
// reads its latency; the real-time thread then calls Process once per
// period; the control thread unlocks it, releases it and asks the module
// whether it can be unloaded before it is freed.
//
// Real time: Process runs on the host's real-time thread between Lock and
// Unlock and does nothing but fill the connection records and call
// APOProcess: no allocation, no lock, no system call. Everything else runs on
// the control thread. The destructor unlocks and releases what is left.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/apo/Apo.h"
#include "Platform/base/RealTime.h"
#include "Platform/com/ComPtr.h"
#include "Platform/mmdevice/MMDevice.h"

namespace apohost {

class ApoSession {
 public:
  ApoSession() = default;
  ~ApoSession();
  ApoSession(const ApoSession&) = delete;
  ApoSession& operator=(const ApoSession&) = delete;

  // Finds the registration of `apo` (a friendly name or a braced CLSID)
  // below HKCR\AudioEngine\AudioProcessingObjects, checks that its class is
  // registered as a COM server and creates the object. False with a message
  // that says what to do.
  [[nodiscard]] bool Create(const std::string& apo, std::string& error);

  // Initialize for the endpoint: APOInitSystemEffects2 (88 bytes, not for
  // discovery only) for render, APOInitSystemEffects (56) for capture.
  [[nodiscard]] bool Initialize(EDataFlow flow, const ZNTWString& guidText, std::string& error);

  // The format queries as the engine makes them: the input alone, then the
  // output against the accepted input; a proposal (S_FALSE) is reported in
  // `notes` and refused, because the host streams one rate. Then
  // LockForProcess with both connections for `maxFrames` frames.
  [[nodiscard]] bool Lock(uint32_t rate, uint32_t inChannels, uint32_t outChannels,
                          uint32_t maxFrames, std::string& notes, std::string& error);

  // GetLatency in 100-ns units; 0 when it fails.
  int64_t LatencyHns();

  // One period: frames frames of interleaved input (flagged silent or
  // valid) into output. Returns the output's flags as the APO left them:
  // with BUFFER_SILENT the APO has not written the samples and the output is
  // silence. Real-time thread, between Lock and Unlock.
  uint32_t Process(float* input, float* output, uint32_t frames, bool silent) ZNT_REALTIME;

  // UnlockForProcess (when locked), then Release of every interface, then
  // the module's DllCanUnloadNow; the module is freed when it answers S_OK.
  // The answer, or S_FALSE when the module could not be asked.
  HRESULT Close();

  const CLSID& Clsid() const { return clsid_; }
  const std::string& FriendlyName() const { return friendlyName_; }

 private:
  CLSID clsid_ = {};
  std::string friendlyName_;
  std::u16string modulePath_;  // the InprocServer32 path
  ComPtr<IAudioProcessingObject> apo_;
  ComPtr<IAudioProcessingObjectRT> rt_;
  ComPtr<IAudioProcessingObjectConfiguration> config_;
  ComPtr<IAudioMediaType> inFormat_;
  ComPtr<IAudioMediaType> outFormat_;
  bool locked_ = false;
  APO_CONNECTION_PROPERTY inConnection_ = {};   // real-time thread while locked
  APO_CONNECTION_PROPERTY outConnection_ = {};  // real-time thread while locked
};

}  // namespace apohost
