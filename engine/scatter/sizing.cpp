// The sizing report of an explained query: what it reads, measured from the
// Parquet footer of one locally held member, and the estimator's command.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

#include "engine/json/json.h"
#include "engine/lake/duck.h"
#include "engine/scatter/internal.h"
#include "engine/scatter/scatter.h"

namespace quorl::scatter {

namespace b = quorl::base;

namespace {

// ASCII only and independent of the locale: a byte of a multi-byte UTF-8 letter is no identifier
// byte, so it ends a token in columnsReferenced and makes EstimatorCommand quote the path.
bool identStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool identByte(char c) { return identStart(c) || (c >= '0' && c <= '9'); }

// The length test comes first because the loop indexes both views by the length of a.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

// A quote inside the text is doubled, so it's becomes 'it''s' and the literal ends only at the
// closing quote added last.
std::string sqlLiteral(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// A whole number from a JSON number (its whole part) or a text of decimal
// digits; none for anything else.
std::optional<int64_t> wholeOf(const json::Value& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  // The fraction is dropped towards zero: 12.9 gives 12 and -12.9 gives -12.
  if (v.is_number_float()) return int64_t(std::trunc(v.get<double>()));
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first byte it cannot use and still reports success, so 12a is caught
  // only by comparing end with the end of the text. A number too large for int64_t sets ec.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// A shell line continuation: the backslash must stay directly before the newline, or the printed
// command falls apart when pasted.
constexpr std::string_view kBreak = " \\\n    ";

}  // namespace

// An empty variable counts as unset. It is read anew at each call, so a change in the environment
// shows in the next command.
std::string sizingEstimator() {
  const char* v = std::getenv("QUORL_SIZING_ESTIMATOR");
  return v && *v ? std::string(v) : std::string("quorl-size-cluster");
}

// Single quotes cannot be escaped inside single quotes in a shell, so each one closes the string,
// adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Drops text in single or double quotes along with the quotes. A doubled quote closes and at once
// reopens the literal, so 'it''s' vanishes whole without a special case. The other quote character
// inside a literal is dropped like any other byte.
std::string stripSQLLiterals(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char quote = 0;
  for (char c : s) {
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    out += c;
  }
  return out;
}

// Matches identifier tokens against the known names without parsing the SQL, ignoring ASCII case.
// Results carry the spelling of the map, once each and sorted: sum(QTY) + qty with qty and city
// known gives just qty.
std::vector<std::string> columnsReferenced(std::string_view sql, const std::map<std::string, int64_t>& known) {
  const std::string s = stripSQLLiterals(sql);
  std::vector<std::string> out;
  std::set<std::string> listed;
  for (size_t i = 0; i < s.size();) {
    // A token starting inside a longer run of identifier bytes (the "1x" of
    // "a1x") is not an identifier of its own.
    if (!identStart(s[i]) || (i > 0 && identByte(s[i - 1]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && identByte(s[j])) ++j;
    const std::string_view tok(s.data() + i, j - i);
    // The scan goes on after a match, because two known names may differ only in case. The set
    // insert runs only once the names match, so it records listed names and nothing else.
    for (const auto& [name, _] : known)
      if (equalFoldASCII(name, tok) && listed.insert(name).second) out.push_back(name);
    i = j;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Two footer queries with different weight: failure of the column sizes fails the call, while a
// missing row count just leaves Rows unset and still returns the sizes.
b::Result<Footprint> columnFootprint(repo::Repo& r, std::string_view hash) {
  const std::string bin = lake::DuckdbBinary();
  if (bin.empty()) return b::Failf("no duckdb binary");
  const std::string path = r.BlobPath(hash);
  if (path.empty()) return b::Failf("not a blob hash: %q", std::string(hash));
  // parquet_metadata returns a row per column chunk, so a column has one in each row group; the
  // sum folds them into one size per column.
  auto rows = lake::duckJSON(
      bin, {},
      "SELECT path_in_schema AS c, sum(total_compressed_size) AS b FROM parquet_metadata(" + sqlLiteral(path) +
          ") GROUP BY 1");
  if (!rows) return b::Fail(rows.error());
  Footprint fp;
  for (const auto& row : *rows) {
    if (!row.is_object()) return b::Failf("unreadable footer");
    const auto c = row.find("c");
    // A row without a text name is counted under the empty name, so its bytes still enter the
    // total that the read fraction is divided by.
    const std::string name = c != row.end() && c->is_string() ? c->get<std::string>() : std::string();
    const auto bv = row.find("b");
    if (bv == row.end()) continue;
    if (const auto n = wholeOf(*bv)) fp.ColumnBytes[name] += *n;
  }
  auto n = lake::duckJSON(bin, {}, "SELECT sum(num_rows) AS n FROM parquet_file_metadata(" + sqlLiteral(path) + ")");
  if (n && !n->empty() && n->front().is_object())
    if (const auto it = n->front().find("n"); it != n->front().end())
      if (const auto v = wholeOf(*it)) fp.Rows = *v;
  return fp;
}

// Does not fail: each early return hands back what is known so far, and a footer that cannot be
// read becomes a note in the report.
SizingFacts CollectSizingFacts(repo::Repo& r, const std::vector<TableInfo>& tables, const Plan& p, int64_t execs) {
  SizingFacts f;
  f.Mode = p.Mode;
  f.Executors = execs;
  f.SetScatterView(p.ScatterView);
  const TableInfo* t = nullptr;
  for (const auto& ti : tables)
    if (ti.View == p.ScatterView) t = &ti;
  if (!t) return f;
  f.Members = int64_t(t->Members.size());
  f.StoredBytes = t->Bytes;
  // The first member held locally stands for the whole table, so no blob has to be fetched for a
  // report.
  const auto sample = std::find_if(t->Members.begin(), t->Members.end(),
                                   [&](const std::string& h) { return r.HasBlobLocal(h); });
  if (sample == t->Members.end()) {
    f.Notes.push_back(
        "no member of this table is held locally, so row count and per-column sizes could not be read; supply "
        "--rows and --read-fraction by hand");
    return f;
  }
  auto fp = columnFootprint(r, *sample);
  if (!fp) {
    f.Notes.push_back("could not read a parquet footer: " + fp.error().Message());
    return f;
  }
  f.Sampled = 1;
  // Scales the one footer up to the table, taking members to be of like size: 1000 rows in the
  // sample and 8 members give 8000.
  f.Rows = fp->Rows * f.Members;
  f.ColumnBytes = std::move(fp->ColumnBytes);
  int64_t total = 0, read = 0;
  for (const auto& [_, n] : f.ColumnBytes) total += n;
  f.Columns = columnsReferenced(p.Partial, f.ColumnBytes);
  // Indexing adds no entries here, since columnsReferenced returns only keys of this same map.
  for (const auto& c : f.Columns) read += f.ColumnBytes[c];
  // With column bytes city 300 and qty 100, a plan reading only qty has a fraction of 100/400 =
  // 0.25; 8000 stored bytes then give 2000 read. The guard avoids dividing by zero when the footer
  // gave no sizes.
  if (total > 0) {
    f.ReadFraction = double(read) / double(total);
    f.ReadBytes = int64_t(double(f.StoredBytes) * f.ReadFraction);
  }
  // Only the first key is reported, and a distinct column stands in when there is no grouping.
  if (!p.GroupKeys.empty())
    f.GroupKey = p.GroupKeys.front();
  else if (!p.DistinctCols.empty())
    f.GroupKey = p.DistinctCols.front();
  if (!f.GroupKey.empty()) {
    // Broadcast views are searched too, as the key may be a column of a joined table.
    std::vector<std::string> views{p.ScatterView};
    views.insert(views.end(), p.BroadcastViews.begin(), p.BroadcastViews.end());
    f.GroupKeyType = colType(tables, views, f.GroupKey);
    if (const auto [n, declared] = declaredLen(f.GroupKeyType); declared) f.GroupKeyChars = n;
  }
  return f;
}

// Optional entries are left out when empty or zero, but group_key is written even when empty, so
// its presence does not mean the query groups.
std::string SizingFacts::JSON() const {
  json::Ordered o;
  o["rows"] = Rows;
  o["stored_bytes"] = StoredBytes;
  o["read_bytes"] = ReadBytes;
  o["read_fraction"] = ReadFraction;
  o["columns_read"] = Columns;
  if (!ColumnBytes.empty()) o["column_bytes"] = ColumnBytes;
  o["group_key"] = GroupKey;
  if (!GroupKeyType.empty()) o["group_key_type"] = GroupKeyType;
  if (GroupKeyChars != 0) o["group_key_chars"] = GroupKeyChars;
  o["mode"] = Mode;
  o["executors"] = Executors;
  o["members"] = Members;
  o["members_sampled"] = Sampled;
  if (!Notes.empty()) o["notes"] = Notes;
  return o.dump();
}

std::string SizingFacts::EstimatorCommand() const {
  std::string kind = "none";
  // An unknown type is treated as varchar; a known type that is not a string, whatever it is, goes
  // in as integer.
  if (!GroupKey.empty()) kind = GroupKeyType.empty() || isStringType(GroupKeyType) ? "varchar" : "integer";
  std::string est = sizingEstimator();
  // A path of plain characters prints as it is; anything else is quoted.
  if (!std::all_of(est.begin(), est.end(), [](char c) {
        return identByte(c) || c == '/' || c == '.' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@';
      }))
    est = shellQuote(est);
  std::string out = est + " --recommend";
  // Inputs that were not measured are left out instead of being passed as zero.
  if (Rows > 0) out += std::string(kBreak) + b::Sprintf("--rows %d", Rows);
  if (ReadFraction > 0) out += b::Sprintf(" --read-fraction %.3f", ReadFraction);
  out += std::string(kBreak) + "--group-key " + kind;
  if (GroupKeyChars > 0) out += b::Sprintf(" --key-chars %d", GroupKeyChars);
  // The substitution stays outside the quotes so that the shell runs it and passes the count of
  // distinct keys; only the SQL inside it is quoted.
  if (!GroupKey.empty())
    out += std::string(kBreak) + "--groups $(orvantis sql --scatter " +
           shellQuote("SELECT count(DISTINCT " + GroupKey + ") FROM " + scatterView_) + ")";
  return out;
}

std::string formatSizing(const SizingFacts& f) {
  std::string out = "sizing inputs (measured from parquet footers, not estimated):\n";
  if (f.Rows > 0) out += b::Sprintf("  rows            %s across %d member(s)\n", lake::commas(f.Rows), f.Members);
  if (f.StoredBytes > 0) out += "  stored          " + lake::humanBytes(f.StoredBytes) + "\n";
  if (f.ReadFraction > 0)
    out += b::Sprintf("  reads           %s of it (%.1f%%), columns: %s\n", lake::humanBytes(f.ReadBytes),
                      100 * f.ReadFraction, joined(f.Columns, ", "));
  if (!f.GroupKey.empty())
    out += b::Sprintf("  group key       %s (%s)\n", f.GroupKey,
                      f.GroupKeyType.empty() ? std::string("type unknown") : f.GroupKeyType);
  for (const auto& n : f.Notes) out += "  note            " + n + "\n";
  out += "\n  size a cluster for it:\n";
  const std::string text = f.EstimatorCommand();
  size_t start = 0;
  // Indents each line of the command by four spaces; continuation lines already carry four from
  // kBreak and end up at eight. Nothing is added after a backslash but the newline. The last line
  // has no newline, so npos ends the loop once it is written.
  while (start <= text.size()) {
    const size_t nl = text.find('\n', start);
    out += "    " + text.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace quorl::scatter
