/*
 * Holds the exit code help and the version line that the tools print; the help's numbers are plain
 * text and must be kept equal to the header's constants.
 */
#include "Tools/common/ExitCodes.h"

namespace tools {

const char* ExitCodesHelp() {
  return "Exit codes:\n"
         "  0    done\n"
         "  1    wrong usage, name or value (the message says what is accepted)\n"
         "  2    failed: the system's stores, files or calls could not be used (the message\n"
         "       names the file and the cause and says what to do)\n"
         "  130  interrupted by Ctrl-C or SIGTERM\n";
}

}  // namespace tools

namespace tools {

std::string VersionText(const char* tool) { return std::string(tool) + " " + ZNT_TOOLS_VERSION; }

}  // namespace tools
