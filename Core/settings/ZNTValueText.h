// Text forms of the values a property set holds, the one-to-one conversion
// between narrow and wide text, and the rule by which text is read back as
// a 32-bit integer. Free functions without state; any thread may call them.
//
// The ten held types are ZNTLong, int, short, float, double, bool,
// std::string, ZNTWString, std::vector<char> and std::vector<unsigned char>.
// Every other held type, and an empty holder, has no text form.
#pragma once

#include <boost/any.hpp>
#include <string>

#include "Platform/base/WinTypes.h"

// The wide text of value. out is emptied first. Returns true when the held
// type has a text form (even when that text is empty), false otherwise with
// out left empty.
bool ValueToWideText(const boost::any& value, ZNTWString& out);

// The narrow text of value; results as ValueToWideText. A wide text without a
// narrow form gives empty text and true.
bool ValueToText(const boost::any& value, std::string& out);

// Each byte before the terminator becomes the code unit of the same value.
// out is emptied first. Returns true when out is not empty afterwards.
// text must not be null.
bool NarrowToWide(const char* text, ZNTWString& out);

// Each code unit below 256 becomes the byte of the same value; a code unit of
// 256 or above fails the whole conversion and leaves out empty. out is
// emptied first. Returns true when out is not empty afterwards. text must not
// be null.
bool WideToNarrow(const WCHAR* text, std::string& out);

// Reads text as a 32-bit signed number: an optional single "-" or "+" and one
// or more decimal digits, nothing else, within -2147483648..2147483647.
// Returns true with the number in out; false with out unchanged otherwise.
[[nodiscard]] bool TextToLong(const std::string& text, ZNTLong& out);

// The number text of a float: "nan"/"inf" with "-" when the sign bit is set,
// otherwise "%.*g" with precision 9 of the value widened to double.
std::string FloatToText(float value);
