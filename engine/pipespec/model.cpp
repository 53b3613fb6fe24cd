// The spec's records, their JSON form and the node type table.
#include <cmath>
#include <limits>

#include "engine/json/json.h"
#include "engine/pipespec/internal.h"

namespace quorl::pipespec {

namespace b = quorl::base;

namespace {

using json::Ordered;

// Nothing a spec holds nests deeper than four levels; unknown keys may
// carry more, but not without bound.
constexpr int kMaxDepth = 512;

// Runs on the raw text before the parser does, so input with too many open brackets is refused at
// the cost of a counter, before a nested tree is built from it. It counts brackets and nothing
// more: closers are not matched to their openers, a stray one takes the depth below zero, and an
// unclosed string or bracket passes. Decode leaves those to the parser.
b::Status checkDepth(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // The byte after a backslash is stepped over, so an escaped quote does not end the string
      // and brackets behind it still count as text. A backslash as the last byte moves i past the
      // end, which just ends the loop.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '{' || c == '[') {
      // The depth is raised before the test, so 512 open brackets pass and the 513th fails.
      if (++depth > kMaxDepth) return b::Failf("json: nested deeper than %d levels", kMaxDepth);
    } else if (c == '}' || c == ']')
      --depth;
  }
  return {};
}

// Whole numbers, signed or unsigned, fall to the default, while a number held as floating point is
// called a fraction. That split lets readInt refuse 1.0 with "want a whole number, not a
// fraction".
const char* kindOf(const Ordered& v) {
  switch (v.type()) {
    case Ordered::value_t::null:
      return "null";
    case Ordered::value_t::boolean:
      return "a flag";
    case Ordered::value_t::string:
      return "a text";
    case Ordered::value_t::array:
      return "a list";
    case Ordered::value_t::object:
      return "an object";
    case Ordered::value_t::number_float:
      return "a fraction";
    default:
      return "a number";
  }
}

b::Error wrongType(const std::string& path, const char* want, const Ordered& v) {
  return b::Errorf("%s: want %s, not %s", path, want, kindOf(v));
}

// Folds only A to Z, without the locale, so bytes of non-ASCII letters must match exactly.
// Comparing sizes first keeps the index valid for both texts.
bool foldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Calls fn(index of the matching key name, value, path) for every member of
// an object whose key names one of `keys` (ASCII case folded), in the
// object's order, so a later spelling of a key wins. Null values are
// skipped: they leave the field as it was.
template <class Fn>
b::Status eachField(const Ordered& o, const std::string& path, std::initializer_list<std::string_view> keys, Fn fn) {
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (it->is_null()) continue;
    // Ends as the position of the name in `keys`, or as keys.size() when none matches. Callers
    // switch on this number, so their key list and case numbers must stay in the same order; the
    // last key of each list is the one handled by the default branch.
    size_t idx = 0;
    for (std::string_view k : keys) {
      if (foldEqual(k, it.key())) break;
      ++idx;
    }
    if (idx == keys.size()) continue;
    // The path keeps the key as the input spells it, so an error under "NODES" names "NODES[0]".
    // At the top level the path is empty and no leading dot is written.
    const std::string sub = path.empty() ? it.key() : path + "." + it.key();
    // The first failure ends the walk. Members read before it stay in the target, which is
    // harmless under Decode because it drops the half-read Spec.
    if (auto st = fn(idx, *it, sub); !st) return st;
  }
  return {};
}

b::Status readText(const Ordered& v, const std::string& path, std::string& out) {
  if (!v.is_string()) return b::Fail(wrongType(path, "a text", v));
  out = v.get<std::string>();
  return {};
}

