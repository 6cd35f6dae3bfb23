/*
 * Passes the command-line words after the program name to apoctl::Run and exits with its code.
 */
#include <iostream>

#include "Tools/apoctl/ApoCtl.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return apoctl::Run(args, std::cout, std::cerr);
}
