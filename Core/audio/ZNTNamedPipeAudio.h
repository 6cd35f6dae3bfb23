// ZNTNamedPipeAudio: one end of the side-chain pipe "\\.\pipe\ZNTAPOCapturePipe".
// A mono ring of 3840 samples sits between the audio thread and a pipe
// thread. As a reader (role 0, render side) the pipe thread serves one pipe
// instance and puts the samples of every message it receives into the ring;
// as a writer (role 1, capture side) it takes up to 480 samples at a time
// from the ring and writes them as one message to each of up to five served
// instances, in this or other processes. The writes never wait for a
// reader: a reader that has not yet taken the previous message (it stopped
// reading, or reads slowly) loses this one, which is counted, and the other
// readers are served on time.
//
// Threads:
//  - audio thread: WriteSamples (writer), ReadSamples (reader),
//    GetPipeRate. Each takes the ring lock for one ring transfer and sets an
//    event; nothing else.
//  - pipe thread: ThreadProc, started by the owner with this object as its
//    argument; all pipe I/O happens there.
//  - owner (the process manager): Setup, SetThreadHandle, StopThread,
//    CreateEvents, only while no pipe thread runs (StopThread first).
// The destructor calls StopThread, which blocks for up to 500 ms and, when
// the thread does not end by then, until its cancelled blocking calls have
// let it end.
#pragma once

#include <atomic>
#include <cstdint>

#include "Core/audio/PipeAudioMessage.h"
#include "Core/audio/ZNTRingBuffer.h"
#include "Platform/base/WinTypes.h"
#include "Platform/pipe/Pipe.h"
#include "Platform/sync/Sync.h"

class ZNTNamedPipeAudio {
 public:
  // The pipe name, the same for every reader and writer on the machine.
  static constexpr const WCHAR* kPipeName = u"\\\\.\\pipe\\ZNTAPOCapturePipe";
  static constexpr uint32_t kRingSamples = 3840;
  static constexpr uint32_t kRoleReader = 0;
  static constexpr uint32_t kRoleWriter = 1;
  static constexpr DWORD kStopWaitMs = 500;
  static constexpr DWORD kLoopWaitMs = 100;
  static constexpr uint32_t kMaxReaders = 5;

  // Initialises the ring lock (see GetConstructionResult), a one-channel
  // empty ring, role 0, no pipe, no thread, no events.
  ZNTNamedPipeAudio();
  ZNTNamedPipeAudio(const ZNTNamedPipeAudio&) = delete;
  ZNTNamedPipeAudio& operator=(const ZNTNamedPipeAudio&) = delete;
  virtual ~ZNTNamedPipeAudio();

  // S_OK, or the HRESULT of the error that kept the ring lock from being
  // initialised; then the ring stays unused (transfers move nothing).
  [[nodiscard]] HRESULT GetConstructionResult() const { return constructionResult_; }

  // With true, creates each of the four events that does not exist yet
  // (stop and overlapped: manual reset; data-written and data-read: auto
  // reset; none signalled); with false, closes all four. Owner only.
  void CreateEvents(bool create);

  // The set-up of either end: events created, pipe name set, no thread
  // recorded, the given pipe rate (0: adopt the first message's rate) and
  // role, and an empty ring. Owner only, with no pipe thread running.
  void Setup(uint32_t pipeRate, uint32_t role);

  // Queues min(count, 3840) samples, as many as fit, and wakes the writer.
  // Returns the number queued. Audio thread.
  uint32_t WriteSamples(const float* source, uint32_t count) ZNT_REALTIME;
  // Takes up to count received samples and wakes the reader. Returns the
  // number taken; *left, when given, gets the number still queued. Audio
  // thread.
  uint32_t ReadSamples(float* destination, uint32_t count, uint32_t* left = nullptr) ZNT_REALTIME;

