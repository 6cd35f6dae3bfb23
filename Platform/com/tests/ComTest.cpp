/*
 * Checks the apartment state the COM layer keeps for each thread, and its table of classes made by
 * creator functions. Scripts of init and uninit calls run on fresh threads, with the result and
 * the apartment model compared after each step. The creation tests register CreateTestObject, make
 * objects through CoCreateInstance and count the live ones, so a lost reference shows as a count
 * that is not 0. Creation needs the class registered first and an apartment the calling thread is
 * in or can join.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/base/FaultInjection.h"
#include "Platform/com/Com.h"
#include "Platform/com/ComObject.h"
#include "Platform/sync/Sync.h"

namespace {

TEST(ComApartmentTest, ResultsPerThread) {
  struct Call {
    enum { kInitEx, kInit, kUninit } op;
    // Read for kInitEx alone; the other calls carry 0 as filler.
    DWORD model;
    HRESULT expected;
    // What CurrentApartmentModel answers after the call: 2 in a single-threaded apartment, 0 in
    // the multithreaded one, -1 in none.
    int modelAfter;
  };
  // The calls of a case run in order on one thread, as accepted inits nest. In "mta then sta" the
  // two accepted inits count 2 and the refused CoInitialize adds nothing, so the first uninit
  // leaves the model at 0 and the second brings it to -1.
  struct Case {
    const char* name;
    std::vector<Call> calls;
  } cases[] = {
      {"sta twice",
       {{Call::kInit, 0, S_OK, 2}, {Call::kInit, 0, S_FALSE, 2}, {Call::kUninit, 0, S_OK, 2},
        {Call::kUninit, 0, S_OK, -1}}},
      {"mta then sta",
       {{Call::kInitEx, COINIT_MULTITHREADED, S_OK, 0}, {Call::kInit, 0, RPC_E_CHANGED_MODE, 0},
        {Call::kInitEx, COINIT_MULTITHREADED, S_FALSE, 0}, {Call::kUninit, 0, S_OK, 0},
        {Call::kUninit, 0, S_OK, -1}}},
      {"changed mode counts nothing",
       {{Call::kInit, 0, S_OK, 2}, {Call::kInitEx, COINIT_MULTITHREADED, RPC_E_CHANGED_MODE, 2},
        {Call::kUninit, 0, S_OK, -1}, {Call::kInitEx, COINIT_MULTITHREADED, S_OK, 0},
        {Call::kUninit, 0, S_OK, -1}}},
      {"uninit without init", {{Call::kUninit, 0, S_OK, -1}, {Call::kInit, 0, S_OK, 2}, {Call::kUninit, 0, S_OK, -1}}},
      {"bad model", {{Call::kInitEx, 0x8, E_INVALIDARG, -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a fresh thread: the state is the thread's own.
    std::thread([&] {
      for (size_t i = 0; i < c.calls.size(); ++i) {
        SCOPED_TRACE(i);
        const Call& call = c.calls[i];
        HRESULT hr = S_OK;
        switch (call.op) {
          case Call::kInitEx: hr = CoInitializeEx(nullptr, call.model); break;
          case Call::kInit: hr = CoInitialize(nullptr); break;
          case Call::kUninit: CoUninitialize(); break;
        }
        EXPECT_EQ(hr, call.expected);
        EXPECT_EQ(platform::CurrentApartmentModel(), call.modelAfter);
      }
    }).join();
  }
}

// The other thread enters a single-threaded apartment while this one is multithreaded; shared
// state would give it RPC_E_CHANGED_MODE. Its CoUninitialize must not end this thread's apartment
// either, which the refused CoInitialize after the join shows.
TEST(ComApartmentTest, ThreadsDoNotShareTheirState) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  HRESULT other = E_FAIL;
  std::thread([&] {
    other = CoInitialize(nullptr);
    CoUninitialize();
  }).join();
  EXPECT_EQ(other, S_OK);
  EXPECT_EQ(CoInitialize(nullptr), RPC_E_CHANGED_MODE);
  CoUninitialize();
}

// {5A0C1B6E-3F4D-4E2A-9B7C-1D2E3F405162}
constexpr CLSID kTestClass = {0x5A0C1B6E, 0x3F4D, 0x4E2A, {0x9B, 0x7C, 0x1D, 0x2E, 0x3F, 0x40, 0x51, 0x62}};
// {5A0C1B6E-3F4D-4E2A-9B7C-1D2E3F405163}
constexpr IID kTestInterface = {0x5A0C1B6E, 0x3F4D, 0x4E2A, {0x9B, 0x7C, 0x1D, 0x2E, 0x3F, 0x40, 0x51, 0x63}};

// Atomic because CreationFromManyThreads makes and deletes objects on four threads at once.
std::atomic<int> g_liveObjects{0};

class TestObject final : public platform::ComObject<IUnknown, kTestInterface> {
 public:
  TestObject() { ++g_liveObjects; }

 private:
  ~TestObject() override { --g_liveObjects; }
};

// Gives up its own first reference after QueryInterface, so the caller's is the only one left, or
// the object is gone if the interface was refused.
HRESULT CreateTestObject(IUnknown* outer, REFIID iid, void** object) {
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  auto* o = new TestObject;
  const HRESULT hr = o->QueryInterface(iid, object);
  o->Release();
  return hr;
}

// The test thread is in the multithreaded apartment, so threads it starts
// are in it too (implicitly), as on the platform.
class ComClassTableTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    platform::RegisterComClass(kTestClass, CreateTestObject);
  }
  void TearDown() override {
    // The result is not checked, since a test may have removed the class already, as
    // FailuresLeaveNoObject does.
    platform::UnregisterComClass(kTestClass);
    EXPECT_EQ(g_liveObjects.load(), 0);
    CoUninitialize();
  }
};

// Creation needs COM on the calling thread, or a multithreaded apartment in
// the process that an uninitialised thread joins implicitly.
TEST(ComActivationApartmentTest, CreateNeedsAnApartment) {
  // Registered here and not through ComClassTableTest, whose SetUp puts the test thread in the
  // multithreaded apartment. The uninitialised threads below could then join it, and
  // CO_E_NOTINITIALIZED would not occur.
  platform::RegisterComClass(kTestClass, CreateTestObject);
  const auto create = [] {
    void* object = reinterpret_cast<void*>(0x1);
    const HRESULT hr = CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object);
    if (SUCCEEDED(hr)) {
      static_cast<IUnknown*>(object)->Release();
    } else {
      EXPECT_EQ(object, nullptr);
    }
    return hr;
  };
  std::thread([&] {
    EXPECT_EQ(create(), CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(create(), S_OK);
    CoUninitialize();
    EXPECT_EQ(create(), CO_E_NOTINITIALIZED);
  }).join();

  // Another thread in the multithreaded apartment: it exists while that
  // thread stays initialised, and uninitialised threads use it.
  HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE leave = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Holds the multithreaded apartment open from the entered event to the leave event, so the
  // creation in between runs while it surely exists.
  std::thread member([&] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    SetEvent(entered);
    WaitForSingleObject(leave, INFINITE);
    CoUninitialize();
  });
  ASSERT_EQ(WaitForSingleObject(entered, 30000), WAIT_OBJECT_0);
  std::thread([&] { EXPECT_EQ(create(), S_OK); }).join();
  SetEvent(leave);
  // The join makes sure the member has uninitialised before the next creation is tried.
  member.join();
  std::thread([&] { EXPECT_EQ(create(), CO_E_NOTINITIALIZED); }).join();

  // A thread that ends without uninitialising leaves the apartment too.
  std::thread([] { EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }).join();
  std::thread([&] { EXPECT_EQ(create(), CO_E_NOTINITIALIZED); }).join();
  CloseHandle(entered);
  CloseHandle(leave);
  EXPECT_TRUE(platform::UnregisterComClass(kTestClass));
  EXPECT_EQ(g_liveObjects.load(), 0);
}

TEST_F(ComClassTableTest, CreatesARegisteredClass) {
  void* object = nullptr;
  ASSERT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, kTestInterface, &object), S_OK);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(g_liveObjects.load(), 1);
  EXPECT_EQ(static_cast<IUnknown*>(object)->Release(), 0u);
}

TEST_F(ComClassTableTest, FailuresLeaveNoObject) {
  // {5A0C1B6E-3F4D-4E2A-9B7C-1D2E3F405199}
  constexpr CLSID unknownClass = {0x5A0C1B6E, 0x3F4D, 0x4E2A, {0x9B, 0x7C, 0x1D, 0x2E, 0x3F, 0x40, 0x51, 0x99}};
  void* outerStorage = nullptr;
  ASSERT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IUnknown, &outerStorage), S_OK);
  auto* outer = static_cast<IUnknown*>(outerStorage);
  struct Case {
    const char* name;
    CLSID clsid;
    IUnknown* outer;
    DWORD context;
    IID iid;
    HRESULT expected;
  } cases[] = {
      {"unknown class", unknownClass, nullptr, CLSCTX_ALL, IID_IUnknown, REGDB_E_CLASSNOTREG},
      {"local server only", kTestClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, REGDB_E_CLASSNOTREG},
      {"interface not offered", kTestClass, nullptr, CLSCTX_ALL, unknownClass, E_NOINTERFACE},
      {"aggregation", kTestClass, outer, CLSCTX_ALL, IID_IUnknown, CLASS_E_NOAGGREGATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* object = &outerStorage;
    EXPECT_EQ(CoCreateInstance(c.clsid, c.outer, c.context, c.iid, &object), c.expected);
    EXPECT_EQ(object, nullptr);
  }
  EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);
  {
    // The fault lasts for this block: creation fails although class and interface are in order,
    // and the calls after the block are unaffected.
    platform::ScopedFailure fail("CoCreateInstance");
    void* object = &outerStorage;
    EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object), E_OUTOFMEMORY);
    EXPECT_EQ(object, nullptr);
  }
  outer->Release();
  EXPECT_TRUE(platform::UnregisterComClass(kTestClass));
  EXPECT_FALSE(platform::UnregisterComClass(kTestClass));
  void* object = &outerStorage;
  EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
}

// Four threads make 200 objects each, 800 in all, through one table entry. They do not initialise
// COM themselves but use the multithreaded apartment the fixture's thread holds.
TEST_F(ComClassTableTest, CreationFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        void* object = nullptr;
        if (CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object) != S_OK) {
          ++failures;
          continue;
        }
        static_cast<IUnknown*>(object)->Release();
      }
    });
  }
  // All threads end before failures is read and before TearDown removes the class and expects no
  // live object.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
