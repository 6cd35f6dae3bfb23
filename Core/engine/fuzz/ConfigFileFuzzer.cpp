// Loads arbitrary bytes as a configuration file, for both chain forms and
// both mode families, and runs the searches over whatever was read. The
// bytes go to one fixed file below the platform root, so the signature check
// (which remembers each path) runs at most once per process.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Core/engine/ZNTAPOConfigurationFile.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/module/PathTranslation.h"

namespace {

const ZNTWString kPath = u"C:\\ProgramData\\Fuzz\\config.xml";

const std::string& HostPath() {
  static const std::string host = [] {
    std::string path = platform::HostPathFromPlatform(kPath);
    platform::MakeDirectories(path.substr(0, path.rfind('/')));
    return path;
  }();
  return host;
}

void Search(const ZNTAPOConfigurationFile& config) {
  ZNTAPOOperatingMode found;
  (void)config.FindModesByKey(config.GetDefaultModeKey(), found);
  (void)config.FindModesBySpeaker(config.GetDefaultModeKey(), found);
  for (const ZNTAPOOperatingMode& mode : config.GetOperatingModes()) {
    (void)config.FindModesBySpeaker(mode.GetModeKey(), found);
    (void)mode.GetModeKey().ToString();
    ZNTAPOChainEntry entry;
    for (UINT32 mask : {kChannelClassMono, kChannelClassStereo, kChannelClassSurround51}) {
      (void)mode.GetChainDefinition().Find(mask, kChannelClassStereo, entry, true);
      (void)mode.GetChainDefinition().Find(kChannelClassStereo, mask, entry, false);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen(HostPath().c_str(), "wb");
  if (file == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, file);
  std::fclose(file);

  ZNTAPOConfigurationFile config;
  (void)config.Load(kPath, 0, kApoLocationPreBlue);
  Search(config);
  (void)config.Load(kPath, 1, kApoLocationSfx);
  Search(config);
  return 0;
}
