// The activity file: the last memory operations of a store, rewritten whole
// at every recorded operation by one writer at a time.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "engine/json/json.h"
#include "engine/memnotes/internal.h"
#include "engine/memnotes/memnotes.h"

namespace quorl::memnotes {

namespace {

constexpr size_t kMaxEntries = 60;
constexpr size_t kMaxText = 120;

// One lock for every activity file: the file is small and rewritten whole,
// so two writers of one store must not interleave their read and rename.
std::mutex& activityMu() {
  static auto* mu = new std::mutex;
  return *mu;
}

// The entry's JSON object, in the file's member order (J = json::Ordered)
// or in byte order (json::Value).
template <class J>
J encode(const MemoryOp& op) {
  J j = J::object();
  j["ms"] = op.Ms;
  j["op"] = op.Op;
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  auto num = [&](const char* k, int64_t v) {
    if (v != 0) j[k] = v;
  };
  text("agent", op.Agent);
  text("collection", op.Collection);
  text("text", op.Text);
  num("tokens", op.Tokens);
  num("tookMs", op.TookMs);
  num("results", op.Results);
  text("via", op.Via);
  text("answeredBy", op.AnsweredBy);
  text("node", op.Node);
  return j;
}

// A member that is absent or null leaves the field as it is; one of the
// wrong kind makes the whole entry (and so the file) undecodable.
bool field(const json::Value& o, const char* k, std::string* out) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool field(const json::Value& o, const char* k, int64_t* out) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    *out = it->get<int64_t>();
    return true;
  }
  return false;
}

bool decode(const json::Value& o, MemoryOp* op) {
  return o.is_object() && field(o, "ms", &op->Ms) && field(o, "op", &op->Op) && field(o, "agent", &op->Agent) &&
         field(o, "collection", &op->Collection) && field(o, "text", &op->Text) &&
         field(o, "tokens", &op->Tokens) && field(o, "tookMs", &op->TookMs) && field(o, "results", &op->Results) &&
         field(o, "via", &op->Via) && field(o, "answeredBy", &op->AnsweredBy) && field(o, "node", &op->Node);
}

// The file's entries, oldest first; empty when missing or undecodable.
std::vector<MemoryOp> readEntries(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return {};
  auto v = json::Parse(*data);
  if (!v || !v->is_array()) return {};
  std::vector<MemoryOp> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    MemoryOp op;
    if (!decode(e, &op)) return {};
    out.push_back(std::move(op));
  }
  return out;
}

}  // namespace

void to_json(nlohmann::json& j, const MemoryOp& op) { j = encode<json::Value>(op); }

std::string activityPath(const repo::Repo& r) { return r.Root + "/memory-activity.json"; }

void RecordMemoryOp(repo::Repo& r, MemoryOp entry) {
  entry.Ms = base::NowMillis();
  if (entry.Node.empty()) entry.Node = r.Config.NodeName;
  if (entry.Text.size() > kMaxText) entry.Text = cutWithEllipsis(entry.Text, kMaxText);
  const std::string path = activityPath(r);
  std::lock_guard<std::mutex> lock(activityMu());
  auto entries = readEntries(path);
  entries.push_back(std::move(entry));
  if (entries.size() > kMaxEntries) entries.erase(entries.begin(), entries.end() - kMaxEntries);
  json::Ordered list = json::Ordered::array();
  for (const auto& e : entries) list.push_back(encode<json::Ordered>(e));
  auto text = json::Write(list);
  if (!text) return;
  // A failed write leaves the old file; the entry is dropped silently.
  (void)base::WriteFileAtomic(path, *text, 0644);
}

std::vector<MemoryOp> MemoryActivity(repo::Repo& r) {
  std::vector<MemoryOp> entries;
  {
    std::lock_guard<std::mutex> lock(activityMu());
    entries = readEntries(activityPath(r));
  }
  std::reverse(entries.begin(), entries.end());
  return entries;
}

}  // namespace quorl::memnotes
