// Helpers of the fold and heal tests: the effective documents of a
// collection read straight from its members, rows of counter and
// field-merge collections, and a member-size seam.
#pragma once

#include <map>
#include <mutex>

#include "engine/docstore/docstore_test_util.h"

namespace quorl::docstore::testing {

// The newest live version of every document (counter totals merged in),
// over every member of the collection, by _id.
inline std::map<std::string, nlohmann::json> Docs(repo::Repo& r, const std::string& coll) {
  std::map<std::string, nlohmann::json> out;
  auto cm = collectionMembers(r, coll, false);
  EXPECT_TRUE(cm) << cm.error().Message();
  if (!cm || !*cm || (*cm)->Members.empty()) return out;
  const std::string view = lake::ViewNameOf(CollectionName(coll));
  const auto counters = policyStrings(r, coll, "counters");
  std::string q;
  const std::string latest = "__latest AS (SELECT doc, _id, _ts, _deleted, row_number() OVER (PARTITION BY _id ORDER "
                             "BY _ts DESC) AS __rn FROM " + quoteSQLIdent(view) + ")";
  if (!counters.empty()) {
    const CounterSQL c = counterSql(view, counters);
    q = "WITH " + c.Ctes + ",\n      " + latest + ",\n      __eff AS (SELECT json_merge_patch(l.doc::JSON, " +
        c.Patch + ")::VARCHAR AS doc, l._id FROM __latest l LEFT JOIN __cnt c ON l._id = c._id WHERE l.__rn = 1 AND "
        "NOT l._deleted)\nSELECT _id, doc FROM __eff";
  } else {
    q = "WITH " + latest + " SELECT _id, doc FROM __latest WHERE __rn = 1 AND NOT _deleted";
  }
  auto got = runWithViewsKeyedStmts(r, view, (*cm)->Members, "", {}, q, true);
  EXPECT_TRUE(got) << got.error().Message();
  if (!got) return out;
  for (const auto& row : nlohmann::json::parse(*got))
    out[row["_id"].get<std::string>()] = nlohmann::json::parse(row["doc"].get<std::string>());
  return out;
}

inline std::vector<std::string> Ids(const std::map<std::string, nlohmann::json>& docs) {
  std::vector<std::string> out;
  for (const auto& [id, _] : docs) out.push_back(id);
  return out;
}

// A counter row: the increments plus a fresh "~n".
inline DeltaRow Inc(const std::string& id, nlohmann::json incs, int64_t ts, const std::string& body = "{}") {
  DeltaRow row = Row(id, body, ts);
  incs["~n"] = b::RandomHex(6);
  row.Cd = incs.dump();
  return row;
}

inline void Append(repo::Repo& r, const std::string& coll, std::vector<DeltaRow> rows) {
  auto res = appendDelta(r, coll, std::move(rows));
  ASSERT_TRUE(res) << res.error().Message();
}

inline std::vector<std::string> MembersOf(repo::Repo& r, const std::string& coll) {
  auto cm = collectionMembers(r, coll, false);
  return cm && *cm ? (*cm)->Members : std::vector<std::string>{};
}

// Member sizes as the folds see them: given ones, else the real file's.
struct SizeSeam {
  std::mutex mu;
  std::map<std::string, int64_t> sizes;
  int64_t otherwise = -2;  // -2: the real size
  MemberSizeFn saved = memberFileSize;
  SizeSeam() {
    memberFileSize = [this](repo::Repo& r, std::string_view h) {
      {
        std::lock_guard lk(mu);
        if (auto it = sizes.find(std::string(h)); it != sizes.end()) return it->second;
        if (otherwise != -2) return otherwise;
      }
      return saved(r, h);
    };
  }
  void Set(const std::string& h, int64_t n) {
    std::lock_guard lk(mu);
    sizes[h] = n;
  }
  void All(int64_t n) {
    std::lock_guard lk(mu);
    otherwise = n;
  }
  ~SizeSeam() { memberFileSize = saved; }
};

// Replaces the commit call for one scope.
struct CommitSeam {
  CommitTablesFn saved = CommitTablesHook;
  explicit CommitSeam(CommitTablesFn fn) { CommitTablesHook = std::move(fn); }
  ~CommitSeam() { CommitTablesHook = saved; }
};

inline constexpr int64_t MiB = 1024 * 1024;

}  // namespace quorl::docstore::testing
