// Document reads: the read script over views of the member files, the
// newest-row step, the three statement shapes (counter, single compacted,
// newest row), find, get, count, delete, sample and the collection listing.
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "engine/docstore/internal.h"
#include "engine/json/json.h"
#include "engine/lake/duck.h"

namespace quorl::docstore {

namespace b = quorl::base;
using nlohmann::json;
namespace qjson = quorl::json;

// Scanned by hand rather than with std::regex: libstdc++ 12's regex
// compiler, built with the sanitizers, warns of a value of its own it
// thinks uninitialised, and the pattern is one loop.
std::string DuckFailureKind(std::string_view t) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto letter = [&](char c) { return upper(c) || (c >= 'a' && c <= 'z'); };
  constexpr std::string_view kTail = " Error:";
  for (size_t at = t.find(kTail); at != std::string_view::npos; at = t.find(kTail, at + 1)) {
    size_t start = std::string_view::npos;
    size_t end = at;  // one past the word looked at, walking back
    for (;;) {
      size_t from = end;
      while (from > 0 && letter(t[from - 1])) --from;
      size_t cap = from;
      while (cap < end && !upper(t[cap])) ++cap;
      if (cap == end) break;  // no capital: the words before it are the phrase
      start = cap;
      // A word is whole only after a single space; a capital inside a run
      // of letters begins the phrase there.
      if (cap != from || from < 2 || t[from - 1] != ' ' || !letter(t[from - 2])) break;
      end = from - 1;
    }
    if (start != std::string_view::npos) return std::string(t.substr(start, at + kTail.size() - 1 - start));
  }
  return "";
}

