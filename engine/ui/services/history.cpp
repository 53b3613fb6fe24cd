// The pipeline History view: for every stored pipeline, the collections it
// reads, the tables and collections it writes, and for each target the
// heads this node sees, newest first. Several heads of one collection mean
// that nodes wrote it independently and it forked; the reply says so, and
// warns about a collection target whose pipeline is free to run anywhere.
#include <algorithm>

#include "engine/lake/catalog.h"
#include "engine/pipespec/pipespec.h"
#include "engine/ui/services/services.h"

namespace quorl::ui {

namespace ps = quorl::pipespec;

namespace {

constexpr std::string_view kForked =
    "forked: this collection has more than one head \u2014 a distributed collection writer branched it "
    "(docs/forked-collections.md); pin the pipeline and re-derive";
constexpr std::string_view kNotPinned =
    "collection target, not pinned \u2014 distributing it across nodes can fork it; pin the pipeline to one node";

// Members counts the blobs that the manifest lists and Local those held here, so Local lies
// between 0 and Members. At stays 0 without a file record.
struct HeadInfo {
  std::string Hash, Kind;
  int64_t Members = 0, Local = 0, At = 0;
};

// "logs.collection" gives "logs" and "collection"; plain "logs" gives an empty kind, and the route
// then keeps the kind from the pipeline.
std::pair<std::string, std::string> splitKind(const std::string& name) {
  for (const auto& [ending, kind] : {std::pair{".collection", "collection"}, std::pair{".table", "table"}})
    if (std::string_view e(ending); name.size() >= e.size() && name.ends_with(e))
      return {name.substr(0, name.size() - e.size()), kind};
  return {name, ""};
}

// Every listed head that is no alias, by base name.
std::map<std::string, std::vector<HeadInfo>> gatherHeads(repo::Repo& r) {
  std::map<std::string, std::vector<HeadInfo>> out;
  auto tables = lake::localTables(r, true);
  // A listing that fails gives no heads instead of an error, so the view still shows the
  // pipelines, with empty head lists.
  if (!tables) return out;
  for (const auto& t : *tables) {
    // An alias counted as a head would make a collection with one real head look forked.
    if (t.Hash.empty() || !t.Alias.empty() || !t.Manifest.AliasFor.empty()) continue;
    auto [base, kind] = splitKind(t.Name);
    HeadInfo h;
    h.Hash = t.Hash;
    h.Kind = kind;
    h.Members = static_cast<int64_t>(t.Manifest.Members.size());
    for (const auto& m : t.Manifest.Members)
      if (r.HasBlob(m)) ++h.Local;
    if (auto rec = r.FileRecord(t.Hash)) h.At = rec->Ts;
    out[base].push_back(std::move(h));
  }
  return out;
}

// A missing attribute and a blank one both give "", which the route treats as not set.
std::string trimmedAttr(const ps::Node& n, const char* key) {
  auto it = n.Attrs.find(key);
  return it == n.Attrs.end() ? std::string() : TrimSpace(it->second);
}

}  // namespace

void pipelineHistoryRoute(Call& c) {
  repo::Repo& r = *c.Srv.Repo;
  auto all = ps::LoadAll(r);
  if (!all) return c.Error(500, all.error().Message());
  const auto heads = gatherHeads(r);

  json::Value out = json::Value::array();
  for (const auto& [name, spec] : all->Specs) {
    // Stays null when no source node names a collection, and the reply carries that null instead
    // of an empty list.
    json::Value sources = nullptr;
    std::vector<std::pair<std::string, std::string>> targets;  // collection, kind attribute
    for (const auto& n : spec.Nodes) {
      const std::string coll = trimmedAttr(n, "collection");
      if (coll.empty()) continue;
      if (n.Type == "source") {
        if (sources.is_null()) sources = json::Value::array();
        sources.push_back(coll);
      } else if (n.Type == "target") {
        targets.emplace_back(coll, trimmedAttr(n, "kind"));
      }
    }
    json::Value tgts = json::Value::array();
    bool forked = false, collectionTarget = false;
    for (const auto& [coll, kindAttr] : targets) {
      std::vector<HeadInfo> hs;
      if (auto it = heads.find(coll); it != heads.end()) hs = it->second;
      // Stable, so heads with the same time keep the order of the listing; those without a record
      // have time 0 and come behind dated ones.
      std::stable_sort(hs.begin(), hs.end(), [](const HeadInfo& a, const HeadInfo& b) { return a.At > b.At; });
      std::string kind = kindAttr.empty() ? "collection" : kindAttr;
      json::Value rows = json::Value::array();
      for (const auto& h : hs) {
        // The ending of a stored head overrides the pipeline's attribute. When heads differ in
        // kind, the last one in this order decides.
        if (!h.Kind.empty()) kind = h.Kind;
        rows.push_back({{"hash", h.Hash.substr(0, 10)}, {"members", h.Members}, {"local", h.Local}, {"at", h.At}});
      }
      // Two heads of a table are no fork: with kind "table" this is false whatever the count.
      const bool fork = kind == "collection" && hs.size() > 1;
      forked = forked || fork;
      collectionTarget = collectionTarget || kind == "collection";
      tgts.push_back({{"name", coll}, {"kind", kind}, {"heads", std::move(rows)}, {"forked", fork}});
    }
    // One text at most is sent: a fork that has happened outranks the warning that one could. A
    // pinned pipeline without a fork gets an empty text.
    std::string warn;
    if (forked)
      warn = kForked;
    else if (collectionTarget && spec.Pin.empty())
      warn = kNotPinned;
    auto ts = all->Ts.find(name);
    json::Value row = json::Value::object();
    row["name"] = name;
    row["state"] = spec.State;
    row["pin"] = spec.Pin;
    row["realtime"] = spec.Realtime;
    row["runAt"] = spec.RunAt;
    row["ts"] = ts == all->Ts.end() ? 0 : ts->second;
    row["sources"] = std::move(sources);
    row["targets"] = std::move(tgts);
    row["warn"] = warn;
    out.push_back(std::move(row));
  }
  c.JSON(200, out);
}

}  // namespace quorl::ui
