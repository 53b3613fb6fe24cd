// Document queries: the compiler of `$`-operator find filters into one SQL
// boolean condition for the DuckDB program, the geo and vector operators with
// the distance expressions that order their hits, and the in-memory
// evaluation of an index's partial filter.
//
// Data flow: a reader decodes the user's filter, builds a FilterCtx from the
// collection's index columns, and puts CompileFilter's text in the WHERE of
// its own statement over member rows (`_id`, `doc` as JSON text, and the
// `ix_`, `ixt_`, `ixa_`, `ixs_text`, `geolat`/`geolng` columns). NearSortKey
// or VecSortKey then gives the ORDER BY expression. Nothing here runs SQL.
//
// Safety: user values reach the SQL text only through the builders below
// (quoted literals with single quotes doubled, quoted JSON paths, numbers
// written as plain decimals), and field names only inside quoted paths or as
// index-column suffixes made of [A-Za-z0-9_]. Keys of every filter and
// operator object are taken in ascending byte order, so the text does not
// depend on the key order of the JSON the user wrote. Literals keep the
// line breaks of user text: put the SQL in a DuckDB run's query (which
// refuses a line that begins with ".") or check it with RefuseDotCommands
// before placing it among the statements.
//
// Files: filter.cpp (text builders and the compiler), geo.cpp ($near,
// $geoWithin, NearSortKey), vector.cpp ($similar, VecSortKey),
// partialmatch.cpp (matchPartial), update.cpp (the update operators).
// Mechanism the files share: internal.h.
//
// Every function is pure and keeps no state: any number of threads may call
// them at once. Values are nlohmann::json (quorl::json::Value); include
// engine/json/json.h to build them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/base.h"

