/*
 * Each operation on entries or sinks enters the critical section through a scoped guard, then runs
 * the base version by qualified name, which avoids virtual dispatch back into the same override.
 * Overrides reached from inside a base call or a sink enter again on the same thread, and each
 * guard undoes its own entry. The modified flag bypasses this lock.
 */
#include "Core/settings/ZNTPropertySetThreadsafe.h"

ZNTPropertySetThreadsafe::ZNTPropertySetThreadsafe() { InitializeCriticalSection(&m_lock); }

// Runs before the base destructor, so no other thread may still be using or waiting for the lock.
ZNTPropertySetThreadsafe::~ZNTPropertySetThreadsafe() { DeleteCriticalSection(&m_lock); }

void ZNTPropertySetThreadsafe::GetEntries(std::vector<PropertyEntry>& out) {
  Guard guard(m_lock);
  ZNTPropertySet::GetEntries(out);
}

bool ZNTPropertySetThreadsafe::Serialize(std::vector<unsigned char>& out) {
  Guard guard(m_lock);
  return ZNTPropertySet::Serialize(out);
}

bool ZNTPropertySetThreadsafe::Deserialize(const std::vector<unsigned char>& bytes) {
  Guard guard(m_lock);
  return ZNTPropertySet::Deserialize(bytes);
}

void ZNTPropertySetThreadsafe::Clear() {
  Guard guard(m_lock);
  ZNTPropertySet::Clear();
}

void ZNTPropertySetThreadsafe::SetEntries(const std::vector<PropertyEntry>& list, bool oneByOne) {
  Guard guard(m_lock);
  ZNTPropertySet::SetEntries(list, oneByOne);
}

void ZNTPropertySetThreadsafe::MergeSet(ZNTPropertySet& other, bool overwriteExisting,
                                        bool addMissing) {
  Guard guard(m_lock);
  ZNTPropertySet::MergeSet(other, overwriteExisting, addMissing);
}

void ZNTPropertySetThreadsafe::Set(const WCHAR* name, const boost::any& value) {
  Guard guard(m_lock);
  ZNTPropertySet::Set(name, value);
}

bool ZNTPropertySetThreadsafe::Get(const WCHAR* name, boost::any& out) {
  Guard guard(m_lock);
  return ZNTPropertySet::Get(name, out);
}

void ZNTPropertySetThreadsafe::SetModified(bool modified) {
  // Does not wait for the lock, so the flag can change while another thread is inside Set.
  InterlockedExchange(&m_modified, modified ? TRUE : FALSE);
}

bool ZNTPropertySetThreadsafe::IsModified() {
  // An atomic read with a full barrier: a compare-exchange that stores only
  // the value it finds, so a concurrent SetModified is never overwritten.
  return InterlockedCompareExchange(&m_modified, FALSE, FALSE) != FALSE;
}

void ZNTPropertySetThreadsafe::AddNotify(IZNTPropertySetNotify* sink) {
  Guard guard(m_lock);
  ZNTPropertySet::AddNotify(sink);
}

void ZNTPropertySetThreadsafe::RemoveNotify(IZNTPropertySetNotify* sink) {
  // Waits for a Set running on another thread, including its callbacks, before the sink is
  // removed.
  Guard guard(m_lock);
  ZNTPropertySet::RemoveNotify(sink);
}
