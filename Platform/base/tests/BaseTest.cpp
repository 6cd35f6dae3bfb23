/*
 * Checks the scalar types, text conversion, performance counter, debug output, injected failures
 * and platform root against fixed expected values. Several tests change state that belongs to the
 * whole process: the variable ZNT_PLATFORM_ROOT, the manual counter, armed failures and captured
 * debug text. They put it back or use it up in their last steps, because later tests in the same
 * process read the same state.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/base/CoTaskMem.h"
#include "Platform/base/DebugOutput.h"
#include "Platform/base/FaultInjection.h"
#include "Platform/base/PerformanceCounter.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/base/WideText.h"
#include "Platform/base/WinError.h"

namespace {

TEST(BaseTypesTest, WidthsAreThoseOfThePlatform) {
  // Checked at compile time, so a wrong width stops the build before a test can run.
  static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4 && sizeof(DWORD) == 4);
  static_assert(sizeof(WCHAR) == 2 && sizeof(BOOL) == 4 && sizeof(HRESULT) == 4);
  static_assert(!std::is_same_v<ZNTLong, int32_t>);
  ZNTLong l = -7;
  EXPECT_EQ(static_cast<int32_t>(l), -7);
}

TEST(BaseTypesTest, HresultFromWin32) {
  // The last case has bits above the low 16. Only 0x5678 is kept, below 0x8007, which marks a
  // failure of the Win32 facility. Zero stays zero, so success does not turn into a failure code.
  struct Case {
    DWORD error;
    uint32_t expected;
  } cases[] = {
      {ERROR_SUCCESS, 0},
      {ERROR_ACCESS_DENIED, 0x80070005u},
      {ERROR_INVALID_HANDLE, 0x80070006u},
      {ERROR_PIPE_BUSY, 0x800700E7u},
      {0x12345678u, 0x80075678u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(c.error)), c.expected);
  }
  EXPECT_TRUE(FAILED(E_FAIL));
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
  EXPECT_EQ(static_cast<uint32_t>(E_OUTOFMEMORY), 0x8007000Eu);
  EXPECT_EQ(static_cast<uint32_t>(APOERR_FORMAT_NOT_SUPPORTED), 0x887D0003u);
}

TEST(BaseTypesTest, LastErrorIsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  // Starts at 1, so that a 0 afterwards can only come from the new thread's GetLastError.
  DWORD seenInOther = 1;
  // The thread sets an error of its own after reading, which would show up in the last check if
  // the two threads shared one value. The join makes seenInOther ready to read.
  std::thread([&] { seenInOther = GetLastError(); SetLastError(ERROR_PIPE_BUSY); }).join();
  EXPECT_EQ(seenInOther, 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(WideTextTest, Utf8RoundTripsAndReplacesMalformedInput) {
  // Each case runs in both directions. Together they cover sequences of one to four bytes; the
  // four-byte one needs a surrogate pair in UTF-16.
  struct Case {
    std::string utf8;
    std::u16string wide;
  } cases[] = {
      {"", u""},
      {"ApoOpMode:Music/Speakers", u"ApoOpMode:Music/Speakers"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x8E\xB5", u"\U0001F3B5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(platform::Utf8ToWide(c.utf8), c.wide);
    EXPECT_EQ(platform::WideToUtf8(c.wide), c.utf8);
  }
  // The literal is in two parts because a hex escape takes in every hex digit that follows, and b
  // is one.
  EXPECT_EQ(platform::Utf8ToWide("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(platform::Utf8ToWide("\xC3"), u"\uFFFD");      // truncated sequence
  // C0 is refused as the lead of an overlong form, then AF is refused as a continuation byte
  // without a lead, hence two replacements.
  EXPECT_EQ(platform::Utf8ToWide("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong
  // Built from a bare code unit, since a universal character name may not stand for a surrogate.
  EXPECT_EQ(platform::WideToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
}

TEST(WideTextTest, AsciiCaseFoldingOnly) {
  EXPECT_TRUE(platform::EqualsAsciiNoCase(u"KAPO3-Process Enable", u"kapo3-process enable"));
  // These two differ only in case, but they lie outside a to z and so stay unequal.
  EXPECT_FALSE(platform::EqualsAsciiNoCase(u"\u00E9", u"\u00C9"));
  EXPECT_FALSE(platform::EqualsAsciiNoCase(u"ab", u"abc"));
  EXPECT_EQ(platform::WideLength(u"abc"), 3u);
  EXPECT_EQ(platform::WideLength(nullptr), 0u);
}

TEST(PerformanceCounterTest, MonotonicAtTenMegahertz) {
  LARGE_INTEGER f{}, a{}, b{};
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  EXPECT_EQ(f.QuadPart, 10'000'000);
  ASSERT_TRUE(QueryPerformanceCounter(&a));
  ASSERT_TRUE(QueryPerformanceCounter(&b));
  // Equality is allowed: one tick is 100 ns, and both reads may fall within it.
  EXPECT_GE(b.QuadPart, a.QuadPart);
  EXPECT_FALSE(QueryPerformanceCounter(nullptr));
}

TEST(PerformanceCounterTest, ManualCounterAndInjectedFailures) {
  // At 10 MHz this count stands for three seconds.
  platform::SetManualPerformanceCounter(30'000'000);
  LARGE_INTEGER c{};
  ASSERT_TRUE(QueryPerformanceCounter(&c));
  EXPECT_EQ(c.QuadPart, 30'000'000);
  platform::ClearManualPerformanceCounter();

  // The argument is the number of calls that fail. After one failure the next call works again, so
  // no armed failure is left for later tests.
  platform::FailPerformanceCounter(1);
  EXPECT_FALSE(QueryPerformanceCounter(&c));
  EXPECT_TRUE(QueryPerformanceCounter(&c));
  platform::FailPerformanceFrequency(2);
  EXPECT_FALSE(QueryPerformanceFrequency(&c));
  EXPECT_FALSE(QueryPerformanceFrequency(&c));
  EXPECT_TRUE(QueryPerformanceFrequency(&c));
}

TEST(DebugOutputTest, CapturesTextForTests) {
  // Drops whatever earlier tests wrote, so that the comparison below sees this test's text alone.
  platform::TakeDebugOutput();
  OutputDebugStringW(u"Total ms: 1000\n");
  // Null adds nothing and does not disturb the text captured before it.
  OutputDebugStringW(nullptr);
  OutputDebugStringW(u"\u00E9");
  EXPECT_EQ(platform::TakeDebugOutput(), "Total ms: 1000\n\xC3\xA9");
  // Taking the text also empties the buffer.
  EXPECT_EQ(platform::TakeDebugOutput(), "");
}

TEST(FaultInjectionTest, CountedFailuresOfOnePoint) {
  {
    platform::ScopedFailure fail("CoTaskMemAlloc", 2);
    EXPECT_EQ(CoTaskMemAlloc(16), nullptr);
    EXPECT_EQ(CoTaskMemAlloc(16), nullptr);
    void* p = CoTaskMemAlloc(16);
    EXPECT_NE(p, nullptr);
    CoTaskMemFree(p);
    // Arms five failures that are not used up, so that the end of the scope has something to
    // disarm.
    platform::InjectFailure("CoTaskMemAlloc", 5);
  }
  void* p = CoTaskMemAlloc(0);  // disarmed by the scope's end
  EXPECT_NE(p, nullptr);
  CoTaskMemFree(p);
  CoTaskMemFree(nullptr);
  // Arming one point leaves the others alone. The query for CoTaskMemAlloc does not use up this
  // failure, so the clear that follows has one to remove.
  platform::InjectFailure("Other");
  EXPECT_FALSE(platform::ShouldFail("CoTaskMemAlloc"));
  platform::ClearInjectedFailures();
  EXPECT_FALSE(platform::ShouldFail("Other"));
}

TEST(PlatformRootTest, ProblemsNameTheRootAndTheRemedy) {
  const std::string root = platform::PlatformRoot();
  EXPECT_EQ(platform::PlatformRootProblem(), "");
  const std::string file = root + "/plain-file";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  const std::string closed = root + "/closed";
  ASSERT_TRUE(platform::MakeDirectories(closed));
  // Mode 0500 allows reading and searching but not writing, which is the one right this case takes
  // away.
  ASSERT_EQ(chmod(closed.c_str(), 0500), 0);
  const struct {
    std::string root;
    const char* problem;  // null: usable
    bool asRootToo;       // the superuser may write any folder
  } cases[] = {
      {root + "/fresh/below", nullptr, true},
      {file, "is no folder", true},
      {closed, "is not writable", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    if (!c.asRootToo && geteuid() == 0) continue;
    // The root is read from the environment on every call, so the change takes effect at once.
    setenv("ZNT_PLATFORM_ROOT", c.root.c_str(), 1);
    const std::string problem = platform::PlatformRootProblem();
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
      EXPECT_NE(problem.find(c.root), std::string::npos) << problem;
      EXPECT_NE(problem.find("ZNT_PLATFORM_ROOT"), std::string::npos) << problem;
    }
  }
  // Later tests build their paths from this variable, so the first root must be back before the
  // test ends.
  setenv("ZNT_PLATFORM_ROOT", root.c_str(), 1);
  chmod(closed.c_str(), 0700);
}

TEST(PlatformRootTest, ComesFromTheEnvironment) {
  const std::string root = platform::PlatformRoot();
  ASSERT_FALSE(root.empty());
  // The variable must be set before the test runs, as comparing a string with a null pointer is
  // undefined. It must also hold an absolute path without a trailing slash, the form in which
  // PlatformRoot returns it.
  EXPECT_EQ(root, std::getenv("ZNT_PLATFORM_ROOT"));
  const std::string tag = platform::RootTag();
  EXPECT_EQ(tag.size(), 16u);
  const std::string other = root + "/other";
  setenv("ZNT_PLATFORM_ROOT", other.c_str(), 1);
  EXPECT_EQ(platform::PlatformRoot(), other);
  EXPECT_NE(platform::RootTag(), tag);
  setenv("ZNT_PLATFORM_ROOT", root.c_str(), 1);
}

}  // namespace
