// Ingest throughput of the library store beside the Ed25519 verification
// rate of this machine, which bounds it: every ingested op is verified once.
//
// Builds 100,000 signed ops of three authors (file adds in txns, meta and
// tag writes), ingests them into a fresh store in sync-sized batches, and
// prints both rates. Set BENCH_INGEST_OPS to change the count.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/keys/keys.h"
#include "engine/ops/ops.h"
#include "engine/repo/repo.h"

namespace b = quorl::base;
namespace keys = quorl::keys;
namespace ops = quorl::ops;
namespace repo = quorl::repo;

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

// The i-th op: authors take turns; a quarter are file adds in a txn.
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

}  // namespace

int main() {
  const int64_t total = b::EnvInt("BENCH_INGEST_OPS", 100000);
  const size_t batch = 2000;  // about one sync batch of small ops

  std::vector<Author> authors = {makeAuthor(), makeAuthor(), makeAuthor()};
  // Signing is only the setup: spread it over a few threads.
  std::vector<ops::Op> list(static_cast<size_t>(total));
  auto t0 = Clock::now();
  const unsigned workers = std::max(1u, std::min(4u, std::thread::hardware_concurrency() / 2));
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w) {
    pool.emplace_back([&, w] {
      for (int64_t i = w; i < total; i += workers) list[static_cast<size_t>(i)] = makeOp(authors, i);
    });
  }
  for (auto& t : pool) t.join();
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
  const double verifyRate = static_cast<double>(total) / verifySecs;

  char tmpl[] = "/tmp/bench-ingest-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  int rc = 0;
  {
    auto r = repo::Repo::Init(dir, "bench", "bench");
    if (!r) {
      std::fprintf(stderr, "init: %s\n", r.error().Message().c_str());
      std::filesystem::remove_all(dir);
      return 1;
    }
    int64_t added = 0;
    t0 = Clock::now();
    for (size_t at = 0; at < list.size(); at += batch) {
      std::vector<ops::Op> part(list.begin() + static_cast<std::ptrdiff_t>(at),
                                list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), at + batch)));
      repo::IngestResult res = (*r)->IngestOps(part);
      if (res.Err) {
        std::fprintf(stderr, "ingest: %s\n", res.Err.Message().c_str());
        rc = 1;
        break;
      }
      added += res.Added;
    }
    const double ingestSecs = seconds(Clock::now() - t0);
    const double ingestRate = static_cast<double>(added) / ingestSecs;
    std::printf("ed25519 verifications: %.0f per second (%lld in %.2f s)\n", verifyRate, static_cast<long long>(total),
                verifySecs);
    std::printf("ops ingested:          %.0f per second (%lld in %.2f s, batches of %zu)\n", ingestRate,
                static_cast<long long>(added), ingestSecs, batch);
    std::printf("ingest reaches %.0f%% of the verification bound\n", 100.0 * ingestRate / verifyRate);
  }
  std::filesystem::remove_all(dir);
  return rc;
}
