// The registry's change signal: a 32-bit count at the start of the signal
// file below the database, mapped by every process that writes or watches.
// A writer bumps it after each commit and wakes the waiters (a futex on the
// shared page); a watcher reads it, checks, and sleeps until it moves. The
// file is the platform root's own, like the named objects' files; a process
// that shrinks it under a mapping faults, as it would for those.
// Internal to Platform/registry.
//
// Threads: Bump, Count and WaitWhile may be called from any thread once
// Open has returned; Open and Close by one thread, with no other call under way.
#pragma once

#include <cstdint>
#include <string>

namespace platform::registry {

class ChangeSignal {
 public:
  ChangeSignal() = default;
  ChangeSignal(const ChangeSignal&) = delete;
  ChangeSignal& operator=(const ChangeSignal&) = delete;
  ~ChangeSignal() { Close(); }

  // Maps the count of the signal file at path, made when it is missing;
  // for reading only when this process may not write it (Bump then does
  // nothing). False with errno when it cannot.
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return count_ != nullptr; }

  uint32_t Count() const;
  // One more change, told to every process's waiters.
  void Bump();
  // Returns once the count differs from `seen`, or after timeoutMs (< 0: no
  // limit); also early, on a signal.
  void WaitWhile(uint32_t seen, int timeoutMs) const;

 private:
  uint32_t* count_ = nullptr;
  bool writable_ = false;
};

}  // namespace platform::registry
