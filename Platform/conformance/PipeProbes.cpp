// Named pipes as the side-chain link uses them: an inbound, overlapped,
// byte-mode server instance and a client that writes synchronously.
#include <cstring>

#include "Platform/conformance/Conformance.h"

namespace {

using probe::Check;
using probe::Text;

constexpr DWORD kMessageBytes = 1928;

HANDLE NewInstance(const Text& name, DWORD maxInstances) {
  return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED, 0,
                          maxInstances, kMessageBytes, kMessageBytes, 100, nullptr);
}

HANDLE OpenClient(const Text& name) {
  return CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

void Run() {
  const Text name = probe::Unique(PROBE_W("\\\\.\\pipe\\ZNTConformance-"));
  SetLastError(0);
  Check("pipe.client-without-instance", OpenClient(name) == INVALID_HANDLE_VALUE,
        /*documented=*/true);
  Check("pipe.client-without-instance.error", GetLastError(), ERROR_FILE_NOT_FOUND);

  HANDLE server = NewInstance(name, 1);
  Check("pipe.create-instance", server != INVALID_HANDLE_VALUE, /*documented=*/true);
  if (server == INVALID_HANDLE_VALUE) return;
  SetLastError(0);
  Check("pipe.instance-beyond-the-maximum", NewInstance(name, 1) == INVALID_HANDLE_VALUE,
        /*documented=*/true);
  Check("pipe.instance-beyond-the-maximum.error", GetLastError(), ERROR_PIPE_BUSY);

  // A new instance listens: a client may connect before ConnectNamedPipe.
  HANDLE client = OpenClient(name);
  Check("pipe.client-connects-to-a-new-instance", client != INVALID_HANDLE_VALUE,
        /*documented=*/true);
  SetLastError(0);
  Check("pipe.second-client", OpenClient(name) == INVALID_HANDLE_VALUE, /*documented=*/true);
  Check("pipe.second-client.error", GetLastError(), ERROR_PIPE_BUSY);
  OVERLAPPED ov;
  std::memset(&ov, 0, sizeof(ov));
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetLastError(0);
  Check("pipe.connect-after-the-client", ConnectNamedPipe(server, &ov), FALSE);
  Check("pipe.connect-after-the-client.error", GetLastError(), ERROR_PIPE_CONNECTED);

  // A read with nothing written stays pending until the client writes.
  BYTE message[kMessageBytes];
  for (DWORD i = 0; i < kMessageBytes; ++i) message[i] = static_cast<BYTE>(i);
  BYTE received[kMessageBytes] = {};
  std::memset(&ov, 0, sizeof(ov) - sizeof(ov.hEvent));
  DWORD read = 77;
  SetLastError(0);
  Check("pipe.read-nothing-written", ReadFile(server, received, kMessageBytes, &read, &ov), FALSE);
  Check("pipe.read-nothing-written.error", GetLastError(), ERROR_IO_PENDING);
  SetLastError(0);
  Check("pipe.result-while-pending", GetOverlappedResult(server, &ov, &read, FALSE), FALSE);
  Check("pipe.result-while-pending.error", GetLastError(), ERROR_IO_INCOMPLETE);
  DWORD written = 0;
  Check("pipe.write", WriteFile(client, message, kMessageBytes, &written, nullptr), TRUE);
  Check("pipe.write.count", written, kMessageBytes);
  Check("pipe.read-completes", WaitForSingleObject(ov.hEvent, probe::kPatienceMs), WAIT_OBJECT_0);
  DWORD total = 0;
  Check("pipe.read-result", GetOverlappedResult(server, &ov, &total, FALSE), TRUE);
  // Byte mode may deliver a message in parts: read on until it is whole.
  while (total > 0 && total < kMessageBytes) {
    std::memset(&ov, 0, sizeof(ov) - sizeof(ov.hEvent));
    DWORD part = 0;
    if (!ReadFile(server, received + total, kMessageBytes - total, &part, &ov) &&
        !GetOverlappedResult(server, &ov, &part, TRUE)) {
      break;
    }
    total += part;
  }
  Check("pipe.read-the-message-whole",
        total == kMessageBytes && std::memcmp(received, message, kMessageBytes) == 0,
        /*documented=*/true);

  // After the server disconnects, the client's writes fail (with an error the
  // documentation leaves open).
  Check("pipe.disconnect", DisconnectNamedPipe(server), TRUE);
  written = 77;
  Check("pipe.write-after-disconnect", WriteFile(client, message, kMessageBytes, &written, nullptr),
        FALSE);
  CloseHandle(client);

  // Listening again: the connect is pending until a client comes.
  std::memset(&ov, 0, sizeof(ov) - sizeof(ov.hEvent));
  SetLastError(0);
  Check("pipe.connect-listening", ConnectNamedPipe(server, &ov), FALSE);
  Check("pipe.connect-listening.error", GetLastError(), ERROR_IO_PENDING);
  HANDLE again = OpenClient(name);
  Check("pipe.client-of-a-listening-instance", again != INVALID_HANDLE_VALUE, /*documented=*/true);
  Check("pipe.connect-completes", WaitForSingleObject(ov.hEvent, probe::kPatienceMs), WAIT_OBJECT_0);
  DWORD ignored = 0;
  Check("pipe.connect-result", GetOverlappedResult(server, &ov, &ignored, FALSE), TRUE);
  if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
  DisconnectNamedPipe(server);
  CloseHandle(server);
  CloseHandle(ov.hEvent);
}

const probe::Group kGroup("pipe", &Run);

}  // namespace
