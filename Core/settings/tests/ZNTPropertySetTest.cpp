/*
 * Tests the property set through its public calls, with sinks that record which notifications
 * arrive and in what order. An entry is found by name without regard to ASCII case, and setting it
 * compares held type and value to decide which callbacks run and whether the modified flag is
 * raised. The early tests cover comparison, lookup, conversion and storage on one set, and the
 * middle ones cover bulk replacement, merging and sink registration. The last ones let a sink
 * alter the set in the middle of a Set call and check which virtual steps the larger operations
 * pass through.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "Core/settings/ZNTPropertySet.h"
#include "Core/settings/ZNTPropertySetThreadsafe.h"
#include "Core/settings/tests/RecordingSink.h"

namespace {

using znt_test::RecordingSink;

// Registers the recording sink before each test body, so preparatory Set calls are recorded too.
// Tests that count notifications therefore empty sink.calls after their preparation.
class PropertySetTest : public ::testing::Test {
 protected:
  void SetUp() override { set.AddNotify(&sink); }
  ZNTPropertySet set;
  RecordingSink sink;
};

// Equality needs the same held type first, so ZNTLong(3) and int 3 differ. Floats follow the ==
// operator: NaN is unequal to itself, while 0.0f equals -0.0f. Two empty holders, and types
// outside the compared ones such as unsigned int, give false even for identical contents.
TEST(ValuesEqualTest, ComparesHeldTypeThenValue) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    boost::any a, b;
    bool equal;
  } cases[] = {
      {"int", 3, 3, true},
      {"int differs", 3, 4, false},
      {"long and int", ZNTLong(3), 3, false},
      {"long", ZNTLong(3), ZNTLong(3), true},
      {"short", short(-2), short(-2), true},
      {"bool", true, true, true},
      {"float nan", nan, nan, false},
      {"float zeros", 0.0f, -0.0f, true},
      {"double", 0.5, 0.5, true},
      {"float and double", 0.5f, 0.5, false},
      {"text case", std::string("On"), std::string("on"), false},
      {"text", std::string("On"), std::string("On"), true},
      {"wide", ZNTWString(u"On"), ZNTWString(u"On"), true},
      {"narrow and wide", std::string("On"), ZNTWString(u"On"), false},
      {"char vectors", std::vector<char>{1, 2}, std::vector<char>{1, 2}, true},
      {"vector kinds", std::vector<char>{1, 2}, std::vector<unsigned char>{1, 2}, false},
      {"byte vectors differ", std::vector<unsigned char>{1}, std::vector<unsigned char>{1, 0},
       false},
      {"empty holders", boost::any(), boost::any(), false},
      {"other type", 3u, 3u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ValuesEqual(c.a, c.b), c.equal);
  }
}

TEST_F(PropertySetTest, SetUnderOtherSpellingKeepsStoredName) {
  set.Set(u"Gain", 1);
  // Drops the call made when Gain was added, so the counts below belong to the second Set alone.
  sink.calls.clear();
  set.Set(u"GAIN", 1);
  std::vector<PropertyEntry> entries;
  set.GetEntries(entries);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, u"Gain");
  ASSERT_EQ(sink.calls.size(), 1u);  // OnPropertySet only: the value did not change
  EXPECT_FALSE(sink.calls[0].changed);
  EXPECT_EQ(sink.calls[0].name, u"Gain");

  // An existing entry gets OnPropertySet first and OnPropertyChanged second. Int 1 replaced by
  // ZNTLong 1 yields both, because a different held type makes the values unequal. The entry keeps
  // its first spelling, Gain.
  sink.calls.clear();
  set.Set(u"gain", ZNTLong(1));  // another held type is a change
  ASSERT_EQ(sink.calls.size(), 2u);
  EXPECT_FALSE(sink.calls[0].changed);
  EXPECT_TRUE(sink.calls[1].changed);
  EXPECT_EQ(sink.calls[1].name, u"Gain");
  boost::any held;
  ASSERT_TRUE(set.Get(u"GaIn", held));
  // The pointer form of any_cast returns null on a type mismatch instead of throwing, so this
  // checks that the new type really replaced the int.
  EXPECT_NE(boost::any_cast<ZNTLong>(&held), nullptr);
}

TEST_F(PropertySetTest, CaseFoldingIsAsciiOnly) {
  set.Set(u"\u00e9t\u00e9", 1);
  set.Set(u"\u00c9t\u00e9", 2);  // differs only in the case of a non-ASCII letter
  std::vector<PropertyEntry> entries;
  set.GetEntries(entries);
  EXPECT_EQ(entries.size(), 2u);
}

// The first Set adds the entry and raises only OnPropertyChanged. The second finds it, raises
// OnPropertySet, and raises OnPropertyChanged again because the value does not equal its own copy.
// That makes two changed calls and one set call per value.
TEST_F(PropertySetTest, ValuesThatNeverCompareEqualAlwaysNotify) {
  const boost::any values[] = {std::numeric_limits<float>::quiet_NaN(), boost::any(), 7u};
  for (const boost::any& v : values) {
    SCOPED_TRACE(v.type().name());
    // Clear removes the entry but leaves the sink registered, so each value starts again with an
    // adding Set.
    set.Clear();
    sink.calls.clear();
    set.Set(u"X", v);
    set.Set(u"X", v);
    EXPECT_EQ(sink.Count(true), 2u);
    EXPECT_EQ(sink.Count(false), 1u);
  }
}

// A failed lookup returns false and leaves the caller's variable alone, so a caller may preload a
// default. Each variable starts with a recognisable value to show this.
TEST_F(PropertySetTest, GetLeavesOutUnchangedWithoutMatch) {
  boost::any out = 5;
  EXPECT_FALSE(set.Get(u"Missing", out));
  EXPECT_EQ(boost::any_cast<int>(out), 5);
  std::string text = "keep";
  EXPECT_FALSE(set.GetString(u"Missing", text));
  EXPECT_EQ(text, "keep");
  ZNTWString wide = u"keep";
  EXPECT_FALSE(set.GetWString(ZNTWString(u"Missing"), wide));
  EXPECT_EQ(wide, u"keep");
  ZNTLong number = 9;
  EXPECT_FALSE(set.GetLong(u"Missing", number));
  EXPECT_EQ(number.value, 9);
}

// Integers, shorts and bools convert directly; floating-point values do not, even when whole. Text
// must be entirely an optional sign and decimal digits within 32 bits: -2147483648 is accepted,
// 2147483648 is not. Blanks, a lone sign, an embedded zero or a unit above 255 make the conversion
// fail. The embedded-zero string is given its length of 3, since construction from a bare pointer
// would stop at the zero.
TEST_F(PropertySetTest, GetLongByHeldType) {
  struct Case {
    const char* what;
    boost::any value;
    bool ok;
    int32_t expected;
  } cases[] = {
      {"int", -3, true, -3},
      {"short sign-extended", short(-32768), true, -32768},
      {"long", ZNTLong(2147483647), true, 2147483647},
      {"bool true", true, true, 1},
      {"bool false", false, true, 0},
      {"wide 42", ZNTWString(u"42"), true, 42},
      {"wide min", ZNTWString(u"-2147483648"), true, INT32_MIN},
      {"narrow +42", std::string("+42"), true, 42},
      {"wide -0", ZNTWString(u"-0"), true, 0},
      {"overflow", ZNTWString(u"2147483648"), false, 0},
      {"leading blank", ZNTWString(u" 42"), false, 0},
      {"trailing blank", std::string("42 "), false, 0},
      {"letter", ZNTWString(u"4x"), false, 0},
      {"sign alone", std::string("+"), false, 0},
      {"empty", ZNTWString(), false, 0},
      {"embedded zero",
       ZNTWString(u"4\0"
                  u"2",
                  3),
       false, 0},
      {"unit above 255", ZNTWString(u"4\u0662"), false, 0},
      {"float", 1.0f, false, 0},
      {"double", 1.0, false, 0},
      {"byte vector", std::vector<unsigned char>{1}, false, 0},
      {"empty holder", boost::any(), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set.Set(u"V", c.value);
    // The preset 12345 must survive a failed conversion, so for the failing rows the expected
    // column is not used. The lookup as v also finds the entry stored as V.
    ZNTLong out = 12345;
    EXPECT_EQ(set.GetLong(u"v", out), c.ok);
    EXPECT_EQ(out.value, c.ok ? c.expected : 12345);
  }
}

// Numbers are read as decimal text, and wide text is narrowed one unit to one byte, so U+00E9
// becomes the byte E9. A held type without a text form makes GetString return false.
TEST_F(PropertySetTest, TextGettersUseTextForms) {
  set.SetLong(u"N", -5);
  set.SetWString(u"W", u"caf\u00e9");
  set.SetWString(ZNTWString(u"E"), ZNTWString(u"\u20ac"));
  set.Set(u"U", 3u);
  std::string text;
  ZNTWString wide;
  EXPECT_TRUE(set.GetString(u"N", text));
  EXPECT_EQ(text, "-5");
  EXPECT_TRUE(set.GetWString(u"N", wide));
  EXPECT_EQ(wide, u"-5");
  EXPECT_TRUE(set.GetString(u"W", text));
  EXPECT_EQ(text, "caf\xe9");
  EXPECT_TRUE(set.GetString(u"E", text));  // no narrow form: empty text, still true
  EXPECT_EQ(text, "");
  // Preset so that emptying is visible: an entry with an unsupported type clears the output
  // although the call fails, unlike a missing name, which leaves it untouched.
  text = "x";
  EXPECT_FALSE(set.GetString(u"U", text));
  EXPECT_EQ(text, "");
}

// Mixes pointer and string-object arguments to exercise the overloads. Literals must end up as
// string objects in the entry, not as raw pointers, or the casts below would not match.
TEST_F(PropertySetTest, SettersStoreTheirTypes) {
  set.SetString(u"A", "one");
  set.SetString(ZNTWString(u"B"), std::string("two"));
  set.SetString(ZNTWString(u"C"), "three");
  set.SetString(u"D", std::string("four"));
  set.SetWString(u"E", ZNTWString(u"five"));
  set.SetWString(ZNTWString(u"F"), u"six");
  set.SetLong(ZNTWString(u"G"), 7);
  std::vector<PropertyEntry> entries;
  set.GetEntries(entries);
  ASSERT_EQ(entries.size(), 7u);
  // GetEntries returns entries in the order they were added, so indexes 0 to 3 are A to D, 4 and 5
  // are E and F, and 6 is G.
  for (int i = 0; i < 4; ++i) EXPECT_NE(boost::any_cast<std::string>(&entries[i].value), nullptr);
  for (int i = 4; i < 6; ++i) EXPECT_NE(boost::any_cast<ZNTWString>(&entries[i].value), nullptr);
  EXPECT_EQ(boost::any_cast<ZNTLong>(entries[6].value).value, 7);
  EXPECT_EQ(boost::any_cast<std::string>(entries[2].value), "three");
}

// A plain copy takes the list as it is: A and a stay two entries, and a lookup returns the first,
// giving 1. No sink is told, yet the modified flag is raised.
TEST_F(PropertySetTest, SetEntriesPlainCopyKeepsDuplicatesWithoutNotification) {
  const std::vector<PropertyEntry> list = {{u"A", 1}, {u"a", 2}};
  set.SetEntries(list, /*oneByOne=*/false);
  std::vector<PropertyEntry> entries;
  set.GetEntries(entries);
  EXPECT_EQ(entries.size(), 2u);
  boost::any out;
  ASSERT_TRUE(set.Get(u"a", out));
  EXPECT_EQ(boost::any_cast<int>(out), 1);
  EXPECT_TRUE(sink.calls.empty());
  EXPECT_TRUE(set.IsModified());
}

