#include <unistd.h>

#include <iostream>

#include "Platform/com/Com.h"
#include "Tools/apohost/HostRun.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The host starts itself again for the capture object, and the control
  // tool from its own folder.
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string program = n > 0 ? std::string(self, size_t(n)) : std::string(argv[0]);
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const int code = apohost::RunHost(args, program, std::cout, std::cerr);
  if (SUCCEEDED(com)) CoUninitialize();
  return code;
}
