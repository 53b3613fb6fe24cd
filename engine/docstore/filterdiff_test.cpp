// Random filters over random documents: a plain collection and the same
// collection indexed on several fields and compacted (then written to again,
// so base and delta members both answer) must select the same documents,
// and both what a small model of the filter language selects. The model
// follows the compiled SQL's reading of values: a dotted path steps through
// object members only; a value is compared as the text DuckDB extracts and
// as that text cast to a number; an equality with a number or a string also
// matches an array holding it; null and $exists ask whether the path
// reaches a value that is not null, stepping through arrays on the way (a
// name into every object element, a decimal part also to that element).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <regex>
#include <set>

#include "engine/docstore/docs_test_util.h"

namespace quorl::docstore {
namespace {

using namespace testing;

// ------------------------------------------------------------------ model

std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t dot; (dot = path.find('.', start)) != std::string::npos; start = dot + 1)
    out.push_back(path.substr(start, dot - start));
  out.push_back(path.substr(start));
  return out;
}

// The value at a path through object members; null when there is none.
// `crossed` tells whether an array stood before the last step.
const json* walk(const json& root, const std::string& path, bool* crossed = nullptr) {
  const json* cur = &root;
  const auto parts = split(path);
  if (crossed) *crossed = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!cur->is_object()) {
      if (crossed) *crossed = cur->is_array();
      return nullptr;
    }
    auto it = cur->find(parts[i]);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// The text of a JSON value as the program extracts it.
std::string textOf(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();
}

// What the compiler makes of a literal (jsString).
std::string literal(const json& v) {
  if (v.is_null()) return "null";
  return textOf(v);
}

std::optional<std::string> X(const json& root, const std::string& path) {
  const json* v = walk(root, path);
  if (!v || v->is_null()) return std::nullopt;
  return textOf(*v);
}

std::optional<double> toDouble(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(s->c_str(), &end);
  if (*end != '\0' || s->front() == ' ') return std::nullopt;
  return d;
}

bool isArray(const json& root, const std::string& path) {
  const json* v = walk(root, path);
  return v && v->is_array();
}

// The array cast element by element to numbers or to text, each element
// read as a value standing alone is (so a boolean is no number); none for a
// value that is no array.
std::optional<std::vector<std::optional<double>>> asDoubles(const json& root, const std::string& path) {
  const json* v = walk(root, path);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::optional<double>> out;
  for (const auto& e : *v) out.push_back(e.is_null() ? std::nullopt : toDouble(textOf(e)));
  return out;
}
std::optional<std::vector<std::optional<std::string>>> asTexts(const json& root, const std::string& path) {
  const json* v = walk(root, path);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::optional<std::string>> out;
  for (const auto& e : *v) out.push_back(e.is_null() ? std::nullopt : std::optional(textOf(e)));
  return out;
}
template <class T, class U>
bool has(const std::optional<std::vector<std::optional<T>>>& list, const U& want) {
  if (!list) return false;
  for (const auto& e : *list)
    if (e && *e == want) return true;
  return false;
}

// Whether the path reaches a value that is not null, through arrays too.
bool present(const json& root, const std::string& path) {
  std::vector<const json*> cur{&root};
  for (const auto& part : split(path)) {
    std::vector<const json*> next;
    const bool index = !part.empty() && part.size() < 10 && (part == "0" || part[0] != '0') &&
                       part.find_first_not_of("0123456789") == std::string::npos;
    auto member = [&](const json& o) {
      if (!o.is_object()) return;
      if (auto it = o.find(part); it != o.end()) next.push_back(&*it);
    };
    for (const json* c : cur) {
      if (c->is_object()) {
        member(*c);
      } else if (c->is_array()) {
        if (index && std::stoul(part) < c->size()) next.push_back(&(*c)[std::stoul(part)]);
        for (const auto& e : *c) member(e);
      }
    }
    cur = std::move(next);
  }
  return std::any_of(cur.begin(), cur.end(), [](const json* v) { return !v->is_null(); });
}