// The unsigned case must be tested first, because is_number_integer is true for unsigned values
// too and would let a large one through to the signed read. `out` is written only on success.
b::Status readInt(const Ordered& v, const std::string& path, int64_t& out) {
  if (v.is_number_unsigned()) {
    // 9223372036854775807 is the largest value accepted; one more would turn negative in the cast
    // below.
    if (v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      return b::Failf("%s: %d does not fit in 64 bits", path, v.get<uint64_t>());
    out = int64_t(v.get<uint64_t>());
    return {};
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  return b::Fail(wrongType(path, "a whole number", v));
}

// Whole numbers are accepted as well, so "x":0 reads as 0.0.
b::Status readDouble(const Ordered& v, const std::string& path, double& out) {
  if (!v.is_number()) return b::Fail(wrongType(path, "a number", v));
  out = v.get<double>();
  return {};
}

b::Status readFlag(const Ordered& v, const std::string& path, bool& out) {
  if (!v.is_boolean()) return b::Fail(wrongType(path, "a flag", v));
  out = v.get<bool>();
  return {};
}

// An object of values read by `one`; null values give the zero value.
template <class T, class Fn>
b::Status readMap(const Ordered& v, const std::string& path, std::map<std::string, T>& out, Fn one) {
  // Map keys are taken exactly as written, unlike field names. `out` is not cleared, so two
  // spellings of one field merge: "attrs":{"a":"1"} followed by "Attrs":{"b":"2"} leaves both a
  // and b, and for a shared key the later value wins.
  if (!v.is_object()) return b::Fail(wrongType(path, "an object", v));
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Each entry is built from a fresh value and stored only once it has been read, so a repeated
    // key replaces the whole earlier entry instead of mixing fields with it.
    T val{};
    if (!it->is_null())
      if (auto st = one(*it, path + "." + it.key(), val); !st) return st;
    out[it.key()] = std::move(val);
  }
  return {};
}

// No field is required here: {} reads as a node with an empty ID and Type. An unknown type is not
// refused either, since NodeType is not consulted.
b::Status readNode(const Ordered& v, const std::string& path, Node& n) {
  if (!v.is_object()) return b::Fail(wrongType(path, "an object", v));
  return eachField(v, path, {"id", "type", "x", "y", "attrs"}, [&](size_t i, const Ordered& f, const std::string& p) {
    switch (i) {
      case 0:
        return readText(f, p, n.ID);
      case 1:
        return readText(f, p, n.Type);
      case 2:
        return readDouble(f, p, n.X);
      case 3:
        return readDouble(f, p, n.Y);
      default:
        return readMap(f, p, n.Attrs, readText);
    }
  });
}

b::Status readLink(const Ordered& v, const std::string& path, Link& l) {
  if (!v.is_object()) return b::Fail(wrongType(path, "an object", v));
  return eachField(v, path, {"from", "to", "port"}, [&](size_t i, const Ordered& f, const std::string& p) {
    switch (i) {
      case 0:
        return readText(f, p, l.From);
      case 1:
        return readText(f, p, l.To);
      default:
        return readText(f, p, l.Port);
    }
  });
}

template <class T, class Fn>
b::Status readList(const Ordered& v, const std::string& path, std::vector<T>& out, Fn one) {
  if (!v.is_array()) return b::Fail(wrongType(path, "a list", v));
  // Unlike readMap, a list replaces what an earlier spelling of the same key had read.
  out.clear();
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    T item{};
    // A null element still takes its place as a default item, so later elements keep their index
    // both in the vector and in error paths such as "nodes[1].x".
    if (!v[i].is_null())
      if (auto st = one(v[i], b::Sprintf("%s[%d]", path, i), item); !st) return st;
    out.push_back(std::move(item));
  }
  return {};
}

b::Status readBudget(const Ordered& v, const std::string& path, Budget& bu) {
  if (!v.is_object()) return b::Fail(wrongType(path, "an object", v));
  return eachField(v, path, {"threads", "rssMax", "priority", "window", "rate"},
                   [&](size_t i, const Ordered& f, const std::string& p) {
                     switch (i) {
                       case 0:
                         return readInt(f, p, bu.Threads);
                       case 1:
                         return readText(f, p, bu.RssMax);
                       case 2:
                         return readText(f, p, bu.Priority);
                       case 3:
                         return readText(f, p, bu.Window);
                       default:
                         return readDouble(f, p, bu.Rate);
                     }
                   });
}

b::Status readPlan(const Ordered& v, const std::string& path, LanePlan& pl) {
  if (!v.is_object()) return b::Fail(wrongType(path, "an object", v));
  return eachField(v, path, {"pin", "pinStrict", "state", "stateBy", "stateAt"},
                   [&](size_t i, const Ordered& f, const std::string& p) -> b::Status {
                     switch (i) {
                       case 0:
                         return readText(f, p, pl.Pin);
                       case 1: {
                         // readFlag needs a plain bool, so the value goes through a local and the
                         // optional is set only after a good read. A missing or null key leaves it
                         // empty, which is distinct from false.
                         bool strict = false;
                         if (auto st = readFlag(f, p, strict); !st) return st;
                         pl.PinStrict = strict;
                         return {};
                       }
                       case 2:
                         return readText(f, p, pl.State);
                       case 3:
                         return readText(f, p, pl.StateBy);
                       default:
                         return readInt(f, p, pl.StateAt);
                     }
                   });
}