namespace {

const char* const kEncSuffix = ", encryption_config={footer_key: 'xqtti_v6'}";

std::string quoted(std::string_view s, char q) {
  std::string out(1, q);
  for (char c : s) {
    out += c;
    if (c == q) out += q;
  }
  out += q;
  return out;
}
std::string sqlLit(std::string_view s) { return quoted(s, '\''); }
std::string ident(std::string_view s) { return quoted(s, '"'); }

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::string viewOf(std::string_view coll) { return lake::ViewNameOf(CollectionName(coll)); }

// The members of a read that must see every document: none when the
// collection has no version; an error when a member or a head's manifest
// is not held, also when no version could be read at all.
b::Result<std::optional<CollMembers>> fullMembers(repo::Repo& r, std::string_view coll) {
  auto cm = collectionMembers(r, coll, false);
  if (!cm) return b::Fail(cm.error());
  if (auto st = everyMemberLocal(r, coll, *cm ? (*cm)->Members : std::vector<std::string>{}); !st)
    return b::Fail(st.error());
  return cm;
}

// `cols`: further member columns the newest rows keep (", ix_n"), for a
// filter or a sort that reads them.
std::string newestRowsCTE(std::string_view view, std::string_view cols = "") {
  return "WITH __latest AS (\n"
         "    SELECT doc, _id, _ts, _deleted" + std::string(cols) +
         ", row_number() OVER (PARTITION BY _id ORDER BY _ts DESC) AS __rn FROM " + ident(view) + "\n  )";
}

// The newest-row step over the ids of which some version matches `where`.
// The newest version of a document the filter selects matches it, so its
// id is among them; ranking only their rows leaves out of the window every
// document no version of which matches, which for a selective filter is
// nearly all the rows (and all but a few of the documents' texts the
// window would hold in memory).
std::string newestOfHitsCTE(std::string_view view, std::string_view cols, std::string_view where) {
  return "WITH __hit AS (\n    SELECT _id FROM " + ident(view) + " WHERE (" + std::string(where) +
         ")\n  ), __latest AS (\n    SELECT doc, _id, _ts, _deleted" + std::string(cols) +
         ", row_number() OVER (PARTITION BY _id ORDER BY _ts DESC) AS __rn FROM " + ident(view) +
         " WHERE _id IN (SELECT _id FROM __hit)\n  )";
}

// The counter shape's first three lines; `cols` are the further __eff
// columns.
std::string counterHead(std::string_view view, const std::vector<std::string>& counters, std::string_view cols) {
  const CounterSQL c = counterSql(view, counters);
  return "WITH " + c.Ctes + ",\n" +
         "      __latest AS (SELECT doc, _id, _ts, _deleted, row_number() OVER (PARTITION BY _id ORDER BY _ts DESC) "
         "AS __rn FROM " +
         ident(view) + "),\n" + "      __eff AS (SELECT json_merge_patch(l.doc::JSON, " + c.Patch +
         ")::VARCHAR AS doc" + std::string(cols) +
         " FROM __latest l LEFT JOIN __cnt c ON l._id = c._id WHERE l.__rn = 1 AND NOT l._deleted)\n";
}

// What one read runs over.
struct ReadPlan {
  std::string view;
  bool single = false;
  std::vector<std::string> counters;
  bool columns = false;
  // The index columns the plain newest-row step keeps (", ix_n, ixt_t"):
  // set when the filter may read them there.
  std::string keptCols;
};

// The member columns a filter context reads, ", "-separated after a
// leading ", "; none when the context names none.
std::string columnsOf(const docquery::FilterCtx& ctx) {
  std::string out;
  for (const auto& f : ctx.IxNum) out += ", ix_" + docquery::columnSuffix(f);
  for (const auto& f : ctx.IxText) out += ", ixt_" + docquery::columnSuffix(f);
  if (!ctx.GeoField.empty()) out += ", geolat, geolng";
  if (ctx.TextCol) out += ", ixs_text";
  return out;
}

// Whether every column of `cols` (as columnsOf writes them) is in the
// collection's common member schema, which every member write is held to.
bool schemaCarries(repo::Repo& r, std::string_view coll, std::string_view cols) {
  std::set<std::string> names;
  json schema = rawValue(latestManifestRaw(r, CollectionName(coll)), "schema");
  if (!schema.is_array()) return false;
  for (const auto& c : schema)
    if (c.is_object())
      if (auto n = c.find("name"); n != c.end() && n->is_string()) names.insert(n->get<std::string>());
  for (size_t at = 0; at < cols.size();) {
    const size_t start = at + 2;  // past ", "
    size_t end = cols.find(", ", start);
    if (end == std::string_view::npos) end = cols.size();
    if (!names.contains(std::string(cols.substr(start, end - start)))) return false;
    at = end;
  }
  return true;
}

ReadPlan planFor(repo::Repo& r, std::string_view coll, const std::vector<std::string>& members) {
  ReadPlan p;
  p.view = viewOf(coll);
  p.single = collectionSingleCompacted(r, coll);
  p.counters = policyStrings(r, coll, "counters");
  p.columns = (p.single || deltaAware(r, coll, members)) && p.counters.empty();
  if (!p.columns && p.counters.empty()) {
    // Members that all carry the index columns (the collection's schema
    // has them) let the filter read a column where it would extract the
    // field from every document's text: the newest-row step keeps them.
    const std::string cols = columnsOf(filterCtxFor(r, coll, true));
    if (!cols.empty() && schemaCarries(r, coll, cols)) {
      p.columns = true;
      p.keptCols = cols;
    }
  }
  return p;
}

// The statement of a find, a count or a delete over `where`. `select` is
// the selected list ("doc", "count(*) AS n", "_id"), `cols` the further
// __eff columns, `tail` the order and limit.
std::string statement(repo::Repo& r, std::string_view coll, const std::vector<std::string>& members,
                      const ReadPlan& p, std::string_view select, std::string_view cols, std::string_view where,
                      std::string_view tail, bool singleAllowed) {
  const std::string w(where), t(tail), sel(select);
  if (!p.counters.empty())
    return counterHead(p.view, p.counters, cols) + "      SELECT " + sel + " FROM __eff WHERE (" + w + ")" + t;
  if (p.single && singleAllowed)
    return "SELECT " + sel + " FROM " + ident(p.view) + " WHERE NOT _deleted AND (" + w + ")" + t;
  if (w != "TRUE" && !deltaAware(r, coll, members))
    return newestOfHitsCTE(p.view, p.keptCols, w) + " SELECT " + sel +
           " FROM __latest WHERE __rn = 1 AND NOT _deleted AND (" + w + ")" + t;
  const std::string latest = p.keptCols.empty() ? latestCTEFor(r, coll, p.view, members)
                                                : newestRowsCTE(p.view, p.keptCols);
  return latest + " SELECT " + sel +
         " FROM __latest WHERE __rn = 1 AND NOT _deleted AND (" + w + ")" + t;
}

// The store's own words for a run the DuckDB program refused. Its text
// quotes the statement (paths of member files, the compiled filter): the
// caller gets the kind of failure only, the whole text stays reachable as
// the wrapped cause. The runner's own time-out and memory-guard errors
// already speak for themselves.
b::Error queryFailed(std::string_view view, const b::Error& cause) {
  if (b::Is(cause, lake::ErrDuckTimedOut) || b::Is(cause, lake::ErrDuckKilled)) return cause;
  const std::string kind = DuckFailureKind(cause.Message());
  const std::string what = kind.empty() ? "" : " (" + kind + ")";
  return b::Error::Wrap(b::Sprintf("collection %q: the document query failed%s", view, what), cause);
}

b::Result<json> parseRowArray(std::string_view out) {
  json rows = quorl::json::ParseOrDiscarded(out);
  if (rows.is_discarded()) return b::Failf("bad duckdb output: %v", b::Errorf("not JSON: %s", std::string(out.substr(0, 200))));
  if (!rows.is_array()) return b::Failf("bad duckdb output: %v", b::Errorf("not a JSON array"));
  return rows;
}

// A filter context holding only what a read of the plain member columns
// may use: the text index and the `_id` column.
docquery::FilterCtx idOnlyCtx(repo::Repo& r, std::string_view coll) {
  docquery::FilterCtx ctx;
  ctx.TextIndex = collectionTextIndex(r, coll);
  ctx.IDColumn = true;
  return ctx;
}

// A read compiles its filter before it looks at a member, against what
// every collection offers (its text index, the `_id` column), so a filter
// it cannot read is refused on an empty or missing collection exactly as
// on a full one. When the members carry index columns the filter is
// compiled again to use them; false (and the error in `where`) when that
// fails.
bool recompileWithColumns(repo::Repo& r, std::string_view coll, const ReadPlan& p, const json& filter,
                          docquery::FilterCtx& ctx, b::Result<std::string>& where) {
  if (!p.columns) return true;
  ctx = filterCtxFor(r, coll, true);
  where = docquery::CompileFilter(filter, &ctx);
  return static_cast<bool>(where);
}

}  // namespace

