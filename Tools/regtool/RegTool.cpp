/*
 * Runs one regtool command. Run parses the words with CLI11 and dispatches to the function of the
 * command, repacking the words for those that take a list. KEY texts are split by ParseKey, mostly
 * by way of OpenKey; data is turned into text by FormatData and built from words by BuildData.
 * Each command returns an exit code that Run passes on. Results go to out, while problems go to
 * err through Usage for wrong input and Failure for registry errors.
 */
#include "Tools/regtool/RegTool.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sstream>

#include <CLI/CLI.hpp>

#include "Platform/base/WideText.h"
#include "Platform/registry/Registry.h"
#include "Platform/registry/ScopedKey.h"
#include "Platform/sync/Sync.h"
#include "Tools/common/ExitCodes.h"
#include "Tools/common/RegistryErrors.h"
#include "Tools/common/StopSignals.h"

namespace regtool {
namespace {

constexpr int kDone = tools::kExitDone;
constexpr int kUsage = tools::kExitUsage;
constexpr int kFailed = tools::kExitFailed;

const char* const kUsageText =
    "usage: regtool list KEY | get KEY VALUE | set KEY VALUE TYPE DATA... | create KEY |\n"
    "               delete KEY [VALUE] | watch KEY [--subtree] [--count N]\n"
    "KEY: HKLM\\... or HKCR\\...; VALUE \"\" or (default) for the default value\n"
    "TYPE: REG_SZ REG_EXPAND_SZ REG_MULTI_SZ REG_DWORD REG_QWORD REG_BINARY REG_NONE\n"
    "(regtool --help: every command and option)\n";

// Used in both directions: TypeName looks up by number, ParseType by name. A type added here is
// accepted by set at once, and its DATA is read as hex bytes unless BuildData has a case for it.
const struct {
  const char* name;
  DWORD type;
} kTypes[] = {
    {"REG_NONE", REG_NONE},     {"REG_SZ", REG_SZ},       {"REG_EXPAND_SZ", REG_EXPAND_SZ},
    {"REG_BINARY", REG_BINARY}, {"REG_DWORD", REG_DWORD}, {"REG_MULTI_SZ", REG_MULTI_SZ},
    {"REG_QWORD", REG_QWORD},
};

std::string TypeName(DWORD type) {
  for (const auto& t : kTypes) {
    if (t.type == type) return t.name;
  }
  // A type missing from the table is shown by number, so list can still print its value: 99 gives
  // "type 99".
  return "type " + std::to_string(type);
}

bool ParseType(const std::string& text, DWORD* type) {
  for (const auto& t : kTypes) {
    if (text == t.name) {
      *type = t.type;
      return true;
    }
  }
  return false;
}

using KeyHandle = platform::ScopedKey;

// Splits "HKLM\path" into its root and the path below it.
bool ParseKey(const std::string& text, HKEY* root, ZNTWString* path) {
  // The root name is compared without regard to case. hklm\Software\X splits at index 4 into
  // HKEY_LOCAL_MACHINE and Software\X. A text without a backslash, or with nothing after it, gives
  // an empty path, which stands for the root itself.
  const size_t slash = text.find('\\');
  const std::string head = text.substr(0, slash);
  const ZNTWString upper = platform::Utf8ToWide(head);
  if (platform::EqualsAsciiNoCase(upper, u"HKLM") ||
      platform::EqualsAsciiNoCase(upper, u"HKEY_LOCAL_MACHINE")) {
    *root = HKEY_LOCAL_MACHINE;
  } else if (platform::EqualsAsciiNoCase(upper, u"HKCR") ||
             platform::EqualsAsciiNoCase(upper, u"HKEY_CLASSES_ROOT")) {
    *root = HKEY_CLASSES_ROOT;
  } else {
    return false;
  }
  *path = slash == std::string::npos ? ZNTWString() : platform::Utf8ToWide(text.substr(slash + 1));
  return true;
}

ZNTWString ValueName(const std::string& text) {
  return text == "(default)" ? ZNTWString() : platform::Utf8ToWide(text);
}

// A registry failure: what failed, its cause and code, and the database file.
int Failure(std::ostream& err, const std::string& what, LSTATUS status) {
  err << "regtool: " << tools::RegistryFailure(what, status) << "\n";
  return kFailed;
}

int Usage(std::ostream& err, const std::string& problem) {
  err << "regtool: " << problem << "\n" << kUsageText;
  return kUsage;
}

// Opens KEY (or creates it) with the given rights; prints the failure.
int OpenKey(const std::string& text, REGSAM sam, bool create, KeyHandle* key, std::ostream& err) {
  HKEY root = nullptr;
  ZNTWString path;
  // ParseKey fails only on the root name, so this is a usage fault and no registry call is made.
  if (!ParseKey(text, &root, &path)) return Usage(err, "unknown root in key " + text);
  // RegCreateKeyExW opens a key that already exists, so set and create also work on existing keys
  // and keep their contents.
  const LSTATUS r = create
                        ? RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                          sam, nullptr, key->out(), nullptr)
                        : RegOpenKeyExW(root, path.c_str(), 0, sam, key->out());
  return r == ERROR_SUCCESS ? kDone
                            : Failure(err, (create ? "creating the key " : "opening the key ") + text, r);
}

std::string Hex(const std::vector<BYTE>& data) {
  if (data.empty()) return "(empty)";
  std::string out;
  char byte[4];
  for (size_t i = 0; i < data.size(); ++i) {
    std::snprintf(byte, sizeof(byte), i == 0 ? "%02x" : " %02x", data[i]);
    out += byte;
  }
  return out;
}

// The code units of data up to its first NUL (or its end).
ZNTWString TextOf(const BYTE* data, size_t bytes) {
  // The division drops an odd last byte: 5 bytes give 2 code units. Registry text need not end in
  // a NUL, so the byte count bounds it.
  ZNTWString text(bytes / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), data, text.size() * 2);  // data may be null
  const size_t nul = text.find(u'\0');
  return nul == ZNTWString::npos ? text : text.substr(0, nul);
}

