// Lanes of sharded and grouped workloads: lane ids, the placement rule
// every node applies alike, lane bounds, groups over collection names and
// the expansion of workloads into lane specs.
#include <algorithm>
#include <mutex>

#include "engine/lake/catalog.h"
#include "engine/pipespec/internal.h"
#include "engine/repo/repo.h"
#include "engine/sync/requests.h"

namespace quorl::pipespec {

namespace b = quorl::base;

namespace {

// parseShard: "<shard>/<shards>" with 0 <= shard < shards.
bool parseShard(std::string_view s, int64_t& shard, int64_t& shards) {
  // Splits at the first slash; a second one lands in the right-hand piece, which then is no whole
  // number, so "1/2/3" fails. The out values may already be written when the result is false, so a
  // caller may use them only after true.
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  return wholeNumber(s.substr(0, slash), shard) && wholeNumber(s.substr(slash + 1), shards) && shards > 0 &&
         shard >= 0 && shard < shards;
}

// The collection names of a library, read again only when its op log moved.
struct groupNames {
  // The library's OpsHigh() mark at the time `names` was read; the list is current as long as the
  // two marks are equal.
  int64_t high = 0;
  std::vector<std::string> names;
};

// One cache for the process, keyed by the library's root and guarded by `mu`, which also stays
// held during a fresh read. Callers get a copy, so a later refresh cannot change a list they are
// walking.
std::vector<std::string> collectionNames(repo::Repo& r) {
  static std::mutex mu;
  static std::map<std::string, groupNames> catalog;
  // Taken before the names are read. An op landing in between leaves newer names under an older
  // mark, which costs one more read; the reverse order could keep old names under a new mark.
  const int64_t high = r.OpsHigh();
  std::lock_guard lock(mu);
  auto it = catalog.find(r.Root);
  if (it != catalog.end() && it->second.high == high) return it->second.names;
  auto names = r.CollectionNames();
  // A failed read looks to the caller like a library without collections. Nothing is cached, so
  // the next call tries again.
  if (!names) return {};
  catalog[r.Root] = groupNames{high, *names};
  return *names;
}

// Collection names that may stand in an attribute through "$collection":
// the value may become part of a shell command line or a path, so only
// letters, digits, ".", "_" and "-", and never a name of dots alone.
bool plainCollection(std::string_view c) {
  if (c.empty() || c.find_first_not_of('.') == std::string_view::npos) return false;
  // Explicit ranges rather than isalnum keep the answer independent of the locale; each byte of a
  // multi-byte UTF-8 letter fails.
  return std::all_of(c.begin(), c.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' ||
           ch == '-';
  });
}

// A plain substring search, so "$collection_copy" counts too, just as SubstLane replaces the
// variable inside it.
bool usesCollectionVariable(const Spec& s) {
  for (const auto& n : s.Nodes)
    for (const auto& [k, v] : n.Attrs)
      if (v.find("$collection") != std::string::npos) return true;
  return false;
}

// The table a target writes its stripes of; empty for other targets and for
// one named with lane variables.
std::string stripeTarget(const Node& n) {
  if (n.Type != "target" || attr(n, "kind") != "table") return {};
  auto it = n.Attrs.find("collection");
  // Any "$" opts out, not only a lane variable: such a target keeps the name SubstLane gives it
  // and gets no stripe table.
  if (it == n.Attrs.end() || it->second.find('$') != std::string::npos) return {};
  return std::string(trim(it->second));
}

// Why the lanes of a workload cannot run as written; empty when they can.
std::string laneConflict(const Spec& w, const std::vector<std::string>& collections) {
  // A lane id ends in "#<collection>#<shard>/<shards>": a "#" inside the
  // collection would make the id read as another workload's lane.
  for (const auto& c : collections)
    if (c.find('#') != std::string::npos)
      return b::Sprintf("workload %s: collection %q holds \"#\", which a lane id cannot carry", w.Name, c);
  if (usesCollectionVariable(w))
    for (const auto& c : collections)
      if (!plainCollection(c))
        return b::Sprintf(
            "workload %s: collection %q cannot stand in for $collection (only letters, digits, \".\", "
            "\"_\" and \"-\" may reach a command line or a path)",
            w.Name, c);
  // Stripe names keep identifier characters only, so two collections may
  // land in one stripe table and overwrite each other's members.
  for (const auto& n : w.Nodes) {
    const std::string target = stripeTarget(n);
    if (target.empty()) continue;
    std::map<std::string, std::string> seen;  // stripe of shard 0 → collection
    for (const auto& c : collections) {
      // Shard 0 stands for all shards, since two collections that collide there collide in each
      // shard. With target "curated", both "dtc.events" and "dtc_events" give
      // "curated__lane__dtc_events__0"; the message drops the final digit to show the shared
      // prefix.
      const std::string stripe = lake::StripeTableName(target, c, 0);
      auto [it, fresh] = seen.emplace(stripe, c);
      if (!fresh)
        return b::Sprintf("workload %s: collections %q and %q would write into one stripe table of %s (%s…)", w.Name,
                          it->second, c, target, stripe.substr(0, stripe.size() - 1));
    }
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- the lane

std::string Lane::ID() const { return b::Sprintf("%s#%s#%d/%d", Workload, Collection, Shard, Shards); }

// Asks whether this lane handles the id. Lanes of one workload and collection with the same Shards
// split the ids without overlap: "b" hashes to 3876335077, and modulo 4 that is lane 1. An empty
// id goes to lane 0 without hashing.
bool Lane::Keep(std::string_view id) const {
  if (Shards < 2) return true;
  if (id.empty()) return Shard == 0;
  return int64_t(sync::ShardHash(id) % uint32_t(Shards)) == Shard;
}

// Like Keep, but for a whole document: the placement value comes from the field named by Key, or
// from "_id" when Key is empty.
bool Lane::KeepDoc(std::string_view doc) const {
  if (Shards < 2) return true;
  return sync::ShardOfDoc(doc, Key, Shards) == Shard;
}

// Reads the id from the right, so a workload name may itself hold "#": "a#b#c#1/2" is workload
// "a#b", collection "c". Key stays empty because an id does not carry it.
std::optional<Lane> LaneOf(std::string_view name) {
  const size_t last = name.rfind('#');
  // With `last` at 0 the search below would start at `last - 1`, which wraps to npos and scans the
  // whole name again.
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  Lane l;
  if (!parseShard(name.substr(last + 1), l.Shard, l.Shards)) return std::nullopt;
  const size_t prev = name.rfind('#', last - 1);
  if (prev == std::string_view::npos || prev == 0 || prev + 1 == last) return std::nullopt;
  l.Workload = std::string(name.substr(0, prev));
  l.Collection = std::string(name.substr(prev + 1, last - prev - 1));
  return l;
}

std::string WorkloadOf(std::string_view name) {
  auto l = LaneOf(name);
  return l ? l->Workload : std::string(name);
}

// ------------------------------------------------------------ lane counts

Bounds ShardBounds(const Spec& s) {
  // A source that is missing or whose shards are in error counts as one fixed lane, so callers
  // need no error path.
  const auto sh = SourceShards(s);
  if (sh.Err || !sh.Source) return {1, 1, false};
  const std::string text = attr(*sh.Source, "shards");
  if (!text.empty() && text.front() == '{') {
    auto o = shardObject(text);
    // The minimum is raised to 1 because an absent "min" reads as 0. An object without "auto"
    // falls through to the fixed count.
    if (o && o->autoScale) return {std::max<int64_t>(o->min, 1), o->max, true};
  }
  return {sh.Count, sh.Count, false};
}

int64_t laneCount(const Spec& s, std::string_view collection) {
  const Bounds bo = ShardBounds(s);
  if (!bo.Auto) return bo.Min;
  auto it = s.LaneShards.find(std::string(collection));
  // A stored count outside the bounds is ignored, not clamped: with bounds 2 to 8, an entry of 9
  // gives 2 lanes.
  if (it != s.LaneShards.end() && it->second >= bo.Min && it->second <= bo.Max) return it->second;
  return bo.Min;
}

// ------------------------------------------------------------------ groups

std::string SourceGroup(const Spec& s) {
  for (const auto& n : s.Nodes)
    if (n.Type == "source") return attr(n, "group");
  return {};
}

bool groupExcluded(std::string_view c) {
  return c == "pipelines" || c.starts_with("pipelines.") || c.starts_with("subscribers.") || c.starts_with("_");
}

// Exclusion comes before matching, so even "*" cannot take in the reserved collections. A name
// matching several patterns is listed once, and sorting makes the lane order independent of the
// order the library lists names in.
std::vector<std::string> ResolveGroup(repo::Repo* r, std::string_view group) {
  const auto patterns = splitPatterns(group);
  if (!r || patterns.empty()) return {};
  std::vector<std::string> out;
  for (const auto& c : collectionNames(*r)) {
    if (groupExcluded(c)) continue;
    if (std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return lake::NameMatches(p, c); }))
      out.push_back(c);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// --------------------------------------------------------------- expansion

std::string SubstLane(std::string_view v, const Lane& l) {
  if (v.find('$') == std::string_view::npos) return std::string(v);
  std::string out;
  for (size_t i = 0; i < v.size();) {
    const std::string_view rest = v.substr(i);
    // "$shards" must be tried before "$shard", or "$shards" would come out as the shard number
    // followed by "s". Replaced text is not scanned again, so a "$" in a collection name stays as
    // it is.
    if (rest.starts_with("$shards")) {
      out += std::to_string(l.Shards);
      i += 7;
    } else if (rest.starts_with("$shard")) {
      out += std::to_string(l.Shard);
      i += 6;
    } else if (rest.starts_with("$lane")) {
      out += b::Sprintf("%d/%d", l.Shard, l.Shards);
      i += 5;
    } else if (rest.starts_with("$collection")) {
      out += l.Collection;
      i += 11;
    } else {
      out += v[i++];
    }
  }
  return out;
}

Spec laneSpec(const Spec& w, const Lane& l) {
  Spec s = w;
  s.Name = l.ID();
  for (size_t i = 0; i < w.Nodes.size(); ++i) {
    const Node& from = w.Nodes[i];
    Node& n = s.Nodes[i];
    n.Attrs.clear();
    for (const auto& [k, v] : from.Attrs) n.Attrs[k] = SubstLane(v, l);
    if (from.Type == "source" && !attr(from, "group").empty()) {
      n.Attrs["collection"] = l.Collection;
      n.Attrs.erase("group");
    }
    // Must follow the substitution loop, since it overwrites the "collection" copied there.
    // "laneTarget" keeps the table the stripes belong to.
    if (const std::string target = stripeTarget(from); !target.empty()) {
      n.Attrs["laneTarget"] = target;
      n.Attrs["collection"] = lake::StripeTableName(target, l.Collection, l.Shard);
    }
  }
  s.Lane = l;
  s.Lanes.clear();
  // The plan is looked up in `w` because the lane's own copy was just cleared. The key holds the
  // shard count, so a plan for "#1/2" no longer applies once there are three shards.
  if (auto it = w.Lanes.find(s.Name); it != w.Lanes.end()) {
    const LanePlan& plan = it->second;
    if (!plan.Pin.empty()) s.Pin = plan.Pin;
    // An optional, so a plan can turn strictness off; unset means the workload's value stays.
    if (plan.PinStrict) s.PinStrict = *plan.PinStrict;
    if (!plan.State.empty()) {
      s.State = plan.State;
      s.StateBy = plan.StateBy;
      s.StateAt = plan.StateAt;
    }
  }
  return s;
}

Expanded ExpandLanes(repo::Repo* r, const std::map<std::string, Spec>& specs,
                     const std::map<std::string, int64_t>& ts) {
  Expanded out;
  for (const auto& [name, spec] : specs) {
    const auto sh = SourceShards(spec);
    const std::string group = SourceGroup(spec);
    auto part = SourcePartition(spec);
    const Bounds bo = ShardBounds(spec);
    auto tsIt = ts.find(name);
    const int64_t at = tsIt == ts.end() ? 0 : tsIt->second;
    // Specs that fail this test pass through under their own name, invalid ones included. A group
    // or automatic bounds mean lanes even at a count of one. The test on `part` is what allows
    // `*part` below.
    const bool laned = !sh.Err && part && (sh.Count > 1 || !group.empty() || bo.Auto) && Validate(spec).OK;
    if (!laned) {
      out.Specs[name] = spec;
      out.Ts[name] = at;
      continue;
    }
    std::vector<std::string> collections;
    if (!group.empty())
      collections = ResolveGroup(r, group);
    else
      collections.push_back(attr(*sh.Source, "collection"));
    // Creates the entry even if no id follows: a group that matches nothing shows up as an empty
    // lane list, with no spec and no error.
    auto& ids = out.Lanes[name];
    ids.clear();
    // Checked before the first lane is written, so one bad collection keeps the whole workload
    // unexpanded instead of leaving some of its lanes in the result.
    if (std::string why = laneConflict(spec, collections); !why.empty()) {
      out.Errors[name] = std::move(why);
      out.Specs[name] = spec;
      out.Ts[name] = at;
      continue;
    }
    for (const auto& c : collections) {
      const int64_t n = laneCount(spec, c);
      for (int64_t shard = 0; shard < n; ++shard) {
        const Lane l{.Workload = name, .Collection = c, .Shard = shard, .Shards = n, .Key = *part};
        const std::string id = l.ID();
        out.Specs[id] = laneSpec(spec, l);
        out.Ts[id] = at;
        ids.push_back(id);
      }
    }
  }
  return out;
}

}  // namespace quorl::pipespec
