// An interleaved float sound held in memory, and its file forms: any file that
// libsndfile reads comes in as float; output goes out as 32-bit float WAV.
// Tool code: runs on the host's control thread, never on its audio thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace apohost {

struct AudioClip {
  uint32_t sampleRate = 0;
  uint32_t channels = 0;
  std::vector<float> samples;  // frames * channels, interleaved

  [[nodiscard]] uint64_t Frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// Reads a whole file. Returns false with a message that names the file and
// what is wrong with it (missing, unreadable, not audio, no channels).
[[nodiscard]] bool ReadAudioFile(const std::string& path, AudioClip& clip, std::string& error);

// Writes clip as a 32-bit float WAV file. The file is written under a
// temporary name beside it and renamed into place at the end, so a run that
// is stopped half-way leaves no half-written output behind. Returns false
// with a message on failure; nothing is left at path then.
[[nodiscard]] bool WriteFloatWav(const std::string& path, const AudioClip& clip, std::string& error);

}  // namespace apohost
