// One batch from reading the offsets to the commit, the offsets documents,
// and collection batches.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <future>
#include <mutex>
#include <set>
#include <unordered_map>

#include "engine/docstore/docstore.h"
#include "engine/ingest/internal.h"
#include "engine/lake/catalog.h"
#include "engine/json/json.h"

namespace quorl::ingest {

namespace b = quorl::base;
using nlohmann::json;

CommitFn commitTablesFn = [](repo::Repo& r, const std::vector<repo::TableEntry>& entries) {
  return r.CommitTables(entries);
};

namespace {

std::mutex& ingestMu() {
  static auto* m = new std::mutex;
  return *m;
}

struct tsState {
  std::mutex mu;
  int64_t last = 0;
};
tsState& ingestTs() {
  static auto* s = new tsState;
  return *s;
}

bool parseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  const char* first = s.data();
  if (*first == '+') ++first;  // Go's ParseInt takes a leading "+"
  auto [p, ec] = std::from_chars(first, s.data() + s.size(), out, 10);
  return ec == std::errc() && p == s.data() + s.size() && first != s.data() + s.size();
}

}  // namespace

// ------------------------------------------------------------------ helpers

std::optional<int64_t> numField(const nlohmann::json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < -9.223372036854775808e18 || d >= 9.223372036854775808e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    int64_t n = 0;
    if (parseInt64(v.get_ref<const std::string&>(), n)) return n;
  }
  return std::nullopt;
}

int64_t nextIngestTs() {
  auto& s = ingestTs();
  std::lock_guard lk(s.mu);
  const int64_t now = b::NowMillis();
  s.last = now > s.last ? now : s.last + 1;
  return s.last;
}

namespace {

// The shortest decimal of a double, in the exponent rule of the ids.
std::string shortestDecimal(double d) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, p);  // "-1.234567e+06"
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) {
    std::string mant = digits.substr(0, 1);
    if (digits.size() > 1) mant += "." + digits.substr(1);
    const int ae = std::abs(exp);
    return sign + mant + "e" + (exp < 0 ? "-" : "+") + (ae < 10 ? "0" : "") + std::to_string(ae);
  }
  if (exp < 0) return sign + "0." + std::string(size_t(-exp - 1), '0') + digits;
  if (size_t(exp) + 1 >= digits.size()) return sign + digits + std::string(size_t(exp) + 1 - digits.size(), '0');
  return sign + digits.substr(0, size_t(exp) + 1) + "." + digits.substr(size_t(exp) + 1);
}

}  // namespace

std::optional<std::string> idText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) {
    // Two integers that one double stands for would share an id and
    // replace each other's documents: such an integer keeps all its digits.
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      const double d = double(u);
      if (d >= 18446744073709551616.0 || uint64_t(d) != u) return std::to_string(u);
      return shortestDecimal(d);
    }
    const int64_t n = v.get<int64_t>();
    const double d = double(n);
    if (d >= 9.223372036854775808e18 || int64_t(d) != n) return std::to_string(n);
    return shortestDecimal(d);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return shortestDecimal(d);
  }
  return std::nullopt;
}

std::string offsetKey(std::string_view group, std::string_view topic, int32_t partition) {
  return b::Sprintf("%s:%s:%d", group, topic, partition);
}

// ------------------------------------------------------------------ offsets

base::Result<std::map<std::string, PartitionOffset>> LoadOffsets(repo::Repo& r, std::string_view group) {
  std::map<std::string, PartitionOffset> out;
  auto found = docstore::docFindCore(r, kOffsetsCollection, json::object(), docstore::FindOpts{}, false);
  if (!found) {
    const std::string& msg = found.error().Message();
    if (msg.find("does not exist") != std::string::npos || msg.find("no such") != std::string::npos ||
        msg.find("not found") != std::string::npos)
      return out;
    return b::Fail(found.error());
  }
  const std::string prefix = std::string(group) + ":";
  for (const auto& text : found->Docs) {
    json doc = quorl::json::ParseOrDiscarded(text);
    if (doc.is_discarded() || !doc.is_object()) continue;
    auto id = doc.find("_id");
    if (id == doc.end() || !id->is_string()) continue;
    const std::string& key = id->get_ref<const std::string&>();
    if (!key.starts_with(prefix)) continue;
    // The key is cut by the group this call knows and the last ":", so a
    // group with ":" in its name reads back its own topics; a document
    // that says it belongs to another group (whose name begins with this
    // one and a ":") is not this group's.
    if (auto g = doc.find("group"); g != doc.end() && g->is_string() && g->get_ref<const std::string&>() != group)
      continue;
    const std::string rest = key.substr(prefix.size());
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos) continue;
    int64_t part = 0;
    if (!parseInt64(std::string_view(rest).substr(colon + 1), part) || part < INT32_MIN || part > INT32_MAX) continue;
    const std::string topic = rest.substr(0, colon);
    auto nx = doc.find("next");
    if (nx == doc.end()) continue;
    auto next = numField(*nx);
    if (!next) continue;
    out[offsetKey(group, topic, int32_t(part))] = PartitionOffset{topic, int32_t(part), *next};
  }
  return out;
}

