// Validation: the pipeline-wide checks, the source lane checks, the checks of
// each step's attributes, the wiring, the cycle check and reachability.
#include <algorithm>
#include <deque>
#include <set>

#include "engine/json/json.h"
#include "engine/lake/catalog.h"
#include "engine/lake/stores.h"
#include "engine/pipespec/internal.h"

namespace quorl::pipespec {

namespace b = quorl::base;

namespace {

using Adjacency = std::map<std::string, std::vector<std::string>>;

// "^(?i)\d+(\.\d+)?\s*(k|m|g|t)?(i?b)?$"
bool byteSize(std::string_view s) {
  // Folds ASCII letters without asking the locale, so the result is the same on each machine.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  // At least one digit must lead, so an empty text, "MB" and ".5GB" are refused.
  if (i >= s.size() || !isDigit(s[i])) return false;
  while (i < s.size() && isDigit(s[i])) ++i;
  if (i < s.size() && s[i] == '.') {
    // A point needs a digit behind it: "1.5GB" passes and "1.GB" does not.
    if (++i >= s.size() || !isDigit(s[i])) return false;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\f' || s[i] == '\r')) ++i;
  // The unit letter is optional, so "512" and "512B" pass as well.
  if (i < s.size() && std::string_view("kmgt").find(lower(s[i])) != std::string_view::npos) ++i;
  // An i is accepted only with a closing b. For "2GiB" the g and i are consumed and the last line
  // finds the b at the end; for "2Gi" nothing follows and the answer is false.
  if (i < s.size() && lower(s[i]) == 'i')
    ++i;
  else if (i < s.size() && lower(s[i]) == 'b')
    return i + 1 == s.size();
  else
    return i == s.size();
  return i + 1 == s.size() && lower(s[i]) == 'b';
}

// Tab is let through in both modes, and a line feed only when the caller allows it.
bool hasControl(std::string_view s, bool allowLineFeed) {
  for (char c : s) {
    // char may be signed; without the cast the bytes of UTF-8 text could be negative and would
    // count as below 0x20.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\t' || (allowLineFeed && c == '\n')) continue;
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// A ".." segment between "/" or "\" separators.
bool dotDotSegment(std::string_view p) {
  size_t start = 0;
  // Runs one step past the last character so that the final segment is compared too: "a/.." is
  // caught there, while "a/..b" is not a match.
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/' || p[i] == '\\') {
      if (p.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

// A dataset root or library directory that names the place its author
// sees: no control characters (a NUL cuts the path short) and no ".."
// segments (which climb out of the folder the text seems to name).
bool plainPlace(std::string_view p) { return !hasControl(p, false) && !dotDotSegment(p); }

// The checks of one-per-line attributes: calls bad(line) for every trimmed,
// non-empty line of the trimmed attribute that lacks `sep`.
template <class Fn>
void eachLineWithout(const Node& n, std::string_view key, std::string_view sep, Fn bad) {
  // The text lives in this call, so bad must use the line it is given at once and not keep the
  // view.
  const std::string value = attr(n, key);
  if (value.empty()) return;
  for (std::string_view raw : lines(value)) {
    const std::string_view line = trim(raw);
    // Looks just for the separator's presence; "= 5" passes, because what stands on either side is
    // not examined here.
    if (!line.empty() && line.find(sep) == std::string_view::npos) bad(line);
  }
}

const char* kStoreRoots = "(s3://bucket/prefix, az://container/prefix, gs://bucket/prefix, or an absolute path)";

// The working state of one Validate call. Errors refuse the pipeline and warnings do not. The spec
// is held by reference and nodes points into its list, so it must outlive the run and stay
// unchanged meanwhile.
struct Run {
  const Spec& spec;
  Result res;
  // Holds the nodes Validate accepted: known type, non-empty id, first of its id. link relies on
  // this.
  std::map<std::string, const Node*> nodes;
  Adjacency adj;
  // Incoming links per node, set to 0 on acceptance and raised by link in step with adj; cycles
  // needs the two to agree.
  std::map<std::string, int> indeg;

  void err(std::string s) { res.Errors.push_back(std::move(s)); }
  void warn(std::string s) { res.Warnings.push_back(std::move(s)); }

  void specLevel();
  void examine(const Node& n);
  void storeRoot(const Node& n, std::string_view what);
  void link(const Link& l);
  void cycles();
  void reachability();
};

// Reports each fault it finds instead of stopping at the first, so the author sees them together.
void Run::specLevel() {
  if (spec.Version != 1) err(b::Sprintf("version must be 1, got %d", spec.Version));
  if (trim(spec.Name).empty()) err("the pipeline has no name");
  // An empty state is allowed; the comparison is exact, so "Running" is refused.
  if (!spec.State.empty() && spec.State != "running" && spec.State != "paused")
    err(b::Sprintf("state %q is not running or paused", spec.State));
  if (spec.Nodes.empty()) err("the pipeline has no nodes");
  if (spec.Budget) {
    const Budget& bu = *spec.Budget;
    if (bu.Threads < 0 || bu.Threads > 128)
      err(b::Sprintf("budget.threads %d is outside 0..128 (0 = engine default)", bu.Threads));
    if (!bu.RssMax.empty() && !byteSize(trim(bu.RssMax)))
      err(b::Sprintf("budget.rssMax %q is not a byte size (use e.g. 512MB, 2GB, or a plain byte count)", bu.RssMax));
    if (!bu.Priority.empty() && bu.Priority != "low" && bu.Priority != "normal" && bu.Priority != "high")
      err(b::Sprintf("budget.priority %q is not low, normal or high", bu.Priority));
    if (!bu.Window.empty()) {
      // Both ends are included: 1ms and 1m pass, 61s does not. A text that fails to parse gets the
      // same message.
      auto d = b::ParseDuration(trim(bu.Window));
      if (!d || *d < std::chrono::milliseconds(1) || *d > std::chrono::minutes(1))
        err(b::Sprintf("budget.window %q is not a duration between 1ms and 1m", bu.Window));
    }
  }
}

// The extra check of a store root or library directory that is given:
// relative places and ".." segments resolve somewhere the author did not
// name, so they refuse the pipeline rather than warn.
void Run::storeRoot(const Node& n, std::string_view key) {
  const std::string value = attr(n, key);
  // Nothing given is no error here; examine warns about a missing root where one is needed.
  if (value.empty()) return;
  // A library has to be a local absolute path, so it skips the store root check that would also
  // let in URIs.
  if (key == "library") {
    if (value.front() != '/' || !plainPlace(value))
      err(b::Sprintf("source %s: library %q is not an absolute path without .. segments", n.ID, value));
    return;
  }
  if (!lake::ValidStoreRoot(value) || !plainPlace(value))
    err(b::Sprintf("%s %s: store %q is not a dataset root without .. segments %s", n.Type, n.ID, value, kStoreRoots));
}

// Picks the checks by node type. Mostly, a step that is merely incomplete gets a warning, so that
// a draft can be saved, and a value that cannot be understood gets an error. A type without a
// branch here adds nothing.
void Run::examine(const Node& n) {
  const std::string& id = n.ID;
  const std::string& t = n.Type;
  if (t == "set") {
    eachLineWithout(n, "pairs", "=",
                    [&](std::string_view l) { warn(b::Sprintf("set %s: %q is not 'field = value'", id, l)); });
  } else if (t == "mask") {
    if (attr(n, "field").empty()) warn(b::Sprintf("mask %s: no field named", id));
  } else if (t == "model") {
    // The parser hands back its problems next to the attributes, so the name and version can still
    // be checked when other attributes are wrong.
    auto [a, problems] = parseModelAttrs(n);
    for (const auto& p : problems) err(b::Sprintf("model %s: %s", id, p));
    if (a.model.empty()) warn(b::Sprintf("model %s: no model bundle named", id));
    // Only a warning: the pipeline can still be saved with it.
    if (a.version == "latest")
      warn(
          b::Sprintf("model %s: version is 'latest' — name a hash so that adopting a retrained model is an edit "
                     "someone makes",
                     id));
  } else if (t == "route") {
    if (parseRoutes(n).empty())
      warn(b::Sprintf("route %s: no routes declared (one per line: name: field op value, or name: default)", id));
    // Unlike the malformed lines of set, rename and extract, which warn, a route line without a
    // colon is an error.
    eachLineWithout(n, "routes", ":",
                    [&](std::string_view l) { err(b::Sprintf("route %s: %q is not 'name: condition'", id, l)); });
  } else if (t == "filter") {
    // Either of the two is enough; the warning comes when both are empty.
    if (attr(n, "field").empty() && attr(n, "logic").empty())
      warn(b::Sprintf("filter %s: neither field nor free predicate set", id));
  } else if (t == "rollup") {
    if (attr(n, "group").empty() && attr(n, "aggs").empty())
      warn(b::Sprintf("rollup %s: no group fields and no aggregates", id));
    eachLineWithout(n, "aggs", "=", [&](std::string_view l) {
      err(b::Sprintf("rollup %s: %q is not 'name = aggregate expression'", id, l));
    });
  } else if (t == "source") {
    if (attr(n, "type") == "store" && !lake::ValidStoreRoot(attr(n, "store")))
      warn(b::Sprintf("source %s: a store source needs its dataset root in the store attribute %s", id, kStoreRoots));
    if (attr(n, "collection").empty()) warn(b::Sprintf("source %s: no collection named", id));
    // Runs whatever the source's type is. A store source with a malformed root therefore gets the
    // warning above and an error from here, and the error decides.
    storeRoot(n, "store");
    storeRoot(n, "library");
  } else if (t == "coerce") {
    if (attr(n, "field").empty() || attr(n, "type").empty())
      warn(b::Sprintf("coerce %s: field and type are both needed", id));
    if (attr(n, "onfail") == "dead-letter" && attr(n, "dlq").empty())
      warn(b::Sprintf("coerce %s: on-failure is dead-letter but no dead-letter collection is named", id));
  } else if (t == "enrich") {
    if (attr(n, "collection").empty() || attr(n, "key").empty())
      warn(b::Sprintf("enrich %s: the lookup collection and the key field are both needed", id));
    const std::string onmiss = attr(n, "onmiss");
    // An empty on-miss is accepted; any other text must match one of the three words exactly.
    if (!onmiss.empty() && onmiss != "keep" && onmiss != "drop" && onmiss != "dead-letter")
      err(b::Sprintf("enrich %s: on-miss %q is not keep, drop or dead-letter", id, onmiss));
  } else if (t == "sample") {
    const std::string every = attr(n, "every"), fraction = attr(n, "fraction");
    if (every.empty() && fraction.empty())
      warn(b::Sprintf("sample %s: neither 'every' nor 'fraction' set — keeps everything", id));
    int64_t ev = 0;
    // "1" is the smallest value accepted; "0" parses but fails the range, and "2.5" is no whole
    // number.
    if (!every.empty() && (!wholeNumber(every, ev) || ev < 1))
      err(b::Sprintf("sample %s: every %q is not a whole number of 1 or more", id, every));
    double fr = 0;
    // Written as a negated range so that a NaN, for which each comparison is false, is refused
    // too.
    if (!fraction.empty() && (!decimalNumber(fraction, fr) || !(fr >= 0 && fr <= 1)))
      err(b::Sprintf("sample %s: fraction %q is not between 0 and 1", id, fraction));
  } else if (t == "select") {
    if (attr(n, "fields").empty()) warn(b::Sprintf("select %s: no fields listed", id));
  } else if (t == "target") {
    const std::string kind = attr(n, "kind"), store = attr(n, "store");
    if (attr(n, "collection").empty()) warn(b::Sprintf("target %s: no collection named", id));
    if (kind == "store" && !lake::ValidStoreRoot(store))
      warn(b::Sprintf("target %s: a store target needs its dataset root in the store attribute %s", id, kStoreRoots));
    // A store on a target that is neither of kind store nor table has no effect as a mirror, hence
    // the warning.
    if (kind != "store" && !store.empty() && kind != "table")
      warn(b::Sprintf("target %s: a store mirror needs a table target (a collection is not a list of files)", id));
    if (kind == "table" && !store.empty() && !lake::ValidStoreRoot(store))
      warn(
          b::Sprintf("target %s: store %q must be a URI (s3://bucket/prefix, az://container/prefix or "
                     "gs://bucket/prefix) or an absolute path",
                     id, store));
    // The warnings above do not stop a save; this turns a root that is given but malformed, or has
    // .. segments, into an error.
    storeRoot(n, "store");
  } else if (t == "decide") {
    auto [a, problems] = parseDecideAttrs(n);
    for (const auto& p : problems) err(b::Sprintf("decide %s: %s", id, p));
    // Here a missing name is an error, whereas a model step without a bundle only warns.
    if (a.decision.empty()) err(b::Sprintf("decide %s: no decision named", id));
  } else if (t == "rename") {
    eachLineWithout(n, "pairs", "->",
                    [&](std::string_view l) { warn(b::Sprintf("rename %s: %q is not 'from -> to'", id, l)); });
  } else if (t == "explode") {
    if (attr(n, "field").empty()) warn(b::Sprintf("explode %s: no array field named", id));
  } else if (t == "extract") {
    eachLineWithout(n, "pairs", "->",
                    [&](std::string_view l) { warn(b::Sprintf("extract %s: %q is not 'path -> field'", id, l)); });
  } else if (t == "command") {
    const std::string command = attr(n, "command");
    if (command.empty()) warn(b::Sprintf("command %s: no command line", id));
    // The step hands the line to a shell: a line feed would run a second
    // command that a one-line view does not show, a NUL would cut it short.
    if (hasControl(command, false))
      err(b::Sprintf("command %s: the command line holds a control character (line feed, NUL, …)", id));
    const std::string timeout = attr(n, "timeout");
    // Asks just whether the text parses as a duration; no range is set here.
    if (!timeout.empty() && !b::ParseDuration(timeout))
      err(b::Sprintf("command %s: timeout %q is not a duration", id, timeout));
  } else if (t == "compute") {
    if (attr(n, "field").empty() || attr(n, "expr").empty())
      warn(b::Sprintf("compute %s: field and expression are both needed", id));
  }
}

// Runs after all nodes are registered. A link enters adj and indeg only past the early returns, so
// both ends exist, differ and have the ports it needs.
void Run::link(const Link& l) {
  auto from = nodes.find(l.From), to = nodes.find(l.To);
  // Nodes that Validate turned away are not in the map, so a link to one is reported here as well.
  if (from == nodes.end() || to == nodes.end()) {
    err(b::Sprintf("link %s -> %s references a missing node", l.From, l.To));
    return;
  }
  if (l.From == l.To) {
    err(b::Sprintf("node %s links to itself", l.From));
    return;
  }
  const Node& f = *from->second;
  const Node& t = *to->second;
  // NodeType may be dereferenced without a check because Validate keeps unknown types out of
  // nodes.
  if (!NodeType(f.Type)->Out) {
    err(b::Sprintf("link out of %s %s — a %s has no output port", f.Type, f.ID, f.Type));
    return;
  }
  if (!NodeType(t.Type)->In) {
    err(b::Sprintf("link into %s %s — a %s has no input port", t.Type, t.ID, t.Type));
    return;
  }
  if (f.Type == "route") {
    // Without a port, or with an undeclared one, the message lists the declared routes, so the
    // author can pick from it.
    std::vector<std::string> names;
    for (const auto& r : parseRoutes(f)) names.push_back(r.name);
    if (l.Port.empty())
      err(b::Sprintf("link out of route %s names no route — wires from a route carry one of: %s", f.ID,
                     joinComma(names)));
    else if (std::find(names.begin(), names.end(), l.Port) == names.end())
      err(b::Sprintf("link out of route %s names route %q, which it does not declare (it has: %s)", f.ID, l.Port,
                     joinComma(names)));
  } else if (!l.Port.empty()) {
    warn(b::Sprintf("link out of %s %s carries a port name, which only route nodes use", f.Type, f.ID));
  }
  // Parallel links are kept, as two routes may lead to the same node. Both sides count them: two
  // links give two entries in adj and an in-degree of 2, so cycles still gets down to 0.
  adj[l.From].push_back(l.To);
  ++indeg[l.To];
}

// Takes away nodes with no incoming links left, lowering the count of their successors, until none
// remains. With s -> a, a -> b and b -> a, s goes first, a drops from 2 to 1, and a and b are
// never taken.
void Run::cycles() {
  // A copy, since the countdown uses up the numbers.
  std::map<std::string, int> left = indeg;
  std::deque<std::string> queue;
  for (const auto& [id, n] : nodes)
    if (left[id] == 0) queue.push_back(id);
  size_t taken = 0;
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    ++taken;
    // A node is queued at the moment its count reaches 0, which happens once, so taken counts no
    // node twice.
    for (const auto& to : adj[id])
      if (--left[to] == 0) queue.push_back(to);
  }
  if (taken == nodes.size()) return;
  std::vector<std::string> stuck;
  // A count above 0 marks the nodes on a cycle and also those that wait behind one.
  for (const auto& [id, n] : nodes)
    if (left[id] > 0) stuck.push_back(id);
  err(b::Sprintf("cycle through node(s) %s — a pipeline is a DAG", joinComma(stuck)));
}

// Breadth-first search from the nodes of rootType, which are themselves in the result. Backwards
// follows the links against their direction, giving the nodes that lead to a root.
std::set<std::string> reach(const std::map<std::string, const Node*>& nodes, const Adjacency& adj,
                            std::string_view rootType, bool backwards) {
  Adjacency edges;
  if (backwards) {
    for (const auto& [from, tos] : adj)
      for (const auto& to : tos) edges[to].push_back(from);
  }
  // Bound by reference, so the forward search does not copy the links.
  const Adjacency& use = backwards ? edges : adj;
  std::set<std::string> marked;
  std::deque<std::string> queue;
  for (const auto& [id, n] : nodes)
    if (n->Type == rootType) marked.insert(id), queue.push_back(id);
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    auto it = use.find(id);
    if (it == use.end()) continue;
    // insert reports whether the id is new, so a node is queued once even when several paths meet
    // at it.
    for (const auto& to : it->second)
      if (marked.insert(to).second) queue.push_back(to);
  }
  return marked;
}

// Warnings only. A node on a dead branch can be missing from both sets and then gets two warnings.
void Run::reachability() {
  const auto fwd = reach(nodes, adj, "source", false);
  const auto back = reach(nodes, adj, "target", true);
  for (const auto& [id, n] : nodes) {
    if (n->Type != "source" && !fwd.contains(id))
      warn(b::Sprintf("%s %s is not reachable from any source", n->Type, id));
    if (n->Type != "target" && !back.contains(id)) warn(b::Sprintf("%s %s never reaches a target", n->Type, id));
  }
}

// count receives the number of all sources, not just up to the first, and may be null. The pointer
// returned points into s.Nodes, and is null when there is no source.
const Node* firstSource(const Spec& s, int* count) {
  const Node* first = nullptr;
  int n = 0;
  for (const auto& node : s.Nodes) {
    if (node.Type != "source") continue;
    if (!first) first = &node;
    ++n;
  }
  if (count) *count = n;
  return first;
}

// Folds the case of key alone, so want must be given in lower case: "Min" matches "min".
bool keyIs(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

b::Result<json::Ordered> readObject(std::string_view text) {
  auto v = json::ParseOrdered(text);
  if (!v) return b::Fail(v.error());
  if (!v->is_object()) return b::Failf("json: want an object");
  return v;
}

}  // namespace

// Keys other than min, max and auto are ignored. Keys that differ only in case set the same field,
// and the one met last wins.
b::Result<shardBounds> shardObject(std::string_view text) {
  auto v = readObject(text);
  if (!v) return b::Fail(v.error());
  shardBounds o;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // A null counts as not given and leaves the default in place.
    if (it->is_null()) continue;
    const bool isMin = keyIs(it.key(), "min"), isMax = keyIs(it.key(), "max");
    if (isMin || isMax) {
      // Numbers above INT64_MAX are stored unsigned and would not survive the conversion to
      // int64_t, so they are refused first.
      if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)))
        return b::Failf("%s: want a whole number", it.key());
      (isMin ? o.min : o.max) = it->get<int64_t>();
    } else if (keyIs(it.key(), "auto")) {
      if (!it->is_boolean()) return b::Failf("%s: want a flag", it.key());
      o.autoScale = it->get<bool>();
    }
  }
  return o;
}

// Gives the first source, its lane count and possibly an error; Validate uses just the error. With
// no source the result is empty, and with no shards attribute it is one lane.
SourceLanes SourceShards(const Spec& s) {
  int sources = 0;
  const Node* src = firstSource(s, &sources);
  if (!src) return {};
  const std::string text = attr(*src, "shards");
  if (text.empty()) return {src, 1, {}};
  int64_t count = 0;
  // A leading brace selects the object form; anything else must be a plain count such as "4".
  if (text.front() == '{') {
    auto o = shardObject(text);
    if (!o) return {src, 1, b::Errorf("source shards %q: %v", text, o.error())};
    // The object form starts with min lanes. max matters only with auto: min 4 and max 2 is
    // refused then, and ignored without it.
    count = o->min;
    if (o->autoScale && (o->max < o->min || o->max > MaxShards))
      return {src, count,
              b::Errorf("source shards: auto needs max between min (%d) and %d, got %d", o->min, MaxShards, o->max)};
  } else if (!wholeNumber(text, count)) {
    return {src, 1, b::Errorf("source shards %q: not a count", text)};
  }
  if (count < 1 || count > MaxShards) return {src, 1, b::Errorf("source shards %d: must be 1..%d", count, MaxShards)};
  // One lane is the ordinary case and skips the demands on a sharded source.
  if (count > 1) {
    if (sources != 1)
      return {src, count, b::Errorf("source shards: a sharded workload has one source (this one has %d)", sources)};
    if (!s.Realtime) return {src, count, b::Errorf("source shards: lanes stream; set the pipeline to realtime")};
    if (attr(*src, "collection").empty() && attr(*src, "group").empty())
      return {src, count, b::Errorf("source shards: the source names no collection or group")};
  }
  return {src, count, {}};
}

// An empty error means there is nothing to object to, which includes having no source or no group.
// The first broken rule is the one reported.
b::Error validateGroup(const Spec& s) {
  int sources = 0;
  const Node* src = firstSource(s, &sources);
  if (!src) return {};
  const std::string group = attr(*src, "group");
  if (group.empty()) return {};
  if (!attr(*src, "collection").empty())
    return b::Errorf("source group %q: a source names a group or a collection, not both", group);
  if (attr(*src, "type") == "table")
    return b::Errorf("source group %q: a group is over collections; a table source cannot be grouped", group);
  if (!s.Realtime) return b::Errorf("source group %q: lanes stream; set the pipeline to realtime", group);
  if (sources > 1)
    return b::Errorf("source group %q: a grouped workload has one source (this one has %d)", group, sources);
  // A group may hold several patterns, and the message quotes the one that does not parse rather
  // than the whole list.
  for (const auto& p : splitPatterns(group))
    if (!lake::PatternValid(p)) return b::Errorf("source group %q: %v", p, "syntax error in pattern");
  return {};
}

// An empty text is a success and means that no partition was asked for; a partition that is given
// but unusable is an error.
b::Result<std::string> SourcePartition(const Spec& s) {
  const Node* src = firstSource(s, nullptr);
  if (!src) return std::string();
  const std::string text = attr(*src, "partition");
  if (text.empty()) return std::string();
  std::string field = text;
  if (text.front() == '{') {
    auto v = readObject(text);
    if (!v) return b::Failf("source partition %q: %v", text, v.error());
    // Drops the raw text, so an object without a usable "by" ends up empty and is refused below
    // instead of passing as a name.
    field.clear();
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it->is_null() || !keyIs(it.key(), "by")) continue;
      if (!it->is_string()) return b::Failf("source partition %q: %v", text, b::Errorf("%s: want a text", it.key()));
      field = it->get<std::string>();
    }
    field = std::string(trim(field));
    if (field.empty()) return b::Failf("source partition: names no field");
  }
  // Applies to both forms: region and {"by":"region"} give region, while "two words" or a list in
  // brackets is refused.
  if (field.find_first_of(" \t\n\"'{}[]") != std::string::npos)
    return b::Failf("source partition %q: a top-level field name", field);
  return field;
}

