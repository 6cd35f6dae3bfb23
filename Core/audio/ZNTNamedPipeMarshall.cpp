// SendAudio and ReceiveAudio run on the audio thread: they take the pipe's
// ring lock for one transfer and set an event, nothing else of the system.
// Their scratch buffers and the receive FIFO allocate only when a block
// needs more room than any before.
#include "Core/audio/ZNTNamedPipeMarshall.h"

#include <algorithm>

#include "Core/audio/ZNTAudioProcessDownmix.h"
#include "Core/audio/ZNTShapeGrowth.h"

ZNTNamedPipeMarshall::~ZNTNamedPipeMarshall() {
  pipe_.StopThread();
  running_ = false;
}

void ZNTNamedPipeMarshall::Setup(uint32_t rate, bool isServer) {
  pipe_.Setup(rate, isServer ? ZNTNamedPipeAudio::kRoleReader : ZNTNamedPipeAudio::kRoleWriter);
  if (isServer) {
    receiveFifo_.Clear();
    receiveFifo_.Resize(kReceiveMargin);
  }
}

void ZNTNamedPipeMarshall::SetupWriter() { pipe_.Setup(kWriterRate, ZNTNamedPipeAudio::kRoleWriter); }

void ZNTNamedPipeMarshall::SendAudio(IZNTAudioData<float>* data) ZNT_REALTIME {
  if (!running_ || data == nullptr) return;
  IZNTAudioData<float>* source = data;
  if (data->GetChannelCount() > 1) {
    folded_.CopyFrom(data);
    ZNTAudioProcessDownmix::StereoToMonoInPlace(folded_.GetBuffer(true, true),
                                                folded_.GetFrameCount());
    folded_.ReleaseBuffer();
    source = &folded_;
  }
  const uint32_t pipeRate = pipe_.GetPipeRate();
  if (source->GetSampleRate() != pipeRate) {
    converted_.SetSampleRate(pipeRate);
    if (!resampler_.Process(source, &converted_)) return;
    source = &converted_;
  }
  const uint32_t frames = source->GetFrameCount();
  pipe_.WriteSamples(source->GetBuffer(false, false), frames);  // channel 0 comes first
  source->ReleaseBuffer();
}

void ZNTNamedPipeMarshall::ReceiveAudio(IZNTAudioData<float>* data) ZNT_REALTIME {
  const uint32_t pipeRate = pipe_.GetPipeRate();
  if (!running_ || pipeRate == 0 || data == nullptr) return;
  const uint32_t frames = data->GetFrameCount();
  const uint32_t dataRate = data->GetSampleRate();
  if (dataRate == pipeRate) {
    pipe_.ReadSamples(data->GetBuffer(true, false), frames);
    data->ReleaseBuffer();
    data->SetChannelType(0, kZNTChannelTypeSideChain);
    return;
  }
  if (dataRate == 0) return;

  const uint32_t wanted = frames * pipeRate / dataRate + kReceiveMargin;  // 32-bit arithmetic
  received_.Init(wanted, 1, pipeRate);
  const uint32_t got = pipe_.ReadSamples(received_.GetBuffer(true, false), wanted);
  received_.ReleaseBuffer();
  received_.SetFrameCount(got);
  converted_.SetSampleRate(dataRate);
  if (resampler_.Process(&received_, &converted_)) {
    const float* samples = converted_.GetBuffer(false, false);
    const uint32_t count = converted_.GetFrameCount() * converted_.GetChannelCount();
    if (samples != nullptr) receiveFifo_.PushBack(samples, count);
    converted_.ReleaseBuffer();
  }
  if (receiveFifo_.Size() < frames) ZNTShapeGrowth::Run([&] { receiveFifo_.Resize(frames); });
  float* channel0 = data->GetBuffer(true, false);
  if (channel0 != nullptr) {
    receiveFifo_.PopFront(channel0, frames);
  } else {
    // A block without samples to fill still takes its frames from the FIFO.
    float discarded[64];
    for (size_t left = frames; left != 0;) {
      left -= receiveFifo_.PopFront(discarded, std::min<size_t>(left, 64));
    }
  }
  data->ReleaseBuffer();
}
