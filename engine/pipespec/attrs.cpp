// Step attributes with a syntax of their own (decide, model and route
// steps), the model bundle a model step names, and the text helpers of the
// component.
#include <charconv>
#include <cstdlib>

#include "engine/pipespec/internal.h"
#include "engine/pyhost/pyhost.h"
#include "engine/repo/repo.h"

namespace quorl::pipespec {

namespace b = quorl::base;

namespace {

// Counts the vertical tab as white space, which condSpace below does not. trim uses this wider
// set, so a tab of that kind is stripped from the ends of an attribute but does not split the
// words of a condition.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The white space of a condition: blank, tab, line feed, form feed and
// carriage return (a vertical tab is part of a word).
bool condSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Moves i past a run of ASCII digits and returns whether there was at least one; with none, i
// stays where it was. This lets decimalNumber chain the calls: in 1.5e3 it reads 1, then 5, then
// 3.
bool digits(std::string_view s, size_t& i) {
  const size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > start;
}

}  // namespace

// ------------------------------------------------------------ text helpers

std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The pieces are views into s, so the text behind s must outlive them. Empty pieces are kept:
// "a\n" gives "a" and "", and an empty text gives one empty piece. Callers skip the blank ones
// themselves.
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    s.remove_prefix(nl + 1);
  }
}

// A missing key and a blank value both come back as an empty string, so the parsers below can
// apply a default by testing empty(). Where blanks matter or a missing key must be told apart,
// they read n.Attrs directly.
std::string attr(const Node& n, std::string_view key) {
  auto it = n.Attrs.find(std::string(key));
  return it == n.Attrs.end() ? std::string() : std::string(trim(it->second));
}

// Takes an optional sign and digits, with no blanks around them. out is written only on success,
// so the caller's value survives a refused text.
bool wholeNumber(std::string_view s, int64_t& out) {
  std::string_view body = s;
  bool neg = false;
  // std::from_chars accepts a leading minus but no plus, so the sign is taken off here and only a
  // minus is put back: "+500" is parsed as "500".
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  size_t i = 0;
  if (!digits(body, i) || i != body.size()) return false;
  // Parse with the sign in place so the smallest value fits.
  std::string text = (neg ? "-" : "") + std::string(body);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The digits are already checked, so what fails here is a value outside int64_t, such as
  // 9223372036854775808.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = v;
  return true;
}

// Checks the form by hand because strtod alone would also take leading blanks, hexadecimal, "inf"
// and "nan". ".5", "5." and "1e3" pass; ".", "1e" and "1 " do not.
bool decimalNumber(std::string_view s, double& out) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const bool whole = digits(s, i);
  bool frac = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    frac = digits(s, i);
  }
  if (!whole && !frac) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits(s, i)) return false;
  }
  if (i != s.size()) return false;
  // strtod needs a terminating null, which a string_view does not promise, hence the copy.
  const std::string text(s);
  out = std::strtod(text.c_str(), nullptr);
  return true;
}

// Blank pieces are dropped, so "a, ,b," gives "a" and "b", and an empty group gives an empty list.
std::vector<std::string> splitPatterns(std::string_view group) {
  std::vector<std::string> out;
  for (;;) {
    const size_t comma = group.find(',');
    std::string_view piece = trim(group.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    group.remove_prefix(comma + 1);
  }
}

std::string joinComma(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += parts[i];
  }
  return out;
}

// --------------------------------------------------------- the parsers

