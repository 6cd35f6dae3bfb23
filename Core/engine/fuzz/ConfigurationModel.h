// Helpers of the configuration fuzz targets: a text that describes all that
// a load read (the model), a writer that turns a model back into a
// configuration document, and the file the inputs are loaded from.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "Core/engine/ZNTAPOConfigurationFile.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/base/WideText.h"
#include "Platform/module/PathTranslation.h"

namespace znt::fuzz {

inline void Describe(std::string& out, const ZNTKVCValueList& list) {
  out += "{";
  for (const auto& [name, value] : list.values) {
    const std::string text = value.GetString();
    out += std::to_string(name.size()) + ":" + name + "=" + std::to_string(text.size()) + ":" +
           text + ";";
  }
  out += "}";
}

// Every field a load fills, in order.
inline std::string Describe(const ZNTAPOConfigurationFile& config, ConfigLoadStatus status) {
  std::string out = "status " + std::to_string(status) + " default " +
                    platform::WideToUtf8(config.GetDefaultModeKey().ToString()) + " properties ";
  Describe(out, config.GetProperties());
  for (const ZNTAPOOperatingMode& mode : config.GetOperatingModes()) {
    out += "\nmode " + platform::WideToUtf8(mode.GetModeKey().ToString()) +
           (mode.IsAutoMic() ? " auto_mic" : "") + " public ";
    Describe(out, mode.GetPublicControls());
    out += " private ";
    Describe(out, mode.GetPrivateControls());
    out += " all ";
    Describe(out, mode.GetAllControls());
    for (const ZNTAPOChainEntry& entry : mode.GetChainDefinition().GetEntries()) {
      out += "\n  chain " + std::to_string(entry.inputMask) + " " +
             std::to_string(entry.outputMask) + " " + std::to_string(entry.render);
      for (const ZNTAPOProcessEntry& p : entry.processes) {
        out += " [" + p.tech_id + "|" + p.instance_id + "|" + p.hook + "]";
      }
      Describe(out, entry.controls);
    }
  }
  return out;
}

// Text for an attribute value or element text: markup characters and every
// control character as references, so the reader gives back the same bytes.
inline std::string Escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        if (u < 0x20) {
          out += "&#" + std::to_string(u) + ";";
        } else {
          out += c;
        }
    }
  }
  return out;
}

inline std::string WriteControl(const std::string& name, const std::string& text,
                                const char* extra = "") {
  // A text of blanks only is no text for the reader; a CDATA section keeps it.
  const bool blank = text.find_first_not_of(" \t\n\r") == std::string::npos;
  return "<control name=\"" + Escape(name) + "\"" + extra + ">" +
         (blank ? "<![CDATA[" + text + "]]>" : Escape(text)) + "</control>";
}

inline std::string WriteControls(const ZNTKVCValueList& list, const char* extra = "") {
  std::string out;
  for (const auto& [name, value] : list.values) out += WriteControl(name, value.GetString(), extra);
  return out;
}

// A channel list that reads as `mask`; empty for all bits (the attribute is
// then left out).
inline std::string WriteChannels(UINT32 mask) {
  if (mask == kChannelClassAny) return "";
  std::string out = "none";
  if (mask & kChannelClassMono) out += ";Mono";
  if (mask & kChannelClassStereo) out += ";Stereo";
  if (mask & kChannelClassSurround51) out += ";5.1 Surround";
  return out;
}

// A document that a load with the same selector mode and location reads to
// the same model (status aside: it carries no signature).
inline std::string Write(const ZNTAPOConfigurationFile& config, UINT32 apoLocation) {
  std::string out = "<znt_configuration><properties><none/>" +
                    WriteControls(config.GetProperties()) + "</properties>";
  const std::string selector = config.GetSelectorMode() == 1 ? " selector=\"dsp\"" : "";
  for (const ZNTAPOOperatingMode& mode : config.GetOperatingModes()) {
    out += "<operating_mode" + selector + (mode.IsAutoMic() ? " auto_mic=\"true\"" : "") + ">";
    out += WriteControl(kOperatingModeControl, mode.GetModeKey().GetOperatingMode().GetString());
    out += WriteControl(kSpeakerTypeControl, mode.GetModeKey().GetSpeakerType().GetString());
    out += WriteControls(mode.GetPublicControls(), " public=\"true\"");
    out += WriteControls(mode.GetPrivateControls());
    const std::string chain = apoLocation == kApoLocationPreBlue ? "chain" : "chain_v2";
    for (const ZNTAPOChainEntry& entry : mode.GetChainDefinition().GetEntries()) {
      out += "<" + chain;
      if (apoLocation != kApoLocationPreBlue) {
        out += std::string(" position=\"") + ApoLocationName(apoLocation) + "\"";
      }
      if (entry.render == 0) out += " type=\"capture\"";
      if (const std::string in = WriteChannels(entry.inputMask); !in.empty()) {
        out += " input=\"" + in + "\"";
      }
      if (const std::string o = WriteChannels(entry.outputMask); !o.empty()) {
        out += " output=\"" + o + "\"";
      }
      out += ">";
      for (const ZNTAPOProcessEntry& p : entry.processes) {
        out += "<process tech_id=\"" + Escape(p.tech_id) + "\" instance_id=\"" +
               Escape(p.instance_id) + "\" hook=\"" + Escape(p.hook) + "\"/>";
      }
      out += WriteControls(entry.controls) + "</" + chain + ">";
    }
    out += "</operating_mode>";
  }
  return out + "</znt_configuration>";
}

// Writes `size` bytes to the file of platform path `path`, creating its folder.
inline bool WriteFile(const ZNTWString& path, const void* data, size_t size) {
  const std::string host = platform::HostPathFromPlatform(path);
  platform::MakeDirectories(host.substr(0, host.rfind('/')));
  std::FILE* file = std::fopen(host.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && ok;
}

}  // namespace znt::fuzz
