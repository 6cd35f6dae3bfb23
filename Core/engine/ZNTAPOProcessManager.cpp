// The process manager. The file follows the header's three callers: the
// configuration calls, the real-time road, the settings thread with the
// notification handlers; then what they share.
//
// Real-time road (everything marked ZNT_REALTIME below): no allocation, no
// blocking wait, no system call beyond the performance counter, SetEvent,
// ResetEvent and zero-time-out tests of the crossfade event. The only locks
// it takes are in EndCrossfade (chainLock_, through SwitchState),
// ExchangePipeAudio (the pipe ring, inside the pipe link) and PublishPeaks
// (the meter mutex, tried without waiting, inside the meter).
#include "Core/engine/ZNTAPOProcessManager.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Core/audio/ZNTShapeGrowth.h"
#include "Core/engine/ZNTAPOChainConfiguration.h"
#include "Core/engine/ZNTAPOLatencyCalculator.h"
#include "Core/engine/ZNTAPOModeKey.h"
#include "Core/engine/ZNTAPOProcessLibrary.h"
#include "Core/engine/ZNTAPOPublicSettingsReader.h"
#include "Core/settings/ZNTSystemNames.h"
#include "Platform/base/Handle.h"
#include "Platform/base/PerformanceCounter.h"
#include "Platform/com/Com.h"
#include "Platform/com/PropVariant.h"
#include "Platform/kernel/Kernel.h"
#include "Platform/registry/Registry.h"
#include "Platform/sync/Sync.h"

using namespace znt_names;

namespace {

// One successful record of the library's path per process; managers of
// several threads test and set it.
std::atomic<bool> g_techDllPathRecorded{false};

// Gives both sample stores and the channel types of `data` the memory of the
// shape, so that later uses of that shape or a smaller one allocate nothing.
void ShapeAudio(ZNTAudioDataFloat& data, UINT32 frames, UINT32 channels, UINT32 rate) {
  data.Init(frames, channels, rate);
  (void)data.GetBuffer(/*write=*/true, /*interleaved=*/true);
  data.ReleaseBuffer();
  data.InterleavedToPlanar();
  data.Init(0, channels, rate);
}

bool ComEntered(HRESULT hr) { return hr == S_OK || hr == S_FALSE; }

// Whether two runs of samples share memory.
bool Overlap(const float* a, size_t aCount, const float* b, size_t bCount) ZNT_REALTIME {
  const auto aStart = reinterpret_cast<uintptr_t>(a);
  const auto bStart = reinterpret_cast<uintptr_t>(b);
  return aCount != 0 && bCount != 0 && aStart < bStart + bCount * sizeof(float) &&
         bStart < aStart + aCount * sizeof(float);
}

}  // namespace

// --- TimeDelta ----------------------------------------------------------

bool TimeDelta::Stamp() ZNT_REALTIME {
  LARGE_INTEGER now{};
  LARGE_INTEGER rate{};
  if (!QueryPerformanceCounter(&now)) return false;
  counter = now.QuadPart;
  if (QueryPerformanceFrequency(&rate)) frequency = rate.QuadPart;
  return true;
}

bool TimeDelta::ElapsedMs(INT64& ms) const ZNT_REALTIME {
  LARGE_INTEGER now{};
  LARGE_INTEGER rate{};
  if (!QueryPerformanceCounter(&now) || !QueryPerformanceFrequency(&rate) || rate.QuadPart == 0) {
    return false;
  }
  ms = (now.QuadPart - counter) * 1000 / rate.QuadPart;
  return true;
}

// =========================================================================
// 1. Configuration calls of the APO object
// =========================================================================

ZNTAPOProcessManager::ZNTAPOProcessManager() {
  (void)lastCall_.Stamp();
  crossfadeEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  idleEvent_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  reconfigureEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  (void)ZNTAPOEndpointTools::InitFxPropertiesKeys(nullptr);
}

ZNTAPOProcessManager::~ZNTAPOProcessManager() {
  settingsThread_.Stop(5000);
  // Every source that calls back is silenced before the events go.
  endpointTools_.RemoveListener(this);
  (void)modeSelector_.SetNotify(nullptr);
  (void)globalSettings_.SetNotify(nullptr);
  mutexFinder_.m_thread.Stop(5000);
  mutexFinder_.m_sink = nullptr;
  (void)pipe_.GetPipe().StopThread();
  pipe_.SetRunning(/*running=*/false);
  for (HANDLE* event : {&crossfadeEvent_, &idleEvent_, &reconfigureEvent_}) {
    if (*event != nullptr) CloseHandle(*event);
    *event = nullptr;
  }
  CloseCaptureMutex();
}

