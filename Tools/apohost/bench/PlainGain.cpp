// The plainest program that does the host's file work: reads a sound with
// libsndfile in blocks, applies a gain and writes 32-bit float WAV. The host
// benchmark measures the host's whole run against this one.
//
//   apohost_plain_gain IN OUT GAIN_DB
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: apohost_plain_gain IN OUT GAIN_DB\n");
    return 1;
  }
  SF_INFO in{};
  SNDFILE* source = sf_open(argv[1], SFM_READ, &in);
  if (source == nullptr) return 2;
  SF_INFO out{};
  out.samplerate = in.samplerate;
  out.channels = in.channels;
  out.format = SF_FORMAT_WAVEX | SF_FORMAT_FLOAT;
  SNDFILE* target = sf_open(argv[2], SFM_WRITE, &out);
  if (target == nullptr) return 2;
  const float gain = std::pow(10.0f, float(std::atof(argv[3])) / 20.0f);
  constexpr sf_count_t kFrames = 4096;
  std::vector<float> block(size_t(kFrames) * size_t(in.channels));
  for (sf_count_t got; (got = sf_readf_float(source, block.data(), kFrames)) > 0;) {
    for (sf_count_t i = 0; i < got * in.channels; ++i) block[size_t(i)] *= gain;
    if (sf_writef_float(target, block.data(), got) != got) return 2;
  }
  sf_close(source);
  return sf_close(target) == 0 ? 0 : 2;
}
