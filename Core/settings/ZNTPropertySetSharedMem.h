// ZNTPropertySetSharedMem: mirrors a ZNTPropertySet in a named shared-memory
// block guarded by a named mutex, for the tuned settings that a tuning
// application writes in another process.
//
// Block layout (little-endian): u32 N, the byte count of the property records
// that follow at offset 4; 0 means no records. The capacity is the size asked
// for minus 4. The mutex is named as the block plus "_MuteX"; every process
// holds it while it reads or writes the block, and Load and Store wait for it
// at most 500 ms.
//
// Store writes the count 0, then the records, then their count. A holder
// that died leaves the mutex abandoned; whoever acquires it next keeps the
// block when the count is 0 or the records parse to exactly the count (a
// Store that died left count 0, a reader that died left the block whole) and
// empties it otherwise (a writer of another order died half-way); then the
// Load or Store goes ahead.
//
// The block is written by other processes, so Load trusts nothing in it: a
// count N beyond the view that is really mapped (another process may have
// created the block smaller, or written a bad count) is refused with
// SHAREDPS_E_REJECTED and nothing is read. Store never writes beyond the
// view either.
//
// No lock: one thread at a time calls Open, Close, Load and Store on one
// object. Load changes the set, and the set notifies its sinks, while the
// mutex is held.
#pragma once

#include "Core/settings/ZNTPropertySet.h"
#include "Core/settings/ZNTSharedMemory.h"

constexpr UINT32 SHAREDPS_OK = 0;
constexpr UINT32 SHAREDPS_E_NOT_MAPPED = 0xF0000000;
constexpr UINT32 SHAREDPS_E_LOCK_TIMEOUT = 0xF0000001;
constexpr UINT32 SHAREDPS_E_TOO_LARGE = 0xF0000002;
constexpr UINT32 SHAREDPS_E_REJECTED = 0xF0000003;

class ZNTPropertySetSharedMem : public ZNTSharedMemory {
 public:
  static constexpr DWORD kDefaultSize = 0x10000;
  static constexpr DWORD kLockTimeoutMs = 500;

  ZNTPropertySetSharedMem() = default;
  // Unmaps the view, closes the mutex and the mapping.
  ~ZNTPropertySetSharedMem() override;

  // Records the mirrored set (not owned); call before Load or Store.
  virtual void SetPropertySet(ZNTPropertySet* set);

  // Opens (or creates) the block `name` of `size` bytes (0: 0x10000), maps
  // it, and creates or opens its mutex. False when the block cannot be had
  // (nothing stays open); true also when the mutex cannot be had, and then
  // every Load and Store reports SHAREDPS_E_LOCK_TIMEOUT.
  virtual bool Open(const WCHAR* name, DWORD size);

  // The block's name; empty when not open.
  virtual const ZNTWString& GetName();

  // Whether a view is mapped.
  virtual bool IsOpen();

  // The block's records into the set. SHAREDPS_OK (also when the block holds
  // no records: the set is then unchanged, also without merge);
  // SHAREDPS_E_LOCK_TIMEOUT (mutex not had within 500 ms);
  // SHAREDPS_E_NOT_MAPPED;
  // SHAREDPS_E_REJECTED (without merge the set refused the records; or the
  // stored count reaches beyond the mapped view, the set unchanged).
  virtual UINT32 Load(bool merge, bool overwriteExisting, bool addMissing);

  // The set's records into the block (records of entries that cannot be
  // serialised are left out), written as count 0, the records, then their
  // count, so that a Store that dies half-way leaves an empty block. SHAREDPS_OK; SHAREDPS_E_LOCK_TIMEOUT;
  // SHAREDPS_E_TOO_LARGE (more than the capacity, or than the mapped view
  // holds: the block unchanged); SHAREDPS_E_NOT_MAPPED.
  virtual UINT32 Store();

 protected:
  ZNTPropertySet* m_set = nullptr;  // not owned
  ZNTWString m_name;                // empty when not open
  HANDLE m_mutex = nullptr;         // null when none

 private:
  // Waits for the mutex; true when it is owned. A mutex left by a holder
  // that died is owned too, after the block was checked: it is kept when
  // its count is 0 or its records parse to exactly that count, and emptied
  // (count 0) otherwise.
  bool Lock();
  // Whether the count is 0, or within the view and filled exactly by records
  // that parse.
  bool BlockIsWhole();
  // Stores the count at offset 0 as one 32-bit write; nothing without a view.
  void WriteCount(uint32_t count);
};