bool ZNTAPOProcessManager::Initialize(IMMDevice** /*device*/, IPropertyStore** effectsProperties,
                                      UINT32 kind) {
  (void)globalSettings_.SetNotify(nullptr);
  endpointTools_.RemoveListener(this);
  device_.Reset();
  effectsProperties_.Reset();

  if (effectsProperties == nullptr || *effectsProperties == nullptr) return false;
  IPropertyStore* store = *effectsProperties;
  PROPVARIANT value;
  PropVariantInit(&value);
  if (FAILED(store->GetValue(PKEY_AudioEndpoint_GUID, &value))) return false;
  if (value.vt != VT_LPWSTR || value.pwszVal == nullptr) {
    (void)PropVariantClear(&value);
    return false;
  }
  GuidText id;
  const bool parsed = id.Parse(value.pwszVal);
  (void)PropVariantClear(&value);

  // Only the APO's own endpoint is described here; the others are loaded
  // once per process, for their product keys (FindEndpoint).
  ZNTAPOEndpointInfo endpoint;
  // Unparsed, the search still loads the other endpoints; it finds nothing.
  const bool found = endpointTools_.FindEndpoint(id.guid, endpoint);
  if (!parsed || !found) {
    // No such endpoint: the chains run without a mode, bypassed.
    return true;
  }
  const bool result = InitializeEndpoint(endpoint, kind);
  if (result) {
    store->AddRef();
    effectsProperties_.Attach(store);
    endpointTools_.AddListener(this);
  }
  return result;
}

bool ZNTAPOProcessManager::InitializeEndpoint(const ZNTAPOEndpointInfo& endpoint, UINT32 kind) {
  // The settings thread reads the configuration; a load must not overlap it.
  settingsThread_.Stop(5000);
  (void)modeSelector_.SetNotify(nullptr);
  endpointTools_.RemoveListener(this);
  device_.Reset();
  effectsProperties_.Reset();
  pipeNeeded_ = false;
  autoMic_ = false;

  // Whatever a failed load read stays in the object; the flag keeps it from
  // ever being used (an unsigned or untrusted file must not run).
  configurationLoaded_ = false;
  // The file's stamp around the load names the version whose modes were
  // read; the latency cache is used only under it (0: the file changed while
  // it was read, no cache).
  UINT64 before = 0;
  UINT64 after = 0;
  const bool readBefore = GetFileTimeStamp(endpoint.configFile, before);
  const ConfigLoadStatus status = configuration_.Load(endpoint.configFile, 0, kind);
  const bool readAfter = GetFileTimeStamp(endpoint.configFile, after);
  configStamp_ = status == ConfigLoaded ? ConfigStampOfLoad(readBefore, before, readAfter, after) : 0;
  if (status != ConfigLoaded) return false;
  configurationLoaded_ = true;
  location_ = kind;

  endpoint_ = endpoint;
  if (modeSelector_.Open(endpoint_, configuration_.GetDefaultModeKey())) {
    (void)modeSelector_.SetNotify(this);
  }
  if (globalSettings_.Open(endpoint_)) {
    ZNTKVCValueList values;
    (void)globalSettings_.GetValues(values, /*clear=*/true);
    if (const ZNTKVCValue* enable = values.Find(kProcessEnableControl)) {
      processDisabled_.store(enable->GetInt() == 0 ? 1 : 0);
    }
    (void)globalSettings_.SetNotify(this);
  }
  device_ = endpoint.device;

  ScanConfiguration();
  if (!endpoint_.isRender) {
    SetMeteringMode(kMeterNone);
  } else {
    ReadMeteringProperty();
  }
  return true;
}

void ZNTAPOProcessManager::ScanConfiguration() {
  bool renderSide = false;
  bool captureSide = false;
  for (const ZNTAPOOperatingMode& mode : UsableModes()) {
    if (mode.IsAutoMic()) autoMic_ = true;
    for (const ZNTAPOChainEntry& entry : mode.GetChainDefinition().GetEntries()) {
      for (const ZNTAPOProcessEntry& process : entry.processes) {
        if (process.hook != kSidechainHook && process.tech_id != kSidechainHook) continue;
        (entry.render != 0 ? renderSide : captureSide) = true;
      }
    }
  }
  pipeNeeded_ = renderSide && captureSide;
}

