// The read-only routes the page polls: the node's status card, the job
// table, the query log, resource samples, an outside Kafka sink's report and
// the agent-memory activity.
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "engine/json/append.h"
#include "engine/lake/duck.h"
#include "engine/memnotes/memnotes.h"
#include "engine/repo/threadread.h"
#include "engine/ui/reading/reading.h"

namespace quorl::ui {

namespace b = quorl::base;
namespace fs = std::filesystem;

namespace {

constexpr auto kCountsFor = std::chrono::seconds(30);
// How long the card's op and peer figures may miss another process's write.
constexpr auto kMarksFor = std::chrono::seconds(1);

// A process's executable does not change while it runs.
const std::string& executablePath() {
  static const std::string path = [] {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }();
  return path;
}

// A decimal integer and nothing else; nullopt otherwise.
std::optional<int64_t> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    if (v > (INT64_MAX - (s[i] - '0')) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return s[0] == '-' ? -v : v;
}

json::Ordered queryJSON(const repo::QueryRecord& r) {
  json::Ordered o = json::Ordered::object();
  o["id"] = r.ID;
  o["started"] = r.Started;
  o["secs"] = r.Secs;
  o["sql"] = r.SQL;
  o["rows"] = r.Rows;
  o["scattered"] = r.Scattered;
  if (!r.Participants.empty()) {
    json::Ordered parts = json::Ordered::array();
    for (const auto& p : r.Participants) {
      json::Ordered q = json::Ordered::object();
      q["name"] = p.Name;
      q["members"] = p.Members;
      q["secs"] = p.Secs;
      if (!p.Err.empty()) q["err"] = p.Err;
      if (p.InRows != 0) q["inRows"] = p.InRows;
      if (!p.Basis.empty()) q["basis"] = p.Basis;
      parts.push_back(std::move(q));
    }
    o["participants"] = std::move(parts);
  }
  if (!r.Err.empty()) o["err"] = r.Err;
  o["origin"] = r.Origin;
  return o;
}

json::Ordered memoryJSON(const memnotes::MemoryOp& e) {
  json::Ordered o = json::Ordered::object();
  o["ms"] = e.Ms;
  o["op"] = e.Op;
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) o[k] = v;
  };
  auto num = [&](const char* k, int64_t v) {
    if (v != 0) o[k] = v;
  };
  text("agent", e.Agent);
  text("collection", e.Collection);
  text("text", e.Text);
  num("tokens", e.Tokens);
  num("tookMs", e.TookMs);
  num("results", e.Results);
  text("via", e.Via);
  text("answeredBy", e.AnsweredBy);
  text("node", e.Node);
  return o;
}

}  // namespace

std::shared_ptr<const Counts> StatusCounts(Server& s) {
  ReadingState& st = *s.State().reading;
  // Held for the whole count, so concurrent requests wait for one count
  // and then share it.
  std::lock_guard lk(st.statusMu);
  const b::SteadyTime now = Now(s);
  if (auto last = st.statusLast.load(); last && now - last->at < kCountsFor) return last;
  auto c = std::make_shared<Counts>();
  c->duckdb = lake::DuckdbBinary();
  repo::Repo& r = *s.Repo;
  auto files = r.ListFiles(true);
  auto index = r.Listing();
  if (files) {
    c->versions = static_cast<int64_t>(files->size());
    for (const auto& f : *files) {
      if (index && index->IsHead(f.Hash)) ++c->heads;
      if (r.HasBlob(f.Hash)) ++c->local;
    }
  }
  c->at = now;
  st.statusLast.store(c);
  return c;
}

std::shared_ptr<const Counts> FreshCounts(Server& s) {
  auto last = s.State().reading->statusLast.load();
  if (!last || Now(s) - last->at >= kCountsFor) return nullptr;
  return last;
}

