// The memory routes: notes remembered with their vector, recalled by meaning
// (here, across the nodes that hold the collection, or on a node that can
// embed when this one cannot), and followed along their [[links]]. Every
// call that succeeds adds one event to the node's memory activity, which
// /api/memory shows.
#include <algorithm>
#include <chrono>
#include <climits>

#include "engine/embed/embed.h"
#include "engine/memnotes/memnotes.h"
#include "engine/ui/data/data.h"

namespace quorl::ui {

namespace b = quorl::base;
namespace mn = quorl::memnotes;

namespace {

using Clock = std::chrono::steady_clock;

// Counted on the steady clock, so a change of the wall clock cannot make a time negative. Part
// milliseconds are dropped: 1.9 ms reads 1.
int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The body's numbers are 64-bit while the recall calls take an int. A bare cast could wrap,
// turning 4294967297 into 1; here it becomes INT_MAX, so a huge limit stays huge.
int clampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

// The reply with "tokens" (the estimate of the reply without it); the
// estimate.
int64_t addTokens(json::Value& reply) {
  // The estimate is taken before "tokens" exists, so call this once the reply has its other
  // fields; a field added afterwards would go uncounted.
  const int64_t tokens = mn::EstimateTokensJSON(reply);
  reply["tokens"] = tokens;
  return tokens;
}

// Starts from an explicit array so that no previews gives [] and not null. The list is taken by
// value so that its elements can be moved out.
json::Value previewList(std::vector<nlohmann::json> previews) {
  json::Value out = json::Value::array();
  for (auto& p : previews) out.push_back(std::move(p));
  return out;
}

// Takes the event over, so a route fills in each field first and calls this just before it
// replies. Paths that answer an error return earlier and leave no event.
void record(Call& c, mn::MemoryOp op) {
  op.Via = "http";
  mn::RecordMemoryOp(*c.Srv.Repo, std::move(op));
}

}  // namespace

void rememberRoute(Call& c) {
  const json::Value body = DocBody(c);
  const std::string coll = StrField(body, "collection");
  const std::string text = StrField(body, "text");
  // The console's own collections are refused, the pipeline cursors are
  // not: an agent may keep notes beside its cursor.
  if (coll.empty() || text.empty() || IsReservedName(coll)) return c.Error(400, "collection and text required");
  const json::Value meta = ObjField(body, "meta");
  auto id = mn::Remember(*c.Srv.Repo, coll, StrField(body, "id"), text, meta);
  if (!id) return c.Error(200, id.error().Message());
  std::string agent = StrField(body, "agent");
  // An "agent" beside the text wins over one inside "meta". The object test comes first because
  // meta may be something without fields.
  if (agent.empty() && meta.is_object()) agent = StrField(meta, "agent");
  mn::MemoryOp op;
  op.Op = "remember";
  op.Agent = agent;
  op.Collection = coll;
  op.Text = text;
  // Four bytes to a token, rounded up: 8 bytes give 2, 9 give 3. This counts the note itself,
  // where the other routes estimate their reply.
  op.Tokens = static_cast<int64_t>((text.size() + 3) / 4);
  record(c, std::move(op));
  c.JSON(200, json::Value{{"id", *id}});
}

void recallRoute(Call& c) {
  const json::Value body = DocBody(c);
  const std::string coll = StrField(body, "collection");
  const std::string text = StrField(body, "text");
  if (coll.empty() || text.empty()) return c.Error(400, "collection and text required");
  const auto t0 = Clock::now();
  int64_t k = IntField(body, "k");
  // Zero and negative counts both become 5, before k reaches any of the four ways a recall can
  // run.
  if (k <= 0) k = 5;
  const int64_t maxChars = IntField(body, "maxChars");
  const bool scatter = BoolField(body, "scatter");
  const std::string agent = StrField(body, "agent");
  const std::string field = StrField(body, "field");
  Server& s = c.Srv;
  mn::MemoryOp op;
  op.Op = "recall";
  op.Agent = agent;
  op.Collection = coll;
  op.Text = text;

  // Without the forwarding hook the recall goes on below, and whatever RecallFilter makes of this
  // node's state is the answer.
  if (!embed::EmbedderConfigured() && s.RemoteRecall) {
    // This node cannot embed: the whole recall runs where it can.
    auto fwd = s.RemoteRecall(coll, text, k, maxChars, scatter, agent);
    if (!fwd) return c.Error(200, fwd.error().Message());
    // Both times are the ones the forward returned. The clock started at t0 is not read on this
    // path, so the trip between the nodes is not in them.
    json::Value reply{{"documents", ListText(fwd->PreviewsJSON)},
                      {"answeredBy", fwd->Node},
                      {"embedMs", fwd->EmbedMs},
                      {"queryMs", fwd->QueryMs},
                      {"embeddedBy", fwd->Node}};
    op.Tokens = addTokens(reply);
    op.Results = static_cast<int64_t>(reply["documents"].size());
    // The mark tells a recall that ran wholly elsewhere from the fallback further down, which
    // records the bare node name because the filter was made here.
    op.AnsweredBy = fwd->Node + " (fwd)";
    op.TookMs = fwd->EmbedMs + fwd->QueryMs;
    record(c, std::move(op));
    return c.JSON(200, reply);
  }

  // Refused before the filter is built, so that no embedding time is spent on a request that
  // cannot run.
  if (scatter && !s.ScatterDocFind) return c.Error(400, "this node cannot scatter (no serve loop)");
  // The scatter and the remote lookup send this filter as text; the local HybridRecall is given
  // the field and the text instead. Its cost is what embedMs reports.
  auto filter = mn::RecallFilter(field, text);
  if (!filter) return c.Error(200, filter.error().Message());
  const int64_t embedMs = msSince(t0);
  const auto t1 = Clock::now();

  if (scatter) {
    auto got = s.ScatterDocFind(coll, FilterText(*filter), k);
    if (!got) return c.Error(200, got.error().Message());
    // Two lists in step: entry i of dists is the distance of entry i of docs, which is how
    // RecallPreviews is given them.
    std::vector<std::string> docs;
    std::vector<double> dists;
    for (const auto& h : got->Hits) {
      docs.push_back(h.Doc);
      dists.push_back(h.Dist);
    }
    const int64_t queryMs = msSince(t1);
    json::Value reply{{"documents", previewList(mn::RecallPreviews(docs, dists, clampInt(maxChars)))},
                      {"embedMs", embedMs},
                      {"queryMs", queryMs},
                      {"scatter", {{"shards", got->Nodes.size()}, {"nodes", got->Nodes}}}};
    op.Tokens = addTokens(reply);
    op.Results = static_cast<int64_t>(got->Hits.size());
    op.AnsweredBy = b::Sprintf("scatter/%d", static_cast<int64_t>(got->Nodes.size()));
    op.TookMs = embedMs + queryMs;
    record(c, std::move(op));
    return c.JSON(200, reply);
  }

  auto hits = mn::HybridRecall(*s.Repo, coll, field, text, clampInt(k));
  if (!hits) {
    // Just the failure that NeedsMembers recognises is worth asking another node about; any other
    // error, or a node without the hook, is answered as it stands.
    if (!NeedsMembers(hits.error()) || !s.RemoteDocFind)
      return c.Error(200, hits.error().Message());
    auto remote = s.RemoteDocFind(coll, FilterText(*filter), k, false);
    if (!remote) return c.Error(200, b::Sprintf("%v; remote: %v", hits.error(), remote.error()));
    std::vector<std::string> docs;
    // A document that cannot be written becomes the text null instead of being dropped, so the
    // ones after it keep their positions.
    for (const auto& d : ListText(remote->DocsJSON)) docs.push_back(json::Write(d).value_or("null"));
    std::vector<double> dists;
    for (const auto& d : ListText(remote->DistsJSON))
      if (d.is_number()) dists.push_back(d.get<double>());
    const int64_t queryMs = msSince(t1);
    json::Value reply{{"documents", previewList(mn::RecallPreviews(docs, dists, clampInt(maxChars)))},
                      {"answeredBy", remote->Node},
                      {"embedMs", embedMs},
                      {"queryMs", queryMs}};
    op.Tokens = addTokens(reply);
    op.Results = static_cast<int64_t>(docs.size());
    op.AnsweredBy = remote->Node;
    op.TookMs = embedMs + queryMs;
    record(c, std::move(op));
    return c.JSON(200, reply);
  }

  // One preview per hit, so that a lexical hit's mark lands on its own.
  json::Value documents = json::Value::array();
  for (const auto& h : *hits)
    for (auto& p : mn::RecallPreviews({h.Doc}, {h.Dist}, clampInt(maxChars))) {
      if (h.Exact) p["match"] = "exact";
      documents.push_back(std::move(p));
    }
  // Read after the previews are made, so here queryMs includes building them; the scatter and
  // remote paths stop the clock before that.
  const int64_t queryMs = msSince(t1);
  json::Value reply{{"documents", std::move(documents)}, {"embedMs", embedMs}, {"queryMs", queryMs}};
  op.Tokens = addTokens(reply);
  op.Results = static_cast<int64_t>(hits->size());
  op.TookMs = embedMs + queryMs;
  record(c, std::move(op));
  c.JSON(200, reply);
}

void linksRoute(Call& c) {
  const json::Value body = DocBody(c);
  const std::string coll = StrField(body, "collection");
  const std::string source = StrField(body, "source");
  if (coll.empty() || source.empty()) return c.Error(400, "collection and source required");
  std::vector<mn::MemoryLink> links, backlinks;
  auto st = mn::MemoryLinks(*c.Srv.Repo, coll, source, &links, &backlinks);
  if (!st) return c.Error(200, st.error().Message());
  // An empty direction goes out as null, not [], so a client has to accept both forms.
  auto listOrNull = [](const std::vector<mn::MemoryLink>& l) { return l.empty() ? json::Value() : json::Value(l); };
  json::Value reply{{"links", listOrNull(links)}, {"backlinks", listOrNull(backlinks)}};
  mn::MemoryOp op;
  op.Op = "links";
  op.Agent = StrField(body, "agent");
  op.Collection = coll;
  op.Text = source;
  op.Tokens = addTokens(reply);
  // Both directions count together: 2 links and 3 backlinks record 5 results.
  op.Results = static_cast<int64_t>(links.size() + backlinks.size());
  record(c, std::move(op));
  c.JSON(200, reply);
}

}  // namespace quorl::ui
