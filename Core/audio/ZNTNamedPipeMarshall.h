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
  // The writer runs on another device clock, so on the resampling path
  // more or fewer samples come than the blocks take. Once samples have
  // come, the samples held (the FIFO after the block, and what waits in the
  // ring) are held near the level of the first blocks (at least 1 ms and
  // at most 100 ms of samples): a smoothed level
  // above it drops the oldest sample of the FIFO, one below it repeats the
  // last sample of the block; one sample per block at most, so the delay
  // stays put and the signal goes on without gaps. Beyond a hard cap
  // (100 ms over that level) the oldest samples are dropped at once. A
  // pair of rates that the resampler refuses is not tried again until the
  // next set-up; the blocks are then zero-filled.
  void ReceiveAudio(IZNTAudioData<float>* data) ZNT_REALTIME;

  bool IsRunning() const { return running_; }
  void SetRunning(bool running) { running_ = running; }
  ZNTNamedPipeAudio& GetPipe() { return pipe_; }

 private:
  // Blocks after the first samples over which the level to hold is taken.
  static constexpr uint32_t kSettleBlocks = 16;
  // Blocks over which the held level is smoothed.
  static constexpr double kLevelSmoothing = 32;
  // Samples the smoothed level may stray from its target before a sample
  // is dropped or repeated.
  static constexpr double kLevelTolerance = 2;
  // Samples of room the receive FIFO gets at set-up: the hard cap at
  // 192000 Hz (200 ms) and a long block.
  static constexpr size_t kReceiveReserve = 65536;

  // Drops the count oldest samples of the receive FIFO.
  void DropReceived(size_t count) ZNT_REALTIME;
  // Holds the received level near its target (see ReceiveAudio); returns
  // the samples to repeat at the end of the block (0 or 1).
  uint32_t HoldLevel(uint32_t frames, uint32_t dataRate, uint32_t pipeRate, uint32_t left) ZNT_REALTIME;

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
  uint32_t blocksSinceStart_ = 0;  // blocks since samples first came; 0: none yet
  double level_ = 0;               // smoothed samples held after a block
  double target_ = 0;              // the level to hold
  uint32_t refusedPipeRate_ = 0;   // a pair of rates the resampler refused
  uint32_t refusedDataRate_ = 0;
};