// The old contents go first, then every item passes through Set. A is added with one changed call;
// a matches it and brings one set call and one changed call, so A ends as 2 after two changed
// calls and one set call.
TEST_F(PropertySetTest, SetEntriesOneByOneFoldsDuplicates) {
  set.Set(u"Old", 0);
  set.SetModified(/*modified=*/false);
  sink.calls.clear();
  set.SetEntries({{u"A", 1}, {u"a", 2}}, /*oneByOne=*/true);
  std::vector<PropertyEntry> entries;
  set.GetEntries(entries);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, u"A");
  EXPECT_EQ(boost::any_cast<int>(entries[0].value), 2);
  EXPECT_EQ(sink.Count(true), 2u);
  EXPECT_EQ(sink.Count(false), 1u);
  EXPECT_TRUE(set.IsModified());
}

TEST_F(PropertySetTest, CopyFrom) {
  set.Set(u"Keep", 1);
  set.SetModified(/*modified=*/false);
  sink.calls.clear();
  // Copying a set onto itself must do nothing. Emptying the target before reading the source would
  // lose Keep here.
  set.CopyFrom(&set);
  EXPECT_TRUE(sink.calls.empty());
  EXPECT_FALSE(set.IsModified());

  ZNTPropertySet other;
  other.Set(u"X", 5);
  other.Set(u"Y", std::string("y"));
  // Copying replaces rather than merges: Keep disappears, and X and Y arrive as new entries with
  // one changed call each.
  set.CopyFrom(&other);
  std::vector<PropertyEntry> entries;
  set.GetEntries(entries);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, u"X");
  EXPECT_EQ(sink.Count(true), 2u);
}

