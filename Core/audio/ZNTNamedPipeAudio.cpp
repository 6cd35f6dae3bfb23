// Real-time functions here (WriteSamples, ReadSamples) allocate nothing and
// make no system call beyond the ring lock, held for one ring transfer, and
// SetEvent, each in its named helper below. Everything else runs on the owner's thread or the pipe thread.
#include "Core/audio/ZNTNamedPipeAudio.h"

#include <algorithm>
#include <cstring>

#include "Platform/com/Com.h"

namespace {

// The pipe ring's lock on the real-time thread: the ring is shared with the
// pipe thread, and the link takes a critical section around each transfer,
// held only for the copy of one block. The analysis and the sanitizer accept
// the lock here; nothing else on the audio thread locks the ring.
void EnterRingLock(CRITICAL_SECTION* lock) ZNT_REALTIME ZNT_ACQUIRE(lock) {
  ZNT_REALTIME_EXEMPT_BEGIN
  EnterCriticalSection(lock);
  ZNT_REALTIME_EXEMPT_END
}
void LeaveRingLock(CRITICAL_SECTION* lock) ZNT_REALTIME ZNT_RELEASE(lock) {
  ZNT_REALTIME_EXEMPT_BEGIN
  LeaveCriticalSection(lock);
  ZNT_REALTIME_EXEMPT_END
}
// The link's data events after each transfer: they wake the pipe thread,
// which may be waiting on them (the wake-up takes the waiter's lock).
void SignalPipeThread(HANDLE event) ZNT_REALTIME {
  ZNT_REALTIME_EXEMPT_BEGIN
  SetEvent(event);
  ZNT_REALTIME_EXEMPT_END
}

constexpr DWORD kPipeOpenMode = PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED;  // 0x40000001
constexpr DWORD kPipeOutBufferBytes = PipeAudioMessage::kByteSize;

// A wait that failed after the owner cancelled this thread's blocking calls:
// every later wait would fail at once too, so it ends the loop as the stop
// event does. Whatever made it fail (the cancellation, or an event that
// could not be created), the owner is waiting for this thread to end.
bool WaitWasCancelled(DWORD result) {
  return result == WAIT_FAILED && platform::CurrentThreadCancelled();
}

void ClearRecord(OVERLAPPED* overlapped) {
  overlapped->Internal = 0;
  overlapped->InternalHigh = 0;
  overlapped->Offset = 0;
  overlapped->OffsetHigh = 0;
}

}  // namespace

ZNTNamedPipeAudio::ZNTNamedPipeAudio() {
  if (InitializeCriticalSectionAndSpinCount(&ringLock_, 0)) {
    ringLockReady_ = true;
  } else {
    constructionResult_ = HRESULT_FROM_WIN32(GetLastError());
  }
  ring_.Init(kRingSamples, 1, /*fillSilence=*/false);
}

ZNTNamedPipeAudio::~ZNTNamedPipeAudio() {
  StopThread();
  CreateEvents(/*create=*/false);
  ring_.FreeChannels();
  if (ringLockReady_) DeleteCriticalSection(&ringLock_);
}

void ZNTNamedPipeAudio::CreateEvents(bool create) {
  struct Slot {
    HANDLE* event;
    BOOL manualReset;
  } const slots[] = {{&stopEvent_, TRUE},
                     {&overlappedEvent_, TRUE},
                     {&dataWrittenEvent_, FALSE},
                     {&dataReadEvent_, FALSE}};
  for (const Slot& slot : slots) {
    if (create && *slot.event == nullptr) {
      *slot.event = CreateEventW(nullptr, slot.manualReset, FALSE, nullptr);
    } else if (!create && *slot.event != nullptr) {
      CloseHandle(*slot.event);
      *slot.event = nullptr;
    }
  }
}

void ZNTNamedPipeAudio::Setup(uint32_t pipeRate, uint32_t role) {
  CreateEvents(/*create=*/true);
  pipeName_ = kPipeName;
  thread_ = nullptr;
  pipeRate_.store(pipeRate, std::memory_order_relaxed);
  role_ = role;
  if (ringLockReady_) {
    EnterCriticalSection(&ringLock_);
    ring_.Reset(/*fillSilence=*/false);
    LeaveCriticalSection(&ringLock_);
  }
}

uint32_t ZNTNamedPipeAudio::WriteSamples(const float* source, uint32_t count) ZNT_REALTIME {
  if (!ringLockReady_) return 0;
  EnterRingLock(&ringLock_);
  const uint32_t written = ring_.Write(source, std::min(count, kRingSamples));
  LeaveRingLock(&ringLock_);
  SignalPipeThread(dataWrittenEvent_);
  return written;
}

