/*
 * Keeps named, typed values in insertion order and tells registered sinks about changes. The typed
 * setters box their argument and funnel into Set, while the typed getters copy a value out through
 * Get and convert the copy. Set finds the entry, lets sinks see the coming value, stores it if it
 * differs, and announces the change through NotifyChanged, which also raises the modified flag.
 * Bulk loads and merges go through Set too, except the plain-copy branch of SetEntries, which
 * replaces the entries silently.
 */
#include "Core/settings/ZNTPropertySet.h"

#include <string_view>

#include "Core/settings/ZNTValueText.h"
#include "Platform/base/WideText.h"

namespace {

// The return value says whether a holds a T, not whether the values match; the match goes to
// equal. This lets the || chain in ValuesEqual stop at the held type even when the comparison came
// out false.
template <typename T>
bool SameValue(const boost::any& a, const boost::any& b, bool& equal) {
  const T* x = boost::any_cast<T>(&a);
  if (x == nullptr) return false;
  const T* y = boost::any_cast<T>(&b);
  equal = (y != nullptr) && (*x == *y);
  return true;
}

}  // namespace

bool ValuesEqual(const boost::any& a, const boost::any& b) {
  // An empty holder equals nothing, so storing an empty value over an empty one still counts as a
  // change in Set.
  if (a.empty() || b.empty() || a.type() != b.type()) return false;
  bool equal = false;
  // float and double compare by IEEE rules: a NaN equals nothing, +0 == -0.
  SameValue<ZNTLong>(a, b, equal) || SameValue<int>(a, b, equal) || SameValue<short>(a, b, equal) ||
      SameValue<float>(a, b, equal) || SameValue<double>(a, b, equal) ||
      SameValue<bool>(a, b, equal) || SameValue<std::string>(a, b, equal) ||
      SameValue<ZNTWString>(a, b, equal) || SameValue<std::vector<char>>(a, b, equal) ||
      SameValue<std::vector<unsigned char>>(a, b, equal);
  return equal;
}

