// Converging sync over the secure wire on loopback beside the Ed25519
// verification rate of this machine, which bounds it: every op a node takes
// from a peer is verified once.
//
// A serving node holds 100,000 signed ops of three authors (file adds in
// txns, meta and tag writes). A fresh node that knows it (secure wire,
// node id pinned) converges with it: rounds of one 8 MiB batch each until
// nothing moves. The fresh node holds one op of its own so that it replays
// the ops instead of starting from a snapshot; the snapshot start is timed
// on a second, empty node for comparison. Set BENCH_SYNC_OPS to change the
// count.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/json/json.h"
#include "engine/keys/keys.h"
#include "engine/ops/ops.h"
#include "engine/peersync/peersync.h"
#include "engine/repo/repo.h"
#include "engine/sync/sync.h"

namespace b = quorl::base;
namespace keys = quorl::keys;
namespace ops = quorl::ops;
namespace repo = quorl::repo;
namespace qsync = quorl::sync;
namespace peersync = quorl::peersync;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Author {
  b::Bytes seed;
  std::string pub, id;
};

Author makeAuthor() {
  Author a;
  a.seed = b::RandomBytes(32);
  auto kp = keys::KeypairFromSeed(a.seed).value();
  a.pub = b::HexEncode(kp.pub);
  a.id = keys::Fingerprint(kp.pub);
  return a;
}

ops::Op sign(const Author& a, int64_t seq, int64_t ts, std::string type, std::string body) {
  ops::Op op{a.id, seq, ts, std::move(type), std::move(body), "", a.pub};
  op.Sig = b::HexEncode(keys::SignOp(a.seed, keys::OpPayload(op.NodeID, op.Seq, op.TS, op.Type, op.Body)).value());
  return op;
}

std::string hashOf(int64_t n) { return b::Sha256Hex(std::to_string(n)); }

ops::Op makeOp(const std::vector<Author>& authors, int64_t i) {
  const Author& a = authors[static_cast<size_t>(i % 3)];
  const int64_t seq = i / 3 + 1, ts = 1700000000000 + i;
  const std::string h = hashOf(i / 4);
  switch (i % 4) {
    case 0:
      return sign(a, seq, ts, "txn",
                  R"({"ops":[{"body":{"hash":")" + h + R"(","length":4096,"mime":"text/plain","name":"entry-)" +
                      std::to_string(i) + R"(.txt","piece_length":1048576},"type":"file_add"},)"
                      R"({"body":{"hash":")" + h + R"(","tag":"vault"},"type":"tag_add"}]})");
    case 1:
      return sign(a, seq, ts, "meta_set", R"({"hash":")" + h + R"(","key":"owner","value":"n)" + std::to_string(i % 7) + "\"}");
    case 2: return sign(a, seq, ts, "tag_add", R"({"hash":")" + h + R"(","tag":"t)" + std::to_string(i % 5) + "\"}");
    default: return sign(a, seq, ts, "meta_set", R"({"hash":")" + h + R"(","key":"size","value":)" + std::to_string(i) + "}");
  }
}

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

int run(const std::string& root, int64_t total) {
  std::vector<Author> authors = {makeAuthor(), makeAuthor(), makeAuthor()};
  std::vector<ops::Op> list(static_cast<size_t>(total));
  auto t0 = Clock::now();
  const unsigned workers = std::max(1u, std::min(4u, std::thread::hardware_concurrency() / 2));
  {
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w)
      pool.emplace_back([&, w] {
        for (int64_t i = w; i < total; i += workers) list[static_cast<size_t>(i)] = makeOp(authors, i);
      });
    for (auto& t : pool) t.join();
  }
  std::printf("signed %lld ops in %.2f s\n", static_cast<long long>(total), seconds(Clock::now() - t0));

  // The bound: verifying the same ops one after another, nothing else.
  int64_t ok = 0;
  t0 = Clock::now();
  for (const auto& op : list) ok += ops::Valid(op);
  const double verifySecs = seconds(Clock::now() - t0);
  if (ok != total) {
    std::fprintf(stderr, "only %lld of %lld ops verified\n", static_cast<long long>(ok), static_cast<long long>(total));
    return 1;
  }

  auto a = newStore(root + "/a", "a");
  auto fresh = newStore(root + "/b", "b");
  auto empty = newStore(root + "/c", "c");
  if (!a || !fresh || !empty) return 1;
  t0 = Clock::now();
  for (size_t at = 0; at < list.size(); at += 2000) {
    std::vector<ops::Op> part(list.begin() + static_cast<std::ptrdiff_t>(at),
                              list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), at + 2000)));
    if (auto res = a->IngestOps(part); res.Err) {
      std::fprintf(stderr, "ingest: %s\n", res.Err.Message().c_str());
      return 1;
    }
  }
  std::printf("serving node filled in %.2f s\n", seconds(Clock::now() - t0));
  list.clear();
  list.shrink_to_fit();

  qsync::Server srv;
  srv.Library = a->Config.Library;
  srv.Identity = {a->Config.NodeID, a->Config.NodeName, "", false, ""};
  srv.Local = qsync::WrapPeer(repo::Peer{a});
  srv.PrivSeed = b::HexDecode(a->Config.PrivateKey).value();
  srv.Pub = b::HexDecode(a->Config.PublicKey).value();
  if (auto st = srv.Listen(); !st) {
    std::fprintf(stderr, "listen: %s\n", st.error().Message().c_str());
    return 1;
  }
  b::Task serving([&] { (void)srv.Serve(); });

  // A fresh member with one op of its own replays every op.
  (void)fresh->AppendOp("meta_set", {{"hash", hashOf(-1)}, {"key", "k"}, {"value", "v"}});
  know(*fresh, *a, srv.Port);
  t0 = Clock::now();
  auto [res, err] = peersync::Converge(fresh, "127.0.0.1", srv.Port);
  const double syncSecs = seconds(Clock::now() - t0);
  int rc = 0;
  if (err || !res.Converged || !res.Secured) {
    std::fprintf(stderr, "converge: %s (converged %d, secured %d)\n", err ? err.Message().c_str() : "no error",
                 res.Converged, res.Secured);
    rc = 1;
  }

  // An empty member starts from the snapshot instead.
  know(*empty, *a, srv.Port);
  t0 = Clock::now();
  auto [snapRes, snapErr] = peersync::Converge(empty, "127.0.0.1", srv.Port);
  const double snapSecs = seconds(Clock::now() - t0);
  if (snapErr) {
    std::fprintf(stderr, "snapshot start: %s\n", snapErr.Message().c_str());
    rc = 1;
  }
  srv.Close();
  serving.Join();

  const double n = static_cast<double>(total);
  std::printf("ed25519 verifications: %.2f s for %lld (%.0f per second)\n", verifySecs,
              static_cast<long long>(total), n / verifySecs);
  std::printf("converge over the secure wire: %.2f s for %lld ops in %lld round(s) (%.0f ops per second)\n", syncSecs,
              static_cast<long long>(res.Received), static_cast<long long>(res.Rounds),
              static_cast<double>(res.Received) / syncSecs);
  std::printf("converge reaches %.0f%% of the verification bound\n", 100.0 * verifySecs / syncSecs);
  std::printf("empty member from the snapshot: %.2f s (%lld round(s))\n", snapSecs,
              static_cast<long long>(snapRes.Rounds));
  return rc;
}

}  // namespace

int main() {
  const int64_t total = b::EnvInt("BENCH_SYNC_OPS", 100000);
  char tmpl[] = "/tmp/bench-sync-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  int rc = run(root, total);
  std::filesystem::remove_all(root);
  return rc;
}
