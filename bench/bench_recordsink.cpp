// The record-batch sink: 500,000 small records landed in a table in
// batches of 10,000, beside DuckDB's own read_json_auto -> Parquet of the
// same records in the same batches (the conversion every table batch needs,
// one program start per batch, nothing else).
//
// The sink adds, per batch: the JSON lines, the new file's row count,
// schema and statistics (read in the conversion's own run), the offsets
// document and the catalogue commit; the group's offsets are read by a
// DuckDB run only when the sink does not know them from its own commits. A last line gives the peer for all the
// records in one run, which bounds what batching costs. BENCH_SINK_RECORDS
// and BENCH_SINK_BATCH change the sizes.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "engine/ingest/ingest.h"
#include "engine/lake/duck.h"
#include "engine/lake/stores.h"
#include "engine/repo/repo.h"

namespace b = quorl::base;
namespace ingest = quorl::ingest;
namespace lake = quorl::lake;
namespace repo = quorl::repo;

namespace {

// Record i: partition i % 4, offset i / 4, a small document.
ingest::IngestRecord Record(int64_t i) {
  ingest::IngestRecord r;
  r.Partition = int32_t(i % 4);
  r.Offset = i / 4;
  r.Timestamp = 1700000000000 + i;
  r.Doc = nlohmann::json{{"id", i}, {"user", "user" + std::to_string(i % 5000)}, {"score", double(i % 1000) / 8}};
  return r;
}

// The JSON lines the sink writes for the records, meta columns included.
std::string Lines(const std::vector<ingest::IngestRecord>& recs) {
  std::string out;
  for (const auto& r : recs) {
    nlohmann::json d = r.Doc;
    d["_kafka_topic"] = "events";
    d["_kafka_partition"] = r.Partition;
    d["_kafka_offset"] = r.Offset;
    d["_kafka_ts"] = r.Timestamp;
    out += d.dump() + "\n";
  }
  return out;
}

}  // namespace

int main(int, char** argv) {
  const int64_t total = b::EnvInt("BENCH_SINK_RECORDS", 500000);
  const int64_t batch = b::EnvInt("BENCH_SINK_BATCH", 10000);
  if (const char* env = std::getenv("QUORL_DUCKDB"); !env || !*env) ::setenv("QUORL_DUCKDB", QUORL_DUCKDB_PROGRAM, 1);
  const std::string program = lake::DuckdbBinary();
  bench::Scratch scratch("recordsink");
  if (!scratch.ok()) return 1;
  auto opened = repo::Repo::Init(scratch.dir + "/lib", "bench", "bench");
  if (!opened) {
    std::fprintf(stderr, "init: %s\n", opened.error().Message().c_str());
    return 1;
  }
  repo::Repo& r = **opened;

  std::vector<ingest::IngestRequest> batches;
  for (int64_t at = 0; at < total; at += batch) {
    ingest::IngestRequest q;
    q.Group = "bench";
    q.Topic = "events";
    q.Target = "events";
    for (int64_t i = at; i < std::min(total, at + batch); ++i) q.Records.push_back(Record(i));
    batches.push_back(std::move(q));
  }

  // The peer's inputs: the same lines, one file per batch, and all in one.
  std::vector<std::string> files;
  std::ofstream all(scratch.dir + "/all.ndjson");
  for (size_t i = 0; i < batches.size(); ++i) {
    const std::string text = Lines(batches[i].Records);
    files.push_back(scratch.dir + "/b" + std::to_string(i) + ".ndjson");
    std::ofstream(files.back()) << text;
    all << text;
  }
  all.close();
  auto convert = [&](const std::string& in, const std::string& out) {
    auto run = lake::runDuckTimed(program, {},
                                  "COPY (SELECT * FROM read_json_auto(" + lake::quoteLiteral(in) + ")) TO " +
                                      lake::quoteLiteral(out) + " (FORMAT parquet, COMPRESSION snappy)",
                                  false, b::Duration::zero());
    if (!run) {
      std::fprintf(stderr, "duckdb: %s\n", run.error().Message().c_str());
      std::exit(1);
    }
  };
  auto peerBatches = [&] {
    return bench::Time([&] {
      for (size_t i = 0; i < files.size(); ++i) convert(files[i], files[i] + ".parquet");
    });
  };

  const double peerBefore = peerBatches();
  int64_t rows = 0;
  bench::Busy busy;
  const double sink = bench::Time([&] {
    for (const auto& q : batches) {
      auto res = ingest::Ingest(r, q);
      if (!res || !res->Applied) {
        std::fprintf(stderr, "ingest: %s\n", res ? "not applied" : res.error().Message().c_str());
        std::exit(1);
      }
      rows += res->Rows;
    }
  });
  const std::string used = busy.Text();
  const double peer = std::min(peerBefore, peerBatches());
  if (rows != total) {
    std::fprintf(stderr, "ingest: %lld rows landed, %lld sent\n", static_cast<long long>(rows),
                 static_cast<long long>(total));
    return 1;
  }
  const double once = bench::Time([&] { convert(scratch.dir + "/all.ndjson", scratch.dir + "/all.parquet"); });

  bench::Line(b::Sprintf("sink: %d records in batches of %d (%.0f records/s)", total, batch, double(total) / sink),
              sink, "s", "DuckDB read_json_auto -> Parquet, same batches", peer, sink / peer, "<= 1.5");
  std::printf("  the sink %s (%d cores)\n", used.c_str(), bench::Cores());
  std::printf("DuckDB read_json_auto -> Parquet of all %lld records in one run: %.2f s\n",
              static_cast<long long>(total), once);
  std::fflush(stdout);
  return bench::AgainOnFourCores(argv);
}
