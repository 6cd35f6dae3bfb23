// ZNTAPOSharedMeter: one peak meter in named shared memory, for a control
// application in another process that shows level meters. The block holds
// eight float peaks (channels 0 to 7, linear, 1.0 = full scale) and is
// guarded by a named mutex; the engine merges each buffer's peaks into it and
// a reader takes the values and sets them back to 0.0.
//
// Names, for an endpoint description E and a meter index i:
//   mapping "Global\ZNT_" + E.description + "_Meter_" + i (decimal),
//   mutex   the mapping name + "_Mutex".
// Block layout (little-endian, 32 bytes): eight IEEE 754 singles, value k the
// largest absolute sample of channel k since the last read. A block made here
// starts all zero.
//
// Threads: Open, Close and the destructor run on the process manager's
// configuration thread while no buffer is processed. The write (WriteLevels,
// or Exchange in write mode) runs on the audio engine's real-time thread: it
// tries the mutex without waiting and drops the buffer's peaks when the mutex
// is busy, so it never blocks and allocates nothing. The read mode (the form
// a reader uses) waits up to 1 ms for the mutex. The destructor does not
// block.
//
// The block is shared with other processes, so nothing in it is trusted: a
// mapping that another party made smaller than 32 bytes is not opened, and a
// mutex that its previous holder left abandoned is taken, used and released.
#pragma once

#include <cstddef>
#include <vector>

#include "Core/engine/ZNTAPOEndpointInfo.h"
#include "Core/settings/ZNTSharedMemory.h"
#include "Platform/base/RealTime.h"
#include "Platform/base/WinTypes.h"

class ZNTAPOSharedMeter : public ZNTSharedMemory {
 public:
  static constexpr DWORD kBlockBytes = 32;
  static constexpr size_t kValueCount = 8;
  static constexpr DWORD kReadTimeoutMs = 1;

  // No mapping, view or mutex.
  ZNTAPOSharedMeter() = default;
  // Closes the mutex; the base unmaps the view and closes the mapping.
  ~ZNTAPOSharedMeter() override;

  // Creates or opens the block of meter `index` of `endpoint` and its mutex.
  // True when a view of at least 32 bytes and the mutex are held. A meter
  // that is open already for the same meter keeps its mapping and view; one
  // open for another meter (another endpoint or index) closes them first,
  // so that the block and the mutex always belong to the same meter. A
  // mutex kept from an earlier Open is used again when it has the same name;
  // one of another name is closed and replaced. False, with no
  // mapping or view kept, when the mapping cannot be had or mapped or is
  // smaller than 32 bytes; false, with the view kept, when the mutex can be
  // neither created nor opened.
  virtual bool Open(const ZNTAPOEndpointInfo& endpoint, UINT32 index);

  // Write mode (readAndClear false): WriteLevels(levels.data(), levels.size()).
  // Read mode: levels becomes the eight values (size 8) and the block is set
  // to 0.0; true. Without a view or a mutex every element of levels becomes
  // 0.0 (its size stays) and the result is false; a mutex still busy after
  // 1 ms gives false with levels unchanged.
  virtual bool Exchange(std::vector<float>& levels, bool readAndClear);

  // Unmaps the view and closes the mapping; the mutex stays until the next
  // Open or the destructor. True.
  bool Close() override;

  // Merges `count` peaks into the block: value k becomes levels[k] when that
  // is larger, and 0.0 for k at or beyond count; values past the eighth are
  // not published. True when the block was written; false without a view or
  // a mutex, or when the mutex is busy (the peaks are dropped). Never waits.
  bool WriteLevels(const float* levels, size_t count) ZNT_REALTIME;

  // "Global\ZNT_" + endpoint.description + "_Meter_" + index in decimal.
  static void MakeMeterName(const ZNTAPOEndpointInfo& endpoint, UINT32 index, ZNTWString& name);

 protected:
  // The meter's named mutex, null when none. It guards the block's values
  // for every process that maps it; it is a HANDLE, not a capability of the
  // compiler's lock analysis, so that contract is checked by the
  // cross-process tests alone.
  HANDLE m_mutex = nullptr;
  ZNTWString m_mutexName;    // the name m_mutex was created or opened under
  ZNTWString m_mappingName;  // the name of the mapping held, empty when none

 private:
  // Takes the mutex without waiting; an abandoned mutex is taken as well.
  void ReleaseMeterMutex() ZNT_REALTIME;
  bool TryLock() ZNT_REALTIME;
};
