/*
 * Keeps one locale identifier per thread in a thread-local variable, so reads and writes need no
 * lock.
 */
#include "Platform/base/ThreadLocale.h"

namespace {

thread_local LCID t_locale = LOCALE_EN_US;

}  // namespace

LCID GetThreadLocale() { return t_locale; }

BOOL SetThreadLocale(LCID locale) {
  if (locale == LOCALE_NEUTRAL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  t_locale = locale;
  return TRUE;
}
