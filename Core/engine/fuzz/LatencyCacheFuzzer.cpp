// The cached latency as any process may have left it in the endpoint's
// product key: the file-stamp value and the latency value of any type and
// any bytes. The calculator gets no mode, so it can build no chain and every
// latency it gives comes from the cache (the modes count as loaded under the
// file's stamp as it is). Properties: a latency is taken only as it was
// stored: the stamp value (of any type, as the cache defines it) holds at
// most eight bytes that, padded with zeros, are the configuration file's
// stamp, the latency value is a REG_QWORD of at most eight bytes, and the
// latency is exactly those bytes padded with zeros; otherwise the result is
// false with latency 0; the values are left as they were either way.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Core/engine/ZNTAPOLatencyCalculator.h"
#include "Core/engine/fuzz/ConfigurationModel.h"
#include "Platform/registry/Registry.h"

namespace {

constexpr const WCHAR* kProductKey = u"Software\\ZNTFuzz\\Product";
const ZNTWString kConfig = u"C:\\ProgramData\\Fuzz\\latency.xml";

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

struct Stored {
  LSTATUS status = ERROR_FILE_NOT_FOUND;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

Stored Query(HKEY key, const ZNTWString& name) {
  Stored s;
  BYTE buffer[64];
  DWORD size = sizeof buffer;
  s.status = RegQueryValueExW(key, name.c_str(), nullptr, &s.type, buffer, &size);
  if (s.status == ERROR_SUCCESS) s.data.assign(buffer, buffer + size);
  return s;
}

bool SameStored(const Stored& a, const Stored& b) {
  return a.status == b.status && a.type == b.type && a.data == b.data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static bool written = znt::fuzz::WriteFile(kConfig, "<x/>", 4);
  if (!written) return 0;
  ZNTAPOEndpointInfo endpoint;
  endpoint.productKey = kProductKey;
  endpoint.configFile = kConfig;
  UINT64 stamp = 0;
  if (!GetFileTimeStamp(kConfig, stamp)) return 0;

  const uint8_t flags = data[0];
  const UINT32 location = flags & 3;
  const UINT32 rate = (flags & 4) != 0 ? 48000 : 44100;
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kProductKey);
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return 0;
  static const DWORD kTypes[] = {REG_QWORD, REG_QWORD, REG_BINARY, REG_DWORD, REG_SZ, REG_NONE};
  const ZNTWString idName = ZNTAPOLatencyCalculator::CacheIdValueName(location, rate);
  const ZNTWString latencyName = ZNTAPOLatencyCalculator::LatencyValueName(location, rate);
  size_t at = 1;
  for (const ZNTWString* name : {&idName, &latencyName}) {
    if (at >= size) break;
    const uint8_t pick = data[at++];
    if ((pick & 0x80) != 0) continue;  // no value
    std::vector<BYTE> bytes(data + at, data + std::min(size, at + pick % 13));
    at += bytes.size();
    // Often the file's own stamp, so that the latency value is looked at.
    if (name == &idName && (pick & 0x40) != 0) {
      bytes.resize(8);
      std::memcpy(bytes.data(), &stamp, 8);
    }
    RegSetValueExW(key, name->c_str(), 0, kTypes[(pick >> 3) % 6], bytes.data(),
                   static_cast<DWORD>(bytes.size()));
  }
  const Stored id = Query(key, idName);
  const Stored latency = Query(key, latencyName);

  ZNTAPOLatencyCalculator calculator;
  const bool hit = calculator.Calculate(endpoint, {}, location, rate, stamp);
  Require(calculator.GetBuiltChainCount() == 0, "no mode builds no chain");
  if (hit) {
    Require(id.status == ERROR_SUCCESS && id.data.size() <= 8, "the stamp fits eight bytes");
    UINT64 storedStamp = 0;
    if (!id.data.empty()) std::memcpy(&storedStamp, id.data.data(), id.data.size());
    Require(storedStamp == stamp, "the stamp is the file's");
    Require(latency.type == REG_QWORD && latency.data.size() <= 8,
            "the latency is a REG_QWORD of eight bytes at most");
    int64_t stored = 0;
    if (!latency.data.empty()) std::memcpy(&stored, latency.data.data(), latency.data.size());
    Require(calculator.GetLatency() == stored, "the latency is the value stored");
  } else {
    Require(calculator.GetLatency() == 0, "a miss without chains gives 0");
  }
  Require(SameStored(Query(key, idName), id) && SameStored(Query(key, latencyName), latency),
          "the cache is left as it was");
  RegCloseKey(key);
  return 0;
}
