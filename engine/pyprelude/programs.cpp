// Python literals, the assembly of cell and kernel programs, the result line
// and the settings of host Python.
#include <array>
#include <cctype>
#include <cstdlib>
#include <utility>
#include <vector>

#include "engine/pyprelude/internal.h"
#include "engine/pyprelude/pyprelude.h"

namespace quorl::pyprelude {

namespace b = quorl::base;

namespace {

// Builds complete Python programs from a cell's source, the API base and a nonce, and reads
// results and settings back out of text. Values from outside pass through PyString, which asks
// DecodeUTF8 whether bytes can stay literal, and replaceAll then sets these literals into the
// joined texts. The bundle library goes in earlier, inside PreludeText, so whatever is built on
// the prelude already holds it. The constant texts are function-local statics, made on first use
// and then shared by all threads. On the way back, FinishPythonOut lets SplitPythonResult part a
// cell's text from its result line.
constexpr std::string_view kBundlePlaceholder = "__QUORL_BUNDLE_LIB__";
constexpr std::string_view kSrcPlaceholder = "__QUORL_SRC_LITERAL__";
constexpr std::string_view kNoncePlaceholder = "__QUORL_NONCE_LITERAL__";
constexpr std::string_view kPreludePlaceholder = "__QUORL_PRELUDE_LITERAL__";
constexpr std::string_view kDigestPlaceholder = "__QUORL_PRELUDE_DIGEST__";

// Characters Python does not print as they are: C1 controls, separators
// other than the space, format characters, private use and
// non-characters. Anything else outside ASCII stays literal; an escape is
// read back the same either way, so a character missed here only looks
// different in the program text.
bool printable(char32_t c) {
  // Both ends of a range belong to it, and the scan is linear, so the order of rows is free. A row
  // added without raising 26 does not compile.
  static constexpr std::array<std::pair<char32_t, char32_t>, 26> kHidden = {{
      {0x80, 0xA0},         {0xAD, 0xAD},         {0x600, 0x605},       {0x61C, 0x61C},     {0x6DD, 0x6DD},
      {0x70F, 0x70F},       {0x1680, 0x1680},     {0x180E, 0x180E},     {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},     {0x2066, 0x206F},     {0x3000, 0x3000},     {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},     {0xFFFE, 0xFFFF},     {0x110BD, 0x110BD},   {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},   {0xF0000, 0x10FFFF},  {0x1FFFE, 0x1FFFF},   {0x2FFFE, 0x2FFFF}, {0xEFFFE, 0xEFFFF},
      {0xDFFFE, 0xDFFFF},
  }};
  for (const auto& [lo, hi] : kHidden)
    if (c >= lo && c <= hi) return false;
  return true;
}

// `text` with each placeholder replaced by its value in one pass from left
// to right: a value is never scanned again.
std::string replaceAll(std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& subs) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t best = std::string_view::npos;
    const std::pair<std::string_view, std::string>* which = nullptr;
    // The earliest hit wins, and the strict `<` keeps the first entry on a tie. An absent word
    // gives npos, which is never below `best`, so `which` stays null once no placeholder is left.
    for (const auto& s : subs) {
      const size_t at = text.find(s.first, pos);
      if (at < best) best = at, which = &s;
    }
    if (!which) break;
    out.append(text.substr(pos, best - pos));
    out += which->second;
    // The position moves on by the placeholder's length in `text`, so a placeholder must not be
    // empty or the loop would stand still.
    pos = best + which->first.size();
  }
  out.append(text.substr(pos));
  return out;
}

// `v` as `digits` lower-case hexadecimal digits.
std::string hex(char32_t v, int digits) {
  std::string out(static_cast<size_t>(digits), '0');
  // Filled from the right, with zeros left in front: 0x7 in two digits gives "07". Higher digits
  // that do not fit are dropped.
  for (int i = digits - 1; i >= 0; --i, v >>= 4) out[static_cast<size_t>(i)] = "0123456789abcdef"[v & 0xF];
  return out;
}

