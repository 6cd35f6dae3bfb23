#include "Core/settings/ZNTValueText.h"

#include <boost/lexical_cast.hpp>
#include <cstdio>
#include <vector>

namespace {

// Upper-case hexadecimal pairs of every byte, without separator.
template <typename Byte>
std::string HexText(const std::vector<Byte>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2 + 1);
  for (Byte b : bytes) {
    const auto u = static_cast<unsigned char>(b);
    text.push_back(kDigits[u >> 4]);
    text.push_back(kDigits[u & 0x0F]);
  }
  return text;
}

// The text form of every held type whose text does not depend on the width
// of the output: numbers, bool and the vectors. Returns false for the two
// text types and for types without a text form.
bool NumberText(const boost::any& value, std::string& out) {
  if (const auto* v = boost::any_cast<int>(&value)) {
    out = boost::lexical_cast<std::string>(*v);
  } else if (const auto* l = boost::any_cast<ZNTLong>(&value)) {
    out = boost::lexical_cast<std::string>(l->value);
  } else if (const auto* s = boost::any_cast<short>(&value)) {
    out = boost::lexical_cast<std::string>(*s);
  } else if (const auto* f = boost::any_cast<float>(&value)) {
    out = FloatToText(*f);
  } else if (const auto* d = boost::any_cast<double>(&value)) {
    out = boost::lexical_cast<std::string>(*d);
  } else if (const auto* b = boost::any_cast<bool>(&value)) {
    out = *b ? "1" : "0";
  } else if (const auto* cv = boost::any_cast<std::vector<char>>(&value)) {
    out = HexText(*cv);
  } else if (const auto* bv = boost::any_cast<std::vector<unsigned char>>(&value)) {
    out = HexText(*bv);
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string FloatToText(float value) { return boost::lexical_cast<std::string>(value); }

bool ValueToWideText(const boost::any& value, ZNTWString& out) {
  out.clear();
  if (const auto* w = boost::any_cast<ZNTWString>(&value)) {
    out = *w;
    return true;
  }
  if (const auto* n = boost::any_cast<std::string>(&value)) {
    NarrowToWide(n->c_str(), out);
    return true;
  }
  std::string text;
  if (!NumberText(value, text)) return false;
  NarrowToWide(text.c_str(), out);
  return true;
}

bool ValueToText(const boost::any& value, std::string& out) {
  out.clear();
  if (const auto* n = boost::any_cast<std::string>(&value)) {
    out = *n;
    return true;
  }
  if (const auto* w = boost::any_cast<ZNTWString>(&value)) {
    WideToNarrow(w->c_str(), out);
    return true;
  }
  return NumberText(value, out);
}

bool NarrowToWide(const char* text, ZNTWString& out) {
  out.clear();
  for (const char* p = text; *p != '\0'; ++p) {
    out.push_back(static_cast<WCHAR>(static_cast<unsigned char>(*p)));
  }
  return !out.empty();
}

bool WideToNarrow(const WCHAR* text, std::string& out) {
  out.clear();
  std::string narrow;
  for (const WCHAR* p = text; *p != 0; ++p) {
    if (*p > 0xFF) return false;
    narrow.push_back(static_cast<char>(static_cast<unsigned char>(*p)));
  }
  out = std::move(narrow);
  return !out.empty();
}

bool TextToLong(const std::string& text, ZNTLong& out) {
  // lexical_cast accepts exactly the form above: no blanks, no radix or
  // exponent forms, and it reports overflow instead of wrapping.
  try {
    out = ZNTLong(boost::lexical_cast<int32_t>(text));
    return true;
  } catch (const boost::bad_lexical_cast&) {
    return false;
  }
}
