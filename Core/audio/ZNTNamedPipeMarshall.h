// ZNTNamedPipeMarshall: the audio thread's side of the side-chain pipe. On
// the capture side it folds each side-chain block to mono and brings it to
// the pipe's 16000 Hz before queuing it (SendAudio); on the render side it
// brings received audio to the block's rate through a FIFO and fills with
// zeros when the pipe runs short (ReceiveAudio).
//
// Owned by a process manager, which chooses the role (Setup or SetupWriter),
// starts the pipe thread with GetPipe() as its argument, records it there
// and sets the running flag; it changes the set-up and the flag only while
// the pipe thread is stopped. SendAudio and ReceiveAudio run on the audio
// thread. The destructor stops the pipe thread (see
// ZNTNamedPipeAudio::StopThread for how long that may block).
#pragma once

#include <cstdint>

#include "Core/audio/IZNTAudioData.h"
#include "Core/audio/ZNTAudioDataFloat.h"
#include "Core/audio/ZNTNamedPipeAudio.h"
#include "Core/audio/ZNTResampleHandler.h"
#include "Core/audio/ZNTSampleFifo.h"

class ZNTNamedPipeMarshall {
 public:
  // The writer's pipe rate.
  static constexpr uint32_t kWriterRate = 16000;
  // Zero samples the receive FIFO starts with at every reader set-up.
  static constexpr uint32_t kReceiveMargin = 5;

  ZNTNamedPipeMarshall() = default;
  ZNTNamedPipeMarshall(const ZNTNamedPipeMarshall&) = delete;
  ZNTNamedPipeMarshall& operator=(const ZNTNamedPipeMarshall&) = delete;
  virtual ~ZNTNamedPipeMarshall();

  // Prepares a reader (isServer true; rate 0 adopts the first message's
  // rate) or a writer at the given rate. A reader's FIFO restarts with 5
  // zero samples. Owner only, pipe thread stopped.
  void Setup(uint32_t rate, bool isServer);
  // Prepares a writer at 16000 Hz; the FIFO is left alone.
  void SetupWriter();
  // Sets a reader's receive road up for blocks of up to `frames` frames at
  // `dataRate` from a pipe at `pipeRate`: the resampler between the two
  // rates with its buffers and the scratch blocks, so that the first
  // messages allocate nothing on the audio thread. Nothing when the rates
  // are equal or one is 0. Owner only, after Setup, before the audio thread
  // receives.
  void PrepareReceive(uint32_t pipeRate, uint32_t dataRate, uint32_t frames);

  // Queues a block for the writer, folded to mono (stereo pairs, (L + R) x
  // 0.707) and resampled to the pipe rate as needed; the block itself is
  // left unchanged. Only while running. Audio thread.
  void SendAudio(IZNTAudioData<float>* data) ZNT_REALTIME;
  // Fills channel 0 of a block from the reader, only while running and
  // once a pipe rate is known. At the pipe rate: the samples that came
  // replace the first ones of channel 0 (the rest keep their values) and
  // channel 0 becomes the side-chain channel (type 7). At another rate:
  // channel 0 gets the resampled samples through the FIFO, zeros where the
  // pipe ran short; its type is kept. Audio thread.
  //
  // The writer runs on another device clock, and either side may pause or
  // start late, so on the resampling path more or fewer samples come than
  // the blocks take. Once samples have come, everything held between the
  // capture side and the block (the FIFO after the block and what waits in
  // the ring) is kept at a target of one block plus 10 ms, which depends on
  // the block's shape only. A smoothed level away from it drops samples
  // from, or repeats samples into, the block: one per block within 1 ms of
  // the target (a drift of the clocks costs one sample now and then),
  // beyond that up to one in ten of its frames, spread evenly, so that a
  // backlog of 50 ms is gone in about half a second, while the signal
  // goes on without gaps (10% faster or slower for that time: the render
  // side uses the side chain as a key signal for its effects, whose
  // envelope moves by no more than that for a moment). Beyond a hard cap of
  // 50 ms over the target (after a render-side pause, when the ring has
  // filled with stale samples) the oldest samples are dropped at once; the
  // first block that finds samples drops everything over the target (a
  // first block that comes late finds a backlog). A FIFO that runs dry leaves the rest of
  // the block silent. A pair of rates that the resampler refuses is not
  // tried again until the next set-up; the blocks are then zero-filled.
  void ReceiveAudio(IZNTAudioData<float>* data) ZNT_REALTIME;

  bool IsRunning() const { return running_; }
  void SetRunning(bool running) { running_ = running; }
  ZNTNamedPipeAudio& GetPipe() { return pipe_; }

 private:
  // The target beyond one block, and the hard cap over the target.
  static constexpr uint32_t kTargetPeriodMs = 10;
  static constexpr uint32_t kCapMs = 50;
  // Blocks over which the held level is smoothed.
  static constexpr double kLevelSmoothing = 32;
  // Samples the smoothed level may stray from its target before samples
  // are dropped or repeated.
  static constexpr double kLevelTolerance = 2;
  // A block drops or repeats at most one in this many of its frames.
  static constexpr uint32_t kMaxCorrectionShare = 10;
  // Samples of room the receive FIFO gets at set-up: the hard cap at
  // 192000 Hz and a long block.
  static constexpr size_t kReceiveReserve = 65536;

  // The pipe samples a block of `frames` reads at most.
  static uint32_t LongestRead(uint32_t frames, uint32_t pipeRate, uint32_t dataRate) ZNT_REALTIME;
  // Drops the count oldest samples of the receive FIFO.
  void DropReceived(size_t count) ZNT_REALTIME;
  // Holds the received level near its target (see ReceiveAudio); returns
  // the samples the block drops (positive) or repeats (negative).
  int32_t HoldLevel(uint32_t frames, uint32_t dataRate, uint32_t pipeRate, uint32_t left) ZNT_REALTIME;
  // Fills channel 0 of a block from the FIFO with that correction.
  void FillBlock(float* channel0, uint32_t frames, int32_t correction) ZNT_REALTIME;

  bool running_ = false;             // owner; read by the audio thread
  ZNTResampleHandler resampler_;     // audio thread
  ZNTSampleFifo receiveFifo_;        // audio thread
  ZNTNamedPipeAudio pipe_;
  // Scratch buffers of the audio thread, kept so that blocks of one shape
  // allocate nothing after the first; the receive FIFO likewise.
  ZNTAudioDataFloat folded_;
  ZNTAudioDataFloat received_;
  ZNTAudioDataFloat converted_;
  // The longest read of the receive path its buffers are shaped for, and
  // the rates they are shaped at; audio thread.
  uint32_t shapedFrames_ = 0;
  uint32_t shapedPipeRate_ = 0;
  uint32_t shapedDataRate_ = 0;
  // The receive path's state; reset by Setup, else audio thread.
  uint32_t blocksSinceStart_ = 0;  // 0: no samples yet, 1: the first block with samples, 2: later
  double level_ = 0;               // smoothed samples held after a block
  uint32_t refusedPipeRate_ = 0;   // a pair of rates the resampler refused
  uint32_t refusedDataRate_ = 0;
};
