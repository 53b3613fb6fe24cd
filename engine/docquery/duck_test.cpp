// The compiled conditions run in the DuckDB program over member rows shaped
// as the member writer shapes them (`_id`, `doc` JSON text, index columns),
// and select what a document database would select.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/docquery/docquery.h"
#include "engine/json/json.h"
#include "engine/lake/duck.h"

namespace dq = quorl::docquery;
namespace lake = quorl::lake;
using quorl::json::Value;
using ::testing::HasSubstr;

namespace {

// Fixes the environment for the whole test program: googletest calls SetUp once, before the first
// test. The program path comes from the build's QUORL_DUCKDB_PROGRAM macro and overwrites a value
// already set, and the thread and memory variables are removed so that the settings of the shell
// that starts the tests do not reach the runs.
class DuckEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("QUORL_DUCKDB", QUORL_DUCKDB_PROGRAM, 1);
    ::unsetenv("QUORL_DUCKDB_THREADS");
    ::unsetenv("QUORL_DUCKDB_MEMORY");
  }
};
// An environment has to be registered before RUN_ALL_TESTS, and a namespace-scope initializer does
// that without a main in this file. googletest takes ownership of the object and deletes it, so
// nothing here may.
const auto* const duckEnv = ::testing::AddGlobalTestEnvironment(new DuckEnv);

// Text that does not parse marks the test as failed but does not stop it, and the caller goes on
// with a null value. CompileFilter turns null into "TRUE", so after such a failure the list of
// selected ids means nothing; look at the parse failure first.
Value J(std::string_view text) {
  auto v = quorl::json::Parse(text);
  EXPECT_TRUE(v) << text;
  if (!v) return Value();
  return std::move(*v);
}

// The index columns the fixture's members carry.
const dq::FilterCtx kCols{
    .TextIndex = {"title", "body"},
    .GeoField = "loc",
    .IxNum = {"n"},
    .IxText = {"t"},
    .IxArr = {"tags"},
    .TextCol = true,
    .IDColumn = true,
};

// Member rows over the given documents: each document written as the store
// writes it (canonical JSON, "<", ">" and "&" escaped), with the index
// columns of kCols filled the way members are written.
std::string membersCTE(const std::vector<std::string>& docs) {
  // Builds the rows as a WITH clause, so no table is created and each query carries its own data.
  // `docs` needs at least one document, because VALUES without a row is not valid SQL.
  std::string values;
  for (const auto& d : docs) {
    Value v = J(d);
    auto text = quorl::json::Write(v);
    EXPECT_TRUE(text);
    if (!values.empty()) values += ", ";
    // The JSON text is wrapped in a string Value on purpose: sqlQuote leaves strings unchanged
    // apart from doubling single quotes, so the `doc` column holds exactly the text Write
    // produced. The `_id` column holds the bare id without JSON quotes.
    values += "(" + dq::sqlQuote(v["_id"]) + ", " + dq::sqlQuote(Value(*text)) + ")";
  }
  // jpath returns a complete SQL literal with its own quotes, so it is spliced in below without
  // adding any.
  const std::string tags = dq::jpath("tags");
  // The casts are TRY_CAST so that a value that is no number gives NULL instead of failing the
  // whole query. concat_ws skips NULLs, so a document with only one of the two fields still gets
  // search text. Points are stored longitude first, hence index 1 for geolat and 0 for geolng. The
  // text ends in a space so that callers can append their SELECT directly.
  return "WITH src(_id, doc) AS (VALUES " + values +
         "), m AS (SELECT _id, doc, TRY_CAST(json_extract_string(doc, '$.n') AS DOUBLE) AS ix_n, "
         "json_extract_string(doc, '$.t') AS ixt_t, CASE WHEN json_type(doc, " +
         tags + ") = 'ARRAY' THEN CAST(json_extract(doc, " + tags + ") AS JSON[]) WHEN json_extract(doc, " + tags +
         ") IS NULL THEN NULL ELSE [json_extract(doc, " + tags + ")] END AS ixa_tags, lower(concat_ws(' ', " +
         dq::extractFrom("doc", "title") + ", " + dq::extractFrom("doc", "body") + ")) AS ixs_text, " +
         dq::coordExpr("loc", 1) + " AS geolat, " + dq::coordExpr("loc", 0) + " AS geolng FROM src) ";
}

