// A fresh node converging over the secure wire on loopback, beside
// Ed25519 verification of the same ops on every core, measured just before
// and just after it: every op a node takes from a peer is verified once,
// and the store verifies on every core, so no converge can take less. The
// figure is the converge's rate as a fraction of that bound's (goal: at
// least half, as for the ingest of the same ops).
//
// A serving node holds signed ops of three authors (file adds in txns, meta
// and tag writes); it grows to 25,000 and 200,000 ops (the two sizes the
// per-op cost compares; a size between them only lengthened the run), and
// at each size a fresh node that knows it (secure wire, node id pinned)
// converges with it: rounds of one 8 MiB batch each until nothing moves.
// The fresh node holds one op of its own, so that it replays the ops
// instead of starting from a snapshot. Each size prints its time beside the
// verification time of the same ops; the last line compares the cost per
// op at the largest size with that at the smallest. The snapshot start of
// an empty node is timed at the middle size (the smaller of two) for
// comparison. Set BENCH_SYNC_SIZES (comma-separated op counts) to change
// the sizes.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "engine/json/json.h"
#include "engine/peersync/peersync.h"
#include "engine/repo/repo.h"
#include "engine/sync/sync.h"

namespace b = quorl::base;
namespace ops = quorl::ops;
namespace repo = quorl::repo;
namespace qsync = quorl::sync;
namespace peersync = quorl::peersync;

