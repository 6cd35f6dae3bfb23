// ZNTAPOLatencyCalculator: the common target latency of an endpoint's
// chains, the largest latency of every chain its configuration can build,
// with a cache in the endpoint's product key so that a later lock reads it
// instead of building chains again. The process manager makes one as a
// temporary of its format call, on that call's thread.
//
// The cached value belongs to one APO location (the configuration is read
// per location) and one stream rate (a chain's latency in time depends on
// the rate it processes at and on the resampling it does), and to the time
// stamp of the configuration file. Under HKLM + product key, for location L
// and stream rate R:
//   "ZntApoCfgLatencyCacheId:L:R"  REG_QWORD  file stamp the value is for
//   "ZntApoCfgLatency:L:R"         REG_QWORD  the latency, units of 1e-8 s
// The values are shared by every object of the endpoint, in any process,
// without a lock. An entry belongs to the modes of one version of the file:
// it is read and written only under the stamp that the file had both before
// and after those modes were loaded, and only while the file still has it,
// so a manager whose file was replaced since its load neither takes the new
// file's value nor stores its old modes' value under the new stamp. A write
// clears the id first and sets it last, and a read takes the id before and
// after the latency, so a reader never pairs one stamp with another's value.
// A cached value outside 0..kMaxChainLatency (no chain has more) is a miss.
#pragma once

#include <vector>

#include "Core/engine/ZNTAPOEndpointInfo.h"
#include "Core/engine/ZNTAPOOperatingMode.h"
#include "Core/engine/ZNTLatency.h"
#include "Platform/base/WinTypes.h"

class ZNTAPOLatencyCalculator {
 public:
  ZNTAPOLatencyCalculator() = default;
  ZNTAPOLatencyCalculator(const ZNTAPOLatencyCalculator&) = delete;
  ZNTAPOLatencyCalculator& operator=(const ZNTAPOLatencyCalculator&) = delete;
  virtual ~ZNTAPOLatencyCalculator() = default;

  // Sets the latency for the chains of `modes` (the operating modes that the
  // configuration holds for APO location `location`) on `endpoint` with a
  // stream rate of `sampleRate` Hz. `configStamp` is the configuration
  // file's stamp under which `modes` were loaded (ConfigStampOfLoad), 0 when
  // it is not known. The value comes from the cache when the file still has
  // that stamp and the cache holds a plausible value for it, this location
  // and this rate; else every chain (every mode, each input and output
  // channel class) is built at that rate and the largest latency taken,
  // which is cached only while the file still has that stamp. An endpoint
  // without a product key, or a stamp of 0, has no cache. Results:
  //   true   a cache hit, or at least one chain was built
  //   false  no chain could be built; the latency is 0 and nothing is stored
  bool Calculate(const ZNTAPOEndpointInfo& endpoint, const std::vector<ZNTAPOOperatingMode>& modes,
                 UINT32 location, UINT32 sampleRate, UINT64 configStamp);

  // Units of 1e-8 s; 0 before Calculate.
  ZNTLatency GetLatency() const { return latency_; }
  // Chains the last Calculate built (0 on a cache hit).
  UINT32 GetBuiltChainCount() const { return builtChains_; }

  // The registry value names of the cache for a location and a stream rate.
  static ZNTWString CacheIdValueName(UINT32 location, UINT32 sampleRate);
  static ZNTWString LatencyValueName(UINT32 location, UINT32 sampleRate);

 private:
  ZNTLatency latency_ = 0;
  UINT32 builtChains_ = 0;
};

// The file's last-write time as a 64-bit FILETIME value (100-ns intervals),
// or its creation time when the last-write time is 0. False, with stamp
// untouched, when the file cannot be opened for reading or queried.
[[nodiscard]] bool GetFileTimeStamp(const ZNTWString& path, UINT64& stamp);

// The stamp that a configuration loaded from a file belongs to, from the
// file's stamps taken just before and just after the load: that stamp when
// both were read and are equal, else 0 (the file changed during the load, or
// has no stamp; such a load has no cache).
UINT64 ConfigStampOfLoad(bool readBefore, UINT64 before, bool readAfter, UINT64 after);