std::map<int32_t, int64_t> offsetsFor(std::string_view topic, const std::map<std::string, PartitionOffset>& offsets) {
  std::map<int32_t, int64_t> out;
  for (const auto& [_, po] : offsets)
    if (po.Topic == topic) out[po.Partition] = po.Next;
  return out;
}

// -------------------------------------------------------- collection batches

base::Result<Prepared> prepareIngestCollection(repo::Repo& r, const std::vector<const IngestRecord*>& recs,
                                               const IngestRequest& req) {
  const std::string idField = req.IDField.empty() ? "id" : req.IDField;
  std::vector<json> docs;
  std::unordered_map<std::string, size_t> at;
  for (const IngestRecord* rec : recs) {
    if (!rec->Doc.is_object()) continue;
    std::optional<std::string> id;
    if (auto it = rec->Doc.find("_id"); it != rec->Doc.end() && !it->is_null()) {
      id = idText(*it);
    } else if (auto f = rec->Doc.find(idField); f != rec->Doc.end() && !f->is_null()) {
      id = idText(*f);
    }
    if (!id || id->empty())
      return b::Failf("record at %s/%d/%d has no %q field and no _id to use as document id", req.Topic, rec->Partition,
                      rec->Offset, idField);
    json doc = rec->Doc;
    doc["_id"] = *id;
    if (auto seen = at.find(*id); seen != at.end()) {
      docs[seen->second] = std::move(doc);
    } else {
      at.emplace(*id, docs.size());
      docs.push_back(std::move(doc));
    }
  }
  if (docs.empty()) return Prepared{};
  const int64_t n = int64_t(docs.size());
  auto prep = docstore::PrepareDocs(r, req.Target, std::move(docs), nextIngestTs());
  if (!prep) return b::Fail(prep.error());
  return Prepared{std::move(prep->Entry), n};
}

// --------------------------------------------------------------------- Ingest

