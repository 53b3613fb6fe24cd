// The record-batch ingest sink: batches of records from a partitioned log
// (consumer group, topic, partition, offset, as a Kafka consumer delivers
// them) land in the lake at most once per offset.
//
// Flow of one batch (Ingest): read the group's stored next offsets from the
// collection "_kafka_offsets" (one document per group, topic and partition,
// "_id" "<group>:<topic>:<partition>"); skip every record below its
// partition's next offset; turn the rest into data, either one new Parquet
// member of a table (the records as JSON lines with the "_kafka_*" columns
// added, converted by the DuckDB program, then lake::PrepareAppend) or one
// delta member of a collection (docstore::PrepareDocs, one document per
// id); then commit the data entry and the advanced offsets entry in one
// CommitTables call, so that both become visible together or not at all. A
// commit that lost a race to another writer (repo::ErrStaleBase) is rebuilt
// on the new heads: the offsets are read again and the batch filtered again,
// so a record another writer landed meanwhile is not landed twice and no
// offset moves backwards; at most kStaleRetries rebuilds.
//
// Files: ingest.cpp (Ingest, offsets, collection batches), table.cpp (table
// batches: the JSON lines and the Parquet conversion), request.cpp (the
// request and result JSON). internal.h holds what they and the tests share.
//
// Threads: every function may be called from any thread. One Ingest runs at
// a time in the process (a process-wide lock held from reading the offsets
// to the last commit); writers in other processes and on other nodes are
// caught by the guarded commits.
//
// This header carries decoded documents and so includes nlohmann-json; it is
// meant for the few files that call the sink.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base.h"
#include "engine/repo/repo.h"

namespace quorl::ingest {

// The largest request body the sink's JSON decoder accepts (256 MiB).
inline constexpr size_t kMaxRequestBody = size_t(256) << 20;
// Rebuilds after a stale base, beyond the first commit (6 commits in all).
inline constexpr int kStaleRetries = 5;
// The collection that keeps the next offsets.
inline constexpr std::string_view kOffsetsCollection = "_kafka_offsets";

// One record of a batch.
struct IngestRecord {
  int32_t Partition = 0;  // "partition"
  int64_t Offset = 0;     // "offset"
  int64_t Timestamp = 0;  // "timestamp": Unix ms; 0 (left out): the batch's time
  nlohmann::json Doc;     // "doc": a JSON object; null when the record has none
};

// One batch.
struct IngestRequest {
  std::string Group;                    // "group", required
  std::string Topic;                    // "topic", required; no ":" (it would make offset keys ambiguous)
  std::string Target;                   // "target", required: table or collection name
  std::string Mode;                     // "mode": "table" or "collection"; empty: "table"
  std::string IDField;                  // "idField": empty means "id"
  std::vector<repo::SchemaCol> Schema;  // "schema": declared columns of a table batch
  std::vector<IngestRecord> Records;    // "records"
};

// The first offset of one partition not yet landed. JSON keys "Topic",
// "Partition", "Next".
struct PartitionOffset {
  std::string Topic;
  int32_t Partition = 0;
  int64_t Next = 0;
  bool operator==(const PartitionOffset&) const = default;
};

struct IngestResult {
  int64_t Rows = 0;      // "rows": Parquet rows of a table batch, distinct documents of a collection batch
  int64_t Records = 0;   // "records": records accepted
  int64_t Skipped = 0;   // "skipped": records below their partition's next offset
  bool Applied = false;  // "applied": the commit succeeded
  // "offsets": every partition of the topic with a stored or new next
  // offset, by partition.
  std::vector<PartitionOffset> Offsets;
};

// Lands one batch, at most once per (group, topic, partition, offset).
// Records below their partition's stored next offset are skipped; with none
// accepted nothing is committed and Applied is false. Errors, checked in
// this order before anything is read: "group is required", "topic is
// required", "target is required", "mode must be %q or %q, got %q",
// "target %q is reserved: only %s writes it" (a collection another
// component owns, docstore::ReservedOwner), "topic
// %q contains \":\", which offset keys cannot carry", "table mode cannot
// append to the collection %s"; then "loading offsets: %v", the table or
// collection batch's errors (lake::PrepareAppend's, DuckDB's, "record at
// %s/%d/%d has no %q field and no _id to use as document id", a declared
// column's refused type), "preparing offsets: %v", "rebuilding after stale
// base: %v", "rebuilding offsets after stale base: %v", and the commit's
// error (wrapping repo::ErrStaleBase after the last rebuild). Any failure
// leaves tables and offsets as they were (a Parquet batch may stay in the
// blob store, or, when its conversion was taken again step by step, in the
// catalogue as a file of no table). Blocks while another Ingest of this
// process runs.
base::Result<IngestResult> Ingest(repo::Repo& r, const IngestRequest& req);

// "<group>:<topic>:<partition>", the "_id" of an offsets document.
std::string offsetKey(std::string_view group, std::string_view topic, int32_t partition);

// The stored next offsets of a group, keyed by offsetKey: every offsets
// document whose "_id" begins with "<group>:" and ends with ":<partition>"
// (a base-10 32-bit integer), the text between being the topic, whose
// "next" is a number or a decimal text, and whose "group", when it is a
// text, is the group. A missing collection gives an empty map. Errors: the
// document read's.
base::Result<std::map<std::string, PartitionOffset>> LoadOffsets(repo::Repo& r, std::string_view group);

// The next offsets of one topic's entries, by partition. Pure.
std::map<int32_t, int64_t> offsetsFor(std::string_view topic, const std::map<std::string, PartitionOffset>& offsets);

// Decodes a request body: at most kMaxRequestBody bytes of JSON in the
// shape of IngestRequest's keys. Errors: "request body is %d bytes, over the
// limit of %d bytes", "decoding ingest request: %v" (not JSON, a key of the
// wrong type, a number out of its range, a "doc" that is not an object).
base::Result<IngestRequest> DecodeRequest(std::string_view body);
// The result as JSON: {"rows","records","skipped","applied","offsets":
// [{"Topic","Partition","Next"}]}.
std::string ResultJSON(const IngestResult& res);
// PartitionOffset lists as JSON (the console's offsets answer).
std::string OffsetsJSON(const std::vector<PartitionOffset>& offsets);

}  // namespace quorl::ingest
