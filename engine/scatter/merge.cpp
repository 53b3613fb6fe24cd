// The pieces of the merge stage that do not depend on a run: per-node
// records folded by name, whether and how a large JSON merge is split into
// hash slices of its key space, the slices run and their JSON arrays
// joined, and the group-ceiling report.
#include <re2/re2.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "engine/base/processors.h"
#include "engine/json/json.h"
#include "engine/lake/duck.h"
#include "engine/lake/stores.h"
#include "engine/scatter/internal.h"
#include "engine/scatter/scatter.h"

namespace quorl::scatter {

namespace b = quorl::base;
namespace fs = std::filesystem;

namespace {

std::optional<int64_t> trimmedWhole(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  const std::string_view s = trimWS(v);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

const RE2& orderOrLimit() {
  static const RE2 re("(?i)\\b(ORDER\\s+BY|LIMIT)\\b");
  return re;
}

}  // namespace

bool readsPartialsOnce(std::string_view mergeSQL) {
  static const RE2 word("(?i)\\bpartials\\b");
  re2::StringPiece rest(mergeSQL.data(), mergeSQL.size());
  int n = 0;
  while (n < 2 && RE2::FindAndConsume(&rest, word)) ++n;
  return n == 1;
}

std::vector<std::string> mergeSandbox(const std::string& scratch, const std::vector<std::string>& reads) {
  std::vector<std::string> dirs{scratch};
  dirs.insert(dirs.end(), reads.begin(), reads.end());
  return lake::SandboxStmts(dirs);
}

std::vector<std::string> partialFolders(const std::vector<std::string>& files) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& f : files) {
    std::string d = fs::path(f).parent_path().string();
    if (d.empty()) d = ".";
    if (seen.insert(d).second) out.push_back(std::move(d));
  }
  return out;
}

std::vector<QueryPart> mergeParts(const std::vector<QueryPart>& records) {
  std::vector<QueryPart> out;
  std::map<std::string, size_t> at;
  for (const auto& r : records) {
    auto [it, fresh] = at.emplace(r.Name, out.size());
    if (fresh) {
      out.push_back(r);
      continue;
    }
    QueryPart& c = out[it->second];
    c.Members += r.Members;
    c.Secs += r.Secs;
    c.InRows += r.InRows;
    if (c.Err.empty()) c.Err = r.Err;
    if (c.Basis.empty()) c.Basis = r.Basis;
  }
  return out;
}

int64_t mergeSplitMinRows() {
  const auto v = trimmedWhole("QUORL_MERGE_SPLIT_MIN_ROWS");
  return v && *v >= 0 ? *v : 4000000;
}

int64_t mergeSplitRowsPer() {
  const auto v = trimmedWhole("QUORL_MERGE_SPLIT_ROWS_PER");
  return v && *v > 0 ? *v : 1500000;
}

int64_t mergeSplitKFor(const Plan* p, std::string_view mergeSQL, size_t files, bool jsonOut, int processors,
                       const std::function<int64_t()>& rows) {
  if (!jsonOut || !p || files < 2 || p->MergeKeyCols.empty()) return 1;
  if (const char* v = std::getenv("QUORL_MERGE_SPLIT"); v && !trimWS(v).empty()) {
    const auto k = trimmedWhole("QUORL_MERGE_SPLIT");
    return k && *k > 0 ? *k : 1;
  }
  if (RE2::PartialMatch(piece(mergeSQL), orderOrLimit())) return 1;
  const int64_t n = rows();
  if (n < mergeSplitMinRows()) return 1;
  int64_t k = n / mergeSplitRowsPer();
  k = std::min<int64_t>(k, processors / 2);
  k = std::min<int64_t>(k, int64_t(files));
  return k >= 2 ? k : 1;
}

int64_t mergeSplitK(const Plan* p, std::string_view mergeSQL, const std::vector<std::string>& files, bool jsonOut) {
  // The partials' footers are read here rather than by a start of DuckDB,
  // which would stand between the last partial and the merge; DuckDB
  // counts only files this reading does not take.
  return mergeSplitKFor(p, mergeSQL, files.size(), jsonOut, b::Processors(), [&] {
    if (const auto rows = partial::footerRowsInProcess(files)) return *rows;
    return partial::mergeRows(files);
  });
}

