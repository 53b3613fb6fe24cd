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
    duckdb_config cfg = nullptr;
    duckdb_create_config(&cfg);
    duckdb_set_config(cfg, "autoinstall_known_extensions", "false");
    duckdb_set_config(cfg, "autoload_known_extensions", "false");
    duckdb_database db = nullptr;
    char* err = nullptr;
    if (duckdb_open_ext(":memory:", &db, cfg, &err) != DuckDBSuccess) die("duckdb", b::Errorf("%s", err ? err : "open"));
    duckdb_destroy_config(&cfg);
    duckdb_connection con = nullptr;
    duckdb_connect(db, &con);
    {
      duckdb_result res{};
      if (duckdb_query(con, view[0].c_str(), &res) != DuckDBSuccess) die("in process", b::Errorf("%s", duckdb_result_error(&res)));
      duckdb_destroy_result(&res);
    }
    const std::string q = statementOf(byIndex);
    auto inProcess = [&] {
      duckdb_result res{};
      if (duckdb_query(con, q.c_str(), &res) != DuckDBSuccess) die("in process", b::Errorf("%s", duckdb_result_error(&res)));
      if (duckdb_row_count(&res) != 1) die("in process", b::Errorf("%d rows", int64_t(duckdb_row_count(&res))));
      duckdb_destroy_result(&res);
    };
    // The same run on a database opened for it: what the kept connection
    // saves (its caches, its warmed memory) that a program started for
    // one read cannot keep.
    auto freshDatabase = [&] {
      duckdb_config c2 = nullptr;
      duckdb_create_config(&c2);
      duckdb_set_config(c2, "autoinstall_known_extensions", "false");
      duckdb_set_config(c2, "autoload_known_extensions", "false");
      duckdb_database d2 = nullptr;
      char* e2 = nullptr;
      if (duckdb_open_ext(":memory:", &d2, c2, &e2) != DuckDBSuccess) die("duckdb", b::Errorf("%s", e2 ? e2 : "open"));
      duckdb_destroy_config(&c2);
      duckdb_connection k2 = nullptr;
      duckdb_connect(d2, &k2);
      double t = 0;
      for (const std::string& sql : {view[0], q}) {
        duckdb_result res{};
        const bool last = &sql != &view[0];
        const double took = bench::Time([&] {
          if (duckdb_query(k2, sql.c_str(), &res) != DuckDBSuccess) die("fresh", b::Errorf("%s", duckdb_result_error(&res)));
        });
        if (last) t = took;
        duckdb_destroy_result(&res);
      }
      duckdb_disconnect(&k2);
      duckdb_close(&d2);
      return t;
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
    duckdb_disconnect(&con);
    duckdb_close(&db);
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
  std::printf("  (%d cores; load %s)\n", bench::Cores(), bench::Load().c_str());
  (void)r.Close();
  return 0;
}
