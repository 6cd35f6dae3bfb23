#include "Core/engine/ZNTAPOConfigurationFile.h"

#include <tinyxml2.h>

#include <new>
#include <string>
#include <string_view>

#include "Core/engine/XmlDocumentBounds.h"
#include "Core/engine/XmlSignatureCheck.h"
#include "Core/settings/ZNTKVCNameList.h"
#include "Core/settings/ZNTValueText.h"
#include "Platform/base/CoTaskMem.h"
#include "Platform/file/LocalMemory.h"

using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

namespace {

// Element names and the values "true", "dsp" and "capture" are compared
// without regard to the case of ASCII letters.
bool EqualsNoCase(const char* a, std::string_view b) {
  if (a == nullptr) return false;
  size_t i = 0;
  for (; a[i] != '\0'; ++i) {
    if (i == b.size()) return false;
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return i == b.size();
}

bool IsNamed(const XMLElement& element, std::string_view name) {
  return EqualsNoCase(element.Name(), name);
}

// Attribute names are exact; an absent attribute reads as empty text.
std::string AttributeText(const XMLElement& element, const char* name) {
  const char* value = element.Attribute(name);
  return value != nullptr ? std::string(value) : std::string();
}

// Channel-class mask of a channel list: tokens separated by ';' or ',', each
// matched by substring (case counts) in the order Mono, Stereo, 5.1 Surround,
// Any; an unknown token adds nothing.
UINT32 ParseChannelList(std::string_view list) {
  UINT32 mask = 0;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of(";,", start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view token = list.substr(start, end - start);
    if (token.find("Mono") != std::string_view::npos) {
      mask |= kChannelClassMono;
    } else if (token.find("Stereo") != std::string_view::npos) {
      mask |= kChannelClassStereo;
    } else if (token.find("5.1 Surround") != std::string_view::npos) {
      mask |= kChannelClassSurround51;
    } else if (token.find("Any") != std::string_view::npos) {
      mask |= kChannelClassAny;
    }
    start = end + 1;
  }
  return mask;
}

// A control: a non-empty name attribute and a non-empty text, the value of
// the element's last child node, kept as a string.
bool ReadControl(const XMLElement& element, ZNTKVCValue& value) {
  const std::string name = AttributeText(element, "name");
  if (name.empty()) return false;
  const XMLNode* last = element.LastChild();
  const char* text = last != nullptr ? last->Value() : nullptr;
  ZNTWString wide;
  if (text == nullptr || !NarrowToWide(text, wide)) return false;
  value.name = name;
  value.SetWString(wide);
  return true;
}

// Stores a control under its name; a later one of the same name replaces it.
void Store(ZNTKVCValueList& list, const ZNTKVCValue& value) { list.values[value.name] = value; }

bool ReadControlList(const XMLElement& element, ZNTKVCValueList& list) {
  list.values.clear();
  if (element.NoChildren()) return false;
  for (const XMLElement* child = element.FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    ZNTKVCValue value;
    if (IsNamed(*child, "control") && ReadControl(*child, value)) Store(list, value);
  }
  return true;
}

// A chain entry; stored by the caller only when it has a process.
ZNTAPOChainEntry ReadChain(const XMLElement& element) {
  ZNTAPOChainEntry entry;
  if (EqualsNoCase(AttributeText(element, "type").c_str(), "capture")) entry.render = 0;
  if (const std::string input = AttributeText(element, "input"); !input.empty()) {
    entry.inputMask = ParseChannelList(input);
  }
  if (const std::string output = AttributeText(element, "output"); !output.empty()) {
    entry.outputMask = ParseChannelList(output);
  }
  for (const XMLElement* child = element.FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    if (IsNamed(*child, "process")) {
      ZNTAPOProcessEntry process{AttributeText(*child, "tech_id"),
                                 AttributeText(*child, "instance_id"),
                                 AttributeText(*child, "hook")};
      if (!process.tech_id.empty()) entry.processes.push_back(std::move(process));
    } else if (IsNamed(*child, "control")) {
      ZNTKVCValue value;
      if (ReadControl(*child, value)) Store(entry.controls, value);
    }
  }
  return entry;
}

// Fills `mode` from an operating_mode element; true when its key is valid.
bool ReadOperatingMode(const XMLElement& element, ZNTAPOOperatingMode& mode, UINT32 apoLocation) {
  if (element.NoChildren()) return false;
  const char* locationName = ApoLocationName(apoLocation);
  for (const XMLElement* child = element.FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    if (IsNamed(*child, "control")) {
      ZNTKVCValue value;
      if (!ReadControl(*child, value)) continue;
      const bool isPublic = EqualsNoCase(AttributeText(*child, "public").c_str(), "true");
      Store(isPublic ? mode.GetPublicControls() : mode.GetPrivateControls(), value);
      continue;
    }
    bool isChain = false;
    if (apoLocation == kApoLocationPreBlue) {
      isChain = IsNamed(*child, "chain");
    } else if (IsNamed(*child, "chain_v2")) {
      const std::string position = AttributeText(*child, "position");
      isChain = !position.empty() && position == locationName;
    }
    if (!isChain) continue;
    ZNTAPOChainEntry entry = ReadChain(*child);
    if (!entry.processes.empty()) mode.GetChainDefinition().Append(std::move(entry));
  }

  const bool valid = mode.GetModeKey().SetFromList(mode.GetPrivateControls());
  ZNTKVCNameList keyNames;
  keyNames.push_back(kOperatingModeControl);
  keyNames.push_back(kSpeakerTypeControl);
  mode.GetPrivateControls().RemoveNames(keyNames);
  mode.GetAllControls() = mode.GetPublicControls();
  mode.GetAllControls().Merge(mode.GetPrivateControls(), ZNTKVCValueList::kMergeUpdateAndAdd);
  return valid;
}

// The node after `node` in document order, or null at the end. No recursion:
// the depth is the document's.
XMLNode* NextInDocument(XMLNode* node) {
  if (node->FirstChild() != nullptr) return node->FirstChild();
  while (node != nullptr && node->NextSibling() == nullptr) node = node->Parent();
  return node != nullptr ? node->NextSibling() : nullptr;
}

// Removes every text node whose text is only blanks (space, tab, line feed,
// carriage return). The XML reader drops such a text when it is written
// literally but keeps it when a blank is written as a character reference
// ("&#x20;"); the signature sees both forms as the same text, so the reader
// must read them alike too.
void DropBlankTexts(tinyxml2::XMLDocument& document) {
  XMLNode* node = document.FirstChild();
  while (node != nullptr) {
    XMLNode* next = NextInDocument(node);
    if (const tinyxml2::XMLText* text = node->ToText(); text != nullptr && !text->CData()) {
      const std::string_view value = text->Value() != nullptr ? text->Value() : "";
      if (value.find_first_not_of(" \t\n\r") == std::string_view::npos) {
        node->Parent()->DeleteChild(node);
      }
    }
    node = next;
  }
}

}  // namespace

const char* ApoLocationName(UINT32 apoLocation) {
  switch (apoLocation) {
    case kApoLocationPreBlue: return "PreBlue";
    case kApoLocationSfx: return "SFX";
    case kApoLocationMfx: return "MFX";
    case kApoLocationEfx: return "EFX";
    default: return "Invalid APO location!";
  }
}

ConfigLoadStatus ZNTAPOConfigurationFile::Load(const ZNTWString& path, UINT32 selectorMode,
                                               UINT32 apoLocation) {
  try {
    return LoadFile(path, selectorMode, apoLocation);
  } catch (const std::bad_alloc&) {
    return ConfigUnreadable;
  }
}

ConfigLoadStatus ZNTAPOConfigurationFile::LoadFile(const ZNTWString& path, UINT32 selectorMode,
                                                   UINT32 apoLocation) {
  selectorMode_ = selectorMode;
  properties_.values.clear();
  modes_.clear();

  // A path with a code unit above 255 has no narrow form and opens nothing.
  std::string narrowPath;
  if (!WideToNarrow(path.c_str(), narrowPath)) return ConfigUnreadable;

  // The file is read once: the reader and the signature check both work on
  // these bytes, so what is checked is what is read.
  BYTE* buffer = nullptr;
  DWORD size = 0;
  if (FAILED(ReadWholeFile(path.c_str(), &buffer, &size))) return ConfigUnreadable;
  const LocalBuffer owned(buffer);
  if (size == 0 || !IsWithinDocumentBounds(buffer, size)) return ConfigUnreadable;

  ConfigLoadStatus result;
  {
    tinyxml2::XMLDocument document(/*processEntities=*/true);
    if (document.Parse(reinterpret_cast<const char*>(buffer), size) != tinyxml2::XML_SUCCESS) {
      return ConfigUnreadable;
    }
    DropBlankTexts(document);
    const XMLElement* root = document.FirstChildElement();
    if (root == nullptr || root->NoChildren() || !IsNamed(*root, "znt_configuration")) {
      return ConfigUnreadable;
    }
    result = ParseConfigurationRoot(*root, apoLocation);
  }
  if (result != ConfigLoaded) return result;
  return GetCachedSignatureStatus(path, buffer, size);
}

ConfigLoadStatus ZNTAPOConfigurationFile::ParseConfigurationRoot(const XMLElement& root,
                                                                 UINT32 apoLocation) {
  ConfigLoadStatus result = ConfigUnreadable;
  modes_.reserve(modes_.size() + 20);
  for (const XMLElement* child = root.FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    if (IsNamed(*child, "properties")) {
      ReadControlList(*child, properties_);
      result = child->NoChildren() ? ConfigEmptyProperties : ConfigLoaded;
    } else if (IsNamed(*child, "operating_mode")) {
      const std::string selector = AttributeText(*child, "selector");
      const bool wanted = selector.empty() ? selectorMode_ == 0
                                           : selectorMode_ == 1 && EqualsNoCase(selector.c_str(), "dsp");
      if (!wanted) continue;
      ZNTAPOOperatingMode mode;
      mode.SetAutoMic(EqualsNoCase(AttributeText(*child, "auto_mic").c_str(), "true"));
      if (ReadOperatingMode(*child, mode, apoLocation)) {
        modes_.push_back(std::move(mode));
      } else {
        result = ConfigModeWithoutKey;
      }
    }
  }
  if (result != ConfigLoaded) return result;

  if (!defaultKey_.SetFromList(properties_) && !modes_.empty()) {
    defaultKey_ = modes_.front().GetModeKey();
  }
  return ConfigLoaded;
}

bool ZNTAPOConfigurationFile::FindModesByKey(const ZNTAPOModeKey& key,
                                             ZNTAPOOperatingMode& out) const {
  int matches = 0;
  for (const ZNTAPOOperatingMode& mode : modes_) {
    if (mode.GetModeKey() == key) {
      out = mode;
      ++matches;
    }
  }
  return matches == 1;
}

bool ZNTAPOConfigurationFile::FindModesBySpeaker(const ZNTAPOModeKey& key,
                                                 ZNTAPOOperatingMode& out) const {
  const std::string speaker = key.GetSpeakerType().GetString();
  const ZNTAPOOperatingMode* exact = nullptr;
  int candidates = 0;
  for (const ZNTAPOOperatingMode& mode : modes_) {
    if (mode.GetModeKey() == key) {
      exact = &mode;
    } else if (mode.IsAutoMic() && mode.GetModeKey().GetSpeakerType().GetString() == speaker) {
      out = mode;
      ++candidates;
    }
  }
  if (candidates == 0 && exact != nullptr) {
    out = *exact;
    candidates = 1;
  }
  return candidates == 1;
}

ZNTWString GetKnownFolderPath(REFKNOWNFOLDERID folder) {
  PWSTR buffer = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(folder, 0, nullptr, &buffer);
  ZNTWString path;
  if (SUCCEEDED(hr) && buffer != nullptr) path = buffer;
  CoTaskMemFree(buffer);
  if (FAILED(hr)) return {};
  if (path.empty() || path.back() != u'\\') path += u'\\';
  return path;
}

ZNTWString GetDataFolderPath() {
  ZNTWString folder = GetKnownFolderPath(FOLDERID_ProgramData);
  if (folder.empty()) return {};
  return folder + u"Orvell\\APO";
}

ZNTWString GetConfigFilePath() {
  ZNTWString folder = GetKnownFolderPath(FOLDERID_ProgramFiles);
  if (folder.empty()) return {};
  return folder + u"Orvell\\APO\\znt_apo_config.xml";
}
