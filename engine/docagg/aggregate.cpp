// DocAggregate: the pipeline over one collection's members in one run of
// the DuckDB program, through the document store's read machinery.
#include <cstdio>
#include <cstdlib>

#include "engine/docagg/internal.h"
#include "engine/docstore/docstore.h"
#include "engine/lake/catalog.h"

namespace quorl::docagg {

// Checks run from cheapest refusal to dearest work: membership and locality, then the merge
// policies, then compilation, and the DuckDB run last, so a refused collection or pipeline starts
// no query.
base::Result<Aggregated> docAggregate(repo::Repo& r, std::string_view coll, const std::vector<Value>& pipeline) {
  auto cm = docstore::collectionMembers(r, coll, false);
  if (!cm) return base::Fail(cm.error());
  // An unknown collection has no value to read members from, so it goes through here with an empty
  // list and is refused by name just below.
  if (auto st = docstore::everyMemberLocal(r, coll, *cm ? (*cm)->Members : std::vector<std::string>{}); !st)
    return base::Fail(st.error());
  if (!*cm) return base::Failf("unknown collection %q", coll);
  // A reference into cm, which has to outlive the query run further down.
  const std::vector<std::string>& members = (*cm)->Members;

  Source src;
  src.View = lake::ViewNameOf(docstore::CollectionName(coll));
  src.SingleCompacted = docstore::collectionSingleCompacted(r, coll);
  if (!docstore::policyStrings(r, coll, "counters").empty() || docstore::policyString(r, coll, "merge") == "field")
    return base::Failf("aggregate over a counter or merge collection is not supported yet");
  // Wide is settled before the filter context, which is built from it.
  src.Wide = src.SingleCompacted || docstore::deltaAware(r, coll, members);
  src.Ctx = docstore::filterCtxFor(r, coll, src.Wide);
  src.GeoDefault = docstore::policyString(r, coll, "geoIndex");
  if (!src.SingleCompacted) src.LatestCTE = docstore::latestCTEFor(r, coll, src.View, members);

  auto sql = CompilePipeline(pipeline, src);
  if (!sql) return base::Fail(sql.error());
  // A variable that is set but empty counts as off. The trace precedes the run, so a statement
  // that then fails has still been printed.
  if (const char* t = std::getenv("QUORL_AGG_TRACE"); t && *t)
    std::fprintf(stderr, "%s", base::Sprintf("aggregate %s:\n%s\n", coll, *sql).c_str());

  auto key = lake::collKey(r, coll);
  if (!key) return base::Fail(key.error());
  auto out = docstore::runWithViewsKeyedStmts(r, src.View, members, *key, {}, *sql, true);
  if (!out) return base::Fail(out.error());
  auto docs = docstore::parseDocRows(*out);
  if (!docs) return base::Fail(docs.error());
  return Aggregated{std::move(*docs), std::move(*sql)};
}

// Drops the SQL text, which docAggregate returns for callers that inspect the statement.
base::Result<std::vector<std::string>> DocAggregate(repo::Repo& r, std::string_view coll,
                                                    const std::vector<Value>& pipeline) {
  auto a = docAggregate(r, coll, pipeline);
  if (!a) return base::Fail(a.error());
  return std::move(a->Docs);
}

}  // namespace quorl::docagg
