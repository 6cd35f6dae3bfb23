// The record form of a property set: exact bytes of the writer, the limits
// and skip rules of the two readers, and round trips.
#include <gtest/gtest.h>

#include <cstring>
#include <typeinfo>

#include "Core/settings/ZNTPropertySet.h"
#include "Core/settings/ZNTValueText.h"
#include "Core/settings/tests/HexBytes.h"
#include "Core/settings/tests/RecordingSink.h"

namespace {

using znt_test::Hex;
using znt_test::RecordingSink;
using znt_test::ToHex;
using Bytes = std::vector<unsigned char>;

// Spells a value as its four bytes with the lowest first, the order of the length fields: U32(8)
// gives "08 00 00 00". Each cast to uint8_t keeps only the low eight bits left after the shift.
std::string U32(uint32_t v) {
  Bytes b = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  return ToHex(b);
}

// A record with the given field bytes and lengths taken from them.
std::string Record(const std::string& nameHex, const std::string& typeHex,
                   const std::string& valueHex) {
  // Lengths are counted on the decoded bytes, so blanks in the hex text do not matter. For kB,
  // "05" and "01" they are 2, 1 and 1, and the whole record is 12 + 4 = 16 bytes. Streams whose
  // lengths must disagree with their bytes are written out by hand in the tests instead.
  const size_t n = Hex(nameHex).size(), t = Hex(typeHex).size(), v = Hex(valueHex).size();
  return U32(uint32_t(n)) + " " + U32(uint32_t(t)) + " " + U32(uint32_t(v)) + " " + nameHex + " " +
         typeHex + " " + valueHex;
}

// Gives a type field that holds a name instead of a one-byte code, filled with zeros up to padTo
// bytes. The max means that a name longer than padTo is kept whole. Padding to 2 matters where the
// compiler's name for int is the single letter "i": unpadded, the field would be one byte long,
// which is the form of a code.
std::string TypeNameHex(const char* name, size_t padTo) {
  Bytes b(name, name + std::strlen(name));
  b.resize(std::max(padTo, b.size()), 0);
  return ToHex(b);
}

// The hex must hold whole digit pairs, or the joins would pair up digits of neighbouring copies.
// Repeat("4400", 1024) stands for 2048 bytes, a name of 1024 code units.
std::string Repeat(const std::string& hex, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += hex;
  return out;
}

const std::string kGain = "47 00 61 00 69 00 6E 00";  // "Gain"
// Differs from kGain only in the case of its first letter, 67 against 47. The tests use the two to
// show where names are matched without regard to case.
const std::string kGainLower = "67 00 61 00 69 00 6E 00";
const std::string kB = "42 00";

// Gives the index of the value's type in the table, which is also the code byte the record carries
// for that type, so the order of the table must not change. ZNTLong is 0 and int is 1, which lets
// the expected texts tell "Gain:0:3" from "Gain:1:3". A type outside the table, or an empty any,
// gives -1.
int CodeOf(const boost::any& v) {
  const std::type_info& t = v.type();
  const std::type_info* kinds[10] = {&typeid(ZNTLong),
                                     &typeid(int),
                                     &typeid(short),
                                     &typeid(float),
                                     &typeid(double),
                                     &typeid(bool),
                                     &typeid(std::string),
                                     &typeid(ZNTWString),
                                     &typeid(std::vector<char>),
                                     &typeid(std::vector<unsigned char>)};
  for (int i = 0; i < 10; ++i) {
    if (t == *kinds[i]) return i;
  }
  return -1;
}

// "Name:code:text;..." of the entries, the text by the value text forms.
std::string Describe(const std::vector<PropertyEntry>& entries) {
  std::string out;
  for (const PropertyEntry& e : entries) {
    std::string name, text;
    WideToNarrow(e.name.c_str(), name);
    ValueToText(e.value, text);
    // The separator is left out only before the first entry, since an entry adds at least its two
    // colons. An empty result therefore means a set without entries.
    out += (out.empty() ? "" : ";") + name + ":" + std::to_string(CodeOf(e.value)) + ":" + text;
  }
  return out;
}

std::string Describe(ZNTPropertySet& set) {
  std::vector<PropertyEntry> entries;
  set.GetEntries(entries);
  return Describe(entries);
}

// Pins the writer's bytes for each type code. In the first case "Gain" is four code units, so the
// name length is 8, followed by type length 1 and value length 4. Texts are written without a
// terminator: u"On" takes 4 bytes.
TEST(PropertyRecordWriterTest, RecordBytesByType) {
  struct Case {
    const char* what;
    PropertyEntry entry;
    std::string hex;
  } cases[] = {
      {"int", {u"Gain", 3}, "08000000 01000000 04000000 47006100 69006E00 01 03000000"},
      {"wide",
       {u"Mode", ZNTWString(u"On")},
       "08000000 01000000 04000000 4D006F00 64006500 07 4F006E00"},
      {"long", {u"L", ZNTLong(-2)}, "02000000 01000000 04000000 4C00 00 FEFFFFFF"},
      {"short", {u"L", short(-2)}, "02000000 01000000 02000000 4C00 02 FEFF"},
      {"float", {u"L", 1.0f}, "02000000 01000000 04000000 4C00 03 0000803F"},
      {"double", {u"L", 0.5}, "02000000 01000000 08000000 4C00 04 000000000000E03F"},
      {"bool", {u"L", true}, "02000000 01000000 01000000 4C00 05 01"},
      {"bool false", {u"L", false}, "02000000 01000000 01000000 4C00 05 00"},
      {"narrow", {u"L", std::string("ab")}, "02000000 01000000 02000000 4C00 06 6162"},
      {"char vector",
       {u"L", std::vector<char>{char(0x80)}},
       "02000000 01000000 01000000 4C00 08 80"},
      {"byte vector",
       {u"L", std::vector<unsigned char>{0, 1}},
       "02000000 01000000 02000000 4C00 09 0001"},
      {"wide name", {u"\u20ac", 1}, "02000000 01000000 04000000 AC20 01 01000000"},
      {"empty name", {u"", 1}, "00000000 01000000 04000000 01 01000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZNTPropertySet set;
    // The leftover byte shows that SerializeEntry replaces the buffer's contents; had it appended,
    // the output would start with EE.
    Bytes out = {0xEE};
    ASSERT_TRUE(set.SerializeEntry(c.entry, out));
    // Passing the expected text through Hex and ToHex gives both sides the same spacing, so the
    // tables can group digits by field.
    EXPECT_EQ(ToHex(out), ToHex(Hex(c.hex)));
  }
}

// Empty texts and vectors, an empty any, and types without a code (unsigned int, long double) all
// have no record.
TEST(PropertyRecordWriterTest, ValuesWithoutRecord) {
  const boost::any values[] = {
      ZNTWString(), std::string(), std::vector<char>(), std::vector<unsigned char>(), boost::any(),
      3u,           2.0L};
  for (const boost::any& v : values) {
    SCOPED_TRACE(v.type().name());
    ZNTPropertySet set;
    Bytes out = {0xEE};
    EXPECT_FALSE(set.SerializeEntry({u"X", v}, out));
    // A refused entry must leave the caller's buffer as it was, not cleared.
    EXPECT_EQ(out, Bytes{0xEE});
  }
}

TEST(PropertyRecordWriterTest, SerializeSkipsEntriesWithoutRecord) {
  ZNTPropertySet set;
  Bytes out = {0xEE};
  // An empty set counts as complete: the result is true, and the old byte is cleared from the
  // output.
  EXPECT_TRUE(set.Serialize(out));
  EXPECT_TRUE(out.empty());

  set.Set(u"Gain", 3);
  set.SetWString(u"Empty", u"");
  set.Set(u"B", true);
  // False reports that "Empty" was left out, yet the entries before and after it are still
  // written, in order.
  EXPECT_FALSE(set.Serialize(out));
  EXPECT_EQ(ToHex(out), ToHex(Hex(Record(kGain, "01", "03000000") + Record(kB, "05", "01"))));
}

// The writer does not limit names; the readers refuse what it writes for a
// name above 1024 code units, and for an empty name.
TEST(PropertyRecordWriterTest, NamesTheReadersRefuse) {
  for (size_t units : {size_t(0), size_t(1025)}) {
    SCOPED_TRACE(units);
    ZNTPropertySet set;
    set.Set(ZNTWString(units, u'N').c_str(), 1);
    Bytes bytes;
    ASSERT_TRUE(set.Serialize(bytes));
    // Checks the low two bytes of the name length, enough for these sizes: 1025 units are 2050
    // bytes, stored as 02 08, and 2 | (8 << 8) is 2050.
    EXPECT_EQ(bytes[0] | (bytes[1] << 8), int(units * 2));
    ZNTPropertySet copy;
    EXPECT_FALSE(copy.Deserialize(bytes));
    EXPECT_EQ(Describe(copy), "");
  }
}

// The values sit at edges where a conversion would show: the smallest long and short, a narrow
// byte above 0x7F, a zero byte inside a vector, and negative zero. Entries are compared by index,
// so their order must survive as well.
TEST(PropertyRecordReaderTest, RoundTripKeepsTypesAndValues) {
  ZNTPropertySet set;
  set.SetLong(u"Long", INT32_MIN);
  set.Set(u"Int", 3);
  set.Set(u"Short", short(-32768));
  set.Set(u"Float", 0.1f);
  set.Set(u"Double", -0.0);
  set.Set(u"Bool", true);
  set.SetString(u"Narrow", "caf\xe9");
  set.SetWString(u"Wide", u"\u20ac\u00e9");
  set.Set(u"Chars", std::vector<char>{'\0', char(0xFF)});
  set.Set(u"Bytes", std::vector<unsigned char>{0x00, 0xAB});
  set.Set(u"gain", 1);
  set.Set(u"GAIN2", 2);
  Bytes bytes;
  ASSERT_TRUE(set.Serialize(bytes));

  ZNTPropertySet copy;
  ASSERT_TRUE(copy.Deserialize(bytes));
  std::vector<PropertyEntry> a, b;
  set.GetEntries(a);
  copy.GetEntries(b);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a[i].name, b[i].name);
    EXPECT_EQ(a[i].value.type(), b[i].value.type());
    EXPECT_TRUE(ValuesEqual(a[i].value, b[i].value));
  }
  // Comparing doubles with == cannot tell -0.0 from 0.0, so the sign is checked separately. Index
  // 4 is "Double", the fifth value set above; inserting an entry before it would shift the index.
  EXPECT_TRUE(std::signbit(boost::any_cast<double>(b[4].value)));
}

