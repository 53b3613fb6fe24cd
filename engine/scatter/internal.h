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

inline bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// One token that replaceKeys looks at: where it starts and its length (0
// when none is left).
struct TokenAt {
  size_t start = 0, size = 0;
};

// The first token of `text` at or after `pos`, as the identifier pattern
// of lake::Patterns() (identTokRe) finds it in text of ASCII bytes alone:
// a double- or single-quoted run up to its closing quote (an unclosed
// quote is passed over), or a whole word that begins with a letter or an
// underscore and does not follow a word byte. Written by hand because the
// planner asks for every token of every rewritten expression, and the
// pattern's matcher, called once a token, took a third of a plan. Text with
// any byte past ASCII goes to the pattern, which reads it as UTF-8.
inline TokenAt nextASCIIToken(std::string_view text, size_t pos) {
  for (size_t i = pos; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      if (const size_t close = text.find(c, i + 1); close != std::string_view::npos) return {i, close + 1 - i};
      continue;
    }
    const bool head = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!head || (i > 0 && isWordByte(text[i - 1]))) continue;
    size_t end = i + 1;
    while (end < text.size() && isWordByte(text[end])) ++end;
    return {i, end - i};
  }
  return {text.size(), 0};
}

inline std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace quorl::scatter