// The order matters: nodes are registered before links, and links are complete before the graph is
// searched. Most faults are collected rather than ending the run, so one call can report many.
Result Validate(const Spec& s) {
  Run run{s, {}, {}, {}, {}};
  run.specLevel();

  if (auto sh = SourceShards(s); sh.Err) run.err(sh.Err.Message());
  if (auto g = validateGroup(s)) run.err(g.Message());
  if (auto p = SourcePartition(s); !p) run.err(p.error().Message());

  if (s.Realtime)
    for (const auto& n : s.Nodes)
      if (n.Type == "source" && !attr(n, "library").empty())
        run.err(b::Sprintf(
            "a realtime pipeline cannot stream from another library (source %q): the push comes from this node only",
            n.ID));

  int sources = 0, targets = 0;
  for (const auto& n : s.Nodes) {
    // A rejected node skips the rest of the loop: it is neither counted as source or target nor
    // examined.
    if (!NodeType(n.Type)) {
      run.err(b::Sprintf("node %s: unknown type %q", n.ID, n.Type));
      continue;
    }
    if (n.ID.empty()) {
      run.err(b::Sprintf("a %s node has no id", n.Type));
      continue;
    }
    // emplace keeps the first node of an id, so links refer to that one and the repeat is only
    // reported.
    if (!run.nodes.emplace(n.ID, &n).second) {
      run.err(b::Sprintf("duplicate node id %s", n.ID));
      continue;
    }
    run.indeg.emplace(n.ID, 0);
    if (n.Type == "source") ++sources;
    if (n.Type == "target") ++targets;
    run.examine(n);
  }
  if (sources == 0) run.warn("no source node — the pipeline has no input");
  if (targets == 0) run.warn("no target node — the pipeline discards everything");

  for (const auto& l : s.Links) run.link(l);

  // Skipped after an error, since a rejected node or link leaves the graph incomplete and its
  // findings would mislead.
  if (run.res.Errors.empty()) run.cycles();
  // Errors is looked at again because cycles may have added one. Without a source or a target,
  // nearly each node would be flagged, and the warnings above already say why.
  if (run.res.Errors.empty() && sources > 0 && targets > 0) run.reachability();
  run.res.OK = run.res.Errors.empty();
  // res is a member, which a plain return would copy; the move hands over the lists instead.
  return std::move(run.res);
}

}  // namespace quorl::pipespec
