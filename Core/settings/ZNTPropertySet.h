// ZNTPropertySet: the system's container of named settings, an ordered list
// of entries (wide-text name, typed value in a boost::any) with change
// notification to registered sinks, and its binary form as a stream of
// property records.
//
// Names compare without regard to the case of the ASCII letters only; a
// lookup takes the first matching entry in order, and an entry keeps the
// spelling under which it was added.
//
// The class has no lock: one thread at a time, or several under the caller's
// lock. ZNTPropertySetThreadsafe overrides a subset of the virtual operations
// to run under its own lock, so every operation here reaches the entries,
// the sinks and the modified flag only through those virtual operations, and
// callers must use a set through its virtual interface. Sinks are called
// synchronously on the notifying thread; a sink may read the set but must
// not register or unregister sinks of the same set from inside a callback.
// The set does not own its sinks; the destructor tells no sink.
//
// Exceptions: only the standard containers' allocation failures leave the
// class. Readers of the record form take untrusted bytes (registry values and
// shared memory written by other processes) and never throw or read outside
// the buffer they are given.
#pragma once

#include <boost/any.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Platform/base/WinTypes.h"

// One-byte type codes of the held types, as written in property records.
enum PropertyTypeCode : int8_t {
  PropertyType_Long = 0,        // ZNTLong
  PropertyType_Int = 1,         // int
  PropertyType_Short = 2,       // short
  PropertyType_Float = 3,       // float
  PropertyType_Double = 4,      // double
  PropertyType_Bool = 5,        // bool
  PropertyType_String = 6,      // std::string
  PropertyType_WString = 7,     // ZNTWString
  PropertyType_CharVector = 8,  // std::vector<char>
  PropertyType_ByteVector = 9,  // std::vector<unsigned char>
};

struct PropertyEntry {
  ZNTWString name;
  boost::any value;  // may be empty
};

class ZNTPropertySet;

// Receives the changes of a property set.
class IZNTPropertySetNotify {
 public:
  virtual ~IZNTPropertySetNotify() = default;
  // A value was added or changed; entry carries the stored name and the new
  // value.
  virtual void OnPropertyChanged(ZNTPropertySet* set, const PropertyEntry& entry) = 0;
  // Set is about to store a value under an existing name, whether or not the
  // value differs; entry carries the stored name and the new value.
  virtual bool OnPropertySet(ZNTPropertySet* set, const PropertyEntry& entry) = 0;
};

// Value equality used by Set: equal held types among the ten and equal
// values (IEEE equality for float and double, code units for texts, bytes
// for the vectors). Two empty holders, and any type outside the ten, are
// never equal.
bool ValuesEqual(const boost::any& a, const boost::any& b);

class ZNTPropertySet {
 public:
  ZNTPropertySet() = default;
  ZNTPropertySet(const ZNTPropertySet&) = delete;
  ZNTPropertySet& operator=(const ZNTPropertySet&) = delete;

  // Names are zero-terminated wide texts and must not be null; the wide-name
  // forms pass their characters on to the pointer form.

