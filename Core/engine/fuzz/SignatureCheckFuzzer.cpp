// The configuration signature check against the configuration reader. The
// seeds are configurations signed at build time with the build's own
// development identity (the trusted one); the mutator starts from them and
// makes the edits that leave a document's signed form alone or nearly so
// (character references, blanks, line ends, quotes, empty elements, CDATA,
// comments, declarations) besides libFuzzer's own. Property: whenever the
// check answers "trusted", the reader reads exactly what it reads from one
// of the signed seeds, for both chain forms and both mode families, or
// refuses it as unreadable having read nothing (a reader may be stricter
// than the check about what it parses, never more lenient about what it
// takes for content).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "Core/engine/XmlSignatureCheck.h"
#include "Core/engine/ZNTAPOConfigurationFile.h"
#include "Core/engine/fuzz/ConfigurationModel.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

const ZNTWString kPath = u"C:\\ProgramData\\Fuzz\\signed.xml";

struct Seed {
  std::string bytes;
  std::string model;
};

// The model of a load that read nothing and gave ConfigUnreadable.
const std::string& Refused() {
  static const std::string refused = [] {
    const std::string one = znt::fuzz::Describe(ZNTAPOConfigurationFile(), ConfigUnreadable);
    return one + "\n--\n" + one + "\n--\n";
  }();
  return refused;
}

std::vector<Seed>& Seeds() {
  static std::vector<Seed> seeds;
  return seeds;
}

// What the reader reads from the file at `path`, in both forms.
std::string Model(const ZNTWString& path) {
  std::string model;
  const UINT32 forms[][2] = {{0, kApoLocationPreBlue}, {1, kApoLocationSfx}};
  for (const auto& form : forms) {
    ZNTAPOConfigurationFile config;
    const ConfigLoadStatus status = config.Load(path, form[0], form[1]);
    model += znt::fuzz::Describe(config, status) + "\n--\n";
  }
  return model;
}

ConfigLoadStatus Check(const std::string& bytes) {
  if (!znt::fuzz::WriteFile(kPath, bytes.data(), bytes.size())) std::abort();
  return GetCachedSignatureStatus(kPath, reinterpret_cast<const BYTE*>(bytes.data()),
                                  static_cast<DWORD>(bytes.size()));
}

// --- Edits ---------------------------------------------------------------

using Random = std::minstd_rand;

size_t Pick(Random& random, size_t n) { return n == 0 ? 0 : random() % n; }

// The position of one of `chars` (of `piece`) at or after a random place, else
// the first one, or npos.
size_t FindAnyFrom(Random& random, const std::string& text, const char* chars) {
  const size_t at = text.find_first_of(chars, Pick(random, text.size()));
  return at != std::string::npos ? at : text.find_first_of(chars);
}

size_t FindFrom(Random& random, const std::string& text, const std::string& piece) {
  const size_t at = text.find(piece, Pick(random, text.size()));
  return at != std::string::npos ? at : text.find(piece);
}

std::string Reference(Random& random, unsigned char c) {
  char buffer[16];
  switch (Pick(random, 3)) {
    case 0:
      std::snprintf(buffer, sizeof buffer, "&#x%x;", c);
      break;
    case 1:
      std::snprintf(buffer, sizeof buffer, "&#X%04X;", c);
      break;
    default:
      std::snprintf(buffer, sizeof buffer, "&#%u;", c);
      break;
  }
  return buffer;
}

