// The binary interface of the processing library: the two exports found by
// name, the call table through which an instance is reached, and the records
// passed across it (channel list, side-chain callback, control description).
// The library is a separate module built by others, so every layout here is
// fixed to the byte and checked below. Header only; no state. It stands on
// the C++ standard library alone, so both sides include it as it is.
//
// The call table is a plain struct of C function pointers rather than a C++
// class with virtual functions: the entry order is part of the contract and
// must not depend on how a compiler lays out a virtual table.
#pragma once

#include <cstddef>
#include <cstdint>

// The real-time entries of the interface (the side-chain callback, state
// transfer and processing) carry clang's non-blocking mark, the same one the
// system's real-time code carries, so that the analysis follows calls across
// the interface: the functions behind them must be real-time code too.
#if defined(__clang__) && defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::nonblocking)
#define ZNT_TECH_REALTIME [[clang::nonblocking]]
#endif
#endif
#ifndef ZNT_TECH_REALTIME
#define ZNT_TECH_REALTIME
#endif

// One channel of planar float audio in a singly linked list.
struct TechChannel {
  float* samples;   // frames of this channel
  uint32_t position;  // channel type; 7 marks the side-chain channel
  uint32_t padding;
  TechChannel* next;  // null for the last channel
};

// Side-chain exchange offered to an instance during Process. A sending
// instance fills the samples of a lone channel of position 7 and calls
// function; a receiving instance calls function to have them filled.
struct TechSidechainCallback {
  void (*function)(TechChannel* channel, uint32_t frames, void* context) ZNT_TECH_REALTIME;
  void* context;
};

// Description of one control, in an array with a stride of 48 bytes.
struct TechControlRecord {
  const char* name;
  uint32_t firstWord;
  uint32_t secondWord;
  uint8_t unused16[8];
  uint32_t valueNameCount;
  uint8_t unused28[4];
  const char* const* valueNames;  // valueNameCount texts, or null for none
  uint32_t type;
  float scale;
};

struct IZNTTechProcess;

// The 17 entries of an instance's call table, in table order. Every entry
// takes the instance first. Names and texts are NUL-terminated narrow text.
struct ZNTTechProcessTable {
  void (*reserved0)(IZNTTechProcess* self);
  void (*reserved1)(IZNTTechProcess* self);
  void (*reserved2)(IZNTTechProcess* self);
  void (*reserved3)(IZNTTechProcess* self);
  // Frames per block; 0 when the instance takes any block size.
  uint32_t (*GetBlockSize)(IZNTTechProcess* self);
  uint32_t (*GetLatency)(IZNTTechProcess* self);  // frames
  void (*reserved6)(IZNTTechProcess* self);
  // Points *out at the instance's control array; returns its count.
  int32_t (*GetControls)(IZNTTechProcess* self, TechControlRecord** out);
  // False for a control that takes no number.
  bool (*SetIntValue)(IZNTTechProcess* self, const char* control, int32_t value);
  bool (*SetTextValue)(IZNTTechProcess* self, const char* control, const char* text);
  bool (*GetIntValue)(IZNTTechProcess* self, const char* control, int32_t* out);
  // True only with a valid text in *out.
  bool (*GetTextValue)(IZNTTechProcess* self, const char* control, const char** out);
  void (*reserved12)(IZNTTechProcess* self);
  void (*reserved13)(IZNTTechProcess* self);
  // True when the instance took over other's state.
  // The real-time entries (CopyStateFrom, Process) are marked: the library's
  // functions behind them must be real-time code too.
  bool (*CopyStateFrom)(IZNTTechProcess* self, IZNTTechProcess* other) ZNT_TECH_REALTIME;
  bool (*Init)(IZNTTechProcess* self, uint32_t channels, uint32_t sampleRate);
  // In place: in and out are the same list. callback may be null.
  void (*Process)(IZNTTechProcess* self, TechChannel* in, TechChannel* out, uint32_t frames,
                  TechSidechainCallback* callback) ZNT_TECH_REALTIME;
};

// An instance: its first member points to its call table; the rest belongs
// to the library.
struct IZNTTechProcess {
  const ZNTTechProcessTable* table;
};

// The library's exports. Create returns a one-byte truth value: any byte
// other than 0 with a new instance in *out, 0 for a technology the library
// does not have. Destroy gives an instance back to the library that made it.
using ZNTTechCreateProcessFn = uint8_t (*)(const char* techId, IZNTTechProcess** out);
using ZNTTechDestroyProcessFn = void (*)(IZNTTechProcess* instance);

inline constexpr char kZNTTechCreateProcessName[] = "ZNTTechCreateProcess";
inline constexpr char kZNTTechDestroyProcessName[] = "ZNTTechDestroyProcess";

static_assert(sizeof(void*) == 8, "the library interface is laid out for 64-bit processes");

static_assert(sizeof(TechChannel) == 24);
static_assert(offsetof(TechChannel, samples) == 0);
static_assert(offsetof(TechChannel, position) == 8);
static_assert(offsetof(TechChannel, next) == 16);

static_assert(sizeof(TechSidechainCallback) == 16);
static_assert(offsetof(TechSidechainCallback, function) == 0);
static_assert(offsetof(TechSidechainCallback, context) == 8);

static_assert(sizeof(TechControlRecord) == 48);
static_assert(offsetof(TechControlRecord, name) == 0);
static_assert(offsetof(TechControlRecord, firstWord) == 8);
static_assert(offsetof(TechControlRecord, secondWord) == 12);
static_assert(offsetof(TechControlRecord, valueNameCount) == 24);
static_assert(offsetof(TechControlRecord, valueNames) == 32);
static_assert(offsetof(TechControlRecord, type) == 40);
static_assert(offsetof(TechControlRecord, scale) == 44);

static_assert(sizeof(ZNTTechProcessTable) == 17 * sizeof(void*));
static_assert(offsetof(ZNTTechProcessTable, GetBlockSize) == 4 * sizeof(void*));
static_assert(offsetof(ZNTTechProcessTable, GetLatency) == 5 * sizeof(void*));
static_assert(offsetof(ZNTTechProcessTable, GetControls) == 7 * sizeof(void*));
static_assert(offsetof(ZNTTechProcessTable, SetIntValue) == 8 * sizeof(void*));
static_assert(offsetof(ZNTTechProcessTable, SetTextValue) == 9 * sizeof(void*));
static_assert(offsetof(ZNTTechProcessTable, GetIntValue) == 10 * sizeof(void*));
static_assert(offsetof(ZNTTechProcessTable, GetTextValue) == 11 * sizeof(void*));
static_assert(offsetof(ZNTTechProcessTable, CopyStateFrom) == 14 * sizeof(void*));
static_assert(offsetof(ZNTTechProcessTable, Init) == 15 * sizeof(void*));
static_assert(offsetof(ZNTTechProcessTable, Process) == 16 * sizeof(void*));
static_assert(offsetof(IZNTTechProcess, table) == 0);