std::string trimmed(std::string s) {
  // Takes an unsigned char because std::isspace is undefined for negative values, which bytes from
  // 0x80 up may have as plain char.
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && space(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

}  // namespace

size_t DecodeUTF8(std::string_view s, char32_t& cp) {
  // `cp` is written only on success, so a caller must look at the returned length before using it.
  if (s.empty()) return 0;
  const auto u = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = u(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  char32_t v, min;
  // The first byte fixes the length, its payload bits and the smallest code point allowed. C0 and
  // C1 could only begin overlong forms, and bytes above F4 only values beyond U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) n = 2, v = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, v = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, v = c & 0x07, min = 0x10000;
  else return 0;
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((u(i) & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: C3 A9 starts with v = 3 and ends as 3 * 64 + 0x29 = 0xE9.
    v = (v << 6) | (u(i) & 0x3F);
  }
  // Catches what the first byte lets through: E0 80 80 gives 0, below 0x800; ED A0 80 gives the
  // surrogate 0xD800; F4 90 80 80 gives 0x110000.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = v;
  return n;
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const size_t n = DecodeUTF8(s.substr(i), cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a broken start is still found;
      // a cut sequence gives one U+FFFD per byte.
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string PyString(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    const size_t n = DecodeUTF8(text.substr(i), c);
    if (n == 0) {
      // Python's own spelling of an undecodable byte: encoding the text with
      // "surrogateescape" gives the byte back.
      out += "\\udc" + hex(static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += "\\x" + hex(c, 2);
        else if (c >= 0x80 && !printable(c))
          out += c < 0x10000 ? "\\u" + hex(c, 4) : "\\U" + hex(c, 8);
        else out.append(text.substr(i, n));
    }
    i += n;
  }
  return out + "\"";
}

const std::string& PreludeText() {
  static const std::string text = [] {
    std::string p(texts::kPrelude);
    const size_t at = p.find(kBundlePlaceholder);
    if (at != std::string::npos) p.replace(at, kBundlePlaceholder.size(), texts::kBundleLib);
    return p;
  }();
  return text;
}

const std::string& BrowserProgramText() {
  static const std::string text = PreludeText() + std::string(texts::kCellDriver);
  return text;
}

namespace {

// The prelude as the boot text carries it (the API base read from the name
// the boot text sets), as a Python literal, and its digest's literal. A
// constant; any thread.
const std::pair<std::string, std::string>& bootPrelude() {
  static const std::pair<std::string, std::string> made = [] {
    // With a name in place of the address, the text and its digest are the same for every API
    // base. The digest covers the text before quoting, which is what Python gets when it reads the
    // literal.
    const std::string text = replaceAll(PreludeText(), {{APIPlaceholder, "_API_BASE"}});
    return std::pair{PyString(text), PyString(b::Sha256Hex(b::AsBytes(text)))};
  }();
  return made;
}

}  // namespace

std::string BuildPythonProgram(std::string_view source, std::string_view apiBase) {
  const auto& [prelude, digest] = bootPrelude();
  // The prelude is not part of `all`; it arrives as a replacement value, so words inside it are
  // not searched.
  const std::string all = std::string(texts::kBoot) + std::string(texts::kCellDriver);
  return replaceAll(all, {{APIPlaceholder, PyString(apiBase)},
                          {kPreludePlaceholder, prelude},
                          {kDigestPlaceholder, digest},
                          {kSrcPlaceholder, PyString(source)}});
}

std::string BuildKernelProgram(std::string_view apiBase, std::string_view nonce) {
  // Here the prelude is plain program text, so its own API placeholder is found and replaced.
  const std::string all = PreludeText() + std::string(texts::kKernelDriver);
  return replaceAll(all, {{APIPlaceholder, PyString(apiBase)}, {kNoncePlaceholder, PyString(nonce)}});
}

SplitOutput SplitPythonResult(std::string_view out) {
  SplitOutput s;
  bool first = true;
  size_t pos = 0;
  for (;;) {
    const size_t nl = out.find('\n', pos);
    const std::string_view line = out.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.starts_with(ResultMark)) {
      s.result = std::string(line.substr(ResultMark.size()));
    } else {
      // The line feed goes in front of each kept line but the first, so a removed line takes its
      // feed along: "a", a result line and "b" give "a\nb".
      if (!first) s.text += '\n';
      s.text.append(line);
      first = false;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return s;
}

void FinishPythonOut(json::Value& reply) {
  if (!reply.is_object()) return;
  auto it = reply.find("stdout");
  if (it == reply.end() || !it->is_string()) return;
  SplitOutput s = SplitPythonResult(it->get<std::string>());
  *it = std::move(s.text);
  if (!s.result) return;
  // A result that does not parse leaves the reply without a new "result", though its line is
  // already gone from "stdout".
  if (auto v = json::Parse(*s.result)) reply["result"] = std::move(*v);
}

b::Duration PythonCellTimeout() {
  constexpr b::Duration kDefault = std::chrono::seconds(30);
  const std::string v = trimmed(b::EnvString("QUORL_PYTHON_TIMEOUT"));
  if (v.empty()) return kDefault;
  // Nine digits at most cannot overflow atoll. Longer digit runs, signs and units go on to
  // ParseDuration.
  if (v.size() <= 9 && v.find_first_not_of("0123456789") == std::string::npos) {
    const long long secs = std::atoll(v.c_str());
    return secs > 0 ? b::Duration(std::chrono::seconds(secs)) : kDefault;
  }
  auto d = b::ParseDuration(v);
  return d && *d > b::Duration::zero() ? *d : kDefault;
}

// Any non-empty value counts, "0" included.
bool PythonAllowed() { return !b::EnvString("QUORL_ALLOW_PYTHON").empty(); }

}  // namespace quorl::pyprelude