bool hash64(std::string_view s) {
  // Capitals are refused below, so a hash has a single accepted spelling.
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Bad values do not stop the parse: they stay in the returned attributes and each check adds its
// own message, so a caller can show several problems at once.
std::pair<decideAttrs, std::vector<std::string>> parseDecideAttrs(const Node& n) {
  decideAttrs a;
  a.decision = attr(n, "decision");
  a.field = attr(n, "field");
  // Read without attr, so blanks around a prefix are kept: " p_ " stays " p_ ".
  if (auto it = n.Attrs.find("prefix"); it != n.Attrs.end()) a.prefix = it->second;
  // Must follow the reading of the decision, whose trimmed name makes the default: " churn " gives
  // "churn_".
  if (a.prefix.empty()) a.prefix = a.decision + "_";
  a.head = attr(n, "head");
  a.onabstain = attr(n, "onabstain");
  if (a.onabstain.empty()) a.onabstain = "keep";
  a.dlq = attr(n, "dlq");

  std::vector<std::string> problems;
  if (a.onabstain != "keep" && a.onabstain != "drop" && a.onabstain != "escalate" && a.onabstain != "dead-letter")
    problems.push_back(b::Sprintf("on-abstain %q is not keep, escalate, drop or dead-letter", a.onabstain));
  if (!a.head.empty() && !hash64(a.head))
    problems.push_back(
        b::Sprintf("head %q is not a 64-character head file hash (empty: the decision's champion)", a.head));
  // Tested after the default is filled in, so a decision named "_idea" is reported too, through
  // its prefix "_idea_".
  if (a.prefix.starts_with("_id")) problems.push_back("the prefix would overwrite _id");
  return {std::move(a), std::move(problems)};
}

// Works like parseDecideAttrs, with one difference: a refused batch or timeout is not stored, so
// the member keeps the default it has in modelAttrs. stampModelNeeds skips a node for which any
// problem is returned.
std::pair<modelAttrs, std::vector<std::string>> parseModelAttrs(const Node& n) {
  modelAttrs a;
  a.model = attr(n, "model");
  if (a.model.ends_with(".model")) a.model.resize(a.model.size() - 6);
  a.version = attr(n, "version");
  if (a.version.empty()) a.version = "latest";
  a.prefix = attr(n, "prefix");
  a.onerror = attr(n, "onerror");
  if (a.onerror.empty()) a.onerror = "fail";
  a.dlq = attr(n, "dlq");

  std::vector<std::string> problems;
  if (a.version != "latest" && !hash64(a.version))
    problems.push_back(b::Sprintf("version %q is neither 'latest' nor a 64-character file hash", a.version));
  if (a.onerror != "fail" && a.onerror != "dead-letter" && a.onerror != "keep")
    problems.push_back(b::Sprintf("onerror %q is not fail, dead-letter or keep", a.onerror));
  if (const std::string batch = attr(n, "batch"); !batch.empty()) {
    int64_t v = 0;
    if (wholeNumber(batch, v) && v >= 1)
      a.batch = v;
    else
      problems.push_back(b::Sprintf("batch %q is not a whole number of 1 or more", batch));
  }
  if (const std::string timeout = attr(n, "timeout"); !timeout.empty()) {
    auto d = b::ParseDuration(timeout);
    if (d && d->count() > 0)
      a.timeout = *d;
    else
      problems.push_back(b::Sprintf("timeout %q is not a duration", timeout));
  }
  if (auto it = n.Attrs.find("inputs"); it != n.Attrs.end()) {
    for (std::string_view raw : lines(it->second)) {
      const std::string_view line = trim(raw);
      if (line.empty()) continue;
      // The first equals sign divides the line, so "a = b=c" maps column a to "b=c". A line
      // without one leaves both parts empty and is reported below.
      const size_t eq = line.find('=');
      const std::string_view col = eq == std::string_view::npos ? std::string_view() : trim(line.substr(0, eq));
      const std::string_view field = eq == std::string_view::npos ? std::string_view() : trim(line.substr(eq + 1));
      if (col.empty() || field.empty()) {
        problems.push_back(b::Sprintf("input mapping %q is not 'column = field'", line));
        continue;
      }
      // Assignment, not insertion: when a column is named twice, the later line wins.
      a.inputs[std::string(col)] = std::string(field);
    }
  }
  return {std::move(a), std::move(problems)};
}

// Expects a word, white space, an operator, white space and a value. Text of another shape becomes
// the field as a whole, compared with "==" to an empty value: "size>5" gives the field "size>5".
condition splitCondition(std::string_view cond) {
  static constexpr std::string_view ops[] = {"==", "!=", ">=", "<=", ">", "<", "contains", "regex"};
  size_t i = 0;
  while (i < cond.size() && !condSpace(cond[i])) ++i;
  size_t j = i;
  while (j < cond.size() && condSpace(cond[j])) ++j;
  if (i > 0 && j > i) {
    const std::string_view rest = cond.substr(j);
    for (std::string_view op : ops) {
      if (!rest.starts_with(op)) continue;
      size_t k = op.size();
      while (k < rest.size() && condSpace(rest[k])) ++k;
      // This check also keeps ">" from matching the start of ">= 10", so the result does not hang
      // on the order of ops.
      if (k == op.size()) continue;  // the operator must stand alone
      return {std::string(cond.substr(0, i)), std::string(op), std::string(trim(rest.substr(k)))};
    }
  }
  return {std::string(cond), "==", ""};
}

// Rules keep the order of their lines and names may repeat. Lines that are blank, have no colon or
// have no name are dropped without a message.
std::vector<routeRule> parseRoutes(const Node& n) {
  std::vector<routeRule> rules;
  auto it = n.Attrs.find("routes");
  if (it == n.Attrs.end()) return rules;
  for (std::string_view raw : lines(it->second)) {
    const std::string_view line = trim(raw);
    // Only the first colon divides, so the pattern in "re: a regex ^x: y$" keeps its own colon.
    const size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    routeRule r;
    r.name = std::string(trim(line.substr(0, colon)));
    if (r.name.empty()) continue;
    const std::string_view cond = trim(line.substr(colon + 1));
    if (cond.empty() || cond == "default") {
      r.isDefault = true;
    } else {
      condition c = splitCondition(cond);
      r.field = std::move(c.field);
      r.op = std::move(c.op);
      r.value = std::move(c.value);
    }
    rules.push_back(std::move(r));
  }
  return rules;
}

// ---------------------------------------------------------- model bundles

b::Result<repo::FileRec> ResolveBundle(repo::Repo& r, std::string_view model, std::string_view version) {
  // The ending is removed and then added again, so "scorer" and "scorer.model" both look up the
  // file "scorer.model".
  if (model.ends_with(".model")) model.remove_suffix(6);
  const std::string file = std::string(model) + ".model";
  if (version.empty() || version == "latest") {
    auto files = r.ListFilesNamed(file);
    if (!files) return b::Fail(files.error());
    if (files->empty())
      return b::Failf("no model bundle named %q in this library; save_model(%q, ...) in a notebook makes one", file,
                      model);
    // Relies on ListFilesNamed putting the newest version first.
    return files->front();
  }
  const std::string_view short12 = version.substr(0, 12);
  auto rec = r.FileRecord(version);
  // A deleted record counts as absent, even when its hash is known.
  if (!rec || rec->Deleted)
    return b::Failf("no file with hash %s in this library (the model step names a version that is not here)", short12);
  // A pinned hash must also carry the model's file name, otherwise a step could name one model and
  // load another file.
  if (rec->Name != file) return b::Failf("hash %s is %q, not %q", short12, rec->Name, file);
  return *rec;
}

// Copies what each bundle needs into its model node. A node that cannot be resolved is passed over
// without an error and keeps the "requires" and "gpu" values it had.
void stampModelNeeds(repo::Repo* r, Spec& s) {
  if (!r) return;
  for (Node& n : s.Nodes) {
    if (n.Type != "model") continue;
    auto [a, problems] = parseModelAttrs(n);
    if (!problems.empty() || a.model.empty()) continue;
    auto rec = ResolveBundle(*r, a.model, a.version);
    // A record can be present while its content is not, so the blob is checked before its path is
    // asked for.
    if (!rec || !r->HasBlob(rec->Hash)) continue;
    auto meta = pyhost::ReadBundleMeta(r->BlobPathEnsured(rec->Hash));
    if (!meta) continue;
    // Both attributes are written only after the checks above have passed, so they come from the
    // same bundle.
    n.Attrs["requires"] = joinComma(meta->requires_);
    n.Attrs["gpu"] = meta->gpu;
  }
}

}  // namespace quorl::pipespec
