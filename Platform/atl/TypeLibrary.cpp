/*
 * Writes and removes the registry keys that describe one version of a type library. Both entry
 * points derive the same key path from the library id and the version, so unregistration finds
 * what registration wrote. Registration is a chain of default-value writes that ends at the first
 * failure and leaves the earlier writes in place. Unregistration deletes the version's subtree
 * first and then looks whether the library's own key has become empty.
 */
#include "Platform/atl/TypeLibrary.h"

#include <string>

#include "Platform/base/WideText.h"
#include "Platform/registry/Registry.h"

namespace atl {

namespace {

ZNTWString VersionText(const TypeLibraryDescription& d) {
  const std::string v = std::to_string(d.majorVersion) + "." + std::to_string(d.minorVersion);
  return ZNTWString(v.begin(), v.end());
}

ZNTWString LibraryKey(const TypeLibraryDescription& d) {
  return u"TypeLib\\" + platform::GuidToString(d.libid);
}

LSTATUS SetDefault(const ZNTWString& path, const ZNTWString& text) {
  HKEY key = nullptr;
  LSTATUS e = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (e != ERROR_SUCCESS) return e;
  // The size counts bytes and includes the terminating null: the text "0" is stored as 2
  // characters, 4 bytes.
  e = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(key);
  return e;
}

HRESULT FromStatus(LSTATUS e) {
  return e == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(e));
}

}  // namespace

HRESULT RegisterTypeLibrary(const TypeLibraryDescription* description, LPCWSTR modulePath) {
  if (description == nullptr || modulePath == nullptr) return E_POINTER;
  const ZNTWString path(modulePath);
  if (path.empty()) return E_INVALIDARG;
  const size_t cut = path.find_last_of(u"\\/");
  // The separator stays in the folder, so "/opt/x.dll" gives "/opt/"; a path without one gives an
  // empty folder.
  const ZNTWString folder = cut == ZNTWString::npos ? ZNTWString() : path.substr(0, cut + 1);
  const ZNTWString version = LibraryKey(*description) + u"\\" + VersionText(*description);
  const ZNTWString help = description->helpText != nullptr ? description->helpText : u"";
  LSTATUS e = SetDefault(version, help);
  if (e == ERROR_SUCCESS) e = SetDefault(version + u"\\FLAGS", u"0");
  if (e == ERROR_SUCCESS) e = SetDefault(version + u"\\HELPDIR", folder);
  if (e == ERROR_SUCCESS) e = SetDefault(version + u"\\0\\win64", path);
  return FromStatus(e);
}

HRESULT UnregisterTypeLibrary(const TypeLibraryDescription* description) {
  if (description == nullptr) return E_POINTER;
  const ZNTWString library = LibraryKey(*description);
  LSTATUS e =
      RegDeleteTreeW(HKEY_CLASSES_ROOT, (library + u"\\" + VersionText(*description)).c_str());
  // A missing version does not end the work: an empty library key may still be there to delete.
  if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) return FromStatus(e);
  // The library's key goes with its last version.
  HKEY key = nullptr;
  e = RegOpenKeyExW(HKEY_CLASSES_ROOT, library.c_str(), 0, KEY_READ, &key);
  if (e == ERROR_FILE_NOT_FOUND) return S_OK;
  if (e != ERROR_SUCCESS) return FromStatus(e);
  WCHAR name[kRegMaxKeyNameLength + 1];
  DWORD length = kRegMaxKeyNameLength + 1;
  // One subkey at index 0 is enough to keep the library's key, which is deleted only on a definite
  // end of the list.
  const LSTATUS sub = RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(key);
  if (sub != ERROR_NO_MORE_ITEMS) return S_OK;
  e = RegDeleteKeyW(HKEY_CLASSES_ROOT, library.c_str());
  return e == ERROR_FILE_NOT_FOUND ? S_OK : FromStatus(e);
}

}  // namespace atl
