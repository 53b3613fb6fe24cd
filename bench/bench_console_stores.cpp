// The object-store browser's query, POST /api/store/query through the
// console on one kept-alive connection, over a dataset of 200 Parquet
// files of 50,000 rows in which every file spans every id (nothing
// prunes), and over its
// clustered copy of 200 buckets:
// - a point query on the clustered copy beside the same query on the
//   source, as a ratio, held to the ratio the program itself gets from
//   reading only the members the copy's manifest keeps against reading
//   every file of the source, measured in the same run (goal: within 1.5x
//   of it: pruning pays in the console as it pays in the program);
// - the query on the source beside the same SQL run directly by the DuckDB
//   program over all the files (goal: at most 1.5: manifests, pruning and
//   the views cost little beside the program's own work).
// - the query on the clustered copy beside the same SQL run directly by
//   the program over the members the copy's manifest keeps for it (goal:
//   at most 1.5, as for the source). A SELECT 1 is no bound for it: the
//   program's own read of the kept member costs more than a SELECT 1, so
//   a bound of SELECT 1 held the program's work against the console.
// One SELECT 1 through the same runner of the program (a spare started
// ahead answers it, as it answers the console's queries), the floor of
// any query here, and one fresh start of the program, no spare, are
// printed beside. Each figure is the best of 7 runs; the direct runs are
// measured before and after and the better kept.
// The console answers once the program has said its answer is whole, and
// leaves the child's teardown to the runner's reaper; the direct runs are
// timed the same way, to the program's answer, so that neither side counts
// the teardown. The direct run timed to the child's exit, as a caller
// that waits for the process sees it, is printed beside.
// BENCH_CONSOLE_STORES_FILES and BENCH_CONSOLE_STORES_ROWS change the file
// count and the rows per file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_http.h"
#include "bench/bench_util.h"
#include "engine/lake/duck.h"
#include "engine/lake/storejobs.h"
#include "engine/lake/stores.h"
#include "engine/repo/repo.h"
#include "engine/ui/ui.h"

namespace b = quorl::base;
namespace lake = quorl::lake;
namespace repo = quorl::repo;
namespace ui = quorl::ui;

namespace {

constexpr int kRuns = 7;

bool fail(const char* what, const b::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
  return false;
}

// Analyses a root and writes its manifest.
std::optional<lake::StoreManifest> analyse(const std::string& program, const std::string& root) {
  auto m = lake::AnalyzeStore(program, root, "events");
  if (!m) return fail("analyse", m.error()), std::nullopt;
  if (auto w = lake::WriteStoreManifest(*m); !w) return fail("manifest", w.error()), std::nullopt;
  return std::move(*m);
}

}  // namespace

