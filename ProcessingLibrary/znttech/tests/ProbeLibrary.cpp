// A processing library for the tests of its users. Its technologies report
// what they were given and misbehave on purpose:
//   "Probe" (any block size) and "Probe 256" (blocks of 256 frames): double
//     every sample, count Process calls, keep the last call's frame count,
//     channel positions and whether a side-chain callback came, and log
//     every control call. Control "Level" takes numbers, "Name" takes texts;
//     other names are refused. Read back with GetIntValue ("ProcessCalls",
//     "LastFrames", "LastChannels", "CallbackGiven", "Level") and
//     GetTextValue ("Positions", "Log", "Name").
//     "LiveInstances" counts the library's instances not yet given back;
//     GetTextValue of "NullText" claims a text and gives null.
//   "Refuse Init": Init is false.
//   "No Controls" / "Negative Controls" / "Null Records": GetControls gives
//     0 / -1 / 2, with no records.
//   "Null Names": control records with a null name, a null value-name array
//     with a count of 2 and a value-name array with a null entry.
//   "ZNT AEC/NR": sends side-chain audio wrongly (two linked channels, a lone
//     channel of position 0, null samples, 0 frames, a null channel) and then
//     once rightly: a lone position-7 channel holding 1, 2, ... frames.
//   "ZNT KIRO+": asks for side-chain audio in the same wrong ways, with
//     channels filled with -1, and then once rightly; "Touched" counts the
//     wrong requests whose samples changed, "Received" is the sum of the
//     right one, rounded.
//   "Probe Block <n>": a "Probe" that reports blocks of n frames (any u32).
//   "Many Controls": GetControls gives one record and a count of 2^31 - 1.
//   "Many Value Names": one control record whose value-name count is
//     2^32 - 1 over an array of three names.
//   "Truth Two": a "Probe" whose creation is reported with the byte 2, a
//     truth value other than 1.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ProcessingLibrary/znttech/TechEffect.h"

namespace {

int g_liveInstances = 0;

constexpr const char* kProbeValueNames[] = {"One", "Two"};
constexpr TechControlDef kProbeControls[] = {
    {.name = "Level", .type = kTechControlLevel, .minimum = -100, .maximum = 100, .initial = 0,
     .valueNames = nullptr, .valueNameCount = 0},
    {.name = "Name", .type = kTechControlChoice, .minimum = 0, .maximum = 0, .initial = 0,
     .valueNames = kProbeValueNames, .valueNameCount = 2},
};

class Probe : public TechEffect {
 public:
  Probe(const char* kind, UINT32 blockFrames)
      : TechEffect(kProbeControls, std::size(kProbeControls)), kind_(kind), block_(blockFrames) {
    ++g_liveInstances;
  }
  ~Probe() override { --g_liveInstances; }

  const char* Kind() const ZNT_REALTIME override { return kind_; }
  UINT32 GetBlockSize() const override { return block_; }
  bool Init(UINT32 channels, UINT32 sampleRate) override {
    log_ += "Init(" + std::to_string(channels) + "," + std::to_string(sampleRate) + ");";
    return channels > 0;
  }

  bool SetIntValue(const char* name, INT32 value) override {
    log_ += std::string("SetInt(") + name + "," + std::to_string(value) + ");";
    if (std::strcmp(name, "Level") != 0) return false;
    level_ = value;
    return true;
  }
  bool SetTextValue(const char* name, const char* text) override {
    log_ += std::string("SetText(") + name + "," + text + ");";
    if (std::strcmp(name, "Name") != 0) return false;
    name_ = text;
    return true;
  }
  bool GetIntValue(const char* name, INT32* out) override {
    const std::string n = name;
    if (n == "Level") *out = level_;
    else if (n == "ProcessCalls") *out = calls_;
    else if (n == "LastFrames") *out = static_cast<INT32>(lastFrames_);
    else if (n == "LastChannels") *out = lastChannels_;
    else if (n == "CallbackGiven") *out = callbackGiven_ ? 1 : 0;
    else if (n == "LiveInstances") *out = g_liveInstances;
    else return false;
    return true;
  }
  bool GetTextValue(const char* name, const char** out) override {
    const std::string n = name;
    if (n == "Log") *out = log_.c_str();
    else if (n == "Positions") *out = positions_;
    else if (n == "Name" && !name_.empty()) *out = name_.c_str();
    else if (n == "NullText") *out = nullptr;
    else return false;
    return true;
  }