b::Result<std::optional<jsonBody>> jsonArrayBody(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return b::Fail(b::SysError("open", path, errno));
  std::error_code ec;
  const auto size = int64_t(fs::file_size(path, ec));
  if (ec) return b::Failf("%s: %v", path, ec.message());
  char head[64], tail[64];
  const int64_t nh = std::min<int64_t>(size, 64);
  if (!in.read(head, nh)) return b::Failf("reading %s", path);
  const void* open = std::memchr(head, '[', size_t(nh));
  if (!open) return std::optional<jsonBody>();
  const int64_t start = static_cast<const char*>(open) - head + 1;
  const int64_t tailAt = std::max<int64_t>(0, size - 64);
  in.seekg(tailAt);
  const int64_t nt = size - tailAt;
  if (!in.read(tail, nt)) return b::Failf("reading %s", path);
  int64_t end = -1;
  for (int64_t i = nt - 1; i >= 0; --i)
    if (tail[i] == ']') {
      end = tailAt + i;
      break;
    }
  if (end < 0 || start >= end) return std::optional<jsonBody>();
  return std::optional<jsonBody>(jsonBody{start, end - start});
}

b::Status streamJSONArrays(const std::vector<std::string>& paths, const lake::Writer& w) {
  if (auto st = w("["); !st) return st;
  bool first = true;
  std::string buf(1 << 16, '\0');
  for (const auto& path : paths) {
    auto body = jsonArrayBody(path);
    if (!body) return b::Fail(body.error());
    if (!*body) continue;
    if (!first)
      if (auto st = w(",\n"); !st) return st;
    first = false;
    std::ifstream in(path, std::ios::binary);
    in.seekg((*body)->offset);
    if (!in) return b::Failf("positioning %s", path);
    for (int64_t left = (*body)->length; left > 0;) {
      const int64_t n = std::min<int64_t>(left, int64_t(buf.size()));
      if (!in.read(buf.data(), n)) return b::Failf("reading %s", path);
      if (auto st = w(std::string_view(buf.data(), size_t(n))); !st) return st;
      left -= n;
    }
  }
  return w("]");
}

b::Status runSplitMergeTo(const std::string& bin, const std::vector<std::string>& stmts,
                          const std::vector<std::string>& reads, std::string_view partialsSQL,
                          std::string_view mergeSQL, const std::vector<std::string>& keys, int64_t k, b::Duration tmo,
                          const lake::Writer& w) {
  auto dir = lake::PrivateTempDir();
  if (!dir) return b::Fail(dir.error());
  std::string tmpl = (fs::path(*dir) / "quorl-merge-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return b::Fail(b::SysError("mkdtemp", tmpl, errno));
  const std::optional<std::string> made = tmpl;
  struct Remove {
    std::string d;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  } remove{*made};

  const std::string hashArg = joined(keys, ", ");
  std::vector<std::string> paths(static_cast<size_t>(k));
  std::vector<b::Status> outcomes(static_cast<size_t>(k));
  {
    std::vector<b::Task> tasks;
    for (int64_t i = 0; i < k; ++i) {
      tasks.emplace_back([&, i] {
        // Each slice spills to a folder of its own: DuckDB's spill files
        // of two processes would share names.
        lake::ScratchDir scratch;
        if (auto st = lake::MakeScratchDir(scratch); !st) {
          outcomes[size_t(i)] = st;
          return;
        }
        std::vector<std::string> list = stmts;
        for (auto& s : mergeSandbox(scratch.Path, reads)) list.push_back(std::move(s));
        list.push_back(b::Sprintf("CREATE OR REPLACE TABLE partials AS SELECT * FROM (%s) WHERE hash(%s) %% %d = %d;",
                                  partialsSQL, hashArg, k, i));
        const std::string path = (fs::path(*made) / b::Sprintf("slice%d.json", i)).string();
        paths[size_t(i)] = path;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) {
          outcomes[size_t(i)] = b::Fail(b::SysError("create", path, errno));
          return;
        }
        list.push_back(lake::QueryLine("", mergeSQL, ""));
        outcomes[size_t(i)] = lake::runDuckStream(
            bin, list, "", true, tmo,
            [&out](std::string_view chunk) -> b::Status {
              out.write(chunk.data(), std::streamsize(chunk.size()));
              if (!out) return b::Failf("writing a merge slice");
              return {};
            },
            {});
        out.close();
      });
    }
  }  // every task joined
  for (int64_t i = 0; i < k; ++i)
    if (!outcomes[size_t(i)]) return b::Failf("merge slice %d/%d: %w", i + 1, k, outcomes[size_t(i)].error());
  return streamJSONArrays(paths, w);
}

