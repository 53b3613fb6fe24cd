// Mechanism shared by the sink's files and its tests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ingest/ingest.h"
#include "engine/lake/tables.h"

namespace quorl::ingest {

// The meta columns every table row carries, with their types.
inline const std::vector<repo::SchemaCol>& kafkaMetaCols() {
  static const std::vector<repo::SchemaCol> cols = {{"_kafka_topic", "VARCHAR"},
                                                    {"_kafka_partition", "BIGINT"},
                                                    {"_kafka_offset", "BIGINT"},
                                                    {"_kafka_ts", "BIGINT"}};
  return cols;
}

// The commit the sink makes; r.CommitTables unless replaced. Tests inject
// stale bases through it; set it before any Ingest runs.
using CommitFn =
    std::function<base::Result<std::vector<repo::TableResult>>(repo::Repo&, const std::vector<repo::TableEntry>&)>;
extern CommitFn commitTablesFn;

// Ingest without the process-wide lock: what a second writer does (tests).
base::Result<IngestResult> ingestLocked(repo::Repo& r, const IngestRequest& req);

// DecodeRequest with the body limit given (tests).
base::Result<IngestRequest> decodeRequestWithin(std::string_view body, size_t limit);

// A number truncated toward zero, an integer as it is, or a text that
// parses whole as a base-10 64-bit integer; none otherwise.
std::optional<int64_t> numField(const nlohmann::json& v);
// Unix ms, strictly increasing within the process.
int64_t nextIngestTs();

// The document id a JSON value gives: a text as it is; a number as the
// shortest decimal that reads back to the same double, in exponent form
// ("1.234567e+06") when its decimal exponent is below -4 or at least 6; an
// integer that a double cannot hold exactly in full. None for other values.
std::optional<std::string> idText(const nlohmann::json& v);

// The records as the conversion's JSON lines: each document (an empty one
// for a record that is not an object) with "_kafka_topic",
// "_kafka_partition", "_kafka_offset" and "_kafka_ts" (the record's, else
// `batchMs`) added where it lacks them, as dump() writes it, invalid UTF-8
// replaced.
std::string recordLines(const std::vector<const IngestRecord*>& recs, const std::string& topic, int64_t batchMs);

// Whether a declared column type is plain: letters, digits, "_", spaces,
// commas, and balanced parentheses and square brackets.
bool plainType(std::string_view type);
// The select list of the Parquet conversion: each column TRY_CAST to its
// type, each meta column missing from them read from the row (alias j),
// sorted by text and joined with ", "; "*" without columns.
std::string selectList(const std::vector<repo::SchemaCol>& cols);
// Converts the JSON lines at `ndjson` to Snappy Parquet at `parquet` with
// one DuckDB run: the declared columns, else the table's schema, else what
// DuckDB infers. A declared type that is not plain fails before DuckDB runs.
base::Status writeParquetTo(repo::Repo& r, const std::string& ndjson, const std::string& parquet,
                            std::string_view table, const std::vector<repo::SchemaCol>& declared);

// writeParquetTo then lake::PrepareAppend, in one start of the DuckDB
// program when all goes well (the conversion's run reads the new file's
// rows, schema and statistics too); a failure is taken again step by step,
// so that its error is the failing step's.
base::Result<lake::AppendEntry> convertAndAppend(repo::Repo& r, const std::string& ndjson, const std::string& parquet,
                                                 const IngestRequest& req);

// Removes its files when it goes.
struct TempFiles {
  std::vector<std::string> Paths;
  TempFiles() = default;
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  ~TempFiles();
};

// A prepared data entry and its row count; no entry for a collection batch
// without documents. `Files` holds what the entry's PreBlobs name until the
// Prepared goes.
struct Prepared {
  std::optional<repo::TableEntry> Entry;
  int64_t Rows = 0;
  std::shared_ptr<TempFiles> Files{};
};
// The records as one new member of the table (temporary files in the
// process's private temporary folder, removed on every way out; the
// Parquet file, which the entry's commit places, when the Prepared goes).
base::Result<Prepared> prepareIngestTable(repo::Repo& r, const std::vector<const IngestRecord*>& recs,
                                          const IngestRequest& req);
// The records' documents as one delta member of the collection.
base::Result<Prepared> prepareIngestCollection(repo::Repo& r, const std::vector<const IngestRecord*>& recs,
                                               const IngestRequest& req);

}  // namespace quorl::ingest
