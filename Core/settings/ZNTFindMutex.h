// ZNTFindMutex: a worker that polls whether a named mutex exists and reports
// each change to an IZNTFindMutexNotify sink. The process manager uses it to
// learn whether the capture object's capture-present mutex exists.
//
// The owner sets m_sink and m_state directly and starts and stops the
// embedded thread (m_thread) with this finder as its worker; it calls
// PollOnce only while that thread is stopped. Run, its checks and the sink's
// calls happen on the finder's thread. The destructor stops the thread.
#pragma once

#include "Core/settings/ZNTThreadBasic.h"
#include "Platform/base/WinTypes.h"

class ZNTFindMutex;

class IZNTFindMutexNotify {
 public:
  virtual ~IZNTFindMutexNotify() = default;
  virtual void OnMutexStateChanged(ZNTFindMutex* finder, bool present) = 0;
};

class ZNTFindMutex : public IZNTThreadBasicWorker {
 public:
  static constexpr UINT32 kStateNotPolled = 0;
  static constexpr UINT32 kStatePresent = 2;
  static constexpr UINT32 kStateAbsent = 3;
  static constexpr UINT32 kDefaultIntervalMs = 300;

  ZNTFindMutex() = default;
  ~ZNTFindMutex() override;

  // The polling loop: one check every interval until the stop event is
  // signalled; returns true.
  bool Run(ZNTThreadBasic* thread, HANDLE stopEvent) override;

  // Takes the name of the watched mutex; the interval becomes 300 ms.
  void SetMutexName(ZNTWString name);

  // One presence check. Returns 1 when the state is unchanged, otherwise the
  // new state (2 the mutex appeared, 3 it vanished), after telling the sink.
  int PollOnce();

  UINT32 m_state = kStateNotPolled;        // one writer at a time (see above)
  ZNTWString m_name;                       // set while the thread is stopped
  UINT32 m_interval = kDefaultIntervalMs;  // milliseconds between checks
  IZNTFindMutexNotify* m_sink = nullptr;   // not owned; may be null
  ZNTThreadBasic m_thread;                 // the polling thread
};
