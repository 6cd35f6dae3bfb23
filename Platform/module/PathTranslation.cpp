/*
 * Converts drive-letter paths with backslashes to host paths and back. Towards the host, the text
 * becomes UTF-8 with forward slashes, the drive selects a starting folder, and the rest is matched
 * against the disk. The way back only rewrites text. Both directions build drive folders from
 * PlatformRoot(), so a round trip needs the same root in both calls.
 */
#include "Platform/module/PathTranslation.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "Platform/base/PlatformRoot.h"
#include "Platform/base/WideText.h"

namespace platform {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool EqualsAsciiNoCase8(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts keep UTF-8 bytes above 0x7F from turning negative where char is signed.
    if (AsciiUpper(static_cast<unsigned char>(a[i])) !=
        AsciiUpper(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The stored spelling of `name` in folder `dir`, compared without regard to
// ASCII case; empty when no entry matches.
std::string FindSpelling(const std::string& dir, std::string_view name) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return {};
  std::string found;
  while (dirent* e = ::readdir(d)) {
    if (EqualsAsciiNoCase8(e->d_name, name)) {
      // Copied before closedir, which invalidates the entry. If several names differ only in case,
      // the first one readdir returns wins.
      found = e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// `prefix` is a folder that needs no lookup (ends with '/', or is empty for a
// relative path); `rest` the components below it separated by '/'.
std::string ResolveCase(std::string prefix, std::string_view rest) {
  std::string exact = prefix + std::string(rest);
  // A spelling that exists as given wins over other case variants and costs no folder scan.
  if (rest.empty() || Exists(exact)) return exact;

  std::string out = prefix;
  bool resolving = true;  // false once a component has no spelling on disk
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t slash = rest.find('/', pos);
    if (slash == std::string_view::npos) slash = rest.size();
    std::string part(rest.substr(pos, slash - pos));
    if (resolving && !part.empty() && part != "." && part != ".." && !Exists(out + part)) {
      std::string spelling = FindSpelling(out, part);
      if (spelling.empty()) {
        // Nothing can exist below a missing folder, so later components are copied without a
        // lookup.
        resolving = false;
      } else {
        part = spelling;
      }
    }
    out += part;
    if (slash < rest.size()) out += '/';
    pos = slash + 1;
  }
  return out;
}

bool IsDriveLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

}  // namespace

std::string HostPathFromPlatform(std::u16string_view platformPath) {
  std::string path = WideToUtf8(platformPath);
  // Working on bytes is fine: UTF-8 never uses an ASCII byte inside a multi-byte character.
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (platformPath.size() >= 2 && IsDriveLetter(platformPath[0]) && platformPath[1] == u':') {
    char drive = static_cast<char>(AsciiUpper(platformPath[0]));
    std::string_view rest(path);
    // The letter and colon are ASCII, one byte each in UTF-8. Leading slashes go too, so "C:a" and
    // "C:\a" both start at the drive's folder.
    rest.remove_prefix(2);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    std::string prefix =
        drive == 'Z' ? std::string("/")
                     : PlatformRoot() + "/drive_" + static_cast<char>(drive - 'A' + 'a') + "/";
    return ResolveCase(prefix, rest);
  }
  if (!path.empty() && path.front() == '/') {
    std::string_view rest(path);
    rest.remove_prefix(1);
    return ResolveCase("/", rest);
  }
  return ResolveCase("", path);
}

ZNTWString PlatformPathFromHost(std::string_view hostPath) {
  // "<root>/drive_x" or "<root>/drive_x/..." is drive X.
  std::string drivePrefix = PlatformRoot() + "/drive_";
  std::string platform;
  size_t letterAt = drivePrefix.size();
  // The range stops at 'y' because Z stands for the host root; a drive_z folder therefore gets its
  // full path under "Z:\".
  if (hostPath.starts_with(drivePrefix) && hostPath.size() > letterAt &&
      hostPath[letterAt] >= 'a' && hostPath[letterAt] <= 'y' &&
      (hostPath.size() == letterAt + 1 || hostPath[letterAt + 1] == '/')) {
    platform += static_cast<char>(hostPath[letterAt] - 'a' + 'A');
    platform += ":\\";
    // A bare "<root>/drive_c" ends at its letter, so letterAt + 2 is one past its size; min keeps
    // remove_prefix in range and the result is "C:\".
    hostPath.remove_prefix(std::min(hostPath.size(), letterAt + 2));
  } else if (!hostPath.empty() && hostPath.front() == '/') {
    platform = "Z:\\";
    hostPath.remove_prefix(1);
  }
  for (char c : hostPath) platform += (c == '/') ? '\\' : c;
  return Utf8ToWide(platform);
}

}  // namespace platform
