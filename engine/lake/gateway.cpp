// The SQL gateway: one person's query over every table this node can bind,
// run once through the DuckDB runner in a sandbox, answered as the
// program's own output (text or JSON) or as one Parquet file.
//
// The person's text reaches the program only through its ".query" line:
// DuckDB's own parser decides that it is one query before anything of it
// runs, and the run can read nothing but the library's blobs and its own
// scratch folder, reach nothing outside, and change no setting.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "engine/json/json.h"
#include "engine/lake/catalog.h"
#include "engine/lake/duckinternal.h"
#include "engine/lake/tables.h"
#include "engine/repo/sql.h"

namespace quorl::lake {

namespace b = quorl::base;
namespace fs = std::filesystem;

SQLExpandFn SQLExpand;

namespace {

const char* const kNoDuck = "DuckDB not found \u2014 install the duckdb CLI or set QUORL_DUCKDB";

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Trimmed of white space, every trailing ";" (and the blanks between them)
// removed.
std::string trimQuery(std::string_view q) {
  size_t a = 0, e = q.size();
  while (a < e && isBlank(q[a])) ++a;
  while (e > a && (isBlank(q[e - 1]) || q[e - 1] == ';')) --e;
  return std::string(q.substr(a, e - a));
}

// Text spliced into a SQL string literal.
std::string sqlString(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

b::Status copyFileTo(const std::string& path, const Writer& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return b::Fail(b::SysError("open", path, errno));
  std::vector<char> buf(1 << 20);
  b::Status st;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      st = b::Fail(b::SysError("read", path, errno));
      break;
    }
    if (n == 0) break;
    st = out(std::string_view(buf.data(), size_t(n)));
    if (!st) break;
  }
  ::close(fd);
  return st;
}

// The tables as the catalogue lists them, kept per store between queries
// while nothing could have changed the listing: the op log's mark (every
// write and merged operation moves it, in any process) and this process's
// catalogue commits both stand, every manifest listed is still held and
// every head that was not held still is not (one that arrives may be a
// manifest). A listing with a table whose manifest is not held is never
// kept, so its fetch is tried again as the listing tries it. What is held
// of the members and the data keys is looked at again on every query.
// Only a head of at most kListingCap bytes can turn out a manifest once it
// arrives (the listing reads no larger one), so only those are watched.
struct Listing {
  int64_t ops = 0;
  uint64_t commits = 0;
  std::vector<ViewSpec> specs;
  std::vector<std::string> held, absent;
};

std::mutex listingsMu;
std::map<std::string, std::shared_ptr<const Listing>> listings;  // by store root

std::optional<std::vector<ViewSpec>> keptListing(repo::Repo& r, int64_t ops, uint64_t commits) {
  std::shared_ptr<const Listing> l;
  {
    std::lock_guard lk(listingsMu);
    auto it = listings.find(r.Root);
    if (it == listings.end() || it->second->ops != ops || it->second->commits != commits) return std::nullopt;
    l = it->second;
  }
  for (const auto& h : l->held)
    if (!r.HasBlob(h)) return std::nullopt;
  for (const auto& h : l->absent)
    if (r.HasBlob(h)) return std::nullopt;
  return l->specs;
}

// The tables to bind: a name written on two nodes at once lists a head
// from each until the fork heals: its view reads the members of every head,
// each once, as the document reads do. A head whose manifest is not here
// (no peer handed it over) counts as an unheld member of its name, which is
// then left out as any table with an unheld member is, not answered from
// the other heads alone.
b::Result<std::vector<ViewSpec>> listTables(repo::Repo& r) {
  // Taken before the listing: a change that lands meanwhile moves them on,
  // and the next query lists again.
  const uint64_t commits = repo::CatalogueCommits();
  const int64_t ops = r.OpsHigh();
  if (ops > 0)
    if (auto kept = keptListing(r, ops, commits)) return std::move(*kept);
  auto ts = LocalTables(r);
  if (!ts) return b::Fail(ts.error());
  auto l = std::make_shared<Listing>(Listing{ops, commits, {}, {}, {}});
  std::set<std::string> listed;
  for (const auto& t : *ts) {
    listed.insert(t.Hash);
    l->held.push_back(t.Hash);
  }
  std::vector<ViewSpec>& specs = l->specs;
  std::map<std::string, size_t> at;  // name -> its spec
  std::vector<std::set<std::string>> seen;
  auto specOf = [&](const std::string& name, const std::string& enc) -> size_t {
    auto [it, fresh] = at.emplace(name, specs.size());
    if (fresh) {
      specs.push_back(ViewSpec{name, {}, enc, ""});
      seen.emplace_back();
    }
    return it->second;
  };
  auto add = [&](size_t i, const std::string& m) {
    if (seen[i].insert(m).second) specs[i].Members.push_back(m);
  };
  for (const auto& t : *ts) {
    const size_t i = specOf(t.Name, t.Manifest.Encrypted);
    for (const auto& m : t.Manifest.Members) add(i, m);
  }
  bool keep = ops > 0;
  auto heads = r.ListFiles(false);
  if (!heads) keep = false;
  else
    for (const auto& f : *heads) {
      if (listed.contains(f.Hash)) continue;
      const bool tableFile = std::any_of(std::begin(repo::TypeSuffixes), std::end(repo::TypeSuffixes),
                                         [&](std::string_view sfx) { return f.Name.ends_with(sfx); });
      if ((!tableFile && f.Length > kListingCap) || r.HasBlob(f.Hash)) continue;
      if (tableFile) {
        add(specOf(f.Name, ""), f.Hash);
        keep = false;
      } else {
        l->absent.push_back(f.Hash);
      }
    }
  if (!keep) return std::move(l->specs);
  std::lock_guard lk(listingsMu);
  auto& slot = listings[r.Root];
  // A slower listing at an older mark never replaces a newer one.
  if (!slot || slot->ops <= ops) slot = l;
  return l->specs;
}

// The view statements for every listed table, and the tables left out.
b::Result<ViewStmts> bindTables(repo::Repo& r) {
  auto specs = listTables(r);
  if (!specs) return b::Fail(specs.error());
  return TableStmtsPartial(r, *specs);
}

// The user's text as the gateway accepts it: the expansion applied.
b::Result<std::string> acceptQuery(repo::Repo& r, std::string_view query) {
  std::string q(query);
  if (SQLExpand) {
    auto x = SQLExpand(r, q);
    if (!x) return b::Fail(x.error());
    q = std::move(*x);
  }
  return q;
}

// The name a table's view has in a query: its catalogue name without the
// type suffix.
std::string viewName(std::string_view table) {
  for (std::string_view sfx : repo::TypeSuffixes)
    if (table.ends_with(sfx)) return std::string(table.substr(0, table.size() - sfx.size()));
  return std::string(table);
}

// Whether the query's text holds the view name as a word, in any case. A
// name that only looks named (a column of that name) costs a fetch, never
// a wrong answer.
bool namedIn(std::string_view query, std::string_view view) {
  if (view.empty()) return false;
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
  };
  const std::string q = lower(query), v = lower(view);
  auto word = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; };
  for (size_t at = q.find(v); at != std::string::npos; at = q.find(v, at + 1))
    if ((at == 0 || !word(q[at - 1])) && (at + v.size() == q.size() || !word(q[at + v.size()]))) return true;
  return false;
}

