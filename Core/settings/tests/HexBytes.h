// Byte streams written as hexadecimal text in tests ("08 00 00 00 ...").
#pragma once

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace znt_test {

// Pairs of hex digits; blanks between them are ignored.
inline std::vector<unsigned char> Hex(const std::string& text) {
  std::vector<unsigned char> bytes;
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int digit =
        std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<unsigned char>(high * 16 + digit));
      high = -1;
    }
  }
  return bytes;
}

inline std::string ToHex(const std::vector<unsigned char>& bytes) {
  std::string text;
  char pair[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(pair, sizeof pair, i ? " %02X" : "%02X", bytes[i]);
    text += pair;
  }
  return text;
}

}  // namespace znt_test