// Checks that the program can be executed, so that a missing binary is reported with its path and
// not only as a failed query.
std::string program() {
  std::string p = lake::DuckdbBinary();
  EXPECT_EQ(::access(p.c_str(), X_OK), 0) << "the duckdb program is missing: " << p;
  return p;
}

// The ids each condition selects, comma-separated in id order, all
// conditions in one run.
std::vector<std::string> selectIds(const std::string& cte, const std::vector<std::string>& conds) {
  // Each condition becomes one SELECT with an aggregate and no GROUP BY, which yields exactly one
  // row even when nothing matches. string_agg over no rows is NULL, which coalesce turns into "".
  // So result i belongs to condition i.
  std::string q = cte + "SELECT * FROM (";
  for (size_t i = 0; i < conds.size(); ++i) {
    if (i) q += " UNION ALL ";
    q += "SELECT " + std::to_string(i) + " AS k, coalesce(string_agg(_id, ',' ORDER BY _id), '') AS ids FROM m WHERE (" +
         conds[i] + ")";
  }
  // UNION ALL promises no row order; sorting by k restores the order of `conds`.
  q += ") ORDER BY k";
  // All conditions share this run, so one that DuckDB rejects fails them all and the returned list
  // is empty. Callers therefore compare the size before they index into it.
  auto rows = lake::duckJSON(program(), {}, q);
  EXPECT_TRUE(rows) << rows.error().Message();
  std::vector<std::string> out;
  if (rows)
    for (const auto& r : *rows) out.push_back(r["ids"].get<std::string>());
  return out;
}

// The documents differ in shape on purpose. `tags` is an array, a scalar, a mixed array and an
// empty array; `items` is an array in a and b but a plain 7 in c; `f` is null in c and absent in
// b, d and e. Document d has no `n` and carries quotes in its values and in a key, and e has no
// `t`. A change here shifts the expected ids of several tests.
const std::vector<std::string> kDocs = {
    R"({"_id": "a", "n": 1, "t": "apple", "tags": ["red", "green"], "title": "Red Apple", "body": "crisp fruit",
        "v": [1, 0, 0], "items": [{"sku": "x", "qty": 5}, {"sku": "y", "qty": 1}], "f": 1})",
    R"({"_id": "b", "n": 5, "t": "banana", "tags": "yellow", "title": "Banana", "body": "soft Fruit",
        "v": [0.9, 0.1, 0], "items": [{"sku": "x", "qty": 1}]})",
    R"({"_id": "c", "n": 10, "t": "cherry", "tags": ["red", 3, "<b>&"], "title": "Cherry", "body": "small, red",
        "v": [0, 1, 0], "f": null, "items": 7})",
    R"({"_id": "d", "t": "it's", "tags": [], "title": "O'Brien \"quoted\"", "body": "x' OR 1=1 --", "q'x": "yes",
        "v": [1, 2], "dollar": {"$name": 2}})",
    R"({"_id": "e", "n": 2.5, "tags": [3, 4], "v": [1, "x", 0]})",
};

// `want` is compared as text with the output of selectIds, so it lists the ids in ascending order,
// joined by commas without spaces, and is "" when nothing matches.
struct Case {
  const char* filter;
  const char* want;  // ids selected, with index columns and without alike
};

// Compiles each filter twice, without a context and with kCols, and expects the same ids both
// times: using an index column may change the SQL but not the rows. membersCTE creates the columns
// of kCols for any documents, so other document sets can be passed too.
void runFilters(const std::vector<std::string>& docs, const std::vector<Case>& cases) {
  const std::string cte = membersCTE(docs);
  for (const dq::FilterCtx* ctx : {static_cast<const dq::FilterCtx*>(nullptr), &kCols}) {
    std::vector<std::string> conds;
    for (const auto& c : cases) {
      auto sql = dq::CompileFilter(J(c.filter), ctx);
      EXPECT_TRUE(sql) << c.filter << ": " << sql.error().Message();
      // A filter that was refused still takes its place in the list as FALSE, so the later results
      // stay aligned with their cases and are still checked.
      conds.push_back(sql ? *sql : "FALSE");
    }
    auto got = selectIds(cte, conds);
    // Guards the indexing below after a failed run. ASSERT returns from this function only, so the
    // calling test goes on with its next statement.
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(got[i], cases[i].want) << cases[i].filter << (ctx ? " (index columns)" : " (no index columns)") << "\n"
                              << conds[i];
    }
  }
}