// ------------------------------------------------------------- machinery

namespace {

std::mutex readersMu;
std::map<const repo::Repo*, std::shared_ptr<lake::ResidentDuck>>& readersByStore() {
  static auto* m = new std::map<const repo::Repo*, std::shared_ptr<lake::ResidentDuck>>;
  return *m;
}

// The store's resident readers, sandboxed to its blob folder (where every
// member a read names lies), made on the first read and ended with the
// store; none once the store has closed.
std::shared_ptr<lake::ResidentDuck> readersFor(repo::Repo& r) {
  std::lock_guard lk(readersMu);
  auto& d = readersByStore()[&r];
  if (!d) {
    std::error_code ec;
    const std::string blobs = std::filesystem::absolute(std::filesystem::path(r.Root) / "blobs", ec).string();
    d = std::make_shared<lake::ResidentDuck>(std::vector<std::string>{blobs});
    const bool open = r.OnClose([&r, d = d] {
      {
        std::lock_guard lk2(readersMu);
        if (auto it = readersByStore().find(&r); it != readersByStore().end() && it->second == d)
          readersByStore().erase(it);
      }
      d->Close();
    });
    if (!open) {
      readersByStore().erase(&r);
      return nullptr;
    }
  }
  return d;
}

}  // namespace

b::Result<std::string> runWithViewsKeyedStmts(repo::Repo& r, std::string_view view,
                                              const std::vector<std::string>& members, std::string_view key,
                                              const std::vector<std::string>& extra, std::string_view query,
                                              bool jsonOut) {
  const std::string prog = lake::DuckdbBinary();
  if (prog.empty()) return b::Failf("document collections need DuckDB (install the duckdb CLI or set QUORL_DUCKDB)");
  std::string paths;
  for (const auto& m : members) {
    if (!r.HasBlob(m)) return b::Failf("view %q: member %s… not local — quorl fetch it first", view, m.substr(0, 10));
    if (!paths.empty()) paths += ",";
    paths += sqlLit(r.BlobPathEnsured(m));
  }
  std::vector<std::string> stmts;
  std::string suffix;
  if (!key.empty()) {
    stmts.push_back("PRAGMA add_parquet_key('xqtti_v6', " + sqlLit(key) + ");");
    suffix = kEncSuffix;
  }
  stmts.push_back("CREATE OR REPLACE VIEW " + ident(view) + " AS SELECT * FROM read_parquet([" + paths + "]" + suffix +
                  ");");
  stmts.insert(stmts.end(), extra.begin(), extra.end());
  // A read that only answers rows goes to a child kept for the store's
  // reads, which keeps its views and what it has read of the members'
  // files from one read to the next; anything else (a write of a file)
  // gets a child of its own.
  if (jsonOut && extra.empty() && lake::ResidentDuck::Serves(prog))
    if (auto readers = readersFor(r)) {
      std::vector<lake::ResidentDuck::Setup> setup;
      if (!key.empty()) setup.push_back({"parquet key", stmts.front()});
      setup.push_back({"view " + std::string(view), stmts.back()});
      auto out = readers->Run(prog, setup, query);
      if (!out) return b::Fail(queryFailed(view, out.error()));
      return lake::lastJSONResult(*out);
    }
  auto out = lake::runDuckTimed(prog, stmts, query, jsonOut, b::Duration(0));
  if (!out) return b::Fail(queryFailed(view, out.error()));
  if (jsonOut) return lake::lastJSONResult(*out);
  return std::move(*out);
}

