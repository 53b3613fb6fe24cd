// Random filters over random documents, each answered by the store (find,
// and count beside it) and by MongoDB's own query rules (the mingo package,
// run by node from tools/mingo): the two must select the same documents.
// The documents and conditions are drawn where this store means to read a
// filter as MongoDB does: booleans and nulls inside arrays, null against
// missing, $ne and $nin letting a missing field pass, $in, $all, $size,
// $elemMatch, $exists and $type on fields of one kind, and $and, $or and
// $not (MongoDB's $nor of one) around all of them; and filters holding an
// operand the store cannot read, at any depth, refused by every read with
// a delete changing nothing. What the store reads in
// its own way (a number held as text, a range over an array, a path through
// an array, $exists of a null) is left out, not tested against the wrong
// rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "engine/docstore/docs_test_util.h"

namespace quorl::docstore {
namespace {

using namespace testing;

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Pick(100) < percent; }
  template <class T>
  T One(std::initializer_list<T> options) {
    return *(options.begin() + Pick(static_cast<int>(options.size())));
  }

  json Number() { return One<json>({0, 1, 2, 2.5, -1, 10}); }
  json Text() { return One<json>({"x", "y", "X y", ""}); }
  json Scalar() {
    switch (Pick(6)) {
      case 0: case 1: return Number();
      case 2: return Text();
      case 3: return Chance(50);
      case 4: return nullptr;
      default: return Chance(50) ? Number() : Text();
    }
  }
  json Scalars(int max) {
    json a = json::array();
    for (int i = Pick(max + 1); i > 0; --i) a.push_back(Scalar());
    return a;
  }

  // Fields: f of every kind (arrays of scalars with booleans and nulls in
  // them); r a scalar; s a text or null; e a number or absent; o.k a
  // scalar under an object; arr a list of small objects.
  json Doc(int i) {
    json d{{"_id", "m" + std::to_string(i)}};
    auto maybe = [&](const char* k, json v) {
      if (!Chance(20)) d[k] = std::move(v);
    };
    maybe("f", Chance(50) ? Scalars(4) : Scalar());
    maybe("r", Scalar());
    maybe("s", Chance(80) ? Text() : json(nullptr));
    maybe("e", Number());
    if (Chance(70)) d["o"] = Chance(80) ? json{{"k", Scalar()}} : json::object();
    if (Chance(70)) {
      json arr = json::array();
      // Objects only: mingo's $elemMatch reads a field condition against a
      // scalar element as MongoDB does not.
      for (int k = Pick(4); k > 0; --k) arr.push_back(json{{"v", Scalar()}, {"w", Number()}});
      d["arr"] = arr;
    }
    return d;
  }

  json List(bool withNull) {
    json l = json::array();
    for (int i = 1 + Pick(3); i > 0; --i) {
      json v = Scalar();
      if (v.is_null() && !withNull) v = Number();
      l.push_back(v);
    }
    return l;
  }

  json Condition() {
    const std::string path = One<const char*>({"f", "f", "r", "o.k", "s"});
    switch (Pick(12)) {
      case 0: case 1: return json{{path, Scalar()}};
      case 2: return json{{path, {{One<const char*>({"$eq", "$ne"}), Scalar()}}}};
      case 3: return json{{path, {{One<const char*>({"$in", "$nin"}), List(true)}}}};
      case 4: return json{{"f", {{"$all", List(false)}}}};
      case 5: return json{{"f", {{"$size", Pick(3)}}}};
      // Ranges over fields that hold no array, each with its own kind.
      case 6: return json{{"r", {{One<const char*>({"$gt", "$gte", "$lt", "$lte"}), Number()}}}};
      case 7: return json{{"s", {{One<const char*>({"$gt", "$gte", "$lt", "$lte"}), Text()}}}};
      case 8: return json{{"e", {{"$exists", Chance(50)}}}};
      case 9: return json{{One<const char*>({"r", "s"}), {{"$type", One<const char*>({"number", "string", "bool", "null"})}}}};
      default: {
        json c = json::object();
        const char* k = Chance(70) ? "v" : "w";
        switch (Pick(3)) {
          case 0: c[k] = Scalar(); break;
          case 1: c[k] = json{{"$in", List(true)}}; break;
          default: c[k] = json{{One<const char*>({"$gt", "$lte"}), Number()}};
        }
        return json{{"arr", {{"$elemMatch", c}}}};
      }
    }
  }

  // A filter holding one operand the store cannot read, on any of the
  // fields, at the top or inside $not, $or, $and or $elemMatch beside
  // conditions that are fine.
  json BadFilter(int depth) {
    const auto& bad = BadOperands();
    const json operand = json::parse(bad[Pick(static_cast<int>(bad.size()))]);
    switch (depth < 3 ? Pick(6) : 0) {
      case 0: return json{{One<const char*>({"f", "r", "o.k", "s", "e"}), operand}};
      case 1: return json{{"$not", BadFilter(depth + 1)}};
      case 2: return json{{"$or", json::array({Filter(2), BadFilter(depth + 1)})}};
      case 3: return json{{"$and", json::array({BadFilter(depth + 1), Filter(2)})}};
      case 4: {
        json f = Filter(2);
        f["$not"] = BadFilter(depth + 1);
        return f;
      }
      default: return json{{"arr", json{{"$elemMatch", json{{One<const char*>({"v", "w"}), operand}}}}}};
    }
  }