void runCases(const std::vector<Case>& cases) { runFilters(kDocs, cases); }

}  // namespace

// Over documents that hold arrays, nulls and scalars where a path expects
// objects, each null or existence test and its negation select exactly
// complementary sets: what a delete with one leaves, the other takes.
TEST(FilterInDuckDB, NullAndExistenceAreComplementary) {
  // The shapes that can confuse a null test: an absent field, an empty array, an array holding
  // null, a scalar where the path expects an object, objects with and without the member, and an
  // array inside an array (m), which a name does not step through.
  const std::vector<std::string> docs = {
      R"({"_id": "a"})",
      R"({"_id": "b", "t": []})",
      R"({"_id": "c", "t": [null]})",
      R"({"_id": "d", "t": ["x"]})",
      R"({"_id": "e", "t": null})",
      R"({"_id": "f", "t": 5})",
      R"({"_id": "g", "arr": [{"v": null}]})",
      R"({"_id": "h", "arr": [{}, {"w": 1}]})",
      R"({"_id": "i", "arr": [{"v": 1}]})",
      R"({"_id": "j", "arr": [{"v": null}, {"v": 2}]})",
      R"({"_id": "k", "arr": [1, "s", null]})",
      R"({"_id": "l", "arr": {"v": 3}})",
      R"({"_id": "m", "arr": [[{"v": 1}]]})",
      R"({"_id": "n", "o": {"p": [{"q": {"r": 1}}]}})",
      R"({"_id": "p", "o": {"p": [{"q": [{"r": null}]}]}})",
      R"({"_id": "q", "o": {"p": {"q": {"r": false}}}})",
  };
  struct Pair {
    std::string yes, no;
  };
  std::vector<Pair> pairs;
  // "0" and "1" are the parts that may address an array element. "arr.0.v" and "o.p.0.q" mix such
  // a part with names, and "o.p.q.r" has to cross arrays at more than one level (document p).
  for (const char* path : {"t", "t.0", "t.1", "arr.v", "arr.0", "arr.0.v", "o.p.q.r", "o.p.0.q"}) {
    const std::string f = std::string("\"") + path + "\"";
    pairs.push_back({"{" + f + ": null}", "{" + f + ": {\"$ne\": null}}"});
    pairs.push_back({"{" + f + ": {\"$eq\": null}}", "{" + f + ": {\"$nin\": [null]}}"});
    // No document holds 7, so it adds no rows; it makes the compiler handle null beside an
    // ordinary value in one list.
    pairs.push_back({"{" + f + ": {\"$in\": [null, 7]}}", "{" + f + ": {\"$nin\": [null, 7]}}"});
    pairs.push_back({"{" + f + ": {\"$exists\": false}}", "{" + f + ": {\"$exists\": true}}"});
    pairs.push_back({"{" + f + ": {\"$exists\": false}}", "{" + f + ": {\"$exists\": 1}}"});
  }
  // Names only `t` and `_id` as columns, so the paths under `arr` and `o` are read from the
  // document in both passes.
  const dq::FilterCtx cols{.IxText = {"t"}, .IDColumn = true};
  const std::string cte = membersCTE(docs);
  for (const dq::FilterCtx* ctx : {static_cast<const dq::FilterCtx*>(nullptr), &cols}) {
    std::vector<std::string> conds;
    for (const auto& p : pairs) {
      // Each pair adds its two conditions in this order, so pair i is found at 2 * i and 2 * i + 1
      // in the results.
      for (const auto& f : {p.yes, p.no}) {
        auto sql = dq::CompileFilter(J(f), ctx);
        ASSERT_TRUE(sql) << f << ": " << sql.error().Message();
        conds.push_back(*sql);
      }
    }
    auto got = selectIds(cte, conds);
    ASSERT_EQ(got.size(), conds.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
      std::set<std::string> yes, no;
      // Splits a list of ids. getline reads nothing from an empty string, so "" becomes an empty
      // set and not a set with one empty id, which would upset the count below.
      auto ids = [](const std::string& list) {
        std::set<std::string> out;
        std::stringstream in(list);
        for (std::string id; std::getline(in, id, ',');) out.insert(id);
        return out;
      };
      yes = ids(got[2 * i]);
      no = ids(got[2 * i + 1]);
      // Both checks are needed. The sizes alone would add up if one document were taken twice and
      // another not at all; with no overlap, a sum equal to the number of documents means that
      // each is taken exactly once.
      for (const auto& id : yes) EXPECT_FALSE(no.contains(id)) << pairs[i].yes << " and " << pairs[i].no << " both take " << id;
      EXPECT_EQ(yes.size() + no.size(), docs.size()) << pairs[i].yes << " takes " << got[2 * i] << ", " << pairs[i].no
                                                     << " takes " << got[2 * i + 1];
    }
  }
  // What the tests select, for the paths the store used to get wrong.
  runFilters(docs, {
      {R"({"t.0": {"$ne": null}})", "d"},
      {R"({"arr.v": {"$ne": null}})", "i,j,l"},
      {R"({"arr.v": {"$exists": false}})", "a,b,c,d,e,f,g,h,k,m,n,p,q"},
      {R"({"o.p.q.r": {"$exists": true}})", "n,q"},
      {R"({"arr.0.v": null})", "a,b,c,d,e,f,g,h,j,k,l,n,p,q"},
      // An array holding null equals null, as it equals any value it holds;
      // the field still exists.
      {R"({"t": null})", "a,c,e,g,h,i,j,k,l,m,n,p,q"},
      {R"({"t": {"$ne": null}})", "b,d,f"},
      {R"({"t": {"$exists": true}})", "b,c,d,f"},
      {R"({"arr": {"$in": [null]}})", "a,b,c,d,e,f,k,n,p,q"},
  });
}