bool deltaAware(repo::Repo& r, std::string_view coll, const std::vector<std::string>& members) {
  if (members.size() < 2) return false;
  json base = rawValue(latestManifestRaw(r, CollectionName(coll)), "base");
  if (!base.is_string() || base.get<std::string>().empty()) return false;
  return std::find(members.begin(), members.end(), base.get<std::string>()) != members.end();
}

std::string latestCTEFor(repo::Repo& r, std::string_view coll, std::string_view view,
                         const std::vector<std::string>& members) {
  if (!deltaAware(r, coll, members)) return newestRowsCTE(view);
  const std::string base = rawValue(latestManifestRaw(r, CollectionName(coll)), "base").get<std::string>();
  std::string suffix;
  if (auto k = lake::collKey(r, coll); k && !k->empty()) suffix = kEncSuffix;
  std::string deltas;
  for (const auto& m : members) {
    if (m == base) continue;
    if (!deltas.empty()) deltas += ",";
    deltas += sqlLit(r.BlobPathEnsured(m));
  }
  return "WITH __dl AS (\n"
         "    SELECT * FROM (SELECT *, row_number() OVER (PARTITION BY _id ORDER BY _ts DESC) AS __rn FROM "
         "read_parquet([" +
         deltas + "]" + suffix +
         ")) WHERE __rn = 1\n"
         "  ), __latest AS (\n"
         "    SELECT * FROM __dl\n"
         "    UNION ALL\n"
         "    SELECT *, 1 AS __rn FROM read_parquet([" +
         sqlLit(r.BlobPathEnsured(base)) + "]" + suffix +
         ") b WHERE NOT EXISTS (SELECT 1 FROM __dl d WHERE d._id = b._id)\n"
         "  )";
}

