// The prune report of a dataset, its text report, clustering by value
// ranges, and copying a dataset file by file.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/json/json.h"
#include "engine/lake/duck.h"
#include "engine/lake/sqlhelp.h"
#include "engine/lake/storejobs.h"
#include "engine/lake/storeinternal.h"

namespace quorl::lake {

namespace {

using storeinternal::dropTrailingSlashes;

std::string_view baseName(std::string_view p) {
  const size_t at = p.rfind('/');
  return at == std::string_view::npos ? p : p.substr(at + 1);
}

template <class T>
void append(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

struct acc {
  double lo = 0, hi = 0, width = 0;
  int64_t n = 0;
  std::string kind;
};

void add(std::map<std::string, acc>& accs, const std::string& col, double lo, double hi, const char* kind) {
  auto [it, fresh] = accs.try_emplace(col);
  acc& a = it->second;
  if (fresh) {
    a.lo = lo;
    a.hi = hi;
    a.kind = kind;
  }
  a.lo = std::min(a.lo, lo);
  a.hi = std::max(a.hi, hi);
  a.width += hi - lo;
  a.n += 1;
}

// The relative part of a copy's destination path, when it stays below the
// destination: a member path comes from a manifest, and so from the store,
// and must not steer the write anywhere else.
bool plainRelative(std::string_view rel) {
  if (rel.empty()) return false;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t e = rel.find('/', i);
    if (e == std::string_view::npos) e = rel.size();
    const std::string_view el = rel.substr(i, e - i);
    if (el.empty() || el == "." || el == "..") return false;
    i = e + 1;
  }
  return true;
}

}  // namespace

// ============================================================ prune report

double ColumnPrune::Reads(int64_t total) const { return std::max(1.0, Spread * double(total)); }

std::string ColumnPrune::Verdict(int64_t total) const {
  const double reads = Reads(total);
  const double t = double(total);
  if (reads <= 0.02 * t) return "excellent";
  if (reads <= 0.25 * t) return "useful";
  if (reads <= 0.75 * t) return "weak";
  return "none — ranges span the table";
}

double strKey(std::string_view s) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
  return double(v);
}

std::vector<ColumnPrune> PruneReport(const NumStatsBy& num, const StrStatsBy& str) {
  std::map<std::string, acc> accs;
  for (const auto& [member, cols] : num)
    for (const auto& [col, r] : cols)
      if (r.size() == 2) add(accs, col, r[0], r[1], "numeric");
  for (const auto& [member, cols] : str)
    for (const auto& [col, r] : cols)
      if (r.size() == 2) add(accs, col, strKey(r[0]), strKey(r[1]), "string");
  std::vector<ColumnPrune> out;
  for (const auto& [col, a] : accs) {
    ColumnPrune p;
    p.Column = col;
    p.Members = a.n;
    p.Kind = a.kind;
    const double domain = a.hi - a.lo;
    p.Spread = (domain <= 0 || a.n == 0) ? 1.0 : std::min(1.0, (a.width / double(a.n)) / domain);
    out.push_back(std::move(p));
  }
  std::stable_sort(out.begin(), out.end(), [](const ColumnPrune& a, const ColumnPrune& b) {
    return a.Spread != b.Spread ? a.Spread < b.Spread : a.Column < b.Column;
  });
  return out;
}

std::string PruneReportText(std::string_view label, int64_t total, const std::vector<ColumnPrune>& rows) {
  std::string out = base::Sprintf("%s — %d member(s)\n", label, total);
  if (rows.empty()) {
    out += "  no column stats at all. Nothing can prune, and this is not the same\n";
    out += "  as nothing being prunable — a manifest composed on a node holding no\n";
    out += "  members carries no stats. Re-import where the data is.\n";
    return out;
  }
  out += base::Sprintf("  %-22s %8s  %14s  %s\n", "column", "type", "point query", "");
  for (const auto& r : rows)
    out += base::Sprintf("  %-22s %8s  %6.0f of %-4d  %s\n", r.Column, r.Kind, r.Reads(total), total,
                         r.Verdict(total));
  if (rows.front().Reads(total) > 0.75 * double(total)) {
    out += "\n  Every column spans the table, so no filter can skip a member. That is a\n";
    out += "  property of the write order, not of the stats: clustering on the column\n";
    out += "  you filter by is what makes these ranges narrow.\n";
  }
  return out;
}

std::string StoreManifest::Report() const {
  int64_t bytes = 0;
  for (const auto& m : Members) bytes += m.Bytes;
  const int64_t count = int64_t(Members.size());
  std::string out = base::Sprintf("%s — %d file(s), %s", Name, count, human(bytes));
  if (Rows > 0) out += base::Sprintf(", %s rows (%.1f bytes/row)", commas(Rows), double(bytes) / double(Rows));
  out += base::Sprintf("\n  root       %s\n", Root);
  if (count > 0) out += base::Sprintf("  file size  %s average\n", human(bytes / count));
  out += "\n" + PruneReportText("  columns", count, PruneReport(Stats, StrStats));
  return out;
}