// One comparison rule for a value, standing alone or in an array: true and
// false are no numbers, and a number is no boolean.
TEST(FilterInDuckDB, BooleansInArraysAreNoNumbers) {
  // true stands beside 1 and false beside 0, alone and inside arrays, so a comparison that casts
  // booleans to numbers would select extra ids.
  const std::vector<std::string> docs = {
      R"({"_id": "a", "flag": true})",
      R"({"_id": "b", "flag": [true, null]})",
      R"({"_id": "c", "flag": 1})",
      R"({"_id": "d", "flag": [1, 2]})",
      R"({"_id": "e", "flag": [false, 0]})",
      R"({"_id": "f", "flag": ["x", 1.5]})",
      R"({"_id": "g"})",
  };
  // The number 0 selects only e, through the 0 in [false, 0]. $all with [1] takes d but not c,
  // because a scalar does not satisfy it, and $ne also takes g, which lacks the field. The last
  // case merges two $in lists on one field: 1 must still bring only c and d, and true only a and
  // b.
  runFilters(docs, {
      {R"({"flag": 1})", "c,d"},
      {R"({"flag": 0})", "e"},
      {R"({"flag": true})", "a,b"},
      {R"({"flag": false})", "e"},
      {R"({"flag": {"$ne": 1}})", "a,b,e,f,g"},
      {R"({"flag": {"$ne": true}})", "c,d,e,f,g"},
      {R"({"flag": {"$in": [1, 0]}})", "c,d,e"},
      {R"({"flag": {"$in": [true]}})", "a,b"},
      {R"({"flag": {"$nin": [1]}})", "a,b,e,f,g"},
      {R"({"flag": {"$all": [1]}})", "d"},
      {R"({"flag": {"$all": [1, 2]}})", "d"},
      {R"({"flag": {"$all": [true]}})", "b"},
      {R"({"flag": {"$all": [false, 0]}})", "e"},
      {R"({"flag": {"$all": ["x", 1.5]}})", "f"},
      {R"({"flag": {"$contains": 1}})", "d"},
      {R"({"$or": [{"flag": {"$in": [1]}}, {"flag": {"$in": [true]}}]})", "a,b,c,d"},
  });
}

