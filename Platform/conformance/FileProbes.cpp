// Plain files: opening an existing file, reading it whole and at its end,
// and the byte count of a failed read or write.
#include <vector>

#include "Platform/conformance/Conformance.h"

namespace {

using probe::Check;
using probe::Text;

void Run() {
  // The program's own file serves as the existing file: it is there and not empty, so no test data
  // is needed.
  WCHAR path[4096];
  const DWORD length = GetModuleFileNameW(nullptr, path, 4096);
  HANDLE file = CreateFileW(Text(path, length).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  Check("file.open-existing", file != INVALID_HANDLE_VALUE, /*documented=*/true);
  if (file == INVALID_HANDLE_VALUE) return;
  const DWORD size = GetFileSize(file, nullptr);
  Check("file.size", size != INVALID_FILE_SIZE && size > 0, /*documented=*/true);
  // 16 bytes more than the file holds, so the first read asks past the end and must still succeed
  // with the shorter count.
  std::vector<BYTE> buffer(size + 16);
  DWORD read = 0;
  Check("file.read-whole", ReadFile(file, buffer.data(), size + 16, &read, nullptr), TRUE);
  Check("file.read-whole.count-is-the-size", read == size, /*documented=*/true);
  // 77 is a marker: the read at the end succeeds too, and only a count set to 0 tells it from one
  // that delivered data.
  read = 77;
  Check("file.read-at-end", ReadFile(file, buffer.data(), 16, &read, nullptr), TRUE);
  Check("file.read-at-end.count", read, 0);
  CloseHandle(file);

  // Clears the old code, so the error checked below must come from the failing open.
  SetLastError(0);
  const Text absent = probe::ProgramFolder() + PROBE_W("absent-file.bin");
  Check("file.open-absent",
        CreateFileW(absent.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr) == INVALID_HANDLE_VALUE,
        /*documented=*/true);
  Check("file.open-absent.error", GetLastError(), ERROR_FILE_NOT_FOUND);

  // The count is set to zero before any check.
  read = 77;
  SetLastError(0);
  // file still holds the value closed above. Nothing may be opened successfully in between, or the
  // number could be reused and name a live handle again.
  Check("file.read-closed-handle", ReadFile(file, buffer.data(), 4, &read, nullptr), FALSE);
  Check("file.read-closed-handle.error", GetLastError(), ERROR_INVALID_HANDLE);
  Check("file.read-closed-handle.count-zeroed", read, 0);
  SetLastError(0);
  Check("file.size-closed-handle", GetFileSize(file, nullptr), INVALID_FILE_SIZE);
  Check("file.size-closed-handle.error", GetLastError(), ERROR_INVALID_HANDLE);
  DWORD written = 77;
  Check("file.write-closed-handle", WriteFile(file, buffer.data(), 4, &written, nullptr), FALSE);
  Check("file.write-closed-handle.count-zeroed", written, 0);
  written = 77;
  // The same rule for a value that never was a handle; only the count is checked.
  WriteFile(INVALID_HANDLE_VALUE, buffer.data(), 4, &written, nullptr);
  Check("file.write-invalid-handle.count-zeroed", written, 0);
}

const probe::Group kGroup("file", &Run);

}  // namespace
