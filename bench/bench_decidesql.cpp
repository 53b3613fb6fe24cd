// decide() over 1,000,000 rows (D = 384, k = 4) beside the same arithmetic
// written by hand as a plain DuckDB list expression (list_dot_product per
// class, then the softmax), both run by the project's duckdb program over the
// same rows in one run. The rows' vectors are made by the query itself (a
// table of a million 384-number vectors would take gigabytes here), so both
// figures carry that making; it is measured alone too and the ratio is also
// given without it. Each figure is the best of three runs. A last line gives
// the time to build the expression for a head that is not cached yet.
// BENCH_DECIDE_ROWS changes the size.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "bench/bench_util.h"
#include "engine/decisions/decisions.h"
#include "engine/decisions/internal.h"
#include "engine/lake/duck.h"
#include "engine/repo/repo.h"

namespace d = quorl::decisions;
namespace lake = quorl::lake;
namespace repo = quorl::repo;
namespace b = quorl::base;

int main() {
  const int64_t rows = b::EnvInt("BENCH_DECIDE_ROWS", 1000000);
  constexpr int kDims = 384, kClasses = 4;
  if (const char* env = std::getenv("QUORL_DUCKDB"); !env || !*env) ::setenv("QUORL_DUCKDB", QUORL_DUCKDB_PROGRAM, 1);
  const std::string program = lake::DuckdbBinary();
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
      "(SELECT 1.0 / list_sum(list_transform(z, e -> exp(e - list_max(z)))) AS p, "
      "(['a','b','c','d'])[list_position(z, list_max(z))] AS answer FROM (SELECT [%s] AS z FROM t))",
      terms);
  const std::string rowsView = b::Sprintf(
      "CREATE VIEW t AS SELECT list_transform(range(%d), i -> ((hash(range * %d + i) %% 2001)::DOUBLE - 1000) / "
      "1000) AS v FROM range(%d);",
      kDims, kDims, rows);
  const std::string makingOnly = "SELECT sum(len(v)) AS n FROM t";

  bool ok = true;
  auto runQuery = [&](const std::string& q, const char* what) {
    auto out = lake::runDuckTimed(program, {rowsView}, q, true, b::Duration::zero());
    if (!out && ok) std::fprintf(stderr, "%s: %s\n", what, out.error().Message().c_str());
    ok = ok && bool(out);
    return out ? *out : std::string();
  };
  // Both answer the same: the same sums and counts.
  const std::string a = runQuery(*expanded, "decide()"), h = runQuery(byHand, "by hand");
  if (!ok) return 1;
  std::printf("decide(): %s by hand: %s", a.c_str(), h.c_str());

  const double byHand1 = bench::Best(3, [&] { runQuery(byHand, "by hand"); });
  const double decide = bench::Best(3, [&] { runQuery(*expanded, "decide()"); });
  const double byHand2 = bench::Best(3, [&] { runQuery(byHand, "by hand"); });
  const double making = bench::Best(3, [&] { runQuery(makingOnly, "making the rows"); });
  if (!ok) return 1;
  const double bound = std::min(byHand1, byHand2);
  std::printf("making the rows alone: %.2f s\n", making);
  bench::Line(b::Sprintf("decide() over %d rows (D %d, k %d)", rows, kDims, kClasses), decide, "s",
              "the same by hand", bound, decide / bound, "<= 1.1");
  if (bound > making)
    std::printf("without making the rows: decide() %.2f s, by hand %.2f s, ratio %.2f\n", decide - making,
                bound - making, (decide - making) / (bound - making));
  std::printf("building the expression: %.2f ms (first ExpandSQL, store reads included), head text alone %.2f ms, "
              "cached ExpandSQL %.3f ms; %zu bytes\n",
              build * 1e3, headText * 1e3, cached * 1e3, expanded->size());
  return 0;
}