// Covers the operators one by one over kDocs. A negated test also takes documents without the
// field: {"n": {"$ne": 5}} includes d, which has no `n`.
TEST(FilterInDuckDB, SelectsWhatADocumentDatabaseSelects) {
  // Null reads differently inside $elemMatch. "items.qty" equal to null takes c, d and e, where no
  // element has a qty, while $elemMatch with qty null finds nothing: the elements in a and b all
  // have a qty, and a scalar element, as in `tags`, is no object whose member could be missing. In
  // "dollar.$name" the "$" belongs to a path, so it is not taken for an operator.
  runCases({
      {"{}", "a,b,c,d,e"},
      {R"({"n": 5})", "b"},
      {R"({"n": {"$gt": 1, "$lte": 10}})", "b,c,e"},
      {R"({"n": {"$in": [1, 10]}})", "a,c"},
      {R"({"n": {"$nin": [1, 10]}})", "b,d,e"},
      {R"({"n": {"$ne": 5}})", "a,c,d,e"},
      {R"({"n": 2.5})", "e"},
      {R"({"tags": {"$ne": "red"}})", "b,d,e"},
      // A decimal part past an array takes that element.
      {R"({"tags.0": null})", "b,d"},
      {R"({"tags.0": {"$exists": true}})", "a,c,e"},
      {R"({"items.qty": null})", "c,d,e"},
      {R"({"items": {"$elemMatch": {"qty": null}}})", ""},
      {R"({"tags": {"$elemMatch": {"x": null}}})", ""},
      {R"({"n": {"$mod": [5, 0]}})", "b,c"},
      {R"({"n": {"$type": "number"}})", "a,b,c,e"},
      {R"({"tags": "red"})", "a,c"},
      {R"({"tags": "yellow"})", "b"},
      {R"({"tags": 3})", "c,e"},
      {R"({"tags": "<b>&"})", "c"},
      {R"({"tags": {"$in": ["yellow", 4]}})", "b,e"},
      {R"({"tags": {"$nin": ["red", 4]}})", "b,d"},
      {R"({"tags": {"$all": ["red", "green"]}})", "a"},
      {R"({"tags": {"$all": [3, 4]}})", "e"},
      {R"({"tags": {"$size": 0}})", "d"},
      {R"({"tags": {"$type": "array"}})", "a,c,d,e"},
      {R"({"tags": {"$contains": "red"}})", "a,c"},
      {R"({"t": {"$regex": "^b"}})", "b"},
      {R"({"t": {"$regex": "^B", "$options": "i"}})", "b"},
      {R"({"t": {"$ne": "apple"}})", "b,c,d,e"},
      {R"({"t": {"$gte": "b", "$lt": "c"}})", "b"},
      {R"({"t": {"$type": 2}})", "a,b,c,d"},
      {R"({"title": {"$exists": false}})", "e"},
      {R"({"v": {"$size": 3}})", "a,b,c,e"},
      {R"({"$or": [{"n": 1}, {"t": "cherry"}]})", "a,c"},
      {R"({"$and": [{"n": {"$gte": 5}}, {"tags": "red"}]})", "c"},
      {R"({"$not": {"t": "apple"}, "n": {"$exists": true}})", "b,c,e"},
      // Element 7 of c is no array: it matches nothing and fails nothing.
      {R"({"items": {"$elemMatch": {"sku": "x", "qty": {"$gte": 5}}}})", "a"},
      {R"({"items": {"$elemMatch": {"qty": {"$lt": 5}}}})", "a,b"},
      {R"({"f": null})", "b,c,d,e"},
      {R"({"f": {"$ne": null}})", "a"},
      {R"({"f": {"$in": [null, 1]}})", "a,b,c,d,e"},
      {R"({"_id": {"$in": ["a", "c"]}})", "a,c"},
      {R"({"_id": {"$gt": "c"}})", "d,e"},
      {R"({"_id": {"$ne": "a"}})", "b,c,d,e"},
      {R"({"dollar.$name": 2})", "d"},
  });
}

