/*
 * Moves sound between files and interleaved float samples through libsndfile, either in blocks or
 * as a whole clip. A reader learns rate, channels and length when it opens, and each read
 * continues where the last one ended. A writer is opened, written to any number of times and then
 * committed; until the commit the sound exists only in a temporary file beside the target. Failed
 * writes and commits, a reopening and the destructor all clean up through the same Abandon. The
 * two whole-file functions at the end are short runs of these classes.
 */
#include "Tools/apohost/AudioClip.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace apohost {

namespace {

// The channel map of the engine's masks: 0x4 (mono as front centre), 0x3
// and 0x3F; none for other counts. libsndfile keeps the map for the header
// it writes at the close; its answer to the command does not tell whether
// it took it (the tests read the header).
void SetChannelMap(SNDFILE* file, uint32_t channels) {
  // The entries follow the order of the interleaved samples, which is also the order of the mask's
  // bits from the lowest up.
  static const int kMono[] = {SF_CHANNEL_MAP_FRONT_CENTER};
  static const int kStereo[] = {SF_CHANNEL_MAP_FRONT_LEFT, SF_CHANNEL_MAP_FRONT_RIGHT};
  static const int kSurround[] = {SF_CHANNEL_MAP_FRONT_LEFT, SF_CHANNEL_MAP_FRONT_RIGHT,
                                  SF_CHANNEL_MAP_FRONT_CENTER, SF_CHANNEL_MAP_LFE,
                                  SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};
  // The command takes the map's size in bytes: six channels make 24 with a 4-byte int.
  const int* map = channels == 1 ? kMono : channels == 2 ? kStereo : channels == 6 ? kSurround : nullptr;
  if (map == nullptr) return;
  (void)sf_command(file, SFC_SET_CHANNEL_MAP_INFO, const_cast<int*>(map),
                   static_cast<int>(channels * sizeof(int)));
}

}  // namespace

SoundReader::~SoundReader() {
  if (file_ != nullptr) sf_close(file_);
}

bool SoundReader::Open(const std::string& path, std::string& error) {
  struct stat st {};
  // Tested before libsndfile sees the path, so that a missing file is reported with the system's
  // own reason.
  if (stat(path.c_str(), &st) != 0) {
    error = "cannot open audio file '" + path + "': " + std::strerror(errno) +
            " (give the path of an existing sound file)";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "'" + path + "' is not a regular file (give the path of a sound file)";
    return false;
  }
  SF_INFO info{};
  file_ = sf_open(path.c_str(), SFM_READ, &info);
  if (file_ == nullptr) {
    error = "cannot read '" + path + "' as audio: " + sf_strerror(nullptr) +
            " (use WAV, FLAC, Ogg or another format libsndfile reads)";
    return false;
  }
  // The handle stays in file_ on this failure; the destructor closes it.
  if (info.channels <= 0 || info.samplerate <= 0) {
    error = "'" + path + "' has no channels or no sample rate";
    return false;
  }
  rate_ = static_cast<uint32_t>(info.samplerate);
  channels_ = static_cast<uint32_t>(info.channels);
  // A negative length would become a huge count in the unsigned type, so it is taken as 0.
  frames_ = info.frames < 0 ? 0 : static_cast<uint64_t>(info.frames);
  return true;
}

uint64_t SoundReader::Read(float* samples, uint64_t frames) {
  if (file_ == nullptr) return 0;
  // Counts frames, not samples: 512 stereo frames fill 1024 floats.
  const sf_count_t got = sf_readf_float(file_, samples, static_cast<sf_count_t>(frames));
  return got < 0 ? 0 : static_cast<uint64_t>(got);
}

SoundWriter::~SoundWriter() { Abandon(); }

