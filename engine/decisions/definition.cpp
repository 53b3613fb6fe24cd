// Decision specifications: their rules, their stored JSON form and the names
// of what belongs to a decision.
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/decisions/internal.h"
#include "engine/json/json.h"

namespace quorl::decisions {

namespace b = quorl::base;

namespace {

using json::Ordered;
using json::Value;

// Names become parts of collection and file names, so only a small, safe
// alphabet is allowed: "^[a-z0-9][a-z0-9_-]{0,63}$".
bool validName(std::string_view s) {
  // The empty check comes first because s[0] is read below. The limit of 64 counts the first
  // character, which may not be - or _, so "a" and "7-day" pass while "_x" and "Spam" fail.
  if (s.empty() || s.size() > 64) return false;
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lowerOrDigit(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return lowerOrDigit(c) || c == '_' || c == '-'; });
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), s) != allowed.end();
}

// Wording for the readers' error messages; signed, unsigned and floating numbers share the default
// branch.
const char* kindOf(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean: return "a boolean";
    case Value::value_t::string: return "a string";
    case Value::value_t::array: return "a list";
    case Value::value_t::object: return "an object";
    default: return "a number";
  }
}

// Readers of one key of a decoded document: absent and null keep the zero
// value, as an absent key does.
b::Status readString(const Value& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) return b::Failf("%s: want a string, not %s", key, kindOf(*it));
  out = it->get<std::string>();
  return {};
}

b::Status readStrings(const Value& o, const char* key, std::vector<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_array()) return b::Failf("%s: want a list of strings, not %s", key, kindOf(*it));
  out.clear();
  for (const auto& e : *it) {
    // A null entry keeps its place as an empty string instead of being dropped, so where the list
    // supplies the labels Validate refuses it.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) return b::Failf("%s: want a list of strings, found %s", key, kindOf(e));
    out.push_back(e.get<std::string>());
  }
  return {};
}

b::Status readDouble(const Value& o, const char* key, double& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_number()) return b::Failf("%s: want a number, not %s", key, kindOf(*it));
  out = it->get<double>();
  return {};
}

b::Status readInt(const Value& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  // Signed integers are copied as they are. Unsigned ones take the path below, whose range check
  // stops a value that int64_t cannot hold.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return {};
  }
  // The document store keeps every number as a double: a whole one reads back.
  if (it->is_number()) {
    const double d = it->get<double>();
    // 2.5 truncates to 2 and is refused, while 1500.0 becomes 1500. NaN differs from itself and
    // fails too. The bounds lie just inside the range of int64_t (about ±9.22e18), since casting a
    // double beyond it is undefined.
    if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) {
      out = static_cast<int64_t>(d);
      return {};
    }
    return b::Failf("%s: want a whole number, not %v", key, d);
  }
  return b::Failf("%s: want a whole number, not %s", key, kindOf(*it));
}

// Lends a pointer into `o`, so `out` may be used while that document lives and is unchanged. Null
// with an OK status means the key is absent or null.
b::Status readObject(const Value& o, const char* key, const Value*& out) {
  out = nullptr;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_object()) return b::Failf("%s: want an object, not %s", key, kindOf(*it));
  out = &*it;
  return {};
}

