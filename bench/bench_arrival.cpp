// Arrival embedding's own cost: the hook on 1,000 rows (each row decoded,
// its text embedded by a stand-in timed apart, the vector spliced into the
// row) beside a put of 1,000 documents into a collection no decision reads;
// and the whole put into a decision's source beside that same put (the
// source's rows carry a vector of 384 numbers more, which the store then
// writes). Best of BENCH_ARRIVAL_ROUNDS (default 25) of each, interleaved:
// a round takes some tens of milliseconds, and with 5 the ratio swung from
// 0.8 to 2.3 on an idle machine (the bound alone by 3x), where 25 hold it
// within a tenth.
// Beside them, the bound of the hook: the fastest formatting of the same
// 1,000 vectors of 384 numbers as text on the same threads, done outside
// the hook (the faster of the store's own vector writer and std::to_chars
// in shortest single-precision form, from the vectors in one block made
// afresh, as the embedder hands them to the hook, each row's into a buffer
// reserved ahead), right after a put as the hook runs,
// the two sides timed in turn in each round. The hook writes its rows
// into the buffers the store handed back from the last write, as the
// bound rewrites its own. The hook's own work beyond that (reading,
// splicing, the digests, allocating and freeing) is what the ratio shows:
// the figure is what the hook adds to a write's wall time beyond the
// embedder; the processor line counts its work on every thread.
#include <sys/resource.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_util.h"
#include "engine/base/processors.h"
#include "engine/decisions/decisions.h"
#include "engine/decisions/internal.h"
#include "engine/docstore/docstore.h"
#include "engine/embed/embed.h"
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

long minorFaults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

}  // namespace

int main(int, char** argv) {
  if (b::EnvString("QUORL_DUCKDB").empty()) ::setenv("QUORL_DUCKDB", QUORL_DUCKDB_PROGRAM, 1);
  const int rounds = int(b::EnvInt("BENCH_ARRIVAL_ROUNDS", 25));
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
  long embedFaults = 0;
  d::arrivalEmbedder = [&embedSecs, &embedFaults](std::string_view name) {
    d::Embedder e = d::embedderNamed(name);
    // It takes the texts as views and hands the vectors back in one block,
    // as an embedder that can does, in place of the real one.
    e.Batch = nullptr;
    e.Block = [&embedSecs, &embedFaults](std::span<const std::string_view> texts, quorl::embed::Vectors& out) -> b::Status {
      const auto t0 = bench::Clock::now();
      const long faults0 = minorFaults();
      // Numbers of the width real vectors have (about nine digits each).
      d::Vector v(384);
      for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(std::sin(double(i) + 0.5) / 20);
      for (size_t i = 0; i < texts.size(); ++i) out.push(v);
      embedSecs += bench::Seconds(bench::Clock::now() - t0);
      embedFaults += minorFaults() - faults0;
      return {};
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
  // The hook alone, on the rows such a put hands it.
  std::vector<docstore::DeltaRow> rows;
  for (const auto& doc : docs(-2)) rows.push_back({doc["_id"].get<std::string>(), 1, false, doc.dump(), "", ""});
  // The bound: the same numbers formatted on the same threads, with
  // nothing else of the hook's, best of both writers and of the rounds:
  // the vectors in a block made afresh, as the embedder hands the hook,
  // each into a buffer reserved ahead.
  d::Vector v(384);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(std::sin(double(i) + 0.5) / 20);
  const size_t threads = d::hookThreads(1000);
  std::vector<std::string> out(1000);
  for (auto& o : out) o.reserve(quorl::embed::VectorJSONBound(v.size()));
  double source = 1e300, plain = 1e300, hook = 1e300, hookCpu = 1e300, ours = 1e300, toChars = 1e300;
  long hookFaults = LONG_MAX;
  // Each round times both sides, each right after a plain put, so that
  // neither meets a quieter stretch of a busy machine than the other.
  for (int i = 0; i < rounds; ++i) {
    embedSecs = 0;
    const double s = bench::Time([&] { put("mail", i); });
    source = std::min(source, s - embedSecs);
    plain = std::min(plain, bench::Time([&] { put("plain", i); }));
    embedSecs = 0;
    embedFaults = 0;
    // A put moves its rows into the hook, so their copy is made untimed;
    // the grown rows the hook returns are handed back to it as the store
    // does once it has written them, and freed, inside the timing.
    auto batch = rows;
    const double cpu0 = bench::CpuSeconds();
    const long faults0 = minorFaults();
    const double h = bench::Time([&] {
      auto grown = d::arrive(r, "mail", std::move(batch));
      docstore::ArrivalDone(grown);
    });
    hookFaults = std::min(hookFaults, minorFaults() - faults0 - embedFaults);
    hookCpu = std::min(hookCpu, bench::CpuSeconds() - cpu0 - embedSecs);
    hook = std::min(hook, h - embedSecs);

    // The vectors as the embedder hands them to the hook, in one block.
    auto fresh = [&v] {
      quorl::embed::Vectors b;
      for (int k = 0; k < 1000; ++k) b.push(v);
      return b;
    };
    auto vs = fresh();
    put("plain", rounds + i);
    ours = std::min(ours, bench::Time([&] {
      b::ParallelFor(1000, threads, [&](size_t k) {
        out[k].clear();
        quorl::embed::AppendVectorJSON(out[k], vs[k]);
      });
    }));
    vs = fresh();
    put("plain", 2 * rounds + i);
    toChars = std::min(toChars, bench::Time([&] {
      b::ParallelFor(1000, threads, [&](size_t k) {
        std::string& o = out[k];
        o.resize(o.capacity());
        char *p = o.data(), *end = p + o.size();
        *p++ = '[';
        for (size_t j = 0; j < vs[k].size(); ++j) {
          if (j) *p++ = ',';
          p = std::to_chars(p, end, static_cast<float>(vs[k][j])).ptr;
        }
        *p++ = ']';
        o.resize(size_t(p - o.data()));
      });
    }));
  }
  const double bound = std::min(ours, toChars);
  bench::MachineLine();
  // In microseconds: the hook's figure is a fraction of a millisecond.
  bench::Line("the arrival hook on 1,000 rows (embedder excluded)", hook * 1e6, "us",
              "formatting the same numbers on the same " + std::to_string(threads) + " threads", bound * 1e6,
              hook / bound, "<= 1.5");
  std::printf("  (the store's vector writer %.0f us, std::to_chars %.0f us)\n", ours * 1e6, toChars * 1e6);
  bench::Line("the arrival hook on 1,000 rows (embedder excluded)", hook * 1e6, "us",
              "a put of 1,000 documents into a collection no decision reads", plain * 1e6, hook / plain, "<= 0.3");
  bench::Line("processor time of the hook on 1,000 rows, every thread counted (embedder excluded)", hookCpu * 1e6,
              "us", "the plain put's wall time", plain * 1e6, hookCpu / plain, "none");
  // A page fault costs microseconds on some virtual machines: a hook that
  // has the system map its rows' memory afresh on every call shows here.
  std::printf("page faults during the hook on 1,000 rows, fewest of a round: %ld\n", hookFaults);
  bench::Line("put of 1,000 documents into a decision's source (embedder excluded; rows carry 384 numbers more)",
              source * 1e6, "us", "the same into a collection no decision reads", plain * 1e6, source / plain, "none");
  (void)r.Close();
  return bench::AgainOnFourCores(argv, 0);
}