  void Process(TechChannel* channels, UINT32 frames,
               TechSidechainCallback* callback) ZNT_REALTIME override {
    ++calls_;
    lastFrames_ = frames;
    callbackGiven_ = callback != nullptr;
    lastChannels_ = 0;
    size_t at = 0;
    for (TechChannel* c = channels; c != nullptr; c = c->next) {
      ++lastChannels_;
      for (UINT32 i = 0; i < frames; ++i) c->samples[i] *= 2.0f;
      if (at + 4 < sizeof(positions_)) {
        if (at > 0) positions_[at++] = ',';
        positions_[at++] = static_cast<char>('0' + c->position % 10);
      }
    }
    positions_[at] = '\0';
  }

 private:
  const char* kind_;
  UINT32 block_;
  INT32 level_ = 0;
  std::string name_;
  std::string log_;
  INT32 calls_ = 0;
  UINT32 lastFrames_ = 0;
  INT32 lastChannels_ = 0;
  bool callbackGiven_ = false;
  char positions_[64] = "";
};

class RefuseInit final : public Probe {
 public:
  RefuseInit() : Probe("Refuse Init", 0) {}
  bool Init(UINT32, UINT32) override { return false; }
};

class FixedControlCount final : public Probe {
 public:
  FixedControlCount(const char* kind, INT32 count) : Probe(kind, 0), count_(count) {}
  INT32 GetControls(TechControlRecord** out) override {
    *out = nullptr;
    return count_;
  }

 private:
  INT32 count_;
};

class NullNames final : public Probe {
 public:
  NullNames() : Probe("Null Names", 0) {
    std::memset(records_, 0, sizeof(records_));
    records_[0].name = nullptr;
    records_[0].valueNames = nullptr;
    records_[0].valueNameCount = 2;
    records_[0].type = 2;
    records_[1].name = "Mode";
    records_[1].valueNames = kNames;
    records_[1].valueNameCount = 3;
    records_[1].type = 3;
    records_[2].name = "Plain";
    records_[2].valueNames = kNames;
    records_[2].valueNameCount = 0;
    records_[2].type = 5;
  }
  INT32 GetControls(TechControlRecord** out) override {
    *out = records_;
    return 3;
  }

 private:
  static constexpr const char* kNames[] = {"A", nullptr, "C"};
  TechControlRecord records_[3];
};

// The wrong ways of a side-chain call, then the right one. `fill` is what
// the channels hold before each call.
class SidechainProbe : public Probe {
 public:
  SidechainProbe(const char* kind, bool sender) : Probe(kind, 0), sender_(sender) {}
  bool Init(UINT32 channels, UINT32 sampleRate) override {
    first_.assign(4096, 0.0f);
    second_.assign(4096, 0.0f);
    return Probe::Init(channels, sampleRate);
  }
  bool GetIntValue(const char* name, INT32* out) override {
    if (std::strcmp(name, "Touched") == 0) *out = touched_;
    else if (std::strcmp(name, "Received") == 0) *out = received_;
    else return Probe::GetIntValue(name, out);
    return true;
  }

