// Time of one configuration load (read, bounds, XML reader, signature check
// with its own XML parse) for the worst documents within the bounds of a
// configuration, for an ordinary one of the same size, and for documents
// beyond the bounds, which are refused before parsing. Every document is
// unsigned and different from the last one loaded at its path, so each load
// runs the signature check's parse in full. The files live below a fresh
// platform root of the run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "Core/engine/XmlDocumentBounds.h"
#include "Core/engine/XmlSignatureCheck.h"
#include "Core/engine/ZNTAPOConfigurationFile.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/module/PathTranslation.h"
#include "Platform/testing/BenchmarkRoot.h"

namespace {

const std::string kHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<znt_configuration>";
const std::string kProperties =
    "<properties><control name=\"KAPO3-Metering Mode\">KAPO3-Both</control></properties>";
const std::string kTail = "</znt_configuration>\n";

// Pieces repeated until the document is as large as the bounds allow.
std::string Fill(const std::string& piece, size_t maxBytes, size_t maxPieces) {
  std::string body;
  for (size_t n = 0;
       n < maxPieces &&
       kHead.size() + kProperties.size() + body.size() + piece.size() + kTail.size() <= maxBytes;
       ++n) {
    body += piece;
  }
  return kHead + kProperties + body + kTail;
}

std::string ElementWithAttributes(size_t count) {
  std::string e = "<x";
  for (size_t i = 0; i < count; ++i) e += " a" + std::to_string(i) + "=\"\"";
  return e + "/>";
}

std::string Nested(size_t depth) {
  std::string open, close;
  for (size_t i = 0; i < depth; ++i) {
    open += "<n>";
    close = "</n>" + close;
  }
  return open + close;
}

std::string Document(int kind) {
  const size_t elements = kMaxDocumentElements - 3;  // the root, properties and its control
  switch (kind) {
    case 0:  // the most attributes, as many on each element as allowed
      return Fill(ElementWithAttributes(kMaxAttributesPerElement), kMaxDocumentBytes,
                  kMaxDocumentAttributes / kMaxAttributesPerElement - 1);
    case 1:  // the most elements, as ordinary controls of one mode
      return Fill("<control name=\"c\">1</control>", kMaxDocumentBytes, elements);
    case 2:  // the deepest nesting, over and over
      return Fill(Nested(kMaxDocumentDepth - 2), kMaxDocumentBytes,
                  elements / (kMaxDocumentDepth - 2));
    case 3:  // the longest texts
      return Fill("<control name=\"t\">" + std::string(kMaxDocumentTextBytes, 't') + "</control>",
                  kMaxDocumentBytes, elements);
    case 4:  // the most operating modes, each with its key and one chain
      return Fill(
          "<operating_mode><control name=\"KAPO3-Operating Mode\">M</control>"
          "<control name=\"KAPO3-Speaker Type\">S</control><chain input=\"Stereo\">"
          "<process tech_id=\"ZNT Gain\"/></chain></operating_mode>",
          kMaxDocumentBytes, elements / 5);
    case 5:  // beyond: 50,000 attributes on one element
      return kHead + kProperties + ElementWithAttributes(50000) + kTail;
    default:  // beyond: one element too many
      return Fill("<e/>", kMaxDocumentBytes, kMaxDocumentElements);
  }
}

const char* kNames[] = {"most attributes", "most elements", "deepest",
                        "longest texts",   "most modes",    "beyond: 50000 attributes",
                        "beyond: elements"};

void BM_LoadConfiguration(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string content = Document(kind);
  const ZNTWString path = u"C:\\ProgramData\\Bench\\config" + ZNTWString(1, u'0' + kind) + u".xml";
  const std::string host = platform::HostPathFromPlatform(path);
  platform::MakeDirectories(host.substr(0, host.rfind('/')));
  state.SetLabel(kNames[kind]);
  ConfigLoadStatus status = ConfigLoaded;
  unsigned round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A different last byte each round: the check cannot answer from its cache.
    std::ofstream(host, std::ios::binary) << content << (round++ % 2 == 0 ? " " : "\n");
    state.ResumeTiming();
    ZNTAPOConfigurationFile config;
    status = config.Load(path, 0, 0);
    benchmark::DoNotOptimize(status);
  }
  state.counters["bytes"] = static_cast<double>(content.size());
  state.counters["status"] = static_cast<double>(status);
}

}  // namespace

int main(int argc, char** argv) {
  const znt::testing::ScopedBenchmarkRoot root;
  if (!root.Ready()) return 1;
  benchmark::RegisterBenchmark("BM_LoadConfiguration", BM_LoadConfiguration)
      ->DenseRange(0, 6)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
