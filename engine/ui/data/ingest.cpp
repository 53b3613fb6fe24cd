// The record-batch routes: a stream consumer outside the node posts batches
// of records (consumer group, topic, partition, offset), landed in a table
// or collection at most once per offset, and reads back where its group
// stands so that it can resume after a restart. Every failure is answered
// 200 {"error": text}.
#include <algorithm>

#include "engine/ingest/ingest.h"
#include "engine/ui/data/data.h"

namespace quorl::ui {

namespace b = quorl::base;

void ingestRoute(Call& c) {
  bool cut = false;
  auto raw = c.Req.ReadBody(IngestLimit, cut);
  if (!raw) return c.Error(200, "invalid ingest body: " + raw.error().Message());
  // Like every body that changes the library: a page of another site cannot
  // send this type without the browser asking first.
  if (!raw->empty() && !IsJSONType(c.Req.Get("content-type")))
    throw Fault{415, "a JSON body needs Content-Type: application/json"};
  if (cut) return c.Error(200, b::Sprintf("invalid ingest body: larger than the %d-byte limit", IngestLimit));
  // Records reach the document store, whose walks of a value recurse.
  if (auto st = json::Check(*raw); !st && b::Is(st.error(), json::ErrTooDeep))
    return c.Error(400, b::Sprintf("invalid ingest body: %v", st.error()));
  auto req = ingest::DecodeRequest(*raw);
  if (!req) {
    std::string why = req.error().Message();
    constexpr std::string_view lead = "decoding ingest request: ";
    if (why.starts_with(lead)) why.erase(0, lead.size());
    return c.Error(200, "invalid ingest body: " + why);
  }
  auto res = ingest::Ingest(*c.Srv.Repo, *req);
  if (!res) return c.Error(200, res.error().Message());
  c.JSON(200, json::RawOrdered(ingest::ResultJSON(*res)));
}

void ingestOffsetsRoute(Call& c) {
  const std::string group = c.Query("group");
  if (group.empty()) return c.Error(200, "group is required");
  auto stored = ingest::LoadOffsets(*c.Srv.Repo, group);
  if (!stored) return c.Error(200, stored.error().Message());
  const std::string topic = c.Query("topic");
  std::vector<ingest::PartitionOffset> list;
  for (const auto& [key, o] : *stored)
    if (topic.empty() || o.Topic == topic) list.push_back(o);
  std::sort(list.begin(), list.end(), [](const auto& x, const auto& y) {
    return x.Topic != y.Topic ? x.Topic < y.Topic : x.Partition < y.Partition;
  });
  json::Ordered out = json::Ordered::object();
  out["group"] = group;
  out["offsets"] = json::RawOrdered(ingest::OffsetsJSON(list));
  c.JSON(200, out);
}

}  // namespace quorl::ui
