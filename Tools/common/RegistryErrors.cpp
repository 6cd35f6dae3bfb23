/*
 * Turns a registry status into the sentence a tool prints. RegistryFailure joins the caller's
 * description, the cause from RegistryErrorText and the database part from RegistryDatabaseNamed.
 * That last part reads what the registry layer recorded for the latest call, so no other registry
 * call may come between the failure and the report.
 */
#include "Tools/common/RegistryErrors.h"

#include "Platform/base/WinError.h"
#include "Platform/registry/Registry.h"

namespace tools {

std::string RegistryErrorText(LSTATUS status) {
  const char* cause = nullptr;
  switch (static_cast<DWORD>(status)) {
    case ERROR_FILE_NOT_FOUND: cause = "no such key or value"; break;
    case ERROR_ACCESS_DENIED: cause = "access denied"; break;
    case ERROR_INVALID_HANDLE: cause = "the key is not open"; break;
    case ERROR_INVALID_PARAMETER: cause = "an invalid name or argument"; break;
    case ERROR_MORE_DATA: cause = "the value is larger than expected"; break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: cause = "out of memory"; break;
    case ERROR_KEY_DELETED: cause = "the key was deleted meanwhile"; break;
    case ERROR_CANTOPEN: cause = "the database file cannot be opened or created"; break;
    case ERROR_CANTREAD: cause = "the database file cannot be read (damaged or locked)"; break;
    case ERROR_CANTWRITE: cause = "the database file cannot be written (full, read-only or locked)"; break;
    case ERROR_BADDB: cause = "the database file is not a registry database"; break;
    case ERROR_REGISTRY_CORRUPT: cause = "the database file is damaged"; break;
    // The number is still printed for a status without its own words: 12345 gives "a registry
    // failure (error 12345)".
    default: cause = "a registry failure"; break;
  }
  return std::string(cause) + " (error " + std::to_string(status) + ")";
}

std::string RegistryDatabaseNamed() {
  // The layer keeps the file and the cause of the last call's failure to
  // open, read or write the database; "" after a call that reached it.
  const std::string detail = platform::RegistryLastFailure();
  // A recorded failure already names the file, so the path is added only when there is none.
  return "registry database " + (detail.empty() ? platform::RegistryDatabasePath() : detail);
}

std::string RegistryFailure(const std::string& what, LSTATUS status) {
  return what + " failed: " + RegistryErrorText(status) + "; " + RegistryDatabaseNamed();
}

}  // namespace tools
