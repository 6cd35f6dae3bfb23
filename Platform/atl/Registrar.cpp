// The registrar: a small tokenizer and parser build the whole script as a
// tree of keys first; then one walk writes it (register) or takes it away
// (unregister, children first).
#include "Platform/atl/Registrar.h"

#include <algorithm>
#include <new>
#include <optional>

#include "Platform/base/WideText.h"
#include "Platform/registry/Registry.h"

namespace atl {

namespace {

// One registry value as parsed. type selects the member that WriteValue uses: text for REG_SZ,
// number for REG_DWORD.
struct Value {
  ZNTWString name;  // empty: the key's default value
  DWORD type = REG_SZ;
  ZNTWString text;
  DWORD number = 0;
};

// The rules differ mainly on removal. kNormal deletes the key unless foreign subkeys remain,
// kNoRemove keeps the key and its values but still processes its children, and kForceRemove
// deletes the whole tree. On registration kForceRemove also clears the old tree first, while the
// other two act alike.
enum class KeyRule { kNormal, kNoRemove, kForceRemove };

// Children are held by value, so a root owns its whole tree and the walks need neither the script
// text nor the parser.
struct Key {
  ZNTWString name;
  KeyRule rule = KeyRule::kNormal;
  std::optional<Value> defaultValue;
  std::vector<Value> values;
  std::vector<Key> children;
};

struct Root {
  HKEY hive;
  std::vector<Key> keys;
};

struct Token {
  enum Kind { kEnd, kOpen, kClose, kEquals, kWord, kQuoted } kind = kEnd;
  ZNTWString text;
};

// Quotes, percent signs and spaces are not word characters, so text that holds them, or a
// replacement, must be quoted. The backslash is one, so a bare word can be a key path of several
// levels.
bool IsWordChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         c == u'_' || c == u'.' || c == u'-' || c == u'\\';
}

// A recursive descent parser over text_, with pos_ as its only moving state. It keeps a view of
// the text and a reference to the replacements, so both must outlive it. A false from any step
// ends the whole parse; there is no recovery.
class Parser {
 public:
  Parser(std::u16string_view text,
         const std::vector<std::pair<ZNTWString, ZNTWString>>& replacements)
      : text_(text), replacements_(replacements) {}

  // Reads root blocks until the text ends, so an empty script succeeds with no roots. Hive names
  // match in any ASCII case.
  bool ParseScript(std::vector<Root>* roots) {
    for (;;) {
      Token t;
      if (!Next(&t)) return false;
      if (t.kind == Token::kEnd) return true;
      if (t.kind != Token::kWord) return false;
      Root root{};
      if (platform::EqualsAsciiNoCase(t.text, u"HKCR") ||
          platform::EqualsAsciiNoCase(t.text, u"HKEY_CLASSES_ROOT")) {
        root.hive = HKEY_CLASSES_ROOT;
      } else if (platform::EqualsAsciiNoCase(t.text, u"HKLM") ||
                 platform::EqualsAsciiNoCase(t.text, u"HKEY_LOCAL_MACHINE")) {
        root.hive = HKEY_LOCAL_MACHINE;
      } else {
        return false;
      }
      if (!Expect(Token::kOpen)) return false;
      // The null values pointer marks the level directly under a hive, where "val" is refused.
      if (!ParseBody(&root.keys, nullptr)) return false;
      roots->push_back(std::move(root));
    }
  }

 private:
  // Keys (and, inside a key, "val" entries) up to the closing brace.
  bool ParseBody(std::vector<Key>* keys, std::vector<Value>* values) {
    for (;;) {
      Token t;
      if (!Next(&t)) return false;
      if (t.kind == Token::kClose) return true;
      // This also catches the end of the text, so a missing closing brace fails the parse.
      if (t.kind != Token::kWord && t.kind != Token::kQuoted) return false;
      // Only the bare word is a keyword. A quoted 'val' names a key, and the same holds for
      // NoRemove and ForceRemove below.
      if (t.kind == Token::kWord && platform::EqualsAsciiNoCase(t.text, u"val")) {
        if (values == nullptr) return false;  // values belong to a key
        Value v;
        if (!ParseName(&v.name) || !Expect(Token::kEquals) || !ParseValue(&v)) return false;
        values->push_back(std::move(v));
        continue;
      }
      Key key;
      if (t.kind == Token::kWord && platform::EqualsAsciiNoCase(t.text, u"NoRemove")) {
        key.rule = KeyRule::kNoRemove;
        if (!ParseName(&key.name)) return false;
      } else if (t.kind == Token::kWord && platform::EqualsAsciiNoCase(t.text, u"ForceRemove")) {
        key.rule = KeyRule::kForceRemove;
        if (!ParseName(&key.name)) return false;
      } else {
        key.name = std::move(t.text);
      }
      // A quoted name can be empty. It is refused because registry calls take an empty subkey name
      // as the parent key itself.
      if (key.name.empty()) return false;
      Token after;
      // What follows a key is optional, so it is only peeked at: a token that is neither "=" nor
      // "{" belongs to the next entry. For example, Name = s 'Text' { val A = d 5 } gives a
      // default value, then a body with one named value.
      if (!Peek(&after)) return false;
      if (after.kind == Token::kEquals) {
        Next(&after);
        Value v;
        if (!ParseValue(&v)) return false;
        key.defaultValue = std::move(v);
        // Looks again after the default value, so that a body may still follow it.
        if (!Peek(&after)) return false;
      }
      if (after.kind == Token::kOpen) {
        Next(&after);
        if (!ParseBody(&key.children, &key.values)) return false;
      }
      keys->push_back(std::move(key));
    }
  }

