// A shared object for the module-loading tests: a static initialiser that
// counts its runs, an exported value and an address inside the object.
// Plain C exports only, so that the host loader can unload it again.

namespace {

int g_initialiserRuns = 0;

struct CountInitialiser {
  CountInitialiser() { ++g_initialiserRuns; }
};
CountInitialiser g_countInitialiser;

}  // namespace

extern "C" __attribute__((visibility("default"))) int ModuleTestInitialiserRuns() {
  return g_initialiserRuns;
}

extern "C" __attribute__((visibility("default"))) int ModuleTestValue() { return 4711; }

extern "C" __attribute__((visibility("default"))) const void* ModuleTestAddress() {
  return &g_initialiserRuns;
}