namespace {

bool sameStrings(std::vector<std::string> a, std::vector<std::string> b) {
  if (a.empty() || b.empty() || a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

}  // namespace

docquery::FilterCtx filterCtxFor(repo::Repo& r, std::string_view coll, bool columns) {
  const std::string file = CollectionName(coll);
  const MemberCols want = wantedOf(collectionIndexSpecs(r, file));
  docquery::FilterCtx ctx;
  ctx.TextIndex = want.Search;
  ctx.IDColumn = true;
  if (!columns) return ctx;
  const auto raw = latestManifestRaw(r, file);
  if (auto rec = materializedOf(raw)) {
    // Members rewritten for the index definitions: their columns serve only
    // while they still hold everything the index definitions want.
    if (carries(rec, want)) {
      ctx.GeoField = rec->Cols.Geo;
      ctx.IxNum = rec->Cols.Num;
      ctx.IxText = rec->Cols.Text;
      ctx.IxArr = rec->Cols.Arr;
      ctx.TextCol = !rec->Cols.Search.empty();
    }
    return ctx;
  }
  ctx.GeoField = policyString(r, file, "geoIndex");
  ctx.IxNum = rawTextList(raw, "indexes");
  ctx.IxText = rawTextList(raw, "ixText");
  ctx.IxArr = rawTextList(raw, "ixArr");
  ctx.TextCol = sameStrings(rawTextList(raw, "ixsText"), ctx.TextIndex);
  return ctx;
}

namespace {

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the well-formed UTF-8 sequence at the start of `s` (its
// first byte 0x80 or above), or 0: no overlong forms, no surrogates,
// nothing past U+10FFFF, as the general parse holds strings to.
size_t utf8Sequence(std::string_view s) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto tail = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && at(i) >= lo && at(i) <= hi;
  };
  const unsigned c = at(0);
  if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
  if (c == 0xE0) return tail(1, 0xA0) && tail(2) ? 3 : 0;
  if (c == 0xED) return tail(1, 0x80, 0x9F) && tail(2) ? 3 : 0;
  if (c >= 0xE1 && c <= 0xEF) return tail(1) && tail(2) ? 3 : 0;
  if (c == 0xF0) return tail(1, 0x90) && tail(2) && tail(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return tail(1) && tail(2) && tail(3) ? 4 : 0;
  if (c == 0xF4) return tail(1, 0x80, 0x8F) && tail(2) && tail(3) ? 4 : 0;
  return 0;
}

// The rows of the program's answer to a find in the very form it writes
// them, [{"doc":"…"},\n{"doc":"…"}], each text decoded straight out of the
// output. Read by hand: the library's parse builds every row's object and
// copies its text twice more, which for a find of many documents was a
// large share of the find's own time. None for anything else (another
// key, a \u escape, bytes that are not UTF-8, any other shape): the
// general parse reads that, with its own verdicts.
std::optional<std::vector<std::string>> plainDocRows(std::string_view out) {
  size_t i = 0;
  const auto skipSpace = [&] {
    while (i < out.size() && jsonSpace(out[i])) ++i;
  };
  skipSpace();
  if (i == out.size() || out[i++] != '[') return std::nullopt;
  std::vector<std::string> docs;
  skipSpace();
  if (i < out.size() && out[i] == ']') {
    ++i;
  } else {
    constexpr std::string_view kHead = "{\"doc\":\"";
    for (;;) {
      if (out.substr(i, kHead.size()) != kHead) return std::nullopt;
      i += kHead.size();
      std::string& doc = docs.emplace_back();
      for (size_t run = i;;) {
        if (i == out.size()) return std::nullopt;
        const unsigned char c = static_cast<unsigned char>(out[i]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) {
          doc.append(out, run, i - run);
          if (c == '"') {
            ++i;
            break;
          }
          if (c < 0x20) return std::nullopt;
          if (c >= 0x80) {
            const size_t n = utf8Sequence(out.substr(i));
            if (n == 0) return std::nullopt;
            doc.append(out, i, n);
            i += n;
          } else {
            if (i + 1 == out.size()) return std::nullopt;
            switch (out[i + 1]) {
              case '"': doc += '"'; break;
              case '\\': doc += '\\'; break;
              case '/': doc += '/'; break;
              case 'b': doc += '\b'; break;
              case 'f': doc += '\f'; break;
              case 'n': doc += '\n'; break;
              case 'r': doc += '\r'; break;
              case 't': doc += '\t'; break;
              default: return std::nullopt;
            }
            i += 2;
          }
          run = i;
        } else {
          ++i;
        }
      }
      if (i == out.size() || out[i++] != '}') return std::nullopt;
      skipSpace();
      if (i == out.size()) return std::nullopt;
      if (out[i] == ']') {
        ++i;
        break;
      }
      if (out[i++] != ',') return std::nullopt;
      skipSpace();
    }
  }
  skipSpace();
  if (i != out.size()) return std::nullopt;
  return docs;
}

}  // namespace

b::Result<std::vector<std::string>> parseDocRows(std::string_view out) {
  std::vector<std::string> docs;
  if (blank(out)) return docs;
  if (auto plain = plainDocRows(out)) return std::move(*plain);
  auto rows = parseRowArray(out);
  if (!rows) return b::Fail(rows.error());
  docs.reserve(rows->size());
  for (const auto& row : *rows)
    if (row.is_object())
      if (auto it = row.find("doc"); it != row.end() && it->is_string()) docs.push_back(it->get<std::string>());
  return docs;
}

b::Result<FoundDocs> parseScoredRows(std::string_view out) {
  FoundDocs found;
  const std::string text = lake::lastJSONResult(out);
  if (blank(text)) return found;  // the program prints nothing for no rows
  json rows = quorl::json::ParseOrDiscarded(text);
  if (rows.is_discarded() || !rows.is_array())
    return b::Failf("parsing scored rows: %w", b::Errorf("not a JSON array of rows: %s", text.substr(0, 200)));
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    auto d = row.find("doc");
    if (d == row.end() || !d->is_string()) continue;
    found.Docs.push_back(d->get<std::string>());
    auto dist = row.find("__dist");
    found.Dists.push_back(dist != row.end() && dist->is_number() ? dist->get<double>() : 0.0);
  }
  return found;
}

std::string sortSQL(const std::vector<SortKey>& keys, const docquery::FilterCtx& ctx) {
  auto has = [](const std::vector<std::string>& l, const std::string& f) {
    return std::find(l.begin(), l.end(), f) != l.end();
  };
  std::string out = " ORDER BY ";
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto& k = keys[i];
    const std::string dir = k.Desc ? "DESC NULLS LAST" : "ASC NULLS FIRST";
    if (i) out += ", ";
    // Numbers first by value, then the rest by text. An index column stands
    // in only for the very expression it holds, so the order is the same
    // whatever columns the members carry.
    const std::string x = has(ctx.IxText, k.Field) ? "ixt_" + docquery::columnSuffix(k.Field)
                                                   : docquery::extractFrom("doc", k.Field);
    const std::string xd = has(ctx.IxNum, k.Field) ? "ix_" + docquery::columnSuffix(k.Field)
                                                   : "TRY_CAST(" + x + " AS DOUBLE)";
    out += xd + " " + dir + ", " + x + " " + dir;
  }
  return out;
}