b::Status readLane(const Ordered& v, const std::string& path, Lane& l) {
  if (!v.is_object()) return b::Fail(wrongType(path, "an object", v));
  return eachField(v, path, {"workload", "collection", "shard", "shards", "key"},
                   [&](size_t i, const Ordered& f, const std::string& p) {
                     switch (i) {
                       case 0:
                         return readText(f, p, l.Workload);
                       case 1:
                         return readText(f, p, l.Collection);
                       case 2:
                         return readInt(f, p, l.Shard);
                       case 3:
                         return readInt(f, p, l.Shards);
                       default:
                         return readText(f, p, l.Key);
                     }
                   });
}

b::Status readSpec(const Ordered& v, Spec& s) {
  // The text "null" is a valid, empty spec; other values that are not objects are refused below.
  if (v.is_null()) return {};
  if (!v.is_object()) return b::Fail(wrongType("spec", "an object", v));
  return eachField(v, "",
                   {"version", "name", "nodes", "links", "budget", "realtime", "state", "stateBy", "stateAt", "runAt",
                    "pin", "pinStrict", "lanes", "lane", "laneShards", "laneScaledAt", "laneNotes"},
                   [&](size_t i, const Ordered& f, const std::string& p) -> b::Status {
                     switch (i) {
                       case 0:
                         return readInt(f, p, s.Version);
                       case 1:
                         return readText(f, p, s.Name);
                       case 2:
                         return readList(f, p, s.Nodes, readNode);
                       case 3:
                         return readList(f, p, s.Links, readLink);
                       case 4: {
                         // Read into a fresh Budget, so a second spelling of the key replaces the
                         // first as a whole. An empty object still makes the optional present,
                         // with every cap at its default.
                         Budget bu;
                         if (auto st = readBudget(f, p, bu); !st) return st;
                         s.Budget = bu;
                         return {};
                       }
                       case 5:
                         return readFlag(f, p, s.Realtime);
                       case 6:
                         return readText(f, p, s.State);
                       case 7:
                         return readText(f, p, s.StateBy);
                       case 8:
                         return readInt(f, p, s.StateAt);
                       case 9:
                         return readInt(f, p, s.RunAt);
                       case 10:
                         return readText(f, p, s.Pin);
                       case 11:
                         return readFlag(f, p, s.PinStrict);
                       case 12:
                         return readMap(f, p, s.Lanes, readPlan);
                       case 13: {
                         // Replaced as a whole, like the budget, and left unset when reading
                         // fails.
                         Lane l;
                         if (auto st = readLane(f, p, l); !st) return st;
                         s.Lane = l;
                         return {};
                       }
                       case 14:
                         return readMap(f, p, s.LaneShards, readInt);
                       case 15:
                         return readMap(f, p, s.LaneScaledAt, readInt);
                       default:
                         return readMap(f, p, s.LaneNotes, readText);
                     }
                   });
}

// ------------------------------------------------------------------ write

