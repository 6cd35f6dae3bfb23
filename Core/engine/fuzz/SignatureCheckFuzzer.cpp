// Feeds arbitrary bytes to the configuration signature check as the content
// of a configuration file. Every input must give one of the four statuses.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Core/engine/XmlSignatureCheck.h"
#include "Platform/base/WideText.h"

namespace {

// One file in a private folder, rewritten for every input.
const std::string& InputPath() {
  static const std::string path = [] {
    char folder[] = "/tmp/znt-signature-fuzz-XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::abort();
    static std::string file = std::string(folder) + "/config.xml";
    static std::string dir = folder;
    std::atexit([] {
      ::unlink(file.c_str());
      ::rmdir(dir.c_str());
    });
    return file;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = InputPath();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  static const ZNTWString widePath = platform::Utf8ToWide(path);
  const XmlSignatureStatus status = CheckXmlSignature(widePath.c_str());
  if (status > XmlSignatureUntrusted) std::abort();
  return 0;
}