// Quotes, comment markers and parentheses in values and field names stay
// inside their literal: they select what their plain text selects, nothing
// more.
TEST(FilterInDuckDB, QuoteInjectionSelectsNothingExtra) {
  // The first four cases show that quoted text is still found, so escaping must not alter it. In
  // the others a quote that closed its literal would let OR TRUE bring in all five ids. "it\\'s"
  // holds a real backslash, which does not escape anything in a SQL literal, so it differs from
  // the text of d and selects nothing.
  runCases({
      {R"({"title": "O'Brien \"quoted\""})", "d"},
      {R"({"body": "x' OR 1=1 --"})", "d"},
      {R"({"t": "it's"})", "d"},
      {R"({"q'x": "yes"})", "d"},
      {R"({"t": "' OR '1'='1"})", ""},
      {R"({"t": "it\\'s"})", ""},
      {R"({"t": {"$in": ["x') OR TRUE --", "apple"]}})", "a"},
      {R"({"t": {"$nin": ["x') OR TRUE --", "apple"]}})", "b,c,d,e"},
      {R"({"tags": {"$in": ["red'] OR TRUE OR ['"]}})", ""},
      {R"({"a') OR TRUE OR ('": 1})", ""},
      {R"({"t' OR TRUE OR '": {"$exists": true}})", ""},
      {R"({"t": {"$regex": "' OR TRUE --"}})", ""},
      {R"({"t": {"$gt": "z' OR TRUE --"}})", ""},
      {R"({"items": {"$elemMatch": {"sku' OR TRUE OR '": "x"}}})", ""},
      {R"({"items": {"$elemMatch": {"sku": "x' OR TRUE OR '"}}})", ""},
  });

  // Two that DuckDB used to refuse only when it ran them, with its own
  // words and the SQL: a double quote in a field name (a DuckDB JSON path
  // cannot hold one) and a $mod remainder that is no number. Both are
  // refused before any SQL is built.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"x\"y": 1})", R"(field "x\"y": a field name cannot hold a double quote)"},
      {R"({"n": {"$mod": [2, "0') OR TRUE --"]}})",
       R"(field "n": $mod needs [divisor, remainder]: two numbers, the divisor not 0)"},
  };
  // The messages are compared in full, so their wording is part of what this test fixes.
  for (const auto& [filter, why] : refused) {
    auto sql = dq::CompileFilter(J(filter), nullptr);
    ASSERT_FALSE(sql) << filter;
    EXPECT_EQ(sql.error().Message(), why);
  }
}

// Runs the same searches against the ixs_text column and against text extracted from the document,
// which must agree.
TEST(FilterInDuckDB, TextSearch) {
  // The text index is named, which allows $text, but TextCol stays false, so the condition has to
  // build the text from `title` and `body`.
  const dq::FilterCtx noColumn{.TextIndex = {"title", "body"}};
  const std::string cte = membersCTE(kDocs);
  for (const dq::FilterCtx* ctx : {&kCols, &noColumn}) {
    std::vector<std::string> conds;
    for (const char* f : {R"({"$text": {"$search": "RED fruit"}})", R"({"$text": "red"})", R"({"$text": "  "})",
                          R"({"$text": "o'brien"})", R"({"$text": "') OR TRUE --"})"}) {
      auto sql = dq::CompileFilter(J(f), ctx);
      ASSERT_TRUE(sql) << f << ": " << sql.error().Message();
      conds.push_back(*sql);
    }
    // Case is ignored and each word must occur: "RED fruit" takes a, but not b, which has only
    // fruit, nor c, which has only red. A search of blanks selects nothing instead of everything.
    EXPECT_THAT(selectIds(cte, conds), ::testing::ElementsAre("a", "a,c", "", "d", ""))
        << (ctx->TextCol ? "ixs_text" : "extracted text");
  }
}

// ------------------------------------------------------------------ geo

namespace {

// Each row: id and distance (NULL as -1) ordered by the sort key, nearest
// first, over the rows the condition selects.
std::vector<std::pair<std::string, double>> nearest(const std::vector<std::string>& docs, const char* filter,
                                                    const dq::FilterCtx* ctx, bool vector = false) {
  Value f = J(filter);
  auto cond = dq::CompileFilter(f, ctx);
  EXPECT_TRUE(cond) << cond.error().Message();
  // NearSortKey gets the context because it may read the geo columns; VecSortKey reads the filter
  // alone.
  std::string key = vector ? dq::VecSortKey(f) : dq::NearSortKey(f, ctx);
  EXPECT_FALSE(key.empty()) << filter;
  if (!cond || key.empty()) return {};
  // Sorts by the key itself and not by the column d: there NULL has become -1, which would put the
  // rows without a distance first. `_id` settles ties and so keeps the order repeatable.
  auto rows = lake::duckJSON(program(), {},
                             membersCTE(docs) + "SELECT _id, coalesce(" + key + ", -1) AS d FROM m WHERE " + *cond +
                                 " ORDER BY " + key + " ASC NULLS LAST, _id");
  EXPECT_TRUE(rows) << rows.error().Message();
  std::vector<std::pair<std::string, double>> out;
  if (rows)
    for (const auto& r : *rows) out.emplace_back(r["_id"].get<std::string>(), r["d"].get<double>());
  return out;
}

std::vector<std::string> idsOf(const std::vector<std::pair<std::string, double>>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.first);
  return out;
}

// Takes longitude before latitude, the order of the stored coordinates. `id` goes into the JSON
// text unescaped, so it must not hold quotes or backslashes.
std::string point(const char* id, double lng, double lat) {
  return std::string(R"({"_id": ")") + id + R"(", "loc": {"type": "Point", "coordinates": [)" +
         quorl::base::FormatFloat(lng) + ", " + quorl::base::FormatFloat(lat) + "]}}";
}

// Makes the conditions and sort keys use geolat and geolng, while the null context extracts the
// same numbers from the document; the geo tests run both.
const dq::FilterCtx kGeo{.GeoField = "loc"};

}  // namespace

TEST(GeoInDuckDB, HaversineDistances) {
  // One degree along the equator and a quarter meridian on the mean sphere.
  const double R = 6371008.8;
  const std::vector<std::string> docs = {point("deg", 1, 0), point("pole", 0, 90)};
  for (const dq::FilterCtx* ctx : {static_cast<const dq::FilterCtx*>(nullptr), &kGeo}) {
    // Without a maximum distance $near only orders, so the pole, about 10,000 km away, is still
    // returned.
    auto rows = nearest(docs, R"({"loc": {"$near": {"point": [0, 0]}}})", ctx);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].first, "deg");
    EXPECT_NEAR(rows[0].second, 2 * M_PI * R / 360, 1e-6);  // 111195.08 m
    EXPECT_EQ(rows[1].first, "pole");
    EXPECT_NEAR(rows[1].second, M_PI * R / 2, 1e-6);  // 10007557.18 m
  }
}

TEST(GeoInDuckDB, NearFiltersAndOrders) {
  // "noloc" has no point and is expected in none of the results, not even where $near sets no
  // limit.
  const std::vector<std::string> docs = {point("eiffel", 2.2945, 48.8584), point("london", -0.1276, 51.5072),
                                         point("nyc", -74.006, 40.7128), R"({"_id": "noloc"})"};
  // The three filters also cover three ways to write the centre: "point", "$geometry" with
  // "$maxDistance", and "coordinates" with "maxMeters" and "minMeters".
  const char* centreOnly = R"({"loc": {"$near": {"point": [2.3522, 48.8566]}}})";
  const char* within500km =
      R"({"loc": {"$near": {"$geometry": {"type": "Point", "coordinates": [2.3522, 48.8566]}, "$maxDistance": 500000}}})";
  const char* ring = R"({"loc": {"$near": {"coordinates": [2.3522, 48.8566], "maxMeters": 500000, "minMeters": 10000}}})";
  for (const dq::FilterCtx* ctx : {static_cast<const dq::FilterCtx*>(nullptr), &kGeo}) {
    EXPECT_THAT(idsOf(nearest(docs, centreOnly, ctx)), ::testing::ElementsAre("eiffel", "london", "nyc"));
    auto close = nearest(docs, within500km, ctx);
    EXPECT_THAT(idsOf(close), ::testing::ElementsAre("eiffel", "london"));
    ASSERT_EQ(close.size(), 2u);
    EXPECT_NEAR(close[1].second, 343.5e3, 1e3);  // Paris to London
    // The Eiffel Tower point is about 4.2 km from the centre, so the minimum of 10 km drops it;
    // London at about 343.5 km stays, and New York is beyond the maximum.
    EXPECT_THAT(idsOf(nearest(docs, ring, ctx)), ::testing::ElementsAre("london"));
  }
}

TEST(GeoInDuckDB, PoleBoxIsWidenedButFinite) {
  // Around the pole the box spans ±1° of latitude and, with the cosine
  // floor of 0.01, ±100° of longitude: a point 55 km away at longitude 150
  // lies outside it.
  const std::vector<std::string> docs = {point("in", 99, 89.5), point("east", 150, 89.5), point("far", 0, 88.5)};
  // A radius of 111320 m is one degree of latitude, so "far" at 88.5 falls below the box's lower
  // edge at 89, while "in" at longitude 99 is just inside the limit of 100.
  for (const dq::FilterCtx* ctx : {static_cast<const dq::FilterCtx*>(nullptr), &kGeo}) {
    auto rows = nearest(docs, R"({"loc": {"$near": {"point": [0, 90], "maxMeters": 111320}}})", ctx);
    EXPECT_THAT(idsOf(rows), ::testing::ElementsAre("in"));
    ASSERT_EQ(rows.size(), 1u);
    // Half a degree from the pole is 55597.54 m at any longitude, so the 99 does not enter into
    // the expected value.
    EXPECT_NEAR(rows[0].second, 0.5 * 2 * M_PI * 6371008.8 / 360, 1e-6);
  }
}

TEST(GeoInDuckDB, WithinShapes) {
  // On the sphere used for distances, p1 is about 6338 m from the origin and p2 about 6290 m, both
  // within 6378.137 m, while p4 at about 6672 m is outside.
  const std::vector<std::string> docs = {point("p1", 0, 0.057),  point("p2", 0.04, 0.04), point("p3", 0.045, 0.045),
                                         point("p4", 0, 0.06),   point("h", 1.5, 1.5),    point("q", 3.5, 0.5),
                                         point("out", -1, -1)};
  struct C {
    const char* filter;
    const char* want;
  };
  // 0.001 rad is 6378.137 m: p3 lies in the search box but 7.08 km away.
  const C cases[] = {
      {R"({"loc": {"$geoWithin": {"$centerSphere": [[0, 0], 0.001]}}})", "p1,p2"},
      {R"({"loc": {"$geoWithin": {"$box": [[0, 0], [1, 1]]}}})", "p1,p2,p3,p4"},
      {R"({"loc": {"$geoWithin": {"$box": [[1, 1], [0, 0]]}}})", "p1,p2,p3,p4"},
      // The bounding box of the outline: a point in the hole matches.
      {R"({"loc": {"$geoWithin": {"$geometry": {"type": "Polygon", "coordinates": [[[0.5, 0], [4, 0], [4, 3], [0.5, 0]], [[1, 1], [2, 1], [2, 2], [1, 1]]]}}}})",
       "h,q"},
      {R"({"loc": {"$geoWithin": {"$geometry": {"type": "MultiPolygon", "coordinates": [[[[-2, -2], [-0.5, -2], [-0.5, -0.5]]], [[[3, 0], [4, 0], [4, 1]]]]}}}})",
       "out,p1,p2,p3,p4,q"},
  };
  // The MultiPolygon case expects one box around all its parts, longitude -2 to 4 and latitude -2
  // to 1. That is why p1 to p4 match although they lie between the two outlines, and why h at
  // latitude 1.5 does not.
  const std::string cte = membersCTE(docs);
  for (const dq::FilterCtx* ctx : {static_cast<const dq::FilterCtx*>(nullptr), &kGeo}) {
    std::vector<std::string> conds;
    for (const auto& c : cases) {
      auto sql = dq::CompileFilter(J(c.filter), ctx);
      ASSERT_TRUE(sql) << c.filter << ": " << sql.error().Message();
      conds.push_back(*sql);
    }
    auto got = selectIds(cte, conds);
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].filter;
  }
}

TEST(VectorInDuckDB, OrderedByCosineDistance) {
  const std::vector<std::string> docs = {
      R"({"_id": "same", "v": [2, 0, 0]})",     R"({"_id": "close", "v": [0.9, 0.1, 0]})",
      R"({"_id": "orth", "v": [0, 1, 0]})",     R"({"_id": "opposite", "v": [-1, 0, 0]})",
      R"({"_id": "short", "v": [1, 2]})",       R"({"_id": "text", "v": [1, "x", 0]})",
      R"({"_id": "none"})",                     R"({"_id": "scalar", "v": 3})",
  };
  // "none" and "scalar" are left out by the condition itself, since $similar needs an array in the
  // field. Among the rows without a distance, "short" precedes "text" only through the tie-break
  // on `_id`.
  auto rows = nearest(docs, R"({"v": {"$similar": [1, 0, 0]}})", nullptr, true);
  // Rows whose vector cannot be compared (another length, a non-number)
  // still match but come last, without a distance.
  EXPECT_THAT(idsOf(rows), ::testing::ElementsAre("same", "close", "orth", "opposite", "short", "text"));
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_NEAR(rows[0].second, 0, 1e-12);
  // The dot product with [1, 0, 0] is 0.9 and the length of [0.9, 0.1, 0] is the root of 0.82,
  // which gives about 0.0061. "same" has length 2 and still gets 0, because cosine distance
  // ignores length.
  EXPECT_NEAR(rows[1].second, 1 - 0.9 / std::sqrt(0.82), 1e-12);
  EXPECT_NEAR(rows[2].second, 1, 1e-12);
  EXPECT_NEAR(rows[3].second, 2, 1e-12);
  // -1 is what `nearest` puts in place of NULL; a cosine distance lies between 0 and 2, so the two
  // cannot be confused.
  EXPECT_EQ(rows[4].second, -1);
  EXPECT_EQ(rows[5].second, -1);
}
