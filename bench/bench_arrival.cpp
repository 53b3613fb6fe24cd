// Arrival embedding's own cost: 1,000 documents put into a decision's
// source collection (each row read, its text embedded by a stand-in that
// costs next to nothing and is timed apart, the vector spliced into the
// row) beside the same put into a collection no decision reads, in the
// same run. Best of BENCH_ARRIVAL_ROUNDS (default 5) of each, interleaved.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_util.h"
#include "engine/decisions/decisions.h"
#include "engine/decisions/internal.h"
#include "engine/docstore/docstore.h"
#include "engine/repo/repo.h"

namespace d = quorl::decisions;
namespace docstore = quorl::docstore;
namespace repo = quorl::repo;
namespace b = quorl::base;

namespace {

std::vector<nlohmann::json> docs(int round) {
  std::vector<nlohmann::json> out;
  for (int i = 0; i < 1000; ++i)
    out.push_back({{"_id", "r" + std::to_string(round) + "-" + std::to_string(i)},
                   {"body", "an ordinary message of a few words, number " + std::to_string(i)},
                   {"from", "someone@example.org"},
                   {"n", i}});
  return out;
}

}  // namespace

int main() {
  if (b::EnvString("QUORL_DUCKDB").empty()) ::setenv("QUORL_DUCKDB", QUORL_DUCKDB_PROGRAM, 1);
  const int rounds = int(b::EnvInt("BENCH_ARRIVAL_ROUNDS", 5));
  bench::Scratch scratch("arrival");
  if (scratch.dir.empty()) return 1;
  auto opened = repo::Repo::Init(scratch.dir + "/lib", "bench", "bench");
  if (!opened) {
    std::fprintf(stderr, "init: %s\n", opened.error().Message().c_str());
    return 1;
  }
  repo::Repo& r = **opened;

  // The embedder's own time, kept apart from the hook's.
  double embedSecs = 0;
  d::arrivalEmbedder = [&embedSecs](std::string_view name) {
    d::Embedder e = d::embedderNamed(name);
    e.Batch = [&embedSecs](const std::vector<std::string>& texts) -> b::Result<std::vector<d::Vector>> {
      const auto t0 = bench::Clock::now();
      std::vector<d::Vector> out(texts.size(), d::Vector(384, 0.03125));
      embedSecs += bench::Seconds(bench::Clock::now() - t0);
      return out;
    };
    return e;
  };
  d::Init();
  d::Spec spec;
  spec.ID = "spam";
  spec.Type = "noul";
  spec.Source = d::Source{"mail", "body"};
  if (auto st = d::Put(r, spec); !st) {
    std::fprintf(stderr, "put spec: %s\n", st.error().Message().c_str());
    return 1;
  }
  auto put = [&](const char* coll, int round) {
    if (auto res = docstore::DocPutTS(r, coll, docs(round)); !res) {
      std::fprintf(stderr, "put %s: %s\n", coll, res.error().Message().c_str());
      std::exit(1);
    }
  };
  put("mail", -1);  // the decisions listed once, as every later put finds them
  put("plain", -1);
  double source = 1e300, plain = 1e300;
  for (int i = 0; i < rounds; ++i) {
    embedSecs = 0;
    const double s = bench::Time([&] { put("mail", i); });
    source = std::min(source, s - embedSecs);
    plain = std::min(plain, bench::Time([&] { put("plain", i); }));
  }
  bench::MachineLine();
  bench::Line("put of 1,000 documents into a decision's source (embedder excluded)", source, "s",
              "the same into a collection no decision reads", plain, source / plain, "<= 1.10");
  (void)r.Close();
  return 0;
}
