// One query across three loopback nodes (this one and two peers serving
// partials on 127.0.0.1, each holding 8 of the 24 members of one table,
// about 30M rows in all) beside the same SQL run directly by one DuckDB
// program over all 24 members, in the same run: a grouped aggregate and a
// filtered projection. Goal: at most 1.3 times the direct run.
//
// The three nodes share this machine, as the direct run has it alone: each
// node may run one partial at a time (QUORL_PARTIAL_SLOTS=3 in this one
// process), so each partial runs on a third of the processors, as the three
// would if each node had a third of the machine. Possession is recorded
// before the clock starts (no refresh).
//
// Every DuckDB run of this process may be served by a child started ahead
// (a spare: engine/lake/duckspare.cpp), the direct run like the partials
// and the merge, as any run of a node would be: each side's figure is the
// mean of its fastest quarter of runs that follow runs of their own shape,
// so neither counts the program's start. The pool keeps a spare for each of
// the three slots, as three nodes would each keep their own. The direct and
// the scattered runs alternate, 16 of each (below: how). The figures come
// with the machine's load, then again on 4 cores.
// Set BENCH_SCATTER_ROWS to change the total row count, BENCH_SCATTER_RUNS
// the runs of each side, BENCH_SCATTER_LOG=1 to see the run's lines with
// their times.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "engine/json/json.h"
#include "engine/lake/duck.h"
#include "engine/lake/stores.h"
#include "engine/partial/partial.h"
#include "engine/repo/repo.h"
#include "engine/scatter/scatter.h"
#include "engine/sync/sync.h"

namespace b = quorl::base;
namespace lake = quorl::lake;
namespace partial = quorl::partial;
namespace repo = quorl::repo;
namespace scatter = quorl::scatter;
namespace qsync = quorl::sync;

namespace {

constexpr int kMembers = 24;

// A peer whose sync server runs partials.
struct Executor {
  std::shared_ptr<repo::Repo> r;
  qsync::Server srv;
  b::Task serving;
  b::Status Start(std::shared_ptr<repo::Repo> store) {
    r = std::move(store);
    srv.Library = r->Config.Library;
    srv.Identity = {r->Config.NodeID, r->Config.NodeName, "", false, ""};
    srv.Local = qsync::WrapPeer(repo::Peer{r});
    partial::ServePartial(srv, r);
    partial::ServeEstimate(srv, r);
    if (auto st = srv.Listen(); !st) return st;
    serving = b::Task([this] { (void)srv.Serve(); });
    return {};
  }
  ~Executor() {
    srv.Close();
    serving.Join();
  }
};

// Whether two JSON answers hold the same rows: every text and integer
// equal and every fraction equal to 1e-9 of its size (the two sum in
// different orders), whatever the order of the rows. "" when equal, else
// why not.
std::string sameRows(const std::string& a, const std::string& b) {
  auto pa = quorl::json::Parse(lake::lastJSONResult(a)), pb = quorl::json::Parse(lake::lastJSONResult(b));
  if (!pa || !pb || !pa->is_array() || !pb->is_array()) return "an answer is not a JSON array";
  if (pa->size() != pb->size()) return "row counts differ";
  auto rows = [](const quorl::json::Value& v) {
    std::vector<quorl::json::Value> r(v.begin(), v.end());
    // Ordered by the columns that are not fractions, which both sides give
    // exactly.
    auto exact = [](const quorl::json::Value& row) {
      std::vector<quorl::json::Value> k;
      for (const auto& c : row)
        if (!c.is_number_float()) k.push_back(c);
      return k;
    };
    std::sort(r.begin(), r.end(), [&](const auto& x, const auto& y) { return exact(x) < exact(y); });
    return r;
  };
  const auto ra = rows(*pa), rb = rows(*pb);
  for (size_t i = 0; i < ra.size(); ++i) {
    if (ra[i].size() != rb[i].size()) return "columns differ";
    for (auto x = ra[i].begin(), y = rb[i].begin(); x != ra[i].end(); ++x, ++y) {
      if (x.key() != y.key()) return "columns differ";
      const auto &u = x.value(), &v = y.value();
      const bool close = u.is_number_float() || v.is_number_float()
                             ? u.is_number() && v.is_number() &&
                                   std::fabs(u.get<double>() - v.get<double>()) <=
                                       1e-9 * std::max(1.0, std::fabs(v.get<double>()))
                             : u == v;
      if (!close) return "row " + std::to_string(i) + " column " + x.key() + " differs";
    }
  }
  return "";
}

int fail(const std::string& what, const b::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.Message().c_str());
  return 1;
}

}  // namespace

