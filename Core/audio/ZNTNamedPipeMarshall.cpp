// SendAudio and ReceiveAudio run on the audio thread: they take the pipe's
// ring lock for one transfer and set an event, nothing else of the system.
// Their scratch buffers and the receive FIFO allocate only when a block
// needs more room than any before.
#include "Core/audio/ZNTNamedPipeMarshall.h"

#include <algorithm>
#include <cmath>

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
    level_ = 0;
    refusedPipeRate_ = refusedDataRate_ = 0;
  }
}

void ZNTNamedPipeMarshall::SetupWriter() { pipe_.Setup(kWriterRate, ZNTNamedPipeAudio::kRoleWriter); }

uint32_t ZNTNamedPipeMarshall::LongestRead(uint32_t frames, uint32_t pipeRate,
                                           uint32_t dataRate) ZNT_REALTIME {
  // The block's share and the margin, and as much again as the block may
  // drop, so that a backlog in the ring reaches the FIFO, where it is shed.
  const uint32_t share = frames * pipeRate / dataRate;  // 32-bit arithmetic
  return share + kReceiveMargin + share / kMaxCorrectionShare;
}

void ZNTNamedPipeMarshall::PrepareReceive(uint32_t pipeRate, uint32_t dataRate, uint32_t frames) {
  if (pipeRate == 0 || dataRate == 0 || pipeRate == dataRate) return;
  const uint32_t wanted = LongestRead(frames, pipeRate, dataRate);
  received_.Init(wanted, 1, pipeRate);
  (void)received_.GetBuffer(/*write=*/true, /*interleaved=*/false);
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
    ZNTAudioProcessDownmix::StereoToMonoInPlace(
        folded_.GetBuffer(/*write=*/true, /*interleaved=*/true), folded_.GetFrameCount());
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
  pipe_.WriteSamples(source->GetBuffer(/*write=*/false, /*interleaved=*/false),
                     frames);  // channel 0 comes first
  source->ReleaseBuffer();
}

