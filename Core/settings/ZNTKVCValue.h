// ZNTKVCValue: one control value, the form in which a setting reaches a
// processing block: a narrow name and a value in a boost::any.
//
// Names compare byte for byte, case included. A name "instance:control"
// reaches the control of one block only; GetNamePrefix and GetNameSuffix
// split it at the first ":".
//
// Only long (ZNTLong), int, float and std::string have a control-value text;
// every other held type, and no value, gives the empty text. No lock: one
// thread at a time.
#pragma once

#include <boost/any.hpp>
#include <string>

#include "Platform/base/WinTypes.h"

class ZNTKVCValue {
 public:
  ZNTKVCValue() = default;
  ZNTKVCValue(const ZNTKVCValue& other) = default;
  ZNTKVCValue& operator=(const ZNTKVCValue& other);
  virtual ~ZNTKVCValue() = default;

  // Value texts equal and names equal; the held types are not compared, so a
  // long 5 equals the text "5" under the same name.
  bool operator==(const ZNTKVCValue& other) const;
  bool operator!=(const ZNTKVCValue& other) const;
  // The value text equals text (not null).
  bool ValueEquals(const char* text) const;

  // The value becomes a std::string copy of text (not null).
  void SetString(const char* text);
  // The value becomes the narrow form of text; when that form is empty (an
  // empty text, or a code unit above 255) the value is left as it was.
  void SetWString(const ZNTWString& text);

  // The value text: decimal for long and int, the float text for float, the
  // string itself; empty for every other type and for no value.
  std::string GetString() const;
  // The value text widened byte for byte.
  ZNTWString GetWString() const;
  // The name widened byte for byte.
  ZNTWString GetWName() const;
  // The value as a number: a whole decimal text within 32 bits (else 0),
  // long and int as they are, float truncated toward zero; 0 otherwise.
  int GetInt() const;

  // The name before the first ":", empty when there is none.
  std::string GetNamePrefix() const;
  // The name after the first ":", the whole name when there is none.
  std::string GetNameSuffix() const;

  std::string name;
  boost::any value;
};