// ------------------------------------------------------------------ reads

b::Result<FoundDocs> docFindCore(repo::Repo& r, std::string_view coll, const json& filter, const FindOpts& o,
                                 bool withDist) {
  docquery::FilterCtx ctx = filterCtxFor(r, coll, false);
  auto where = docquery::CompileFilter(filter, &ctx);
  if (!where) return b::Fail(where.error());
  auto cm = fullMembers(r, coll);
  if (!cm) return b::Fail(cm.error());
  if (!*cm || (*cm)->Members.empty()) return FoundDocs{};
  const auto& members = (*cm)->Members;
  const ReadPlan p = planFor(r, coll, members);
  if (!recompileWithColumns(r, coll, p, filter, ctx, where)) return b::Fail(where.error());
  std::string dist = docquery::NearSortKey(filter, &ctx);
  if (dist.empty()) dist = docquery::VecSortKey(filter);

  std::string tail;
  if (!dist.empty())
    tail = " ORDER BY " + dist + " ASC NULLS LAST";
  else if (!o.Sort.empty())
    tail = sortSQL(o.Sort, ctx);
  if (o.Limit > 0) tail += b::Sprintf(" LIMIT %d", o.Limit);
  if (o.Skip > 0) tail += b::Sprintf(" OFFSET %d", o.Skip);

  // The distance joins the select list as a column of its own: it is never
  // spliced into the statement's text.
  const bool scored = withDist && !dist.empty();
  const std::string select = scored ? "doc, (" + dist + ") AS __dist" : "doc";
  const std::string stmt = statement(r, coll, members, p, select, ", l._id, l._ts", *where, tail, true);

  auto key = lake::collKey(r, coll);
  if (!key) return b::Fail(key.error());
  auto out = runWithViewsKeyedStmts(r, p.view, members, *key, {}, stmt, true);
  if (!out) return b::Fail(out.error());
  if (scored) return parseScoredRows(*out);
  auto docs = parseDocRows(*out);
  if (!docs) return b::Fail(docs.error());
  return FoundDocs{std::move(*docs), {}};
}

b::Result<std::vector<std::string>> DocFind(repo::Repo& r, std::string_view coll, const json& filter, int64_t limit) {
  FindOpts o;
  o.Limit = limit;
  auto f = docFindCore(r, coll, filter, o, false);
  if (!f) return b::Fail(f.error());
  return std::move(f->Docs);
}

b::Result<std::vector<std::string>> DocFindOpts(repo::Repo& r, std::string_view coll, const json& filter,
                                                const FindOpts& o) {
  auto f = docFindCore(r, coll, filter, o, false);
  if (!f) return b::Fail(f.error());
  return std::move(f->Docs);
}

b::Result<FoundDocs> DocFindScored(repo::Repo& r, std::string_view coll, const json& filter, int64_t limit) {
  FindOpts o;
  o.Limit = limit;
  return docFindCore(r, coll, filter, o, true);
}

b::Result<std::string> DocGet(repo::Repo& r, std::string_view coll, std::string_view id) {
  if (std::string hit = hotGet(r, coll, id); !hit.empty()) return hit;
  const std::string sig = collectionSig(r, coll);
  FindOpts o;
  o.Limit = 1;
  auto f = docFindCore(r, coll, json{{"_id", std::string(id)}}, o, false);
  if (!f) return b::Fail(f.error());
  if (f->Docs.empty()) return std::string();
  hotFill(r, coll, sig, {{std::string(id), f->Docs[0]}});
  return std::move(f->Docs[0]);
}