bool nullAt(const json& root, const std::string& path) { return !present(root, path); }

// Equality with null: nothing (or null) there, or an array holding null.
bool equalsNull(const json& root, const std::string& path) {
  if (nullAt(root, path)) return true;
  const json* v = walk(root, path);
  return v && v->is_array() && std::any_of(v->begin(), v->end(), [](const json& e) { return e.is_null(); });
}

template <class T>
bool compare(const T& a, const std::string& op, const T& b) {
  if (op == "$eq") return a == b;
  if (op == "$ne") return a != b;
  if (op == "$gt") return a > b;
  if (op == "$gte") return a >= b;
  if (op == "$lt") return a < b;
  return a <= b;
}

bool isRel(const std::string& op) {
  return op == "$eq" || op == "$ne" || op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte";
}

bool equalsValue(const json& doc, const std::string& f, const json& v) {
  if (v.is_number()) {
    auto xd = toDouble(X(doc, f));
    return (xd && *xd == v.get<double>()) || (isArray(doc, f) && has(asDoubles(doc, f), v.get<double>()));
  }
  if (v.is_null()) return equalsNull(doc, f);
  auto x = X(doc, f);
  return (x && *x == literal(v)) || (isArray(doc, f) && has(asTexts(doc, f), literal(v)));
}

bool elemMatches(const json& e, const json& cond) {
  for (const auto& [k, v] : cond.items()) {
    const auto x = X(e, k);
    const bool nullHere = e.is_object() && nullAt(e, k);
    if (!v.is_object()) {
      if (v.is_number()) {
        auto xd = toDouble(x);
        if (!xd || *xd != v.get<double>()) return false;
      } else if (v.is_null()) {
        if (!nullHere) return false;
      } else if (!x || *x != literal(v)) {
        return false;
      }
      continue;
    }
    for (const auto& [op, arg] : v.items()) {
      bool ok;
      if (isRel(op) && arg.is_number()) {
        auto xd = toDouble(x);
        ok = xd && compare(*xd, op, arg.get<double>());
      } else if (op == "$eq" && arg.is_null()) {
        ok = nullHere;
      } else if (op == "$ne" && arg.is_null()) {
        ok = e.is_object() && !nullHere;
      } else if (isRel(op)) {
        ok = x && compare(*x, op, literal(arg));
      } else if (op == "$in") {
        ok = false;
        for (const auto& a : arg) ok = ok || (a.is_null() ? nullHere : x && *x == literal(a));
      } else {  // $exists: asked of object elements only
        ok = e.is_object() && (arg == true) == present(e, k);
      }
      if (!ok) return false;
    }
  }
  return true;
}

bool typeIs(const json* v, const std::string& name) {
  if (!v) return false;
  if (name == "number") return v->is_number();
  if (name == "string") return v->is_string();
  if (name == "bool") return v->is_boolean();
  if (name == "null") return v->is_null();
  if (name == "array") return v->is_array();
  return v->is_object();
}

bool matches(const json& doc, const json& filter);