  bool ParseName(ZNTWString* name) {
    Token t;
    if (!Next(&t) || (t.kind != Token::kWord && t.kind != Token::kQuoted)) return false;
    *name = std::move(t.text);
    return true;
  }

  // Reads a type letter, s for a string or d for a number, then the data as a word or quoted text.
  // The letter must be a bare word.
  bool ParseValue(Value* v) {
    Token kind;
    Token text;
    if (!Next(&kind) || kind.kind != Token::kWord) return false;
    if (!Next(&text) || (text.kind != Token::kWord && text.kind != Token::kQuoted)) return false;
    if (platform::EqualsAsciiNoCase(kind.text, u"s")) {
      v->type = REG_SZ;
      v->text = std::move(text.text);
      return true;
    }
    if (platform::EqualsAsciiNoCase(kind.text, u"d")) {
      v->type = REG_DWORD;
      return ParseNumber(text.text, &v->number);
    }
    return false;
  }

  // Accepts decimal or 0x hexadecimal that fits in 32 bits: 0x10 gives 16. A lone "0x" is too
  // short for the prefix test, stays decimal and fails at the x. *number is written only on
  // success.
  static bool ParseNumber(std::u16string_view t, DWORD* number) {
    unsigned base = 10;
    if (t.size() > 2 && t[0] == u'0' && (t[1] == u'x' || t[1] == u'X')) {
      base = 16;
      t.remove_prefix(2);
    }
    if (t.empty()) return false;
    uint64_t n = 0;
    for (char16_t c : t) {
      unsigned digit;
      if (c >= u'0' && c <= u'9') {
        digit = c - u'0';
      } else if (base == 16 && c >= u'a' && c <= u'f') {
        digit = c - u'a' + 10;
      } else if (base == 16 && c >= u'A' && c <= u'F') {
        digit = c - u'A' + 10;
      } else {
        return false;
      }
      if (digit >= base) return false;
      n = n * base + digit;
      // Tested after every digit, so n is at most 0xFFFFFFFF before the next multiplication and
      // the 64-bit sum cannot wrap. 4294967295 passes and 4294967296 is refused.
      if (n > 0xFFFFFFFFu) return false;
    }
    *number = static_cast<DWORD>(n);
    return true;
  }

  bool Expect(Token::Kind kind) {
    Token t;
    return Next(&t) && t.kind == kind;
  }

  // Reads a token and puts pos_ back, so the Next that follows yields the same token again.
  bool Peek(Token* t) {
    const size_t at = pos_;
    const bool ok = Next(t);
    pos_ = at;
    return ok;
  }

  // The next token; false for a malformed one.
  bool Next(Token* t) {
    SkipSpaceAndComments();
    t->text.clear();
    if (pos_ >= text_.size()) {
      // The end is a token, not an error, and repeated calls keep returning it. The caller decides
      // whether the text may stop there.
      t->kind = Token::kEnd;
      return true;
    }
    const char16_t c = text_[pos_];
    if (c == u'{' || c == u'}' || c == u'=') {
      t->kind = c == u'{' ? Token::kOpen : (c == u'}' ? Token::kClose : Token::kEquals);
      ++pos_;
      return true;
    }
    if (c == u'\'') return ReadQuoted(t);
    // Outside quotes a stray character, such as a single slash or a percent sign, makes the script
    // malformed.
    if (!IsWordChar(c)) return false;
    t->kind = Token::kWord;
    while (pos_ < text_.size() && IsWordChar(text_[pos_])) t->text.push_back(text_[pos_++]);
    return true;
  }