void ZNTAPOProcessManager::ReadMeteringProperty() {
  const ZNTKVCValue* property = configuration_.GetProperties().Find(kMeteringModeProperty);
  if (property == nullptr) return;
  const std::string text = property->GetString();
  UINT8 mode = kMeterNone;
  if (text == kMeteringInput) {
    mode = kMeterInput;
  } else if (text == kMeteringOutput) {
    mode = kMeterOutput;
  } else if (text == kMeteringBoth) {
    mode = kMeterBoth;
  }
  SetMeteringMode(mode);
}

const std::vector<ZNTAPOOperatingMode>& ZNTAPOProcessManager::UsableModes() const {
  static const std::vector<ZNTAPOOperatingMode> kNone;
  return configurationLoaded_ ? configuration_.GetOperatingModes() : kNone;
}

ZNTLatency ZNTAPOProcessManager::GetLatency() { return latency_; }

bool ZNTAPOProcessManager::LockForProcess(UINT32 inChannels, UINT32 outChannels,
                                          UINT32 sampleRate, UINT32 /*kind*/) {
  StopThreads();
  CloseCaptureMutex();

  inChannels_ = inChannels;
  outChannels_ = outChannels;
  sampleRate_ = sampleRate;
  reuseKept_ = false;

  if (pipeNeeded_) SetUpPipeRole();

  ZNTAPOLatencyCalculator calculator;
  (void)calculator.Calculate(endpoint_, UsableModes(), location_, sampleRate_, configStamp_);
  latency_ = calculator.GetLatency();

  RecordTechDllPath();
  ShapeWorkingBuffers();
  StartChains();
  if (pipeNeeded_ && endpoint_.isRender) PrepareSidechainRoad();
  (void)settingsThread_.Start(this);
  return true;
}

void ZNTAPOProcessManager::StopThreads() {
  settingsThread_.Stop(5000);
  mutexFinder_.m_thread.Stop(5000);
  mutexFinder_.m_sink = nullptr;
  mutexFinder_.m_state = ZNTFindMutex::kStateNotPolled;
  (void)pipe_.GetPipe().StopThread();
  pipe_.SetRunning(/*running=*/false);
}

void ZNTAPOProcessManager::SetUpPipeRole() {
  if (endpoint_.isRender) {
    pipe_.Setup(0, /*isServer=*/true);
  } else {
    captureMutex_ = CreateMutexW(nullptr, FALSE, kCaptureApoMutexName);
    pipe_.SetupWriter();
  }
  ZNTNamedPipeAudio& link = pipe_.GetPipe();
  if (!pipe_.IsRunning() && link.GetThreadHandle() == nullptr) {
    const uintptr_t thread = _beginthreadex(nullptr, 0, &ZNTNamedPipeAudio::ThreadProc, &link, 0, nullptr);
    if (thread != 0) {
      link.SetThreadHandle(reinterpret_cast<HANDLE>(thread));
      pipe_.SetRunning(/*running=*/true);
    }
  }
  if (autoMic_) {
    // The first poll reports the present state before the first chains are
    // built; StartChains clears the reconfigure event it sets.
    mutexFinder_.SetMutexName(kCaptureApoMutexName);
    mutexFinder_.m_thread.Stop(5000);
    mutexFinder_.m_state = ZNTFindMutex::kStateNotPolled;
    mutexFinder_.m_sink = this;
    (void)mutexFinder_.PollOnce();
    (void)mutexFinder_.m_thread.Start(&mutexFinder_);
  }
}

void ZNTAPOProcessManager::ShapeWorkingBuffers() {
  crossfade_.SetFormat(sampleRate_);
  // Priming runs in periods of 10 ms, the period the chains are shaped for.
  primePeriod_ = std::max<UINT32>(sampleRate_ / 100, 1);
  const UINT32 channels = std::max(inChannels_, outChannels_);
  primeBuffer_.assign(size_t{primePeriod_} * std::max<UINT32>(channels, 1), 0.0f);
  // Room for periods of up to 20 ms without allocating.
  const UINT32 frames = 2 * primePeriod_;
  ShapeAudio(input_, frames, inChannels_, sampleRate_);
  ShapeAudio(inputCopy_, frames, inChannels_, sampleRate_);
  ShapeAudio(output_, frames, outChannels_, sampleRate_);
  ShapeAudio(outputCopy_, frames, outChannels_, sampleRate_);
  ShapeAudio(keptSidechain_, frames, 2, sampleRate_);
  peaks_.clear();
  peaks_.reserve(std::max<size_t>({inChannels_, outChannels_, ZNTAPOSharedMeter::kValueCount}));
}