TEST_F(PropertySetTest, ClearTellsNoSinkAndKeepsModifiedFlag) {
  set.Set(u"A", 1);
  set.SetModified(/*modified=*/false);
  sink.calls.clear();
  set.Clear();
  EXPECT_TRUE(sink.calls.empty());
  EXPECT_FALSE(set.IsModified());
  // The stale element shows that GetEntries replaces the output vector's contents instead of
  // appending to them.
  std::vector<PropertyEntry> entries = {{u"stale", 1}};
  set.GetEntries(entries);
  EXPECT_TRUE(entries.empty());
}

// The flags act independently: one governs names already present, the other names not yet there.
// With both on, a overwrites A and causes the single OnPropertySet, while B is new and causes only
// OnPropertyChanged, so setCalls stays 1.
TEST_F(PropertySetTest, MergeModes) {
  struct Case {
    const char* what;
    bool overwrite, addMissing;
    int a;            // value of A after the merge
    bool hasB;        // B added
    size_t setCalls;  // OnPropertySet calls
  } cases[] = {
      {"neither", false, false, 1, false, 0},
      {"add only", false, true, 1, true, 0},
      {"overwrite only", true, false, 10, false, 1},
      {"both", true, true, 10, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZNTPropertySet target;
    RecordingSink s;
    // A is stored before the sink is registered, so the sink counts only what the merge does.
    target.Set(u"A", 1);
    target.AddNotify(&s);
    target.Merge({{u"a", 10}, {u"B", 2}}, c.overwrite, c.addMissing);
    boost::any out;
    ASSERT_TRUE(target.Get(u"A", out));
    EXPECT_EQ(boost::any_cast<int>(out), c.a);
    EXPECT_EQ(target.Get(u"B", out), c.hasB);
    EXPECT_EQ(s.Count(false), c.setCalls);
  }
}

TEST_F(PropertySetTest, MergeFindsAnEarlierEntryOfTheSameList) {
  set.Merge({{u"N", 1}, {u"n", 2}}, /*overwriteExisting=*/false,
            /*addMissing=*/true);  // the second finds the first, no overwrite
  std::vector<PropertyEntry> entries;
  set.GetEntries(entries);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(boost::any_cast<int>(entries[0].value), 1);

  ZNTPropertySet other;
  other.Set(u"N", 5);
  other.Set(u"M", 6);
  // With overwriting on and adding off, N takes the value 5 and M is skipped, which leaves one
  // entry.
  set.MergeSet(other, /*overwriteExisting=*/true, /*addMissing=*/false);
  set.GetEntries(entries);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(boost::any_cast<int>(entries[0].value), 5);
}

TEST_F(PropertySetTest, SinksRegisterOnceAndRunInPointerOrder) {
  RecordingSink stranger;
  ZNTPropertySet s;
  std::vector<IZNTPropertySetNotify*> order;
  // Holds a pointer to the list because a local class cannot use the automatic variables of the
  // enclosing function. Elements of one array have a defined address order, so a[0] comes before
  // a[1].
  struct OrderSink : IZNTPropertySetNotify {
    std::vector<IZNTPropertySetNotify*>* order = nullptr;
    void OnPropertyChanged(ZNTPropertySet*, const PropertyEntry&) override {
      order->push_back(this);
    }
    bool OnPropertySet(ZNTPropertySet*, const PropertyEntry&) override { return false; }
  } a[2];
  a[0].order = a[1].order = &order;
  // Registers in reverse address order, repeats a[1] and passes null. The two calls recorded for
  // the first Set show that the repeat and the null add nothing.
  s.AddNotify(&a[1]);
  s.AddNotify(&a[0]);
  s.AddNotify(&a[1]);
  s.AddNotify(nullptr);
  s.Set(u"X", 1);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], &a[0]);
  EXPECT_EQ(order[1], &a[1]);

  // Removing an unregistered sink has no effect. After a[0] is removed as well, the next Set adds
  // one call, from a[1], bringing the total to 3.
  s.RemoveNotify(&stranger);  // never registered
  s.RemoveNotify(&a[0]);
  s.Set(u"X", 2);
  EXPECT_EQ(order.size(), 3u);
  EXPECT_EQ(order[2], &a[1]);
}

