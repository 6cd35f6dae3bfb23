// The shell's path helpers on platform paths (backslash separated): drop the
// file part, append a backslash, test for existence. The first two work on
// the text only; PathFileExistsW looks the path up through the path
// translation (Platform/module/PathTranslation.h), ignoring ASCII case.
//
// Threads: any thread; no state.
#pragma once

#include "Platform/base/WinError.h"
#include "Platform/base/WinTypes.h"

// Removes the last component and the backslash before it, in place:
// "C:\a\b.dll" -> "C:\a", "C:\a\" -> "C:\a", "C:\a" -> "C:\". A root ("C:\",
// "\") stays as it is; a bare name becomes empty. TRUE when anything was
// removed; FALSE for null, empty text or a root.
BOOL PathRemoveFileSpecW(LPWSTR path);

// Appends "\" to a non-empty path that does not end with one. `path` is a
// buffer of at least MAX_PATH characters. Returns the position of the
// terminating NUL, or null (path unchanged) when the result would not fit in
// MAX_PATH characters with its NUL, or when path is null.
LPWSTR PathAddBackslashW(LPWSTR path);

// TRUE when a file or folder exists at the platform path; otherwise FALSE
// with last error ERROR_FILE_NOT_FOUND (ERROR_INVALID_PARAMETER for null).
BOOL PathFileExistsW(LPCWSTR path);