// The tables a query reads, by name in lower case, as its parse tree gives
// them (the allow-list's walk); unknown (nullopt) where no tree was read
// here, and then every listed name may be one the query reads.
using NamedTables = std::optional<std::set<std::string>>;

bool readsTable(const NamedTables& named, std::string_view query, std::string_view view) {
  if (!named) return namedIn(query, view);
  std::string v(view);
  for (char& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return named->contains(v);
}

// The tables bound for one query that may run, with the missing members of
// the followed tables and the collections it reads fetched first (after a
// sync a listed collection is often held only where it was written; a
// table, which may be large, is fetched on demand only when followed), and
// the tables still left out named on standard error. A query that reads no
// table binds none: nothing is listed for it. `unheld` gets, for each table
// the query reads that is still left out, why.
b::Result<ViewStmts> bindForQuery(repo::Repo& r, std::string_view query, const NamedTables& named,
                                  std::map<std::string, std::string>* unheld = nullptr) {
  if (named && named->empty()) return ViewStmts{};
  auto bound = bindTables(r);
  if (!bound) return b::Fail(bound.error());
  std::map<std::string, FetchResult> tried;
  if (!bound->Skipped.empty()) {
    for (const auto& name : bound->Skipped)
      if (readsTable(named, query, viewName(name)) && (IsFollowed(r, name) || name.ends_with(".collection")))
        tried[name] = FetchMissingMembers(r, name);
    if (!tried.empty())
      if (auto again = bindTables(r)) bound = std::move(again);
  }
  if (unheld)
    for (const auto& name : bound->Skipped) {
      if (!readsTable(named, query, viewName(name))) continue;
      auto t = tried.find(name);
      (*unheld)[viewName(name)] =
          t == tried.end() || !t->second.Err
              ? b::Sprintf("%q is listed here but not all of its members are held on this node; \"replicate "
                           "here\" on the data page, or following it, brings them",
                           viewName(name))
              : b::Sprintf("%q is listed here but %d of its members are held on other nodes and fetching them failed "
                           "(%v); \"replicate here\" on the data page, or a sync with their holder, brings them",
                           viewName(name), t->second.Missing, t->second.Err);
    }
  if (!bound->Skipped.empty()) {
    std::string names;
    for (const auto& n : bound->Skipped) names += (names.empty() ? "" : ", ") + n;
    std::fputs(b::Sprintf("note: %d table(s) not queryable here \u2014 members missing: %s\n",
                          int64_t(bound->Skipped.size()), names)
                   .c_str(),
               stderr);
  }
  return bound;
}

// The run of one person's query: in the sandbox (the library's blobs and
// the run's scratch folder, nothing else), the views, then the query
// between the wrapper's halves.
Sandboxed queryRun(repo::Repo& r, std::vector<std::string> views,
                   std::function<std::string(const std::string& scratch)> last) {
  return Sandboxed{{r.Root + "/blobs"}, std::move(views), std::move(last)};
}

}  // namespace

