// ZNTAPOCriticalSection: a critical section owned by value (initialised by
// the constructor, deleted by the destructor) and its scoped guard, for the
// settings objects' own locks. Re-entrant like every critical section.
#pragma once

#include "Platform/sync/Sync.h"

class ZNTAPOCriticalSection {
 public:
  ZNTAPOCriticalSection() { InitializeCriticalSection(&m_section); }
  ~ZNTAPOCriticalSection() { DeleteCriticalSection(&m_section); }
  ZNTAPOCriticalSection(const ZNTAPOCriticalSection&) = delete;
  ZNTAPOCriticalSection& operator=(const ZNTAPOCriticalSection&) = delete;

  void Enter() { EnterCriticalSection(&m_section); }
  void Leave() { LeaveCriticalSection(&m_section); }

  // Holds the section for its lifetime, whichever way the scope is left.
  class Guard {
   public:
    explicit Guard(ZNTAPOCriticalSection& section) : m_section(section) { m_section.Enter(); }
    ~Guard() { m_section.Leave(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    ZNTAPOCriticalSection& m_section;
  };

 private:
  CRITICAL_SECTION m_section;
};