// ============================================================== clustering

std::string sampleClause(int64_t rowTotal) {
  if (rowTotal <= 10'000'000) return "";
  const double pct = std::max(0.01, 1e9 / double(rowTotal));
  return base::Sprintf(" USING SAMPLE %.4f%%", pct);
}

base::Result<std::vector<std::string>> Boundaries(const std::string& program, const std::string& root,
                                                  const std::string& column, int64_t parts,
                                                  const std::vector<std::string>& paths, int64_t rowTotal) {
  std::vector<std::string> out;
  if (parts < 2) return out;
  std::string fractions;
  for (int64_t i = 1; i < parts; ++i) {
    if (i > 1) fractions += ',';
    fractions += base::Sprintf("%.6f", double(i) / double(parts));
  }
  // The list goes out as JSON text: the program gives nested values no text
  // of their own.
  const std::string col = quoteIdent(column);
  const std::string q = base::Sprintf(
      "SELECT to_json(quantile_disc(%s, [%s])::VARCHAR[]) AS q FROM (SELECT %s FROM read_parquet([%s], "
      "union_by_name=true)%s)",
      col, fractions, col, pathList(paths), sampleClause(rowTotal));
  auto rows = duckJSON(program, StoreLoadStmts(root), q);
  if (!rows) return base::Failf("choosing boundaries on %s: %w", column, rows.error());
  if (rows->empty()) return base::Failf("no rows to cluster");
  const auto& row = rows->front();
  nlohmann::json list;
  if (row.is_object())
    if (auto v = row.find("q"); v != row.end()) {
      if (v->is_array()) {
        list = *v;
      } else if (v->is_string()) {
        auto parsed = json::Parse(v->get<std::string>());
        if (parsed && parsed->is_array()) list = std::move(*parsed);
      }
    }
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    std::string text = e.is_string() ? e.get<std::string>() : e.dump();
    if (!out.empty() && out.back() == text) continue;
    out.push_back(std::move(text));
  }
  return out;
}

std::string bucketExpr(std::string_view column, const std::vector<std::string>& bounds) {
  if (bounds.empty()) return "0";
  // A text literal compared with a typed column is cast to the column's
  // type, so 95 sorts before 200 and dates compare as dates. A flat list
  // rather than a chain of "+": a part count in the thousands must not pass
  // the program's expression depth limit.
  const std::string col = quoteIdent(column);
  std::string list;
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (i) list += ", ";
    list += "(" + col + " >= " + quoteLiteral(bounds[i]) + ")::INTEGER";
  }
  return "coalesce(list_sum([" + list + "]), 0)";
}

std::string ClusterSQL(const ClusterOpts& opts, const std::vector<std::string>& paths,
                       const std::vector<std::string>& bounds) {
  // A source that is itself clustered reads back a "quorl_part" column from
  // its folder names; the new part replaces it.
  return base::Sprintf(
      "COPY (SELECT COLUMNS(lambda c: c <> 'quorl_part'), %s AS quorl_part "
      "FROM read_parquet([%s], union_by_name=true) ORDER BY %s)\n"
      "\t\t TO %s (FORMAT parquet, PARTITION_BY quorl_part, OVERWRITE_OR_IGNORE true)",
      bucketExpr(opts.By, bounds), pathList(paths), quoteIdent(opts.By), quoteLiteral(opts.Dst));
}

namespace {

base::Error insideSourceErr(std::string_view dst, std::string_view src) {
  return base::Errorf(
      "%s is inside the source %s — the next analyze of the source would sweep the copy in and double-count its rows",
      dst, src);
}

}  // namespace

base::Result<std::string> RunCluster(const std::string& program, const ClusterOpts& opts,
                                     const std::vector<std::string>& paths, const std::vector<std::string>& bounds) {
  if (program.empty()) return base::Failf("clustering needs DuckDB");
  if (InsideRoot(opts.Dst, opts.Src)) return base::Fail(insideSourceErr(opts.Dst, opts.Src));
  std::vector<std::string> stmts = StoreLoadStmts(opts.Src);
  append(stmts, StoreLoadStmts(opts.Dst));
  auto out = runDuckTimed(program, stmts, ClusterSQL(opts, paths, bounds), false, base::Duration::zero());
  if (!out) return base::Failf("rewriting: %w", out.error());
  return *out;
}

