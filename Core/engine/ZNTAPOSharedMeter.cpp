// Real-time code: WriteLevels and TryLock run on the audio engine's real-time
// thread. They allocate nothing, never wait (the mutex is tried with a 0 ms
// time-out) and make no system call beyond that try and the release.
#include "Core/engine/ZNTAPOSharedMeter.h"

#include <algorithm>
#include <string>

#include "Core/settings/ZNTSystemNames.h"
#include "Platform/base/WideText.h"
#include "Platform/kernel/Kernel.h"
#include "Platform/sync/Sync.h"

ZNTAPOSharedMeter::~ZNTAPOSharedMeter() {
  if (m_mutex != nullptr) CloseHandle(m_mutex);
  // The base unmaps the view and closes the mapping.
}

void ZNTAPOSharedMeter::MakeMeterName(const ZNTAPOEndpointInfo& endpoint, UINT32 index,
                                      ZNTWString& name) {
  const std::string digits = std::to_string(index);
  name = znt_names::kMeterPrefix;
  name += endpoint.description;
  name += znt_names::kMeterInfix;
  name.append(digits.begin(), digits.end());
}

bool ZNTAPOSharedMeter::Open(const ZNTAPOEndpointInfo& endpoint, UINT32 index) {
  ZNTWString name;
  MakeMeterName(endpoint, index, name);
  const ZNTWString mutexName = name + znt_names::kMeterMutexSuffix;

  // The mapping and the mutex change together: a meter open for another
  // index or endpoint lets go of that block before it takes this one, since
  // Create keeps whatever mapping is held.
  if (m_mapping != nullptr && m_mappingName != name) Close();
  if (!Create(name.c_str(), kBlockBytes, /*probeOnly=*/false)) return false;
  m_mappingName = name;
  if (m_view == nullptr && MapView() == nullptr) {
    Close();
    return false;
  }
  // A mapping that another party made smaller would be overrun by the eight
  // values.
  if (platform::ViewSize(m_view) < kBlockBytes) {
    Close();
    return false;
  }

  if (m_mutex != nullptr && m_mutexName != mutexName) {
    CloseHandle(m_mutex);
    m_mutex = nullptr;
  }
  if (m_mutex == nullptr) {
    m_mutex = CreateMutexW(SharedObjectAttributes(), FALSE, mutexName.c_str());
    // The mutex exists under another account: open it for waiting and releasing.
    if (m_mutex == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
      m_mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, mutexName.c_str());
    }
    m_mutexName = m_mutex != nullptr ? mutexName : ZNTWString();
  }
  return m_view != nullptr && m_mutex != nullptr;
}

bool ZNTAPOSharedMeter::Close() {
  m_mappingName.clear();
  return ZNTSharedMemory::Close();
}

bool ZNTAPOSharedMeter::TryLock() ZNT_REALTIME {
  // An abandoned mutex (its holder died) is owned by this wait all the same;
  // the values are plain peaks, so the write goes ahead and releases it.
  const DWORD r = TryWaitForSingleObject(m_mutex);
  return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
}

bool ZNTAPOSharedMeter::WriteLevels(const float* levels, size_t count) ZNT_REALTIME {
  if (m_view == nullptr || m_mutex == nullptr) return false;
  if (!TryLock()) return false;
  auto* values = static_cast<float*>(m_view);
  for (size_t k = 0; k < kValueCount; ++k) {
    if (k >= count) {
      values[k] = 0.0f;
    } else if (levels[k] > values[k]) {
      values[k] = levels[k];
    }
  }
  ReleaseMeterMutex();
  return true;
}

void ZNTAPOSharedMeter::ReleaseMeterMutex() ZNT_REALTIME {
  // Releasing the meter's mutex after a successful zero-timeout try is part
  // of the meters' one lock on the real-time thread; it never waits.
  ZNT_REALTIME_EXEMPT_BEGIN
  ReleaseMutex(m_mutex);
  ZNT_REALTIME_EXEMPT_END
}

bool ZNTAPOSharedMeter::Exchange(std::vector<float>& levels, bool readAndClear) {
  if (!readAndClear) return WriteLevels(levels.data(), levels.size());
  if (m_view == nullptr || m_mutex == nullptr) {
    std::fill(levels.begin(), levels.end(), 0.0f);
    return false;
  }
  levels.reserve(kValueCount);  // nothing can fail while the mutex is held
  const DWORD r = WaitForSingleObject(m_mutex, kReadTimeoutMs);
  if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) return false;
  auto* values = static_cast<float*>(m_view);
  levels.assign(values, values + kValueCount);
  std::fill(values, values + kValueCount, 0.0f);
  ReleaseMutex(m_mutex);
  return true;
}