b::Result<int64_t> DocCount(repo::Repo& r, std::string_view coll, const json& filter) {
  docquery::FilterCtx ctx = filterCtxFor(r, coll, false);
  auto where = docquery::CompileFilter(filter, &ctx);
  if (!where) return b::Fail(where.error());
  auto cm = fullMembers(r, coll);
  if (!cm) return b::Fail(cm.error());
  if (!*cm || (*cm)->Members.empty()) return int64_t{0};
  const auto& members = (*cm)->Members;
  const ReadPlan p = planFor(r, coll, members);
  if (!recompileWithColumns(r, coll, p, filter, ctx, where)) return b::Fail(where.error());
  const std::string stmt = statement(r, coll, members, p, "count(*) AS n", ", l._id", *where, "", true);
  auto key = lake::collKey(r, coll);
  if (!key) return b::Fail(key.error());
  auto out = runWithViewsKeyedStmts(r, p.view, members, *key, {}, stmt, true);
  if (!out) return b::Fail(out.error());
  json rows = quorl::json::ParseOrDiscarded(*out);
  if (rows.is_discarded() || !rows.is_array() || rows.empty()) return b::Failf("bad duckdb output: %s", *out);
  const json& first = rows[0];
  if (first.is_object())
    if (auto n = first.find("n"); n != first.end() && n->is_number()) return static_cast<int64_t>(n->get<double>());
  return int64_t{0};
}

b::Result<int64_t> DocDelete(repo::Repo& r, std::string_view coll, const json& filter) {
  if (auto st = assertWritable(r, coll); !st) return b::Fail(st.error());
  const docquery::FilterCtx ctx = idOnlyCtx(r, coll);
  auto where = docquery::CompileFilter(filter, &ctx);
  if (!where) return b::Fail(where.error());
  // Every member must be here: a document matched only in an unheld member
  // would survive the delete and come back once that member arrives.
  auto cm = fullMembers(r, coll);
  if (!cm) return b::Fail(cm.error());
  if (!*cm || (*cm)->Members.empty()) return int64_t{0};
  const auto& members = (*cm)->Members;
  ReadPlan p;
  p.view = viewOf(coll);
  p.counters = policyStrings(r, coll, "counters");
  const std::string stmt = statement(r, coll, members, p, "_id", ", l._id", *where, "", false);
  auto key = lake::collKey(r, coll);
  if (!key) return b::Fail(key.error());
  auto out = runWithViewsKeyedStmts(r, p.view, members, *key, {}, stmt, true);
  if (!out) return b::Fail(out.error());
  if (blank(*out)) return int64_t{0};
  auto rows = parseRowArray(*out);
  if (!rows) return b::Fail(rows.error());
  if (rows->empty()) return int64_t{0};

  const int64_t ts = b::NowMillis();
  std::vector<DeltaRow> tombs;
  std::vector<std::string> ids;
  for (const auto& row : *rows) {
    std::string id;
    if (row.is_object())
      if (auto it = row.find("_id"); it != row.end() && it->is_string()) id = it->get<std::string>();
    auto doc = qjson::Write(json{{"_id", id}});
    if (!doc) return b::Fail(doc.error());
    tombs.push_back(DeltaRow{id, ts, true, std::move(*doc), "", ""});
    ids.push_back(std::move(id));
  }
  auto res = appendDelta(r, coll, std::move(tombs));
  if (!res) return b::Fail(res.error());
  const auto n = static_cast<int64_t>(ids.size());
  hotEvict(r, coll, std::move(ids));
  return n;
}

b::Status DocSampleLocal(repo::Repo& r, std::string_view coll, int64_t limit, SampleDocs& out) {
  out = SampleDocs{};
  auto cm = collectionMembers(r, coll, false);
  if (!cm) return b::Fail(cm.error());
  if (!*cm) return b::Ok();
  out.Total = static_cast<int64_t>((*cm)->Members.size());
  std::vector<std::string> held;
  for (const auto& m : (*cm)->Members)
    if (r.HasBlob(m)) held.push_back(m);
  out.Local = static_cast<int64_t>(held.size());
  if (held.empty()) return b::Failf("no members held locally");
  const std::string view = viewOf(coll);
  const std::string stmt = newestRowsCTE(view) + " SELECT doc FROM __latest WHERE __rn = 1 AND NOT _deleted" +
                           (limit > 0 ? b::Sprintf(" LIMIT %d", limit) : std::string());
  auto key = lake::collKey(r, coll);
  if (!key) return b::Fail(key.error());
  auto res = runWithViewsKeyedStmts(r, view, held, *key, {}, stmt, true);
  if (!res) return b::Fail(res.error());
  auto docs = parseDocRows(*res);
  if (!docs) return b::Fail(docs.error());
  out.Docs = std::move(*docs);
  return b::Ok();
}