bool opMatches(const json& doc, const std::string& f, const std::string& op, const json& v) {
  const auto x = X(doc, f);
  const auto xd = toDouble(x);
  if (isRel(op)) {
    if (op == "$eq" || op == "$ne") return equalsValue(doc, f, v) == (op == "$eq");
    if (v.is_number()) return xd && compare(*xd, op, v.get<double>());
    return x && compare(*x, op, literal(v));
  }
  if (op == "$in" || op == "$nin") {
    bool any = false;
    for (const auto& e : v) any = any || equalsValue(doc, f, e);
    return any == (op == "$in");
  }
  if (op == "$all") {
    // An array holding every value, each compared as its kind.
    if (v.empty() || !isArray(doc, f)) return false;
    return std::all_of(v.begin(), v.end(), [&](const json& e) {
      return e.is_number() ? has(asDoubles(doc, f), e.get<double>()) : has(asTexts(doc, f), literal(e));
    });
  }
  if (op == "$size") {
    const json* a = walk(doc, f);
    return a && a->is_array() && double(a->size()) == v.get<double>();
  }
  if (op == "$exists") return (v == true) == present(doc, f);
  if (op == "$type") return typeIs(walk(doc, f), v.get<std::string>());
  if (op == "$regex") return x && std::regex_search(*x, std::regex(v.get<std::string>()));
  if (op == "$contains")
    return v.is_number() ? has(asDoubles(doc, f), v.get<double>()) : has(asTexts(doc, f), literal(v));
  if (op == "$elemMatch") {
    const json* a = walk(doc, f);
    if (!a || !a->is_array()) return false;
    for (const auto& e : *a)
      if (elemMatches(e, v)) return true;
    return false;
  }
  ADD_FAILURE() << "model has no operator " << op;
  return false;
}

bool matches(const json& doc, const json& filter) {
  for (const auto& [key, v] : filter.items()) {
    if (key == "$and" || key == "$or") {
      bool any = false, all = true;
      for (const auto& e : v) {
        const bool m = matches(doc, e);
        any = any || m;
        all = all && m;
      }
      if (key == "$and" ? !all : !any) return false;
    } else if (key == "$not") {
      if (matches(doc, v)) return false;
    } else if (!v.is_object()) {
      if (!opMatches(doc, key, "$eq", v)) return false;
    } else {
      for (const auto& [op, arg] : v.items())
        if (!opMatches(doc, key, op, arg)) return false;
    }
  }
  return true;
}

