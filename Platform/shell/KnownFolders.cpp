/*
 * Maps a folder id to a fixed path and gives the caller its own heap copy, nulling *path first so
 * that later failures leave nothing to free.
 */
#include "Platform/shell/KnownFolders.h"

#include <algorithm>

#include "Platform/base/CoTaskMem.h"
#include "Platform/base/FaultInjection.h"

HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD, HANDLE, PWSTR* path) {
  if (path == nullptr) return E_INVALIDARG;
  *path = nullptr;
  if (platform::ShouldFail("SHGetKnownFolderPath")) return E_FAIL;

  std::u16string_view folder;
  if (id == FOLDERID_ProgramFiles) {
    folder = u"C:\\Program Files";
  } else if (id == FOLDERID_ProgramData) {
    folder = u"C:\\ProgramData";
  } else {
    return E_INVALIDARG;
  }

  // The view's size excludes the terminator: "C:\ProgramData" has 14 characters and needs 15
  // units.
  auto* copy = static_cast<PWSTR>(CoTaskMemAlloc((folder.size() + 1) * sizeof(WCHAR)));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::copy(folder.begin(), folder.end(), copy);
  copy[folder.size()] = u'\0';
  *path = copy;
  return S_OK;
}