std::string Quoted(const ZNTWString& text) { return "\"" + platform::WideToUtf8(text) + "\""; }

// Stored data need not fit its type: a REG_DWORD that is not 4 bytes long, or a REG_QWORD that is
// not 8, is shown as a hex dump, like the types without a case here.
std::string FormatData(DWORD type, const std::vector<BYTE>& data) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      return Quoted(TextOf(data.data(), data.size()));
    case REG_MULTI_SZ: {
      std::string out;
      size_t at = 0;
      // Walks the strings by byte offset. "a" and "b" are stored in 10 bytes: a is read at 0, b at
      // 4, and the empty string at 8 ends the list. A last string without a NUL moves the offset
      // past the end, which ends the loop too.
      while (at + 2 <= data.size()) {
        const ZNTWString s = TextOf(data.data() + at, data.size() - at);
        if (s.empty()) break;
        out += (out.empty() ? "" : " ") + Quoted(s);
        at += (s.size() + 1) * 2;
      }
      return out.empty() ? "(empty)" : out;
    }
    case REG_DWORD:
      if (data.size() == 4) {
        uint32_t v = 0;
        std::memcpy(&v, data.data(), 4);
        char text[32];
        std::snprintf(text, sizeof(text), "0x%08x (%u)", v, v);
        return text;
      }
      break;
    case REG_QWORD:
      if (data.size() == 8) {
        uint64_t v = 0;
        std::memcpy(&v, data.data(), 8);
        char text[48];
        std::snprintf(text, sizeof(text), "0x%016llx (%llu)", static_cast<unsigned long long>(v),
                      static_cast<unsigned long long>(v));
        return text;
      }
      break;
    default:
      break;
  }
  return Hex(data);
}

// Reads a number whose largest value is max, an all-ones mask of 32 or 64 bits; *out is written
// only on success. Base 0 makes strtoull take 0x10 as 16, but also 010 as 8.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty()) return false;
  const bool negative = text[0] == '-';
  const std::string digits = negative ? text.substr(1) : text;
  // strtoull would accept a sign of its own, so --5 or -+5 has to be refused here.
  if (digits.empty() || digits[0] == '-' || digits[0] == '+') return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  const unsigned long long v = std::strtoull(digits.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != 0) return false;
  // For a DWORD the limit is 0x80000000, so -2147483648 is the lowest value. -1 gives 0xFFFFFFFF -
  // 1 + 1 = 0xFFFFFFFF. -0 gives 0x100000000, which the mask turns into 0; for a QWORD the
  // addition itself wraps to 0.
  if (negative) {
    // A negative DWORD is its 32-bit two's complement, a QWORD its 64-bit one.
    if (v > max / 2 + 1) return false;
    *out = (max - v + 1) & max;
    return true;
  }
  if (v > max) return false;
  *out = v;
  return true;
}