TEST_F(PropertySetTest, NotifySetResultIsAnyTrue) {
  struct YesSink : IZNTPropertySetNotify {
    void OnPropertyChanged(ZNTPropertySet*, const PropertyEntry&) override {}
    bool OnPropertySet(ZNTPropertySet*, const PropertyEntry&) override { return true; }
  } yes;
  const PropertyEntry e{u"A", 1};
  // NotifySet takes an entry that need not be in the set. The recording sink alone gives false; it
  // stays registered beside the second sink, so one true answer is enough whichever of them runs
  // first.
  EXPECT_FALSE(set.NotifySet(e));
  set.AddNotify(&yes);
  EXPECT_TRUE(set.NotifySet(e));
}

TEST_F(PropertySetTest, ModifiedFlag) {
  EXPECT_FALSE(set.IsModified());
  set.Set(u"A", 1);
  EXPECT_TRUE(set.IsModified());
  set.SetModified(/*modified=*/false);
  set.Set(u"A", 1);  // unchanged value: no NotifyChanged
  EXPECT_FALSE(set.IsModified());
  set.Set(u"A", 2);
  EXPECT_TRUE(set.IsModified());
}

// A sink that adds an entry from inside a callback must not leave Set
// working on a moved entry.
TEST_F(PropertySetTest, SinkMayAddEntriesDuringSet) {
  struct AddingSink : IZNTPropertySetNotify {
    void OnPropertyChanged(ZNTPropertySet*, const PropertyEntry&) override {}
    bool OnPropertySet(ZNTPropertySet* s, const PropertyEntry&) override {
      // Adds 64 entries, ExtraAA to ExtraCL, enough to make a growing vector relocate its
      // elements. For example, i = 27 gives ExtraBB. The names are new, so these nested calls
      // raise only OnPropertyChanged and do not re-enter this callback.
      for (int i = 0; i < 64; ++i) {
        ZNTWString name = u"Extra";
        name.push_back(WCHAR(u'A' + i / 26));
        name.push_back(WCHAR(u'A' + i % 26));
        s->Set(name.c_str(), i);
      }
      return false;
    }
  } adding;
  ZNTPropertySet s;
  // Target must exist before the sink is registered, because only a Set on an existing entry
  // raises OnPropertySet.
  s.Set(u"Target", 1);
  s.AddNotify(&adding);
  s.Set(u"Target", 2);
  boost::any out;
  ASSERT_TRUE(s.Get(u"Target", out));
  EXPECT_EQ(boost::any_cast<int>(out), 2);
}

