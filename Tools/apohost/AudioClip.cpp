/*
 * Moves whole sounds between disk and an AudioClip through libsndfile. Reading checks the path
 * first, then decodes everything into one interleaved float vector. Writing goes to a neighbouring
 * temporary file that is closed before it is renamed. Both report failure by a false result and a
 * message.
 */
#include "Tools/apohost/AudioClip.h"

#include <sndfile.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace apohost {

namespace {

// libsndfile closes through this guard on every return path.
struct SndFile {
  // Null means there is nothing to close. WriteFloatWav sets it back to null after closing by
  // hand, so the destructor does not close twice.
  SNDFILE* file = nullptr;
  ~SndFile() {
    if (file != nullptr) sf_close(file);
  }
};

}  // namespace

bool ReadAudioFile(const std::string& path, AudioClip& clip, std::string& error) {
  struct stat st {};
  // Checked before libsndfile sees the path, so a missing file gets the system's own reason.
  if (stat(path.c_str(), &st) != 0) {
    error = "cannot open audio file '" + path + "': " + std::strerror(errno) +
            " (give the path of an existing sound file)";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "'" + path + "' is not a regular file (give the path of a sound file)";
    return false;
  }
  // libsndfile expects a zeroed format field when it opens a file for reading.
  SF_INFO info{};
  SndFile in;
  in.file = sf_open(path.c_str(), SFM_READ, &info);
  if (in.file == nullptr) {
    error = "cannot read '" + path + "' as audio: " + sf_strerror(nullptr) +
            " (use WAV, FLAC, Ogg or another format libsndfile reads)";
    return false;
  }
  if (info.channels <= 0 || info.samplerate <= 0) {
    error = "'" + path + "' has no channels or no sample rate";
    return false;
  }
  clip.sampleRate = static_cast<uint32_t>(info.samplerate);
  clip.channels = static_cast<uint32_t>(info.channels);
  // One second of stereo at 48000 Hz gives 96000 floats.
  clip.samples.assign(static_cast<size_t>(info.frames) * clip.channels, 0.0f);
  const sf_count_t got = sf_readf_float(in.file, clip.samples.data(), info.frames);
  // The decoder may deliver fewer frames than the header promised. The vector is cut to what
  // arrived, so no invented silence stays at the end; a negative count becomes an empty clip.
  clip.samples.resize(static_cast<size_t>(got < 0 ? 0 : got) * clip.channels);
  return true;
}

bool WriteFloatWav(const std::string& path, const AudioClip& clip, std::string& error) {
  if (clip.channels == 0 || clip.sampleRate == 0) {
    error = "nothing to write to '" + path + "': the sound has no channels or no rate";
    return false;
  }
  const std::string temporary = path + ".partial";
  SF_INFO info{};
  info.samplerate = static_cast<int>(clip.sampleRate);
  info.channels = static_cast<int>(clip.channels);
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  {
    // The inner scope closes the file before the rename, because closing is what completes the
    // data and the WAV header.
    SndFile out;
    out.file = sf_open(temporary.c_str(), SFM_WRITE, &info);
    if (out.file == nullptr) {
      error = "cannot write '" + path + "': " + sf_strerror(nullptr) +
              " (check that its folder exists and is writable)";
      return false;
    }
    const auto frames = static_cast<sf_count_t>(clip.Frames());
    if (sf_writef_float(out.file, clip.samples.data(), frames) != frames) {
      // The message is fetched while the handle is open; after sf_close it could not be asked.
      error = "cannot write '" + path + "': " + sf_strerror(out.file);
      sf_close(out.file);
      out.file = nullptr;
      ::unlink(temporary.c_str());
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    ::unlink(temporary.c_str());
    error = "cannot move the output into place at '" + path + "': " + ec.message();
    return false;
  }
  return true;
}

}  // namespace apohost