  // Reads to the closing quote, turning '' into a quote, %% into a percent sign and %NAME% into
  // its replacement. So 'it''s 50%%' becomes it's 50%.
  bool ReadQuoted(Token* t) {
    t->kind = Token::kQuoted;
    ++pos_;
    for (;;) {
      if (pos_ >= text_.size()) return false;
      const char16_t c = text_[pos_++];
      if (c == u'\'') {
        if (pos_ < text_.size() && text_[pos_] == u'\'') {
          t->text.push_back(u'\'');
          ++pos_;
          continue;
        }
        return true;
      }
      if (c != u'%') {
        t->text.push_back(c);
        continue;
      }
      const size_t end = text_.find(u'%', pos_);
      // A percent sign without a partner fails the parse.
      if (end == std::u16string_view::npos) return false;
      const std::u16string_view name = text_.substr(pos_, end - pos_);
      pos_ = end + 1;
      if (name.empty()) {
        t->text.push_back(u'%');
        continue;
      }
      const auto found = std::find_if(replacements_.begin(), replacements_.end(),
                                      [&](const auto& r) { return r.first == name; });
      // Names are compared exactly, case included, and an unknown one fails the parse instead of
      // leaving the placeholder in a value.
      if (found == replacements_.end()) return false;
      // The replacement goes in as it is and is not scanned again, so a module path that holds a
      // quote or percent sign does not disturb the parse.
      t->text += found->second;
    }
  }

  // A // comment stops before its line feed, which the next pass skips as space. Quoted text is
  // not affected, because ReadQuoted does not call this.
  void SkipSpaceAndComments() {
    while (pos_ < text_.size()) {
      const char16_t c = text_[pos_];
      if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n') {
        ++pos_;
      } else if (c == u'/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == u'/') {
        while (pos_ < text_.size() && text_[pos_] != u'\n') ++pos_;
      } else {
        return;
      }
    }
  }

  std::u16string_view text_;
  const std::vector<std::pair<ZNTWString, ZNTWString>>& replacements_;
  size_t pos_ = 0;
};

// Turns a registry status into an HRESULT: 2, file not found, becomes 0x80070002.
HRESULT FromStatus(LSTATUS e) {
  return e == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(e));
}

LSTATUS WriteValue(HKEY key, const Value& v) {
  if (v.type == REG_DWORD) {
    return RegSetValueExW(key, v.name.c_str(), 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&v.number), sizeof(v.number));
  }
  // The size is in bytes and includes the terminating zero: "abc" is stored as 8 bytes.
  return RegSetValueExW(key, v.name.c_str(), 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(v.text.c_str()),
                        static_cast<DWORD>((v.text.size() + 1) * sizeof(char16_t)));
}

// Writes a key from the top down, since each child is created under its parent's open handle. An
// existing key is opened and its named values are overwritten. The first failure stops the walk,
// and what was written before it stays.
LSTATUS RegisterKey(HKEY parent, const Key& key) {
  if (key.rule == KeyRule::kForceRemove) {
    const LSTATUS gone = RegDeleteTreeW(parent, key.name.c_str());
    // A key that is not there yet is the normal case on a first registration.
    if (gone != ERROR_SUCCESS && gone != ERROR_FILE_NOT_FOUND) return gone;
  }
  HKEY h = nullptr;
  LSTATUS e = RegCreateKeyExW(parent, key.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &h, nullptr);
  if (e != ERROR_SUCCESS) return e;
  if (key.defaultValue) e = WriteValue(h, *key.defaultValue);
  for (size_t i = 0; e == ERROR_SUCCESS && i < key.values.size(); ++i)
    e = WriteValue(h, key.values[i]);
  for (size_t i = 0; e == ERROR_SUCCESS && i < key.children.size(); ++i)
    e = RegisterKey(h, key.children[i]);
  // Every path after the key was opened comes through here, so the handle is closed on failure
  // too.
  RegCloseKey(h);
  return e;
}

bool Missing(LSTATUS e) { return e == ERROR_FILE_NOT_FOUND; }