// A sink that replaces the whole set from inside OnPropertySet: Set finds
// its entry again afterwards; when the entry is gone, the value is added as
// a new one.
TEST(PropertySetReplacedBySink, SetFindsItsEntryAgain) {
  using Replace = std::function<void(ZNTPropertySet&)>;
  // Filled from a temporary set that is gone before the cases run. The Deserialize case captures
  // this vector by reference, so it must outlive them.
  std::vector<unsigned char> otherRecords;
  {
    ZNTPropertySet other;
    other.Set(u"Other", 7);
    other.Set(u"Target", 5);
    other.Serialize(otherRecords);
  }
  const struct {
    const char* what;
    Replace replace;
    std::vector<ZNTWString> names;  // after Set(Target, 2)
  } cases[] = {
      {"Clear", [](ZNTPropertySet& s) { s.Clear(); }, {u"Target"}},
      {"Deserialize",
       [&](ZNTPropertySet& s) { s.Deserialize(otherRecords); },
       {u"Other", u"Target"}},
      {"SetEntries",
       [](ZNTPropertySet& s) {
         s.SetEntries({{u"Other", 7}}, /*oneByOne=*/false);
       },
       {u"Other", u"Target"}},
      {"SetEntries one by one, entry moved",
       [](ZNTPropertySet& s) {
         s.SetEntries({{u"Other", 7}, {u"Target", 5}}, /*oneByOne=*/true);
       },
       {u"Other", u"Target"}},
  };
  struct ReplacingSink : IZNTPropertySetNotify {
    void OnPropertyChanged(ZNTPropertySet*, const PropertyEntry& e) override {
      changed.push_back(e.name);
    }
    bool OnPropertySet(ZNTPropertySet* s, const PropertyEntry&) override {
      // Limits the replacement to the first OnPropertySet, so later notifications cannot replace
      // the contents again.
      if (!done) {
        done = true;
        replace(*s);
      }
      return false;
    }
    Replace replace;
    bool done = false;
    std::vector<ZNTWString> changed;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ZNTPropertySet plain;
    ZNTPropertySetThreadsafe threadsafe;
    // Runs each case on both classes. The sink calls back into the set while Set is still running
    // on the same thread, so a non-recursive lock held across the callback would not work for the
    // second class.
    for (ZNTPropertySet* s : {&plain, static_cast<ZNTPropertySet*>(&threadsafe)}) {
      // Puts Target at index 1. After the Clear case a position remembered from before the
      // callback would lie past the end, so Set has to search by name again.
      s->Set(u"First", 0);
      s->Set(u"Target", 1);
      ReplacingSink sink;
      sink.replace = c.replace;
      s->AddNotify(&sink);
      s->Set(u"Target", 2);
      // The sink lives for one loop pass only, so it is unregistered before it goes out of scope.
      s->RemoveNotify(&sink);
      std::vector<PropertyEntry> entries;
      s->GetEntries(entries);
      std::vector<ZNTWString> names;
      for (const PropertyEntry& e : entries) names.push_back(e.name);
      EXPECT_EQ(names, c.names);
      ZNTLong target = -1;
      EXPECT_TRUE(s->GetLong(u"Target", target));
      EXPECT_EQ(target.value, 2);
      ASSERT_FALSE(sink.changed.empty());
      // Nested operations may notify first, but the change made by the outer Set has to be the
      // last one reported, under the name Target.
      EXPECT_EQ(sink.changed.back(), u"Target");
    }
  }
}

