// The aggregation pipeline of document collections: a list of `$`-stage
// documents ($match, $group, $sort, $project, $unwind, $facet, a leading
// $geoNear, …) compiled into ONE DuckDB statement and run over the
// collection's members in one run of the DuckDB program.
//
// Data flow: DocAggregate resolves the collection's members, refuses
// counter and field-merge collections, builds the filter context, and hands
// the pipeline to CompilePipeline. The statement is a chain of named
// subqueries, one per stage, each yielding rows (doc, rn): the document as
// JSON and its place in the stream. "s0" is the source (the newest live
// version of each document, with a leading $match or $geoNear folded in);
// the top-level stages follow as s1, s2, …; the stages of the I-th facet
// (names in byte order, from 0) of stage sN are sNfI_1, sNfI_2, …. The
// final select renders each doc as text in stream order. Directly after
// the source and through $match, $sort, $skip and $limit, the rows also
// carry the collection's index columns, which filters, sort keys and field
// references then read instead of parsing doc.
//
// Safety: pipeline values reach the SQL text only through the quoting
// builders of engine/docquery (string literals with quotes doubled, quoted
// JSON paths, plain decimals) and as index-column names made of
// [A-Za-z0-9_]; the statement is handed to the runner as its query, which
// refuses a line that would read as a dot-command. Pipelines nesting deeper
// than kMaxPipelineDepth, holding a NUL character or a non-finite number,
// or compiling to more than kMaxStatementBytes are refused.
//
// Files: expr.cpp (expressions, $project, computed objects), stages.cpp
// (stages, accumulators, $facet, $geoNear, the chain), aggregate.cpp
// (DocAggregate over a collection). internal.h holds the compiler class.
//
// Every function may be called from any thread: each call builds its own
// compiler state and DocAggregate runs its own DuckDB process.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base.h"
#include "engine/docquery/docquery.h"
#include "engine/repo/repo.h"

namespace quorl::docagg {

inline constexpr int kMaxPipelineDepth = 100;
inline constexpr size_t kMaxStatementBytes = 8u << 20;

// What the compiler needs to know of the collection it reads.
struct Source {
  std::string View;              // the read view's name ([A-Za-z0-9_])
  bool SingleCompacted = false;  // read the view straight, no newest-row step
  // The newest-row step over the view ("WITH __latest AS (…)"), used
  // unless SingleCompacted.
  std::string LatestCTE;
  // The rows carry the index columns of Ctx (ix_/ixt_), which then travel.
  bool Wide = false;
  docquery::FilterCtx Ctx;
  // The field a $geoNear without "key" measures when Ctx names no geo
  // field (the collection's geo index, else "location").
  std::string GeoDefault;
};

// The pipeline (stage documents, in order) as one statement over `src`.
// Failure: the first error met, with the text of the stage or operator at
// fault ("Unrecognized pipeline stage name: '$foo'", "pipeline stage 2
// must be one {$stage: ...} document", "expression operator $foo is not
// supported", a filter's compile error, …). Pure: reads nothing, runs
// nothing.
base::Result<std::string> CompilePipeline(const std::vector<nlohmann::json>& pipeline, const Source& src);

// The result documents of the pipeline over the collection, each the JSON
// text DuckDB renders, in stream order (a document that became NULL is
// left out). Errors: "unknown collection %q"; "collection needs every
// member local — fetch missing (%s…)"; "aggregate over a counter or merge
// collection is not supported yet"; the compiler's error; the key's,
// runner's or output parser's error unchanged. With QUORL_AGG_TRACE set,
// the statement goes to standard error. Thread-safe.
base::Result<std::vector<std::string>> DocAggregate(repo::Repo& r, std::string_view coll,
                                                    const std::vector<nlohmann::json>& pipeline);

// DocAggregate's body: the documents and the statement that produced them.
struct Aggregated {
  std::vector<std::string> Docs;
  std::string SQL;
};
base::Result<Aggregated> docAggregate(repo::Repo& r, std::string_view coll,
                                      const std::vector<nlohmann::json>& pipeline);

}  // namespace quorl::docagg
