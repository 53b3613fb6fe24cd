// Table batches: the accepted records as JSON lines with the meta columns,
// converted to one Snappy Parquet file by the DuckDB program, then appended
// as a new member of the table.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "engine/ingest/internal.h"
#include "engine/lake/catalog.h"
#include "engine/lake/duck.h"
#include "engine/lake/stores.h"

namespace quorl::ingest {

namespace b = quorl::base;
using nlohmann::json;

bool plainType(std::string_view type) {
  std::vector<char> open;
  for (char c : type) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ' ' || c == ',') continue;
    if (c == '(' || c == '[') {
      open.push_back(c);
      continue;
    }
    if (c == ')' || c == ']') {
      if (open.empty() || open.back() != (c == ')' ? '(' : '[')) return false;
      open.pop_back();
      continue;
    }
    return false;
  }
  return open.empty();
}

std::string selectList(const std::vector<repo::SchemaCol>& cols) {
  if (cols.empty()) return "*";
  std::vector<std::string> items;
  for (const auto& c : cols) {
    const std::string id = lake::quoteIdent(c.Name);
    items.push_back("TRY_CAST(" + id + " AS " + c.Type + ") AS " + id);
  }
  for (const auto& m : kafkaMetaCols()) {
    const bool declared =
        std::any_of(cols.begin(), cols.end(), [&](const repo::SchemaCol& c) { return c.Name == m.Name; });
    if (declared) continue;
    items.push_back("TRY_CAST(json_extract_string(to_json(j), '$." + m.Name + "') AS " + m.Type + ") AS " +
                    lake::quoteIdent(m.Name));
  }
  std::sort(items.begin(), items.end());
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

namespace {

// The conversion's COPY statement; a declared type that is not plain fails
// before DuckDB runs.
b::Result<std::string> copyStatement(repo::Repo& r, const std::string& ndjson, const std::string& parquet,
                                     std::string_view table, const std::vector<repo::SchemaCol>& declared) {
  const std::vector<repo::SchemaCol> cols = declared.empty() ? lake::TableSchema(r, table) : declared;
  // Types are written into the statement as they are: the declared ones
  // come from the sender, the table's from any node of the library.
  for (const auto& c : cols)
    if (!plainType(c.Type)) return b::Failf("column %q: type %q is not a plain type name", c.Name, c.Type);
  std::string from = "read_json_auto(" + lake::quoteLiteral(ndjson) + ")";
  if (!cols.empty()) {
    // A column no record of this batch carries is null, as a value that
    // does not convert is: without it the select would not bind and the
    // batch could never land.
    std::string nulls;
    for (const auto& c : cols)
      nulls += (nulls.empty() ? "" : ", ") + std::string("NULL AS ") + lake::quoteIdent(c.Name);
    from = "(SELECT * FROM " + from + " UNION ALL BY NAME SELECT " + nulls + " WHERE false)";
  }
  return "COPY (SELECT " + selectList(cols) + " FROM " + from + " AS j) TO " + lake::quoteLiteral(parquet) +
         " (FORMAT parquet, COMPRESSION snappy)";
}

}  // namespace

base::Status writeParquetTo(repo::Repo& r, const std::string& ndjson, const std::string& parquet,
                            std::string_view table, const std::vector<repo::SchemaCol>& declared) {
  auto stmt = copyStatement(r, ndjson, parquet, table, declared);
  if (!stmt) return b::Fail(stmt.error());
  return lake::DuckRun(*stmt);
}

base::Result<lake::AppendEntry> convertAndAppend(repo::Repo& r, const std::string& ndjson, const std::string& parquet,
                                                 const IngestRequest& req) {
  const std::string table = lake::TableName(req.Target);
  const std::string program = lake::DuckdbBinary();
  auto stmt = copyStatement(r, ndjson, parquet, table, req.Schema);
  // The statement goes ahead of the facts query, where the runner's own
  // refusal of dot-command lines does not reach: refused here the same way.
  if (stmt && !program.empty() && lake::RefuseDotCommands(*stmt)) {
    // One start of the program converts the records and reads back the
    // file's row count, schema and statistics.
    if (auto facts = lake::writeAndDescribe(program, {*stmt + ";"}, parquet))
      return lake::PrepareAppendWith(r, req.Target, parquet, *facts);
  }
  // Any failure is taken again one step at a time, so that it reports
  // what failed in that step's own words.
  std::error_code ec;
  std::filesystem::remove(parquet, ec);
  if (auto st = writeParquetTo(r, ndjson, parquet, table, req.Schema); !st) return b::Fail(st.error());
  return lake::PrepareAppend(r, req.Target, parquet);
}

std::string recordLines(const std::vector<const IngestRecord*>& recs, const std::string& topic, int64_t batchMs) {
  // The text is what dump() gives for the document with the meta columns
  // set where it lacks them, written straight from the record: a copy of
  // every document to add four members cost more than DuckDB's reading of
  // the lines. Members are written in the object's (sorted) order, so the
  // meta members go where an insert would have put them.
  std::string out;
  auto adapter = nlohmann::detail::output_adapter<char, std::string>(out);
  nlohmann::detail::serializer<json> ser(adapter, ' ', json::error_handler_t::replace);
  static const json emptyDoc = json::object();
  const json topicValue = topic;
  std::string key;
  for (const IngestRecord* rec : recs) {
    const json& doc = rec->Doc.is_object() ? rec->Doc : emptyDoc;
    const std::pair<std::string_view, json> meta[] = {{"_kafka_offset", rec->Offset},
                                                      {"_kafka_partition", rec->Partition},
                                                      {"_kafka_topic", nullptr},
                                                      {"_kafka_ts", rec->Timestamp != 0 ? rec->Timestamp : batchMs}};
    bool first = true;
    auto member = [&](std::string_view name, const json& value) {
      out += first ? '{' : ',';
      first = false;
      key.assign(name);
      ser.dump(json(key), false, false, 0);
      out += ':';
      ser.dump(value, false, false, 0);
    };
    auto metaMember = [&](size_t i) { member(meta[i].first, i == 2 ? topicValue : meta[i].second); };
    size_t next = 0;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      const std::string& name = it.key();
      for (; next < std::size(meta) && meta[next].first < name; ++next) metaMember(next);
      if (next < std::size(meta) && meta[next].first == name) ++next;  // the record's own value stays
      member(name, it.value());
    }
    for (; next < std::size(meta); ++next) metaMember(next);
    out += "}\n";
  }
  return out;
}

