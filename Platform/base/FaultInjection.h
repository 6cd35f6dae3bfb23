// Failure injection for the layer's calls, so tests reach the system's
// failure paths (an allocation, a thread start, a mapping that fails).
// A fault point is named by the call it fails ("CoTaskMemAlloc"). Arming and
// checking are thread-safe; checking is one atomic load while nothing is
// armed, so it may sit on the real-time path.
#pragma once

#include <string_view>

namespace platform {

// The next `count` calls that check `point` fail; count 0 disarms it.
void InjectFailure(std::string_view point, int count = 1);
// Disarms every point.
void ClearInjectedFailures();
// True when `point` is armed; consumes one of its failures.
bool ShouldFail(std::string_view point);

// Arms a point for the life of the object.
class ScopedFailure {
 public:
  explicit ScopedFailure(std::string_view point, int count = 1) : point_(point) {
    InjectFailure(point, count);
  }
  ~ScopedFailure() { InjectFailure(point_, 0); }
  ScopedFailure(const ScopedFailure&) = delete;
  ScopedFailure& operator=(const ScopedFailure&) = delete;

 private:
  std::string_view point_;
};

}  // namespace platform
