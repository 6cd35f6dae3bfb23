// Loads arbitrary bytes as a configuration file, for both chain forms and
// both mode families, and runs the searches over whatever was read. Property:
// whatever reads through (the signature stage was reached) is written back
// as a document of its own, which must read to the same model; a model that
// cannot be written within the bounds of a configuration is skipped.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Core/engine/XmlDocumentBounds.h"
#include "Core/engine/ZNTAPOConfigurationFile.h"
#include "Core/engine/fuzz/ConfigurationModel.h"

namespace {

const ZNTWString kPath = u"C:\\ProgramData\\Fuzz\\config.xml";
const ZNTWString kWrittenPath = u"C:\\ProgramData\\Fuzz\\written.xml";

void Search(const ZNTAPOConfigurationFile& config) {
  ZNTAPOOperatingMode found;
  (void)config.FindModesByKey(config.GetDefaultModeKey(), found);
  (void)config.FindModesBySpeaker(config.GetDefaultModeKey(), found);
  for (const ZNTAPOOperatingMode& mode : config.GetOperatingModes()) {
    (void)config.FindModesBySpeaker(mode.GetModeKey(), found);
    ZNTAPOChainEntry entry;
    for (UINT32 mask : {kChannelClassMono, kChannelClassStereo, kChannelClassSurround51}) {
      (void)mode.GetChainDefinition().Find(mask, kChannelClassStereo, entry, true);
      (void)mode.GetChainDefinition().Find(kChannelClassStereo, mask, entry, false);
    }
  }
}

bool ReadThrough(ConfigLoadStatus status) {
  return status == ConfigLoaded || status == ConfigNotSigned || status == ConfigUntrusted;
}

void CheckWrittenBack(const ZNTAPOConfigurationFile& config, UINT32 selector, UINT32 location) {
  const std::string written = znt::fuzz::Write(config, location);
  if (!IsWithinDocumentBounds(reinterpret_cast<const BYTE*>(written.data()), written.size())) {
    return;
  }
  if (!znt::fuzz::WriteFile(kWrittenPath, written.data(), written.size())) std::abort();
  ZNTAPOConfigurationFile again;
  const ConfigLoadStatus status = again.Load(kWrittenPath, selector, location);
  const std::string before = znt::fuzz::Describe(config, ConfigNotSigned);
  const std::string after = znt::fuzz::Describe(again, status);
  if (before != after) {
    std::fprintf(stderr, "written back:\n%s\nread:\n%s\nagain:\n%s\n", written.c_str(),
                 before.c_str(), after.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!znt::fuzz::WriteFile(kPath, data, size)) return 0;
  const UINT32 forms[][2] = {{0, kApoLocationPreBlue}, {1, kApoLocationSfx}};
  for (const auto& form : forms) {
    ZNTAPOConfigurationFile config;
    const ConfigLoadStatus status = config.Load(kPath, form[0], form[1]);
    Search(config);
    if (ReadThrough(status)) CheckWrittenBack(config, form[0], form[1]);
  }
  return 0;
}