// Takes away what RegisterKey wrote. Whatever is already missing counts as removed, so
// unregistering twice, or after a partial registration, succeeds.
LSTATUS UnregisterKey(HKEY parent, const Key& key) {
  if (key.rule == KeyRule::kForceRemove) {
    // Deletes everything below the key, including subkeys and values that the script does not
    // name.
    const LSTATUS gone = RegDeleteTreeW(parent, key.name.c_str());
    return Missing(gone) ? ERROR_SUCCESS : gone;
  }
  HKEY h = nullptr;
  LSTATUS e = RegOpenKeyExW(parent, key.name.c_str(), 0, KEY_ALL_ACCESS, &h);
  // Without this key its children cannot exist either, so the whole branch is done.
  if (Missing(e)) return ERROR_SUCCESS;
  if (e != ERROR_SUCCESS) return e;
  // Children first, the last written first.
  for (size_t i = key.children.size(); e == ERROR_SUCCESS && i-- > 0;)
    e = UnregisterKey(h, key.children[i]);
  // A NoRemove key stops here, after its children were handled but before its values are touched.
  // A failed child also keeps its parent.
  if (e != ERROR_SUCCESS || key.rule == KeyRule::kNoRemove) {
    RegCloseKey(h);
    return e;
  }
  if (key.defaultValue) {
    const LSTATUS v = RegDeleteValueW(h, u"");
    if (v != ERROR_SUCCESS && !Missing(v)) e = v;
  }
  // A failed deletion does not stop the others; the first error is kept in e and returned below.
  for (const Value& value : key.values) {
    const LSTATUS v = RegDeleteValueW(h, value.name.c_str());
    if (e == ERROR_SUCCESS && v != ERROR_SUCCESS && !Missing(v)) e = v;
  }
  // A subkey that the script does not name belongs to someone else: keep the
  // key for it.
  char16_t name[kRegMaxKeyNameLength + 1];
  DWORD length = kRegMaxKeyNameLength + 1;
  // Asking for subkey 0 is enough to learn whether any subkey is left. The buffer has one extra
  // character for the terminating zero.
  const LSTATUS sub = RegEnumKeyExW(h, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(h);
  if (e != ERROR_SUCCESS) return e;
  // Success, or a name too long for the buffer, both show that a subkey exists. Keeping the key
  // then counts as success, while any other status is returned as an error.
  if (sub != ERROR_NO_MORE_ITEMS)
    return sub == ERROR_SUCCESS || sub == ERROR_MORE_DATA ? ERROR_SUCCESS : sub;
  const LSTATUS gone = RegDeleteKeyW(parent, key.name.c_str());
  // The key may have vanished between the check and this call, which is the wanted result anyway.
  return Missing(gone) ? ERROR_SUCCESS : gone;
}

HRESULT Parse(std::string_view script,
              const std::vector<std::pair<ZNTWString, ZNTWString>>& replacements,
              std::vector<Root>* roots) {
  // The parser only views this text, so it must stay alive until ParseScript returns. The tree
  // holds copies and does not depend on it.
  const ZNTWString text = platform::Utf8ToWide(script);
  Parser parser(text, replacements);
  return parser.ParseScript(roots) ? S_OK : E_INVALIDARG;
}

}  // namespace

// Setting a name again replaces its value, so each name occurs once and the last call wins.
void Registrar::AddReplacement(std::u16string_view name, std::u16string_view value) {
  for (auto& r : replacements_) {
    if (r.first == name) {
      r.second = ZNTWString(value);
      return;
    }
  }
  replacements_.emplace_back(ZNTWString(name), ZNTWString(value));
}

HRESULT Registrar::Register(std::string_view script) try {
  std::vector<Root> roots;
  // The whole script is parsed before the first registry call, so a malformed one returns
  // E_INVALIDARG and changes nothing.
  const HRESULT hr = Parse(script, replacements_, &roots);
  if (FAILED(hr)) return hr;
  for (const Root& root : roots) {
    for (const Key& key : root.keys) {
      const LSTATUS e = RegisterKey(root.hive, key);
      if (e != ERROR_SUCCESS) return FromStatus(e);
    }
  }
  return S_OK;
} catch (const std::bad_alloc&) {
  return E_OUTOFMEMORY;
}

HRESULT Registrar::Unregister(std::string_view script) try {
  std::vector<Root> roots;
  const HRESULT hr = Parse(script, replacements_, &roots);
  if (FAILED(hr)) return hr;
  // Roots and keys are taken in reverse script order, so what registration wrote last goes first.
  // r-- > 0 tests before it decrements, so index 0 is visited and an empty list is skipped without
  // wrapping.
  for (size_t r = roots.size(); r-- > 0;) {
    for (size_t k = roots[r].keys.size(); k-- > 0;) {
      const LSTATUS e = UnregisterKey(roots[r].hive, roots[r].keys[k]);
      if (e != ERROR_SUCCESS) return FromStatus(e);
    }
  }
  return S_OK;
} catch (const std::bad_alloc&) {
  return E_OUTOFMEMORY;
}

}  // namespace atl