// -------------------------------------------------------------- generator

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Pick(100) < percent; }

  json Number() { return std::vector<json>{0, 1, 2, 2.5, -1, 10}[Pick(6)]; }
  json Text() { return std::vector<json>{"x", "y", "2", "", "X y", "10"}[Pick(6)]; }
  json Scalar() {
    switch (Pick(7)) {
      case 0: case 1: return Number();
      case 2: case 3: return Text();
      case 4: return Chance(50);
      case 5: return nullptr;
      default: return Chance(50) ? Number() : Text();
    }
  }
  json Scalars(int max) {
    json a = json::array();
    for (int i = Pick(max + 1); i > 0; --i) a.push_back(Scalar());
    return a;
  }
  json Small() {
    switch (Pick(6)) {
      case 0: return Scalars(3);
      case 1: return json{{"z", Scalar()}};
      case 2: return json::array({json{{"v", Scalar()}}, Scalar()});
      default: return Scalar();
    }
  }

  json Doc(int i) {
    json d{{"_id", "d" + std::to_string(i)}};
    auto maybe = [&](const char* k, json v) {
      if (!Chance(20)) d[k] = std::move(v);
    };
    maybe("n", Chance(60) ? Number() : Small());
    maybe("t", Chance(60) ? Text() : Small());
    maybe("tags", Chance(70) ? Scalars(4) : Scalar());
    maybe("m", Scalar());
    if (Chance(75)) {
      switch (Pick(5)) {
        case 0: d["o"] = Scalar(); break;
        case 1: d["o"] = json::array({json{{"k", Scalar()}}}); break;
        default: {
          json o = json::object();
          if (!Chance(20)) o["k"] = Chance(70) ? Scalar() : Scalars(2);
          if (!Chance(30)) o["m"] = Chance(70) ? json{{"z", Scalar()}} : Scalar();
          d["o"] = o;
        }
      }
    }
    if (Chance(75)) {
      json arr = json::array();
      for (int k = Pick(4); k > 0; --k) {
        if (Chance(25)) arr.push_back(Scalar());
        else if (Chance(15)) arr.push_back(json::object());
        else arr.push_back(json{{"v", Scalar()}, {"w", Number()}});
      }
      d["arr"] = arr;
    }
    return d;
  }

  std::string Path() {
    static const char* const paths[] = {"n", "t", "tags", "m", "o", "o.k", "o.m.z", "o.m", "arr",
                                        "arr.v", "t.0", "tags.0", "o.k.0", "nope", "o.nope"};
    return paths[Pick(std::size(paths))];
  }

  json List(bool withNull) {
    json l = json::array();
    for (int i = Pick(4); i > 0; --i) {
      json v = Scalar();
      if (v.is_null() && !withNull) v = Number();
      l.push_back(v);
    }
    return l;
  }

  json ElemCond() {
    json c = json::object();
    for (int i = 1 + Pick(2); i > 0; --i) {
      const char* k = Chance(70) ? "v" : "w";
      switch (Pick(6)) {
        case 0: c[k] = Scalar(); break;
        case 1: c[k] = json{{"$in", List(true)}}; break;
        case 2: c[k] = json{{"$exists", Chance(50)}}; break;
        case 3: c[k] = json{{Chance(50) ? "$eq" : "$ne", nullptr}}; break;
        default: c[k] = json{{RelOp(), Chance(70) ? Number() : Text()}};
      }
    }
    return c;
  }

  std::string RelOp() { return std::vector<std::string>{"$eq", "$ne", "$gt", "$gte", "$lt", "$lte"}[Pick(6)]; }

  // One field condition: implicit equality or an operator object.
  json Condition() {
    switch (Pick(16)) {
      case 0: case 1: return Scalar();
      case 2: return json{{Chance(50) ? "$eq" : "$ne", Scalar()}};
      case 3: return json{{RelOp(), Chance(50) ? Number() : Text()}};
      case 4: return json{{Chance(50) ? "$eq" : "$ne", nullptr}};
      case 5: return json{{Chance(50) ? "$in" : "$nin", List(true)}};
      case 6: return json{{"$all", Chance(50) ? json::array({Number(), Number()}) : List(false)}};
      case 7: return json{{"$size", Pick(3)}};
      case 8: return json{{"$exists", Chance(50)}};
      case 9: return json{{"$type", std::vector<std::string>{"number", "string", "bool", "null", "array", "object"}[Pick(6)]}};
      case 10: return json{{"$regex", std::vector<std::string>{"^x", "2", "y$"}[Pick(3)]}};
      case 11: return json{{"$contains", Chance(50) ? Number() : Text()}};
      case 12: return json{{"$elemMatch", ElemCond()}};
      case 13: return json{{"$gt", Number()}, {"$lte", Number()}};
      default: return json{{RelOp(), Number()}};
    }
  }

  // An operand the filter language cannot read (BadOperands).
  json BadCondition() {
    const auto& bad = BadOperands();
    return json::parse(bad[Pick(static_cast<int>(bad.size()))]);
  }

  // A filter that holds one unreadable operand somewhere: at the top, or
  // inside $not, $or, $and or $elemMatch, beside conditions that are fine.
  json BadFilter(int depth) {
    switch (depth < 3 ? Pick(7) : 0) {
      case 0: return json{{Path(), BadCondition()}};
      case 1: return json{{"$not", BadFilter(depth + 1)}};
      case 2: return json{{"$or", json::array({Filter(2), BadFilter(depth + 1)})}};
      case 3: return json{{"$and", json::array({BadFilter(depth + 1), Filter(2)})}};
      case 4: {
        json f = Filter(2);
        f["$not"] = BadFilter(depth + 1);
        return f;
      }
      case 5: return json{{"arr", json{{"$elemMatch", json{{"v", BadCondition()}}}}}};
      default: {
        // Operators this store does not build, and lists that hold nothing.
        static const char* const tops[] = {R"({"$nor": [{"n": 1}]})", R"({"$and": []})", R"({"$or": []})",
                                           R"({"$or": {"n": 1}})",   R"({"$not": []})",   R"({"$where": "1"})"};
        return json::parse(tops[Pick(std::size(tops))]);
      }
    }
  }

  json Filter(int depth) {
    json f = json::object();
    for (int i = 1 + Pick(2); i > 0; --i) {
      const int kind = depth < 2 ? Pick(10) : 9;
      if (kind == 0 || kind == 1) {
        json list = json::array();
        for (int k = Pick(3) + 1; k > 0; --k) list.push_back(Filter(depth + 1));
        f[kind == 0 ? "$and" : "$or"] = list;
      } else if (kind == 2) {
        f["$not"] = Filter(depth + 1);
      } else if (kind == 3) {
        f["_id"] = Chance(50) ? json{{"$in", {"d1", "d3", "d40"}}} : json{{"$gt", "d5"}};
      } else {
        f[Path()] = Condition();
      }
    }
    return f;
  }

 private:
  std::mt19937 rng_;
};

