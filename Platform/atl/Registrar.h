// The registrar of the COM framework: runs a registration script against the
// registry, in register or unregister mode, with replacement variables.
//
// Script grammar (whitespace separates tokens; "//" starts a comment to the
// end of the line):
//   script  := root*
//   root    := hive "{" key* "}"
//   hive    := "HKCR" | "HKEY_CLASSES_ROOT" | "HKLM" | "HKEY_LOCAL_MACHINE"
//   key     := ["NoRemove" | "ForceRemove"] name ["=" value] ["{" entry* "}"]
//   entry   := key | "val" name "=" value
//   value   := "s" text | "d" text     (REG_SZ; REG_DWORD of a decimal or 0x-hex text)
//   name, text := a quoted '...' string ('' inside stands for one quote) or a
//              bare word of letters, digits and "_.-\"
// "key = value" sets the key's default value. In quoted strings %NAME% is the
// replacement NAME and %% one percent sign. Replacement values are put in
// after the quotes are read, so no value (a module path with quotes, braces or
// percent signs) can change the script's structure.
//
// Register mode: a ForceRemove key is first deleted with its whole subtree;
// every key is created and its values written. Unregister mode, children
// before parents, missing keys and values ignored: a ForceRemove key is
// deleted with its subtree; a NoRemove key stays (with its values) while its
// children are processed; any other key loses the values the script names
// and is then deleted unless subkeys that the script does not name remain.
//
// A Registrar object is used by one thread at a time.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "Platform/base/WinError.h"
#include "Platform/base/WinTypes.h"

namespace atl {

struct Replacement {
  std::u16string_view name;
  std::u16string_view value;
};

class Registrar {
 public:
  // Adds or replaces a replacement variable (names compare exactly).
  void AddReplacement(std::u16string_view name, std::u16string_view value);

  // The whole script is parsed before anything is written. Results: S_OK;
  // E_INVALIDARG for a malformed script or an
  // unknown replacement, with nothing written; the first registry failure as
  // HRESULT_FROM_WIN32 (what was written before it stays).
  HRESULT Register(std::string_view script);
  HRESULT Unregister(std::string_view script);

 private:
  std::vector<std::pair<ZNTWString, ZNTWString>> replacements_;
};

}  // namespace atl