// The entries field is what the set holds after the call even when result is false, because
// records read before the failure stay in it.
struct StreamCase {
  const char* what;
  std::string hex;
  bool result;
  std::string entries;
};

// An unknown code or a name starting with zero drops that record and reading goes on, while an
// unknown type name, a too short double or a length out of range ends it with false. The limits
// are tested one past their ends: 01080000 is 2049 bytes against the 2048 of 1024 units, and
// 01040000 is 1025 against a type field of 1024.
TEST(PropertyRecordReaderTest, DeserializeStreams) {
  const std::string good = Record(kGain, "01", "03000000");
  // Placed after a doubtful record, this one shows whether the reader went on: "B:5:1" appears
  // only if it did.
  const std::string second = Record(kB, "05", "01");
  const StreamCase cases[] = {
      {"example record", good, true, "Gain:1:3"},
      {"empty stream", "", false, ""},
      {"type name of int", Record(kGain, TypeNameHex(typeid(int).name(), 2), "03000000"), true,
       "Gain:1:3"},
      {"type name of long, longest type field",
       Record(kGain, TypeNameHex(typeid(ZNTLong).name(), 1024), "03000000"), true, "Gain:0:3"},
      {"unknown type name", Record(kGain, "7A 7A", "03000000") + second, false, ""},
      {"double shorter than its width", Record(kB, "04", "00000000") + good, false, ""},
      {"long with extra value bytes", Record(kB, "00", "07000000 FFFF") + good, true,
       "B:0:7;Gain:1:3"},
      {"second name length 0", good + "00000000 01000000 04000000 01 03000000", false, "Gain:1:3"},
      {"unknown code between good", good + Record(kB, "0C", "01") + second, true, "Gain:1:3;B:5:1"},
      {"negative code", Record(kB, "FF", "01") + good, true, "Gain:1:3"},
      {"name starts with zero", Record("00 00 41 00", "01", "01000000") + good, true, "Gain:1:3"},
      {"one stray byte", good + " 00", true, "Gain:1:3"},
      {"five stray bytes", good + " 01 02 03 04 05", false, "Gain:1:3"},
      {"value length 0", good + "02000000 01000000 00000000 4200 05", false, "Gain:1:3"},
      {"name length 2049", "01080000 01000000 01000000" + std::string(4100, '4') + " 05 01", false,
       ""},
      {"name of 1024 units", Record(Repeat("4400", 1024), "01", "01000000"), true,
       std::string(1024, 'D') + ":1:1"},
      {"type length 0", "02000000 00000000 01000000 4200 01", false, ""},
      {"type length 1025", "02000000 01040000 01000000 4200" + std::string(2050, '0') + "01", false,
       ""},
      {"longer than the buffer", "02000000 01000000 04000000 4200 01 030000", false, ""},
      {"value length near 4 GiB", "02000000 01000000 FFFFFFFF 4200 01 03000000", false, ""},
      {"name up to zero unit", Record("41 00 00 00 42 00", "01", "01000000"), true, "A:1:1"},
      {"odd name length", Record("41 00 42", "01", "01000000"), true, "AB:1:1"},
      {"narrow up to zero", Record(kB, "06", "61 00 62"), true, "B:6:a"},
      {"narrow empty is a value", Record(kB, "06", "00"), true, "B:6:"},
      {"wide odd length", Record(kB, "07", "4F 00 6E"), true, "B:7:On"},
      {"bool any non-zero byte", Record(kB, "05", "02"), true, "B:5:1"},
      {"same name twice", good + Record(kGainLower, "01", "04000000"), true, "Gain:1:3;gain:1:4"},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.what);
    ZNTPropertySet set;
    RecordingSink sink;
    // No expected text contains this entry, so each case, the empty stream included, also proves
    // that Deserialize drops the old contents.
    set.Set(u"Stale", 1);
    set.AddNotify(&sink);
    // Setting the entry above may have marked the set as modified; resetting the flag makes the
    // check below speak for Deserialize alone, which sets it even when it fails.
    set.SetModified(/*modified=*/false);
    EXPECT_EQ(set.Deserialize(Hex(c.hex)), c.result);
    EXPECT_EQ(Describe(set), c.entries);
    EXPECT_TRUE(set.IsModified());
    EXPECT_TRUE(sink.calls.empty());
  }
}