std::string ClusterResult::Verdict(std::string_view column) const {
  auto find = [&](const std::vector<ColumnPrune>& rows) -> const ColumnPrune* {
    for (const auto& r : rows)
      if (r.Column == column) return &r;
    return nullptr;
  };
  double before = 0, beforePct = 100;
  if (const ColumnPrune* b = find(Before)) {
    before = b->Reads(SrcN);
    if (SrcN > 0) beforePct = 100 * before / double(SrcN);
  }
  const ColumnPrune* a = find(After);
  if (!a) return base::Sprintf("no ranges recorded for %s after the rewrite — it cannot prune", column);
  const double after = a->Reads(DstN);
  const double afterPct = DstN > 0 ? 100 * after / double(DstN) : 100;
  return base::Sprintf("%s: a point query read %.0f%% of files before (%.0f of %d), %.0f%% after (%.0f of %d)", column,
                       beforePct, before, SrcN, afterPct, after, DstN);
}

// ================================================================= copying

std::vector<CopyPlan> PlanCopy(const StoreManifest& m, std::string_view dst) {
  const std::string root(dropTrailingSlashes(m.Root));
  const std::string to(dropTrailingSlashes(dst));
  std::vector<CopyPlan> out;
  for (const auto& mem : m.Members) {
    std::string_view rel;
    const std::string_view p = mem.Path;
    if (p.size() > root.size() + 1 && p.substr(0, root.size()) == root && p[root.size()] == '/')
      rel = p.substr(root.size() + 1);
    if (rel.empty()) rel = baseName(p);
    out.push_back({mem.Path, to + "/" + std::string(rel)});
  }
  return out;
}

std::string CopyStoreSQL(std::string_view from, std::string_view to) {
  // The copy keeps the folders, so values read from "key=value" folder names
  // must not be written into the files as well.
  return base::Sprintf(
      "COPY (SELECT * FROM read_parquet(%s, hive_partitioning=false)) TO %s (FORMAT parquet, COMPRESSION zstd)",
                       quoteLiteral(from), quoteLiteral(to));
}

CopyResult RunCopyStore(const std::string& program, const StoreManifest& m, const std::string& dst,
                        const CopyProgress& progress, const CopyStop& stop) {
  CopyResult res;
  if (program.empty()) {
    res.Err = base::Errorf("copying a store needs the DuckDB CLI — install it or set QUORL_DUCKDB");
    return res;
  }
  if (InsideRoot(dst, m.Root)) {
    res.Err = insideSourceErr(dst, m.Root);
    return res;
  }
  const int64_t total = int64_t(m.Members.size());
  if (stop && stop()) {
    res.Err = base::Errorf("cancelled after 0 of %d file(s) — nothing was written", total);
    return res;
  }
  const std::vector<CopyPlan> plan = PlanCopy(m, dst);
  const size_t dstLen = std::string_view(dropTrailingSlashes(dst)).size() + 1;
  for (const auto& p : plan)
    if (!plainRelative(std::string_view(p.To).substr(dstLen))) {
      res.Err = base::Errorf("copying %s: its path would not land inside %s (an empty, \".\" or \"..\" element)",
                             p.From, dst);
      return res;
    }
  if (dst.find("://") == std::string::npos) {
    for (const auto& p : plan) {
      const auto dir = std::filesystem::path(p.To).parent_path();
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec) {
        res.Err = base::Errorf("creating %s: %w", dir.string(), base::SysError("mkdir", dir.string(), ec.value()));
        return res;
      }
      ::chmod(dir.c_str(), 0755);
    }
  }
  std::vector<std::string> stmts = StoreLoadStmts(m.Root);
  append(stmts, StoreLoadStmts(dst));
  for (const auto& p : plan) {
    if (stop && stop()) {
      res.Err = base::Errorf(
          "cancelled after %d of %d file(s) — the copy is partial and re-running it overwrites what landed", res.Files,
          total);
      return res;
    }
    auto out = duckJSON(program, stmts, CopyStoreSQL(p.From, p.To));
    if (!out) {
      res.Err = base::Errorf("copying %s: %w", baseName(p.From), out.error());
      return res;
    }
    ++res.Files;
    if (progress) progress(res.Files, total);
  }
  res.SrcRows = m.Rows;
  auto copy = AnalyzeStore(program, dst, m.Name);
  if (!copy) {
    res.Err = base::Errorf("analyzing the copy: %w", copy.error());
    return res;
  }
  if (auto w = WriteStoreManifest(*copy); !w) {
    res.Err = w.error();
    return res;
  }
  res.DstRows = copy->Rows;
  for (const auto& mem : copy->Members) res.DstBytes += mem.Bytes;
  if (res.SrcRows != res.DstRows)
    res.Err = base::Errorf("ROW COUNT CHANGED: %d in, %d out — the copy is wrong, not slow", res.SrcRows, res.DstRows);
  return res;
}

}  // namespace quorl::lake
