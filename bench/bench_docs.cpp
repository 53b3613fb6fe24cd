// Document reads over 1,000,000 documents in an indexed collection: a find
// by the indexed field and gets by id (answered by the hot-document cache,
// and uncached), each beside the same statement run directly in the DuckDB
// program over the same member files, in the same run. The ratio is the
// cost of the document layer (member resolution, policies, filter
// compilation, the cache) on top of the program's own run. The peers run
// the store's own statement: the filter as the store compiles it for this
// collection (reading the indexed column ix_n every member carries), the
// newest version of each document some version of which matches, through
// the program, and the same run by the DuckDB library in this process over
// the same member files on a connection kept open (goal: the find within
// 1.2x of it), with no program between. A cached get
// starts no program, so it is held instead to the least any cache of
// documents does per get: the same document's text found by its id in a
// hash map of the collection's last put (100,000 ids) and copied out, timed
// in turn with it (goal: within 50x of that; the get checks that the
// collection's members and policies have not moved since the cache was
// filled, which a map lookup does not).
// BENCH_DOCS_COUNT (default 1,000,000) and BENCH_DOCS_BATCH (default
// 100,000 per put) change the shape.
//
// Then finds by five filters over a collection of 300,000 documents in six
// members (BENCH_DOCS_FIVE_COUNT, BENCH_DOCS_FIVE_MEMBERS), each beside the
// DuckDB library in this process running the store's same newest-version
// statement over the same member files and reading out every matching
// document's text, as the find hands them back: the indexed field by
// value and by range, a field no index covers, a list of ids, and two
// fields no index covers joined by $or. Each filter's find and its peer
// run in turn, the best of each kept; the goal is the five together within
// 1.2x of the peer, and each is printed with its own ratio.
#include <cstdio>
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_util.h"
#include "capi.h"
#include "engine/docquery/docquery.h"
#include "engine/docstore/docstore.h"
#include "engine/lake/catalog.h"
#include "engine/lake/duck.h"
#include "engine/repo/repo.h"

namespace docstore = quorl::docstore;
namespace lake = quorl::lake;
namespace repo = quorl::repo;
namespace b = quorl::base;

namespace {

[[noreturn]] void die(const std::string& what, const b::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.Message().c_str());
  std::exit(1);
}

std::string lit(const std::string& s) { return "'" + s + "'"; }

// A DuckDB database of this process with one connection kept open, as the
// store keeps its reading program started.
struct InProcess {
  duckdb_database db = nullptr;
  duckdb_connection con = nullptr;
  InProcess() {
    duckdb_config cfg = nullptr;
    duckdb_create_config(&cfg);
    duckdb_set_config(cfg, "autoinstall_known_extensions", "false");
    duckdb_set_config(cfg, "autoload_known_extensions", "false");
    char* err = nullptr;
    if (duckdb_open_ext(":memory:", &db, cfg, &err) != DuckDBSuccess) die("duckdb", b::Errorf("%s", err ? err : "open"));
    duckdb_destroy_config(&cfg);
    duckdb_connect(db, &con);
  }
  ~InProcess() {
    duckdb_disconnect(&con);
    duckdb_close(&db);
  }
  InProcess(const InProcess&) = delete;
  InProcess& operator=(const InProcess&) = delete;
  void Exec(const std::string& sql) {
    duckdb_result res{};
    if (duckdb_query(con, sql.c_str(), &res) != DuckDBSuccess) die("in process", b::Errorf("%s", duckdb_result_error(&res)));
    duckdb_destroy_result(&res);
  }
  // The first column's texts of every row: what a find returns.
  std::vector<std::string> Texts(const std::string& sql) {
    duckdb_result res{};
    if (duckdb_query(con, sql.c_str(), &res) != DuckDBSuccess) die("in process", b::Errorf("%s", duckdb_result_error(&res)));
    std::vector<std::string> out;
    for (duckdb_data_chunk chunk = duckdb_fetch_chunk(res); chunk; chunk = duckdb_fetch_chunk(res)) {
      const idx_t n = duckdb_data_chunk_get_size(chunk);
      duckdb_vector v = duckdb_data_chunk_get_vector(chunk, 0);
      const auto* cells = static_cast<const duckdb_string_t*>(duckdb_vector_get_data(v));
      const uint64_t* valid = duckdb_vector_get_validity(v);
      for (idx_t i = 0; i < n; ++i) {
        if (valid && !(valid[i / 64] >> (i % 64) & 1)) continue;
        const duckdb_string_t& c = cells[i];
        const uint32_t len = c.value.inlined.length;
        out.emplace_back(len <= 12 ? c.value.inlined.inlined : c.value.pointer.ptr, len);
      }
      duckdb_destroy_data_chunk(&chunk);
    }
    duckdb_destroy_result(&res);
    return out;
  }
};