uint32_t ZNTNamedPipeAudio::ReadSamples(float* destination, uint32_t count,
                                        uint32_t* left) ZNT_REALTIME {
  if (left != nullptr) *left = 0;
  if (!ringLockReady_) return 0;
  EnterRingLock(&ringLock_);
  const uint32_t read = ring_.Read(destination, count);
  if (left != nullptr) *left = ring_.GetReadableCount();
  LeaveRingLock(&ringLock_);
  SignalPipeThread(dataReadEvent_);
  return read;
}

uint32_t ZNTNamedPipeAudio::DiscardSamples(uint32_t count) ZNT_REALTIME {
  if (!ringLockReady_) return 0;
  float discarded[256];
  uint32_t dropped = 0;
  EnterRingLock(&ringLock_);
  while (dropped < count) {
    const uint32_t n = ring_.Read(discarded, std::min<uint32_t>(count - dropped, 256));
    if (n == 0) break;
    dropped += n;
  }
  LeaveRingLock(&ringLock_);
  return dropped;
}

unsigned ZNTNamedPipeAudio::ThreadProc(void* object) {
  if (object == nullptr) return 0xFFFFFFFFu;
  auto* self = static_cast<ZNTNamedPipeAudio*>(object);
  if (self->role_ == kRoleReader) {
    self->ServerThread();
  } else if (self->role_ == kRoleWriter) {
    self->ClientThread();
  }
  return 0;
}