int main() {
  bench::MachineLine();
  if (const char* env = std::getenv("QUORL_DUCKDB"); !env || !*env) ::setenv("QUORL_DUCKDB", QUORL_DUCKDB_PROGRAM, 1);
  const std::string program = lake::DuckdbBinary();
  const int64_t files = b::EnvInt("BENCH_CONSOLE_STORES_FILES", 200);
  // Enough rows that reading the files, not starting the program, is what
  // a query over all of them costs.
  const int64_t kRowsPerFile = b::EnvInt("BENCH_CONSOLE_STORES_ROWS", 50000);
  bench::Scratch scratch("console-stores");
  if (!scratch.ok()) return 1;
  const std::string src = scratch.dir + "/events", dst = scratch.dir + "/clustered";
  std::filesystem::create_directories(src);
  std::filesystem::create_directories(dst);

  // File i holds the ids congruent to i modulo the file count.
  std::vector<std::string> stmts{"SET threads=1;"};
  std::vector<std::string> paths;
  for (int64_t i = 0; i < files; ++i) {
    paths.push_back(b::Sprintf("%s/f%04d.parquet", src, i));
    stmts.push_back(b::Sprintf("COPY (SELECT r * %d + %d AS id, (r %% 97)::INTEGER AS v, 'n' || r AS label "
                               "FROM range(%d) t(r)) TO %s (FORMAT parquet);",
                               files, i, kRowsPerFile, lake::quoteLiteral(paths.back())));
  }
  if (auto out = lake::runDuckTimed(program, stmts, "SELECT 1", false, b::Duration::zero()); !out)
    return fail("writing the files", out.error()), 1;
  auto srcM = analyse(program, src);
  if (!srcM) return 1;
  std::vector<std::string> members;
  for (const auto& m : srcM->Members) members.push_back(m.Path);
  auto bounds = lake::Boundaries(program, src, "id", files, members, srcM->Rows);
  if (!bounds) return fail("boundaries", bounds.error()), 1;
  if (auto out = lake::RunCluster(program, {src, dst, "events", "id", files}, members, *bounds); !out)
    return fail("clustering", out.error()), 1;
  auto dstM = analyse(program, dst);
  if (!dstM) return 1;

  auto opened = repo::Repo::Init(scratch.dir + "/lib", "bench", "bench");
  if (!opened) return fail("init", opened.error()), 1;
  ui::Server srv;
  srv.Repo = *opened;
  if (auto st = srv.Bind("127.0.0.1", 0); !st) return fail("bind", st.error()), 1;
  b::Task serving([&] { (void)srv.Serve(); });
  const int fd = bench::DialLoopback(srv.Port());

  const int64_t probe = files * kRowsPerFile / 2 + 17;
  const std::string point = b::Sprintf("SELECT id, v, label FROM events WHERE id = %d", probe);
  const std::string direct = b::Sprintf("SELECT * FROM (SELECT id, v, label FROM read_parquet([%s]) WHERE id = %d) LIMIT 500",
                                        lake::pathList(members), probe);
  bool ok = fd >= 0;
  std::string lastReply;
  auto query = [&](const std::string& root) {
    return [&, root] {
      const std::string body = b::Sprintf(R"({"root":%q,"query":%q})", root, point);
      std::string whole;
      const bool answered = fd >= 0 && bench::HTTPGet(fd,
                                                      "POST /api/store/query HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                      "Content-Type: application/json\r\nContent-Length: " +
                                                          std::to_string(body.size()) + "\r\n\r\n" + body,
                                                      whole);
      const std::optional<std::string> reply =
          answered ? std::optional<std::string>(whole.substr(whole.find("\r\n\r\n") + 4)) : std::nullopt;
      const bool good = reply && reply->find("\"label\"") != std::string::npos && reply->find("\"error\"") == std::string::npos;
      // What the console answered, status and all, when it refused.
      if (!good && ok)
        std::fprintf(stderr, "POST /api/store/query: %s\n", whole.empty() ? "connection failed" : whole.substr(0, 600).c_str());
      ok = ok && good;
      if (reply) lastReply = *reply;
    };
  };
  auto bareWaited = [&] {
    auto out = lake::runDuckTimed(program, {}, direct, true, lake::QueryTimeout());
    if (!out && ok) fail("direct run", out.error());
    ok = ok && bool(out);
  };
  auto bare = [&] {
    lake::EndRunsAside toTheAnswer;
    bareWaited();
  };
  // The same SQL over the members of the clustered copy its manifest keeps
  // for the query: the program's own share of the clustered query.
  const lake::StoreScan kept = lake::PlanStoreScan(*dstM, lake::WhereOf(point));
  const std::string directKept = b::Sprintf(
      "SELECT * FROM (SELECT id, v, label FROM read_parquet([%s]) WHERE id = %d) LIMIT 500", lake::pathList(kept.Paths), probe);
  auto bareKept = [&] {
    lake::EndRunsAside toTheAnswer;
    auto out = lake::runDuckTimed(program, {}, directKept, true, lake::QueryTimeout());
    if (!out && ok) fail("direct run over the kept members", out.error());
    ok = ok && bool(out);
  };

  // The floor of any query here: one SELECT 1 through the same runner (a
  // spare started ahead takes it, as it takes the queries).
  auto start = [&] {
    auto out = lake::runDuckTimed(program, {}, "SELECT 1", true, lake::QueryTimeout());
    ok = ok && bool(out);
  };
  const double floor1 = bench::Best(kRuns, start);
  const double direct1 = bench::Best(kRuns, bare);
  const double unclustered = bench::Best(kRuns, query(src));
  const std::string srcReply = lastReply;
  const double keptDirect1 = bench::Best(kRuns, bareKept);
  const double clustered = bench::Best(kRuns, query(dst));
  const std::string dstReply = lastReply;
  const double keptDirect2 = bench::Best(kRuns, bareKept);
  const double direct2 = bench::Best(kRuns, bare);
  const double waited = bench::Best(kRuns, bareWaited);
  const double floor2 = bench::Best(kRuns, start);
  if (fd >= 0) ::close(fd);
  srv.Shutdown();
  serving.Join();
  if (!ok) return 1;
  std::fprintf(stderr, "source: %s\nclustered: %s\n", srcReply.c_str(), dstReply.c_str());

  const double bound = std::min(direct1, direct2);
  const double keptDirect = std::min(keptDirect1, keptDirect2);
  const double pruned = keptDirect / bound;
  std::printf("  (the program over the kept member(s) against the program over every file: %.1f ms against %.1f ms, "
              "%.2f)\n",
              keptDirect * 1e3, bound * 1e3, pruned);
  bench::Line(b::Sprintf("store point query on a clustered copy of %d files, as a share of the same query on the "
                         "unclustered source",
                         files),
              100 * clustered / unclustered, "%", "the program's share over the kept member(s) against every file",
              100 * pruned, clustered / unclustered / pruned, "<= 1.5");
  bench::Line("store point query on the unclustered source", unclustered * 1e3, "ms",
              "same SQL run directly by the duckdb program", bound * 1e3, unclustered / bound, "<= 1.5");
  std::printf("  (the direct run to its child's exit: %.1f ms, the source query %.2f of it)\n", waited * 1e3,
              unclustered / waited);
  bench::Line("store point query on the clustered copy", clustered * 1e3, "ms",
              b::Sprintf("same SQL run directly by the duckdb program over the %d member(s) the manifest keeps",
                         int64_t(kept.Paths.size())),
              keptDirect * 1e3, clustered / keptDirect, "<= 1.5");
  const double fresh = bench::ProgramStartSeconds(program, kRuns);
  const double floor = std::min(floor1, floor2);
  std::printf("  (SELECT 1 through the same runner of the duckdb program, a spare started ahead: %.1f ms, the clustered "
              "query %.2f of it; one fresh start of the program, no spare, SELECT 1: %.1f ms; load average %s)\n",
              floor * 1e3, clustered / floor, fresh * 1e3, bench::LoadAverage().c_str());
  return 0;
}