void ZNTAPOProcessManager::PrepareSidechainRoad() {
  // The side-chain blocks of the chains come at their processing rate, in
  // blocks of at most the longest period the road is shaped for (20 ms);
  // the writer sends at its own 16000 Hz. Longer blocks or another pipe
  // rate are set up on the real-time thread when they come.
  const UINT32 processing = GetCurrentChain()->GetProcessingRate();
  const UINT32 rate = processing != 0 ? processing : sampleRate_;
  pipe_.PrepareReceive(ZNTNamedPipeMarshall::kWriterRate, rate, rate / 50);
}

void ZNTAPOProcessManager::CloseCaptureMutex() {
  if (captureMutex_ != nullptr) CloseHandle(captureMutex_);
  captureMutex_ = nullptr;
}

void ZNTAPOProcessManager::RecordTechDllPath() {
  if (g_techDllPathRecorded.load()) return;
  // Without a product key the path would name HKLM itself.
  if (endpoint_.productKey.empty()) return;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, endpoint_.productKey.c_str(), 0,
                    KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
    return;
  }
  ZNTWString path;
  if (ZNTAPOProcessLibrary::FindLibraryPath(path)) {
    const DWORD bytes = static_cast<DWORD>((path.size() + 1) * sizeof(WCHAR));
    if (RegSetValueExW(key, kTechDllPathValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                       bytes) == ERROR_SUCCESS) {
      g_techDllPathRecorded.store(true);
    }
  }
  DWORD count = 0;
  DWORD type = 0;
  DWORD size = sizeof(count);
  if (RegQueryValueExW(key, kInitCountValue, nullptr, &type, reinterpret_cast<BYTE*>(&count), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(count)) {
    count = 0;
  }
  ++count;
  (void)RegSetValueExW(key, kInitCountValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&count),
                       sizeof(count));
  RegCloseKey(key);
}

// =========================================================================
// 2. The real-time road
// =========================================================================

void ZNTAPOProcessManager::Process(const float* input, UINT32* inputFrames, float* output,
                                   UINT32* outputFrames) ZNT_REALTIME {
  // The pause rule comes first: priming runs the whole road, with the same
  // working objects, before this call fills them. The incoming chain is not
  // rebuilt here: priming flushes both chains, and building belongs to the
  // settings thread.
  INT64 sinceLast = 0;
  if (lastCall_.ElapsedMs(sinceLast) && sinceLast > kPauseMs) {
    (void)lastCall_.Stamp();
    PrimeWithSilence();
  }

  const UINT32 room = *outputFrames;
  const UINT32 rate = sampleRate_;
  const UINT32 inFrames = input != nullptr ? *inputFrames : 0;
  const size_t roomSamples = size_t{room} * outChannels_;
  // The crossfade event is tested once: the same answer decides whether the
  // input is kept for the incoming chain and whether the crossfade runs, so
  // that the incoming chain always reads this call's unprocessed input.
  const bool crossfading = CrossfadePending();
  // The output is silence first: where the caller's buffers overlap, before
  // the input is read (as one buffer it is read as silence); elsewhere only
  // what the result does not cover is cleared, after the result is written.
  const bool overlapping = output != nullptr && input != nullptr &&
                           Overlap(input, size_t{inFrames} * inChannels_, output, roomSamples);
  if (output != nullptr && overlapping) std::memset(output, 0, roomSamples * sizeof(float));

  // A bypassed period with nothing to meter and no crossfade: the current
  // chain's bypass road runs straight from the caller's input into the
  // caller's output, with the same result as through the working objects.
  if (!crossfading && !overlapping && output != nullptr && inFrames != 0 && inFrames <= room &&
      inChannels_ != 0 && (meteringMode_ & (kMeterInput | kMeterOutput)) == 0 &&
      GetCurrentChain()->ProcessBypassedInterleaved(input, inChannels_, output, outChannels_, inFrames, this)) {
    const size_t written = size_t{inFrames} * outChannels_;
    std::memset(output + written, 0, (roomSamples - written) * sizeof(float));
    *outputFrames = inFrames;
    (void)lastCall_.Stamp();
    return;
  }

  (void)input_.Assign(input, inFrames, inChannels_, /*interleaved=*/true, rate);
  (void)output_.Init(room, outChannels_, rate);
  if ((meteringMode_ & kMeterInput) != 0) PublishPeaks(inputMeter_, &input_);
  if (crossfading) inputCopy_.CopyFrom(input_);

  GetCurrentChain()->Process(&input_, &output_, this);
  if (crossfading) RunCrossfade(room, rate);

  if ((meteringMode_ & kMeterOutput) != 0) PublishPeaks(outputMeter_, &output_);

  const UINT32 frames = output_.GetFrameCount();
  const UINT32 channels = output_.GetChannelCount();
  UINT32 copyFrames = 0;
  UINT32 common = 0;
  if (size_t{frames} * channels != 0 && output != nullptr) {
    // Never beyond the caller's room, nor beyond the output object's frames.
    copyFrames = std::min(frames, room);
    const float* samples = output_.GetBuffer(/*write=*/false, /*interleaved=*/true);
    if (samples != nullptr) {
      common = std::min(channels, outChannels_);
      if (channels == outChannels_) {
        std::memcpy(output, samples, size_t{copyFrames} * channels * sizeof(float));
      } else {
        for (UINT32 f = 0; f < copyFrames; ++f) {
          for (UINT32 c = 0; c < common; ++c) {
            output[size_t{f} * outChannels_ + c] = samples[size_t{f} * channels + c];
          }
        }
      }
    }
    output_.ReleaseBuffer();
    *outputFrames = copyFrames;
  }
  if (output != nullptr && !overlapping) {
    // What the copy did not write: the channels beyond the result's, then
    // the frames beyond it.
    if (common < outChannels_) {
      for (UINT32 f = 0; f < copyFrames; ++f) {
        std::memset(output + size_t{f} * outChannels_ + common, 0, size_t{outChannels_ - common} * sizeof(float));
      }
    }
    const size_t written = size_t{copyFrames} * outChannels_;
    std::memset(output + written, 0, (roomSamples - written) * sizeof(float));
  }
  (void)lastCall_.Stamp();
}

