// Small COM classes for the framework's tests: two interfaces, a class that
// answers both and counts its lives, and an outer object that aggregates.
#pragma once

#include <atomic>
#include <thread>

#include "Platform/atl/ComObject.h"

namespace atltest {

// {3F1E0C11-7B2A-4C6D-8E9F-101112131401}
constexpr IID IID_ITestValue = {
    0x3F1E0C11, 0x7B2A, 0x4C6D, {0x8E, 0x9F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x01}};
// {3F1E0C11-7B2A-4C6D-8E9F-101112131402}
constexpr IID IID_ITestOther = {
    0x3F1E0C11, 0x7B2A, 0x4C6D, {0x8E, 0x9F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x02}};
// {3F1E0C11-7B2A-4C6D-8E9F-101112131403}
constexpr IID IID_ITestNever = {
    0x3F1E0C11, 0x7B2A, 0x4C6D, {0x8E, 0x9F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x03}};

class ITestValue : public IUnknown {
 public:
  virtual int Value() = 0;

 protected:
  ~ITestValue() = default;
};

class ITestOther : public IUnknown {
 public:
  virtual int Other() = 0;

 protected:
  ~ITestOther() = default;
};

// Lives and construction results of TestThing, shared by the tests.
inline std::atomic<int> g_liveThings{0};
inline std::atomic<HRESULT> g_finalConstructResult{S_OK};
inline std::atomic<int> g_finalReleases{0};

class TestThing : public atl::CComObjectRootMT, public ITestValue, public ITestOther {
 public:
  TestThing() { ++g_liveThings; }
  virtual ~TestThing() { --g_liveThings; }

  HRESULT FinalConstruct() { return g_finalConstructResult.load(); }
  void FinalRelease() { ++g_finalReleases; }

  int Value() override { return 7; }
  int Other() override { return 11; }

  static const atl::ComMapEntry* GetComMap() {
    static constexpr atl::ComMapEntry map[] = {
        atl::ComInterface<TestThing, ITestValue>(IID_ITestValue),
        atl::ComInterface<TestThing, ITestOther>(IID_ITestOther),
        atl::kComMapEnd,
    };
    return map;
  }
};

// A TestThing whose destructor, like an APO object's that stops its
// threads, takes its time: it says it has begun and waits until let go.
struct SlowDestruction {
  std::atomic<bool> begun{false};
  std::atomic<bool> mayFinish{false};
};
inline SlowDestruction g_slowDestruction;

class SlowThing : public TestThing {
 public:
  ~SlowThing() override {
    g_slowDestruction.begun = true;
    while (!g_slowDestruction.mayFinish) std::this_thread::yield();
  }
  static const atl::ComMapEntry* GetComMap() {
    static constexpr atl::ComMapEntry map[] = {
        atl::ComInterface<SlowThing, ITestValue>(IID_ITestValue),
        atl::kComMapEnd,
    };
    return map;
  }
};

// An outer object that aggregates a TestThing and answers ITestValue (and
// ITestOther) through it; it records what it was asked.
class Outer final : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    ++queries;
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown) {
      *out = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    if (inner != nullptr) return inner->QueryInterface(iid, out);
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // owned by the test

  IUnknown* inner = nullptr;  // the inner object's own unknown
  int refs = 1;
  int queries = 0;
};

}  // namespace atltest
