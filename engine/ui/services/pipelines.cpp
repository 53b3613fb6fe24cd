// The Pipelines panel's routes: the stored pipelines with their lanes,
// steering them (pause, start, run now, priority, mode, pin, and the same
// per lane), where they could run (this node's and the known peers'
// resources), and the model bundles that model steps can name.
//
// A steering request loads, changes and saves the whole pipeline.
// Two requests for one pipeline that arrive together would each save what
// it loaded and one change would be lost, so the three steps run under a
// lock of that pipeline's name (per store, process-wide).
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "engine/hostres/hostres.h"
#include "engine/pipespec/pipespec.h"
#include "engine/pyhost/pyhost.h"
#include "engine/ui/services/services.h"

namespace quorl::ui {

namespace b = quorl::base;
namespace ps = quorl::pipespec;

namespace {

// ------------------------------------------------------- steering locks

// One lock per store and pipeline name, kept while anyone holds or waits
// for it and dropped after.
class SteerLocks {
 public:
  // The lock lasts as long as the object, so an early return with an error releases it too. A copy
  // would release a lock that it never took, hence the deleted copies.
  class Held {
   public:
    Held(SteerLocks& t, std::string key) : t_(t), key_(std::move(key)) { t_.take(key_); }
    ~Held() { t_.give(key_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    SteerLocks& t_;
    std::string key_;
  };

 private:
  // users counts the holder and the waiting threads together. The entry may go only at 0, because
  // a waiting thread still refers to it.
  struct Entry {
    bool held = false;
    int users = 0;
  };
  void take(const std::string& key) {
    std::unique_lock lk(mu_);
    Entry& e = entries_[key];
    // Raised before the wait, so the holder's give cannot erase the entry under a waiting thread.
    // With one holder and one waiter users is 2, give makes it 1, and the entry stays.
    ++e.users;
    cv_.wait(lk, [&] { return !e.held; });
    e.held = true;
  }
  // Call only after a take of the same key: that take is what guarantees that the entry exists.
  void give(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    it->second.held = false;
    if (--it->second.users == 0) entries_.erase(it);
    // One condition variable serves all the names. Waking a single thread could pick one that
    // waits for another name and leave the right one asleep.
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> entries_;  // node-based: references stay valid
};

SteerLocks& steerLocks() {
  // Never deleted, so a request that still runs while the process exits finds the mutex in place.
  static SteerLocks* locks = new SteerLocks();
  return *locks;
}

// The JSON form of a stored pipeline, for the keys that the rows copy as
// stored (the graph, the lane plans).
json::Value specJSON(const ps::Spec& s) {
  // Going through the encoded text gives the keys exactly as they are stored. A failure gives an
  // empty object, and keyOr then supplies its defaults.
  auto text = ps::Encode(s);
  if (!text) return json::Value::object();
  auto v = json::Parse(*text);
  return v && v->is_object() ? std::move(*v) : json::Value::object();
}

// The default stands in only for a missing key; a key stored as null stays null.
json::Value keyOr(const json::Value& v, const char* key, json::Value dflt) {
  auto it = v.find(key);
  return it == v.end() ? dflt : *it;
}

// The row grows in stages and may return early. Lane keys appear only for several shards or a
// source group, and the min, max and auto keys only when the bounds are automatic.
json::Value pipelineRow(repo::Repo& r, const std::string& name, const ps::Spec& s, int64_t ts) {
  const json::Value stored = specJSON(s);
  json::Value row = json::Value::object();
  row["name"] = name;
  row["ts"] = ts;
  row["state"] = s.State;
  row["stateBy"] = s.StateBy;
  row["stateAt"] = s.StateAt;
  row["runAt"] = s.RunAt;
  row["pin"] = s.Pin;
  row["realtime"] = s.Realtime;
  // Shown for a pipeline without a budget, and also for a budget whose priority is empty.
  row["priority"] = "normal";
  row["window"] = "";
  if (s.Budget) {
    if (!s.Budget->Priority.empty()) row["priority"] = s.Budget->Priority;
    row["window"] = s.Budget->Window;
  }
  row["nodes"] = keyOr(stored, "nodes", json::Value::array());
  row["links"] = keyOr(stored, "links", json::Value::array());

  const ps::SourceLanes src = ps::SourceShards(s);
  const std::string group = ps::SourceGroup(s);
  // A lane error still returns the fields filled so far, so one faulty pipeline does not hide the
  // others in the list.
  if (src.Err) {
    row["shardsError"] = src.Err.Message();
    return row;
  }
  // A single shard that belongs to a group goes on, because its group and lanes are still to be
  // shown.
  if (src.Count <= 1 && group.empty()) return row;
  row["shards"] = src.Count;
  if (!group.empty()) row["group"] = group;
  const ps::Expanded ex = ps::ExpandLanes(&r, {{name, s}}, {{name, ts}});
  json::Value lanes = json::Value::array();
  if (auto it = ex.Lanes.find(name); it != ex.Lanes.end())
    for (const auto& id : it->second) lanes.push_back(id);
  row["lanes"] = std::move(lanes);
  if (!s.Lanes.empty()) row["lanePlan"] = keyOr(stored, "lanes", json::Value::object());
  const ps::Bounds bounds = ps::ShardBounds(s);
  if (bounds.Auto) {
    row["shardsMin"] = bounds.Min;
    row["shardsMax"] = bounds.Max;
    row["auto"] = true;
    if (!s.LaneShards.empty()) row["laneShards"] = keyOr(stored, "laneShards", json::Value::object());
    if (!s.LaneNotes.empty()) row["laneNotes"] = keyOr(stored, "laneNotes", json::Value::object());
  }
  return row;
}

// PinStrict is tested for being set, not for its value, so a plan that only says strict = false is
// not empty and is kept.
bool emptyPlan(const ps::LanePlan& p) {
  return p.Pin.empty() && !p.PinStrict && p.State.empty() && p.StateBy.empty() && p.StateAt == 0;
}

}  // namespace

// ------------------------------------------------------------ the list

void pipelinesRoute(Call& c) {
  repo::Repo& r = *c.Srv.Repo;
  auto all = ps::LoadAll(r);
  if (!all) return c.Error(500, all.error().Message());
  // The map is by name, so the rows come out in byte order.
  json::Value rows = json::Value::array();
  for (const auto& [name, spec] : all->Specs) {
    auto ts = all->Ts.find(name);
    rows.push_back(pipelineRow(r, name, spec, ts == all->Ts.end() ? 0 : ts->second));
  }
  c.JSON(200, rows);
}

// ------------------------------------------------------------ steering

void pipelineControlRoute(Call& c) {
  repo::Repo& r = *c.Srv.Repo;
  const json::Value body = c.JSONBodyLoose();
  const std::string name = TrimSpace(StrField(body, "name"));
  const std::string action = TrimSpace(StrField(body, "action"));
  const std::string value = TrimSpace(StrField(body, "value"));
  const std::string lane = TrimSpace(StrField(body, "lane"));

  // The zero byte keeps the two parts of the key apart: without it "/a" with "bc" and "/ab" with
  // "c" would share a lock. It must be taken before the load below, or another request could save
  // between the two.
  SteerLocks::Held held(steerLocks(), r.Root + '\0' + name);
  auto loaded = ps::LoadTS(r, name);
  if (!loaded) return c.Error(500, loaded.error().Message());
  if (!loaded->Spec) return c.Error(404, "no pipeline named " + name);
  ps::Spec spec = std::move(*loaded->Spec);
  // Saved back under the name it was found by, whatever the name inside.
  spec.Name = name;
  const int64_t now = b::NowMillis();
  const std::string self = r.Config.NodeName;

  if (!lane.empty()) {
    // Keeps the plan of another pipeline's lane from being stored in this one.
    if (ps::WorkloadOf(lane) != name) return c.Error(400, lane + " is not a lane of " + name);
    // Starts from the stored plan, so an action changes only its own fields: pausing a pinned lane
    // keeps the pin.
    ps::LanePlan plan;
    if (auto it = spec.Lanes.find(lane); it != spec.Lanes.end()) plan = it->second;
    if (action == "pin") {
      plan.Pin = value;
      // Strictness qualifies a pin, so it goes with it; otherwise the leftover flag would keep an
      // unpinned plan from counting as empty.
      if (value.empty()) plan.PinStrict.reset();
    } else if (action == "pin-strict") {
      // Only "true" and "1" switch it on; any other value stores an explicit false.
      plan.PinStrict = value == "true" || value == "1";
    } else if (action == "pause" || action == "start") {
      plan.State = action == "pause" ? "paused" : "running";
      plan.StateBy = self;
      plan.StateAt = now;
    } else {
      return c.Error(400, "a lane takes pause, start, pin or pin-strict");
    }
    // A plan without settings is removed rather than stored. Starting a lane sets State to
    // "running", so its plan stays.
    if (emptyPlan(plan))
      spec.Lanes.erase(lane);
    else
      spec.Lanes[lane] = plan;
    const ps::SaveResult saved = ps::Save(r, spec);
    if (saved.Err) return c.Error(400, saved.Err.Message());
    json::Value out = json::Value::object();
    out["ok"] = true;
    out["name"] = name;
    out["lane"] = lane;
    out["action"] = action;
    // Encoded again from the changed pipeline, so the reply shows the plans after this action, or
    // null when none is left.
    out["lanes"] = spec.Lanes.empty() ? json::Value(nullptr) : keyOr(specJSON(spec), "lanes", nullptr);
    return c.JSON(200, out);
  }

  // An empty value removes the pin.
  if (action == "pin") {
    spec.Pin = value;
  } else if (action == "mode") {
    if (value != "batch" && value != "stream") return c.Error(400, "mode must be stream or batch");
    // The check above lets only two words through, so false can only mean "batch".
    spec.Realtime = value == "stream";
  } else if (action == "pause" || action == "start") {
    spec.State = action == "pause" ? "paused" : "running";
    spec.StateBy = self;
    spec.StateAt = now;
  } else if (action == "run-now") {
    // Only the time of the request is stored; State is left alone, so a paused pipeline is still
    // marked as paused.
    spec.RunAt = now;
  } else if (action == "priority") {
    if (value != "low" && value != "normal" && value != "high")
      return c.Error(400, "priority must be low, normal or high");
    // The priority lives in the budget, so a pipeline without one gets it here. An existing budget
    // keeps its window.
    if (!spec.Budget) spec.Budget.emplace();
    spec.Budget->Priority = value;
  } else {
    return c.Error(400, "action must be pause, start, run-now, priority, mode or pin");
  }
  const ps::SaveResult saved = ps::Save(r, spec);
  if (saved.Err) {
    std::string text = saved.Err.Message();
    // Only the first of the detailed errors is added, which keeps the message to one line of
    // reasons.
    if (!saved.Errors.empty()) text += ": " + saved.Errors.front();
    return c.Error(400, text);
  }
  json::Value out = json::Value::object();
  out["ok"] = true;
  out["name"] = name;
  out["action"] = action;
  out["state"] = spec.State;
  out["pin"] = spec.Pin;
  out["realtime"] = spec.Realtime;
  c.JSON(200, out);
}

// ------------------------------------------------------------ placement

namespace {

// Serves this node and its peers alike, so both carry the same keys. Empty holds, pipes and caps
// are sent as null, not as empty lists or objects.
json::Value reportJSON(const hostres::Report& rep) {
  json::Value v = json::Value::object();
  v["cores"] = rep.Cores;
  v["load1"] = rep.Load1;
  v["memFree"] = rep.MemFree;
  v["diskFree"] = rep.DiskFree;
  v["slots"] = rep.Slots;
  v["mhz"] = rep.MHz;
  v["machine"] = rep.Machine;
  v["holds"] = rep.Holds.empty() ? json::Value(nullptr) : json::Value(rep.Holds);
  json::Value pipes = json::Value::object();
  for (const auto& [name, g] : rep.Pipes) {
    json::Value p = json::Value::object();
    p["status"] = g.Status;
    p["lastPass"] = g.LastPass;
    p["inRate"] = g.InRate;
    p["outRate"] = g.OutRate;
    p["lagMs"] = g.LagMs;
    p["backlog"] = g.Backlog;
    p["rows"] = g.Rows;
    p["cpuCores"] = g.CPUCores;
    p["cpuMsPerDoc"] = g.CPUMsPerDoc;
    json::Value hist = json::Value::array();
    for (const auto& h : g.Hist) hist.push_back({{"at", h.At}, {"cores", h.Cores}, {"msPerDoc", h.MsPerDoc}});
    p["hist"] = std::move(hist);
    json::Value steps = json::Value::object();
    for (const auto& [sn, st] : g.Steps) steps[sn] = {{"docs", st.Docs}, {"usPerDoc", st.UsPerDoc}};
    p["steps"] = std::move(steps);
    pipes[name] = std::move(p);
  }
  v["pipes"] = rep.Pipes.empty() ? json::Value(nullptr) : std::move(pipes);
  v["caps"] = rep.Caps.empty() ? json::Value(nullptr) : json::Value(rep.Caps);
  return v;
}

// The serve state as the serving process wrote it, once ReadServeState has
// found it fresh; none when the file changed into something unreadable.
std::optional<json::Value> serveStateJSON(const std::string& dir) {
  auto text = b::ReadFile(dir + "/serve-state.json");
  if (!text) return std::nullopt;
  auto v = json::Parse(*text);
  // Text can be valid JSON and still be a list or a number, so the type is checked as well.
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

}  // namespace

void placementRoute(Call& c) {
  repo::Repo& r = *c.Srv.Repo;
  std::error_code ec;
  // With an error_code, a current folder that cannot be read gives an empty path instead of an
  // exception.
  const std::string wd = std::filesystem::current_path(ec).string();
  json::Value self = json::Value::object();
  self["node_id"] = r.Config.NodeID;
  self["name"] = r.Config.NodeName;
  self["res"] = reportJSON(hostres::Sample(wd));
  // The daemon key is added only when the state is both fresh and readable, so its absence covers
  // a stale state as well as a missing one.
  if (hostres::ReadServeState(wd).second)
    if (auto st = serveStateJSON(wd)) self["daemon"] = std::move(*st);

  // Stays null both when the lookup fails and when no peer is known; the reply does not tell the
  // two apart.
  json::Value peers = nullptr;
  if (auto known = r.KnownPeers(0); known && !known->empty()) {
    peers = json::Value::array();
    for (const auto& p : *known) {
      json::Value row = json::Value::object();
      row["node_id"] = p.NodeID;
      row["name"] = p.Name;
      row["last_seen"] = p.LastSeen;
      row["version"] = p.Version;
      // A peer whose resources cannot be parsed keeps its row and only lacks res.
      if (auto [rep, ok] = hostres::Parse(p.Res); ok) row["res"] = reportJSON(rep);
      peers.push_back(std::move(row));
    }
  }
  json::Value out = json::Value::object();
  out["self"] = std::move(self);
  out["peers"] = std::move(peers);
  out["now"] = b::NowMillis();
  c.JSON(200, out);
}

// --------------------------------------------------------------- models

namespace {

json::Value bundleJSON(const pyhost::BundleMeta& m) {
  json::Value v = json::Value::object();
  v["format"] = m.format;
  v["name"] = m.name;
  v["inputs"] = m.inputs;
  json::Value outs = json::Value::array();
  for (const auto& o : m.outputs) outs.push_back({{"name", o.name}, {"type", o.type}});
  v["outputs"] = std::move(outs);
  // requires is a keyword since C++20, so the field ends in an underscore while the JSON key does
  // not.
  v["requires"] = m.requires_;
  v["versions"] = m.versions;
  v["gpu"] = m.gpu;
  v["python"] = m.python;
  v["checked"] = m.checked;
  v["created"] = m.created;
  return v;
}

}  // namespace

void modelsRoute(Call& c) {
  repo::Repo& r = *c.Srv.Repo;
  std::vector<repo::FileRec> files;
  // A failed listing leaves the list empty and the reply still succeeds, so allowed and advertised
  // reach the panel.
  if (auto listed = r.ListFiles(false)) files = std::move(*listed);
  std::vector<std::pair<std::string, json::Value>> rows;
  for (const auto& f : files) {
    if (!f.Name.ends_with(".model")) continue;
    json::Value row = json::Value::object();
    // The ending ".model" has 6 characters, so "tagger.model" gives "tagger".
    const std::string name = f.Name.substr(0, f.Name.size() - 6);
    row["name"] = name;
    row["hash"] = f.Hash;
    row["length"] = f.Length;
    row["ts"] = f.Ts;
    // The metadata is read from the blob itself, so a model that is not held here gets neither
    // meta nor error.
    const bool local = r.HasBlob(f.Hash);
    row["local"] = local;
    if (local) {
      // A bundle that cannot be read puts its error in its own row, and the other models are still
      // listed.
      if (auto meta = pyhost::ReadBundleMeta(r.BlobPathEnsured(f.Hash)))
        row["meta"] = bundleJSON(*meta);
      else
        row["error"] = meta.error().Message();
    }
    rows.emplace_back(name, std::move(row));
  }
  // The name is kept beside each row so that sorting need not look into the JSON. Files of the
  // same name keep the order of the listing.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Value models = json::Value::array();
  for (auto& [n, row] : rows) models.push_back(std::move(row));

  json::Value out = json::Value::object();
  out["models"] = std::move(models);
  // Only the exact value "1" counts; "true" or an unset variable gives false.
  out["allowed"] = b::EnvString("QUORL_PIPELINE_MODELS") == "1";
  out["advertised"] = pyhost::AdvertisedModules();
  c.JSON(200, out);
}

}  // namespace quorl::ui
