// The bridge between property sets and control-value lists. Property names
// are wide and compare without regard to ASCII case; control names are
// narrow (the one-to-one narrow form) and exact. Only long, std::string and
// ZNTWString values cross from a set to a list; every value crosses from a
// list to a set as narrow text. The set is reached only through its virtual
// interface (so a thread-safe set locks each step); the lists are not
// locked.
#pragma once

#include "Core/settings/ZNTKVCValueList.h"
#include "Core/settings/ZNTPropertySet.h"

// out's name becomes the entry's narrowed name in every case. A long or a
// narrow text becomes out's value, a wide text goes through SetWString;
// any other type leaves out's value as it was and gives false.
bool PropertyToKVCValue(const PropertyEntry& entry, ZNTKVCValue& out);

// A non-empty list: RefreshKVCValueList (no names are added). An empty list:
// every entry of the set, in order, under its narrowed name, with no value
// when its type does not cross.
void PropertySetToKVCValueList(ZNTPropertySet& set, ZNTKVCValueList& list);

// RefreshKVCValue for each entry of list, in key order.
void RefreshKVCValueList(ZNTKVCValueList& list, ZNTPropertySet& set);

// Takes the set's value of value's (widened) name when it is a long or a
// text; leaves value as it was otherwise.
void RefreshKVCValue(ZNTPropertySet& set, ZNTKVCValue& value);

// SetString on set for each entry of list in key order: widened name, value
// text.
void KVCValueListToPropertySet(const ZNTKVCValueList& list, ZNTPropertySet* set);