namespace {

// Removes the batch's temporary files on every way out.
struct tempFiles {
  std::vector<std::string> paths;
  ~tempFiles() {
    std::error_code ec;
    for (const auto& p : paths) std::filesystem::remove(p, ec);
  }
};

// Creates "ingest-<random>.ndjson" in `dir`, new and private.
b::Result<std::pair<int, std::string>> createNDJSON(const std::string& dir) {
  for (int i = 0; i < 8; ++i) {
    std::string path = dir + "/ingest-" + b::RandomHex(8) + ".ndjson";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, path};
    if (errno != EEXIST) return b::Fail(b::SysError("open", path, errno));
  }
  return b::Failf("no free temporary name in %s", dir);
}

}  // namespace

base::Result<Prepared> prepareIngestTable(repo::Repo& r, const std::vector<const IngestRecord*>& recs,
                                          const IngestRequest& req) {
  // The private folder (0700) keeps other users of the machine from
  // planting or reading the batch's files under their predictable names.
  auto dir = lake::PrivateTempDir();
  if (!dir) return b::Fail(dir.error());
  tempFiles tmp;
  auto created = createNDJSON(*dir);
  if (!created) return b::Fail(created.error());
  auto [fd, ndjson] = *created;
  tmp.paths.push_back(ndjson);

  const std::string lines = recordLines(recs, req.Topic, b::NowMillis());
  auto wrote = b::WriteAllFD(fd, lines);
  const int closed = ::close(fd);
  if (!wrote) return b::Fail(wrote.error());
  if (closed != 0) return b::Fail(b::SysError("close", ndjson, errno));

  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The base name is the catalogue name of the new member.
  const std::string parquet = *dir + "/" + b::Sprintf("ingest-%d.parquet", ns);
  tmp.paths.push_back(parquet);
  auto app = convertAndAppend(r, ndjson, parquet, req);
  if (!app) return b::Fail(app.error());
  return Prepared{std::move(app->Entry), app->Rows};
}

}  // namespace quorl::ingest
