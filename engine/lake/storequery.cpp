// Store queries: the WHERE condition, member pruning by recorded ranges, the
// view over a dataset's kept members, and the query run.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/lake/duck.h"
#include "engine/lake/sqlhelp.h"
#include "engine/lake/stores.h"
#include "engine/lake/tables.h"
#include "engine/lake/storeinternal.h"

namespace quorl::lake {

namespace {

using storeinternal::trimSpace;

// Trimmed, every trailing ";" (and the blanks between them) removed.
std::string_view withoutTrailingSemicolons(std::string_view s) {
  s = trimSpace(s);
  while (!s.empty() && s.back() == ';') s = trimSpace(s.substr(0, s.size() - 1));
  return s;
}

// A column type from a manifest, which comes from the store and so from
// outside: it is written into the view statement only when it cannot end
// the statement, open a literal or a comment, or close a parenthesis it did
// not open.
bool plainTypeText(std::string_view t) {
  if (t.empty()) return false;
  int depth = 0;
  bool inQuote = false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (static_cast<unsigned char>(c) < 0x20 || c == ';' || c == '\'' || c == '\\' || c == '$') return false;
    if (c == '"') inQuote = !inQuote;
    if (inQuote) continue;
    if ((c == '-' && i + 1 < t.size() && t[i + 1] == '-') || (c == '/' && i + 1 < t.size() && t[i + 1] == '*'))
      return false;
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) return false;
  }
  return depth == 0 && !inQuote;
}

}  // namespace

std::string WhereOf(std::string_view query) {
  const std::string_view q = withoutTrailingSemicolons(query);
  const auto clauses = findClauses(q);
  for (size_t i = 0; i < clauses.size(); ++i) {
    if (clauses[i].keyword != "where") continue;
    const size_t from = clauses[i].offset + 5;
    const size_t to = i + 1 < clauses.size() ? clauses[i + 1].offset : q.size();
    if (from >= to) return "";
    return std::string(trimSpace(q.substr(from, to - from)));
  }
  return "";
}

StoreScan PlanStoreScan(const StoreManifest& m, std::string_view where) {
  StoreScan s;
  s.Name = m.Name;
  s.Total = int64_t(m.Members.size());
  const std::vector<Conjunct> conds = ParseConjuncts(where);
  static const NumStats noNum;
  static const StrStats noStr;
  for (const auto& mem : m.Members) {
    s.TotalRows += mem.Rows;
    s.TotalBytes += mem.Bytes;
    if (!conds.empty()) {
      auto n = m.Stats.find(mem.Path);
      auto t = m.StrStats.find(mem.Path);
      if (!MemberCanMatchAll(n == m.Stats.end() ? noNum : n->second, t == m.StrStats.end() ? noStr : t->second,
                             conds))
        continue;
    }
    s.Paths.push_back(mem.Path);
    s.Rows += mem.Rows;
    s.Bytes += mem.Bytes;
  }
  return s;
}

std::string StoreViewStmt(std::string_view name, const std::vector<std::string>& paths,
                          const std::vector<repo::SchemaCol>& schema, bool oneSchema) {
  // The dataset's name is quoted as an identifier, its double quotes
  // doubled: it comes from a manifest another node wrote, and left as it
  // stands a quote in it would end the name and put the rest into the
  // statement as SQL. A plain name reads exactly as it would unescaped.
  std::string head = "CREATE OR REPLACE VIEW " + quoteIdent(name) + " AS SELECT ";
  if (!paths.empty())
    return head + "* FROM read_parquet([" + pathList(paths) + (oneSchema ? "]);" : "], union_by_name=true);");
  if (schema.empty()) return head + "NULL WHERE false;";
  std::string cols;
  for (size_t i = 0; i < schema.size(); ++i) {
    if (i) cols += ", ";
    // An unusable type leaves that column untyped rather than letting the
    // store's text into the statement.
    cols += plainTypeText(schema[i].Type) ? "NULL::" + schema[i].Type : std::string("NULL");
    cols += " AS " + quoteIdent(schema[i].Name);
  }
  return head + cols + " WHERE false;";
}

