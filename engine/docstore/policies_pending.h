// Declarations of the document reads and puts until the documents branch
// merges (signatures as that branch has them).
#pragma once
#include <nlohmann/json_fwd.hpp>
#include "engine/docstore/docstore.h"
namespace quorl::docstore {
struct SortKey {
  std::string Field;
  bool Desc = false;
};
struct FindOpts {
  std::vector<SortKey> Sort;
  int64_t Skip = 0;
  // Zero means no cap: the policy table is read with the default options so that no policy is left
  // out, while the unique rule sets 2.
  int64_t Limit = 0;
};
struct FoundDocs {
  std::vector<std::string> Docs;
  std::vector<double> Dists;
};
// A null filter takes every document. When a member is not held locally the error says "needs
// every member local"; readPolicyTable looks for that text, fetches the members and tries once
// more, so the wording matters.
base::Result<FoundDocs> docFindCore(repo::Repo& r, std::string_view coll, const nlohmann::json& filter,
                                    const FindOpts& o, bool withDist);
struct PutResult {
  std::vector<std::string> IDs;
  int64_t Ts = 0;
};
base::Result<PutResult> DocPutTS(repo::Repo& r, std::string_view coll, std::vector<nlohmann::json> docs);
base::Result<std::string> runWithViewsKeyedStmts(repo::Repo& r, std::string_view view,
                                                 const std::vector<std::string>& members, std::string_view key,
                                                 const std::vector<std::string>& extra, std::string_view query,
                                                 bool jsonOut);
bool deltaAware(repo::Repo& r, std::string_view coll, const std::vector<std::string>& members);
// Gives the text that goes before a SELECT on __latest, where uniqueDuplicates keeps rows with
// __rn = 1 that are not _deleted.
std::string latestCTEFor(repo::Repo& r, std::string_view coll, std::string_view view,
                         const std::vector<std::string>& members);
}  // namespace quorl::docstore