namespace quorl::docquery {

// What a compiled filter may use of one collection's member rows. A null
// context means every list empty and both flags false.
struct FilterCtx {
  // Fields of the collection's text index; non-empty allows $text.
  std::vector<std::string> TextIndex{};
  // The field whose point fills the DOUBLE columns geolat and geolng.
  std::string GeoField{};
  // Fields with a numeric column ix_<suffix> (DOUBLE).
  std::vector<std::string> IxNum{};
  // Fields with a text column ixt_<suffix> (VARCHAR).
  std::vector<std::string> IxText{};
  // Fields with an array column ixa_<suffix> (JSON[]; a scalar is a
  // one-element list). Conditions never read it: a one-element list does not
  // tell a scalar from an array the way the document does.
  std::vector<std::string> IxArr{};
  // The rows carry the search-text column ixs_text.
  bool TextCol = false;
  // The rows carry the `_id` column, compared directly.
  bool IDColumn = false;
};

// Deepest nesting of lists and objects a filter may have; deeper filters
// are refused ("filter nests deeper than 100 levels"), and the partial
// filter evaluator answers "unsupported" for them.
inline constexpr int kMaxFilterDepth = 100;

// ------------------------------------------------------------- compiler

// The filter (a JSON object; null and {} give "TRUE") as one SQL boolean
// condition over member rows. The condition selects the same rows whatever
// index columns the context names: a column stands only for the very
// expression it holds. A dotted path steps through object members; the
// null test and $exists also step through arrays (a name into every object
// element, a decimal part also to that element), and read one test, so
// $exists false and true select exactly complementary documents; equality
// with null also takes an array holding null, and {$ne: null} is its
// complement. A value is compared by one rule whether it stands alone or
// in an array: true and false are no numbers. $or's equalities and
// single-field $in lists on one field are read as one $in of their values
// (same documents, linear cost).
//
// Refused, with nothing partial returned, naming the field and the operator
// and what it needs: every "$" word that is not an operator here (at the
// top level, on a field, at the top of $elemMatch): "unsupported operator
// %q", on a field "field %q: unsupported operator %q"; an empty $and or
// $or; a field path with an empty part ("", "a..b"); a list as a field's
// value; an empty operator object or one holding a plain name; $options
// without $regex; an operator argument of the wrong kind ($in, $nin and
// $all a list of scalars, $eq and $ne a scalar, $gt… a number or a text,
// $exists true, false, 1 or 0, $size a whole number from 0, $mod two
// numbers with a divisor not 0, $type known names or numbers (an unknown one
// would match nothing, so $not of it everything), $regex a text RE2
// compiles with options of "cilmnps"); the geo and vector operators' own
// errors. $all of no values selects nothing. Input no SQL text can carry
// is refused as well: a filter that is not an object ("filter must be an
// object"), nesting deeper than kMaxFilterDepth, a non-finite number
// ("filter numbers must be finite, not %v") and a NUL character in a key or
// text ("filter text must not hold a NUL character").
base::Result<std::string> CompileFilter(const nlohmann::json& filter, const FilterCtx* ctx);

// The great-circle distance in metres to the centre of the filter's first
// top-level $near (searched also inside $and, not inside $or or $not), over
// the field's point; empty when there is none. Never fails: a bad $near is
// CompileFilter's to report.
std::string NearSortKey(const nlohmann::json& filter, const FilterCtx* ctx);
// The cosine distance between the field's vector and the query vector of
// the filter's first usable $similar (same search as NearSortKey); NULL for
// a row whose vector has another length or a non-number; empty when there
// is none.
std::string VecSortKey(const nlohmann::json& filter);

// ------------------------------------------------------- SQL-text builders

// Any JSON value as text: null "null", booleans "true"/"false", numbers in
// the shortest plain decimal form (no exponent), strings unchanged; lists
// and objects in the compact notation "[a 1]" / "map[k:v]".
std::string jsString(const nlohmann::json& v);
// jsString of v as a SQL string literal, single quotes doubled.
std::string sqlQuote(const nlohmann::json& v);
// "json_extract_string(<root>, '$.<path>')": the field split at full stops,
// each segment in double quotes (inner double quotes doubled), single
// quotes doubled. VARCHAR, NULL when the path is missing or null.
std::string extractFrom(std::string_view root, std::string_view field);
// The same JSON path as a complete SQL string literal: '$."a"."b"'.
std::string jpath(std::string_view field);
// The index-column suffix of a field: every byte outside [A-Za-z0-9_]
// becomes "_" (a multi-byte character becomes one "_").
std::string columnSuffix(std::string_view field);
// "TRY_CAST(json_extract(doc, '$.<path>.coordinates[<index>]') AS DOUBLE)":
// the longitude (index 0) or latitude (index 1) of a stored point.
std::string coordExpr(std::string_view field, int index);

// ------------------------------------------------------- partial filters

// Whether one decoded document falls under an index's partial filter.
// `supported` is false when the filter holds a construct outside the small
// set this evaluator knows (then `matched` is true and means nothing), so a
// caller enforcing uniqueness applies its check to the document.
struct PartialMatch {
  bool matched = false;
  bool supported = true;
  bool operator==(const PartialMatch&) const = default;
};
PartialMatch matchPartial(const nlohmann::json& doc, const nlohmann::json& filter);

// The value at a dotted path: each step must stand on an object and takes
// its member; anything else (arrays included) gives nullptr, as does a
// member holding null. The pointer refers into `doc`.
const nlohmann::json* fieldValue(const nlohmann::json& doc, std::string_view path);

// ------------------------------------------------------- update operators
//
// Values as the document store reads them: every number is a double (1 and
// 1.0 are the same), and an absent member and a member holding null are
// both "no value". A path is member names joined by "."; a part addresses an
// array element when it is a decimal integer from 0 to the length - 1.
// Arrays never grow through a path: writing at or past the end does nothing.
//
// An update is in operator mode when one of its top-level names begins with
// "$" ($set, $unset, $inc, $mul, $min, $max, $rename, $push with $each,
// $position, $sort and $slice, $addToSet with $each, $pop, $pull with
// $eq/$ne/$gt/$gte/$lt/$lte/$in/$nin conditions, $currentDate,
// $setOnInsert); otherwise it is a whole replacement (the empty update is refused).
// Operators run in byte order of their names ($addToSet first, $unset
// last), and within one the paths in byte order, each on the result of the
// ones before.

// The next version of `doc` (an object) under `update` (an object): a copy,
// `doc` itself is never changed. The result's "_id" is always doc's "_id"
// (null when doc has none), whatever the update did to it. Failure, with
// nothing applied: "%s requires an object argument", "unsupported update
// operator %s", "cannot apply %s to non-numeric value %s", "cannot $push to
// non-array field %s", "$each requires an array", "cannot $addToSet on
// non-array field %s", "$rename of %s needs a string for the new path",
// "%s of %s gives %v, which is not a finite number" ($inc/$mul overflow),
// "%s of %s: a document's _id never changes" (a write to _id other than a
// $set of the value it holds), CheckUpdate's refusals, and a doc that is
// not an object.
base::Result<nlohmann::json> ApplyUpdate(const nlohmann::json& doc, const nlohmann::json& update);

// Whether an update can be applied at all, before any document is read:
// an object, not empty, at most 100 levels deep ("update nests deeper than
// 100 levels"); in operator mode every name a known operator with an object
// argument, every path a name in each part none beginning with "$", and
// every operand of its operator's kind: $inc/$mul a number, $pop 1 or -1,
// $rename a new string path, $push/$addToSet modifiers only beside an
// array $each ($slice a whole number), $pull conditions of known operators, $currentDate true or a
// "$type" of "date" or "timestamp"; _id is never renamed or unset. Each
// refusal names the operator and the path.
base::Status CheckUpdate(const nlohmann::json& update);

// The document an upsert inserts when `filter` (an object or null) matched
// nothing. The seed holds the filter's top-level equalities (a plain value,
// or an object's "$eq"; names beginning "$" and other operator objects give
// nothing), each under its key exactly as written (a dotted key stays one
// member). Operator mode: $setOnInsert paths are written into the seed, then
// ApplyUpdate(seed, update). Replacement mode: a copy of the update alone.
// "_id": the result's own, else the seed's, else genID() (called only
// then). Failure: ApplyUpdate's errors, or a filter that is not an object.
base::Result<nlohmann::json> BuildUpsertDoc(const nlohmann::json& filter, const nlohmann::json& update,
                                            const std::function<std::string()>& genID);

// Whether two values have the same canonical JSON text: member order never
// matters and numbers compare as doubles (1 equals 1.0). An object member
// holding null is not the same as an absent one here.
bool deepEqualJSON(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace quorl::docquery