b::Result<std::vector<CollInfo>> ListCollections(repo::Repo& r) {
  auto tables = lake::localTables(r, true);
  if (!tables) return b::Fail(tables.error());
  static constexpr std::string_view kSuffix = ".collection";
  std::vector<CollInfo> out;
  for (const auto& t : *tables) {
    if (t.Name.size() <= 10 || !t.Name.ends_with(kSuffix)) continue;
    out.push_back(CollInfo{t.Name.substr(0, t.Name.size() - kSuffix.size()), t.Hash,
                           static_cast<int64_t>(t.Manifest.Members.size()), t.Manifest.Indexes});
  }
  return out;
}

// ----------------------------------------------------------- update reads

b::Result<std::vector<metaRow>> currentRowsWithMeta(repo::Repo& r, std::string_view name, const json& filter,
                                                    int64_t limit) {
  // Like a delete, an update must see every version: a field-merge update
  // over part of the members would stamp times against a stale version.
  const docquery::FilterCtx ctx = idOnlyCtx(r, name);
  auto where = docquery::CompileFilter(filter, &ctx);
  if (!where) return b::Fail(where.error());
  auto cm = fullMembers(r, name);
  if (!cm) return b::Fail(cm.error());
  std::vector<metaRow> out;
  if (!*cm || (*cm)->Members.empty()) return out;
  const auto& members = (*cm)->Members;
  const std::string view = viewOf(name);
  const std::string lim = limit > 0 ? b::Sprintf(" LIMIT %d", limit) : std::string();
  const std::vector<std::string> counters = policyStrings(r, name, "counters");
  std::string stmt;
  if (!counters.empty()) {
    const CounterSQL c = counterSql(view, counters);
    stmt = "WITH " + c.Ctes + ",\n      __l AS (SELECT doc, _fv, _id, _ts, _deleted, row_number() OVER (PARTITION BY _id "
           "ORDER BY _ts DESC) AS rn FROM " + ident(view) + "),\n      __eff AS (SELECT json_merge_patch(l.doc::JSON, " +
           c.Patch + ")::VARCHAR AS doc, l._fv, l._id, l._ts FROM __l l LEFT JOIN __cnt c ON l._id = c._id WHERE l.rn = 1 "
           "AND NOT l._deleted)\n      SELECT doc, _fv, _ts FROM __eff WHERE (" + *where + ")" + lim;
  } else if (collectionSingleCompacted(r, name)) {
    stmt = "SELECT doc, _fv, _ts FROM " + ident(view) + " WHERE NOT _deleted AND (" + *where + ")" + lim;
  } else {
    stmt = "WITH __l AS (SELECT doc, _fv, _id, _ts, _deleted, row_number() OVER (PARTITION BY _id ORDER BY _ts DESC) AS "
           "rn FROM " + ident(view) + ") SELECT doc, _fv, _ts FROM __l WHERE rn = 1 AND NOT _deleted AND (" + *where +
           ")" + lim;
  }
  auto key = lake::collKey(r, name);
  if (!key) return b::Fail(key.error());
  auto res = runWithViewsKeyedStmts(r, view, members, *key, {}, stmt, true);
  if (!res) return b::Fail(res.error());
  if (blank(*res)) return out;
  auto rows = parseRowArray(*res);
  if (!rows) return b::Fail(rows.error());
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    auto d = row.find("doc");
    if (d == row.end() || !d->is_string()) continue;
    json doc = quorl::json::ParseOrDiscarded(d->get<std::string>());
    if (doc.is_discarded() || !doc.is_object()) continue;
    metaRow m{std::move(doc), json::object(), 0};
    if (auto fv = row.find("_fv"); fv != row.end() && fv->is_string() && !fv->get<std::string>().empty()) {
      json v = quorl::json::ParseOrDiscarded(fv->get<std::string>());
      if (!v.is_discarded() && v.is_object()) m.fv = std::move(v);
    }
    if (auto ts = row.find("_ts"); ts != row.end() && ts->is_number()) m.ts = static_cast<int64_t>(ts->get<double>());
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace quorl::docstore
