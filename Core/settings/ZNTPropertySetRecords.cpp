// The record form of ZNTPropertySet: writer and the two readers.
//
// A stream is a sequence of records without header, count or terminator;
// all integers are little-endian:
//   u32 nameBytes, u32 typeLen, u32 valueBytes,
//   name (UTF-16LE, no terminator), type field, value.
// The type field is one type-code byte when typeLen is 1, or a type-name text
// when it is longer. The readers take bytes that other processes wrote: every
// length is checked against the bytes present before anything is read.
#include <bit>
#include <cstring>
#include <typeinfo>

#include "Core/settings/ZNTPropertySet.h"

namespace {

constexpr size_t kHeaderBytes = 12;
constexpr uint32_t kMaxNameBytes = 2048;
constexpr uint32_t kMaxTypeLen = 1024;

uint32_t ReadU32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void AppendU32(std::vector<unsigned char>& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

template <typename T>
void AppendLittleEndian(std::vector<unsigned char>& out, T value) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  static_assert(std::endian::native == std::endian::little, "the record form is little-endian");
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

template <typename T>
T ReadLittleEndian(const unsigned char* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

// UTF-16LE code units of field up to the first zero unit or its end; an odd
// last byte forms a final unit with a zero high byte.
ZNTWString ReadWideField(const unsigned char* field, size_t bytes) {
  ZNTWString text;
  for (size_t i = 0; i < bytes; i += 2) {
    const WCHAR low = field[i];
    const WCHAR high = (i + 1 < bytes) ? WCHAR(field[i + 1]) : WCHAR(0);
    const WCHAR unit = static_cast<WCHAR>(low | (high << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

void AppendWide(std::vector<unsigned char>& out, const ZNTWString& text) {
  for (WCHAR c : text) {
    out.push_back(static_cast<unsigned char>(c & 0xFF));
    out.push_back(static_cast<unsigned char>(c >> 8));
  }
}

// The type-name texts of the ten held types, in code order: the spelling of
// the run-time type information. Only records of other programs carry them.
int TypeCodeOfName(const unsigned char* field, size_t bytes) {
  static const char* const kNames[10] = {
      typeid(ZNTLong).name(),
      typeid(int).name(),
      typeid(short).name(),
      typeid(float).name(),
      typeid(double).name(),
      typeid(bool).name(),
      typeid(std::string).name(),
      typeid(ZNTWString).name(),
      typeid(std::vector<char>).name(),
      typeid(std::vector<unsigned char>).name(),
  };
  const void* zero = std::memchr(field, 0, bytes);
  const size_t length =
      zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - field) : bytes;
  for (int code = 0; code < 10; ++code) {
    if (std::strlen(kNames[code]) == length && std::memcmp(kNames[code], field, length) == 0) {
      return code;
    }
  }
  return -1;
}

// The value of a record with a known code; false when the field is shorter
// than the type's width.
bool ReadValue(int code, const unsigned char* field, size_t bytes, boost::any& out) {
  static constexpr size_t kWidths[6] = {4, 4, 2, 4, 8, 1};
  if (code >= 0 && code <= PropertyType_Bool && bytes < kWidths[code]) return false;
  switch (code) {
    case PropertyType_Long:
      out = ZNTLong(ReadLittleEndian<int32_t>(field));
      break;
    case PropertyType_Int:
      out = int(ReadLittleEndian<int32_t>(field));
      break;
    case PropertyType_Short:
      out = short(ReadLittleEndian<int16_t>(field));
      break;
    case PropertyType_Float:
      out = ReadLittleEndian<float>(field);
      break;
    case PropertyType_Double:
      out = ReadLittleEndian<double>(field);
      break;
    case PropertyType_Bool:
      out = field[0] != 0;
      break;
    case PropertyType_String: {
      const void* zero = std::memchr(field, 0, bytes);
      const size_t length =
          zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - field) : bytes;
      out = std::string(reinterpret_cast<const char*>(field), length);
      break;
    }
    case PropertyType_WString:
      out = ReadWideField(field, bytes);
      break;
    case PropertyType_CharVector:
      out = std::vector<char>(field, field + bytes);
      break;
    case PropertyType_ByteVector:
      out = std::vector<unsigned char>(field, field + bytes);
      break;
    default:
      break;  // an unknown code: no value
  }
  return true;
}

// A stream position that can begin a record: a full header with a value
// length other than 0. The readers stop at any other position.
bool StartsRecord(const std::vector<unsigned char>& bytes, size_t pos) {
  return bytes.size() - pos >= kHeaderBytes && ReadU32(bytes.data() + pos + 8) != 0;
}

}  // namespace

bool ZNTPropertySet::SerializeEntry(const PropertyEntry& entry, std::vector<unsigned char>& out) {
  const boost::any& v = entry.value;
  std::vector<unsigned char> value;
  PropertyTypeCode code;
  if (const auto* i = boost::any_cast<int>(&v)) {
    code = PropertyType_Int;
    AppendLittleEndian<int32_t>(value, *i);
  } else if (const auto* l = boost::any_cast<ZNTLong>(&v)) {
    code = PropertyType_Long;
    AppendLittleEndian<int32_t>(value, l->value);
  } else if (const auto* s = boost::any_cast<short>(&v)) {
    code = PropertyType_Short;
    AppendLittleEndian<int16_t>(value, *s);
  } else if (const auto* f = boost::any_cast<float>(&v)) {
    code = PropertyType_Float;
    AppendLittleEndian(value, *f);
  } else if (const auto* d = boost::any_cast<double>(&v)) {
    code = PropertyType_Double;
    AppendLittleEndian(value, *d);
  } else if (const auto* b = boost::any_cast<bool>(&v)) {
    code = PropertyType_Bool;
    value.push_back(*b ? 1 : 0);
  } else if (const auto* w = boost::any_cast<ZNTWString>(&v)) {
    code = PropertyType_WString;
    AppendWide(value, *w);
  } else if (const auto* n = boost::any_cast<std::string>(&v)) {
    code = PropertyType_String;
    value.assign(n->begin(), n->end());
  } else if (const auto* cv = boost::any_cast<std::vector<char>>(&v)) {
    code = PropertyType_CharVector;
    value.assign(cv->begin(), cv->end());
  } else if (const auto* bv = boost::any_cast<std::vector<unsigned char>>(&v)) {
    code = PropertyType_ByteVector;
    value = *bv;
  } else {
    return false;
  }
  if (value.empty()) return false;

  std::vector<unsigned char> record;
  record.reserve(kHeaderBytes + entry.name.size() * 2 + 1 + value.size());
  AppendU32(record, static_cast<uint32_t>(entry.name.size() * 2));
  AppendU32(record, 1);
  AppendU32(record, static_cast<uint32_t>(value.size()));
  AppendWide(record, entry.name);
  record.push_back(static_cast<unsigned char>(code));
  record.insert(record.end(), value.begin(), value.end());
  out = std::move(record);
  return true;
}

bool ZNTPropertySet::Serialize(std::vector<unsigned char>& out) {
  out.clear();
  bool all = true;
  for (const PropertyEntry& entry : m_entries) {
    std::vector<unsigned char> record;
    if (SerializeEntry(entry, record)) {
      out.insert(out.end(), record.begin(), record.end());
    } else {
      all = false;
    }
  }
  return all;
}

bool ZNTPropertySet::ParseRecord(const unsigned char* record, size_t available,
                                 PropertyEntry& entry, uint32_t& consumed) {
  consumed = 0;
  if (available < kHeaderBytes) return false;
  const uint32_t nameBytes = ReadU32(record);
  const uint32_t typeLen = ReadU32(record + 4);
  const uint32_t valueBytes = ReadU32(record + 8);
  if (nameBytes == 0 || nameBytes > kMaxNameBytes || typeLen == 0 || typeLen > kMaxTypeLen) {
    return false;
  }
  // In 64 bits: valueBytes alone may be close to 2^32. A record that does not
  // fit the 32-bit consumed count is refused like one longer than the buffer.
  const uint64_t length = uint64_t(kHeaderBytes) + nameBytes + typeLen + valueBytes;
  if (length > available || length > UINT32_MAX) return false;
  consumed = static_cast<uint32_t>(length);

  const unsigned char* nameField = record + kHeaderBytes;
  const unsigned char* typeField = nameField + nameBytes;
  const unsigned char* valueField = typeField + typeLen;
  entry.name = ReadWideField(nameField, nameBytes);

  int code;
  if (typeLen == 1) {
    code = static_cast<signed char>(typeField[0]);
  } else {
    code = TypeCodeOfName(typeField, typeLen);
    if (code < 0) return false;
  }
  return ReadValue(code, valueField, valueBytes, entry.value);
}

bool ZNTPropertySet::Deserialize(const std::vector<unsigned char>& bytes) {
  m_entries.clear();
  bool complete = false;
  size_t pos = 0;
  while (StartsRecord(bytes, pos)) {
    PropertyEntry entry;
    uint32_t consumed = 0;
    if (!ParseRecord(bytes.data() + pos, bytes.size() - pos, entry, consumed)) break;
    if (!entry.name.empty() && !entry.value.empty()) m_entries.push_back(std::move(entry));
    pos += consumed;
    if (bytes.size() - pos < 2) {
      complete = true;
      break;
    }
  }
  SetModified(/*modified=*/true);
  return complete;
}

void ZNTPropertySet::ReadRecordsForMerge(const std::vector<unsigned char>& bytes,
                                         std::vector<PropertyEntry>& list) {
  size_t pos = 0;
  while (StartsRecord(bytes, pos)) {
    PropertyEntry entry;
    uint32_t consumed = 0;
    const bool read = ParseRecord(bytes.data() + pos, bytes.size() - pos, entry, consumed);
    if (consumed == 0) break;  // refused: the stream cannot be followed further
    if (read && !entry.name.empty() && !entry.value.empty()) list.push_back(std::move(entry));
    pos += consumed;
    if (bytes.size() - pos < 2) break;
  }
}

void ZNTPropertySet::DeserializeMerge(const std::vector<unsigned char>& bytes,
                                      bool overwriteExisting, bool addMissing) {
  std::vector<PropertyEntry> list;
  ReadRecordsForMerge(bytes, list);
  if (!list.empty()) Merge(list, overwriteExisting, addMissing);
}