void Edit(Random& random, std::string& text) {
  static const char* kBlanks[] = {" ", "\n", "\t", "\r\n", "\r", "&#x20;", "&#10;", "&#13;"};
  switch (Pick(random, 11)) {
    case 0: {  // a blank, a letter or a digit as a character reference
      const size_t at = FindAnyFrom(random, text, Pick(random, 2) == 0 ? " \n\t" : "aeiouSMT0123");
      if (at != std::string::npos)
        text.replace(at, 1, Reference(random, static_cast<unsigned char>(text[at])));
      break;
    }
    case 1: {  // a reference as the character it stands for
      const size_t at = FindFrom(random, text, "&#");
      const size_t end = at == std::string::npos ? at : text.find(';', at);
      if (end == std::string::npos || end - at > 10) break;
      const std::string digits = text.substr(at + 2, end - at - 2);
      const bool hex = !digits.empty() && (digits[0] == 'x' || digits[0] == 'X');
      const unsigned long code =
          std::strtoul(digits.c_str() + (hex ? 1 : 0), nullptr, hex ? 16 : 10);
      if (code > 0 && code < 0x80) text.replace(at, end - at + 1, 1, static_cast<char>(code));
      break;
    }
    case 2:  // a blank in any of its forms somewhere
      text.insert(Pick(random, text.size() + 1), kBlanks[Pick(random, std::size(kBlanks))]);
      break;
    case 3: {  // a blank taken out
      const size_t at = FindAnyFrom(random, text, " \n\t\r");
      if (at != std::string::npos) text.erase(at, 1);
      break;
    }
    case 4: {  // a line end in another form
      const size_t at = FindAnyFrom(random, text, "\n");
      if (at != std::string::npos) text.replace(at, 1, Pick(random, 2) == 0 ? "\r\n" : "\r");
      break;
    }
    case 5: {  // <a x=""/> and <a x=""></a>, one into the other
      const size_t close = FindFrom(random, text, "/>");
      if (close == std::string::npos) break;
      const size_t open = text.rfind('<', close);
      if (open == std::string::npos) break;
      const size_t nameEnd = text.find_first_of(" \t\n\r/>", open + 1);
      text.replace(close, 2, "></" + text.substr(open + 1, nameEnd - open - 1) + ">");
      break;
    }
    case 6: {  // a quoted value in the other quotes
      const size_t at = FindFrom(random, text, "=\"");
      const size_t end = at == std::string::npos ? at : text.find('"', at + 2);
      if (end == std::string::npos) break;
      if (text.substr(at + 2, end - at - 2).find('\'') != std::string::npos) break;
      text[at + 1] = '\'';
      text[end] = '\'';
      break;
    }
    case 7: {  // a text as a CDATA section
      const size_t start = FindAnyFrom(random, text, ">");
      const size_t end = start == std::string::npos ? start : text.find('<', start);
      if (end == std::string::npos || end == start + 1) break;
      const std::string inner = text.substr(start + 1, end - start - 1);
      text.replace(start + 1, inner.size(), "<![CDATA[" + inner + "]]>");
      break;
    }
    case 8:  // a comment or a processing instruction
      text.insert(Pick(random, text.size() + 1), Pick(random, 2) == 0 ? "<!-- -->" : "<?p x?>");
      break;
    case 9:  // a declaration or a byte-order mark in front
      text.insert(0, Pick(random, 2) == 0 ? "<?xml version=\"1.0\"?>" : "\xEF\xBB\xBF");
      break;
    default: {  // a blank between attributes in another form
      const size_t at = FindFrom(random, text, "\" ");
      if (at != std::string::npos) text.replace(at + 1, 1, kBlanks[Pick(random, 5)]);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Each seed must be trusted as it is: otherwise the property below could
  // never be tested.
  for (const auto& file : std::filesystem::directory_iterator(ZNT_SIGNED_SEEDS)) {
    std::ifstream in(file.path(), std::ios::binary);
    Seed seed{std::string(std::istreambuf_iterator<char>(in), {}), ""};
    if (Check(seed.bytes) != ConfigLoaded) {
      std::fprintf(stderr, "signed seed %s is not trusted\n", file.path().c_str());
      std::abort();
    }
    seed.model = Model(kPath);
    Seeds().push_back(std::move(seed));
  }
  if (Seeds().empty()) std::abort();
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int randomSeed) {
  Random random(randomSeed);
  if (Pick(random, 4) == 0) return LLVMFuzzerMutate(data, size, maxSize);
  std::string text(reinterpret_cast<const char*>(data), size);
  if (Pick(random, 8) == 0 || size == 0) text = Seeds()[Pick(random, Seeds().size())].bytes;
  for (size_t edits = 1 + Pick(random, 3); edits > 0; --edits) Edit(random, text);
  if (text.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
  std::memcpy(data, text.data(), text.size());
  return text.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (Check(bytes) != ConfigLoaded) return 0;
  const std::string model = Model(kPath);
  if (model == Refused()) return 0;
  for (const Seed& seed : Seeds()) {
    if (seed.model == model) return 0;
  }
  std::fprintf(stderr, "trusted, but read unlike every signed seed:\n%s\n", model.c_str());
  std::abort();
}