  void Process(TechChannel* channels, UINT32 frames,
               TechSidechainCallback* callback) ZNT_REALTIME override {
    Probe::Process(channels, frames, callback);
    if (callback == nullptr || frames > first_.size()) return;
    TechChannel second{.samples = second_.data(), .position = 7, .padding = 0, .next = nullptr};
    TechChannel a{.samples = first_.data(), .position = 7, .padding = 0, .next = &second};
    Wrong(callback, &a, frames);  // two linked channels
    a.next = nullptr;
    a.position = 0;
    Wrong(callback, &a, frames);  // not the side-chain position
    a.position = 7;
    Wrong(callback, &a, 0);  // no frames
    TechChannel empty{.samples = nullptr, .position = 7, .padding = 0, .next = nullptr};
    callback->function(&empty, frames, callback->context);  // no samples
    callback->function(nullptr, frames, callback->context);  // no channel

    for (UINT32 i = 0; i < frames; ++i) first_[i] = sender_ ? static_cast<float>(i + 1) : -1.0f;
    callback->function(&a, frames, callback->context);
    if (!sender_) {
      double sum = 0.0;
      for (UINT32 i = 0; i < frames; ++i) sum += first_[i];
      received_ = static_cast<INT32>(std::lround(sum));
    }
  }

 private:
  void Wrong(TechSidechainCallback* callback, TechChannel* channel, UINT32 frames) ZNT_REALTIME {
    for (size_t i = 0; i < first_.size(); ++i) first_[i] = second_[i] = -1.0f;
    callback->function(channel, frames, callback->context);
    for (size_t i = 0; i < first_.size(); ++i) {
      if (first_[i] != -1.0f || second_[i] != -1.0f) {
        ++touched_;
        return;
      }
    }
  }

  bool sender_;
  std::vector<float> first_;
  std::vector<float> second_;
  INT32 touched_ = 0;
  INT32 received_ = 0;
};

class ManyControls final : public Probe {
 public:
  explicit ManyControls(bool manyNames) : Probe(manyNames ? "Many Value Names" : "Many Controls", 0),
                                          manyNames_(manyNames) {
    std::memset(&record_, 0, sizeof(record_));
    record_.name = "Only";
    record_.valueNames = kNames;
    record_.valueNameCount = manyNames ? 0xFFFFFFFFu : 3;
  }
  INT32 GetControls(TechControlRecord** out) override {
    *out = &record_;
    return manyNames_ ? 1 : 0x7FFFFFFF;
  }

 private:
  static constexpr const char* kNames[] = {"A", "B", "C"};
  bool manyNames_;
  TechControlRecord record_;
};

std::unique_ptr<TechEffect> MakeProbe(const std::string& name) {
  if (name.rfind("Probe Block ", 0) == 0) {
    return std::make_unique<Probe>("Probe Block",
                                   static_cast<UINT32>(std::stoull(name.substr(12))));
  }
  if (name == "Many Controls") return std::make_unique<ManyControls>(false);
  if (name == "Many Value Names") return std::make_unique<ManyControls>(true);
  if (name == "Probe") return std::make_unique<Probe>("Probe", 0);
  if (name == "Probe 256") return std::make_unique<Probe>("Probe 256", 256);
  if (name == "Refuse Init") return std::make_unique<RefuseInit>();
  if (name == "No Controls") return std::make_unique<FixedControlCount>("No Controls", 0);
  if (name == "Negative Controls") return std::make_unique<FixedControlCount>("Negative Controls", -1);
  if (name == "Null Records") return std::make_unique<FixedControlCount>("Null Records", 2);
  if (name == "Null Names") return std::make_unique<NullNames>();
  if (name == "ZNT AEC/NR") return std::make_unique<SidechainProbe>("ZNT AEC/NR", true);
  if (name == "ZNT KIRO+") return std::make_unique<SidechainProbe>("ZNT KIRO+", false);
  return nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) BYTE ZNTTechCreateProcess(
    const char* techId, IZNTTechProcess** out) {
  if (techId == nullptr || out == nullptr) return 0;
  const bool truthTwo = std::strcmp(techId, "Truth Two") == 0;
  std::unique_ptr<TechEffect> effect = MakeProbe(truthTwo ? "Probe" : techId);
  if (!effect) return 0;
  *out = ReleaseToInstance(std::move(effect));
  return truthTwo ? 2 : 1;
}

extern "C" __attribute__((visibility("default"))) void ZNTTechDestroyProcess(
    IZNTTechProcess* instance) {
  DestroyTechInstance(instance);
}