// The store's statement for a find over a collection that is neither
// single compacted nor delta-aware, whose members all carry `cols`: the
// newest version of each document some version of which matches.
std::string newestOfHits(const std::string& view, const std::string& cols, const std::string& where) {
  return "WITH __hit AS (SELECT _id FROM \"" + view + "\" WHERE (" + where +
         ")), __latest AS (SELECT doc, _id, _ts, _deleted" + cols +
         ", row_number() OVER (PARTITION BY _id ORDER BY _ts DESC) AS __rn FROM \"" + view +
         "\" WHERE _id IN (SELECT _id FROM __hit)) SELECT doc FROM __latest WHERE __rn = 1 AND NOT _deleted AND (" +
         where + ")";
}

// Five filters over one collection, each find beside the same statement by
// the library in this process (see the top of the file).
void fiveFilters(repo::Repo& r) {
  const int64_t count = b::EnvInt("BENCH_DOCS_FIVE_COUNT", 300000);
  const int64_t members = std::max<int64_t>(1, b::EnvInt("BENCH_DOCS_FIVE_MEMBERS", 6));
  const int64_t batch = (count + members - 1) / members;
  const std::string coll = "five";
  repo::TableEntry shape;
  shape.Name = docstore::CollectionName(coll);
  shape.Members = std::vector<std::string>{};
  shape.Indexes = {"n"};
  if (auto res = r.CommitTables({shape}); !res) die("shape", res.error());
  for (int64_t at = 0; at < count; at += batch) {
    std::vector<std::string> texts;
    for (int64_t i = at; i < std::min(count, at + batch); ++i)
      texts.push_back(R"({"_id":"d)" + std::to_string(i) + R"(","n":)" + std::to_string(i) + R"(,"group":"g)" +
                      std::to_string(i % 300) + R"(","score":)" + std::to_string(i * 7919 % 1000) +
                      R"(,"name":"document number )" + std::to_string(i) + R"("})");
    if (auto res = docstore::DocPutRawTS(r, coll, texts); !res) die("put", res.error());
  }
  auto cm = docstore::collectionMembers(r, coll, false);
  if (!cm || !*cm) die("members", cm ? b::Errorf("no members") : cm.error());
  std::printf("five filters: %lld documents in %zu members\n", static_cast<long long>(count), (*cm)->Members.size());

  std::string paths;
  for (const auto& m : (*cm)->Members) paths += (paths.empty() ? "" : ",") + lit(r.BlobPath(m));
  const std::string view = lake::ViewNameOf(docstore::CollectionName(coll));
  InProcess duck;
  duck.Exec("CREATE OR REPLACE VIEW \"" + view + "\" AS SELECT * FROM read_parquet([" + paths + "]);");
  const quorl::docquery::FilterCtx ctx = docstore::filterCtxFor(r, coll, true);

  const int64_t mid = count / 2 + 17;
  std::string ids;
  for (int64_t k = 0; k < 10; ++k) ids += (k ? ",\"d" : "\"d") + std::to_string((mid + k * 7919) % count) + "\"";
  struct Case {
    const char* what;
    nlohmann::json filter;
  };
  const std::string m = std::to_string(mid);
  const std::vector<Case> cases = {
      {"the indexed field's value", nlohmann::json::parse(R"({"n":)" + m + "}")},
      {"the indexed field in a range of 1,000",
       nlohmann::json::parse(R"({"n":{"$gte":)" + m + R"(,"$lt":)" + std::to_string(mid + 1000) + "}}")},
      {"a field no index covers", nlohmann::json::parse(R"({"group":"g7"})")},
      {"ten ids", nlohmann::json::parse(R"({"_id":{"$in":[)" + ids + "]}}")},
      {"two fields no index covers, $or", nlohmann::json::parse(R"({"$or":[{"score":{"$lt":2}},{"group":"g11"}]})")},
  };
  double findAll = 0, peerAll = 0;
  for (const auto& c : cases) {
    auto where = quorl::docquery::CompileFilter(c.filter, &ctx);
    if (!where) die("compile", where.error());
    const std::string q = newestOfHits(view, ", ix_n", *where);
    size_t found = 0, peered = 0;
    auto find = [&] {
      auto docs = docstore::DocFind(r, coll, c.filter, 0);
      if (!docs) die("find", docs.error());
      found = docs->size();
    };
    auto peer = [&] { peered = duck.Texts(q).size(); };
    find();  // the reader's view and the files' footers, as the peer's below
    peer();
    if (found != peered || found == 0)
      die("five filters", b::Errorf("%s: the find gave %d documents, the peer %d", c.what, int64_t(found), int64_t(peered)));
    // In turn, each the best of its own runs: on a shared machine one
    // crowded moment can take any single run.
    double f = 1e300, p = 1e300;
    for (int round = 0; round < 7; ++round) {
      if (round % 2 == 0) {
        f = std::min(f, bench::Time(find));
        p = std::min(p, bench::Time(peer));
      } else {
        p = std::min(p, bench::Time(peer));
        f = std::min(f, bench::Time(find));
      }
    }
    findAll += f;
    peerAll += p;
    std::printf("  %-40s %6zu documents: find %.1f ms, DuckDB in process %.1f ms, %.2fx\n", c.what, found, f * 1e3,
                p * 1e3, f / p);
  }
  bench::Line("find by five filters over " + std::to_string(count) + " documents in " +
                  std::to_string((*cm)->Members.size()) + " members, beside DuckDB in process",
              findAll, "s", "the same newest-version statements by the DuckDB library in this process", peerAll,
              findAll / peerAll, "<= 1.2");
}

}  // namespace

