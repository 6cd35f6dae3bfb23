// CBaseAudioProcessingObject: the base of an APO class. It keeps the class's
// registration record, applies the once-only rule of Initialize, does the
// checking part of LockForProcess and UnlockForProcess under its own lock, and
// answers the calls that every APO answers alike (Reset, the registration
// record, the input channel count, the frame calculations). A derived class
// supplies IUnknown (through the COM framework), GetLatency, the format
// queries, the rest of Initialize and ValidateAndCacheConnectionInfo.
//
// Threads: Initialize, the format queries, LockForProcess and UnlockForProcess
// on the engine's control threads (lock and unlock are serialised here);
// CalcInputFrames and CalcOutputFrames on any thread, real-time included.
// The destructor does not block.
#pragma once

#include <atomic>
#include <cstddef>
#include <type_traits>

#include "Platform/apo/Apo.h"
#include "Platform/sync/Sync.h"

class CBaseAudioProcessingObject : public IAudioProcessingObject,
                                   public IAudioProcessingObjectRT,
                                   public IAudioProcessingObjectConfiguration {
 public:
  // `registration` is the class's record; it must outlive the object.
  explicit CBaseAudioProcessingObject(const APO_REG_PROPERTIES* registration);
  CBaseAudioProcessingObject(const CBaseAudioProcessingObject&) = delete;
  CBaseAudioProcessingObject& operator=(const CBaseAudioProcessingObject&) = delete;

  // S_OK; nothing is kept between streams here.
  HRESULT Reset() override;
  // A CoTaskMemAlloc copy of the record with all its interfaces.
  // S_OK; E_POINTER; E_OUTOFMEMORY.
  HRESULT GetRegistrationProperties(APO_REG_PROPERTIES** properties) override;
  // The argument checks and the once-only rule; a derived class calls this
  // first and then takes the structure. Results: APOERR_ALREADY_INITIALIZED
  // after any earlier call that got past these checks (whatever the derived
  // class then answered); E_POINTER for a size of 0; E_INVALIDARG for null
  // data with a size. Only S_OK uses up the initialisation.
  HRESULT Initialize(UINT32 cbDataSize, BYTE* pbyData) override;
  // The channel count of the locked input connection (0 while unlocked).
  // S_OK; E_POINTER.
  HRESULT GetInputChannelCount(UINT32* channels) override;

  // The frame counts are the same on both sides.
  UINT32 CalcInputFrames(UINT32 outputFrames) ZNT_REALTIME override;
  UINT32 CalcOutputFrames(UINT32 inputFrames) ZNT_REALTIME override;

  // Under the object's lock, in this order:
  //   1. APOERR_APO_LOCKED when locked;
  //   2. APOERR_NUM_CONNECTIONS_INVALID for counts outside the record's
  //      limits; E_POINTER for a null array, descriptor or format;
  //   3. every input connection's format through
  //      IsInputFormatSupported(output connection 0's format, the input's),
  //      every output's through IsOutputFormatSupported(input connection 0's
  //      format, the output's); anything but S_OK is
  //      APOERR_FORMAT_NOT_SUPPORTED;
  //   4. ValidateAndCacheConnectionInfo; its failure is the result;
  //   5. the object is locked: S_OK.
  HRESULT LockForProcess(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputs, UINT32 outputCount,
                         APO_CONNECTION_DESCRIPTOR** outputs) override;
  // S_OK and unlocked; APOERR_ALREADY_UNLOCKED when not locked.
  HRESULT UnlockForProcess() override;

  virtual ~CBaseAudioProcessingObject();

 protected:
  // Called by LockForProcess after its checks, with its arguments; a failure
  // fails the lock. The base accepts.
  virtual HRESULT ValidateAndCacheConnectionInfo(UINT32 inputCount,
                                                 APO_CONNECTION_DESCRIPTOR** inputs,
                                                 UINT32 outputCount,
                                                 APO_CONNECTION_DESCRIPTOR** outputs);
  // A plain check of one format for classes without rules of their own:
  // 32-bit float, at least one channel, a positive rate. S_OK or
  // APOERR_FORMAT_NOT_SUPPORTED.
  virtual HRESULT ValidateDefaultFormat(const UNCOMPRESSEDAUDIOFORMAT& format, bool isInput);

  const APO_REG_PROPERTIES* RegistrationRecord() const { return registration_; }
  bool IsLocked() const { return locked_.load(std::memory_order_acquire); }
  bool IsInitialized() const { return initialized_.load(std::memory_order_acquire); }

 private:
  HRESULT CheckConnections(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputs,
                           UINT32 outputCount, APO_CONNECTION_DESCRIPTOR** outputs);
  HRESULT QueryFormats(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputs, UINT32 outputCount,
                       APO_CONNECTION_DESCRIPTOR** outputs);

  const APO_REG_PROPERTIES* const registration_;
  CRITICAL_SECTION lock_;                 // serialises lock and unlock
  std::atomic<bool> initialized_{false};  // set once by Initialize
  std::atomic<bool> locked_{false};       // written under lock_
  std::atomic<UINT32> inputChannels_{0};  // written under lock_
};

// A registration record with N interfaces: the platform record followed by
// the interfaces beyond the first, so that iidAPOInterfaceList reaches all N.
// A record is a process-wide object built by a static initialiser.
template <UINT32 N>
class CRegAPOProperties {
  static_assert(N >= 1, "a record names at least one interface");

 public:
  CRegAPOProperties(REFCLSID clsid, LPCWSTR friendlyName, LPCWSTR copyright, UINT32 majorVersion,
                    UINT32 minorVersion, const IID (&interfaces)[N], APO_FLAG flags,
                    UINT32 minInputConnections = 1, UINT32 maxInputConnections = 1,
                    UINT32 minOutputConnections = 1, UINT32 maxOutputConnections = 1,
                    UINT32 maxInstances = 0xFFFFFFFFu)
      : storage_{} {
    APO_REG_PROPERTIES& p = storage_.record;
    p.clsid = clsid;
    p.Flags = flags;
    CopyText(p.szFriendlyName, friendlyName);
    CopyText(p.szCopyrightInfo, copyright);
    p.u32MajorVersion = majorVersion;
    p.u32MinorVersion = minorVersion;
    p.u32MinInputConnections = minInputConnections;
    p.u32MaxInputConnections = maxInputConnections;
    p.u32MinOutputConnections = minOutputConnections;
    p.u32MaxOutputConnections = maxOutputConnections;
    p.u32MaxInstances = maxInstances;
    p.u32NumAPOInterfaces = N;
    IID* list = p.iidAPOInterfaceList;  // runs on into storage_.more
    for (UINT32 i = 0; i < N; ++i) list[i] = interfaces[i];
  }

  APO_REG_PROPERTIES* get() { return &storage_.record; }
  const APO_REG_PROPERTIES* get() const { return &storage_.record; }

 private:
  template <size_t Size>
  static void CopyText(WCHAR (&to)[Size], LPCWSTR from) {
    size_t i = 0;
    for (; from != nullptr && from[i] != 0 && i + 1 < Size; ++i) to[i] = from[i];
    to[i] = 0;
  }

  struct Plain {
    APO_REG_PROPERTIES record;
  };
  struct Extended {
    APO_REG_PROPERTIES record;
    IID more[N > 1 ? N - 1 : 1];
  };
  std::conditional_t<N == 1, Plain, Extended> storage_;
  static_assert(N == 1 || offsetof(Extended, more) == sizeof(APO_REG_PROPERTIES));
};
