#include "Core/engine/ZNTAPOLatencyCalculator.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "Core/engine/ZNTAPOChainConfiguration.h"
#include "Core/engine/ZNTAPOProcessChain.h"
#include "Core/settings/ZNTSystemNames.h"
#include "Platform/base/Handle.h"
#include "Platform/file/File.h"
#include "Platform/registry/Registry.h"

namespace {

constexpr REGSAM kCacheAccess = KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY;  // 0x103
// Used for input and output alike, so each mode is tried in nine combinations.
constexpr UINT32 kChannelClasses[] = {kChannelClassMono, kChannelClassStereo,
                                      kChannelClassSurround51};

ZNTWString Decimal(UINT32 value) {
  const std::string text = std::to_string(value);
  return ZNTWString(text.begin(), text.end());
}

ZNTWString KeyedName(const WCHAR* base, UINT32 location, UINT32 sampleRate) {
  // Location 1 at 48000 Hz gives the base name followed by ":1:48000".
  return ZNTWString(base) + u":" + Decimal(location) + u":" + Decimal(sampleRate);
}

// Reads an 8-byte value; `value` keeps 0 where nothing was read. The type
// read is in *type (REG_NONE when the read failed).
bool ReadQword(HKEY key, const ZNTWString& name, UINT64& value, DWORD& type) {
  // Zeroed so that a shorter value, such as a DWORD, leaves the upper bytes 0. The read still
  // succeeds then, and the caller has to check the type.
  BYTE data[8] = {};
  DWORD size = sizeof(data);
  type = REG_NONE;
  const bool read = RegQueryValueExW(key, name.c_str(), nullptr, &type, data, &size) == ERROR_SUCCESS;
  // A failed query, for instance of a value longer than eight bytes, may already have written the
  // type.
  if (!read) type = REG_NONE;
  std::memcpy(&value, data, sizeof(value));
  return read;
}

void WriteQword(HKEY key, const ZNTWString& name, UINT64 value) {
  BYTE data[8];
  std::memcpy(data, &value, sizeof(data));
  (void)RegSetValueExW(key, name.c_str(), 0, REG_QWORD, data, sizeof(data));
}

}  // namespace

ZNTWString ZNTAPOLatencyCalculator::CacheIdValueName(UINT32 location, UINT32 sampleRate) {
  return KeyedName(znt_names::kLatencyCacheIdValue, location, sampleRate);
}

ZNTWString ZNTAPOLatencyCalculator::LatencyValueName(UINT32 location, UINT32 sampleRate) {
  return KeyedName(znt_names::kLatencyValue, location, sampleRate);
}

bool ZNTAPOLatencyCalculator::Calculate(const ZNTAPOEndpointInfo& endpoint,
                                        const std::vector<ZNTAPOOperatingMode>& modes,
                                        UINT32 location, UINT32 sampleRate, UINT64 configStamp) {
  latency_ = 0;
  builtChains_ = 0;

  // An empty product key would open HKLM itself: no cache then. Nor without
  // the stamp of the loaded modes.
  HKEY key = nullptr;
  if (configStamp != 0 && !endpoint.productKey.empty() &&
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, endpoint.productKey.c_str(), 0, kCacheAccess, &key) !=
          ERROR_SUCCESS) {
    key = nullptr;
  }
  const ZNTWString idName = CacheIdValueName(location, sampleRate);
  const ZNTWString latencyName = LatencyValueName(location, sampleRate);
  // The cache is the file's as it is now; the modes are the file's as it was
  // loaded. Only while the two agree does an entry belong to these modes.
  const auto fileUnchanged = [&] {
    UINT64 now = 0;
    return GetFileTimeStamp(endpoint.configFile, now) && now == configStamp;
  };
  if (key != nullptr && !fileUnchanged()) {
    RegCloseKey(key);
    key = nullptr;
  }

  if (key != nullptr) {
    UINT64 id = 0;
    UINT64 idAfter = 0;
    UINT64 cached = 0;
    DWORD type = REG_NONE;
    DWORD idType = REG_NONE;
    (void)ReadQword(key, idName, id, idType);
    const bool read = id == configStamp && ReadQword(key, latencyName, cached, type) && type == REG_QWORD;
    (void)ReadQword(key, idName, idAfter, idType);
    // A value no chain can have is registry input gone wrong: a miss.
    const auto value = static_cast<ZNTLatency>(cached);
    if (read && idAfter == configStamp && value >= 0 && value <= kMaxChainLatency) {
      latency_ = value;
      RegCloseKey(key);
      return true;
    }
  }

  {
    ZNTAPOProcessChain chain;
    ZNTAPOChainConfiguration config;
    config.endpoint = endpoint;
    config.sampleRate = sampleRate;
    for (const ZNTAPOOperatingMode& mode : modes) {
      config.mode = mode;
      for (UINT32 in : kChannelClasses) {
        for (UINT32 out : kChannelClasses) {
          config.inMask = in;
          config.outMask = out;
          if (!chain.Build(config)) continue;
          ++builtChains_;
          // Rounded up, so that the longest chain converts back to its own
          // frame count and needs no padding, and the others are padded to it.
          const ZNTLatency candidate =
              chain.IsBypassed() ? FramesToLatencyRoundedUp(chain.GetLatencyFrames(), chain.GetStreamRate())
                                 : chain.GetOwnLatency();
          latency_ = std::max(latency_, candidate);
        }
      }
    }
  }

  // The id is cleared first and set last: a reader in between finds no
  // entry rather than this stamp with an earlier value.
  if (builtChains_ > 0 && key != nullptr && fileUnchanged()) {
    WriteQword(key, idName, 0);
    WriteQword(key, latencyName, static_cast<UINT64>(latency_));
    WriteQword(key, idName, configStamp);
  }
  if (key != nullptr) RegCloseKey(key);
  return builtChains_ > 0;
}

UINT64 ConfigStampOfLoad(bool readBefore, UINT64 before, bool readAfter, UINT64 after) {
  return readBefore && readAfter && before == after ? before : 0;
}

bool GetFileTimeStamp(const ZNTWString& path, UINT64& stamp) {
  // Sharing only reads makes the open fail while another process has the file open for writing;
  // Calculate then works with stamp 0 and passes over the cache.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool queried = GetFileInformationByHandle(file, &info) != FALSE;
  CloseHandle(file);
  if (!queried) return false;
  const auto value = [](const FILETIME& t) {
    // Widened before the shift, so no bits are lost: high 1 and low 2 give 0x100000002.
    return (UINT64{t.dwHighDateTime} << 32) | t.dwLowDateTime;
  };
  stamp = value(info.ftLastWriteTime);
  // A file system that keeps no write time reports 0, so the creation time stands in. If that is 0
  // too, the result is true with stamp 0.
  if (stamp == 0) stamp = value(info.ftCreationTime);
  return true;
}
