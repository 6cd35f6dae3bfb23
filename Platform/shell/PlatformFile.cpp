/*
 * Widens a narrow platform path byte by byte, translates it to a host path and opens that.
 */
#include "Platform/shell/PlatformFile.h"

#include <cerrno>
#include <string>

#include "Platform/module/PathTranslation.h"

namespace platform {

std::FILE* OpenPlatformFile(const char* narrowPath, const char* mode) {
  if (narrowPath == nullptr || narrowPath[0] == '\0' || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  std::u16string wide;
  for (const char* p = narrowPath; *p != '\0'; ++p) {
    // Without the unsigned char step, a signed char 0xE9 would sign-extend to 0xFFE9 instead of
    // 0x00E9.
    wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
  }
  return std::fopen(HostPathFromPlatform(wide).c_str(), mode);
}

}  // namespace platform