template <class T>
Ordered mapValue(const std::map<std::string, T>& m) {
  // Ordered keeps insertion order and std::map iterates in byte order of its keys, which together
  // give the sorted keys of the output. Starting from object() makes an empty map write {} and not
  // null.
  Ordered o = Ordered::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// All five keys are written even when empty or zero, so a node without attributes still shows
// "attrs":{}.
Ordered nodeValue(const Node& n) {
  Ordered o = Ordered::object();
  o["id"] = n.ID;
  o["type"] = n.Type;
  o["x"] = n.X;
  o["y"] = n.Y;
  o["attrs"] = mapValue(n.Attrs);
  return o;
}

// Zero and empty caps are left out, so the result may be an empty object; specValue then drops the
// budget altogether.
Ordered budgetValue(const Budget& bu) {
  Ordered o = Ordered::object();
  if (bu.Threads != 0) o["threads"] = bu.Threads;
  if (!bu.RssMax.empty()) o["rssMax"] = bu.RssMax;
  if (!bu.Priority.empty()) o["priority"] = bu.Priority;
  if (!bu.Window.empty()) o["window"] = bu.Window;
  // A NaN compares unequal to 0, so it is not omitted here but reaches the writer, where Encode
  // fails.
  if (bu.Rate != 0) o["rate"] = bu.Rate;
  return o;
}

Ordered planValue(const LanePlan& pl) {
  Ordered o = Ordered::object();
  if (!pl.Pin.empty()) o["pin"] = pl.Pin;
  // Tests whether the optional is present, not its value, so an explicit false is written and
  // survives the round trip.
  if (pl.PinStrict) o["pinStrict"] = *pl.PinStrict;
  if (!pl.State.empty()) o["state"] = pl.State;
  if (!pl.StateBy.empty()) o["stateBy"] = pl.StateBy;
  if (pl.StateAt != 0) o["stateAt"] = pl.StateAt;
  return o;
}

// Shard 0 is a real shard number, so the zero is written out; only the key may be missing.
Ordered laneValue(const Lane& l) {
  Ordered o = Ordered::object();
  o["workload"] = l.Workload;
  o["collection"] = l.Collection;
  o["shard"] = l.Shard;
  o["shards"] = l.Shards;
  if (!l.Key.empty()) o["key"] = l.Key;
  return o;
}

// The order of these assignments is the order of keys in the output. Moving one changes the bytes
// of stored specs, and a field added to Spec needs a line here as well as a key and a case in
// readSpec.
Ordered specValue(const Spec& s) {
  Ordered o = Ordered::object();
  o["version"] = s.Version;
  o["name"] = s.Name;
  // Made as an array up front so that a spec without nodes writes [] and not null.
  Ordered nodes = Ordered::array();
  for (const auto& n : s.Nodes) nodes.push_back(nodeValue(n));
  o["nodes"] = std::move(nodes);
  Ordered links = Ordered::array();
  for (const auto& l : s.Links) {
    Ordered lo = Ordered::object();
    lo["from"] = l.From;
    lo["to"] = l.To;
    if (!l.Port.empty()) lo["port"] = l.Port;
    links.push_back(std::move(lo));
  }
  o["links"] = std::move(links);
  if (s.Budget) {
    Ordered bu = budgetValue(*s.Budget);
    if (!bu.empty()) o["budget"] = std::move(bu);
  }
  if (s.Realtime) o["realtime"] = true;
  if (!s.State.empty()) o["state"] = s.State;
  if (!s.StateBy.empty()) o["stateBy"] = s.StateBy;
  if (s.StateAt != 0) o["stateAt"] = s.StateAt;
  if (s.RunAt != 0) o["runAt"] = s.RunAt;
  if (!s.Pin.empty()) o["pin"] = s.Pin;
  if (s.PinStrict) o["pinStrict"] = true;
  if (!s.Lanes.empty()) {
    Ordered lanes = Ordered::object();
    // A plan with nothing set still writes {}, so its lane id is not lost.
    for (const auto& [id, pl] : s.Lanes) lanes[id] = planValue(pl);
    o["lanes"] = std::move(lanes);
  }
  if (s.Lane) o["lane"] = laneValue(*s.Lane);
  if (!s.LaneShards.empty()) o["laneShards"] = mapValue(s.LaneShards);
  if (!s.LaneScaledAt.empty()) o["laneScaledAt"] = mapValue(s.LaneScaledAt);
  if (!s.LaneNotes.empty()) o["laneNotes"] = mapValue(s.LaneNotes);
  return o;
}

}  // namespace

bool Paused(const Spec* s) { return s && s->State == "paused"; }

std::optional<Ports> NodeType(std::string_view type) {
  // Built once, on the first call, under the language's guarantee for static locals, and only read
  // afterwards, so threads may share it. std::less<> lets find take the string_view without making
  // a string.
  static const std::map<std::string, Ports, std::less<>> table = [] {
    std::map<std::string, Ports, std::less<>> t;
    for (const char* name : {"filter", "rename", "select", "coerce", "compute", "mask", "enrich", "route", "command",
                             "model", "decide", "sample", "dedupe", "set", "explode", "extract", "rollup"})
      t[name] = Ports{true, true};
    t["source"] = Ports{false, true};
    t["target"] = Ports{true, false};
    return t;
  }();
  // Type names match by exact case, unlike JSON keys: "Source" finds nothing.
  auto it = table.find(type);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

b::Result<Spec> Decode(std::string_view text) {
  // Must come before ParseOrdered, which would otherwise build the deeply nested tree this check
  // exists to refuse.
  if (auto st = checkDepth(text); !st) return b::Fail(st.error());
  auto v = json::ParseOrdered(text);
  if (!v) return b::Fail(v.error());
  Spec s;
  if (auto st = readSpec(*v, s); !st) return b::Fail(st.error());
  return s;
}

// specValue itself reports no failure; a number that is not finite is refused only when
// json::Write turns the tree into text.
b::Result<std::string> Encode(const Spec& s) { return json::Write(specValue(s)); }

}  // namespace quorl::pipespec
