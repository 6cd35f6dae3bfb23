// The named controls of one effect instance of the processing library: their
// description records, as the library hands them out, and their current
// values.
//
// A control is either numeric (switch, level, number: it takes and gives a
// 32-bit number within its range and refuses texts) or a choice (it takes and
// gives one of its value names as text and refuses numbers). A level counts
// hundredths of its unit, which its record states with the scale 100.
//
// Threads: the description and the control calls come from the thread that
// configures the instance; Value and TakeChanged may be called from the
// real-time thread at the same time (values are atomics).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <vector>

#include <ZNTTechProcess.h>

#include "Platform/base/RealTime.h"
#include "Platform/base/WinTypes.h"

// Control type numbers written into the description records.
enum TechControlType : UINT32 {
  kTechControlSwitch = 1,  // 0 off, 1 on
  kTechControlLevel = 2,   // hundredths of the control's unit
  kTechControlChoice = 3,  // one of the value names
  kTechControlNumber = 5,  // a plain number
};

// Static description of one control. For a choice, minimum and maximum are
// ignored and initial is the index of the initial value name.
struct TechControlDef {
  const char* name;
  TechControlType type;
  INT32 minimum;
  INT32 maximum;
  INT32 initial;
  const char* const* valueNames;  // choices only
  UINT32 valueNameCount;
};

class TechControls {
 public:
  static constexpr size_t kMaxControls = 8;

  // `defs` must outlive the object (static tables).
  TechControls(const TechControlDef* defs, size_t count);
  TechControls(const TechControls&) = delete;
  TechControls& operator=(const TechControls&) = delete;

  // Points *out at the records (first word: minimum, second word: maximum,
  // both as 32-bit patterns); returns their count.
  INT32 GetControls(TechControlRecord** out);

  // False for an unknown or null name, a number out of range, a number for a
  // choice, a text for a numeric control or a text that is no value name.
  bool SetIntValue(const char* name, INT32 value);
  bool SetTextValue(const char* name, const char* text);
  // False for an unknown name and for the kind the control does not give.
  bool GetIntValue(const char* name, INT32* out) const;
  bool GetTextValue(const char* name, const char** out) const;

  // The value of control `index` (a choice gives its value-name index).
  INT32 Value(size_t index) const ZNT_REALTIME {
    return values_[index].load(std::memory_order_relaxed);
  }
  // True once after any value was set.
  bool TakeChanged() ZNT_REALTIME { return changed_.exchange(false, std::memory_order_acq_rel); }

 private:
  int Find(const char* name) const;
  void Store(size_t index, INT32 value);

  const TechControlDef* defs_;
  size_t count_;
  std::vector<TechControlRecord> records_;
  std::array<std::atomic<INT32>, kMaxControls> values_{};
  std::atomic<bool> changed_{true};
};