void ZNTAPOProcessManager::PrimeWithSilence() ZNT_REALTIME {
  if (priming_) return;
  priming_ = true;
  // Latency in whole milliseconds plus 30, of a latency kept within what a
  // chain can have, in 64 bits: the work of this one call stays bounded
  // (at most 10.03 s of silence) whatever the latency holds.
  const ZNTLatency latency = std::clamp<ZNTLatency>(latency_, 0, kMaxChainLatency);
  const auto ms = static_cast<UINT64>(latency + kPrimeExtra) / 100000;
  const auto total = static_cast<UINT32>(std::min<UINT64>(UINT64{sampleRate_} * ms / 1000, UINT32_MAX));
  // The silence goes through in 10 ms periods: the chains and the working
  // objects are shaped for them, so priming allocates nothing.
  for (UINT32 done = 0; done < total;) {
    UINT32 inFrames = std::min(primePeriod_, total - done);
    UINT32 outFrames = inFrames;
    std::fill(primeBuffer_.begin(), primeBuffer_.end(), 0.0f);
    Process(primeBuffer_.data(), &inFrames, primeBuffer_.data(), &outFrames);
    done += inFrames;
  }
  priming_ = false;
}

bool ZNTAPOProcessManager::CrossfadePending() const ZNT_REALTIME {
  return TryWaitForSingleObject(crossfadeEvent_) == WAIT_OBJECT_0;
}

float ZNTAPOProcessManager::CrossfadeProgress() const ZNT_REALTIME {
  const UINT32 length = crossfade_.GetHoldLength() + crossfade_.GetFadeLength();
  // A crossfade of no frames (rate 0) is complete at once.
  if (length == 0) return 1.0f;
  return static_cast<float>(crossfade_.GetPosition()) / static_cast<float>(length);
}

void ZNTAPOProcessManager::RunCrossfade(UINT32 frames, UINT32 rate) ZNT_REALTIME {
  ZNTAPOProcessChain* incoming = GetIncomingChain();
  if (incoming == nullptr) return;
  if (CrossfadeProgress() >= 1.0f) crossfade_.Init(rate, latency_);
  // First buffer of a fade: the incoming instances take over the state.
  if (crossfade_.GetPosition() == 0) incoming->TransferState(GetCurrentChain());

  outputCopy_.CopyFrom(output_);
  (void)output_.Init(frames, outChannels_, rate);
  if (endpoint_.isRender) {
    reuseKept_ = true;
    incoming->Process(&inputCopy_, &output_, this);
    reuseKept_ = false;
  } else {
    // A capture manager's incoming chain sends nothing.
    incoming->Process(&inputCopy_, &output_, nullptr);
  }
  crossfade_.Process(&outputCopy_, &output_);
  if (CrossfadeProgress() >= 1.0f) EndCrossfade();
}