namespace {

// A person's query run as SqlRunTo says, the program's output set by
// `modeLine` (empty: the mode the child starts in).
b::Status runPersonQuery(repo::Repo& r, std::string_view query, bool json, std::string_view modeLine,
                         const Writer& out, int64_t limit, const b::Context& cancel) {
  auto accepted = acceptQuery(r, query);
  if (!accepted) return b::Fail(accepted.error());
  const std::string program = DuckdbBinary();
  if (program.empty()) return b::Fail(b::Errorf("%s", kNoDuck));
  std::map<std::string, std::string> unheld;
  ScratchDir scratch;
  // The output's mode and the cut, then the person's text as the statement
  // that runs, with the views of the tables it reads before it.
  std::string lead;
  if (!modeLine.empty()) lead += std::string(modeLine) + "\n";
  if (limit > 0) lead += MaxRowsLine(limit) + "\n";
  Sandboxed run = queryRun(r, {}, {});
  run.cancel = cancel;
  // What the query may call and read is decided before anything is listed
  // or fetched for it, and before any of it runs.
  auto decided = DecideInRun(
      run, scratch, program, trimQuery(*accepted), QueryRoute::Library, {}, lead, "",
      [](const std::string&) { return std::string(); },
      [&](const NamedTables& named) -> b::Result<std::string> {
        auto bound = bindForQuery(r, *accepted, named, &unheld);
        if (!bound) return b::Fail(bound.error());
        std::string stmts;
        for (const auto& stmt : bound->Stmts) stmts += stmt + "\n";
        return stmts;
      });
  if (!decided) return decided;
  auto st = runSandboxedStream(program, run, scratch, json, QueryTimeout(), out);
  // The answer is out: the folder (which the program's close has emptied of
  // spilled blocks) need not keep the person waiting.
  RemoveScratchLater(scratch);
  // A listed table never "does not exist": say why it could not be read.
  if (!st)
    for (const auto& [view, why] : unheld) {
      // DuckDB names a table under a schema without it.
      const std::string bare = view.substr(view.rfind('.') == std::string::npos ? 0 : view.rfind('.') + 1);
      std::string said = st.error().Message(), missing = "table with name " + bare + " does not exist";
      for (std::string* t : {&said, &missing})
        for (char& ch : *t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (said.find(missing) != std::string::npos) return b::Fail(b::Error::WithDetail(why, UnheldTable{view}));
    }
  return st;
}

// runPersonQuery into a text.
b::Result<std::string> runPersonQueryText(repo::Repo& r, std::string_view query, bool json,
                                          std::string_view modeLine, int64_t limit, const b::Context& cancel) {
  std::string buf;
  auto st = runPersonQuery(
      r, query, json, modeLine,
      [&buf](std::string_view chunk) -> b::Status {
        buf.append(chunk);
        return {};
      },
      limit, cancel);
  if (!st) return b::Fail(st.error());
  return buf;
}

}  // namespace

b::Status SqlRunTo(repo::Repo& r, std::string_view query, bool json, const Writer& out, int64_t limit,
                   const b::Context& cancel) {
  return runPersonQuery(r, query, json, "", out, limit, cancel);
}

b::Result<std::string> SqlRun(repo::Repo& r, std::string_view query, bool json, int64_t limit,
                              const b::Context& cancel) {
  return runPersonQueryText(r, query, json, "", limit, cancel);
}

b::Result<std::string> SqlRunRows(repo::Repo& r, std::string_view query, int64_t limit, const b::Context& cancel) {
  return runPersonQueryText(r, query, true, ".mode json-rows", limit, cancel);
}

b::Status AllowLibraryQuery(repo::Repo& r, std::string_view query) {
  auto accepted = acceptQuery(r, query);
  if (!accepted) return b::Fail(accepted.error());
  return AllowQuery(*accepted, QueryRoute::Library);
}

b::Status CheckOneQuery(std::string_view query) {
  const std::string program = DuckdbBinary();
  if (program.empty()) return b::Fail(b::Errorf("%s", kNoDuck));
  auto res = runDuckTimed(program, {ParseQueryLine(trimQuery(query))}, "", false, QueryTimeout());
  if (!res) return b::Fail(res.error());
  return b::Ok();
}

b::Result<std::string> ParseQueryTree(std::string_view query) {
  const std::string program = DuckdbBinary();
  if (program.empty()) return b::Fail(b::Errorf("%s", kNoDuck));
  auto res = runDuckTimed(program, {ParseTreeLine(trimQuery(query))}, "", false, QueryTimeout());
  if (!res) return b::Fail(res.error());
  // The tree is the one line that starts as DuckDB's serialisation does;
  // anything else the run printed (notes on standard error) is not it.
  if (auto line = duckinternal::lineStarting(*res, "{\"error\":false")) return std::string(*line);
  return b::Fail(b::Errorf("unexpected DuckDB output: no parse tree"));
}

b::Status SqlRunParquetTo(repo::Repo& r, std::string_view query, const Writer& out, const b::Context& cancel) {
  auto accepted = acceptQuery(r, query);
  if (!accepted) return b::Fail(accepted.error());
  const std::string program = DuckdbBinary();
  if (program.empty()) return b::Fail(b::Errorf("%s", kNoDuck));
  ScratchDir scratch;
  Sandboxed run = queryRun(r, {}, {});
  run.cancel = cancel;
  // Unheld tables are neither fetched nor reported here.
  auto decided = DecideInRun(
      run, scratch, program, trimQuery(*accepted), QueryRoute::Library, {}, "", "COPY (",
      [](const std::string& dir) { return b::Sprintf(") TO '%s' (FORMAT parquet)", sqlString(dir + "/out.parquet")); },
      [&](const NamedTables& named) -> b::Result<std::string> {
        std::string views;
        if (named && named->empty()) return views;
        auto bound = bindTables(r);
        if (!bound) return b::Fail(bound.error());
        for (const auto& stmt : bound->Stmts) views += stmt + "\n";
        return views;
      });
  if (!decided) return decided;
  auto res = runSandboxedTimed(program, run, scratch, false, QueryTimeout());
  if (!res) return b::Fail(res.error());
  return copyFileTo(scratch.Path + "/out.parquet", out);
}

}  // namespace quorl::lake
