// ZNT_TEST_THREADED
#include "Platform/base/ThreadLocale.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <thread>

namespace {

TEST(ThreadLocaleTest, EachThreadKeepsItsOwnValue) {
  EXPECT_EQ(GetThreadLocale(), LOCALE_EN_US);
  // Copied into a string, because a later setlocale call may overwrite the text it returned.
  const std::string cLocale = std::setlocale(LC_ALL, nullptr);

  // The module's registration sets the system default and restores the old.
  const LCID saved = GetThreadLocale();
  ASSERT_TRUE(SetThreadLocale(LOCALE_SYSTEM_DEFAULT));
  EXPECT_EQ(GetThreadLocale(), LOCALE_SYSTEM_DEFAULT);

  // Zero is LOCALE_NEUTRAL, which SetThreadLocale refuses, so a 0 left here means that the thread
  // did not store its value.
  LCID seenByOther = 0;
  LCID otherAfterSet = 0;
  std::thread other([&] {
    seenByOther = GetThreadLocale();
    SetThreadLocale(0x0407);  // German (Germany)
    otherAfterSet = GetThreadLocale();
  });
  // The join must come before the checks, which read what the other thread wrote.
  other.join();
  EXPECT_EQ(seenByOther, LOCALE_EN_US) << "a new thread starts with the default";
  EXPECT_EQ(otherAfterSet, 0x0407u);
  EXPECT_EQ(GetThreadLocale(), LOCALE_SYSTEM_DEFAULT) << "the other thread's value stays its own";

  ASSERT_TRUE(SetThreadLocale(saved));
  EXPECT_EQ(GetThreadLocale(), LOCALE_EN_US);
  EXPECT_EQ(std::setlocale(LC_ALL, nullptr), cLocale) << "the C library's locale is untouched";
}

TEST(ThreadLocaleTest, NeutralLocaleIsRefused) {
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(SetThreadLocale(LOCALE_NEUTRAL));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The refused call left the value alone. The default is expected because the test above puts the
  // saved locale back on this same thread.
  EXPECT_EQ(GetThreadLocale(), LOCALE_EN_US);
}

}  // namespace