namespace {

// Which records a batch lands against a set of stored offsets.
struct plan {
  std::vector<const IngestRecord*> accepted;
  std::vector<size_t> indexes;  // of the accepted records in the request
  int64_t skipped = 0;
  std::map<int32_t, int64_t> next;  // partitions the batch advances
};

plan filterBatch(const IngestRequest& req, const std::map<int32_t, int64_t>& stored) {
  plan p;
  for (size_t i = 0; i < req.Records.size(); ++i) {
    const IngestRecord& rec = req.Records[i];
    auto it = stored.find(rec.Partition);
    const int64_t from = it == stored.end() ? 0 : it->second;
    if (rec.Offset < from) {
      ++p.skipped;
      continue;
    }
    p.accepted.push_back(&rec);
    p.indexes.push_back(i);
    // An offset of INT64_MAX has no next offset to store; it stays there.
    const int64_t after = rec.Offset == INT64_MAX ? rec.Offset : rec.Offset + 1;
    auto [n, fresh] = p.next.emplace(rec.Partition, after);
    if (!fresh && after > n->second) n->second = after;
  }
  return p;
}

// The offsets collection's members; none when they cannot be read.
std::optional<std::vector<std::string>> offsetMembers(repo::Repo& r) {
  auto cm = docstore::collectionMembers(r, kOffsetsCollection, false);
  if (!cm) return std::nullopt;
  std::vector<std::string> out = *cm ? std::move((*cm)->Members) : std::vector<std::string>{};
  std::sort(out.begin(), out.end());
  return out;
}

// A group's offsets as this process last read or committed them, with the
// offsets collection's members they were read from. Members are content
// hashes, so the same members hold the same documents: while they stay,
// the offsets need no DuckDB run to read again. Guarded by ingestMu.
struct offsetsMemo {
  std::vector<std::string> members;  // sorted
  std::map<std::string, PartitionOffset> offsets;
};
std::map<std::pair<const repo::Repo*, std::string>, offsetsMemo>& offsetsMemos() {
  static auto* m = new std::map<std::pair<const repo::Repo*, std::string>, offsetsMemo>;
  return *m;
}

// LoadOffsets, answered from the memo while the members are the ones it
// was read from. `members` gets the members the answer stands for (none
// when unknown).
b::Result<std::map<std::string, PartitionOffset>> readOffsets(repo::Repo& r, const std::string& group,
                                                             std::optional<std::vector<std::string>>& members) {
  auto& memos = offsetsMemos();
  const auto key = std::pair{static_cast<const repo::Repo*>(&r), group};
  members = offsetMembers(r);
  if (auto it = memos.find(key); it != memos.end()) {
    if (members && it->second.members == *members) return it->second.offsets;
    memos.erase(it);
  }
  auto loaded = LoadOffsets(r, group);
  if (!loaded) return b::Fail(loaded.error());
  // Kept only when nothing landed in the collection during the read.
  if (members && offsetMembers(r) == members)
    memos[key] = {*members, *loaded};
  else
    members.reset();
  return loaded;
}

// After a commit of `entry` into the offsets collection: the memo moves to
// the new members when they are exactly the old ones and the entry's, so no
// other writer's documents came with them.
void rememberCommitted(repo::Repo& r, const std::string& group, const std::optional<std::vector<std::string>>& before,
                       const repo::TableEntry& entry, std::map<std::string, PartitionOffset> offsets) {
  auto& memos = offsetsMemos();
  const auto key = std::pair{static_cast<const repo::Repo*>(&r), group};
  memos.erase(key);
  if (!before || !entry.Members) return;
  std::vector<std::string> expected = *before;
  expected.insert(expected.end(), entry.Members->begin(), entry.Members->end());
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  if (offsetMembers(r) == expected) memos[key] = {std::move(expected), std::move(offsets)};
}

// The offsets documents of a commit of `p` over `stored`, as one member of
// the offsets collection; `merged` gets the offsets they hold.
b::Result<docstore::PreparedDocs> prepareOffsets(repo::Repo& r, const IngestRequest& req,
                                                 const std::map<int32_t, int64_t>& stored, const plan& p,
                                                 std::map<int32_t, int64_t>& merged) {
  merged = stored;
  std::vector<json> docs;
  for (const auto& [part, next] : p.next) {
    int64_t& m = merged[part];
    m = std::max(m, next);
    docs.push_back(json{{"_id", offsetKey(req.Group, req.Topic, part)},
                        {"group", req.Group},
                        {"topic", req.Topic},
                        {"partition", part},
                        {"next", std::to_string(m)}});
  }
  return docstore::PrepareDocs(r, kOffsetsCollection, std::move(docs), nextIngestTs());
}

std::vector<PartitionOffset> offsetList(std::string_view topic, const std::map<int32_t, int64_t>& m) {
  std::vector<PartitionOffset> out;
  for (const auto& [p, n] : m) out.push_back({std::string(topic), p, n});
  return out;
}

}  // namespace