bool ZNTNamedPipeAudio::StopThread() {
  if (thread_ != nullptr) {
    SetEvent(stopEvent_);
    if (WaitForSingleObject(thread_, kStopWaitMs) != WAIT_OBJECT_0) {
      // The thread cannot be killed: its blocking pipe calls and waits are
      // cancelled, which makes it leave its loop, and it is waited for until
      // it has ended, so that it never outlives what it uses.
      CancelSynchronousIo(thread_);
      WaitForSingleObject(thread_, INFINITE);
      if (pipe_ != INVALID_HANDLE_VALUE) {
        DisconnectNamedPipe(pipe_);
        CloseHandle(pipe_);
        pipe_ = INVALID_HANDLE_VALUE;
      }
    }
    ResetEvent(stopEvent_);
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  return thread_ == nullptr && pipe_ == INVALID_HANDLE_VALUE;
}

bool ZNTNamedPipeAudio::CommitReceived(uint32_t count) {
  receivedBytes_ += std::min(count, ReceiveSpaceSize());
  if (receivedBytes_ < PipeAudioMessage::kByteSize) return false;
  receivedBytes_ = 0;
  received_.Decode(receiveBytes_);
  AcceptMessage(received_);
  return true;
}

void ZNTNamedPipeAudio::AcceptMessage(const PipeAudioMessage& message) {
  const uint32_t rate = pipeRate_.load(std::memory_order_relaxed);
  if (rate != 0 && rate != message.sampleRate) return;
  if (rate == 0) pipeRate_.store(message.sampleRate, std::memory_order_relaxed);
  if (!ringLockReady_) return;
  const uint32_t count = std::min(message.sampleCount, PipeAudioMessage::kMaxSamples);
  EnterCriticalSection(&ringLock_);
  ring_.Write(message.samples, count);  // what does not fit is lost
  LeaveCriticalSection(&ringLock_);
}

void ZNTNamedPipeAudio::ServerThread() {
  const HRESULT com = CoInitialize(nullptr);
  const bool comEntered = com == S_OK || com == S_FALSE;
  pipe_ = CreateNamedPipeW(pipeName_.c_str(), kPipeOpenMode, 0, kMaxReaders, kPipeOutBufferBytes,
                           ZNTNamedPipeAudio::kPipeInBufferBytes, kLoopWaitMs, nullptr);
  if (pipe_ == INVALID_HANDLE_VALUE) {
    if (comEntered) CoUninitialize();
    return;
  }
  OVERLAPPED overlapped{};
  overlapped.hEvent = overlappedEvent_;
  const HANDLE waits[3] = {stopEvent_, overlappedEvent_, dataReadEvent_};
  enum class State { Connect, ConnectPending, Read, ReadPending, Disconnect } state = State::Connect;
  ResetReceive();

  for (;;) {
    // Run the state's action; connect, read and disconnect may lead on to
    // the next action in the same pass, the rest ends in the wait below.
    if (state == State::Disconnect) {
      DisconnectNamedPipe(pipe_);
      ResetReceive();
      state = State::Connect;
    }
    if (state == State::Connect) {
      SetEvent(overlappedEvent_);
      ClearRecord(&overlapped);
      if (ConnectNamedPipe(pipe_, &overlapped) || GetLastError() == ERROR_PIPE_CONNECTED) {
        state = State::Read;
      } else if (GetLastError() == ERROR_IO_PENDING) {
        state = State::ConnectPending;
      } else {
        // An instance whose client connected and has already left keeps
        // failing until it is disconnected, so disconnect before connecting
        // again.
        state = State::Disconnect;
      }
    }
    if (state == State::Read) {
      SetEvent(overlappedEvent_);
      ClearRecord(&overlapped);
      DWORD bytes = 0;
      if (ReadFile(pipe_, ReceiveSpace(), ReceiveSpaceSize(), &bytes, &overlapped)) {
        CommitReceived(bytes);  // a short read waits for the rest of its message
      } else if (GetLastError() == ERROR_IO_PENDING) {
        state = State::ReadPending;
      } else {
        state = State::Disconnect;
      }
    }

    const DWORD result = WaitForMultipleObjects(3, waits, FALSE, kLoopWaitMs);
    if (result == WAIT_OBJECT_0 || WaitWasCancelled(result)) {
      DisconnectNamedPipe(pipe_);
      CloseHandle(pipe_);
      pipe_ = INVALID_HANDLE_VALUE;
      break;
    }
    if (result == WAIT_OBJECT_0 + 1 && state == State::ConnectPending) {
      DWORD bytes = 0;
      if (GetOverlappedResult(pipe_, &overlapped, &bytes, FALSE)) {
        SetEvent(overlappedEvent_);
        state = State::Read;
      } else {
        state = State::Disconnect;
      }
    } else if (result == WAIT_OBJECT_0 + 1 && state == State::ReadPending) {
      DWORD bytes = 0;
      if (GetOverlappedResult(pipe_, &overlapped, &bytes, FALSE)) {
        CommitReceived(bytes);  // a short read waits for the rest of its message
        state = State::Read;
      } else {
        state = State::Disconnect;
      }
    }
    // Anything else (time-out, data read, the event in another state, a
    // failed wait): connect and read start again, pending states wait again,
    // disconnect disconnects.
  }
  if (comEntered) CoUninitialize();
}

void ZNTNamedPipeAudio::ClientThread() {
  ReaderSlot slots[kMaxReaders];
  const HANDLE waits[2] = {stopEvent_, dataWrittenEvent_};
  PipeAudioMessage message;
  uint8_t bytes[PipeAudioMessage::kByteSize];

  DWORD result = WaitForMultipleObjects(2, waits, FALSE, kLoopWaitMs);
  while (result != WAIT_OBJECT_0 && !WaitWasCancelled(result)) {
    uint32_t count = 0;
    if (ringLockReady_) {
      EnterCriticalSection(&ringLock_);
      count = ring_.Read(message.samples, PipeAudioMessage::kMaxSamples);
      LeaveCriticalSection(&ringLock_);
    }
    message.sampleCount = count;
    message.sampleRate = pipeRate_.load(std::memory_order_relaxed);
    DWORD timeoutMs = kLoopWaitMs;
    if (count != 0) {
      message.Encode(bytes);
      SendToReaders(slots, bytes);
      timeoutMs = 0;  // more may be queued: look again at once
    }
    result = WaitForMultipleObjects(2, waits, FALSE, timeoutMs);
  }
  for (ReaderSlot& slot : slots) {
    if (slot.handle != INVALID_HANDLE_VALUE) CloseHandle(slot.handle);  // ends a pending write
  }
}

void ZNTNamedPipeAudio::SendToReaders(ReaderSlot* slots, const uint8_t* message) {
  // One open that finds no listening reader answers for every free slot of
  // this message, so a message costs at most one failed open.
  bool noneListening = false;
  for (uint32_t i = 0; i < kMaxReaders; ++i) {
    ReaderSlot& slot = slots[i];
    if (slot.handle == INVALID_HANDLE_VALUE) {
      if (noneListening) continue;
      slot.handle = CreateFileW(pipeName_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
      if (slot.handle == INVALID_HANDLE_VALUE) {
        noneListening = true;  // no reader listening for this slot
        continue;
      }
      slot.pending = false;
    }
    DWORD written = 0;
    if (slot.pending) {
      // The reader has not taken the last message yet: it loses this one.
      if (GetOverlappedResult(slot.handle, &slot.overlapped, &written, FALSE)) {
        slot.pending = false;
      } else if (GetLastError() == ERROR_IO_INCOMPLETE) {
        droppedMessages_.fetch_add(1, std::memory_order_relaxed);
        continue;
      } else {
        CloseHandle(slot.handle);
        slot.handle = INVALID_HANDLE_VALUE;
        continue;
      }
    }
    std::memcpy(slot.bytes, message, PipeAudioMessage::kByteSize);
    ClearRecord(&slot.overlapped);
    slot.overlapped.hEvent = nullptr;
    if (WriteFile(slot.handle, slot.bytes, PipeAudioMessage::kByteSize, &written,
                  &slot.overlapped)) {
      continue;
    }
    if (GetLastError() == ERROR_IO_PENDING) {
      slot.pending = true;  // goes on while the reader takes it
      continue;
    }
    CloseHandle(slot.handle);
    slot.handle = INVALID_HANDLE_VALUE;
  }
}
