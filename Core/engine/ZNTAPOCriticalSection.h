// ZNTAPOCriticalSection: a critical section owned by value (initialised by
// the constructor, deleted by the destructor) and its scoped guard, for the
// settings objects' own locks. Re-entrant like every critical section. Both
// are capabilities of the compiler's thread-safety analysis: fields name the
// section that guards them (ZNT_GUARDED_BY) and functions the sections they
// need (ZNT_REQUIRES).
#pragma once

#include "Platform/base/ThreadSafety.h"
#include "Platform/sync/Sync.h"

class ZNT_CAPABILITY("critical section") ZNT_REENTRANT ZNTAPOCriticalSection {
 public:
  ZNTAPOCriticalSection() { InitializeCriticalSection(&m_section); }
  ~ZNTAPOCriticalSection() { DeleteCriticalSection(&m_section); }
  ZNTAPOCriticalSection(const ZNTAPOCriticalSection&) = delete;
  ZNTAPOCriticalSection& operator=(const ZNTAPOCriticalSection&) = delete;

  void Enter() ZNT_ACQUIRE() { EnterCriticalSection(&m_section); }
  void Leave() ZNT_RELEASE() { LeaveCriticalSection(&m_section); }

  // Holds the section for its lifetime, whichever way the scope is left.
  class ZNT_SCOPED_CAPABILITY Guard {
   public:
    explicit Guard(ZNTAPOCriticalSection& section) ZNT_ACQUIRE(section) : m_section(section) {
      m_section.Enter();
    }
    ~Guard() ZNT_RELEASE() { m_section.Leave(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    ZNTAPOCriticalSection& m_section;
  };

 private:
  CRITICAL_SECTION m_section;
};