  virtual ~ZNTPropertySet() = default;
  // out becomes a copy of all entries, in order.
  virtual void GetEntries(std::vector<PropertyEntry>& out);
  // out becomes the set as property records. True when every entry gave a
  // record; an entry without one (a type outside the ten, an empty holder,
  // an empty text or vector) is left out and makes the result false.
  virtual bool Serialize(std::vector<unsigned char>& out);
  // Replaces the entries by the records of bytes, appending without lookup
  // or notification, and marks the set modified whatever the outcome. True
  // when the whole stream was read (a single trailing byte is ignored);
  // false when reading stopped at a refused or unreadable record, keeping
  // the entries read before it. An empty stream gives false.
  virtual bool Deserialize(const std::vector<unsigned char>& bytes);
  // Reads the records of bytes, skipping unreadable ones, and merges them as
  // Merge does. Never removes an entry.
  virtual void DeserializeMerge(const std::vector<unsigned char>& bytes, bool overwriteExisting,
                                bool addMissing);
  // Removes all entries; no notification, modified flag untouched.
  virtual void Clear();
  // Replaces the entries by list. oneByOne: empty the set, then Set each
  // entry (with its notifications); otherwise a plain copy of list without
  // notification. Either way the set is marked modified.
  virtual void SetEntries(const std::vector<PropertyEntry>& list, bool oneByOne);
  // Replaces the entries by other's (SetEntries one by one); nothing when
  // other is this set.
  virtual void CopyFrom(ZNTPropertySet* other);
  // For each entry of list in order: Set it when its name exists and
  // overwriteExisting, or when it does not and addMissing.
  virtual void Merge(const std::vector<PropertyEntry>& list, bool overwriteExisting,
                     bool addMissing);
  // Merge with other's entries, read directly (other's lock is not taken).
  virtual void MergeSet(ZNTPropertySet& other, bool overwriteExisting, bool addMissing);
  // Adds or replaces one value. A name that matches an entry: NotifySet with
  // the stored name and the new value, then, only when ValuesEqual finds
  // the values different, the value is stored and NotifyChanged follows (so
  // a NaN, an empty holder or a type outside the ten always counts as a
  // change). A new name: the entry is appended and NotifyChanged follows.
  // The entry is looked up again after NotifySet; when a sink removed it
  // (Clear, Deserialize, SetEntries), the value is appended as a new entry.
  virtual void Set(const WCHAR* name, const boost::any& value);
  virtual void SetString(const ZNTWString& name, const char* value);
  virtual void SetString(const ZNTWString& name, const std::string& value);
  virtual void SetString(const WCHAR* name, const char* value);
  virtual void SetString(const WCHAR* name, const std::string& value);
  virtual void SetWString(const ZNTWString& name, const WCHAR* value);
  virtual void SetWString(const ZNTWString& name, const ZNTWString& value);
  virtual void SetWString(const WCHAR* name, const WCHAR* value);
  virtual void SetWString(const WCHAR* name, const ZNTWString& value);
  virtual void SetLong(const ZNTWString& name, ZNTLong value);
  virtual void SetLong(const WCHAR* name, ZNTLong value);
  // True with a copy of the first matching value; false with out unchanged.
  virtual bool Get(const WCHAR* name, boost::any& out);
  // Without a match: false, out unchanged. With one: the result of
  // ValueToText / ValueToWideText on the value.
  virtual bool GetString(const ZNTWString& name, std::string& out);
  virtual bool GetString(const WCHAR* name, std::string& out);
  virtual bool GetWString(const ZNTWString& name, ZNTWString& out);
  virtual bool GetWString(const WCHAR* name, ZNTWString& out);
  // The value as a 32-bit number: int, short, long and bool directly, the
  // two texts by the decimal rule of TextToLong. False with out unchanged
  // without a match, for other types and for text that is not a number.
  virtual bool GetLong(const ZNTWString& name, ZNTLong& out);
  virtual bool GetLong(const WCHAR* name, ZNTLong& out);
  virtual void SetModified(bool modified);
  virtual bool IsModified();
  // Registers a sink (once, however often it is added).
  virtual void AddNotify(IZNTPropertySetNotify* sink);
  // Unregisters a sink; no effect for one that is not registered.
  virtual void RemoveNotify(IZNTPropertySetNotify* sink);
  // Marks the set modified, then calls OnPropertyChanged of each enabled
  // sink in ascending order of the sink pointers.
  virtual void NotifyChanged(const PropertyEntry& entry);
  // Calls OnPropertySet of each enabled sink in the same order; true when at
  // least one returned true.
  virtual bool NotifySet(const PropertyEntry& entry);

  // The record of one entry into out (out replaced); false, out untouched,
  // when the entry has no record (see Serialize).
  bool SerializeEntry(const PropertyEntry& entry, std::vector<unsigned char>& out);
  // Reads the record at record, of which available bytes may be read, into
  // the emptied entry. Refused: false with consumed 0 (shorter than its
  // header, name length 0 or above 2048, type length 0 or above 1024, or
  // longer than available). Unreadable: false with consumed set (a type name
  // that is none of the ten, a number field shorter than its width).
  // Otherwise true with consumed set; a type code outside 0..9 leaves the
  // value empty.
  bool ParseRecord(const unsigned char* record, size_t available, PropertyEntry& entry,
                   uint32_t& consumed);

 protected:
  BOOL m_modified = FALSE;                         // see ZNTPropertySetThreadsafe
  std::map<IZNTPropertySetNotify*, bool> m_sinks;  // sink -> enabled
  std::vector<PropertyEntry> m_entries;            // insertion order

 private:
  // Index of the first entry whose name matches, or -1.
  ptrdiff_t FindIndex(const WCHAR* name) const;
  // Reads records into list, skipping unreadable ones (the merge reader).
  void ReadRecordsForMerge(const std::vector<unsigned char>& bytes,
                           std::vector<PropertyEntry>& list);
};