bool SoundWriter::Open(const std::string& path, uint32_t rate, uint32_t channels, std::string& error) {
  // Drops an output still open from an earlier Open that was never committed.
  Abandon();
  if (channels == 0 || rate == 0) {
    error = "nothing to write to '" + path + "': the sound has no channels or no rate";
    return false;
  }
  std::error_code ec;
  // With ec the test does not throw; a path that does not exist yet gives false and goes on.
  // Without the test, a directory would be noticed only at the rename, after all the sound was
  // written.
  if (std::filesystem::is_directory(path, ec)) {
    error = "cannot write '" + path + "': it is a directory (name a file in it)";
    return false;
  }
  path_ = path;
  temporary_ = path + ".partial";
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = static_cast<int>(channels);
  info.format = SF_FORMAT_WAVEX | SF_FORMAT_FLOAT;
  file_ = sf_open(temporary_.c_str(), SFM_WRITE, &info);
  if (file_ == nullptr) {
    // Saved at once, because the calls that build the message may change errno.
    const int cause = errno;
    error = "cannot write '" + path + "': " + sf_strerror(nullptr) +
            (cause != 0 ? std::string(" (") + std::strerror(cause) + ")" : std::string()) +
            "; check that its folder exists and is writable";
    // No file was opened, so Abandon must find no name to remove.
    temporary_.clear();
    return false;
  }
  SetChannelMap(file_, channels);
  return true;
}

bool SoundWriter::Write(const float* samples, uint64_t frames, std::string& error) {
  if (file_ == nullptr) {
    error = "cannot write '" + path_ + "': the file is not open";
    return false;
  }
  // Cleared so that a value left by an earlier call is not reported as the cause; 0 afterwards
  // means the system gave none.
  errno = 0;
  if (sf_writef_float(file_, samples, static_cast<sf_count_t>(frames)) != static_cast<sf_count_t>(frames)) {
    const int cause = errno;
    // The message is built before Abandon, since sf_strerror needs the open handle.
    error = "cannot write '" + path_ + "': " + sf_strerror(file_) +
            (cause != 0 ? std::string(" (") + std::strerror(cause) + ")" : std::string()) +
            "; nothing was left there";
    Abandon();
    return false;
  }
  return true;
}

bool SoundWriter::Commit(std::string& error) {
  if (file_ == nullptr) {
    error = "cannot write '" + path_ + "': the file is not open";
    return false;
  }
  // The header is written at the close; a close that fails leaves a damaged
  // file, so its result decides.
  const int closed = sf_close(file_);
  // Cleared whatever the result, or Abandon would close the same handle twice.
  file_ = nullptr;
  if (closed != 0) {
    error = "cannot write '" + path_ + "': " + sf_error_number(closed);
    Abandon();
    return false;
  }
  // An older file at the path goes first: renaming over it would have the
  // file system write all of the new one out before the rename returns.
  std::error_code ec;
  (void)::unlink(path_.c_str());
  // Both names are in one folder, so this is a move within it and not a copy of the data.
  std::filesystem::rename(temporary_, path_, ec);
  if (ec) {
    error = "cannot move the output into place at '" + path_ + "': " + ec.message();
    Abandon();
    return false;
  }
  // The temporary name is gone after the rename; clearing it leaves the destructor nothing to
  // remove.
  temporary_.clear();
  return true;
}

// Can be called in any state, also repeatedly: it closes only an open handle and removes only a
// named temporary.
void SoundWriter::Abandon() {
  if (file_ != nullptr) sf_close(file_);
  file_ = nullptr;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

bool ReadAudioFile(const std::string& path, AudioClip& clip, std::string& error) {
  SoundReader reader;
  if (!reader.Open(path, error)) return false;
  clip.sampleRate = reader.SampleRate();
  clip.channels = reader.Channels();
  clip.samples.assign(static_cast<size_t>(reader.Frames()) * clip.channels, 0.0f);
  const uint64_t got = reader.Read(clip.samples.data(), reader.Frames());
  // The length in the header may exceed what can be read: if 1000 stereo frames are announced and
  // 900 arrive, 2000 samples shrink to 1800.
  clip.samples.resize(static_cast<size_t>(got) * clip.channels);
  return true;
}

bool WriteFloatWav(const std::string& path, const AudioClip& clip, std::string& error) {
  SoundWriter writer;
  // The first step that fails ends the chain with its message, and the writer's destructor clears
  // up.
  return writer.Open(path, clip.sampleRate, clip.channels, error) &&
         writer.Write(clip.samples.data(), clip.Frames(), error) && writer.Commit(error);
}

}  // namespace apohost