void ZNTAPOProcessManager::EndCrossfade() ZNT_REALTIME {
  // The end of a crossfade is the one place where the real-time thread takes
  // chainLock_: the settings thread holds it only to move the slots, never
  // while it builds, so the wait is as short as the slot moves.
  ZNT_REALTIME_EXEMPT_BEGIN
  (void)SwitchState(kStateIdle);
  ZNT_REALTIME_EXEMPT_END
}

void ZNTAPOProcessManager::OnPipeAudio(bool receive, IZNTAudioData<float>* data) ZNT_REALTIME {
  if (!receive) {
    // A capture chain's audio to send; without a pipe it stays as it is.
    if (pipe_.IsRunning()) ExchangePipeAudio(/*receive=*/false, data);
    return;
  }
  if (!pipe_.IsRunning()) {
    data->Zero();
    return;
  }
  if (!reuseKept_) {
    ExchangePipeAudio(/*receive=*/true, data);
    keptSidechain_.CopyFrom(data);
    return;
  }
  // The incoming chain during a crossfade gets what the current chain got:
  // the pipe is read once per buffer.
  if (keptSidechain_.GetFrameCount() == data->GetFrameCount() &&
      keptSidechain_.GetSampleRate() == data->GetSampleRate()) {
    data->CopyFrom(&keptSidechain_);
  } else {
    data->Zero();
  }
}

void ZNTAPOProcessManager::ExchangePipeAudio(bool receive, IZNTAudioData<float>* data) ZNT_REALTIME {
  if (receive) {
    pipe_.ReceiveAudio(data);
  } else {
    pipe_.SendAudio(data);
  }
}

void ZNTAPOProcessManager::MeasurePeaks(IZNTAudioData<float>* data, std::vector<float>& peaks) ZNT_REALTIME {
  const float* samples = data->GetBuffer(/*write=*/false, /*interleaved=*/false);
  const UINT32 frames = data->GetFrameCount();
  const UINT32 channels = data->GetChannelCount();
  // The peaks are shaped at lock time for every channel count of the road.
  peaks.clear();
  ZNTShapeGrowth::Resize(peaks, channels, 0.0f);
  if (samples != nullptr) {
    for (UINT32 c = 0; c < channels; ++c) {
      if (data->GetChannelType(c) == kZNTChannelTypeSideChain) continue;
      const float* channel = samples + size_t{c} * frames;
      float peak = 0.0f;
      for (UINT32 f = 0; f < frames; ++f) peak = std::max(peak, std::fabs(channel[f]));
      peaks[c] = peak;
    }
  }
  data->ReleaseBuffer();
}

void ZNTAPOProcessManager::PublishPeaks(ZNTAPOSharedMeter& meter, IZNTAudioData<float>* data) ZNT_REALTIME {
  MeasurePeaks(data, peaks_);
  (void)meter.WriteLevels(peaks_.data(), peaks_.size());
}

// =========================================================================
// 3. The settings thread and the notification handlers
// =========================================================================

