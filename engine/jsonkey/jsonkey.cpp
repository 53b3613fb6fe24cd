// The scanner reads bytes only; the one decoding it does is of a key or a
// value that holds a backslash escape.
#include "engine/jsonkey/jsonkey.h"

#include "engine/json/json.h"

namespace quorl::jsonkey {

namespace {

// The text of a JSON string literal (quotes included); none when it is not
// one.
std::optional<std::string> decodeString(std::string_view literal) {
  auto v = quorl::json::ParseOrDiscarded(literal);
  if (v.is_discarded() || !v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// The index of the closing quote of the string whose opening quote is at
// `i`; the end of the text when it is unterminated.
size_t closingQuote(std::string_view text, size_t i) {
  for (size_t j = i + 1; j < text.size(); ++j) {
    if (text[j] == '\\')
      ++j;
    else if (text[j] == '"')
      return j;
  }
  return text.size();
}

}  // namespace

size_t SkipValue(std::string_view text, size_t i) {
  const size_t n = text.size();
  if (i >= n) return n;
  const char c = text[i];
  if (c == '"') {
    const size_t q = closingQuote(text, i);
    return q < n ? q + 1 : n;
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    for (size_t j = i; j < n; ++j) {
      const char d = text[j];
      if (d == '"') {
        j = closingQuote(text, j);
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return j + 1;
      }
    }
    return n;
  }
  size_t j = i;
  while (j < n && text[j] != ',' && text[j] != ']' && text[j] != '}') ++j;
  return j;
}

TopLevel TopLevelValue(std::string_view text, std::string_view key) {
  TopLevel out;
  const size_t n = text.size();
  if (n == 0 || text[0] != '{') return out;
  size_t i = 1;
  while (i < n && text[i] != '}') {
    if (text[i] != '"') break;  // not compact JSON: stop rather than guess
    const size_t q = closingQuote(text, i);
    if (q >= n) break;
    const std::string_view raw = text.substr(i + 1, q - i - 1);
    bool match = raw == key;
    if (!match && raw.find('\\') != std::string_view::npos) {
      auto decoded = decodeString(text.substr(i, q - i + 1));
      match = decoded && *decoded == key;
    }
    i = q + 1;
    if (i < n && text[i] == ':') ++i;
    const size_t end = SkipValue(text, i);
    if (match) {
      if (out.Count == 0) out.Value = text.substr(i, end - i);
      ++out.Count;
    }
    i = end;
    if (i < n && text[i] == ',') ++i;
  }
  return out;
}

std::optional<std::string> StringValue(std::string_view text, std::string_view key) {
  const TopLevel t = TopLevelValue(text, key);
  if (t.Count != 1 || t.Value.size() < 2 || t.Value.front() != '"') return std::nullopt;
  return decodeString(t.Value);
}

}  // namespace quorl::jsonkey