Ordered stringList(const std::vector<std::string>& v) {
  Ordered a = Ordered::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

// For a decision "spam" this gives "decisions.spam.examples". Validate refuses sources by the same
// "decisions." prefix, so the two have to change together.
std::string ExamplesColl(std::string_view name) { return "decisions." + std::string(name) + ".examples"; }
std::string EvalsColl(std::string_view name) { return "decisions." + std::string(name) + ".evals"; }
std::string HeadFile(std::string_view name) { return std::string(name) + ".decision-head"; }

// The order carries meaning: a head has one weight row and one bias per label, by index, so for
// noul index 0 is false and 1 is true, and score levels run from lowest to highest. Reordering
// would give a stored head's numbers to other answers.
std::vector<std::string> Spec::Labels() const {
  if (Type == "noul") return {"false", "true"};
  if (Type == "score") return Levels;
  return Options;
}

// Zero stands for not set, so a threshold of 0 cannot be asked for: 0 gives 0.7, 0.5 stays 0.5.
double Spec::Abstain() const { return AbstainBelow > 0 ? AbstainBelow : 0.7; }

std::string Spec::embedderName() const { return Embedder.empty() ? "bge-small" : Embedder; }

// Reports the first rule broken. The type is settled before Labels() is used, because Labels()
// treats an unknown type like a choice.
b::Status Spec::Validate() const {
  if (!validName(ID)) return b::Failf("decision name %q: lower-case letters, digits, - and _, up to 64", ID);
  if (Type == "noul") {
    if (!Options.empty() || !Levels.empty())
      return b::Failf("a noul decision answers true or false; it takes no options or levels");
  } else if (Type == "choice") {
    if (Options.size() < 2 || Options.size() > 255) return b::Failf("a choice needs 2–255 options, got %d", Options.size());
  } else if (Type == "score") {
    if (Levels.size() < 2 || Levels.size() > 10) return b::Failf("a score needs 2–10 levels, got %d", Levels.size());
  } else {
    return b::Failf("decision type %q: noul, choice or score", Type);
  }
  const std::vector<std::string> labels = Labels();
  // Each label is searched for among those before it: for {"a", "b", "a"} the third is found at
  // position 0 instead of 2 and refused. The comparison is exact, byte for byte.
  for (size_t i = 0; i < labels.size(); ++i)
    if (labels[i].empty() || std::find(labels.begin(), labels.begin() + i, labels[i]) != labels.begin() + i)
      return b::Failf("answer %q is empty or listed twice", labels[i]);
  if (!Head.empty() && !oneOf(Head, {"logistic", "prototype"}))
    return b::Failf("head %q: logistic or prototype", Head);
  if (!Embedder.empty() && !oneOf(Embedder, {"bge-small", "potion-32m", "node"}))
    return b::Failf("embedder %q: bge-small (the default), potion-32m or node", Embedder);
  if (Source) {
    if (Source->Collection.empty() || Source->Field.empty())
      return b::Failf("a source needs a collection and a text field");
    if (Source->Collection == SpecsColl || Source->Collection.starts_with("decisions."))
      return b::Failf("source %q: a decision reads data, not its own collections", Source->Collection);
    if (embedderName() == "node")
      return b::Failf(
          "a source is embedded on arrival, which the node embedder does not do (use bge-small or potion-32m)");
  }
  if (!Log.empty() && !oneOf(Log, {"all", "abstained", "none"})) return b::Failf("log %q: all, abstained, or none", Log);
  // A wait of 0 is allowed and means that the deciding call does not wait for the reply.
  if (Escalate && (Escalate->Channel.empty() || Escalate->To.empty() || Escalate->WaitMs < 0))
    return b::Failf("escalate needs a channel and the node to send to");
  // Written so that NaN fails as well.
  if (!(TargetPrecision >= 0 && TargetPrecision < 1))
    return b::Failf("target_precision %v: between 0 and 1", TargetPrecision);
  if (!(AbstainBelow >= 0 && AbstainBelow < 1)) return b::Failf("abstain_below %v: between 0 and 1", AbstainBelow);
  return {};
}

// Keys at their zero value are left out, which ParseSpec reads back as the same zero value, so a
// spec survives the round trip. A new field needs a line in both functions.
b::Result<std::string> Spec::Marshal() const {
  Ordered o = Ordered::object();
  o["_id"] = ID;
  o["type"] = Type;
  if (!Instructions.empty()) o["instructions"] = Instructions;
  if (!Options.empty()) o["options"] = stringList(Options);
  if (!Levels.empty()) o["levels"] = stringList(Levels);
  if (!Head.empty()) o["head"] = Head;
  if (AbstainBelow != 0) o["abstain_below"] = AbstainBelow;
  if (!Champion.empty()) o["champion"] = Champion;
  if (!Embedder.empty()) o["embedder"] = Embedder;
  if (Source) o["source"] = Ordered{{"collection", Source->Collection}, {"field", Source->Field}};
  if (Escalate) {
    Ordered e = Ordered::object();
    e["channel"] = Escalate->Channel;
    e["to"] = Escalate->To;
    if (!Escalate->Model.empty()) e["model"] = Escalate->Model;
    if (Escalate->WaitMs != 0) e["wait_ms"] = Escalate->WaitMs;
    o["escalate"] = std::move(e);
  }
  if (!Log.empty()) o["log"] = Log;
  if (TargetPrecision != 0) o["target_precision"] = TargetPrecision;
  // Only a non-finite number fails (Validate refuses those).
  return json::Write(o);
}

// Checks the shape and the types of the values but not the rules, which are left to Validate. Keys
// it does not know are ignored.
b::Result<Spec> ParseSpec(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return b::Fail(v.error());
  if (!v->is_object()) return b::Failf("want an object, not %s", kindOf(*v));
  const Value& o = *v;
  Spec s;
  b::Status st;
  const Value* source = nullptr;
  const Value* escalate = nullptr;
  // Each reader runs only if the ones before it succeeded, so st holds the first failure and the
  // message names that key.
  if (!(st = readString(o, "_id", s.ID)) || !(st = readString(o, "type", s.Type)) ||
      !(st = readString(o, "instructions", s.Instructions)) || !(st = readStrings(o, "options", s.Options)) ||
      !(st = readStrings(o, "levels", s.Levels)) || !(st = readString(o, "head", s.Head)) ||
      !(st = readDouble(o, "abstain_below", s.AbstainBelow)) || !(st = readString(o, "champion", s.Champion)) ||
      !(st = readString(o, "embedder", s.Embedder)) || !(st = readObject(o, "source", source)) ||
      !(st = readObject(o, "escalate", escalate)) || !(st = readString(o, "log", s.Log)) ||
      !(st = readDouble(o, "target_precision", s.TargetPrecision)))
    return b::Fail(st.error());
  // An empty object still sets Source, so Validate can report the missing collection or field,
  // where an absent one means no source. Errors get the outer key in front, as in "source.field:
  // want a string, not a list".
  if (source) {
    decisions::Source src;
    if (!(st = readString(*source, "collection", src.Collection)) || !(st = readString(*source, "field", src.Field)))
      return b::Failf("source.%w", st.error());
    s.Source = std::move(src);
  }
  if (escalate) {
    decisions::Escalate esc;
    if (!(st = readString(*escalate, "channel", esc.Channel)) || !(st = readString(*escalate, "to", esc.To)) ||
        !(st = readString(*escalate, "model", esc.Model)) || !(st = readInt(*escalate, "wait_ms", esc.WaitMs)))
      return b::Failf("escalate.%w", st.error());
    s.Escalate = std::move(esc);
  }
  return s;
}

}  // namespace quorl::decisions