bool ZNTAPOProcessManager::Run(ZNTThreadBasic* /*thread*/, HANDLE stopEvent) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  TimeDelta lastRebuild;
  (void)lastRebuild.Stamp();

  ZNTAPOPublicSettingsReader reader;
  // A fresh reader arms its watch only now, after the chains were built from
  // the stored values: one rebuild takes up what changed in between.
  if (reader.Open(endpoint_, GetNextChain()->GetMode(), reconfigureEvent_)) SetEvent(reconfigureEvent_);
  // The tuned poll always runs: while the next chain has no tuned block
  // open, it looks whether a tuning tool has created one since. A block that
  // exists but does not open (another account's) is not looked for again
  // until a rebuild for another reason, or every poll would rebuild.
  bool tuned = GetNextChain()->IsTunedLoaded();
  bool probing = true;

  const HANDLE untilIdle[] = {stopEvent, idleEvent_};
  const HANDLE untilChange[] = {stopEvent, reconfigureEvent_};
  if (WaitForMultipleObjects(2, untilIdle, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
    for (;;) {
      const DWORD woken = WaitForMultipleObjects(2, untilChange, FALSE, kTunedPollMs);
      if (woken == WAIT_OBJECT_0 || woken == WAIT_FAILED) break;
      const bool polled = woken == WAIT_TIMEOUT;
      const bool appeared = polled && !tuned && probing && GetNextChain()->TunedSettingsAppeared();
      const bool rebuild = woken == WAIT_OBJECT_0 + 1 || appeared || (polled && tuned && GetNextChain()->TunedSettingsChanged());
      if (rebuild) {
        if (!WaitForSpacing(lastRebuild, stopEvent)) break;
        ResetEvent(reconfigureEvent_);
        BuildChain(GetNextChain());
        const ZNTKVCValueList handedOver = GetNextChain()->GetTunedValues();
        (void)reader.Open(endpoint_, GetNextChain()->GetMode(), reconfigureEvent_);
        (void)SwitchState(kStateCrossfading);
        BuildChain(GetNextChain());
        tuned = GetNextChain()->IsTunedLoaded();
        probing = tuned || !appeared;
        // Tuned values that changed between the two builds are already in
        // the new next chain, so polling it would never see the change: it
        // is taken up like any other once this crossfade has ended.
        if (tuned && !(handedOver.values == GetNextChain()->GetTunedValues().values)) SetEvent(reconfigureEvent_);
        (void)lastRebuild.Stamp();
        rebuilds_.fetch_add(1);
      }
      if (WaitForMultipleObjects(2, untilIdle, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) break;
    }
  }
  if (ComEntered(com)) CoUninitialize();
  return true;
}

bool ZNTAPOProcessManager::WaitForSpacing(const TimeDelta& lastRebuild, HANDLE stopEvent) {
  INT64 elapsed = 0;
  if (!lastRebuild.ElapsedMs(elapsed) || elapsed >= kRebuildSpacingMs) return true;
  const auto rest = static_cast<DWORD>(kRebuildSpacingMs - std::max<INT64>(elapsed, 0));
  return WaitForSingleObject(stopEvent, rest) != WAIT_OBJECT_0;
}

void ZNTAPOProcessManager::OnEndpointNotify(UINT32 code) {
  if (!effectsProperties_) return;
  const HRESULT com = CoInitialize(nullptr);
  if (code == SystemEffectsChanged) {
    PROPVARIANT value;
    PropVariantInit(&value);
    INT32 disabled = 0;
    if (SUCCEEDED(effectsProperties_->GetValue(PKEY_AudioEndpoint_Disable_SysFx, &value)) &&
        value.vt != VT_EMPTY && value.vt != VT_LPWSTR) {
      disabled = (value.ulVal & 0xFFFF) == 1 ? 1 : 0;
    }
    (void)PropVariantClear(&value);
    systemEffectsDisabled_.store(disabled);
    SetEvent(reconfigureEvent_);
  }
  if (ComEntered(com)) CoUninitialize();
}

void ZNTAPOProcessManager::OnModeChanged() { SetEvent(reconfigureEvent_); }

void ZNTAPOProcessManager::OnPublicSettingChanged(ZNTAPOPublicSettings* /*source*/,
                                                  const ZNTKVCValue& value) {
  if (value.name != kProcessEnableControl) return;
  processDisabled_.store(value.GetInt() == 0 ? 1 : 0);
  SetEvent(reconfigureEvent_);
}

void ZNTAPOProcessManager::OnMutexStateChanged(ZNTFindMutex* /*finder*/, bool present) {
  capturePresent_.store(present ? 1 : 0);
  SetEvent(reconfigureEvent_);
}

// =========================================================================
// Shared by the callers
// =========================================================================

void ZNTAPOProcessManager::StartChains() {
  {
    ZNTAPOCriticalSection::Guard guard(chainLock_);
    state_.store(kStateIdle);
    for (ZNTAPOProcessChain& chain : chains_) chain.Reset();
    current_ = &chains_[0];
    next_ = &chains_[1];
    spare_ = &chains_[2];
    incoming_ = nullptr;
    SetEvent(idleEvent_);
    ResetEvent(crossfadeEvent_);
    ResetEvent(reconfigureEvent_);
  }
  rebuilds_.store(0);
  BuildChain(GetCurrentChain());
  BuildChain(GetNextChain());
  crossfade_.Init(sampleRate_, latency_);
}

bool ZNTAPOProcessManager::SwitchState(INT32 target) {
  ZNTAPOCriticalSection::Guard guard(chainLock_);
  const UINT32 state = state_.load();
  if (target == kStateCrossfading && state == kStateIdle) {
    incoming_ = next_;
    next_ = spare_;
    spare_ = nullptr;
    state_.store(kStateCrossfading);
    ResetEvent(idleEvent_);
    SetEvent(crossfadeEvent_);
  } else if (target == kStateIdle && state == kStateCrossfading) {
    spare_ = current_;
    current_ = incoming_;
    incoming_ = nullptr;
    state_.store(kStateIdle);
    ResetEvent(crossfadeEvent_);
    SetEvent(idleEvent_);
  }
  return state_.load() == static_cast<UINT32>(target);
}

void ZNTAPOProcessManager::SetMeteringMode(UINT8 mode) {
  outputMeter_.Close();
  inputMeter_.Close();
  meteringMode_ = mode;
  if (mode == kMeterInput || mode == kMeterBoth) (void)inputMeter_.Open(endpoint_, 0);
  if (mode == kMeterOutput || mode == kMeterBoth) (void)outputMeter_.Open(endpoint_, 1);
}

bool ZNTAPOProcessManager::FindMode(const ZNTAPOModeKey& key, ZNTAPOOperatingMode& mode) const {
  if (!configurationLoaded_) return false;
  if (autoMic_ && capturePresent_.load() != 0) return configuration_.FindModesBySpeaker(key, mode);
  return configuration_.FindModesByKey(key, mode);
}

void ZNTAPOProcessManager::BuildChain(ZNTAPOProcessChain* chain) {
  ZNTAPOModeKey key;
  if (!modeSelector_.GetMode(key)) key = configuration_.GetDefaultModeKey();
  ZNTAPOOperatingMode mode;
  bool found = FindMode(key, mode);
  if (!found) found = FindMode(configuration_.GetDefaultModeKey(), mode);

  ZNTAPOChainConfiguration config;
  config.endpoint = endpoint_;
  config.inMask = ChannelClassForChannelCount(inChannels_);
  config.outMask = ChannelClassForChannelCount(outChannels_);
  config.sampleRate = sampleRate_;
  chain->SetTargetLatency(GetLatency());

  if (!found) {
    // Without a mode the chain only bypasses; it still leaves at the same
    // frame as every other chain, so its bypass road is padded at this
    // manager's rate (an empty mode builds nothing but that road).
    if (chain->GetStreamRate() != sampleRate_) (void)chain->Build(config);
    chain->SetBypass(/*bypass=*/true);
    chain->UpdateLatency();
    WarmUp(chain);
    return;
  }

  config.mode = mode;
  (void)chain->Build(config);
  const bool disabled = processDisabled_.load() != 0 || systemEffectsDisabled_.load() != 0;
  chain->SetBypass(!chain->IsBuilt() || disabled);
  chain->UpdateLatency();
  WarmUp(chain);
}

namespace {

// The side-chain road of a chain being warmed up: what asks for received
// audio gets silence, in both forms of its buffer, so that its memory for
// either form is taken here and not when the manager (whose pipe audio may
// come in either form) fills it on the real-time thread. Audio to send goes
// nowhere.
class WarmUpPipeHook : public IZNTAPOProcessChainPipeHook {
 public:
  void OnPipeAudio(bool receive, IZNTAudioData<float>* data) ZNT_REALTIME override {
    if (!receive) return;
    for (const bool interleaved : {true, false}) {
      (void)data->GetBuffer(/*write=*/true, interleaved);
      data->ReleaseBuffer();
    }
    data->Zero();
  }
};

}  // namespace

void ZNTAPOProcessManager::WarmUp(ZNTAPOProcessChain* chain) {
  // A chain takes the memory for its working buffers in its first periods;
  // it takes it here, on the building thread, with periods of silence, so
  // that the real-time thread allocates nothing when the chain starts to
  // run. Silence leaves a chain as it was built: its delays hold silence
  // either way. Nothing reaches the pipe from here.
  const UINT32 frames = std::max<UINT32>(sampleRate_ / 100, 1);
  ZNTAudioDataFloat in;
  ZNTAudioDataFloat out;
  WarmUpPipeHook hook;
  for (int period = 0; period < kWarmUpPeriods; ++period) {
    in.Init(frames, inChannels_, sampleRate_);
    in.Zero();
    out.Init(frames, outChannels_, sampleRate_);
    chain->Process(&in, &out, &hook);
  }
}
