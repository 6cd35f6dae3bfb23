// The tuned block as another process leaves it in shared memory: a mapping
// of any size that process chose, holding any count and any record bytes.
// Properties: Load reads exactly the records the count says and never more
// than the view holds (what it gives equals what the set's own reader gives
// for exactly those bytes, and a count beyond the view is refused with the
// set unchanged); Load leaves the block as it was; Store writes within the
// view and the capacity only (a set that does not fit leaves the block
// unchanged), its count is the records' size, and what it stored loads back
// equal.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Core/settings/ZNTPropertySetSharedMem.h"
#include "Core/settings/fuzz/FuzzSets.h"
#include "Platform/kernel/Kernel.h"

using znt::fuzz::Describe;
using znt::fuzz::Require;

namespace {

constexpr const WCHAR* kName = u"Local\\ZNTFuzzTunedBlock";
constexpr size_t kCountBytes = 4;

std::string ViewBytes(const void* view, size_t size) {
  return std::string(static_cast<const char*>(view), size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  znt::fuzz::Input input(data, size);
  const uint8_t flags = input.Byte();
  const bool merge = (flags & 1) != 0;
  const bool overwrite = (flags & 2) != 0;
  const bool addMissing = (flags & 4) != 0;
  // The size the other process gave the mapping: small ones often, any up to
  // the default size.
  DWORD blockSize = (flags & 8) != 0 ? 1 + input.Byte() % 64 : 1 + input.U16() % 0x10000;
  std::vector<unsigned char> contents = input.Rest();
  // Often a count that matches the bytes that follow, so records are read.
  if ((flags & 16) != 0 && contents.size() >= kCountBytes) {
    const auto count = static_cast<uint32_t>(contents.size() - kCountBytes);
    std::memcpy(contents.data(), &count, kCountBytes);
  }

  ZNTSharedMemory other;
  if (!other.Create(kName, blockSize, false)) return 0;
  void* otherView = other.MapView();
  if (otherView == nullptr) return 0;
  const size_t viewBytes = platform::ViewSize(otherView);
  if (!contents.empty()) std::memcpy(otherView, contents.data(), std::min(contents.size(), viewBytes));
  const std::string before = ViewBytes(otherView, viewBytes);

  ZNTPropertySetSharedMem block;
  if (!block.Open(kName, 0)) return 0;
  ZNTPropertySet set;
  znt::fuzz::Prefill(set);
  block.SetPropertySet(&set);
  const UINT32 loaded = block.Load(merge, overwrite, addMissing);

  // What the set's own reader makes of exactly the bytes the count names.
  ZNTPropertySet expected;
  znt::fuzz::Prefill(expected);
  UINT32 expectedCode = SHAREDPS_OK;
  uint32_t count = 0;
  if (viewBytes < kCountBytes) {
    expectedCode = SHAREDPS_E_REJECTED;
  } else {
    std::memcpy(&count, before.data(), kCountBytes);
    if (count > viewBytes - kCountBytes) {
      expectedCode = SHAREDPS_E_REJECTED;
    } else if (count > 0) {
      const std::vector<unsigned char> records(before.begin() + kCountBytes,
                                               before.begin() + kCountBytes + count);
      if (merge) {
        expected.DeserializeMerge(records, overwrite, addMissing);
      } else {
        expected.Clear();
        if (!expected.Deserialize(records)) expectedCode = SHAREDPS_E_REJECTED;
      }
    }
  }
  Require(loaded == expectedCode, "Load's result is that of the records the count names");
  Require(Describe(set) == Describe(expected), "Load reads exactly the records the count names");
  Require(ViewBytes(otherView, viewBytes) == before, "Load leaves the block as it was");

  // Store what was read; then it loads back equal.
  std::vector<unsigned char> records;
  set.Serialize(records);
  const UINT32 stored = block.Store();
  const size_t capacity = viewBytes < kCountBytes ? 0 : viewBytes - kCountBytes;
  if (records.size() > capacity) {
    Require(stored == SHAREDPS_E_TOO_LARGE, "a set beyond the view is too large");
    Require(ViewBytes(otherView, viewBytes) == before, "a refused Store leaves the block");
    return 0;
  }
  Require(stored == SHAREDPS_OK, "a set within the view is stored");
  const std::string after = ViewBytes(otherView, viewBytes);
  uint32_t storedCount = 0;
  std::memcpy(&storedCount, after.data(), kCountBytes);
  Require(storedCount == records.size(), "the count is the records' size");
  ZNTPropertySet again;
  block.SetPropertySet(&again);
  const UINT32 reloaded = block.Load(false, false, false);
  ZNTPropertySet reference;
  const bool complete = reference.Deserialize(records);
  Require(reloaded == (records.empty() || complete ? SHAREDPS_OK : SHAREDPS_E_REJECTED),
          "what was stored loads");
  if (!records.empty()) Require(Describe(again) == Describe(reference), "a stored set loads back");
  return 0;
}