// The digits of all words are joined before they are paired: 01:ab gives the bytes 01 and ab,
// while the two words 1 and 2 give the single byte 12. No words give empty data. *out grows only
// after every digit and the even count were checked.
bool ParseHex(const std::vector<std::string>& words, std::vector<BYTE>* out) {
  std::string digits;
  for (const auto& w : words) {
    for (char c : w) {
      if (c == ' ' || c == ':') continue;
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
      digits.push_back(c);
    }
  }
  if (digits.size() % 2 != 0) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    out->push_back(static_cast<BYTE>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  }
  return true;
}

// Appends the UTF-16 code units and a two-byte NUL: "A" becomes 41 00 00 00.
void AppendText(const std::string& utf8, std::vector<BYTE>* out) {
  const ZNTWString text = platform::Utf8ToWide(utf8);
  const auto* p = reinterpret_cast<const BYTE*>(text.data());
  out->insert(out->end(), p, p + text.size() * 2);
  out->push_back(0);
  out->push_back(0);
}

// The data of `set` from its DATA words.
bool BuildData(DWORD type, const std::vector<std::string>& words, std::vector<BYTE>* out) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      if (words.size() != 1) return false;
      AppendText(words[0], out);
      return true;
    case REG_MULTI_SZ:
      for (const auto& w : words) {
        if (w.empty()) return false;  // an empty string would end the list
        AppendText(w, out);
      }
      // The extra NUL after the last string ends the list. Without words it is all the data, an
      // empty list.
      out->push_back(0);
      out->push_back(0);
      return true;
    case REG_DWORD:
    case REG_QWORD: {
      const bool dword = type == REG_DWORD;
      uint64_t v = 0;
      if (words.size() != 1 || !ParseNumber(words[0], dword ? 0xFFFFFFFFull : ~0ull, &v)) {
        return false;
      }
      // The low bytes of v come first in memory, so copying 4 of its 8 bytes yields the whole
      // DWORD.
      out->resize(dword ? 4 : 8);
      std::memcpy(out->data(), &v, out->size());  // little-endian, as stored
      return true;
    }
    default:
      return ParseHex(words, out);
  }
}

// Prints subkeys first, then values, each by rising index until ERROR_NO_MORE_ITEMS. A failure
// midway leaves the lines already printed.
int List(const std::string& keyText, std::ostream& out, std::ostream& err) {
  KeyHandle key;
  if (const int r = OpenKey(keyText, KEY_READ, /*create=*/false, &key, err); r != kDone) return r;
  for (DWORD i = 0;; ++i) {
    WCHAR name[kRegMaxKeyNameLength + 1];
    // Goes in as the buffer size with room for the NUL and comes out as the name's length without
    // it, so it is set anew each round.
    DWORD length = kRegMaxKeyNameLength + 1;
    const LSTATUS r =
        RegEnumKeyExW(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) return Failure(err, "listing the subkeys of " + keyText, r);
    out << "key   " << platform::WideToUtf8(ZNTWString(name, length)) << "\n";
  }
  std::vector<WCHAR> name(kRegMaxValueNameLength + 1);
  for (DWORD i = 0;; ++i) {
    DWORD length = static_cast<DWORD>(name.size());
    DWORD type = 0;
    DWORD size = 0;
    // This call passes no data buffer and only learns the size; the second one fetches the data.
    LSTATUS r = RegEnumValueW(key.get(), i, name.data(), &length, nullptr, &type, nullptr, &size);
    if (r == ERROR_NO_MORE_ITEMS) break;
    std::vector<BYTE> data(size);
    if (r == ERROR_SUCCESS) {
      // The first call left the length of this name here, which is too small as a buffer size
      // because it leaves out the NUL.
      length = static_cast<DWORD>(name.size());
      r = RegEnumValueW(key.get(), i, name.data(), &length, nullptr, &type, data.data(), &size);
      data.resize(size);
    }
    if (r != ERROR_SUCCESS) return Failure(err, "listing the values of " + keyText, r);
    const ZNTWString valueName(name.data(), length);
    out << "value " << (valueName.empty() ? "(default)" : Quoted(valueName)) << " "
        << TypeName(type) << " " << FormatData(type, data) << "\n";
  }
  return kDone;
}