// The composite operations reach the entries only through the virtual
// single steps, which is what lets a locking subclass guard each step.
TEST(PropertySetDispatchTest, CompositeOperationsUseTheVirtualSteps) {
  // Each override logs one letter and forwards to the base, so virtual calls made inside the base
  // version appear right after the letter of the call that caused them.
  struct Counting : ZNTPropertySet {
    std::string log;
    void GetEntries(std::vector<PropertyEntry>& out) override {
      log += "E";
      ZNTPropertySet::GetEntries(out);
    }
    void SetEntries(const std::vector<PropertyEntry>& list, bool oneByOne) override {
      log += "S";
      ZNTPropertySet::SetEntries(list, oneByOne);
    }
    void Set(const WCHAR* name, const boost::any& value) override {
      log += "s";
      ZNTPropertySet::Set(name, value);
    }
    bool Get(const WCHAR* name, boost::any& out) override {
      log += "g";
      return ZNTPropertySet::Get(name, out);
    }
    void SetModified(bool modified) override {
      log += "m";
      ZNTPropertySet::SetModified(modified);
    }
  };
  ZNTPropertySet source;
  source.Set(u"A", 1);
  std::vector<unsigned char> stream;
  ASSERT_TRUE(source.Serialize(stream));
  // The expected logs follow from A already holding 1. Merge with A = 2 and B = 3 logs gsm twice:
  // a lookup, a Set, and SetModified because something changed. MergeSet brings an equal A, so its
  // log stops at gs. SetEntries one by one logs Ssmm, where the first m comes from the changing
  // Set and the last from SetEntries itself. Deserialize reaches neither Set nor SetEntries
  // virtually and logs only m.
  struct Case {
    const char* what;
    std::function<void(Counting&)> run;
    const char* log;
  } cases[] = {
      {"Merge",
       [](Counting& c) {
         c.Merge({{u"A", 2}, {u"B", 3}}, /*overwriteExisting=*/true, /*addMissing=*/true);
       },
       "gsmgsm"},
      {"MergeSet",
       [&](Counting& c) { c.MergeSet(source, /*overwriteExisting=*/true, /*addMissing=*/true); },
       "gs"},
      {"DeserializeMerge",
       [&](Counting& c) {
         c.DeserializeMerge(stream, /*overwriteExisting=*/true, /*addMissing=*/true);
       },
       "gs"},
      {"CopyFrom", [&](Counting& c) { c.CopyFrom(&source); }, "Ssmm"},
      {"CopyFrom reads the other set",
       [](Counting& c) {
         ZNTPropertySet target;
         target.CopyFrom(&c);
       },
       "E"},
      {"SetEntries one by one",
       [](Counting& c) {
         c.SetEntries({{u"X", 1}}, /*oneByOne=*/true);
       },
       "Ssmm"},
      {"setters",
       [](Counting& c) {
         c.SetLong(u"A", 1);
         c.SetString(ZNTWString(u"B"), "b");
         c.SetWString(u"C", u"c");
       },
       "smsmsm"},
      {"getters",
       [](Counting& c) {
         std::string t;
         ZNTWString w;
         ZNTLong n;
         (void)c.GetString(ZNTWString(u"A"), t);
         (void)c.GetWString(u"A", w);
         (void)c.GetLong(u"A", n);
       },
       "ggg"},
      {"Deserialize", [&](Counting& c) { (void)c.Deserialize(stream); }, "m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Counting set;
    set.Set(u"A", 1);
    // Drops the letters logged while A was stored, so each log covers the operation alone.
    set.log.clear();
    c.run(set);
    EXPECT_EQ(set.log, c.log);
  }
}

}  // namespace