int main() {
  const int64_t count = b::EnvInt("BENCH_DOCS_COUNT", 1000000);
  const int64_t batch = b::EnvInt("BENCH_DOCS_BATCH", 100000);
  if (const char* prog = QUORL_DUCKDB_PROGRAM; b::EnvString("QUORL_DUCKDB").empty()) ::setenv("QUORL_DUCKDB", prog, 1);
  bench::Scratch scratch("docs");
  if (!scratch.ok()) return 1;
  auto opened = repo::Repo::Init(scratch.dir + "/lib", "bench", "bench");
  if (!opened) die("init", opened.error());
  repo::Repo& r = **opened;

  // An indexed collection: every member carries the numeric column ix_n.
  repo::TableEntry shape;
  shape.Name = docstore::CollectionName("docs");
  shape.Members = std::vector<std::string>{};
  shape.Indexes = {"n"};
  if (auto res = r.CommitTables({shape}); !res) die("shape", res.error());
  const double putSecs = bench::Time([&] {
    for (int64_t at = 0; at < count; at += batch) {
      std::vector<std::string> texts;
      for (int64_t i = at; i < std::min(count, at + batch); ++i)
        texts.push_back(R"({"_id":"id)" + std::to_string(i) + R"(","n":)" + std::to_string(i) +
                        R"(,"name":"document number )" + std::to_string(i) + R"("})");
      if (auto res = docstore::DocPutRawTS(r, "docs", texts); !res) die("put", res.error());
    }
  });
  auto cm = docstore::collectionMembers(r, "docs", false);
  if (!cm || !*cm) die("members", cm ? b::Errorf("no members") : cm.error());
  std::printf("set-up: %lld documents in %zu members, put in %.1f s\n", static_cast<long long>(count),
              (*cm)->Members.size(), putSecs);

  // The same statements straight through the program over the same files.
  std::string paths;
  for (const auto& m : (*cm)->Members) paths += (paths.empty() ? "" : ",") + lit(r.BlobPath(m));
  const std::vector<std::string> view = {"CREATE OR REPLACE VIEW docs_collection AS SELECT * FROM read_parquet([" +
                                         paths + "]);"};
  const std::string prog = lake::DuckdbBinary();
  // The store's own statement for a filter: its condition as the store
  // compiles it for this collection, the newest version of each document
  // some version of which matches.
  const quorl::docquery::FilterCtx ctx = docstore::filterCtxFor(r, "docs", true);
  auto condition = [&](const nlohmann::json& filter) {
    auto w = quorl::docquery::CompileFilter(filter, &ctx);
    if (!w) die("compile", w.error());
    return *w;
  };
  auto statementOf = [](const std::string& where) {
    return "WITH __hit AS (SELECT _id FROM docs_collection WHERE (" + where +
           ")), __latest AS (SELECT doc, _id, _ts, _deleted, ix_n, row_number() OVER (PARTITION BY _id ORDER BY _ts "
           "DESC) AS __rn FROM docs_collection WHERE _id IN (SELECT _id FROM __hit)) SELECT doc FROM __latest WHERE "
           "__rn = 1 AND NOT _deleted AND (" + where + ")";
  };
  auto direct = [&](const std::string& where) {
    const std::string q = statementOf(where);
    auto out = lake::runDuckTimed(prog, view, q, true, b::Duration(0));
    if (!out) die("direct", out.error());
    if (out->find("\"doc\"") == std::string::npos) die("direct", b::Errorf("no row: %s", *out));
  };
  const int64_t probe = count / 2 + 17;
  const nlohmann::json byN = {{"n", probe}};
  const std::string id = "id" + std::to_string(probe);

  const double findSecs = bench::Best(3, [&] {
    auto docs = docstore::DocFind(r, "docs", byN, 0);
    if (!docs || docs->size() != 1) die("find", docs ? b::Errorf("%d documents", int64_t(docs->size())) : docs.error());
  });
  const std::string byIndex = condition(byN);
  const double findDirect = bench::Best(3, [&] { direct(byIndex); });
  bench::Line("find by indexed field, 1 of " + std::to_string(count), findSecs, "s", "same statement in the program",
              findDirect, findSecs / findDirect, "<= 1.5");
  {
    // The same newest-version query in this process, on a connection that
    // stays open, as the program's spare stays started.
    InProcess kept;
    kept.Exec(view[0]);
    const std::string q = statementOf(byIndex);
    auto inProcess = [&] {
      if (const size_t rows = kept.Texts(q).size(); rows != 1) die("in process", b::Errorf("%d rows", int64_t(rows)));
    };
    // The same run on a database opened for it: what the kept connection
    // saves (its caches, its warmed memory) that a program started for
    // one read cannot keep.
    auto freshDatabase = [&] {
      InProcess opened;
      opened.Exec(view[0]);
      return bench::Time([&] { (void)opened.Texts(q); });
    };
    // In turn with the find, each the best of its own runs: seven rounds,
    // since on a shared machine one crowded moment can take any single run.
    double peer = 1e300, find = 1e300, fresh = 1e300;
    for (int round = 0; round < 7; ++round) {
      fresh = std::min(fresh, freshDatabase());
      peer = std::min(peer, bench::Time(inProcess));
      find = std::min(find, bench::Time([&] {
                        auto docs = docstore::DocFind(r, "docs", byN, 0);
                        if (!docs || docs->size() != 1) die("find", docs ? b::Errorf("%d documents", int64_t(docs->size())) : docs.error());
                      }));
    }
    bench::Line("find by indexed field, 1 of " + std::to_string(count) + ", beside DuckDB in process", find, "s",
                "the same newest-version query by the DuckDB library in this process", peer, find / peer, "<= 1.2");
    std::printf("  (the same query on a database opened for it in this process: %.3f s, %.2fx the kept connection)\n",
                fresh, fresh / peer);
  }

  // Uncached gets: ids never read before, so each starts the program.
  int64_t next = 1;
  const double getUncached = bench::Best(3, [&] {
    const std::string fresh = "id" + std::to_string(next++ * 7919 % count);
    auto doc = docstore::DocGet(r, "docs", fresh);
    if (!doc || doc->empty()) die("get", doc ? b::Errorf("no document %s", fresh) : doc.error());
  });
  const std::string byID = condition(nlohmann::json{{"_id", id}});
  const double getDirect = bench::Best(3, [&] { direct(byID); });
  bench::Line("get by id, uncached", getUncached, "s", "same statement in the program", getDirect,
              getUncached / getDirect, "<= 1.5");

  // Cached gets: a document of the last put, which filled the cache (a
  // full cache takes no more, so a document read only now would start the
  // program on every get). Checked to be there before the clock starts.
  const std::string hot = "id" + std::to_string(((count - 1) / batch) * batch);
  // Read once: when the member set has moved since the put, this fills the
  // cache afresh under the new one.
  if (auto first = docstore::DocGet(r, "docs", hot); !first || first->empty())
    die("get", first ? b::Errorf("no document %s", hot) : first.error());
  docstore::HotFlush(r);
  if (docstore::hotGet(r, "docs", hot).empty()) die("cached get", b::Errorf("%s is not in the hot cache", hot));
  constexpr int kCached = 10000;
  std::unordered_map<std::string, std::string> map;
  {
    const std::string text = docstore::hotGet(r, "docs", hot);
    for (int64_t i = 0; i < std::min<int64_t>(batch, 100000); ++i) map.emplace("id" + std::to_string(i), text);
    map[hot] = text;
  }
  size_t copied = 0;
  std::vector<double> cachedRuns, mapRuns;
  for (int round = 0; round < 6; ++round) {
    auto cached = [&] {
      for (int i = 0; i < kCached; ++i)
        if (auto doc = docstore::DocGet(r, "docs", hot); !doc || doc->empty()) die("cached get", b::Errorf("miss"));
    };
    auto looked = [&] {
      for (int i = 0; i < kCached; ++i) {
        auto it = map.find(hot);
        const std::string doc = it == map.end() ? std::string() : it->second;
        copied += doc.size();
      }
    };
    if (round % 2 == 0) {
      cachedRuns.push_back(bench::Time(cached));
      mapRuns.push_back(bench::Time(looked));
    } else {
      mapRuns.push_back(bench::Time(looked));
      cachedRuns.push_back(bench::Time(cached));
    }
  }
  if (copied == 0) die("cached get", b::Errorf("the map held nothing"));
  const double cachedSecs = *std::min_element(cachedRuns.begin(), cachedRuns.end());
  const double mapSecs = *std::min_element(mapRuns.begin(), mapRuns.end());
  const double cachedRate = kCached / cachedSecs, mapRate = kCached / mapSecs;
  bench::Line("get by id, cached", cachedRate, "gets/s", "the same document found by id in a hash map and copied",
              mapRate, mapRate / cachedRate, "<= 50");
  std::printf("  (the cached get beside the same statement in the program: %.0fx its rate)\n", cachedRate * getDirect);
  fiveFilters(r);
  std::printf("  (%d cores; load %s)\n", bench::Cores(), bench::Load().c_str());
  (void)r.Close();
  return 0;
}