std::string groupsCeilingLine(int64_t cap, int64_t hit, int64_t files, int64_t in) {
  if (cap <= 0) return {};
  if (hit > 0)
    return b::Sprintf(
        "TRUNCATED: %d of %d partial(s) hit the %d-group ceiling (QUORL_NUM_GROUPS_LIMIT) and the merge returns at "
        "most that many — groups were dropped at both stages. Unset it for an exact result.",
        hit, files, cap);
  if (in > cap)
    return b::Sprintf(
        "TRUNCATED: every partial fitted, but the merge saw %d row(s) and returns at most %d — this answer is "
        "incomplete unless the merge happened to reduce below the ceiling. Unset QUORL_NUM_GROUPS_LIMIT for an "
        "exact result.",
        in, cap);
  return b::Sprintf("groups: %d merge row(s) under the %d-group ceiling — this answer is exact", in, cap);
}

namespace {

// The statements that make an empty table of each of the plan's views with
// its schema, so that the query binds as it would over the files without
// reading one; none when a view's schema is not known.
std::optional<std::vector<std::string>> emptyViewTables(const Plan& plan, const std::vector<TableInfo>& tables) {
  std::vector<std::string> views = plan.BroadcastViews;
  views.insert(views.begin(), plan.ScatterView);
  // The run may touch no file.
  std::vector<std::string> stmts = lake::SandboxStmts({});
  for (const std::string& v : views) {
    const TableInfo* t = nullptr;
    for (const TableInfo& ti : tables)
      if (ti.View == v) t = &ti;
    if (!t || t->Schema.empty()) return std::nullopt;
    std::string cols;
    for (const repo::SchemaCol& c : t->Schema) {
      if (c.Name.empty() || c.Type.empty() || c.Type.find_first_of(";'\"") != std::string::npos) return std::nullopt;
      cols += (cols.empty() ? "" : ", ") + lake::quoteIdent(c.Name) + " " + c.Type;
    }
    stmts.push_back(b::Sprintf("CREATE TABLE %s (%s);", lake::quoteIdent(v), cols));
  }
  return stmts;
}

// The column_name of each row of a JSON array of DESCRIBE's rows; none when
// a row has none.
std::optional<std::vector<std::string>> columnNames(std::string_view array) {
  const std::string text(trimWS(array));
  std::vector<std::string> names;
  if (text.empty()) return names;
  auto v = json::Parse(text);
  if (!v || !v->is_array()) return std::nullopt;
  for (const auto& row : *v) {
    auto it = row.is_object() ? row.find("column_name") : row.end();
    if (!row.is_object() || it == row.end() || !it->is_string()) return std::nullopt;
    names.push_back(it->get<std::string>());
  }
  return names;
}

}  // namespace

std::vector<std::string> emptyAnswerNames(const Plan& plan, const std::vector<TableInfo>& tables) {
  auto stmts = plan.Direct.empty() ? std::nullopt : emptyViewTables(plan, tables);
  if (!stmts) return {};
  stmts->push_back(lake::QueryLine("DESCRIBE ", plan.Direct, ""));
  auto out = lake::runDuckTimed(lake::DuckdbBinary(), *stmts, "", true, b::Duration::zero());
  auto names = out ? columnNames(lake::lastJSONResult(*out)) : std::nullopt;
  return names ? std::move(*names) : std::vector<std::string>{};
}