void ZNTNamedPipeMarshall::ReceiveAudio(IZNTAudioData<float>* data) ZNT_REALTIME {
  const uint32_t pipeRate = pipe_.GetPipeRate();
  if (!running_ || pipeRate == 0 || data == nullptr) return;
  const uint32_t frames = data->GetFrameCount();
  const uint32_t dataRate = data->GetSampleRate();
  if (dataRate == pipeRate) {
    pipe_.ReadSamples(data->GetBuffer(/*write=*/true, /*interleaved=*/false), frames);
    data->ReleaseBuffer();
    data->SetChannelType(0, kZNTChannelTypeSideChain);
    return;
  }
  if (dataRate == 0) return;

  const uint32_t wanted = LongestRead(frames, pipeRate, dataRate);
  received_.Init(wanted, 1, pipeRate);
  uint32_t left = 0;
  const uint32_t got =
      pipe_.ReadSamples(received_.GetBuffer(/*write=*/true, /*interleaved=*/false), wanted, &left);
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
      const float* samples = converted_.GetBuffer(/*write=*/false, /*interleaved=*/false);
      const uint32_t count = converted_.GetFrameCount() * converted_.GetChannelCount();
      if (samples != nullptr) receiveFifo_.PushBack(samples, count);
      converted_.ReleaseBuffer();
    } else {
      refusedPipeRate_ = pipeRate;
      refusedDataRate_ = dataRate;
    }
  }
  if (got != 0 && blocksSinceStart_ == 0) blocksSinceStart_ = 1;
  const int32_t correction = HoldLevel(frames, dataRate, pipeRate, left);
  float* channel0 = data->GetBuffer(/*write=*/true, /*interleaved=*/false);
  if (channel0 != nullptr) {
    FillBlock(channel0, frames, correction);
  } else {
    DropReceived(frames + correction);  // a block without samples to fill still takes its frames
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

void ZNTNamedPipeMarshall::FillBlock(float* channel0, uint32_t frames, int32_t correction) ZNT_REALTIME {
  // The block takes frames + correction samples of the FIFO: the dropped
  // (correction > 0) or repeated (< 0) ones lie evenly spread over it. A
  // FIFO that runs short leaves the rest of the block silent.
  const auto changes = static_cast<uint32_t>(correction < 0 ? -correction : correction);
  const uint32_t fromFifo = correction < 0 ? frames - changes : frames;
  uint32_t at = 0;
  for (uint32_t segment = 0; segment <= changes; ++segment) {
    const auto end = static_cast<uint32_t>(uint64_t{fromFifo} * (segment + 1) / (changes + 1));
    const auto begin = static_cast<uint32_t>(uint64_t{fromFifo} * segment / (changes + 1));
    const size_t got = receiveFifo_.PopFront(channel0 + at, end - begin);
    at += static_cast<uint32_t>(got);
    if (got < end - begin) break;
    if (segment == changes) break;
    if (correction > 0) {
      DropReceived(1);
    } else {
      channel0[at] = at != 0 ? channel0[at - 1] : 0.0f;
      ++at;
    }
  }
  std::fill(channel0 + at, channel0 + frames, 0.0f);
}

int32_t ZNTNamedPipeMarshall::HoldLevel(uint32_t frames, uint32_t dataRate, uint32_t pipeRate,
                                        uint32_t left) ZNT_REALTIME {
  if (blocksSinceStart_ == 0 || frames < 2) return 0;
  const double perPipeSample = static_cast<double>(dataRate) / pipeRate;
  const double fifo = static_cast<double>(receiveFifo_.Size());
  // Everything held between the capture side and this block once it has
  // taken its frames: the FIFO and the pipe's ring, at the block's rate.
  double held = fifo - frames + left * perPipeSample;
  // The level to hold: one block and one capture period, so that blocks
  // and messages of either phase never run the FIFO dry. It depends only on
  // the shape of the blocks, never on when the first of them came.
  const double target = frames + dataRate * kTargetPeriodMs / 1000.0;
  // The first block has no signal before it to keep up with: it starts at
  // the target at once.
  const double cap = blocksSinceStart_ == 1 ? target : target + dataRate * kCapMs / 1000.0;
  if (held > cap) {
    // Far too much (the render side paused, or the first block came late):
    // the oldest go at once, first from the FIFO, then from the ring.
    double excess = held - cap;
    const double fromFifo = std::min(excess, std::max(0.0, fifo - frames));
    DropReceived(static_cast<size_t>(fromFifo));
    excess -= fromFifo;
    if (excess > 0) pipe_.DiscardSamples(static_cast<uint32_t>(excess / perPipeSample));
    held = cap;
    level_ = held;
  } else if (blocksSinceStart_ == 1 || std::fabs(held - level_) > target) {
    level_ = held;  // a start or a jump: nothing to smooth across
  } else {
    level_ += (held - level_) / kLevelSmoothing;
  }
  blocksSinceStart_ = 2;
  // Back toward the target: near it (clock drift, jitter) one sample per
  // block; more than 1 ms away, to within 1 ms by up to one sample in
  // kMaxCorrectionShare of the block's, spread over the block.
  const double deviation = level_ - target;
  const double near = dataRate / 1000.0;
  double change = 0;
  if (std::fabs(deviation) > near) {
    change = std::min(std::ceil(std::fabs(deviation) - near), static_cast<double>(frames / kMaxCorrectionShare));
  } else if (std::fabs(deviation) > kLevelTolerance) {
    change = 1;
  }
  if (deviation > 0) {
    change = std::min(change, std::max(0.0, static_cast<double>(receiveFifo_.Size()) - frames));
  }
  const auto correction = static_cast<int32_t>(deviation > 0 ? change : -change);
  level_ -= correction;
  return correction;
}