namespace {

std::shared_ptr<repo::Repo> newStore(const std::string& dir, const std::string& name) {
  std::filesystem::create_directories(dir);
  auto r = repo::Repo::Init(dir, "bench", name);
  if (!r) {
    std::fprintf(stderr, "init %s: %s\n", name.c_str(), r.error().Message().c_str());
    return nullptr;
  }
  return *r;
}

void know(repo::Repo& r, const repo::Repo& server, int port) {
  repo::PeerInfo p;
  p.NodeID = server.Config.NodeID;
  p.Host = "127.0.0.1";
  p.Port = port;
  p.WireTls = 1;
  (void)r.RememberPeer(p);
}

std::vector<int64_t> sizes() {
  std::vector<int64_t> out;
  std::stringstream in(b::EnvString("BENCH_SYNC_SIZES", "25000,200000"));
  for (std::string part; std::getline(in, part, ',');)
    if (int64_t n = std::atoll(part.c_str()); n > 0) out.push_back(n);
  std::sort(out.begin(), out.end());
  return out;
}

int run(const std::string& root) {
  const std::vector<int64_t> counts = sizes();
  if (counts.empty()) return 1;
  std::vector<ops::Op> list;
  std::printf("signed %lld ops in %.2f s\n", static_cast<long long>(counts.back()),
              bench::Time([&] { list = bench::SignedOps(counts.back()); }));

  auto a = newStore(root + "/serving", "serving");
  if (!a) return 1;
  qsync::Server srv;
  srv.Library = a->Config.Library;
  srv.Identity.NodeID = a->Config.NodeID;
  srv.Identity.NodeName = a->Config.NodeName;
  srv.Local = qsync::WrapPeer(repo::Peer{a});
  srv.PrivSeed = b::HexDecode(a->Config.PrivateKey).value();
  srv.Pub = b::HexDecode(a->Config.PublicKey).value();
  if (auto st = srv.Listen(); !st) {
    std::fprintf(stderr, "listen: %s\n", st.error().Message().c_str());
    return 1;
  }
  b::Task serving([&] { (void)srv.Serve(); });
  struct Stop {
    qsync::Server& srv;
    b::Task& t;
    ~Stop() {
      srv.Close();
      t.Join();
    }
  } stop{srv, serving};

  size_t held = 0;
  std::vector<double> perOp, boundPerOp;
  for (size_t k = 0; k < counts.size(); ++k) {
    const size_t n = static_cast<size_t>(counts[k]);
    // The serving node grows to n ops.
    for (; held < n; held = std::min(n, held + 2000)) {
      std::vector<ops::Op> part(list.begin() + std::ptrdiff_t(held),
                                list.begin() + std::ptrdiff_t(std::min(n, held + 2000)));
      if (auto res = a->IngestOps(part); res.Err) {
        std::fprintf(stderr, "ingest: %s\n", res.Err.Message().c_str());
        return 1;
      }
    }

    auto fresh = newStore(root + "/fresh" + std::to_string(n), "fresh");
    if (!fresh) return 1;
    (void)fresh->AppendOp("meta_set", {{"hash", bench::HashOf(-1)}, {"key", "k"}, {"value", "v"}});
    know(*fresh, *a, srv.Port);

    const double before = bench::ParallelVerifySeconds(list, n);
    peersync::Result res;
    b::Error err;
    bench::Busy busy;
    const double cpu0 = bench::CpuSeconds();
    const double syncSecs = bench::Time([&] { std::tie(res, err) = peersync::Converge(fresh, "127.0.0.1", srv.Port); });
    const double syncCpu = bench::CpuSeconds() - cpu0;
    const std::string used = busy.Text();
    const double after = bench::ParallelVerifySeconds(list, n);
    if (err || !res.Converged || !res.Secured || res.Received < int64_t(n) || before < 0 || after < 0) {
      std::fprintf(stderr, "converge of %zu: %s (converged %d, secured %d, received %lld)\n", n,
                   err ? err.Message().c_str() : "no error", res.Converged, res.Secured,
                   static_cast<long long>(res.Received));
      return 1;
    }
    const double bound = std::min(before, after);
    // The earlier fresh nodes' own ops come along: they reached the server.
    bench::Line("fresh node converging " + std::to_string(res.Received) + " ops in " + std::to_string(res.Rounds) + " round(s)",
                syncSecs, "s", bench::Text("ed25519 verification of the same ops on every core (%d)", bench::UsableCores()),
                bound, bound / syncSecs, ">= 0.5");
    std::printf("  (verification on every core before and after: %.2f s, %.2f s; processor time of the converge, both "
                "nodes: %.2f s, %.2fx the bound's wall time; load average %s)\n",
                before, after, syncCpu, syncCpu / bound, bench::LoadAverage().c_str());
    std::printf("  the converge (both nodes) %s\n", used.c_str());
    // Where the converge's time goes, each part timed alone after it over
    // the same ops: the serving node's read of them with their JSON list,
    // and the fresh node's decoding of that list and its ingest in the same
    // batches into a store of its own. The fresh node stores each batch
    // while the next round reads, sends and decodes the next, so the parts
    // may sum to more than the converge took: what is left beside them is
    // the wire and the rounds' waits, or, below zero, how much ran beside
    // the ingest.
    {
      std::vector<ops::Op> served;
      std::string wire;
      const double readSecs = bench::Time([&] {
        auto got = a->OpsSince({});
        if (got) served = std::move(*got);
        wire = ops::ListToJSON(served);
      });
      size_t decoded = 0;
      const double decodeSecs = bench::Time([&] {
        auto back = ops::ListFromJSON(wire);
        if (back) decoded = back->size();
      });
      wire.clear();
      std::vector<ops::Op> mine(list.begin(), list.begin() + std::ptrdiff_t(n));
      const std::vector<size_t> cuts = bench::SyncBatchCuts(mine);
      auto alone = newStore(root + "/alone" + std::to_string(n), "alone");
      if (!alone) return 1;
      int64_t took = 0;
      const double ingestSecs = bench::Time([&] {
        for (size_t c = 0; c + 1 < cuts.size(); ++c) {
          std::vector<ops::Op> part(mine.begin() + std::ptrdiff_t(cuts[c]), mine.begin() + std::ptrdiff_t(cuts[c + 1]));
          took += alone->IngestOps(part).Added;
        }
      });
      alone->Close();
      std::filesystem::remove_all(root + "/alone" + std::to_string(n));
      if (decoded != served.size() || took != int64_t(n)) {
        std::fprintf(stderr, "converge parts of %zu: %zu of %zu decoded, %lld ingested\n", n, decoded, served.size(),
                     static_cast<long long>(took));
        return 1;
      }
      const double rest = syncSecs - readSecs - decodeSecs - ingestSecs;
      std::printf("  where it goes, each part alone over the same ops: the serving read and its JSON %.2f s (%.2f), "
                  "decoding it %.2f s (%.2f), the ingest in the same batches into a fresh store %.2f s (%.2f, "
                  "%.2f of verification on every core); %s %.2f s (%.2f)\n",
                  readSecs, readSecs / syncSecs, decodeSecs, decodeSecs / syncSecs, ingestSecs, ingestSecs / syncSecs,
                  bound / ingestSecs,
                  rest >= 0 ? "the rest, the wire and the rounds' waits," : "run beside the ingest, at least",
                  std::abs(rest), std::abs(rest) / syncSecs);
    }
    perOp.push_back(syncSecs / double(n));
    boundPerOp.push_back(bound / double(n));
    fresh->Close();

    if (k == (counts.size() - 1) / 2) {
      // An empty member starts from the snapshot instead.
      auto empty = newStore(root + "/empty", "empty");
      if (!empty) return 1;
      know(*empty, *a, srv.Port);
      peersync::Result snap;
      const double snapSecs = bench::Time([&] { std::tie(snap, err) = peersync::Converge(empty, "127.0.0.1", srv.Port); });
      if (err) {
        std::fprintf(stderr, "snapshot start: %s\n", err.Message().c_str());
        return 1;
      }
      std::printf("empty member from the snapshot of %zu ops: %.2f s in %lld round(s)\n", n, snapSecs,
                  static_cast<long long>(snap.Rounds));
      empty->Close();
    }
  }
  if (counts.size() > 1) {
    // The verification cost per op is the same at every size, so the
    // scaling of the converge itself is compared against its bound's.
    const double grow = perOp.back() / perOp.front(), boundGrow = boundPerOp.back() / boundPerOp.front();
    std::printf(
        "converge cost per op at %lld vs %lld ops: %.1f vs %.1f us | bound (verification per op): %.1f vs %.1f us | "
        "ratio %.2f, bound's %.2f (goal %s)\n",
        static_cast<long long>(counts.back()), static_cast<long long>(counts.front()), perOp.back() * 1e6,
        perOp.front() * 1e6, boundPerOp.back() * 1e6, boundPerOp.front() * 1e6, grow, boundGrow,
        bench::GoalText(grow, "<= 1.2").c_str());
    bench::Record("converge cost per op, largest over smallest", bench::Text("%.2f", grow),
                  bench::Text("the bound's %.2f", boundGrow), grow, "<= 1.2");
  }
  return 0;
}

}  // namespace

int main(int, char** argv) {
  int rc = 0;
  {
    bench::Scratch scratch("sync");
    if (!scratch.ok()) return 1;
    rc = run(scratch.dir);
  }
  return rc != 0 ? rc : bench::AgainOnFourCores(argv);
}
