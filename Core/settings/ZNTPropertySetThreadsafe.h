// ZNTPropertySetThreadsafe: a property set that several threads may use at
// once. The operations that touch the entries or the sinks run under one
// re-entrant lock of the set; the modified flag is read and written with
// interlocked operations and no lock. Every other operation is the base
// class's, which reaches the entries only through the locked ones, so each
// single step is locked but composite steps (Merge, DeserializeMerge,
// CopyFrom, the text getters) are not atomic. SetEntries and Deserialize are.
//
// Sinks run with the set's lock held, on the thread that called Set. A sink
// may call the set again on that thread, but must not wait for another
// thread that uses the set. Lock order: the set's lock comes before any lock
// a sink takes in its callbacks; code that holds such a sink lock must not
// call any operation of the set (AddNotify and RemoveNotify included).
//
// MergeSet reads the other set without its lock; the caller guarantees that
// the other set does not change meanwhile. The destructor does not block.
#pragma once

#include "Core/settings/ZNTPropertySet.h"
#include "Platform/sync/Sync.h"

class ZNTPropertySetThreadsafe : public ZNTPropertySet {
 public:
  ZNTPropertySetThreadsafe();
  ~ZNTPropertySetThreadsafe() override;

  void GetEntries(std::vector<PropertyEntry>& out) override;
  bool Serialize(std::vector<unsigned char>& out) override;
  // Clearing and reading the whole stream is one locked step.
  bool Deserialize(const std::vector<unsigned char>& bytes) override;
  void Clear() override;
  void SetEntries(const std::vector<PropertyEntry>& list, bool oneByOne) override;
  void MergeSet(ZNTPropertySet& other, bool overwriteExisting, bool addMissing) override;
  // Notifications, and so every sink, run with the lock held.
  void Set(const WCHAR* name, const boost::any& value) override;
  bool Get(const WCHAR* name, boost::any& out) override;
  void SetModified(bool modified) override;  // interlocked, no lock
  bool IsModified() override;                // interlocked, no lock
  void AddNotify(IZNTPropertySetNotify* sink) override;
  void RemoveNotify(IZNTPropertySetNotify* sink) override;

 private:
  // Holds the set's lock for its lifetime, whichever way the scope is left.
  class ZNT_SCOPED_CAPABILITY Guard {
   public:
    explicit Guard(CRITICAL_SECTION& lock) ZNT_ACQUIRE(lock) : m_lock(lock) { EnterCriticalSection(&m_lock); }
    ~Guard() ZNT_RELEASE() { LeaveCriticalSection(&m_lock); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    CRITICAL_SECTION& m_lock;
  };

  // Guards the entries and the sink map. Those are members of the base
  // class, whose layout is the plain set's, so they carry no annotation; the
  // analysis checks only that every override here takes the lock whole.
  CRITICAL_SECTION m_lock;
};