std::vector<std::string> answerNames(const Plan& plan, const std::vector<TableInfo>& tables, std::string* refusal,
                                     std::vector<std::string>* hugeints, std::vector<std::string>* intervals,
                                     std::vector<std::string>* nestedIntervals) {
  // A nested plan's outer query runs unchanged in the merge, so its columns
  // are the direct query's, however many a "*" there makes.
  const bool nested = plan.Mode.starts_with("nested-");
  if ((plan.OutNames.empty() && !nested) || plan.Direct.empty()) return {};
  auto stmts = emptyViewTables(plan, tables);
  if (!stmts) return {};
  // The direct query's names, then the partial's HUGEINT columns: two
  // arrays in one run.
  stmts->push_back(lake::QueryLine("DESCRIBE ", plan.Direct, ""));
  const bool typing = hugeints && !plan.Partial.empty();
  if (typing)
    stmts->push_back(
        lake::QueryLine("SELECT column_name, column_type FROM (DESCRIBE (", plan.Partial,
                        ")) WHERE column_type = 'HUGEINT' OR column_type LIKE '%INTERVAL%'"));
  auto out = lake::runDuckTimed(lake::DuckdbBinary(), *stmts, "", true, b::Duration::zero());
  if (!out) {
    // DESCRIBE's rows in the output: the direct query bound, and what
    // failed was the partial's typing, which then fails over the files too.
    if (refusal && out.error().Message().find("\"column_name\":") == std::string::npos)
      *refusal = out.error().Message();
    return {};
  }
  std::string_view first = *out;
  if (typing) {
    // The last array is the second; the program escapes every line break
    // inside a value, so only an array starts a line with "[".
    const size_t at = first.rfind("\n[");
    if (at == std::string_view::npos) return {};
    if (auto cols = columnNames(lake::lastJSONResult(*out))) {
      auto rows = json::Parse(trimWS(lake::lastJSONResult(*out)));
      for (size_t i = 0; rows && rows->is_array() && i < cols->size() && i < rows->size(); ++i) {
        const auto& type = (*rows)[i].value("column_type", std::string());
        if (type == "HUGEINT")
          hugeints->push_back((*cols)[i]);
        else if (type == "INTERVAL" && intervals)
          intervals->push_back((*cols)[i]);
        else if (type != "INTERVAL" && nestedIntervals)
          nestedIntervals->push_back((*cols)[i]);
      }
    }
    first = first.substr(0, at);
  }
  auto names = columnNames(lake::lastJSONResult(first));
  if (!names) return {};
  if (!nested && names->size() != plan.OutNames.size()) return {};
  return std::move(*names);
}

namespace {

// The merge's `partials`: the files' union by name, with the `hugeints`
// columns cast back to HUGEINT and the `intervals` built again from the
// fields a partial stored.
std::string partialsSource(const std::vector<std::string>& files, const std::vector<std::string>& hugeints,
                           const std::vector<std::string>& intervals) {
  std::string list;
  for (const auto& f : files) list += (list.empty() ? "" : ",") + lake::quoteLiteral(f);
  const std::string read = b::Sprintf("read_parquet([%s], union_by_name=true)", list);
  if (hugeints.empty() && intervals.empty()) return "SELECT * FROM " + read;
  std::string casts;
  for (const std::string& c : hugeints)
    casts += (casts.empty() ? "" : ", ") + b::Sprintf("CAST(%s AS HUGEINT) AS %s", lake::quoteIdent(c), lake::quoteIdent(c));
  for (const std::string& c : intervals) {
    const std::string q = lake::quoteIdent(c);
    casts += (casts.empty() ? "" : ", ") +
             b::Sprintf("to_months(CAST(struct_extract(%s, 'months') AS INTEGER)) + to_days(CAST(struct_extract(%s, "
                        "'days') AS INTEGER)) + to_microseconds(struct_extract(%s, 'micros')) AS %s",
                        q, q, q, q);
  }
  return b::Sprintf("SELECT * REPLACE (%s) FROM %s", casts, read);
}

}  // namespace

