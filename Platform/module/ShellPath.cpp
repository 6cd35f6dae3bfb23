/*
 * Shortens or extends a path inside the caller's buffer by moving its NUL, and checks existence by
 * running stat on the translated host path.
 */
#include "Platform/module/ShellPath.h"

#include <sys/stat.h>

#include "Platform/base/WideText.h"
#include "Platform/module/PathTranslation.h"

BOOL PathRemoveFileSpecW(LPWSTR path) {
  if (path == nullptr || path[0] == u'\0') return FALSE;
  size_t length = platform::WideLength(path);
  bool drive = length >= 2 && path[1] == u':';

  // length means no backslash was found, since a real index is always smaller.
  size_t lastSlash = length;
  for (size_t i = 0; i < length; ++i) {
    if (path[i] == u'\\') lastSlash = i;
  }

  size_t keep;
  if (lastSlash == length) {
    keep = drive ? 2 : 0;  // "C:name" keeps "C:"; a bare name goes
  } else if (lastSlash == 0) {
    keep = 1;  // "\name" keeps the root "\"
  } else if (drive && lastSlash == 2) {
    keep = 3;  // "C:\name" keeps the root "C:\"
  } else {
    keep = lastSlash;
  }
  // For "C:\" both keep and length are 3, so nothing is cut.
  if (keep >= length) return FALSE;
  path[keep] = u'\0';
  return TRUE;
}

LPWSTR PathAddBackslashW(LPWSTR path) {
  if (path == nullptr) return nullptr;
  size_t length = platform::WideLength(path);
  if (length == 0 || path[length - 1] == u'\\') return path + length;
  // Room for the backslash and the NUL: with MAX_PATH at 260, length 258 still fits and 259 does
  // not.
  if (length + 2 > static_cast<size_t>(MAX_PATH)) return nullptr;
  path[length] = u'\\';
  path[length + 1] = u'\0';
  return path + length + 1;
}

BOOL PathFileExistsW(LPCWSTR path) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat st;
  if (::stat(platform::HostPathFromPlatform(path).c_str(), &st) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}
