// The query box, POST /api/sql: a document lookup in a collection, a SQL
// query answered as a Parquet file, or a SQL query answered as JSON rows,
// run on this node's copy of the lake or across the nodes that hold the
// tables' members. A local run that fails because a table is only partly
// held here is asked again across the nodes. Every JSON query goes into
// the node's query log.
//
// A person's SQL runs sandboxed and only as one query, both decided by the
// lake's gateway and DuckDB's own parser; the answer is the program's own
// JSON: "columns" names the SELECT's columns exactly as DuckDB does (a
// repeated name twice) and "rows" holds each row as a list in their order,
// since an object cannot hold one key twice; numbers keep DuckDB's digits,
// NaN and infinities are the strings "NaN", "Infinity" and "-Infinity";
// with a word when it was cut. A document lookup's rows are objects of its
// one column, "doc". Text that reaches the program (a lookup's names and
// filter) must not hold a line the program takes as one of its own
// commands: such text is refused here, before any program starts.
#include <chrono>
#include <memory>
#include <mutex>

#include <re2/re2.h>

#include "engine/docstore/docstore.h"
#include "engine/lake/catalog.h"
#include "engine/lake/duck.h"
#include "engine/lake/tables.h"
#include "engine/scatter/scatter.h"
#include "engine/ui/data/data.h"

