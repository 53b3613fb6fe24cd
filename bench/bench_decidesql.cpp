// decide() over 250,000 rows (D = 384, k = 4) beside the same arithmetic
// written by hand as a plain DuckDB list expression (list_dot_product per
// class, then the softmax with Decide's own exponential, which decide()
// computes in DuckDB's arithmetic to give Decide's bits), both run by the
// DuckDB library in this process over the same table of vectors, made once
// before either is timed: both sides do the same work and nothing else.
// Each figure is the best of three runs. A last line gives the time to
// build the expression for a head that is not cached yet.
// BENCH_DECIDE_ROWS changes the size (each row holds 3 KiB of vectors in
// memory).
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "capi.h"
#include "bench/bench_util.h"
#include "engine/decisions/decisions.h"
#include "engine/decisions/internal.h"
#include "engine/repo/repo.h"

namespace d = quorl::decisions;
namespace repo = quorl::repo;
namespace b = quorl::base;

int main() {
  const int64_t rows = b::EnvInt("BENCH_DECIDE_ROWS", 250000);
  constexpr int kDims = 384, kClasses = 4;
  bench::MachineLine();
  bench::Scratch scratch("decidesql");
  if (!scratch.ok()) return 1;
  auto opened = repo::Repo::Init(scratch.dir + "/lib", "bench", "bench");
  if (!opened) {
    std::fprintf(stderr, "init: %s\n", opened.error().Message().c_str());
    return 1;
  }
  repo::Repo& r = **opened;

  d::Spec spec;
  spec.ID = "topic";
  spec.Type = "choice";
  spec.Options = {"a", "b", "c", "d"};
  d::Head head;
  head.Decision = spec.ID;
  head.Type = spec.Type;
  head.Kind = "logistic";
  head.Embedder = "bench";
  head.Labels = spec.Options;
  head.Dims = kDims;
  head.T = 0.8;
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal(0, 0.1);
  for (int c = 0; c < kClasses; ++c) {
    d::Vector w(kDims);
    for (double& x : w) x = normal(rng);
    head.W.push_back(std::move(w));
    head.B.push_back(normal(rng));
  }
  if (auto st = d::Put(r, spec); !st) {
    std::fprintf(stderr, "spec: %s\n", st.error().Message().c_str());
    return 1;
  }
  if (auto h = d::saveHead(r, spec.ID, head); !h) {
    std::fprintf(stderr, "head: %s\n", h.error().Message().c_str());
    return 1;
  }

  // The first expansion builds the expression; the ones after find it cached.
  const std::string call = "SELECT sum(x.p) AS p, count(*) FILTER (WHERE x.abstained) AS abstained, "
                           "count(DISTINCT x.value) AS answers FROM (SELECT decide('topic', v) AS x FROM t)";
  b::Result<std::string> expanded = b::Fail(b::Errorf("not run"));
  const double build = bench::Time([&] { expanded = d::ExpandSQL(r, call); });
  if (!expanded) {
    std::fprintf(stderr, "expand: %s\n", expanded.error().Message().c_str());
    return 1;
  }
  const double cached = bench::Best(5, [&] { (void)d::ExpandSQL(r, call); });
  const double headText = bench::Best(5, [&] { (void)d::headSQL(head, spec, "(v)::DOUBLE[]"); });

  std::string terms;
  for (int c = 0; c < kClasses; ++c) {
    std::string w = "[";
    for (int i = 0; i < kDims; ++i) w += (i ? "," : "") + b::FormatFloat(head.W[c][i]);
    w += "]::DOUBLE[]";
    terms += b::Sprintf("%s(list_dot_product(v, %s) + %s) / %s", c ? ", " : "", w, b::FormatFloat(head.B[c]),
                        b::FormatFloat(head.T));
  }
  const std::string byHand = b::Sprintf(
      "SELECT sum(p) AS p, count(*) FILTER (WHERE p < 0.7) AS abstained, count(DISTINCT answer) AS answers FROM "
      "(SELECT 1.0 / list_sum(list_transform(list_transform(z, e -> e - list_max(z)), __x -> %s)) AS p, "
      "(['a','b','c','d'])[list_position(z, list_max(z))] AS answer FROM (SELECT [%s] AS z FROM t))",
      d::PexpSQL("__x"), terms);
  const std::string makeRows = b::Sprintf(
      "CREATE TABLE t AS SELECT list_transform(range(%d), i -> ((hash(range * %d + i) %% 2001)::DOUBLE - 1000) / "
      "1000) AS v FROM range(%d)",
      kDims, kDims, rows);

  duckdb_config cfg = nullptr;
  duckdb_create_config(&cfg);
  duckdb_set_config(cfg, "autoinstall_known_extensions", "false");
  duckdb_set_config(cfg, "autoload_known_extensions", "false");
  duckdb_database db = nullptr;
  char* openErr = nullptr;
  const bool ready = duckdb_open_ext(":memory:", &db, cfg, &openErr) == DuckDBSuccess;
  duckdb_destroy_config(&cfg);
  if (!ready) {
    std::fprintf(stderr, "open: %s\n", openErr ? openErr : "?");
    return 1;
  }
  duckdb_connection con = nullptr;
  duckdb_connect(db, &con);
  bool ok = true;
  // The answer's first row as text ("p|abstained|answers"); empty on failure.
  auto runQuery = [&](const std::string& q, const char* what) {
    duckdb_result res{};
    std::string out;
    if (duckdb_query(con, q.c_str(), &res) != DuckDBSuccess) {
      if (ok) std::fprintf(stderr, "%s: %s\n", what, duckdb_result_error(&res));
      ok = false;
    } else if (duckdb_row_count(&res) > 0) {
      for (idx_t c = 0; c < duckdb_column_count(&res); ++c) {
        char* v = duckdb_value_varchar(&res, c, 0);
        out += (c ? "|" : "") + std::string(v ? v : "NULL");
        duckdb_free(v);
      }
    }
    duckdb_destroy_result(&res);
    return out;
  };
  runQuery(makeRows, "making the rows");
  // Both answer the same: the same sums and counts.
  const std::string a = runQuery(*expanded, "decide()"), h = runQuery(byHand, "by hand");
  if (!ok) return 1;
  std::printf("decide(): %s; by hand: %s\n", a.c_str(), h.c_str());

  const double byHand1 = bench::Best(3, [&] { runQuery(byHand, "by hand"); });
  const double decide = bench::Best(3, [&] { runQuery(*expanded, "decide()"); });
  const double byHand2 = bench::Best(3, [&] { runQuery(byHand, "by hand"); });
  duckdb_disconnect(&con);
  duckdb_close(&db);
  if (!ok) return 1;
  const double bound = std::min(byHand1, byHand2);
  bench::Line(b::Sprintf("decide() over %d stored rows (D %d, k %d)", rows, kDims, kClasses), decide, "s",
              "the same arithmetic by hand", bound, decide / bound, "<= 1.1");
  std::printf("building the expression: %.2f ms (first ExpandSQL, store reads included), head text alone %.2f ms, "
              "cached ExpandSQL %.3f ms; %zu bytes\n",
              build * 1e3, headText * 1e3, cached * 1e3, expanded->size());
  return 0;
}
