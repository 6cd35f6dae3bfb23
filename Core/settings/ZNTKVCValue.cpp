/*
 * Reads a control value by trying the supported types of its boost::any in turn. GetString gives
 * the common text form on which the comparisons and GetWString rest, while GetInt converts from
 * the held type directly. The pointer form of any_cast gives null on a mismatch instead of
 * throwing, so an empty or unsupported value falls through to the default at the end.
 */
#include "Core/settings/ZNTKVCValue.h"

#include <boost/lexical_cast.hpp>
#include <cmath>
#include <limits>

#include "Core/settings/ZNTValueText.h"

ZNTKVCValue& ZNTKVCValue::operator=(const ZNTKVCValue& other) {
  if (this != &other) {
    name = other.name;
    value = other.value;
  }
  return *this;
}

// A value that was never set equals an empty string under the same name, since both have the empty
// text.
bool ZNTKVCValue::operator==(const ZNTKVCValue& other) const {
  return GetString() == other.GetString() && name == other.name;
}

bool ZNTKVCValue::operator!=(const ZNTKVCValue& other) const { return !(*this == other); }

bool ZNTKVCValue::ValueEquals(const char* text) const { return GetString() == text; }

void ZNTKVCValue::SetString(const char* text) { value = std::string(text); }

void ZNTKVCValue::SetWString(const ZNTWString& text) {
  std::string narrow;
  WideToNarrow(text.c_str(), narrow);
  if (!narrow.empty()) value = narrow;
}

std::string ZNTKVCValue::GetString() const {
  if (const auto* l = boost::any_cast<ZNTLong>(&value)) {
    return boost::lexical_cast<std::string>(l->value);
  }
  if (const auto* i = boost::any_cast<int>(&value)) return boost::lexical_cast<std::string>(*i);
  if (const auto* f = boost::any_cast<float>(&value)) return FloatToText(*f);
  if (const auto* s = boost::any_cast<std::string>(&value)) return *s;
  return std::string();
}

ZNTWString ZNTKVCValue::GetWString() const {
  ZNTWString wide;
  NarrowToWide(GetString().c_str(), wide);
  return wide;
}

ZNTWString ZNTKVCValue::GetWName() const {
  ZNTWString wide;
  NarrowToWide(name.c_str(), wide);
  return wide;
}

int ZNTKVCValue::GetInt() const {
  if (const auto* s = boost::any_cast<std::string>(&value)) {
    ZNTLong number = 0;
    return TextToLong(*s, number) ? number.value : 0;
  }
  if (const auto* l = boost::any_cast<ZNTLong>(&value)) return l->value;
  if (const auto* i = boost::any_cast<int>(&value)) return *i;
  if (const auto* f = boost::any_cast<float>(&value)) {
    // Truncation toward zero; a NaN gives 0 and values beyond the 32-bit
    // range saturate, where a plain conversion would be undefined.
    if (std::isnan(*f)) return 0;
    // The float 2147483648 is 2^31, one above the largest int, which a float cannot hold exactly;
    // hence ">=" here.
    if (*f >= 2147483648.0f) return std::numeric_limits<int>::max();
    // Here the bound itself, -2^31, is a valid int, so only values below it saturate.
    if (*f < -2147483648.0f) return std::numeric_limits<int>::min();
    return static_cast<int>(*f);
  }
  return 0;
}

// "a:b:c" gives "a" here and "b:c" as the suffix. A name that starts with ":" gives an empty
// prefix, just like a name with no colon.
std::string ZNTKVCValue::GetNamePrefix() const {
  const size_t colon = name.find(':');
  return colon == std::string::npos ? std::string() : name.substr(0, colon);
}

std::string ZNTKVCValue::GetNameSuffix() const {
  const size_t colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}
