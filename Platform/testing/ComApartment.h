// Test support: COM apartments for tests that play the audio engine, whose
// threads are in the multithreaded apartment. CoCreateInstance answers
// CO_E_NOTINITIALIZED on a thread that never initialised COM while no thread
// of the process is in that apartment, as on the platform, so a test (or a
// child role) that creates objects from its own threads enters it first.
#pragma once

#include <gtest/gtest.h>

#include "Platform/com/Com.h"

namespace znt::testing {

// The calling thread in an apartment (multithreaded by default) for the
// life of the object; balanced in the destructor when the entry succeeded.
class ScopedComApartment {
 public:
  explicit ScopedComApartment(DWORD model = COINIT_MULTITHREADED)
      : result_(CoInitializeEx(nullptr, model)) {}
  ~ScopedComApartment() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ScopedComApartment(const ScopedComApartment&) = delete;
  ScopedComApartment& operator=(const ScopedComApartment&) = delete;
  HRESULT result() const { return result_; }

 private:
  const HRESULT result_;
};

// The test thread in the multithreaded apartment for every test of a binary,
// as the engine's thread is: a file registers it once with
//   const auto* const kApartment =
//       ::testing::AddGlobalTestEnvironment(new znt::testing::EngineApartment);
class EngineApartment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }
};

}  // namespace znt::testing
