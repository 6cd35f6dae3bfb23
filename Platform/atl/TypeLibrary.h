// Type-library registration from a built-in description: the library's id,
// version, name and help text with its classes and interfaces, written below
// HKEY_CLASSES_ROOT "TypeLib\{LIBID}\<major>.<minor>":
//   (default) = help text; "FLAGS" (default) = "0"; "HELPDIR" (default) = the
//   module's folder; "0\win64" (default) = the module path.
// Unregistration removes that version's key, and the library's key when no
// other version remains; a library that is not registered is no failure.
// Threads: any; the registry serialises the writes.
#pragma once

#include <span>

#include "Platform/base/Guid.h"
#include "Platform/base/WinTypes.h"

namespace atl {

struct TypeLibraryEntry {
  const GUID* id;
  LPCWSTR name;
};

struct TypeLibraryDescription {
  GUID libid;
  WORD majorVersion;
  WORD minorVersion;
  LPCWSTR name;
  LPCWSTR helpText;
  std::span<const TypeLibraryEntry> coclasses;
  std::span<const TypeLibraryEntry> interfaces;  // IUnknown-only interfaces
};

// Results: S_OK; E_POINTER; E_INVALIDARG for an empty module path; the
// registry's failure as HRESULT_FROM_WIN32.
HRESULT RegisterTypeLibrary(const TypeLibraryDescription* description, LPCWSTR modulePath);
HRESULT UnregisterTypeLibrary(const TypeLibraryDescription* description);

}  // namespace atl
