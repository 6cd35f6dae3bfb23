/*
 * Converts wide text to UTF-8 and appends it to one mutex-guarded buffer, which a take empties; an
 * environment check made once decides whether stderr gets a copy too.
 */
#include "Platform/base/DebugOutput.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Platform/base/WideText.h"

namespace {
std::mutex& BufferMutex() {
  static std::mutex* m = new std::mutex;  // lives through static destruction
  return *m;
}
std::string& Buffer() {
  static std::string* b = new std::string;  // guarded by BufferMutex()
  return *b;
}
bool MirrorToStderr() {
  static const bool mirror = [] {
    const char* v = std::getenv("ZNT_DEBUG_OUTPUT");
    return v != nullptr && std::strcmp(v, "stderr") == 0;
  }();
  return mirror;
}
}  // namespace

void OutputDebugStringW(LPCWSTR text) {
  if (text == nullptr) return;
  const std::string utf8 = platform::WideToUtf8(std::u16string_view(text, platform::WideLength(text)));
  {
    // The conversion is done before locking, so the mutex covers just the append.
    std::lock_guard<std::mutex> lock(BufferMutex());
    Buffer() += utf8;
  }
  if (MirrorToStderr()) std::fputs(utf8.c_str(), stderr);
}

namespace platform {
std::string TakeDebugOutput() {
  std::lock_guard<std::mutex> lock(BufferMutex());
  std::string out;
  // The swap hands over the text and leaves the buffer empty under one lock.
  out.swap(Buffer());
  return out;
}
}  // namespace platform
