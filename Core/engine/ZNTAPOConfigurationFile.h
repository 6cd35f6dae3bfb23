// ZNTAPOConfigurationFile: one signed XML configuration file read for one APO
// location: the product-wide properties, the operating modes with their
// controls and chains, and the default mode key; and the searches for the
// mode of a key. Also the default file locations.
//
// The file is untrusted until its signature has been checked. It is read once,
// regular files only, and refused beyond the limits of XmlDocumentBounds.h
// before any parsing; the signature check then gets exactly the bytes that
// were parsed. The XML reader expands only the predefined entities and
// character references, and the walk here visits a fixed number of levels
// without recursion.
//
// The object has no lock. It is loaded on one thread and afterwards only
// read; a load must not overlap those reads.
#pragma once

#include <vector>

#include "Core/engine/ConfigLoadStatus.h"
#include "Core/engine/ZNTAPOModeKey.h"
#include "Core/engine/ZNTAPOOperatingMode.h"
#include "Core/settings/ZNTKVCValueList.h"
#include "Platform/base/WinTypes.h"
#include "Platform/shell/KnownFolders.h"

namespace tinyxml2 {
class XMLElement;
}

// APO locations: where in the platform's effect model the processing object
// sits, equal to the APO kind of the caller.
inline constexpr UINT32 kApoLocationPreBlue = 0;  // local effects
inline constexpr UINT32 kApoLocationSfx = 1;      // stream effects
inline constexpr UINT32 kApoLocationMfx = 2;      // mode effects
inline constexpr UINT32 kApoLocationEfx = 3;      // endpoint effects

// "PreBlue", "SFX", "MFX", "EFX"; any other location "Invalid APO location!".
const char* ApoLocationName(UINT32 apoLocation);

class ZNTAPOConfigurationFile {
 public:
  // Empty: no properties, no modes, default key invalid, selector mode 0.
  ZNTAPOConfigurationFile() = default;
  virtual ~ZNTAPOConfigurationFile() = default;

  // Reads the file at the platform path `path` for `apoLocation`, replacing
  // the properties and modes; selector mode 0 reads the modes without a
  // selector, 1 those with selector "dsp", any other value none. Whatever
  // was read stays in the object whatever the result. Results:
  //   ConfigLoaded           read; the signature verifies against a trusted certificate
  //   ConfigEmptyProperties  the last properties element has no child nodes
  //   ConfigModeWithoutKey   a mode after the last properties element has no valid key
  //   ConfigNotSigned        read, but the file carries no signature
  //   ConfigUnreadable       the file cannot be read or parsed, is no regular file, is
  //                          beyond the bounds of a configuration, its root is not
  //                          "znt_configuration" or has no children, it has no
  //                          properties element, or the signature check cannot read it
  //   ConfigUntrusted        read, but no trusted certificate verifies the signature
  virtual ConfigLoadStatus Load(const ZNTWString& path, UINT32 selectorMode, UINT32 apoLocation);

  // The references stay valid until the next load or destruction.
  virtual const std::vector<ZNTAPOOperatingMode>& GetOperatingModes() const { return modes_; }
  virtual const ZNTAPOModeKey& GetDefaultModeKey() const { return defaultKey_; }
  virtual const ZNTKVCValueList& GetProperties() const { return properties_; }

  // Copies every mode whose key equals `key` to out, in file order, so out
  // ends as the last match. True only when exactly one mode matched; out is
  // unchanged when none did.
  virtual bool FindModesByKey(const ZNTAPOModeKey& key, ZNTAPOOperatingMode& out) const;

  // The search while a capture object is present: the auto_mic modes, other
  // than key's own mode, whose speaker type equals key's; when there is none,
  // key's own mode. True only when that leaves exactly one mode, which out
  // then holds (with several candidates out holds the last one).
  virtual bool FindModesBySpeaker(const ZNTAPOModeKey& key, ZNTAPOOperatingMode& out) const;

  UINT32 GetSelectorMode() const { return selectorMode_; }

 private:
  ConfigLoadStatus LoadFile(const ZNTWString& path, UINT32 selectorMode, UINT32 apoLocation);
  ConfigLoadStatus ParseConfigurationRoot(const tinyxml2::XMLElement& root, UINT32 apoLocation);

  ZNTKVCValueList properties_;
  std::vector<ZNTAPOOperatingMode> modes_;
  ZNTAPOModeKey defaultKey_;
  UINT32 selectorMode_ = 0;
};

// The known folder's path with a backslash at its end; empty when the
// platform cannot give it.
ZNTWString GetKnownFolderPath(REFKNOWNFOLDERID folder);
// The ProgramData folder + "Orvell\APO" (no trailing backslash): the folder
// of the per-device preset files. Empty when the folder cannot be had.
ZNTWString GetDataFolderPath();
// The ProgramFiles folder + "Orvell\APO\znt_apo_config.xml": the default
// configuration file. Empty when the folder cannot be had.
ZNTWString GetConfigFilePath();
