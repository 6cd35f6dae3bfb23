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
    receiveFifo_.Reserve(kReceiveReserve);
    receiveFifo_.Clear();
    receiveFifo_.Resize(kReceiveMargin);
    blocksSinceStart_ = 0;
    level_ = target_ = 0;
    refusedPipeRate_ = refusedDataRate_ = 0;
  }
}

void ZNTNamedPipeMarshall::SetupWriter() { pipe_.Setup(kWriterRate, ZNTNamedPipeAudio::kRoleWriter); }

void ZNTNamedPipeMarshall::PrepareReceive(uint32_t pipeRate, uint32_t dataRate, uint32_t frames) {
  if (pipeRate == 0 || dataRate == 0 || pipeRate == dataRate) return;
  // The longest read of a block of `frames`, as ReceiveAudio computes it.
  const uint32_t wanted = frames * pipeRate / dataRate + kReceiveMargin;
  received_.Init(wanted, 1, pipeRate);
  (void)received_.GetBuffer(true, false);
  received_.ReleaseBuffer();
  received_.PlanarToInterleaved();  // the resampler reads the interleaved form
  if (!resampler_.Reserve(pipeRate, dataRate, 1, wanted, converted_)) return;
  shapedFrames_ = wanted;
  shapedPipeRate_ = pipeRate;
  shapedDataRate_ = dataRate;
}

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
  uint32_t left = 0;
  const uint32_t got = pipe_.ReadSamples(received_.GetBuffer(true, false), wanted, &left);
  received_.ReleaseBuffer();
  received_.SetFrameCount(got);
  // A pair of rates the resampler refused is not set up again for every
  // block (that would be a COM call and allocations on this thread).
  if (pipeRate != refusedPipeRate_ || dataRate != refusedDataRate_) {
    if (wanted > shapedFrames_ || pipeRate != shapedPipeRate_ || dataRate != shapedDataRate_) {
      // The read varies with what the pipe holds, up to wanted frames: the
      // road is shaped for the longest read at once, on the block of a new
      // shape, instead of growing whenever a longer read first comes.
      ZNTShapeGrowth::Run([&] {
        (void)resampler_.Reserve(pipeRate, dataRate, 1, wanted, converted_);
      });
      shapedFrames_ = wanted;
      shapedPipeRate_ = pipeRate;
      shapedDataRate_ = dataRate;
    }
    converted_.SetSampleRate(dataRate);
    if (resampler_.Process(&received_, &converted_)) {
      const float* samples = converted_.GetBuffer(false, false);
      const uint32_t count = converted_.GetFrameCount() * converted_.GetChannelCount();
      if (samples != nullptr) receiveFifo_.PushBack(samples, count);
      converted_.ReleaseBuffer();
    } else {
      refusedPipeRate_ = pipeRate;
      refusedDataRate_ = dataRate;
    }
  }
  if (got != 0 && blocksSinceStart_ == 0) blocksSinceStart_ = 1;
  const uint32_t repeat = HoldLevel(frames, dataRate, pipeRate, left);
  const uint32_t taken = frames - repeat;
  if (receiveFifo_.Size() < taken) ZNTShapeGrowth::Run([&] { receiveFifo_.Resize(taken); });
  float* channel0 = data->GetBuffer(true, false);
  if (channel0 != nullptr) {
    receiveFifo_.PopFront(channel0, taken);
    if (repeat != 0) channel0[frames - 1] = channel0[frames - 2];
  } else {
    DropReceived(taken);  // a block without samples to fill still takes its frames
  }
  data->ReleaseBuffer();
}

void ZNTNamedPipeMarshall::DropReceived(size_t count) ZNT_REALTIME {
  float discarded[64];
  while (count != 0) {
    const size_t dropped = receiveFifo_.PopFront(discarded, std::min<size_t>(count, 64));
    if (dropped == 0) return;
    count -= dropped;
  }
}

uint32_t ZNTNamedPipeMarshall::HoldLevel(uint32_t frames, uint32_t dataRate, uint32_t pipeRate,
                                         uint32_t left) ZNT_REALTIME {
  if (blocksSinceStart_ == 0 || frames < 2) return 0;
  // What is held once this block has taken its frames, at the block's rate.
  const double held = static_cast<double>(receiveFifo_.Size()) - frames +
                      static_cast<double>(left) * dataRate / pipeRate;
  if (blocksSinceStart_ <= kSettleBlocks) {
    // The first blocks set the level to hold: their mean, but at least
    // 1 ms, so that blocks of a few samples more or less never run short,
    // and at most 100 ms (a peer that sends far more than its rate says).
    level_ += (held - level_) / blocksSinceStart_;
    target_ = std::clamp(level_, dataRate / 1000.0, dataRate / 10.0);
    ++blocksSinceStart_;
    return 0;
  }
  level_ += (held - level_) / kLevelSmoothing;
  // The hard cap on the FIFO: far more than the level to hold goes at once.
  const double cap = target_ + dataRate / 10.0;
  const double kept = static_cast<double>(receiveFifo_.Size()) - frames;
  if (kept > cap) {
    const auto excess = static_cast<size_t>(kept - cap);
    DropReceived(excess);
    level_ -= static_cast<double>(excess);
    return 0;
  }
  if (level_ > target_ + kLevelTolerance && receiveFifo_.Size() > frames) {
    DropReceived(1);
    level_ -= 1;
    return 0;
  }
  if (level_ < target_ - kLevelTolerance && receiveFifo_.Size() >= frames - 1) {
    level_ += 1;
    return 1;
  }
  return 0;
}
