/*
 * Tests how the framework creates COM objects, counts their references and answers interface
 * queries, both for standalone objects and for objects aggregated into an outer one. A fixture
 * module counts the living objects that were created with it, and global counters in the test
 * classes show construction and destruction. Each test must bring these counts back to zero, which
 * is how a lost or surplus reference shows itself.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Platform/atl/ComModule.h"
#include "Platform/atl/ComObject.h"
#include "Platform/atl/tests/TestClasses.h"

namespace {

using atltest::IID_ITestNever;
using atltest::IID_ITestOther;
using atltest::IID_ITestValue;
using atltest::ITestOther;
using atltest::ITestValue;
using atltest::TestThing;

class ComObjectTest : public ::testing::Test {
 protected:
  // Both globals outlast a single test, so a failure code or a count left by an earlier one has to
  // be reset.
  void SetUp() override {
    atltest::g_finalConstructResult = S_OK;
    atltest::g_finalReleases = 0;
  }
  void TearDown() override { EXPECT_EQ(atltest::g_liveThings.load(), 0); }
  // An empty description is enough, since these tests use the module only for its lock count.
  atl::ComModule module{atl::ModuleDescription{}};
};

// Takes one standalone object through its whole life: creation, queries across its interfaces,
// failed queries and the final release.
TEST_F(ComObjectTest, QueryInterfaceFollowsTheMap) {
  ITestValue* value = nullptr;
  ASSERT_EQ(atl::CreateComInstance<TestThing>(&module, nullptr, IID_ITestValue,
                                              reinterpret_cast<void**>(&value)),
            S_OK);
  EXPECT_EQ(value->Value(), 7);
  EXPECT_EQ(module.LockCount(), 1);

  void* p = nullptr;
  ASSERT_EQ(value->QueryInterface(IID_ITestOther, &p), S_OK);
  EXPECT_EQ(static_cast<ITestOther*>(p)->Other(), 11);
  static_cast<ITestOther*>(p)->Release();
  // IUnknown from any interface is the first entry's interface.
  void* identity1 = nullptr;
  // Asks for IUnknown once directly and once by way of ITestOther. COM requires equal pointers, as
  // comparing them is how clients recognise an object.
  void* identity2 = nullptr;
  ASSERT_EQ(value->QueryInterface(IID_IUnknown, &identity1), S_OK);
  ASSERT_EQ(value->QueryInterface(IID_ITestOther, &p), S_OK);
  ASSERT_EQ(static_cast<ITestOther*>(p)->QueryInterface(IID_IUnknown, &identity2), S_OK);
  static_cast<ITestOther*>(p)->Release();
  EXPECT_EQ(identity1, identity2);
  EXPECT_EQ(identity1, static_cast<void*>(value));
  static_cast<IUnknown*>(identity1)->Release();
  static_cast<IUnknown*>(identity2)->Release();

  // The non-null start value shows that a failed query clears the output.
  p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(value->QueryInterface(IID_ITestNever, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(value->QueryInterface(IID_ITestValue, nullptr), E_POINTER);

  // One reference from creation plus this one makes 2, which also proves that the queries above
  // were balanced.
  EXPECT_EQ(value->AddRef(), 2u);
  EXPECT_EQ(value->Release(), 1u);
  EXPECT_EQ(atltest::g_liveThings.load(), 1);
  EXPECT_EQ(value->Release(), 0u);
  EXPECT_EQ(atltest::g_liveThings.load(), 0);
  // The final-release hook must run once, and the module lock must go with the object.
  EXPECT_EQ(atltest::g_finalReleases.load(), 1);
  EXPECT_EQ(module.LockCount(), 0);
}

TEST_F(ComObjectTest, CreationFailures) {
  void* p = reinterpret_cast<void*>(0x1);
  // The interface is missing, so the object must be destroyed again before the call returns;
  // TearDown would find a leftover.
  EXPECT_EQ(atl::CreateComInstance<TestThing>(&module, nullptr, IID_ITestNever, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  // From here on construction itself fails, and its code must reach the caller unchanged.
  atltest::g_finalConstructResult = E_ACCESSDENIED;
  p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(atl::CreateComInstance<TestThing>(&module, nullptr, IID_ITestValue, &p),
            E_ACCESSDENIED);
  EXPECT_EQ(p, nullptr);
  atltest::Outer outer;
  EXPECT_EQ(atl::CreateComInstance<TestThing>(&module, &outer, IID_IUnknown, &p), E_ACCESSDENIED);
  EXPECT_EQ(p, nullptr);
  // The failed aggregation must leave the outer object's count as it was.
  EXPECT_EQ(outer.refs, 1);
  EXPECT_EQ(atl::CreateComInstance<TestThing>(&module, nullptr, IID_ITestValue, nullptr),
            E_POINTER);
  EXPECT_EQ(module.LockCount(), 0);
  // An object without a module holds none.
  atltest::g_finalConstructResult = S_OK;
  ASSERT_EQ(atl::CreateComInstance<TestThing>(nullptr, nullptr, IID_ITestValue, &p), S_OK);
  static_cast<ITestValue*>(p)->Release();
}

// An aggregated object has two faces: its own IUnknown with a private count, held by the outer
// object, and its other interfaces, which pass reference counting and queries to the outer.
TEST_F(ComObjectTest, AggregatedObjectDelegatesAllButItsOwnUnknown) {
  atltest::Outer outer;
  void* p = reinterpret_cast<void*>(0x1);
  // The creator must ask for IUnknown, because only that interface controls the inner object's own
  // lifetime.
  EXPECT_EQ(atl::CreateComInstance<TestThing>(&module, &outer, IID_ITestValue, &p),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(atltest::g_liveThings.load(), 0);

  IUnknown* inner = nullptr;
  ASSERT_EQ(atl::CreateComInstance<TestThing>(&module, &outer, IID_IUnknown,
                                              reinterpret_cast<void**>(&inner)),
            S_OK);
  // The outer object needs this pointer to answer queries for the inner object's interfaces.
  outer.inner = inner;
  EXPECT_EQ(outer.refs, 1);  // the inner object holds no reference to its outer
  EXPECT_EQ(module.LockCount(), 1);

  // Through the inner unknown: interfaces whose references go to the outer.
  ITestValue* value = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_ITestValue, reinterpret_cast<void**>(&value)), S_OK);
  EXPECT_EQ(outer.refs, 2);
  EXPECT_EQ(value->Value(), 7);
  // IUnknown of an inner interface is the outer's identity.
  void* identity = nullptr;
  // The outer counts the queries it receives, so the difference shows whether a query was
  // delegated.
  const int queriesBefore = outer.queries;
  ASSERT_EQ(value->QueryInterface(IID_IUnknown, &identity), S_OK);
  EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
  EXPECT_EQ(outer.queries, queriesBefore + 1);
  static_cast<IUnknown*>(identity)->Release();
  // Another interface asked through an inner interface goes through the outer.
  void* other = nullptr;
  ASSERT_EQ(value->QueryInterface(IID_ITestOther, &other), S_OK);
  EXPECT_EQ(outer.queries, queriesBefore + 2);
  EXPECT_EQ(static_cast<ITestOther*>(other)->Other(), 11);
  static_cast<ITestOther*>(other)->Release();
  value->Release();
  EXPECT_EQ(outer.refs, 1);

  // The inner unknown answers IUnknown with itself.
  void* self = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IUnknown, &self), S_OK);
  EXPECT_EQ(self, static_cast<void*>(inner));
  // The inner unknown has two references, from creation and from the query above. They are its
  // own: the outer count stays 1.
  EXPECT_EQ(inner->Release(), 1u);
  EXPECT_EQ(inner->Release(), 0u);
  EXPECT_EQ(atltest::g_liveThings.load(), 0);
  EXPECT_EQ(module.LockCount(), 0);
  EXPECT_EQ(outer.refs, 1);
}

// Four threads run 2000 rounds each, with two balanced pairs per round, or 16000 pairs in total. A
// count that is not atomic would very likely drift.
TEST_F(ComObjectTest, ReferencesFromManyThreads) {
  ITestValue* value = nullptr;
  ASSERT_EQ(atl::CreateComInstance<TestThing>(&module, nullptr, IID_ITestValue,
                                              reinterpret_cast<void**>(&value)),
            S_OK);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([value] {
      for (int i = 0; i < 2000; ++i) {
        void* other = nullptr;
        if (value->QueryInterface(IID_ITestOther, &other) == S_OK)
          static_cast<ITestOther*>(other)->Release();
        value->AddRef();
        value->Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  // The creator's reference was held throughout, so the count could not reach zero in a thread.
  // Zero here means that no change was lost.
  EXPECT_EQ(value->Release(), 0u);
  EXPECT_EQ(module.LockCount(), 0);
}

}  // namespace