int Get(const std::string& keyText, const std::string& valueText, std::ostream& out,
        std::ostream& err) {
  KeyHandle key;
  if (const int r = OpenKey(keyText, KEY_QUERY_VALUE, /*create=*/false, &key, err); r != kDone)
    return r;
  const ZNTWString name = ValueName(valueText);
  DWORD type = 0;
  DWORD size = 0;
  // Reads in two steps like List: size first, then data. The final resize follows the second call,
  // as the value may have shrunk in between.
  LSTATUS r = RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, nullptr, &size);
  std::vector<BYTE> data(size);
  if (r == ERROR_SUCCESS) {
    r = RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, data.data(), &size);
    data.resize(size);
  }
  if (r != ERROR_SUCCESS) return Failure(err, "reading the value \"" + valueText + "\" of " + keyText, r);
  out << TypeName(type) << " " << FormatData(type, data) << "\n";
  return kDone;
}

// args holds a command word, KEY, VALUE, TYPE and then the DATA words; the first four must be
// present, as they are read without a check.
int Set(const std::vector<std::string>& args, std::ostream& err) {
  DWORD type = 0;
  if (!ParseType(args[3], &type)) return Usage(err, "unknown type " + args[3]);
  std::vector<BYTE> data;
  // Checked before the key is opened, because opening creates it here: a refused command leaves no
  // new key behind.
  if (!BuildData(type, std::vector<std::string>(args.begin() + 4, args.end()), &data)) {
    return Usage(err, "data do not fit type " + args[3]);
  }
  KeyHandle key;
  if (const int r = OpenKey(args[1], KEY_SET_VALUE, /*create=*/true, &key, err); r != kDone)
    return r;
  const LSTATUS r = RegSetValueExW(key.get(), ValueName(args[2]).c_str(), 0, type, data.data(),
                                   static_cast<DWORD>(data.size()));
  return r == ERROR_SUCCESS ? kDone : Failure(err, "writing the value \"" + args[2] + "\" of " + args[1], r);
}

// The number of words decides: three delete one value, otherwise the key goes with everything
// below it.
int Delete(const std::vector<std::string>& args, std::ostream& err) {
  if (args.size() == 3) {
    KeyHandle key;
    if (const int r = OpenKey(args[1], KEY_SET_VALUE, /*create=*/false, &key, err); r != kDone)
      return r;
    const LSTATUS r = RegDeleteValueW(key.get(), ValueName(args[2]).c_str());
    return r == ERROR_SUCCESS ? kDone : Failure(err, "deleting the value \"" + args[2] + "\" of " + args[1], r);
  }
  HKEY root = nullptr;
  ZNTWString path;
  if (!ParseKey(args[1], &root, &path)) return Usage(err, "unknown root in key " + args[1]);
  // An empty path would aim the tree deletion at everything below the root.
  if (path.empty()) return Usage(err, "a root key cannot be deleted");
  const LSTATUS r = RegDeleteTreeW(root, path.c_str());
  return r == ERROR_SUCCESS ? kDone : Failure(err, "deleting the key " + args[1], r);
}

