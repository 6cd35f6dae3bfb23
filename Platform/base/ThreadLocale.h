// The thread locale: GetThreadLocale and SetThreadLocale, a locale
// identifier (LCID) kept per thread. It is a value only: it changes nothing
// of the C library's locale or of any text conversion of the layer. A new
// thread starts with the user default locale of this platform, English
// (United States).
//
// Threads: each thread reads and writes its own value.
#pragma once

#include "Platform/base/WinError.h"
#include "Platform/base/WinTypes.h"

constexpr LCID LOCALE_NEUTRAL = 0x0000;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
// English (United States): the locale every thread starts with.
constexpr LCID LOCALE_EN_US = 0x0409;

// The calling thread's locale.
LCID GetThreadLocale();

// Sets the calling thread's locale; the identifier is kept as given (the
// default-locale identifiers included). Results: TRUE; FALSE with
// ERROR_INVALID_PARAMETER for LOCALE_NEUTRAL, which names no locale.
BOOL SetThreadLocale(LCID locale);