// ------------------------------------------------------------------- test

std::vector<std::string> SortedIDs(const std::vector<std::string>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(json::parse(d)["_id"]);
  std::sort(out.begin(), out.end());
  return out;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// The indexes of the indexed collection: a column of every kind, on fields
// whose values are of every kind.
IndexSpec Spec(const char* key, const char* type) {
  IndexSpec s;
  s.Key = key;
  s.Type = type;
  return s;
}
std::vector<IndexSpec> Indexes() {
  return {Spec(R"({"n":1})", "number"),     Spec(R"({"t":1})", "string"),   Spec(R"({"tags":1})", "array"),
          Spec(R"({"o.k":1})", "number"),   Spec(R"({"o.m.z":1})", "string"), Spec(R"({"m":1})", "string"),
          Spec(R"({"arr":1})", "array"),    Spec(R"({"o":1})", "number")};
}

void RunSeed(uint32_t seed, int docs, int filters) {
  SCOPED_TRACE("seed " + std::to_string(seed) + " (the generator's seed; the run repeats from it)");
  Gen g(seed);
  auto s = Store::New("filterdiff" + std::to_string(seed));
  repo::Repo& r = *s.R;

  std::map<std::string, json> model;
  std::vector<json> first, second;
  for (int i = 0; i < docs; ++i) first.push_back(g.Doc(i));
  // A second write: new versions of some documents, and new documents.
  std::set<int> again;
  for (int i = 0; i < docs / 3; ++i) again.insert(g.Chance(50) ? g.Pick(docs) : docs + i);
  for (int i : again) second.push_back(g.Doc(i));
  for (const auto& d : first) model[d["_id"]] = d;
  for (const auto& d : second) model[d["_id"]] = d;
  const json gone{{"_id", {{"$in", {"d2", "d7"}}}}};
  model.erase("d2");
  model.erase("d7");

  for (const std::string coll : {"plain", "indexed"}) {
    ASSERT_TRUE(DocPut(r, coll, first));
    if (coll == "indexed") {
      auto ix = DocCreateIndexes(r, coll, Indexes());
      ASSERT_TRUE(ix) << ix.error().Message();
      auto c = DocCompact(r, coll);
      ASSERT_TRUE(c) << c.error().Message();
    }
    // Later versions carry later times: the newest row of an id is the one read.
    NextMillis();
    ASSERT_TRUE(DocPut(r, coll, second));
    NextMillis();
    auto n = DocDelete(r, coll, gone);
    ASSERT_TRUE(n) << n.error().Message();
  }
  // A collection with no member yet, beside one never made: a filter that
  // cannot be read is refused there too, before any member is looked at.
  const std::string emptyHead = Shape(r, "empty", {});
  auto listing = DocIndexes(r, "indexed");
  ASSERT_TRUE(listing) << listing.error().Message();
  ASSERT_FALSE(listing->Pending) << "the indexed collection's members carry its index columns";

  const auto held = static_cast<int64_t>(model.size());
  int disagreements = 0;
  for (int i = 0; i < filters && disagreements < 5; ++i) {
    if (g.Chance(30)) {
      // Refused everywhere it is read, and a delete with it takes nothing.
      const json bad = g.BadFilter(0);
      for (const std::string coll : {"plain", "indexed"}) {
        auto found = DocFind(r, coll, bad, 0);
        auto counted = DocCount(r, coll, bad);
        auto deleted = DocDelete(r, coll, bad);
        EXPECT_FALSE(found) << coll << " found with " << bad.dump();
        EXPECT_FALSE(counted) << coll << " counted with " << bad.dump();
        EXPECT_FALSE(deleted) << coll << " deleted " << (deleted ? *deleted : 0) << " with " << bad.dump();
        auto left = DocCount(r, coll, json::object());
        ASSERT_TRUE(left) << left.error().Message();
        ASSERT_EQ(*left, held) << coll << ": a refused delete changed the collection: " << bad.dump();
      }
      for (const std::string coll : {"empty", "missing"}) {
        EXPECT_FALSE(DocFind(r, coll, bad, 0)) << coll << " found with " << bad.dump();
        EXPECT_FALSE(DocCount(r, coll, bad)) << coll << " counted with " << bad.dump();
        EXPECT_FALSE(DocDelete(r, coll, bad)) << coll << " deleted with " << bad.dump();
        auto up = DocUpdate(r, coll, bad, json::parse(R"({"$set":{"z":1}})"), true, true);
        EXPECT_FALSE(up) << coll << " upserted " << (up ? up->UpsertedID : "") << " with " << bad.dump();
      }
      ASSERT_EQ(Head(r, "empty"), emptyHead) << "a refused write changed the empty collection: " << bad.dump();
      ASSERT_EQ(Head(r, "missing"), "") << "a refused upsert made the missing collection: " << bad.dump();
      continue;
    }
    const json filter = g.Filter(0);
    std::vector<std::string> want;
    for (const auto& [id, d] : model)
      if (matches(d, filter)) want.push_back(id);
    auto plain = DocFind(r, "plain", filter, 0);
    auto indexed = DocFind(r, "indexed", filter, 0);
    ASSERT_TRUE(plain) << filter.dump() << ": " << plain.error().Message();
    ASSERT_TRUE(indexed) << filter.dump() << ": " << indexed.error().Message();
    const std::string p = Join(SortedIDs(*plain)), x = Join(SortedIDs(*indexed)), m = Join(want);
    if (p != x || p != m) {
      ++disagreements;
      ADD_FAILURE() << "filter " << filter.dump() << "\n  plain:   " << p << "\n  indexed: " << x
                    << "\n  model:   " << m;
    }
    auto counted = DocCount(r, "indexed", filter);
    ASSERT_TRUE(counted) << filter.dump() << ": " << counted.error().Message();
    EXPECT_EQ(*counted, static_cast<int64_t>(want.size())) << "count differs from find: " << filter.dump();
  }
}

// Several seeds, each its own test, so that they run side by side.
TEST(FilterDifferential, Seed1) { RunSeed(1, 40, 30); }
TEST(FilterDifferential, Seed2) { RunSeed(20261217, 40, 30); }
TEST(FilterDifferential, Seed3) { RunSeed(4242, 40, 30); }
// A new seed by hand: QUORL_FILTERDIFF_SEED=<n>.
TEST(FilterDifferential, SeedFromEnvironment) {
  const char* seed = std::getenv("QUORL_FILTERDIFF_SEED");
  if (seed == nullptr || *seed == '\0') GTEST_SKIP() << "QUORL_FILTERDIFF_SEED is not set";
  RunSeed(static_cast<uint32_t>(std::strtoul(seed, nullptr, 10)), 40, 60);
}

}  // namespace
}  // namespace quorl::docstore