int Watch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool subtree = false;
  uint64_t count = 0;  // 0: until killed
  // --count takes the next word with it. A count of 0 is refused, which keeps 0 free to mean no
  // limit.
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--subtree") {
      subtree = true;
    } else if (args[i] == "--count" && i + 1 < args.size() &&
               ParseNumber(args[i + 1], 0xFFFFFFFFull, &count) && count > 0) {
      ++i;
    } else {
      return Usage(err, "unknown watch option " + args[i]);
    }
  }
  KeyHandle key;
  if (const int r = OpenKey(args[1], KEY_NOTIFY, /*create=*/false, &key, err); r != kDone) return r;
  // An auto-reset event: a successful wait clears it, so the next round waits for a new change.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) {
    err << "regtool: an event for the watch cannot be created (error " << GetLastError() << ")\n";
    return kFailed;
  }
  const DWORD filter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;
  int result = kDone;
  // A registration reports one change only, so each round makes a new one before it waits.
  // Failures leave by break rather than return, so that the event is still closed.
  for (uint64_t seen = 0; count == 0 || seen < count; ++seen) {
    const LSTATUS r =
        RegNotifyChangeKeyValue(key.get(), subtree ? TRUE : FALSE, filter, event, TRUE);
    if (r != ERROR_SUCCESS) {
      result = Failure(err, "watching the key " + args[1], r);
      break;
    }
    if (WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) {
      err << "regtool: waiting for a change failed (error " << GetLastError() << ")\n";
      result = kFailed;
      break;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char stamp[32];
    tm local{};
    localtime_r(&now.tv_sec, &local);
    std::strftime(stamp, sizeof(stamp), "%H:%M:%S", &local);
    char millis[8];
    // tv_nsec is below one billion, so this gives 0 to 999: 7654321 ns prints as .007.
    std::snprintf(millis, sizeof(millis), ".%03ld", now.tv_nsec / 1000000);
    // std::endl flushes, so a reader at the other end of a pipe sees each change at once.
    out << stamp << millis << " changed " << args[1] << std::endl;
  }
  CloseHandle(event);
  return result;
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return Usage(err, "no command");
  CLI::App app{"regtool: lists, reads, writes, deletes and watches registry keys and values of the "
               "platform root (ZNT_PLATFORM_ROOT)",
               "regtool"};
  app.set_help_flag("-h,--help", "this help; regtool COMMAND --help: the command's words");
  app.set_version_flag("--version", tools::VersionText("regtool"));
  // Exactly one command per run, which lets the commands share the variables below and the
  // dispatch end without a test for watch.
  app.require_subcommand(1);
  app.footer(std::string("KEY: HKLM\\... or HKCR\\... (also HKEY_LOCAL_MACHINE\\..., "
                         "HKEY_CLASSES_ROOT\\...).\nVALUE: a value's name; \"\" or (default) "
                         "for the key's default value.\nTYPE: REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ "
                         "(one DATA per string), REG_DWORD, REG_QWORD\n(decimal, negative or 0x "
                         "hex), REG_BINARY or REG_NONE (hex bytes, blanks and colons allowed).\n"
                         "Texts are UTF-8 here and UTF-16 in the registry. Options take --opt VALUE "
                         "or --opt=VALUE;\nafter -- every word is positional (DATA that starts "
                         "with -).\n\n") +
             tools::ExitCodesHelp());
  std::string key, value, type;
  std::vector<std::string> data;
  bool subtree = false;
  std::string count;
  CLI::App* list = app.add_subcommand("list", "subkeys, then values with type and data");
  list->add_option("KEY", key, "the key")->required();
  CLI::App* get = app.add_subcommand("get", "one value: type and data (texts in quotes, numbers as hex and decimal, else hex bytes)");
  get->add_option("KEY", key, "the key")->required();
  get->add_option("VALUE", value, "the value's name")->required();
  CLI::App* set = app.add_subcommand("set", "writes a value, creating the key");
  set->add_option("KEY", key, "the key")->required();
  set->add_option("VALUE", value, "the value's name")->required();
  set->add_option("TYPE", type, "the registry type, e.g. REG_DWORD")->required();
  set->add_option("DATA", data, "the data: one word, or one per string (REG_MULTI_SZ), or hex bytes");
  CLI::App* create = app.add_subcommand("create", "creates a key and its ancestors");
  create->add_option("KEY", key, "the key")->required();
  CLI::App* remove = app.add_subcommand("delete", "deletes a value, or the key with its subtree");
  remove->add_option("KEY", key, "the key")->required();
  remove->add_option("VALUE", value, "the value's name (none: the key itself)");
  CLI::App* watch = app.add_subcommand("watch", "prints one line per change of the key (of any process) until killed or --count");
  watch->add_option("KEY", key, "the key")->required();
  watch->add_flag("--subtree", subtree, "changes anywhere below the key count too (default: the key only)");
  watch->add_option("--count", count, "changes to print, then end (default: until killed)")->type_name("N");
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them backwards
  // Help and version requests arrive as exceptions derived from CLI::ParseError, so their handlers
  // must come before the general one.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return kDone;
  } catch (const CLI::CallForVersion&) {
    out << tools::VersionText("regtool") << "\n";
    return kDone;
  } catch (const CLI::ParseError& e) {
    return Usage(err, e.what());
  }
  if (list->parsed()) return List(key, out, err);
  if (get->parsed()) return Get(key, value, out, err);
  // Lays the words out at the positions Set and Delete read: KEY at 1, VALUE at 2, TYPE at 3.
  // Neither of them reads index 0.
  std::vector<std::string> words = {"", key, value, type};
  if (set->parsed()) {
    words.insert(words.end(), data.begin(), data.end());
    return Set(words, err);
  }
  if (create->parsed()) {
    KeyHandle handle;
    return OpenKey(key, KEY_READ, /*create=*/true, &handle, err);
  }
  if (remove->parsed()) {
    // Asks whether VALUE was given, not whether it is empty: an empty VALUE means the default
    // value and must not turn into deleting the whole key.
    words.resize(remove->count("VALUE") > 0 ? 3 : 2);
    return Delete(words, err);
  }
  words = {"watch", key};
  if (subtree) words.push_back("--subtree");
  if (!count.empty()) words.insert(words.end(), {"--count", count});
  return Watch(words, out, err);
}

}  // namespace regtool
