// Sound in memory and sound files. AudioClip holds a whole interleaved float
// sound; SoundReader and SoundWriter stream a file in blocks, so that a run
// holds only its blocks whatever the file's length. Any file that libsndfile
// reads comes in as float; output goes out as 32-bit float WAV in the
// extensible form, with the engine's channel mask for 1, 2 and 6 channels.
// Tool code: runs on the host's control thread, never on its audio thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sf_private_tag;

namespace apohost {

struct AudioClip {
  uint32_t sampleRate = 0;
  uint32_t channels = 0;
  std::vector<float> samples;  // frames * channels, interleaved

  [[nodiscard]] uint64_t Frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// A sound file read in blocks.
class SoundReader {
 public:
  SoundReader() = default;
  ~SoundReader();
  SoundReader(const SoundReader&) = delete;
  SoundReader& operator=(const SoundReader&) = delete;

  // Opens path. False with a message that names the file and what is wrong
  // with it (missing, unreadable, not audio, no channels).
  [[nodiscard]] bool Open(const std::string& path, std::string& error);

  uint32_t SampleRate() const { return rate_; }
  uint32_t Channels() const { return channels_; }
  uint64_t Frames() const { return frames_; }

  // Reads up to `frames` frames into `samples` (frames * Channels()); the
  // number read, 0 at the end or on a read error.
  uint64_t Read(float* samples, uint64_t frames);

 private:
  sf_private_tag* file_ = nullptr;
  uint32_t rate_ = 0;
  uint32_t channels_ = 0;
  uint64_t frames_ = 0;
};

// A 32-bit float WAV file written in blocks. The file is written under a
// temporary name beside it ("<path>.partial") and renamed into place by
// Commit, so that a run that is stopped or fails half-way leaves nothing
// behind: Abandon, the destructor and every failure remove the temporary.
class SoundWriter {
 public:
  SoundWriter() = default;
  ~SoundWriter();
  SoundWriter(const SoundWriter&) = delete;
  SoundWriter& operator=(const SoundWriter&) = delete;

  // Creates the temporary file. False with a message that names the path and
  // the remedy (a missing folder, a directory, a place that is not writable).
  [[nodiscard]] bool Open(const std::string& path, uint32_t rate, uint32_t channels, std::string& error);
  // Appends frames (frames * channels samples). False with a message when
  // the file system refuses them (full, over the file-size limit); the
  // temporary is removed then.
  [[nodiscard]] bool Write(const float* samples, uint64_t frames, std::string& error);
  // Closes the file and moves it into place, in place of any file there.
  [[nodiscard]] bool Commit(std::string& error);
  // Closes and removes the temporary file.
  void Abandon();

 private:
  sf_private_tag* file_ = nullptr;
  std::string path_;
  std::string temporary_;
};

// Reads a whole file. Returns false with a message that names the file and
// what is wrong with it (missing, unreadable, not audio, no channels).
[[nodiscard]] bool ReadAudioFile(const std::string& path, AudioClip& clip, std::string& error);

// Writes clip as a 32-bit float WAV file through SoundWriter. Returns false
// with a message on failure; nothing is left at path then.
[[nodiscard]] bool WriteFloatWav(const std::string& path, const AudioClip& clip, std::string& error);

}  // namespace apohost