  // Messages a writer did not deliver to a reader because that reader had
  // not yet taken the one before. Any thread; lock-free.
  uint32_t GetDroppedMessages() const {
    return droppedMessages_.load(std::memory_order_relaxed);
  }

  // Rate of the samples in the ring; 0 while a reader waits for its first
  // message. Any thread; lock-free.
  uint32_t GetPipeRate() const ZNT_REALTIME { return pipeRate_.load(std::memory_order_relaxed); }
  uint32_t GetRole() const { return role_; }

  // The pipe thread's entry; `object` is the ZNTNamedPipeAudio. Returns
  // 0xFFFFFFFF for a null object, otherwise runs the role's thread body and
  // returns 0.
  static unsigned ThreadProc(void* object);

  // Records the pipe thread that the owner started (this object takes over
  // the handle) / the recorded thread, null when none.
  void SetThreadHandle(HANDLE thread) { thread_ = thread; }
  HANDLE GetThreadHandle() const { return thread_; }

  // Ends the pipe thread: sets the stop event and waits up to 500 ms; a
  // thread still running then (blocked in a pipe write to a reader that no
  // longer reads, say) has its blocking calls cancelled and is waited for
  // until it has ended. Then the stop event is reset and the thread handle
  // closed and cleared. Returns true when no thread is recorded and the pipe
  // handle is invalid. Owner only.
  bool StopThread();

  // The reader's handling of received bytes, in the pipe thread. Bytes of
  // a byte-mode pipe arrive in pieces of any size; they are gathered into
  // whole 1928-byte messages, so the stream stays aligned on message
  // boundaries whatever the pieces.
  // The space the next read fills, and its size (1 to 1928 bytes).
  uint8_t* ReceiveSpace() { return receiveBytes_ + receivedBytes_; }
  uint32_t ReceiveSpaceSize() const { return PipeAudioMessage::kByteSize - receivedBytes_; }
  // Takes count bytes just read into the receive space; accepts the message
  // when it is complete. Returns true when a message was completed.
  bool CommitReceived(uint32_t count);
  // Drops a partly received message (the connection ended).
  void ResetReceive() { receivedBytes_ = 0; }
  // Accepts one message: dropped when its rate differs from a pipe rate
  // already adopted; otherwise its rate becomes the pipe rate if none was
  // adopted, and its first min(sampleCount, 480) samples go into the ring,
  // as many as fit.
  void AcceptMessage(const PipeAudioMessage& message);

 private:
  // The two thread bodies.
  void ServerThread();
  void ClientThread();
  // One reader of the writer: its client handle and its write under way.
  struct ReaderSlot {
    HANDLE handle = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped{};
    bool pending = false;
    uint8_t bytes[PipeAudioMessage::kByteSize] = {};  // the message being written
  };
  // Writes one encoded message to every slot, opening slots as needed.
  void SendToReaders(ReaderSlot* slots, const uint8_t* message);

  CRITICAL_SECTION ringLock_{};
  bool ringLockReady_ = false;
  HRESULT constructionResult_ = S_OK;
  ZNTRingBuffer<float> ring_ ZNT_GUARDED_BY(ringLock_);
  std::atomic<uint32_t> pipeRate_{0};        // written by the owner and once by the reader thread
  std::atomic<uint32_t> droppedMessages_{0};  // writer thread
  uint32_t role_ = kRoleReader;              // owner
  ZNTWString pipeName_;                      // owner
  HANDLE pipe_ = INVALID_HANDLE_VALUE;       // reader thread while it runs, else owner
  HANDLE thread_ = nullptr;                  // owner
  HANDLE stopEvent_ = nullptr;
  HANDLE overlappedEvent_ = nullptr;
  HANDLE dataWrittenEvent_ = nullptr;
  HANDLE dataReadEvent_ = nullptr;

  uint8_t receiveBytes_[PipeAudioMessage::kByteSize] = {};  // reader thread
  uint32_t receivedBytes_ = 0;                              // reader thread
  PipeAudioMessage received_;                               // reader thread
};
