/*
 * Hands the command-line arguments, minus the program name, to regtool::Run with the standard
 * streams and returns its result as exit code.
 */
#include <iostream>

#include "Tools/regtool/RegTool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return regtool::Run(args, std::cout, std::cerr);
}