// The consumed count separates two kinds of failure. It is 0 when the lengths do not fit the
// bytes, so the next record cannot be found, and the full record size when only the content is
// unreadable: for "7A7A", 12 + 2 + 2 + 1 = 17. An unknown code still gives true.
TEST(PropertyRecordReaderTest, ParseRecordConsumed) {
  struct Case {
    const char* what;
    std::string hex;
    bool result;
    uint32_t consumed;
  } cases[] = {
      {"good", Record(kB, "01", "03000000"), true, 19},
      {"header cut", "02000000 01000000 0400", false, 0},
      {"too long", "02000000 01000000 05000000 4200 01 03000000", false, 0},
      {"unreadable double", Record(kB, "04", "00000000"), false, 19},
      {"unreadable type name", Record(kB, "7A7A", "00"), false, 17},
      {"unknown code", Record(kB, "0A", "00"), true, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZNTPropertySet set;
    const Bytes bytes = Hex(c.hex);
    PropertyEntry entry;
    // A start value that no case expects proves that ParseRecord writes the count on failure too;
    // starting from 0 would hide a missing write.
    uint32_t consumed = 12345;
    EXPECT_EQ(set.ParseRecord(bytes.data(), bytes.size(), entry, consumed), c.result);
    EXPECT_EQ(consumed, c.consumed);
  }
}

// Deserialize keeps both spellings as separate entries, and the lookup ignores case, so the
// earlier record hides the later one: 3 is found, not 4.
TEST(PropertyRecordReaderTest, GetFindsFirstOfTwoRecordsOfOneName) {
  ZNTPropertySet set;
  ASSERT_TRUE(
      set.Deserialize(Hex(Record(kGain, "01", "03000000") + Record(kGainLower, "01", "04000000"))));
  boost::any out;
  ASSERT_TRUE(set.Get(u"gain", out));
  EXPECT_EQ(boost::any_cast<int>(out), 3);
}

// Unlike Deserialize, the merge steps over an unreadable double or an unknown type name and goes
// on; only a record with refused lengths stops it. In "second of one name overwrites", B is added
// with 1, then "b" overwrites it with 2: two changes, one entry, and the first spelling stays.
// Overwriting also takes the new type, so long 1 becomes int 9.
TEST(PropertyRecordMergeTest, MergeStreams) {
  const std::string good = Record(kGain, "01", "03000000");
  struct Case {
    const char* what;
    std::string hex;
    bool overwrite, addMissing;
    std::string entries;  // the set starts with Gain = long 1
    size_t changes;
  } cases[] = {
      {"unreadable record skipped", Record(kB, "04", "00000000") + Record(kB, "01", "05000000"),
       true, true, "Gain:0:1;B:1:5", 1},
      {"unknown type name skipped", Record(kB, "7A7A", "05000000") + Record(kB, "01", "05000000"),
       true, true, "Gain:0:1;B:1:5", 1},
      {"refused record stops", "00000000 01000000 04000000 01 03000000" + good, true, true,
       "Gain:0:1", 0},
      {"second of one name overwrites",
       Record(kB, "01", "01000000") + Record("62 00", "01", "02000000"), true, true,
       "Gain:0:1;B:1:2", 2},
      {"overwrite only, names missing", Record(kB, "01", "01000000"), true, false, "Gain:0:1", 0},
      {"overwrite existing", Record(kGainLower, "01", "09000000"), true, false, "Gain:1:9", 1},
      {"keep existing", Record(kGainLower, "01", "09000000"), false, true, "Gain:0:1", 0},
      {"stray bytes", Record(kB, "05", "01") + " 01 02 03", false, true, "Gain:0:1;B:5:1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZNTPropertySet set;
    RecordingSink sink;
    set.SetLong(u"Gain", 1);
    set.SetModified(/*modified=*/false);
    // Added after the starting value is set, so the sink records only what the merge does.
    set.AddNotify(&sink);
    set.DeserializeMerge(Hex(c.hex), c.overwrite, c.addMissing);
    EXPECT_EQ(Describe(set), c.entries);
    EXPECT_EQ(sink.Count(true), c.changes);
    EXPECT_EQ(set.IsModified(), c.changes > 0);
    // Of the cases above only "keep existing" gets here; it must make no call of any kind. For
    // merges that may overwrite, just the counted changes are checked.
    if (c.changes == 0 && !c.overwrite) EXPECT_TRUE(sink.calls.empty());
  }
}

// The table's set always starts with an entry; this covers the empty set, where an overwrite-only
// merge has nothing to replace and must stay silent.
TEST(PropertyRecordMergeTest, OverwriteOnlyOnSetLackingNamesCallsNoSink) {
  ZNTPropertySet set;
  RecordingSink sink;
  set.AddNotify(&sink);
  set.DeserializeMerge(Hex(Record(kGain, "01", "03000000")), /*overwriteExisting=*/true,
                       /*addMissing=*/false);
  EXPECT_EQ(Describe(set), "");
  EXPECT_TRUE(sink.calls.empty());
}

}  // namespace