namespace quorl::ui {

namespace b = quorl::base;

namespace {

// Rows a JSON answer carries, and documents a lookup asks for.
constexpr int64_t kRowCap = 500;
constexpr int64_t kLookupCap = 200;

// DuckDB's words for a table it does not know; the group is the name.
const re2::RE2& missingTableRe() {
  static const re2::RE2 re(R"re(Table with name "?([A-Za-z0-9_.]+)"? does not exist)re");
  return re;
}

bool tailSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

// The query without surrounding blanks and without its trailing ";" (and
// the blanks between several of them).
std::string bareQuery(std::string_view query) {
  std::string q = TrimSpace(query);
  while (!q.empty() && (q.back() == ';' || tailSpace(q.back()))) q.pop_back();
  return q;
}

// The table a failed local run could not read because it is not (wholly)
// held here: one the gateway names as listed here, or one DuckDB's words
// name, that the catalogue lists as a table (whatever of it this node
// holds, its manifest included). A collection the gateway names has its
// own answer (fetched, or why not).
std::optional<std::string> unheldTableIn(repo::Repo& r, const b::Error& err) {
  std::string name;
  if (const auto* unheld = b::As<lake::UnheldTable>(err))
    name = unheld->Name;
  else if (!re2::RE2::PartialMatch(err.Message(), missingTableRe(), &name))
    return std::nullopt;
  if (lake::TableExists(r, name) || r.ResolveRef(lake::TableName(name))) return name;
  return std::nullopt;
}

// Where a table not wholly held here is, for the person.
std::string heldWhere(const std::string& table, const MemberCounts& counts) {
  if (counts.Members == 0) return b::Sprintf("%s is listed here and held on other nodes", table);
  return b::Sprintf("%s is held partly here (%d of %d members; the rest are on other nodes)", table, counts.Here,
                    counts.Members);
}

// At most the first three lines of a failure, on one line.
std::string firstLines(std::string_view text) {
  std::string out;
  for (int i = 0; i < 3; ++i) {
    const size_t nl = text.find('\n');
    if (i > 0) out += ' ';
    out.append(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The dot-command refusal over every text of a lookup: the collection
// name and each key and string of the filter reach the program's SQL.
b::Status refuseDotLines(const std::string& coll, const json::Value& filter) {
  if (auto st = lake::RefuseDotCommands(coll); !st) return st;
  if (filter.is_string()) return lake::RefuseDotCommands(filter.get_ref<const std::string&>());
  if (filter.is_object()) {
    for (auto it = filter.begin(); it != filter.end(); ++it) {
      if (auto st = lake::RefuseDotCommands(it.key()); !st) return st;
      if (auto st = refuseDotLines("", it.value()); !st) return st;
    }
  } else if (filter.is_array()) {
    for (const auto& v : filter)
      if (auto st = refuseDotLines("", v); !st) return st;
  }
  return b::Ok();
}

json::Value docRows(const json::Value& docs) {
  json::Value rows = json::Value::array();
  for (const auto& d : docs) rows.push_back(json::Value{{"doc", json::Write(d).value_or("null")}});
  return rows;
}

void lookup(Call& c, const std::string& coll, const json::Value& filter) {
  if (auto st = refuseDotLines(coll, filter); !st) return c.Error(400, st.error().Message());
  auto found = docstore::DocFind(*c.Srv.Repo, coll, filter, kLookupCap);
  const json::Value columns = json::Value::array({"doc"});
  if (found) {
    json::Value rows = json::Value::array();
    for (const auto& text : *found) rows.push_back(json::Value{{"doc", text}});
    return c.JSON(200, json::Value{{"rows", std::move(rows)}, {"columns", columns}});
  }
  if (NeedsMembers(found.error()) && c.Srv.RemoteDocFind) {
    auto remote = c.Srv.RemoteDocFind(coll, FilterText(filter), kLookupCap, false);
    if (!remote) return c.Error(200, b::Sprintf("%v; remote: %v", found.error(), remote.error()));
    return c.JSON(200, json::Value{{"rows", docRows(ListText(remote->DocsJSON))},
                                   {"columns", columns},
                                   {"note", "answered by " + remote->Node +
                                                " — this node holds a partial, offloaded copy"}});
  }
  c.Error(200, found.error().Message());
}

void parquet(Call& c, const std::string& query) {
  // As for the JSON answer: the file goes out at the program's word, its
  // child's teardown left to the reaper.
  lake::EndRunsAside endsAside;
  const auto began = std::chrono::steady_clock::now();
  std::string file;
  auto st = lake::SqlRunParquetTo(
      *c.Srv.Repo, query,
      [&](std::string_view chunk) {
        file.append(chunk);
        return b::Ok();
      },
      c.ClientCtx());
  if (!st) return c.Error(200, st.error().Message());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  c.Rep.Header.emplace("content-type", "application/vnd.apache.parquet");
  c.Rep.Header.emplace("x-query-ms", std::to_string(ms.count()));
  (void)c.Rep.Send(200, file);
}

// The participants of one request's scatter attempts: the last report
// stands.
struct Participants {
  std::mutex mu;
  std::vector<repo::QueryPart> parts;
};

b::Result<std::string> scatterRun(Call& c, const std::string& text, const std::shared_ptr<Participants>& into) {
  Server& s = c.Srv;
  if (!s.ScatterRun) return b::Fail(b::Errorf("this node cannot run a query across nodes (no scatter runner)"));
  // The other nodes run what the planner makes of the text: it must be one
  // query by DuckDB's own parser, of a shape the planner splits exactly,
  // before any of it goes anywhere.
  auto shape = scatter::ShapeOfQuery(text);
  if (!shape) return b::Fail(shape.error());
  repo::Repo& r = *s.Repo;
  scatter::ScatterEnv env;
  env.Repo = s.Repo;
  env.Library = r.Config.Library;
  env.Identity.NodeID = r.Config.NodeID;
  env.Identity.NodeName = r.Config.NodeName;
  env.Identity.KeyHolder = !r.EncryptionKey().empty();
  env.Log = s.Log;
  env.OnParts = [into](const std::vector<scatter::QueryPart>& parts) {
    std::vector<repo::QueryPart> got;
    for (const auto& p : parts) got.push_back({p.Name, p.Members, p.Secs, p.Err, p.InRows, p.Basis});
    std::lock_guard lk(into->mu);
    into->parts = std::move(got);
  };
  scatter::ScatterOpts opts;
  opts.Json = true;
  opts.Rows = true;
  // One row past the cap tells a cut answer from one that fits; the text
  // that runs is the person's own.
  opts.MaxRows = kRowCap + 1;
  opts.KeepWhole = std::move(shape->Whole);
  return s.ScatterRun(env, text, opts);
}

// A JSON answer: the columns' names as DuckDB gave them and each row as a
// list in their order, every number with its own digits.
struct Answer {
  json::Ordered columns = json::Ordered::array();
  json::Ordered rows = json::Ordered::array();
};

// The answer in a run's output: {"columns":[…],"rows":[[…]]} as the
// program wrote it (a local run's, or a scatter merge's), or a list of row
// objects (a scatter run over no partials answers "[]"). Output that is
// neither is an error: an empty answer would hide a failure.
b::Result<Answer> answerOf(const std::string& output) {
  Answer a;
  if (output.find_first_not_of(" \t\r\n") == std::string::npos) return a;
  auto v = json::ParseExact(output);
  if (!v) return b::Fail(b::Errorf("unexpected DuckDB output: %v", v.error()));
  const auto bad = [] { return b::Fail(b::Errorf("unexpected DuckDB output: not a list of rows")); };
  if (v->is_object()) {
    auto cols = v->find("columns"), rows = v->find("rows");
    if (cols == v->end() || rows == v->end() || !cols->is_array() || !rows->is_array()) return bad();
    for (const auto& c : *cols)
      if (!c.is_string()) return bad();
    for (const auto& row : *rows)
      if (!row.is_array() || row.size() != cols->size()) return bad();
    a.columns = std::move(*cols);
    a.rows = std::move(*rows);
    return a;
  }
  if (!v->is_array()) return bad();
  for (auto& row : *v) {
    if (!row.is_object()) return bad();
    if (a.columns.empty())
      for (auto it = row.begin(); it != row.end(); ++it) a.columns.push_back(it.key());
    json::Ordered list = json::Ordered::array();
    for (auto it = row.begin(); it != row.end(); ++it) list.push_back(std::move(it.value()));
    a.rows.push_back(std::move(list));
  }
  return a;
}

void jsonQuery(Call& c, const std::string& query, bool scatterAsked) {
  // The answer is whole once the program says so: its child's teardown,
  // which on a busy machine takes longer than a short query, is left to
  // the reaper, so that neither this reply nor the connection's next
  // request waits for it. The call's end cancels the run, which ends a
  // child that lingers after its word at once.
  lake::EndRunsAside endsAside;
  Server& s = c.Srv;
  repo::Repo& r = *s.Repo;
  const int64_t startedMs = b::NowMillis();
  const auto began = std::chrono::steady_clock::now();
  const std::string text = bareQuery(query);
  auto participants = std::make_shared<Participants>();
  bool scattered = scatterAsked;
  std::string note;

  b::Result<std::string> out = b::Fail(b::Errorf("not run"));
  if (scatterAsked) {
    // What the query may call and read is the same list wherever it runs.
    if (auto st = lake::AllowLibraryQuery(r, text); !st) out = b::Fail(st.error());
    else out = scatterRun(c, text, participants);
  } else {
    // One row past the cap tells a cut answer from one that fits.
    out = s.State().data->sqlRun ? s.State().data->sqlRun(r, text, true, kRowCap + 1)
                                 : lake::SqlRunRows(r, text, kRowCap + 1, c.ClientCtx());
    std::optional<std::string> table;
    if (!out) table = unheldTableIn(r, out.error());
    // A table the lake knows but DuckDB could not bind is held only partly
    // here: the nodes that hold the rest answer.
    if (table) {
      const MemberCounts counts = TableMemberCounts(s, *table, false);
      auto sc = scatterRun(c, text, participants);
      if (!sc && sc.error().Message().find("no reachable participant holding it") != std::string::npos) {
        // A holder may be a moment from reachable (its hello not yet
        // recorded): one more try.
        s.State().ctx.Sleep(s.State().data->scatterRetryWait);
        sc = scatterRun(c, text, participants);
      }
      if (!sc) {
        out = b::Fail(b::Errorf("%s and scatter could not answer: %v", heldWhere(*table, counts), sc.error()));
      } else {
        out = std::move(sc);
        scattered = true;
        note = counts.Members == 0
                   ? b::Sprintf("answered by scatter — %s is held on other nodes", *table)
                   : b::Sprintf(
                         "answered by scatter — this node holds %d of %d members of %s; the rest are on other nodes",
                         counts.Here, counts.Members, *table);
      }
    }
  }

  b::Result<Answer> rows = out ? answerOf(*out) : b::Result<Answer>(b::Fail(out.error()));
  repo::QueryRecord rec;
  rec.Started = startedMs;
  rec.SQL = query;
  rec.Scattered = scattered;
  rec.Origin = "ui";
  {
    std::lock_guard lk(participants->mu);
    rec.Participants = participants->parts;
  }
  if (!rows) {
    rec.Err = firstLines(rows.error().Message());
    rec.Secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    r.LogQuery(rec);
    return c.Error(200, rec.Err);
  }
  json::Ordered list = std::move(rows->rows);
  const bool cut = static_cast<int64_t>(list.size()) > kRowCap;
  if (cut) list.erase(list.begin() + kRowCap, list.end());
  if (cut) note = (note.empty() ? "" : note + " · ") + b::Sprintf("only the first %d rows are shown", kRowCap);
  rec.Rows = static_cast<int64_t>(list.size());
  rec.Secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  r.LogQuery(rec);
  // Keys in byte order, as every object reply.
  json::Ordered reply = json::Ordered::object();
  reply["columns"] = std::move(rows->columns);
  if (!note.empty()) reply["note"] = note;
  reply["rows"] = std::move(list);
  if (cut) reply["truncated"] = true;
  c.JSON(200, reply);
}

}  // namespace

void sqlRoute(Call& c) {
  const json::Value body = c.JSONBody();
  if (auto it = body.find("collection"); it != body.end() && it->is_string())
    return lookup(c, it->get<std::string>(), ObjField(body, "filter"));
  const std::string query = StrField(body, "query");
  if (query.empty()) return c.Error(400, "query required");
  if (auto st = lake::RefuseDotCommands(query); !st) return c.Error(400, st.error().Message());
  if (StrField(body, "format") == "parquet") return parquet(c, query);
  jsonQuery(c, query, BoolField(body, "scatter"));
}

}  // namespace quorl::ui