  json Filter(int depth) {
    json f = json::object();
    for (int i = 1 + Pick(2); i > 0; --i) {
      const int kind = depth < 2 ? Pick(8) : 7;
      if (kind == 0 || kind == 1) {
        json list = json::array();
        for (int k = 1 + Pick(3); k > 0; --k) list.push_back(Filter(depth + 1));
        f[kind == 0 ? "$and" : "$or"] = list;
      } else if (kind == 2) {
        f["$not"] = Filter(depth + 1);
      } else {
        f.update(Condition());
      }
    }
    return f;
  }

 private:
  std::mt19937 rng_;
};

// What MongoDB's rules select for each filter: the sorted ids, or none when
// mingo refused the filter.
std::vector<std::optional<std::vector<std::string>>> Mingo(const std::vector<json>& docs,
                                                           const std::vector<json>& filters) {
  const std::string dir = quorl::base::testing::TempDir("mingo");
  const std::string in = dir + "/in.json";
  std::ofstream(in) << json{{"docs", docs}, {"filters", filters}}.dump();
  const std::string cmd = "node '" QUORL_MINGO_SCRIPT "' '" + in + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr) << cmd;
  std::string out;
  if (p) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << cmd << " (is tools/mingo installed? scripts/install-deps.sh installs it)";
  }
  std::vector<std::optional<std::vector<std::string>>> answers;
  const json got = json::parse(out, nullptr, false);
  EXPECT_TRUE(got.is_array() && got.size() == filters.size()) << out.substr(0, 300);
  if (!got.is_array()) return answers;
  for (const auto& a : got) {
    if (a.is_array()) answers.push_back(a.get<std::vector<std::string>>());
    else answers.push_back(std::nullopt);
  }
  return answers;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

void RunSeed(uint32_t seed, int docs, int filters) {
  SCOPED_TRACE("seed " + std::to_string(seed) + " (the generator's seed; the run repeats from it)");
  Gen g(seed);
  auto s = Store::New("mingo" + std::to_string(seed));
  std::vector<json> all;
  for (int i = 0; i < docs; ++i) all.push_back(g.Doc(i));
  ASSERT_TRUE(DocPut(*s.R, "c", all));
  std::vector<json> fs;
  for (int i = 0; i < filters; ++i) fs.push_back(g.Filter(0));
  const auto want = Mingo(all, fs);
  ASSERT_EQ(want.size(), fs.size());
  int disagreements = 0;
  for (size_t i = 0; i < fs.size() && disagreements < 5; ++i) {
    ASSERT_TRUE(want[i]) << "mingo refused " << fs[i].dump();
    auto found = DocFind(*s.R, "c", fs[i], 0);
    ASSERT_TRUE(found) << fs[i].dump() << ": " << found.error().Message();
    std::vector<std::string> ids;
    for (const auto& d : *found) ids.push_back(json::parse(d)["_id"]);
    std::sort(ids.begin(), ids.end());
    if (ids != *want[i]) {
      ++disagreements;
      // The documents only one side selected.
      std::string only;
      for (const auto& d : all) {
        const std::string id = d["_id"];
        const bool a = std::binary_search(ids.begin(), ids.end(), id);
        const bool b = std::binary_search(want[i]->begin(), want[i]->end(), id);
        if (a != b) only += "\n  " + std::string(a ? "store only: " : "mingo only: ") + d.dump();
      }
      ADD_FAILURE() << "filter " << fs[i].dump() << "\n  store: " << Join(ids) << "\n  mingo: " << Join(*want[i])
                    << only;
    }
    auto counted = DocCount(*s.R, "c", fs[i]);
    ASSERT_TRUE(counted) << counted.error().Message();
    EXPECT_EQ(*counted, static_cast<int64_t>(found->size())) << "count differs from find: " << fs[i].dump();
  }
  // Filters the store cannot read: refused by every read, and a delete
  // with one changes nothing.
  const std::string head = Head(*s.R, "c");
  for (int i = 0; i < filters / 2; ++i) {
    const json bad = g.BadFilter(0);
    EXPECT_FALSE(DocFind(*s.R, "c", bad, 0)) << "found with " << bad.dump();
    EXPECT_FALSE(DocCount(*s.R, "c", bad)) << "counted with " << bad.dump();
    auto deleted = DocDelete(*s.R, "c", bad);
    EXPECT_FALSE(deleted) << "deleted " << (deleted ? *deleted : 0) << " with " << bad.dump();
    ASSERT_EQ(Head(*s.R, "c"), head) << "a refused delete changed the collection: " << bad.dump();
  }
}

TEST(MingoDifferential, FixedSeed) { RunSeed(126, 40, 60); }
// A new seed by hand: QUORL_MINGO_SEED=<n>.
TEST(MingoDifferential, SeedFromEnvironment) {
  const char* seed = std::getenv("QUORL_MINGO_SEED");
  if (seed == nullptr || *seed == '\0') GTEST_SKIP() << "QUORL_MINGO_SEED is not set";
  RunSeed(static_cast<uint32_t>(std::strtoul(seed, nullptr, 10)), 40, 120);
}

}  // namespace
}  // namespace quorl::docstore