ptrdiff_t ZNTPropertySet::FindIndex(const WCHAR* name) const {
  const std::u16string_view wanted(name);
  for (size_t i = 0; i < m_entries.size(); ++i) {
    if (platform::EqualsAsciiNoCase(m_entries[i].name, wanted)) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

void ZNTPropertySet::GetEntries(std::vector<PropertyEntry>& out) { out = m_entries; }

void ZNTPropertySet::Clear() { m_entries.clear(); }

void ZNTPropertySet::SetEntries(const std::vector<PropertyEntry>& list, bool oneByOne) {
  if (oneByOne) {
    m_entries.clear();
    // Names that differ only in ASCII case collapse here: a list of "Gain"=1, "gain"=2 leaves one
    // entry, "Gain"=2. The plain copy below would keep both.
    for (const PropertyEntry& entry : list) Set(entry.name.c_str(), entry.value);
  } else {
    m_entries = list;
  }
  // Needed even after the Set loop, because an empty list makes no Set call and so would leave the
  // flag untouched.
  SetModified(/*modified=*/true);
}

void ZNTPropertySet::CopyFrom(ZNTPropertySet* other) {
  if (other == this) return;
  std::vector<PropertyEntry> list;
  // Works on a snapshot taken through other's virtual GetEntries, so other is no longer touched
  // while this set's sinks run.
  other->GetEntries(list);
  SetEntries(list, /*oneByOne=*/true);
}

void ZNTPropertySet::Merge(const std::vector<PropertyEntry>& list, bool overwriteExisting,
                           bool addMissing) {
  for (const PropertyEntry& entry : list) {
    boost::any existing;
    // Looked up afresh for each entry, so earlier ones count as existing. With only addMissing, a
    // new name listed twice keeps its first value; with both flags it ends with the last.
    const bool found = Get(entry.name.c_str(), existing);
    if ((found && overwriteExisting) || (!found && addMissing)) {
      Set(entry.name.c_str(), entry.value);
    }
  }
}

void ZNTPropertySet::MergeSet(ZNTPropertySet& other, bool overwriteExisting, bool addMissing) {
  Merge(other.m_entries, overwriteExisting, addMissing);
}

void ZNTPropertySet::Set(const WCHAR* name, const boost::any& value) {
  const ptrdiff_t index = FindIndex(name);
  if (index < 0) {
    m_entries.push_back(PropertyEntry{ZNTWString(name), value});
    // A copy: a sink may call Set again, which can move the entries.
    const PropertyEntry added = m_entries.back();
    NotifyChanged(added);
    return;
  }
  // Carries the stored spelling: after adding "Gain", Set on "GAIN" reports "Gain". Being a copy,
  // it stays valid whatever the sinks do to the entries.
  const PropertyEntry update{m_entries[static_cast<size_t>(index)].name, value};
  // The sinks' answer is not used; a true or false from them does not stop the store.
  NotifySet(update);
  // Looked up again: a sink may have added, moved or removed entries
  // meanwhile (Clear, Deserialize, SetEntries). When the entry is gone, the
  // value is added as a new one, as if the name had not been there.
  const ptrdiff_t again = FindIndex(update.name.c_str());
  if (again < 0) {
    m_entries.push_back(update);
    NotifyChanged(update);
    return;
  }
  PropertyEntry& stored = m_entries[static_cast<size_t>(again)];
  // Compared only after the sinks ran, so a sink that already stored this same value causes no
  // second change notice. Leaving here also keeps the modified flag as it was.
  if (ValuesEqual(stored.value, value)) return;
  stored.value = value;
  NotifyChanged(update);
}

void ZNTPropertySet::SetString(const ZNTWString& name, const char* value) {
  SetString(name.c_str(), value);
}
void ZNTPropertySet::SetString(const ZNTWString& name, const std::string& value) {
  SetString(name.c_str(), value);
}
void ZNTPropertySet::SetString(const WCHAR* name, const char* value) {
  Set(name, boost::any(std::string(value)));
}
void ZNTPropertySet::SetString(const WCHAR* name, const std::string& value) {
  Set(name, boost::any(value));
}
void ZNTPropertySet::SetWString(const ZNTWString& name, const WCHAR* value) {
  SetWString(name.c_str(), value);
}
void ZNTPropertySet::SetWString(const ZNTWString& name, const ZNTWString& value) {
  SetWString(name.c_str(), value);
}
void ZNTPropertySet::SetWString(const WCHAR* name, const WCHAR* value) {
  Set(name, boost::any(ZNTWString(value)));
}
void ZNTPropertySet::SetWString(const WCHAR* name, const ZNTWString& value) {
  Set(name, boost::any(value));
}
void ZNTPropertySet::SetLong(const ZNTWString& name, ZNTLong value) {
  SetLong(name.c_str(), value);
}
// The held type becomes ZNTLong. Over an int 5, SetLong with 5 is therefore a change, since
// ValuesEqual requires equal types.
void ZNTPropertySet::SetLong(const WCHAR* name, ZNTLong value) { Set(name, boost::any(value)); }

bool ZNTPropertySet::Get(const WCHAR* name, boost::any& out) {
  const ptrdiff_t index = FindIndex(name);
  if (index < 0) return false;
  out = m_entries[static_cast<size_t>(index)].value;
  return true;
}

bool ZNTPropertySet::GetString(const ZNTWString& name, std::string& out) {
  return GetString(name.c_str(), out);
}
bool ZNTPropertySet::GetString(const WCHAR* name, std::string& out) {
  boost::any value;
  if (!Get(name, value)) return false;
  return ValueToText(value, out);
}
bool ZNTPropertySet::GetWString(const ZNTWString& name, ZNTWString& out) {
  return GetWString(name.c_str(), out);
}
bool ZNTPropertySet::GetWString(const WCHAR* name, ZNTWString& out) {
  boost::any value;
  if (!Get(name, value)) return false;
  return ValueToWideText(value, out);
}

bool ZNTPropertySet::GetLong(const ZNTWString& name, ZNTLong& out) {
  return GetLong(name.c_str(), out);
}
bool ZNTPropertySet::GetLong(const WCHAR* name, ZNTLong& out) {
  boost::any value;
  if (!Get(name, value)) return false;
  // The pointer form of any_cast gives null unless the held type is exactly the one asked for, so
  // at most one branch applies; float, double and the vectors end in the final false.
  if (const auto* i = boost::any_cast<int>(&value)) {
    out = *i;
  } else if (const auto* s = boost::any_cast<short>(&value)) {
    out = *s;
  } else if (const auto* l = boost::any_cast<ZNTLong>(&value)) {
    out = *l;
  } else if (const auto* w = boost::any_cast<ZNTWString>(&value)) {
    // Every code unit counts, as for narrow text; one above 255 is no digit.
    std::string narrow;
    for (WCHAR c : *w) {
      // Must precede the narrowing: code unit 305 cut to eight bits is 49, the digit "1", and
      // would pass as a number.
      if (c > 0xFF) return false;
      narrow.push_back(static_cast<char>(c));
    }
    return TextToLong(narrow, out);
  } else if (const auto* n = boost::any_cast<std::string>(&value)) {
    return TextToLong(*n, out);
  } else if (const auto* b = boost::any_cast<bool>(&value)) {
    out = *b ? 1 : 0;
  } else {
    return false;
  }
  return true;
}

void ZNTPropertySet::SetModified(bool modified) { m_modified = modified ? TRUE : FALSE; }

bool ZNTPropertySet::IsModified() { return m_modified != FALSE; }

// The map key makes repeated registration harmless. A null pointer is accepted here and skipped by
// both notify loops.
void ZNTPropertySet::AddNotify(IZNTPropertySetNotify* sink) { m_sinks[sink] = true; }

void ZNTPropertySet::RemoveNotify(IZNTPropertySetNotify* sink) { m_sinks.erase(sink); }

void ZNTPropertySet::NotifyChanged(const PropertyEntry& entry) {
  // Set before the loop so that a sink asking IsModified from its callback already sees true.
  SetModified(/*modified=*/true);
  for (const auto& [sink, enabled] : m_sinks) {
    if (sink != nullptr && enabled) sink->OnPropertyChanged(this, entry);
  }
}

bool ZNTPropertySet::NotifySet(const PropertyEntry& entry) {
  bool any = false;
  for (const auto& [sink, enabled] : m_sinks) {
    // No early exit: each enabled sink is told, even after one has returned true.
    if (sink != nullptr && enabled && sink->OnPropertySet(this, entry)) any = true;
  }
  return any;
}