int main(int, char** argv) {
  bench::MachineLine();
  ::setenv("QUORL_PARTIAL_SLOTS", "3", 1);
  ::setenv("QUORL_DUCKDB", QUORL_DUCKDB_PROGRAM, 1);
  const char* rowsEnv = std::getenv("BENCH_SCATTER_ROWS");
  const int64_t total = rowsEnv && std::atoll(rowsEnv) > 0 ? std::atoll(rowsEnv) : 30000000;
  const int64_t per = total / kMembers;
  const char* runsEnv = std::getenv("BENCH_SCATTER_RUNS");
  const int runs = runsEnv && std::atoi(runsEnv) > 0 ? std::atoi(runsEnv) : 16;
  bench::Scratch scratch("scatter-run");
  if (!scratch.ok()) return 1;
  const std::string& dir = scratch.dir;
  // BENCH_SCATTER_MEMBERS: the folder whose members a run before wrote, of
  // the same row count; the run on four cores reads its parent's so.
  const char* given = std::getenv("BENCH_SCATTER_MEMBERS");
  const bool write = !(given && *given);
  const std::string at = write ? dir : given;
  if (write) ::setenv("BENCH_SCATTER_MEMBERS", dir.c_str(), 1);

  // The members, written once.
  std::vector<std::string> paths;
  std::vector<std::string> stmts;
  for (int i = 0; i < kMembers; ++i) {
    paths.push_back(at + "/m" + std::to_string(i) + ".parquet");
    stmts.push_back(b::Sprintf(
        "COPY (SELECT i AS id, (hash(i) %% 5000)::INTEGER AS grp, (hash(i * 7) %% 1000000) / 1000000.0 AS v, "
        "'r' || (i %% 97) AS tag FROM range(%d, %d) t(i)) TO '%s' (FORMAT parquet);",
        per * i, per * (i + 1), paths.back()));
  }
  if (write) {
    if (auto out = lake::runDuckTimed(lake::DuckdbBinary(), stmts, "SELECT 1", false, b::Duration::zero()); !out)
      return fail("writing members", out.error());
  }

  // Three stores; member i lives on node i % 3.
  std::vector<std::shared_ptr<repo::Repo>> stores;
  for (const char* name : {"coord", "nodea", "nodeb"}) {
    auto r = repo::Repo::Init(dir + "/" + name, "lib", name);
    if (!r) return fail("store", r.error());
    stores.push_back(*r);
  }
  std::vector<std::string> hashes;
  std::vector<std::vector<std::string>> held(3);
  for (int i = 0; i < kMembers; ++i) {
    auto h = stores[size_t(i % 3)]->AddFile(paths[size_t(i)], {}, {});
    if (!h) return fail("member", h.error());
    hashes.push_back(*h);
    held[size_t(i % 3)].push_back(*h);
  }
  repo::TableEntry e;
  e.Name = "events.table";
  e.Members = hashes;
  if (auto res = stores[0]->CommitTables({e}); !res) return fail("table", res.error());
  Executor peers[2];
  for (int i = 0; i < 2; ++i) {
    if (auto st = peers[i].Start(stores[size_t(i + 1)]); !st) return fail("peer", st.error());
    repo::PeerInfo p;
    p.NodeID = stores[size_t(i + 1)]->Config.NodeID;
    p.Host = "127.0.0.1";
    p.Port = peers[i].srv.Port;
    p.Name = i == 0 ? "nodea" : "nodeb";
    if (auto st = stores[0]->RememberPeer(p); !st) return fail("peer record", st.error());
    if (auto st = stores[0]->StorePeerBlobs(p.NodeID, held[size_t(i + 1)]); !st) return fail("possession", st.error());
  }

  std::string list;
  for (const auto& p : paths) list += (list.empty() ? "" : ",") + lake::quoteLiteral(p);
  const std::vector<std::string> view = {
      "CREATE VIEW events AS SELECT * FROM read_parquet([" + list + "], union_by_name=true);"};

  struct Query {
    const char* name;
    const char* sql;
  } queries[] = {
      {"grouped aggregate", "SELECT grp, count(*) AS n, sum(v) AS s, avg(v) AS a, max(tag) AS t FROM events GROUP BY grp"},
      {"filtered projection", "SELECT id, v, tag FROM events WHERE v > 0.999"},
  };
  for (const auto& q : queries) {
    std::vector<scatter::QueryPart> parts;
    // BENCH_SCATTER_LOG=1 prints the run's lines with the time since its start.
    auto t0 = bench::Clock::now();
    b::Log log;
    if (const char* v = std::getenv("BENCH_SCATTER_LOG"); v && std::string_view(v) == "1")
      log = b::Log([&t0](std::string_view line) {
        std::printf("    %.3f %.*s\n", bench::Seconds(bench::Clock::now() - t0), int(line.size()), line.data());
      });
    scatter::ScatterEnv env{stores[0], "lib", {stores[0]->Config.NodeID, "coord", "", false, ""}, log,
                            [&](const std::vector<scatter::QueryPart>& p) { parts = p; }};
    scatter::ScatterOpts opts;
    opts.Json = true;
    opts.SkipSync = true;
    std::string scatterOut, directOut;
    b::Error err;
    auto runScatter = [&] {
      t0 = bench::Clock::now();
      auto out = scatter::ScatterRun(env, q.sql, opts);
      if (!out) err = out.error();
      else scatterOut = std::move(*out);
    };
    auto runDirect = [&] {
      auto out = lake::runDuckTimed(lake::DuckdbBinary(), view, q.sql, true, b::Duration::zero());
      if (!out) err = out.error();
      else directOut = std::move(*out);
    };
    // The two alternate in pairs whose order flips (direct, scattered,
    // scattered, direct, ...), after one pair that warms the spares of
    // both shapes; before each run the spares this process started have
    // finished starting, so that neither side shares the processors with a
    // start meant for the other. Each side's figure is the mean of its
    // fastest quarter: DuckDB's own time over the same files swings with
    // what else the machine runs, and the single best is one run that met
    // an idle moment, which the other side may never meet. The bests and
    // the medians are printed beside.
    runDirect();
    runScatter();
    const auto [directs, scattered] = bench::AlternatedPairs(runs, runDirect, runScatter);
    const double s = bench::FastestQuarter(scattered), d = bench::FastestQuarter(directs);
    if (err) return fail(q.name, err);
    bench::Line(b::Sprintf("scatter %s over 24 members on 3 nodes (fastest quarter of %d)", q.name, runs), s, "s",
                "one DuckDB directly", d, s / d, "<= 1.3");
    const double sBest = *std::min_element(scattered.begin(), scattered.end());
    const double dBest = *std::min_element(directs.begin(), directs.end());
    std::printf("  load average %s on %d core(s); best: scattered %.3f s, direct %.3f s (%.2f); medians: scattered "
                "%.3f s, direct %.3f s (%.2f)\n",
                bench::LoadAverage().c_str(), bench::UsableCores(), sBest, dBest, sBest / dBest,
                bench::MedianOf(scattered), bench::MedianOf(directs),
                bench::MedianOf(scattered) / bench::MedianOf(directs));
    const std::string differs = sameRows(scatterOut, directOut);
    std::printf("  answers: %zu bytes scattered, %zu bytes direct, %s\n", scatterOut.size(), directOut.size(),
                differs.empty() ? "the same rows" : ("NOT the same: " + differs).c_str());
    for (const auto& p : parts)
      std::printf("  %s: %lld member(s), %.2f s, %lld input row(s)%s%s\n", p.Name.c_str(), (long long)p.Members,
                  p.Secs, (long long)p.InRows, p.Basis.empty() ? "" : ", basis ", p.Basis.c_str());
    std::fflush(stdout);
  }
  for (auto& r : stores) (void)r->Close();
  return bench::AgainOnFourCores(argv, 0);
}