base::Status RunStoreQuery(const std::vector<std::string>& stmts, std::string_view query, bool json,
                           const Writer& out, const std::vector<std::string>& post,
                           const std::vector<std::string>& roots, int64_t limit,
                           const std::vector<std::string>& tables, const base::Context& cancel) {
  const std::string program = DuckdbBinary();
  if (program.empty()) return base::Failf("a store query needs DuckDB (install the duckdb CLI or set QUORL_DUCKDB)");
  const std::string_view text = withoutTrailingSemicolons(query);
  // Views alone may follow the sandbox's lock, and a run with nothing after
  // its query is one the sandboxed runner serves: the allow-list then reads
  // the parse tree that the run's own child prints first, and the rest of
  // the run goes only once the tree passes, with no child of its own for
  // the check. An object store's preamble (its extension, its secret) and
  // the request accounting must come before the lock, so such a run checks
  // first and runs after.
  const bool viewsOnly = post.empty() && program != ":inproc:" &&
                         std::all_of(stmts.begin(), stmts.end(), [](const std::string& s) {
                           return std::string_view(s).starts_with("CREATE OR REPLACE VIEW ");
                         });
  if (viewsOnly) {
    Sandboxed run{roots, stmts, {}};
    run.cancel = cancel;
    ScratchDir scratch;
    // Every table it may read is defined before the check: a query that
    // names another is sent on, and DuckDB says it does not know it.
    auto decided = DecideInRun(
        run, scratch, program, std::string(text), QueryRoute::Store, tables,
        limit > 0 ? MaxRowsLine(limit) + "\n" : std::string(), "", [](const std::string&) { return std::string(); },
        [](const std::optional<std::set<std::string>>&) -> base::Result<std::string> { return std::string(); });
    if (!decided) return decided;
    auto st = runSandboxedStream(program, run, scratch, json, QueryTimeout(), out);
    RemoveScratchLater(scratch);
    return st;
  }
  if (auto st = AllowQuery(text, QueryRoute::Store, tables); !st) return st;
  ScratchDir scratch;
  if (auto st = MakeScratchDir(scratch); !st) return st;
  std::vector<std::string> script = stmts;
  std::vector<std::string> dirs{scratch.Path};
  dirs.insert(dirs.end(), roots.begin(), roots.end());
  for (auto& s : SandboxStmts(dirs)) script.push_back(std::move(s));
  // The person's text is the statement that runs; a limit cuts the answer.
  if (limit > 0) script.push_back(MaxRowsLine(limit));
  script.push_back(QueryLine("", withoutTrailingSemicolons(query), ""));
  return runDuckStream(program, script, "", json, QueryTimeout(), out, post, &cancel);
}

base::Result<StoreQuery> PlanStoreQuery(const std::string& root, std::string_view query) {
  auto manifests = LoadStoreManifests(root);
  if (!manifests) return base::Fail(manifests.error());
  StoreQuery q;
  q.Stmts = StoreLoadStmts(root);
  const std::string where = WhereOf(query);
  for (const auto& m : *manifests) {
    StoreScan s = PlanStoreScan(m, where);
    q.FilesRead += int64_t(s.Paths.size());
    q.FilesTotal += s.Total;
    std::string view = StoreViewStmt(m.Name, s.Paths, m.Schema, MembersShareSchema(DuckdbBinary(), root, s.Paths));
    // A manifest is read from the store, so its paths come from outside: a
    // line break in one must not put a program command at a line's start.
    if (auto st = RefuseDotCommands(view); !st)
      return base::Failf("dataset %q cannot be queried: %w", m.Name, st.error());
    q.Stmts.push_back(std::move(view));
    q.Scans.push_back(std::move(s));
  }
  q.Query = std::string(withoutTrailingSemicolons(query));
  return q;
}

}  // namespace quorl::lake
