/*
 * Drives PROPVARIANT values, property keys with their text names, and ComPtr, and compares each
 * result with a fixed expectation. The value tests follow ownership of a text: creation allocates
 * it, a copy allocates another, and PropVariantClear frees it and resets the type tag. The key
 * tests go from key to name and back, including names that must be refused. The pointer test uses
 * a small counting object whose reference count can be read after every step.
 */
#include <gtest/gtest.h>

#include "Platform/base/FaultInjection.h"
#include "Platform/base/WideText.h"
#include "Platform/com/ComPtr.h"
#include "Platform/com/PropVariant.h"
#include "Platform/com/PropertyStore.h"

namespace {

constexpr GUID kSet = {0x1DA5D803, 0xD492, 0x4EDD, {0x8C, 0x23, 0xE0, 0xC0, 0xFF, 0xEE, 0x7F, 0x0E}};

TEST(PropVariantTest, ClearFreesTheTextAndEmptiesTheValue) {
  PROPVARIANT v;
  ASSERT_EQ(platform::InitPropVariantFromString(u"{abc}", &v), S_OK);
  ASSERT_EQ(v.vt, VT_LPWSTR);
  EXPECT_EQ(ZNTWString(v.pwszVal), u"{abc}");
  // Under ASan a text freed other than with CoTaskMemFree, or not at all, fails.
  EXPECT_EQ(PropVariantClear(&v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
  // The first clear left VT_EMPTY, so this one must find nothing to free; a text pointer still
  // treated as live would be freed twice.
  EXPECT_EQ(PropVariantClear(&v), S_OK);
  EXPECT_EQ(PropVariantClear(nullptr), S_OK);
}

TEST(PropVariantTest, ClearOfEachKindOfType) {
  const struct {
    VARTYPE vt;
    HRESULT expected;
  } cases[] = {
      {VT_EMPTY, S_OK}, {1 /* VT_NULL */, S_OK}, {VT_I2, S_OK},   {VT_I4, S_OK},
      {4 /* VT_R4 */, S_OK}, {5 /* VT_R8 */, S_OK}, {VT_BOOL, S_OK}, {10 /* VT_ERROR */, S_OK},
      {16 /* VT_I1 */, S_OK}, {17 /* VT_UI1 */, S_OK}, {VT_UI2, S_OK}, {VT_UI4, S_OK},
      {20 /* VT_I8 */, S_OK}, {21 /* VT_UI8 */, S_OK}, {22 /* VT_INT */, S_OK},
      {23 /* VT_UINT */, S_OK}, {64 /* VT_FILETIME */, S_OK},
      // Types that do not exist: refused, and the value left as it was.
      {15, STG_E_INVALIDPARAMETER}, {0x7FFF, STG_E_INVALIDPARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vt);
    PROPVARIANT v;
    PropVariantInit(&v);
    // The tag is set by hand and the payload is the number 5. None of these types owns memory, so
    // the clear must not treat the 5 as a pointer.
    v.vt = c.vt;
    v.ulVal = 5;
    EXPECT_EQ(PropVariantClear(&v), c.expected);
    // VT_I4 ends as VT_EMPTY, while the refused 15 must still read 15.
    EXPECT_EQ(v.vt, c.expected == S_OK ? VT_EMPTY : c.vt);
  }
}

TEST(PropVariantTest, CopyDuplicatesTheText) {
  PROPVARIANT a;
  ASSERT_EQ(platform::InitPropVariantFromString(u"text", &a), S_OK);
  PROPVARIANT b;
  ASSERT_EQ(platform::PropVariantCopy(&b, &a), S_OK);
  EXPECT_NE(a.pwszVal, b.pwszVal);
  EXPECT_EQ(ZNTWString(b.pwszVal), u"text");
  // Each value owns its own text, so both are cleared. Had the copy shared the pointer, the second
  // clear would free it again.
  PropVariantClear(&a);
  PropVariantClear(&b);

  PROPVARIANT n;
  PropVariantInit(&n);
  n.vt = VT_UI4;
  n.ulVal = 7;
  ASSERT_EQ(platform::PropVariantCopy(&b, &n), S_OK);
  EXPECT_EQ(b.vt, VT_UI4);
  EXPECT_EQ(b.ulVal, 7u);
}

TEST(PropVariantTest, TextAllocationFailureLeavesAnEmptyValue) {
  platform::ScopedFailure fail("CoTaskMemAlloc");
  // v is not initialised here, so the function itself has to write VT_EMPTY even when it fails.
  // Otherwise a caller that clears v would act on garbage.
  PROPVARIANT v;
  EXPECT_EQ(platform::InitPropVariantFromString(u"x", &v), E_OUTOFMEMORY);
  EXPECT_EQ(v.vt, VT_EMPTY);
}

TEST(PropertyKeyTest, EqualityNeedsBothParts) {
  const PROPERTYKEY a = {kSet, 5};
  PROPERTYKEY otherSet = a;
  // Flips one bit in the last byte (0x0E becomes 0x0F), so a comparison that stops short of the
  // whole set id would miss the difference.
  otherSet.fmtid.Data4[7] ^= 1;
  EXPECT_TRUE(IsEqualPropertyKey(a, PROPERTYKEY{kSet, 5}));
  EXPECT_FALSE(a == (PROPERTYKEY{kSet, 4}));
  EXPECT_FALSE(a == otherSet);
}

TEST(PropertyKeyTest, ValueNames) {
  EXPECT_EQ(platform::PropertyKeyToValueName({kSet, 5}), u"{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},5");
  // Hex digits parse in either case. 4294967295 is the largest DWORD; one more must be refused and
  // not wrap to 0. The last case ends its id in X, which is no hex digit.
  struct Case {
    const char16_t* name;
    bool parses;
    DWORD pid;
  } cases[] = {
      {u"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5", true, 5},
      {u"{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},4294967295", true, 0xFFFFFFFFu},
      {u"{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},4294967296", false, 0},
      {u"{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},", false, 0},
      {u"{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},5x", false, 0},
      {u"{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},-5", false, 0},
      {u"{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E}", false, 0},
      {u"DeviceState", false, 0},
      {u"{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0X},5", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.name));
    // No case expects pid 99, so a refused name that still wrote to the key shows up below.
    PROPERTYKEY key = {GUID_NULL, 99};
    EXPECT_EQ(platform::PropertyKeyFromValueName(c.name, &key), c.parses);
    if (c.parses) {
      EXPECT_EQ(key, (PROPERTYKEY{kSet, c.pid}));
    } else {
      EXPECT_EQ(key.pid, 99u);
    }
  }
}

// Counts its references; gone at zero.
class Counted final : public IUnknown {
 public:
  explicit Counted(int* live) : live_(live) { ++*live_; }
  HRESULT QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is kept in a local because refs_ is gone once the object deletes itself.
    const ULONG left = --refs_;
    if (left == 0) {
      --*live_;
      delete this;
    }
    return left;
  }
  ULONG refs() const { return refs_; }

 private:
  // Private, so Release is the only way to destroy an object; a local variable or an outside
  // delete does not compile.
  ~Counted() = default;
  int* live_;
  ULONG refs_ = 1;
};

TEST(ComPtrTest, HoldsOneReferenceOfItsOwn) {
  int live = 0;
  auto* raw = new Counted(&live);  // the creation reference
  {
    ComPtr<Counted> a(raw);
    EXPECT_EQ(raw->refs(), 2u);
    ComPtr<Counted> b = a;
    EXPECT_EQ(raw->refs(), 3u);
    // A move hands over b's reference, so the count stays at 3.
    ComPtr<Counted> c = std::move(b);
    EXPECT_FALSE(
        b);  // NOLINT(bugprone-use-after-move): a moved-from pointer is empty, as documented
    EXPECT_EQ(raw->refs(), 3u);
    ComPtr<Counted>& same = c;
    c = same;  // self-assignment keeps the reference
    EXPECT_EQ(raw->refs(), 3u);
    c = ComPtr<Counted>();
    // Assigning an empty pointer drops c's reference, from 3 to 2; the end of the scope then drops
    // a's.
    EXPECT_EQ(raw->refs(), 2u);
  }
  EXPECT_EQ(raw->refs(), 1u);
  ComPtr<Counted> owner;
  owner.Attach(raw);  // takes over the creation reference
  EXPECT_EQ(raw->refs(), 1u);
  // Detach gives the reference up without releasing it, so it can be attached again without a new
  // AddRef.
  Counted* out = owner.Detach();
  EXPECT_EQ(out, raw);
  owner.Attach(out);
  *owner.ReleaseAndGetAddressOf() = nullptr;
  // The call above released the last reference, so the object has deleted itself, and raw and out
  // must not be used any more.
  EXPECT_EQ(live, 0);
}

}  // namespace
