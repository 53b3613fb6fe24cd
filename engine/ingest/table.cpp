// Table batches: the accepted records as JSON lines with the meta columns,
// converted to one Snappy Parquet file by the DuckDB program, then appended
// as a new member of the table.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <span>

#include "engine/base/processors.h"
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

namespace {

// A text dump() writes as it is between quotes: printable ASCII without a
// quote or backslash, so nothing in it is escaped or replaced.
bool plainText(std::string_view s) {
  for (char c : s)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

// Writes one batch's share of the lines with its own serializer.
class lineWriter {
 public:
  explicit lineWriter(std::string& out)
      : out_(out),
        ser_(nlohmann::detail::output_adapter<char, std::string>(out), ' ', json::error_handler_t::replace) {}

  void name(std::string_view n) {
    if (plainText(n)) {
      out_ += '"';
      out_ += n;
      out_ += '"';
      return;
    }
    key_.assign(n);
    ser_.dump(json(key_), false, false, 0);
  }

  // The serializer's own text for every value, written here without it for
  // the plain ones it takes most of a batch's time to dispatch.
  void value(const json& v) {
    char buf[24];
    switch (v.type()) {
      case json::value_t::number_integer:
        out_.append(buf, std::to_chars(buf, buf + sizeof buf, v.get<int64_t>()).ptr);
        return;
      case json::value_t::number_unsigned:
        out_.append(buf, std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>()).ptr);
        return;
      case json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return;
      case json::value_t::null:
        out_ += "null";
        return;
      case json::value_t::string:
        if (const auto& t = v.get_ref<const std::string&>(); plainText(t)) {
          out_ += '"';
          out_ += t;
          out_ += '"';
          return;
        }
        break;
      default:
        break;
    }
    ser_.dump(v, false, false, 0);
  }

  void number(int64_t n) {
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
  }

  void text(std::string_view t) { out_ += t; }

 private:
  std::string& out_;
  nlohmann::detail::serializer<json> ser_;
  std::string key_;
};

// Records per share of the lines: enough text (some 100 kB) that a thread
// earns its start.
constexpr size_t kLinesChunk = 1024;

void writeLines(std::string& out, std::span<const IngestRecord* const> recs, std::string_view topicText,
                int64_t batchMs) {
  static const json emptyDoc = json::object();
  lineWriter w(out);
  // In the object's (sorted) order, so the meta members go where an insert
  // would have put them.
  static constexpr std::string_view metaNames[] = {"_kafka_offset", "_kafka_partition", "_kafka_topic", "_kafka_ts"};
  for (const IngestRecord* rec : recs) {
    const json& doc = rec->Doc.is_object() ? rec->Doc : emptyDoc;
    bool first = true;
    auto open = [&](std::string_view name) {
      w.text(first ? "{" : ",");
      first = false;
      w.name(name);
      w.text(":");
    };
    auto meta = [&](size_t i) {
      open(metaNames[i]);
      switch (i) {
        case 0: w.number(rec->Offset); break;
        case 1: w.number(rec->Partition); break;
        case 2: w.text(topicText); break;
        default: w.number(rec->Timestamp != 0 ? rec->Timestamp : batchMs); break;
      }
    };
    size_t next = 0;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      const std::string& name = it.key();
      for (; next < std::size(metaNames) && metaNames[next] < name; ++next) meta(next);
      if (next < std::size(metaNames) && metaNames[next] == name) ++next;  // the record's own value stays
      open(name);
      w.value(it.value());
    }
    for (; next < std::size(metaNames); ++next) meta(next);
    w.text("}\n");
  }
}

}  // namespace

std::string recordLines(const std::vector<const IngestRecord*>& recs, const std::string& topic, int64_t batchMs) {
  // The text is what dump() gives for the document with the meta columns
  // set where it lacks them, written straight from the record: a copy of
  // every document to add four members cost more than DuckDB's reading of
  // the lines. The lines come before DuckDB can start on them, so a large
  // batch is written in shares on several threads and joined in order.
  std::string topicText;
  {
    lineWriter w(topicText);
    w.value(json(topic));
  }
  const size_t chunks = (recs.size() + kLinesChunk - 1) / kLinesChunk;
  auto share = [&](size_t i) {
    return std::span<const IngestRecord* const>(recs).subspan(i * kLinesChunk,
                                                              std::min(kLinesChunk, recs.size() - i * kLinesChunk));
  };
  if (chunks <= 1) {
    std::string out;
    writeLines(out, recs, topicText, batchMs);
    return out;
  }
  std::vector<std::string> parts(chunks);
  b::ParallelFor(chunks, size_t(b::Processors()), [&](size_t i) { writeLines(parts[i], share(i), topicText, batchMs); });
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  std::string out;
  out.reserve(total);
  for (const auto& p : parts) out += p;
  return out;
}

namespace {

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
  TempFiles tmp;  // gone on the way out
  auto created = createNDJSON(*dir);
  if (!created) return b::Fail(created.error());
  auto [fd, ndjson] = *created;
  tmp.Paths.push_back(ndjson);
  const std::string lines = recordLines(recs, req.Topic, b::NowMillis());
  auto wrote = b::WriteAllFD(fd, lines);
  const int closed = ::close(fd);
  if (!wrote) return b::Fail(wrote.error());
  if (closed != 0) return b::Fail(b::SysError("close", ndjson, errno));

  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The base name is the catalogue name of the new member.
  const std::string parquet = *dir + "/" + b::Sprintf("ingest-%d.parquet", ns);
  // Kept with the entry, whose commit places it.
  auto member = std::make_shared<TempFiles>();
  member->Paths.push_back(parquet);
  auto app = convertAndAppend(r, ndjson, parquet, req);
  if (!app) return b::Fail(app.error());
  return Prepared{std::move(app->Entry), app->Rows, std::move(member)};
}

TempFiles::~TempFiles() {
  std::error_code ec;
  for (const auto& p : Paths) std::filesystem::remove(p, ec);
}

}  // namespace quorl::ingest