void statusRoute(Call& c) {
  repo::Repo& r = *c.Srv.Repo;
  std::shared_ptr<const Counts> n = FreshCounts(c.Srv);
  if (!n) {
    if (c.OnIO) throw WaitsOffIO{};  // a recount lists the whole catalogue
    n = StatusCounts(c.Srv);
  }
  // The two figures read on every request come from one read of the
  // catalogue, on a connection the calling thread keeps (the page polls
  // this route, and the shared connections are the writers' to wait for),
  // and are read again only after a commit of this process, or a second
  // on, for a writer in another.
  repo::StatusMarks marks;
  (void)repo::ReadStatusMarksKept(r, marks, kMarksFor);
  // Written as text, keys in byte order as the JSON writer puts them: the
  // card is asked for many times a second and is all fixed fields.
  const std::string& bin = executablePath();
  const repo::Config& cfg = r.Config;
  std::string out;
  out.reserve(1024);
  auto text = [&](std::string_view key, std::string_view v) {
    out += key;
    json::AppendQuoted(out, v);
  };
  auto num = [&](std::string_view key, int64_t v) {
    out += key;
    json::AppendInt(out, v);
  };
  text("{\"bin\":", bin);
  out += ",\"dhtPort\":null";
  text(",\"dir\":", fs::path(r.Root).parent_path().native());
  if (n->duckdb.empty())
    out += ",\"duckdb\":null";
  else
    text(",\"duckdb\":", n->duckdb);
  text(",\"embedModel\":", b::EnvString("QUORL_EMBED_MODEL"));
  text(",\"embedder\":", b::EnvString("QUORL_EMBEDDER"));
  text(",\"engineVersion\":", sync::CurrentSettings().EngineVersion);
  num(",\"files\":", n->heads);
  text(",\"library\":", cfg.Library);
  num(",\"localBytes\":", n->local);
  text(",\"node\":", bin);
  text(",\"nodeId\":", cfg.NodeID);
  text(",\"nodeName\":", cfg.NodeName);
  num(",\"opsHigh\":", marks.OpsHigh);
  num(",\"peers\":", marks.KnownPeers);
  text(",\"publicKey\":", cfg.PublicKey);
  out += c.Srv.SeedOpen ? ",\"seedOpen\":true" : ",\"seedOpen\":false";
  num(",\"versions\":", n->versions);
  num(",\"wirePort\":", c.Srv.WirePort);
  out += '}';
  c.JSONText(200, std::move(out));
}

void jobsRoute(Call& c) {
  json::Ordered out = json::Ordered::object();
  for (const auto& [k, j] : JobsCopy(c.Srv)) out[k] = JobJSON(j);
  c.JSON(200, out);
}

void queriesRoute(Call& c) {
  auto limit = parseInt(c.Query("limit"));
  const int64_t n = limit && *limit >= 1 && *limit <= INT_MAX ? *limit : 200;
  auto recs = c.Srv.Repo->Queries(static_cast<int>(n));
  if (!recs) return c.Error(500, recs.error().Message());
  json::Ordered list = json::Ordered::array();
  for (const auto& q : *recs) list.push_back(queryJSON(q));
  json::Ordered out = json::Ordered::object();
  out["keep"] = repo::QueryLogKeep();
  out["queries"] = std::move(list);
  c.JSON(200, out);
}

// Nothing in this system takes resource samples, so the series is always
// empty; "since" is read only to be accepted in any form.
void utilizationRoute(Call& c) {
  c.JSON(200, json::Value{{"intervalMs", 5000}, {"samples", json::Value::array()}});
}

void kafkaRoute(Call& c) {
  auto text = b::ReadFile(c.Srv.Repo->Root + "/kafka-sink.json");
  b::Result<json::Value> v = text ? json::Parse(*text) : b::Result<json::Value>(b::Fail(text.error()));
  if (!v || !v->is_object()) return c.JSON(200, json::Value{{"present", false}});
  const json::Value& updated = (*v)["updatedMs"];
  const int64_t at = updated.is_number() ? updated.get<int64_t>() : 0;
  (*v)["present"] = true;
  (*v)["ageMs"] = updated.is_number() ? b::NowMillis() - at : 0;
  c.JSON(200, *v);
}

void memoryRoute(Call& c) {
  json::Ordered out = json::Ordered::object();
  std::error_code ec;
  if (!fs::exists(memnotes::activityPath(*c.Srv.Repo), ec)) {
    out["events"] = nullptr;
  } else {
    json::Ordered list = json::Ordered::array();
    for (const auto& e : memnotes::MemoryActivity(*c.Srv.Repo)) list.push_back(memoryJSON(e));
    out["events"] = std::move(list);
  }
  c.JSON(200, out);
}

}  // namespace quorl::ui