std::string namedMerge(std::string_view mergeSQL, const std::vector<std::string>& names,
                       const std::vector<std::string>& outNames) {
  if (mergeSQL.empty() || names.empty() || names == outNames) return std::string(mergeSQL);
  // A column list names each column once ("a", "a" would read "a", "a_1"),
  // while a select list may repeat a name: the columns get positional names
  // first, and the select list gives each its own.
  if (std::set<std::string>(names.begin(), names.end()).size() < names.size()) {
    std::string list, select;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string at = lake::quoteIdent(b::Sprintf("#%d", int64_t(i)));
      list += (list.empty() ? "" : ", ") + at;
      select += (select.empty() ? "" : ", ") + at + " AS " + lake::quoteIdent(names[i]);
    }
    return b::Sprintf("SELECT %s FROM (%s) AS \"answer\"(%s)", select, mergeSQL, list);
  }
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : ", ") + lake::quoteIdent(n);
  return b::Sprintf("SELECT * FROM (%s) AS \"answer\"(%s)", mergeSQL, list);
}

namespace {

// DuckDB's own words after the runner's line ("duckdb: exit status 1"),
// without the context DuckDB adds: a quote of the statement with a caret
// under the place, which is the merge or the DESCRIBE, never the person's
// text.
std::string duckWords(std::string_view text) {
  const size_t at = text.find("\n\nLINE ");
  return std::string(trimWS(at == std::string_view::npos ? text : text.substr(0, at)));
}

// "Binder Error", "Conversion Error", …: what DuckDB names first.
std::string_view errorKind(std::string_view words) {
  const size_t colon = words.find(':');
  return colon == std::string_view::npos ? std::string_view() : words.substr(0, colon);
}

bool identByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// `text` with each `from` that stands as a whole outside single quotes (a
// value DuckDB quotes, such as 'k0', is the person's data) replaced by its
// `to`; the longer of two that start at one place wins. A quote opens only
// where no word goes on through it: the one in DuckDB's "can't" is no quote.
std::string giveBack(std::string_view text, std::vector<std::pair<std::string, std::string>> pairs) {
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\'' && (quoted || i == 0 || !identByte(text[i - 1]))) {
      quoted = !quoted;
      out += text[i++];
      continue;
    }
    const std::pair<std::string, std::string>* hit = nullptr;
    if (!quoted && (i == 0 || !identByte(text[i - 1])))
      for (const auto& pr : pairs) {
        const std::string& f = pr.first;
        if (f.empty() || text.compare(i, f.size(), f) != 0) continue;
        const size_t end = i + f.size();
        if (identByte(f.back()) && end < text.size() && identByte(text[end])) continue;
        hit = &pr;
        break;
      }
    if (hit) {
      out += hit->second;
      i += hit->first.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

b::Status mergeRun(const ScatterEnv& env, Partials& p, bool json, bool rows, int64_t maxRows, const lake::Writer& w);

}  // namespace

b::Error mergeFailure(const b::Error& e, const Plan* plan, std::string_view directRefusal) {
  const std::string msg = e.Message();
  static constexpr std::string_view kRefused = "duckdb: exit status ";
  const size_t at = msg.find(kRefused);
  const size_t nl = at == std::string::npos ? std::string::npos : msg.find('\n', at);
  if (nl == std::string::npos) return e;
  const std::string head = msg.substr(0, nl + 1);
  const std::string words = duckWords(std::string_view(msg).substr(nl + 1));
  if (const size_t dnl = directRefusal.find('\n'); dnl != std::string_view::npos) {
    const std::string direct = duckWords(directRefusal.substr(dnl + 1));
    if (!errorKind(direct).empty() && errorKind(direct) == errorKind(words)) return b::Error::Wrap(head + direct, e);
  }
  return b::Error::Wrap(head + (plan ? giveBack(words, plan->Written) : words), e);
}

b::Status mergePartialsTo(const ScatterEnv& env, Partials& p, bool json, const lake::Writer& w, bool rows,
                          int64_t maxRows) {
  auto st = mergeRun(env, p, json, json && rows, json && rows ? maxRows : 0, w);
  if (st) return st;
  return b::Fail(mergeFailure(st.error(), p.Plan ? &*p.Plan : nullptr, p.DirectRefusal));
}

namespace {

b::Status mergeRun(const ScatterEnv& env, Partials& p, bool json, bool rows, int64_t maxRows, const lake::Writer& w) {
  if (!p.Explain.empty()) return w(p.Explain);
  struct Release {
    std::function<void()>& fn;
    ~Release() {
      if (fn) fn();
    }
  } release{p.Release};
  if (p.Files.empty()) {
    if (!json) return b::Status{};
    if (!rows || p.Names.empty()) return w("[]");
    // The program's own form of an answer without rows.
    json::Ordered none = json::Ordered::object();
    none["columns"] = p.Names;
    none["rows"] = json::Ordered::array();
    return w(none.dump());
  }

  const std::string partialsSQL = partialsSource(p.Files, p.Hugeints, p.Intervals);
  const std::string bin = lake::DuckdbBinary();

  if (p.Plan && p.Plan->GroupsCap > 0) {
    const int64_t hit = partial::partialsAtCap(p.Files, p.Plan->GroupsCap);
    const int64_t in = partial::mergeRows(p.Files);
    env.Log("%s", groupsCeilingLine(p.Plan->GroupsCap, hit, int64_t(p.Files.size()), in));
  }

  const b::Duration tmo = lake::QueryTimeout();
  std::vector<std::string> stmts;
  if (const int64_t hint = mergeThreads(p.WideStringKey, p.Files); hint > 0)
    stmts.push_back(b::Sprintf("SET threads=%d;", hint));
  // The merge carries text of the person's query: it runs sandboxed, as
  // one query by DuckDB's parser, reading only the partials' folders and
  // writing only a scratch folder of its own.
  const std::vector<std::string> reads = partialFolders(p.Files);
  // Slices are joined as arrays of row objects.
  const int64_t k =
      p.MergeSQL.empty() || rows ? 1 : mergeSplitK(p.Plan ? &*p.Plan : nullptr, p.MergeSQL, p.Files, json);
  if (k < 2) {
    lake::ScratchDir scratch;
    if (auto st = lake::MakeScratchDir(scratch); !st) return st;
    for (auto& s : mergeSandbox(scratch.Path, reads)) stmts.push_back(std::move(s));
    if (rows) stmts.push_back(".mode json-rows");
    if (maxRows > 0) stmts.push_back(lake::MaxRowsLine(maxRows));
    if (p.MergeSQL.empty())
      return lake::runDuckStream(bin, stmts, b::Sprintf("SELECT * FROM (%s)", partialsSQL), json, tmo, w, {});
    // A merge that reads the partials once reads them through a view, as
    // it prints: a table would first copy every row, which for a
    // projection is the whole answer.
    const char* made = readsPartialsOnce(p.MergeSQL) ? "VIEW" : "OR REPLACE TABLE";
    stmts.push_back(b::Sprintf("CREATE %s partials AS %s;", made, partialsSQL));
    stmts.push_back(lake::QueryLine("", p.MergeSQL, ""));
    return lake::runDuckStream(bin, stmts, "", json, tmo, w, {});
  }
  const int64_t perSlice = std::max<int64_t>(1, b::Processors() / k);
  if (lake::ThreadCapStmt().empty()) stmts.push_back(b::Sprintf("SET threads=%d;", perSlice));
  env.Log("merge: %d slices of the key space, %d thread(s) each", k, perSlice);
  return runSplitMergeTo(bin, stmts, reads, partialsSQL, p.MergeSQL, p.Plan->MergeKeyCols, k, tmo, w);
}

}  // namespace

}  // namespace quorl::scatter