base::Result<IngestResult> ingestLocked(repo::Repo& r, const IngestRequest& req) {
  const std::string mode = req.Mode.empty() ? "table" : req.Mode;
  const bool table = mode == "table";

  IngestResult res;
  std::optional<std::vector<std::string>> members;
  auto offsets = readOffsets(r, req.Group, members);
  if (!offsets) return b::Failf("loading offsets: %v", offsets.error());
  std::map<int32_t, int64_t> stored = offsetsFor(req.Topic, *offsets);
  plan p = filterBatch(req, stored);
  res.Records = int64_t(p.accepted.size());
  res.Skipped = p.skipped;
  if (p.accepted.empty()) {
    res.Offsets = offsetList(req.Topic, stored);
    return res;
  }

  // The offsets member does not wait for the records' conversion: it is
  // written, and synced, while DuckDB runs. Declared after what it reads,
  // so that every way out waits for it first.
  std::map<int32_t, int64_t> merged;
  auto firstOffsets = std::async(std::launch::async, [&] { return prepareOffsets(r, req, stored, p, merged); });
  auto data = table ? prepareIngestTable(r, p.accepted, req) : prepareIngestCollection(r, p.accepted, req);
  if (!data) return b::Fail(data.error());
  res.Rows = data->Rows;

  for (int attempt = 0;; ++attempt) {
    auto off = attempt == 0 ? firstOffsets.get() : prepareOffsets(r, req, stored, p, merged);
    if (!off)
      return attempt == 0 ? b::Failf("preparing offsets: %v", off.error())
                          : b::Failf("rebuilding offsets after stale base: %v", off.error());

    std::vector<repo::TableEntry> entries;
    if (data->Entry) entries.push_back(*data->Entry);
    entries.push_back(off->Entry);
    auto committed = commitTablesFn(r, entries);
    if (committed) {
      res.Applied = true;
      res.Offsets = offsetList(req.Topic, merged);
      for (const auto& [part, next] : merged)
        (*offsets)[offsetKey(req.Group, req.Topic, part)] = PartitionOffset{req.Topic, part, next};
      rememberCommitted(r, req.Group, members, off->Entry, std::move(*offsets));
      return res;
    }
    if (!b::Is(committed.error(), repo::ErrStaleBase) || attempt >= kStaleRetries) return b::Fail(committed.error());

    // Another writer moved a head. It may have landed some of these
    // records: read its offsets and filter the batch again, so nothing
    // lands twice and no offset goes back.
    auto again = readOffsets(r, req.Group, members);
    if (!again) return b::Failf("rebuilding after stale base: %v", again.error());
    offsets = std::move(again);
    stored = offsetsFor(req.Topic, *offsets);
    plan q = filterBatch(req, stored);
    res.Records = int64_t(q.accepted.size());
    res.Skipped = q.skipped;
    if (q.accepted.empty()) {
      res.Rows = 0;
      res.Offsets = offsetList(req.Topic, stored);
      return res;
    }
    if (table && q.indexes == p.indexes && data->Entry) {
      // The same records: the member already written serves on the new
      // head. Its file was to be placed by the refused commit; the entry
      // over the new head reads it from the store.
      for (const auto& [hash, path] : data->Entry->PreBlobs)
        if (auto st = r.ImportBlob(hash, path); !st) return b::Failf("rebuilding after stale base: %v", st.error());
      auto e = lake::appendMember(r, req.Target, data->Entry->Members->back());
      if (!e) return b::Failf("rebuilding after stale base: %v", e.error());
      // The member's own record was to land with the refused commit.
      e->PreSubs = std::move(data->Entry->PreSubs);
      data->Entry = std::move(*e);
    } else {
      auto rebuilt = table ? prepareIngestTable(r, q.accepted, req) : prepareIngestCollection(r, q.accepted, req);
      if (!rebuilt) return b::Failf("rebuilding after stale base: %v", rebuilt.error());
      data = std::move(rebuilt);
      res.Rows = data->Rows;
    }
    p = std::move(q);
  }
}

base::Result<IngestResult> Ingest(repo::Repo& r, const IngestRequest& req) {
  if (req.Group.empty()) return b::Failf("group is required");
  if (req.Topic.empty()) return b::Failf("topic is required");
  if (req.Target.empty()) return b::Failf("target is required");
  const std::string mode = req.Mode.empty() ? "table" : req.Mode;
  if (mode != "table" && mode != "collection")
    return b::Failf("mode must be %q or %q, got %q", "table", "collection", mode);
  // Written by hand, a reserved collection skips its owner's checks (and
  // the offsets collection would take a batch for its own records).
  if (const std::string_view owner = docstore::ReservedOwner(req.Target); mode == "collection" && !owner.empty())
    return b::Failf("target %q is reserved: only %s writes it", req.Target, std::string(owner));
  // "<group>:<topic>:<partition>" is cut at its last ":"; a topic with a
  // ":" would read back as another group's (Kafka's own topic names never
  // carry one).
  if (req.Topic.find(':') != std::string::npos)
    return b::Failf("topic %q contains \":\", which offset keys cannot carry", req.Topic);
  if (mode == "table" && lake::TableName(req.Target).ends_with(".collection"))
    return b::Failf("table mode cannot append to the collection %s", lake::TableName(req.Target));
  std::lock_guard lk(ingestMu());
  return ingestLocked(r, req);
}

}  // namespace quorl::ingest
