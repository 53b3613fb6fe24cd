// Byte helpers shared by the planner's scanners.
#pragma once

#include <re2/stringpiece.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/lake/sqlhelp.h"

namespace quorl::scatter {

using lake::scanTop;

// The planner's white space: space, tab, line feed, carriage return.
inline bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline std::string_view trimWS(std::string_view s) {
  while (!s.empty() && isWS(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWS(s.back())) s.remove_suffix(1);
  return s;
}

inline char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

inline re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

inline std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace quorl::scatter
