// Test helpers of the document calls: collections given a shape through
// their manifest, the stored rows of a collection, and scoped settings.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/env_test_util.h"
#include "engine/docstore/docstore_test_util.h"
#include "engine/json/json.h"

namespace quorl::docstore::testing {

using nlohmann::json;
using quorl::base::testing::ScopedEnv;

// Commits an empty version carrying manifest keys (key -> JSON text) and
// index lists, so the collection's writes and reads take that shape.
inline std::string Shape(repo::Repo& r, const std::string& coll, std::map<std::string, std::string> extra,
                         std::vector<std::string> indexes = {}) {
  NextMillis();
  repo::TableEntry e;
  e.Name = CollectionName(coll);
  e.Members = std::vector<std::string>{};
  e.Indexes = std::move(indexes);
  e.Extra = std::move(extra);
  auto res = r.CommitTables({e});
  EXPECT_TRUE(res) << res.error().Message();
  return res ? (*res)[0].Hash : "";
}

inline std::vector<json> Docs(std::initializer_list<const char*> texts) {
  std::vector<json> out;
  for (const char* t : texts) out.push_back(json::parse(t));
  return out;
}

// Every stored row of the collection's members (all versions, tombstones
// too), ordered by id and time.
inline std::vector<json> StoredRows(repo::Repo& r, const std::string& coll, const std::string& cols = "_id, _ts, _deleted, doc") {
  auto cm = collectionMembers(r, coll, false);
  EXPECT_TRUE(cm);
  if (!cm || !*cm || (*cm)->Members.empty()) return {};
  std::string paths;
  for (const auto& m : (*cm)->Members) paths += (paths.empty() ? "'" : ",'") + r.BlobPath(m) + "'";
  auto rows = lake::duckJSON(lake::DuckdbBinary(), {},
                             "SELECT " + cols + " FROM read_parquet([" + paths + "], union_by_name=true) ORDER BY _id, _ts");
  EXPECT_TRUE(rows) << rows.error().Message();
  return rows ? *rows : std::vector<json>{};
}

// The ids of the documents a find with `filter` answers, sorted.
inline std::vector<std::string> IDs(repo::Repo& r, const std::string& coll, const json& filter) {
  auto docs = DocFind(r, coll, filter, 0);
  EXPECT_TRUE(docs) << docs.error().Message();
  std::vector<std::string> out;
  if (docs)
    for (const auto& d : *docs) out.push_back(json::parse(d)["_id"]);
  std::sort(out.begin(), out.end());
  return out;
}

// The current head of the collection ("" when none).
inline std::string Head(repo::Repo& r, const std::string& coll) { return headOf(r, CollectionName(coll)); }

// Documents as canonical texts sorted by id, for comparing result sets.
inline std::vector<std::string> Canon(const std::vector<std::string>& docs) {
  std::vector<std::pair<std::string, std::string>> byID;
  for (const auto& d : docs) {
    json v = json::parse(d);
    byID.emplace_back(v.value("_id", ""), docText(v).value());
  }
  std::sort(byID.begin(), byID.end());
  std::vector<std::string> out;
  for (auto& p : byID) out.push_back(std::move(p.second));
  return out;
}

// Operands the filter language cannot read, for any field: an unknown
// type, a value of the wrong kind, an operator that does not exist or has
// no form where it stands. Each used to match nothing (or everything), so
// $not of it took every document.
inline const std::vector<const char*>& BadOperands() {
  static const std::vector<const char*> bad = {
        R"({"$type": "strin"})",          R"({"$type": 99})",
        R"({"$type": "nosuch"})",         R"({"$type": []})",
        R"({"$type": ["string", 7]})",    R"({"$in": 3})",
        R"({"$nin": "x"})",               R"({"$in": [{"a": 1}]})",
        R"({"$all": [null]})",            R"({"$all": 2})",
        R"({"$gt": null})",               R"({"$gt": {}})",
        R"({"$lte": true})",              R"({"$eq": [1]})",
        R"({"$ne": {"a": 1}})",           R"({"$exists": "yes"})",
        R"({"$size": -1})",               R"({"$size": "2"})",
        R"({"$regex": "("})",             R"({"$mod": [0, 1]})",
        R"({"$elemMatch": 3})",           R"({"$elemMatch": {"v": {"$type": "string"}}})",
        R"({"$elemMatch": {"v": {"$in": 1}}})", R"({"$elemMatch": {"$gt": 1}})",
        R"({"$elemMatch": {"v": {"$gt": {}}}})", R"({})",
        R"({"$foo": 1})",                 R"({"$not": {"$eq": 1}})",
        R"({"$contains": null})",         R"({"k": 1})",
  };
  return bad;
}

inline bool IsHex24(const std::string& s) {
  return s.size() == 24 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace quorl::docstore::testing
