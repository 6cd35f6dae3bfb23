// ZNTAPOEndpointInfo: the description of one audio endpoint: its device, its
// endpoint GUID, whether it renders or captures, the product key (the
// registry key below HKEY_LOCAL_MACHINE that holds the endpoint's own
// settings), the XML configuration file that applies to it and a
// description text.
//
// Load fills a description from the endpoint's Properties and FxProperties
// keys below the MMDevices tree, then from an alternate key the Properties
// key may name, then from the built-in defaults; a render endpoint whose
// configuration file is still the default takes a per-device preset file of
// the data folder when one exists.
//
// A description has no lock: it is filled on one thread and afterwards only
// read and copied. The destructor releases the device and does not block.
#pragma once

#include "Core/engine/GuidText.h"
#include "Platform/com/ComPtr.h"
#include "Platform/mmdevice/MMDevice.h"

class ZNTAPOEndpointInfo {
 public:
  // No device, everything empty and unset, isRender true.
  ZNTAPOEndpointInfo() = default;
  // A new empty description, then assignment.
  ZNTAPOEndpointInfo(const ZNTAPOEndpointInfo& other);
  // Clear, then copies the device (one more reference), endpointGuid,
  // description, productKey, configFile, descriptionPrefix,
  // deviceDescription, both effect class ids and isRender; alternateKey and
  // subsystemId belong to the Load that found them and are not copied.
  // Assigning a description to itself changes nothing.
  ZNTAPOEndpointInfo& operator=(const ZNTAPOEndpointInfo& other);
  virtual ~ZNTAPOEndpointInfo() = default;

  // Releases the device, unsets the GUIDs, empties every text (alternateKey
  // and subsystemId included) and sets isRender to true.
  virtual void Clear();
  // Clear, keeps device (one more reference) and isRender, then Load.
  virtual bool Set(IMMDevice* device, bool isRender);

  // Fills the description from `device` and `isRender`; run on a cleared
  // description. True when at least one of the endpoint's keys (Properties,
  // FxProperties, the alternate key) was read. False without a device
  // (nothing changes) or when none of the keys opens. A key that opens but
  // whose values cannot all be read ends Load at once with the result so
  // far: no defaults, no preset, no product key created.
  bool Load();
  // The 8 hex digits that follow "SUBSYS_" in the first text property of the
  // device (in store order) that holds them, upper-cased; fewer when the
  // text ends sooner. Found once and kept. Empty without a device, when the
  // store cannot be read, or when no property holds such an id: a text with
  // anything but hex digits after "SUBSYS_" is no id.
  ZNTWString GetSubsystemId();
  // The data folder + "\presets_" + subsystem id + ("_81" when an effect
  // class id is set) + ".xml"; empty without a subsystem id.
  ZNTWString GetPresetFilePath();

  ComPtr<IMMDevice> device;        // the endpoint's device
  GuidText endpointGuid;           // from the device id
  bool isRender = true;            // render endpoint; capture when false
  ZNTWString alternateKey;         // HKLM path named by the Properties key; Load's second source
  ZNTWString description;          // descriptionPrefix + " " + deviceDescription
  ZNTWString productKey;           // HKLM path of the endpoint's own key
  ZNTWString configFile;           // full path of the XML configuration file
  ZNTWString subsystemId;          // GetSubsystemId's result, kept once found
  ZNTWString descriptionPrefix;    // property PKEY_ZNT_DescriptionPrefix
  ZNTWString deviceDescription;    // property PKEY_Device_DeviceDesc
  GuidText modeEffectClsid;        // PKEY_FX_ModeEffectClsid of FxProperties
  GuidText endpointEffectClsid;    // PKEY_FX_EndpointEffectClsid of FxProperties
};
