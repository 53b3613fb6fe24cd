// Golden statements: expressions, projections and stages as the exact SQL
// they compile to, and the refusals with their texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/docagg/docagg.h"
#include "engine/docagg/internal.h"
#include "engine/json/json.h"

namespace quorl::docagg {
namespace {

// Compiles small JSON snippets and compares the result, character for character, with SQL or error
// text written out by hand. J parses a snippet into a Value and P splits a parsed list into
// stages. The expression and projection tests hand these to a new aggCompiler, while the stage
// tests go through CompilePipeline with a Source from plain() or wide(). Rows live in tables of
// ExprCase or StageCase, and wantErr picks which side of the result a loop inspects. The last two
// tests stand apart: one derives its expected geo SQL from docquery, the other checks limits on
// depth, characters, numbers and output size.
Value J(std::string_view text) {
  auto v = json::Parse(text);
  // A non-fatal check, because the ASSERT macros return without a value and cannot be used in a
  // function that returns one. A malformed snippet is reported with its text and the caller goes
  // on with a JSON null.
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// The JSON form of "$a" when no index column carries it. The next two constants are its text and
// number forms, and the tables splice all three into longer statements.
const std::string A = R"(json_extract(doc, '$."a"'))";
const std::string AText = R"(json_extract_string(doc, '$."a"'))";
// The number form starts from the JSON form and reads its root '$' as text, so it is not simply a
// cast of AText. TRY_CAST gives NULL instead of an error for text such as 'abc', which is what
// lets a comparison fall through to its text branch. A must be defined above this line, since
// these globals are initialised in order of definition.
const std::string ANum = "TRY_CAST(json_extract_string(" + A + ", '$') AS DOUBLE)";

// Shared by the expression and projection tables; in the latter, expr holds the argument of a
// $project. Rows that should compile leave wantErr out and get false.
struct ExprCase {
  std::string name;
  std::string expr;
  std::string want;  // SQL, or the error text when wantErr
  bool wantErr = false;
};

// Pins the JSON form, the one an operand takes inside a list or a built object. Scalar results are
// therefore wrapped in to_json, while expressions that already yield JSON, such as $cond, $ifNull
// and $arrayElemAt, stay bare. Comparison is literal, so a changed space or parenthesis in the
// compiler fails a row even if the SQL means the same.
TEST(AggExpressions, GoldenJSONForm) {
  // SQL lists count from 1 and the operators from 0, hence the shifts: $arrayElemAt 0 becomes 1,
  // and $slice at position 1 with count 2 becomes the inclusive range 2 to 3. An index of -1
  // becomes len + -1 + 1, the last element. 1e300 is held at the int64 maximum, and adding the 1
  // must not wrap it round. Comparisons try numbers first: against 'y' the cast is NULL, so
  // COALESCE falls to the text comparison.
  const std::vector<ExprCase> cases = {
      {"field path while its column travels", R"("$price")", "to_json(ix_price)"},
      {"field path without a column", R"("$a")", A},
      {"dotted path, quotes doubled", R"("$a.it's")", R"(json_extract(doc, '$."a"."it''s"'))"},
      {"null", "null", "NULL::JSON"},
      {"boolean", "true", "to_json(true)"},
      {"integer", "3", "to_json(3)"},
      {"fraction", "2.5", "to_json(2.5)"},
      {"text with a quote", R"("it's")", "to_json('it''s')"},
      {"list", R"(["$a", 1])", "json_array(" + A + ", to_json(1))"},
      {"abs of a number", R"({"$abs": -3})", "to_json(abs(-3))"},
      {"abs of a one-element list", R"({"$abs": [-3]})", "to_json(abs(-3))"},
      {"add", R"({"$add": ["$a", 2]})", "to_json((" + ANum + ") + (2))"},
      {"mod of three operands", R"({"$mod": [7, 4, 2]})", "to_json((7) % (4) % (2))"},
      {"comparison: numbers first, then texts", R"({"$gt": ["$a", 1]})",
       "to_json(COALESCE(" + ANum + " > 1, " + AText + " > json_extract_string(to_json(1), '$')))"},
      {"empty $and is true", R"({"$and": []})", "to_json(TRUE)"},
      {"$or of conditions", R"({"$or": [true, false]})", "to_json((TRUE) OR (FALSE))"},
      {"$not of truthiness", R"({"$not": ["$a"]})",
       "to_json(NOT COALESCE((" + A + " IS NOT NULL AND json_extract_string(" + A +
           ", '$') NOT IN ('false', '0', 'null')), FALSE))"},
      {"$in", R"({"$in": ["$a", [1, 2]]})",
       "to_json(list_contains(CAST(json_array(to_json(1), to_json(2)) AS JSON[]), " + A + "))"},
      {"$regexMatch with options", R"({"$regexMatch": {"input": "$a", "regex": "^x'", "options": "i"}})",
       "to_json(regexp_matches(" + AText + ", '^x''', 'i'))"},
      {"$regexMatch without options, regex not text", R"({"$regexMatch": {"input": "$a", "regex": 5}})",
       "to_json(regexp_matches(" + AText + ", ''))"},
      {"$cond as a list", R"({"$cond": [true, 1, "x"]})", "CASE WHEN COALESCE(TRUE, FALSE) THEN to_json(1) ELSE to_json('x') END"},
      {"$cond as an object, else missing", R"({"$cond": {"if": false, "then": 1}})",
       "CASE WHEN COALESCE(FALSE, FALSE) THEN to_json(1) ELSE NULL::JSON END"},
      {"$concat", R"({"$concat": ["$a", "-"]})", "to_json(concat(" + AText + ", '-'))"},
      {"$substr counts from 0", R"({"$substr": ["$a", 1, 2]})",
       "to_json(substr(" + AText + ", CAST(1 AS BIGINT) + 1, CAST(2 AS BIGINT)))"},
      {"$toInt", R"({"$toInt": "$a"})", "to_json(CAST(" + ANum + " AS BIGINT))"},
      {"$toUpper", R"({"$toUpper": "$a"})", "to_json(upper(" + AText + "))"},
      {"$dayOfWeek", R"({"$dayOfWeek": "$a"})", "to_json(dayofweek(TRY_CAST(" + AText + " AS TIMESTAMP)) + 1)"},
      {"$dateToString default format", R"({"$dateToString": {"date": "$a"}})",
       "to_json(strftime(TRY_CAST(" + AText + " AS TIMESTAMP), '%Y-%m-%dT%H:%M:%S.%gZ'))"},
      {"$ifNull", R"({"$ifNull": ["$a", 0]})", "COALESCE(" + A + ", to_json(0))"},
      {"$size", R"({"$size": "$a"})", "to_json(json_array_length(" + A + "))"},
      {"$isArray of one", R"({"$isArray": ["$a"]})", "to_json(json_type(" + A + ") = 'ARRAY')"},
      {"$isArray of a bare operand", R"({"$isArray": "$a"})", "to_json(json_type(" + A + ") = 'ARRAY')"},
      {"$isArray of nothing", R"({"$isArray": []})", "$isArray needs one expression", true},
      {"$arrayElemAt from the front", R"({"$arrayElemAt": ["$a", 0]})", "list_extract(CAST(" + A + " AS JSON[]), 1)"},
      {"$arrayElemAt from the back", R"({"$arrayElemAt": ["$a", -1]})",
       "list_extract(CAST(" + A + " AS JSON[]), len(CAST(" + A + " AS JSON[])) + -1 + 1)"},
      {"$arrayElemAt index past int64 stays in range", R"({"$arrayElemAt": ["$a", 1e300]})",
       "list_extract(CAST(" + A + " AS JSON[]), 9223372036854775807)"},
      {"$slice last two", R"({"$slice": ["$a", -2]})", "to_json(list_slice(CAST(" + A + " AS JSON[]), -2, -1))"},
      {"$slice position and count", R"({"$slice": ["$a", 1, 2]})",
       "to_json(list_slice(CAST(" + A + " AS JSON[]), 2, 3))"},
      {"$slice count 2.9 truncates", R"({"$slice": ["$a", 2.9]})", "to_json(list_slice(CAST(" + A + " AS JSON[]), 1, 2))"},
      {"$setUnion", R"({"$setUnion": ["$a", [1]]})",
       "to_json(list_distinct(list_concat(CAST(" + A + " AS JSON[]), CAST(json_array(to_json(1)) AS JSON[]))))"},
      {"$map with a named variable", R"({"$map": {"input": "$a", "as": "v", "in": {"$multiply": ["$$v", 2]}}})",
       "to_json(list_transform(CAST(" + A +
           " AS JSON[]), x -> to_json((TRY_CAST(json_extract_string(x, '$') AS DOUBLE)) * (2))))"},
      {"$filter over a path of $$this", R"({"$filter": {"input": "$a", "cond": {"$eq": ["$$this.k", "y"]}}})",
       "to_json(list_filter(CAST(" + A +
           R"( AS JSON[]), x -> COALESCE(TRY_CAST(json_extract_string(json_extract(x, '$."k"'), '$') AS DOUBLE) = )"
           R"(TRY_CAST(json_extract_string(to_json('y'), '$') AS DOUBLE), json_extract_string(json_extract(x, '$."k"'), '$') = 'y'))))"},
      {"$literal keeps operators uncompiled", R"({"$literal": {"$add": [1, 2]}})", R"('{"$add":[1,2]}'::JSON)"},
      {"$meta", R"({"$meta": "textScore"})", "to_json(1.0)"},
      {"$type", R"({"$type": 1})",
       "to_json(CASE json_type(to_json(1)) WHEN 'VARCHAR' THEN 'string' WHEN 'ARRAY' THEN 'array' WHEN 'OBJECT' THEN "
       "'object' WHEN 'BOOLEAN' THEN 'bool' WHEN 'NULL' THEN 'null' WHEN 'DOUBLE' THEN 'double' ELSE 'int' END)"},
      {"computed object, dotted names nested", R"({"a.c": "$x", "a.b": 1, "z": null})",
       R"(json_object('a', json_object('b', to_json(1), 'c', json_extract(doc, '$."x"')), 'z', NULL::JSON))"},
      {"two keys, one with $, build an object", R"({"$set": 1, "b": 2})", R"(json_object('$set', to_json(1), 'b', to_json(2)))"},
      // refusals
      {"$$ROOT", R"("$$ROOT")", "system variable $$ROOT is not supported", true},
      {"$$this outside a lambda", R"({"$toUpper": "$$this"})", "system variable $$this is not supported", true},
      {"$$this when the variable is named", R"({"$map": {"input": "$a", "as": "v", "in": "$$this"}})",
       "system variable $$this is not supported", true},
      {"$add of one", R"({"$add": [1]})", "$add needs two operands", true},
      {"unknown operator", R"({"$foo": 1})", "expression operator $foo is not supported", true},
      {"$not of two", R"({"$not": [1, 2]})", "$not takes one expression", true},
      {"$eq of one", R"({"$eq": [1]})", "$eq needs [a, b]", true},
      {"$in not a pair", R"({"$in": 1})", "$in needs [value, array]", true},
      {"$regexMatch not an object", R"({"$regexMatch": "x"})", "$regexMatch needs {input, regex, options}", true},
      {"$cond of one", R"({"$cond": [1]})", "$cond needs [if, then, else]", true},
      {"$substrCP of two", R"({"$substrCP": ["a", 1]})", "$substrCP needs [string, start, length]", true},
      {"$substr start that fails", R"({"$substr": ["a", "$$NOW", 1]})", "system variable $$NOW is not supported", true},
      {"$arrayElemAt of one", R"({"$arrayElemAt": [1]})", "$arrayElemAt needs [array, index]", true},
      {"$slice of one", R"({"$slice": [1]})", "$slice needs [array, n]", true},
      {"object member failing", R"({"k": {"$foo": 1}})", "k: expression operator $foo is not supported", true},
  };
  for (const auto& c : cases) {
    // The rows share the same assertion lines, so a failure could not be tied to its row without
    // the name.
    SCOPED_TRACE(c.name);
    // A new compiler for each row, so that nothing one row leaves in its state can alter the SQL
    // of the next.
    aggCompiler comp;
    // Maps price alone. "$price" then reads to_json(ix_price), while "$a" and "$x" have no column
    // and are extracted from doc.
    comp.cols = {{"price", "ix_price"}};
    auto got = comp.exprJSON(J(c.expr));
    if (c.wantErr) {
      // Must come before error() is read, since a result that compiled holds no error. The
      // streamed *got is evaluated only when the assertion fails, which is when there is SQL to
      // show. A failed ASSERT leaves the whole test, so the rows after it do not run.
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Message(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Covers the number, text and condition forms called directly, where constants appear as bare SQL
// (4, 'lit', FALSE) without the to_json wrapper of the JSON form.
TEST(AggExpressions, GoldenOtherForms) {
  aggCompiler comp;
  comp.cols = {{"price", "ix_price"}};
  EXPECT_EQ(comp.exprNum(J("4")).value(), "4");
  // The number form of a carried field still goes through to_json and the cast, whereas the text
  // form two lines on casts the column itself. The two paths differ, so both are pinned.
  EXPECT_EQ(comp.exprNum(J(R"("$price")")).value(), "TRY_CAST(json_extract_string(to_json(ix_price), '$') AS DOUBLE)");
  EXPECT_EQ(comp.exprStr(J(R"("lit")")).value(), "'lit'");
  EXPECT_EQ(comp.exprStr(J(R"("$price")")).value(), "ix_price::VARCHAR");
  // A number has no text literal of its own here: it is built as JSON and read back as text at the
  // root.
  EXPECT_EQ(comp.exprStr(J("1")).value(), "json_extract_string(to_json(1), '$')");
  EXPECT_EQ(comp.exprBool(J("false")).value(), "FALSE");
  // An $or whose operand is not a list compiles to the constant TRUE instead of being refused.
  EXPECT_EQ(comp.exprBool(J(R"({"$or": 5})")).value(), "TRUE");
}

// A projection takes one of two shapes. Inclusion builds a new json_object from the chosen and
// computed fields; exclusion keeps doc and applies a merge patch, in which a null member deletes
// its key. In an inclusion, a field set to false is simply left out, as "gone" is.
TEST(AggExpressions, GoldenProjections) {
  // The leading pair of an inclusion that keeps _id. It reads the stored _id even where the
  // projection gives an expression for it.
  const std::string id = "'_id', json_extract(doc, '$._id')";
  const std::vector<ExprCase> cases = {
      {"inclusion keeps _id", R"({"a": 1})", "json_object(" + id + ", 'a', " + A + ")"},
      {"deeper name wins", R"({"a": 1, "a.b": true})",
       "json_object(" + id + R"(, 'a', json_object('b', json_extract(doc, '$."a"."b"'))))"},
      {"_id left out, computed field", R"({"_id": 0, "n": "$a", "gone": false})", "json_object('n', " + A + ")"},
      {"_id as an expression keeps the stored _id", R"({"_id": "$a", "a": 1})", "json_object(" + id + ", 'a', " + A + ")"},
      {"exclusion removes _id too", R"({"_id": 1, "a": 0})", R"(json_merge_patch(doc, '{"_id":null,"a":null}'))"},
      {"exclusion of both", R"({"_id": 0, "a": 0})", R"(json_merge_patch(doc, '{"_id":null,"a":null}'))"},
      {"failing field", R"({"x": {"$foo": 1}})", "$project x: expression operator $foo is not supported", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The column map stays empty, so field paths in these rows read from doc.
    aggCompiler comp;
    auto got = comp.projectExpr(J(c.expr));
    if (c.wantErr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A plain collection read through the newest-row step.
Source plain() {
  Source s;
  s.View = "c_collection";
  // Statements over this source open with this text and append their steps to the same WITH list,
  // so the word WITH appears once. The first step then reads __latest and keeps the rows with __rn
  // = 1.
  s.LatestCTE = "WITH __latest AS (L)";
  return s;
}
// A single compacted member carrying ix_price and ixt_kind.
Source wide() {
  Source s;
  s.View = "c_collection";
  // With this setup the first step reads the view directly, with neither the __latest step nor the
  // __rn condition, and selects the index columns beside doc. LatestCTE is left unset for that
  // reason.
  s.SingleCompacted = true;
  s.Wide = true;
  // A field listed here travels as ix_price and one listed under IxText as ixt_kind. The prefix
  // tells the numeric column from the text one.
  s.Ctx.IxNum = {"price"};
  s.Ctx.IxText = {"kind"};
  s.Ctx.IDColumn = true;
  return s;
}

// CompilePipeline takes a vector of stages, so the parsed list is copied out element by element.
// If the text does not parse, J has already recorded the failure and returns null, which iterates
// as empty and gives a pipeline with no stages.
std::vector<Value> P(std::string_view text) {
  std::vector<Value> out;
  for (const auto& s : J(text)) out.push_back(s);
  return out;
}

// Like ExprCase, but each row also brings its own source, because the same stage compiles
// differently when index columns travel with the rows.
struct StageCase {
  std::string name;
  Source src;
  std::string pipeline;
  std::string want;  // the statement, or the error text when wantErr
  bool wantErr = false;
};

// Each compiled stage becomes a named step reading the one before it, and rn carries the row order
// from step to step until the final ORDER BY. A leading $match gets no step: it folds into the
// WHERE of s0, so in the travelling-columns row the $sort behind it is s1. The $project there
// makes s3 and drops the index columns, so the sort in s4 has to read price from doc again.
TEST(AggStages, GoldenStatements) {
  // The first step over plain(). Its closing (TRUE) is where the filter of a folded $match goes,
  // and it stays TRUE when there is none or it is empty.
  const std::string s0 = "__latest AS (L), s0 AS (SELECT doc AS doc, row_number() OVER () AS rn FROM __latest WHERE "
                         "__rn = 1 AND NOT _deleted AND (TRUE))";
  // The first step over wide(), cut off just after the opening parenthesis so that the row can
  // supply the filter and close it.
  const std::string w0 = R"(s0 AS (SELECT doc AS doc, row_number() OVER () AS rn, ix_price, ixt_kind FROM "c_collection" WHERE NOT _deleted AND ()";
  // Sorting on a field without a column takes two keys, the value as a number and then as text, so
  // that values which are not numbers are still ordered. A carried column needs a single key.
  const std::string priceSort = "TRY_CAST(json_extract_string(doc, '$.\"price\"') AS DOUBLE) DESC NULLS LAST, "
                                "json_extract_string(doc, '$.\"price\"') DESC NULLS LAST";
  // Object keys come back in byte order, not as written: {"price": -1, "kind": 1} sorts by kind
  // first, which is why the $ordered list form exists. Facet keys are ordered the same way, so z
  // is number 2 and its first step is s2f2_1. Counts are truncated, 1.9 to 1, and text counts as
  // 0. Stage numbers in refusals start at 1 and leave out a folded $match: the two-key document
  // behind one is stage 1, while the 5 behind a $limit is stage 2.
  const std::vector<StageCase> cases = {
      {"empty pipeline", plain(), "[]", "WITH " + s0 + " SELECT doc::VARCHAR AS doc FROM s0 ORDER BY rn"},
      {"travelling columns through $match and $sort, dropped by $project", wide(),
       R"([{"$match": {}}, {"$sort": {"price": -1, "kind": 1}}, {"$match": {"price": {"$gt": 1}}},
           {"$project": {"p": "$price"}}, {"$sort": {"price": -1}}])",
       "WITH " + w0 + "TRUE)),\n" +
           "s1 AS (SELECT doc, row_number() OVER (ORDER BY ixt_kind ASC NULLS FIRST, ix_price DESC NULLS LAST) AS rn, "
           "ix_price, ixt_kind FROM s0),\n"
           "s2 AS (SELECT doc, rn, ix_price, ixt_kind FROM s1 WHERE (ix_price > 1)),\n"
           "s3 AS (SELECT json_object('_id', json_extract(doc, '$._id'), 'p', to_json(ix_price)) AS doc, rn FROM s2),\n"
           "s4 AS (SELECT doc, row_number() OVER (ORDER BY " + priceSort + ") AS rn FROM s3)"
           " SELECT doc::VARCHAR AS doc FROM s4 ORDER BY rn"},
      {"skip, limit truncated, unset, count", plain(),
       R"([{"$skip": 1.9}, {"$limit": "x"}, {"$unset": ["b", 3, "a.b"]}, {"$count": "n"}])",
       "WITH " + s0 + ",\n" +
           "s1 AS (SELECT doc, rn FROM s0 ORDER BY rn OFFSET 1),\n"
           "s2 AS (SELECT doc, rn FROM s1 ORDER BY rn LIMIT 0),\n"
           R"(s3 AS (SELECT json_merge_patch(doc, '{"a.b":null,"b":null}') AS doc, rn FROM s2),)" "\n"
           "s4 AS (SELECT json_object('n', count(*)) AS doc, 1 AS rn FROM s3 HAVING count(*) > 0)"
           " SELECT doc::VARCHAR AS doc FROM s4 ORDER BY rn"},
      {"group with accumulators", plain(),
       R"([{"$group": {"_id": "$k", "n": {"$sum": 1}, "t": {"$sum": 2}, "s": {"$sum": "$v"}, "f": {"$first": "$v"},
           "m": {"$max": "$v"}, "p": {"$push": "$v"}, "u": {"$addToSet": "$v"}, "c": {"$count": {}}, "a": {"$avg": "$v"}}}])",
       "WITH " + s0 + ",\n" +
           R"(s1 AS (SELECT json_object('_id', json_extract(doc, '$."k"'), )"
           R"('a', avg(TRY_CAST(json_extract_string(json_extract(doc, '$."v"'), '$') AS DOUBLE)), )"
           R"('c', count(*), )"
           R"('f', first(json_extract(doc, '$."v"') ORDER BY rn), )"
           R"('m', COALESCE(to_json(max(TRY_CAST(json_extract_string(json_extract(doc, '$."v"'), '$') AS DOUBLE))), )"
           R"(to_json(max(json_extract_string(doc, '$."v"')))), )"
           R"('n', count(*), )"
           R"('p', to_json(list(json_extract(doc, '$."v"') ORDER BY rn)), )"
           R"('s', COALESCE(sum(TRY_CAST(json_extract_string(json_extract(doc, '$."v"'), '$') AS DOUBLE)), 0), )"
           R"('t', count(*) * 2, )"
           R"('u', to_json(list(DISTINCT json_extract(doc, '$."v"')))) )"
           R"(AS doc, row_number() OVER () AS rn FROM s0 GROUP BY json_extract(doc, '$."k"')))"
           " SELECT doc::VARCHAR AS doc FROM s1 ORDER BY rn"},
      {"unwind both ways", plain(), R"([{"$unwind": "$a.b"}, {"$unwind": {"path": "$t", "preserveNullAndEmptyArrays": true}}])",
       "WITH " + s0 + ",\n" +
           R"(s1 AS (SELECT json_merge_patch(doc, json_object('a.b', u.el)) AS doc, rn FROM s0, LATERAL (SELECT unnest(CAST(json_extract(doc, '$."a"."b"') AS JSON[])) AS el) u),)" "\n"
           R"(s2 AS (SELECT CASE WHEN u.el IS NULL THEN doc ELSE json_merge_patch(doc, json_object('t', u.el)) END AS doc, rn FROM s1 LEFT JOIN LATERAL (SELECT unnest(CAST(json_extract(doc, '$."t"') AS JSON[])) AS el) u ON TRUE))"
           " SELECT doc::VARCHAR AS doc FROM s2 ORDER BY rn"},
      {"facet names its sub-pipelines", plain(), R"([{"$limit": 5}, {"$facet": {"z": [{"$skip": 1}], "a": [], "m": 3}}])",
       "WITH " + s0 + ",\n" +
           "s1 AS (SELECT doc, rn FROM s0 ORDER BY rn LIMIT 5),\n"
           "s2f2_1 AS (SELECT doc, rn FROM s1 ORDER BY rn OFFSET 1),\n"
           "s2 AS (SELECT json_object('a', (SELECT COALESCE(to_json(list(doc::JSON ORDER BY rn)), '[]'::JSON) FROM s1), "
           "'m', (SELECT COALESCE(to_json(list(doc::JSON ORDER BY rn)), '[]'::JSON) FROM s1), "
           "'z', (SELECT COALESCE(to_json(list(doc::JSON ORDER BY rn)), '[]'::JSON) FROM s2f2_1)) AS doc, 1 AS rn)"
           " SELECT doc::VARCHAR AS doc FROM s2 ORDER BY rn"},
      {"replaceRoot, set, sort all $meta", plain(),
       R"([{"$replaceRoot": {"newRoot": "$a"}}, {"$set": {}}, {"$sort": {"s": {"$meta": "textScore"}}}])",
       "WITH " + s0 + ",\n" +
           "s1 AS (SELECT " + A + " AS doc, rn FROM s0),\n"
           "s2 AS (SELECT json_merge_patch(doc, json_object()) AS doc, rn FROM s1),\n"
           "s3 AS (SELECT doc, row_number() OVER (ORDER BY rn) AS rn FROM s2)"
           " SELECT doc::VARCHAR AS doc FROM s3 ORDER BY rn"},
      {"$ordered sort keys in list order", plain(), R"([{"$sort": {"$ordered": [{"field": "b", "dir": 1}, {"field": "a", "dir": "desc"}]}}])",
       "WITH " + s0 + ",\n" +
           R"(s1 AS (SELECT doc, row_number() OVER (ORDER BY TRY_CAST(json_extract_string(doc, '$."b"') AS DOUBLE) ASC NULLS FIRST, )"
           R"(json_extract_string(doc, '$."b"') ASC NULLS FIRST, TRY_CAST(json_extract_string(doc, '$."a"') AS DOUBLE) ASC NULLS FIRST, )"
           R"(json_extract_string(doc, '$."a"') ASC NULLS FIRST) AS rn FROM s0))"
           " SELECT doc::VARCHAR AS doc FROM s1 ORDER BY rn"},
      // refusals
      {"unknown stage", plain(), R"([{"$lookup": {}}])", "Unrecognized pipeline stage name: '$lookup'", true},
      {"$geoNear not first", plain(), R"([{"$limit": 1}, {"$geoNear": {"near": [0, 0]}}])",
       "Unrecognized pipeline stage name: '$geoNear'", true},
      {"two keys right after a folded $match", plain(), R"([{"$match": {}}, {"$limit": 1, "$skip": 1}])",
       "pipeline stage 1 must be one {$stage: ...} document", true},
      {"stage that is no object", plain(), R"([{"$limit": 1}, 5])", "pipeline stage 2 must be one {$stage: ...} document", true},
      {"$facet empty", plain(), R"([{"$facet": {}}])", "$facet needs at least one sub-pipeline", true},
      {"$facet entry no object", plain(), R"([{"$facet": {"a": [1]}}])", "$facet a: a stage is one {$stage: ...} document", true},
      {"$facet inner error", plain(), R"([{"$facet": {"a": [{"$bad": 1}]}}])",
       "$facet a: Unrecognized pipeline stage name: '$bad'", true},
      {"$count without a name", plain(), R"([{"$count": ""}])", "$count needs a field name", true},
      {"$unwind without $", plain(), R"([{"$unwind": "a"}])", "$unwind needs a $field path", true},
      {"$unwind object without path", plain(), R"([{"$unwind": {"path": 1}}])", "$unwind needs a $field path", true},
      {"$group without _id", plain(), R"([{"$group": {"n": {"$sum": 1}}}])", "$group needs an _id", true},
      {"$group field not an accumulator", plain(), R"([{"$group": {"_id": null, "n": 1}}])",
       "$group field \"n\" needs one accumulator", true},
      {"$group unknown accumulator", plain(), R"([{"$group": {"_id": null, "n": {"$median": "$a"}}}])",
       "$group n: accumulator $median is not supported", true},
      {"$sort empty", plain(), R"([{"$sort": {}}])", "$sort needs at least one field", true},
      {"$geoNear without a point", plain(), R"([{"$geoNear": {"near": {"type": "Point"}}}])",
       "$geoNear needs near: {type: Point, coordinates: [lng, lat]}", true},
      {"filter error passes through", plain(), R"([{"$match": {"$and": 1}}])", "$and needs an array", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CompilePipeline(P(c.pipeline), c.src);
    if (c.wantErr) {
      // As in the expression loop, this guards the read of error() below and ends the test at the
      // first row that compiles when it should not.
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Message(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A $geoNear in first place adds no step of its own. The filter, the distance field and the
// ordering by distance all land in s0, and the index columns keep travelling.
TEST(AggStages, LeadingGeoNearFoldsIntoTheSource) {
  Source src = wide();
  // The argument names no key field, so the compiler has to take the one from the context.
  src.Ctx.GeoField = "loc";
  // near is given as a bare [lng, lat] pair and must compile like the GeoJSON point used for the
  // expectation below. The query also holds a condition on loc itself, which the distance
  // condition replaces.
  auto sql = CompilePipeline(P(R"([{"$geoNear": {"near": [13.4, 52.5], "distanceField": "d", "distanceMultiplier": 0.001,
                                                   "query": {"kind": "x", "loc": 1}, "maxDistance": 5000}}])"),
                             src);
  ASSERT_TRUE(sql) << sql.error().Message();
  // maxDistance moves into the filter unchanged as 5000; the multiplier scales the reported
  // distance and not this limit.
  const Value near = J(R"({"$near": {"$geometry": {"type": "Point", "coordinates": [13.4, 52.5]}, "$maxDistance": 5000}})");
  // Built with the same docquery call and context as the source, so this test pins how the parts
  // are joined and not the distance formula. The scaled expression is expected twice, as the value
  // of d and as the sort key.
  const std::string dist = "(" + docquery::NearSortKey(Value{{"loc", near}}, &src.Ctx) + ") * 0.001";
  const std::string filter = docquery::CompileFilter(Value{{"kind", "x"}, {"loc", near}}, &src.Ctx).value();
  // The equality below would also hold if both sides read the location out of doc, since both use
  // the same function. This separate look for the column name rules that out.
  EXPECT_NE(dist.find("geolat"), std::string::npos) << "the collection's geo field is read from its columns";
  EXPECT_EQ(*sql, "WITH s0 AS (SELECT json_merge_patch(doc, json_object('d', " + dist + ")) AS doc, row_number() OVER (ORDER BY " +
                      dist + ") AS rn, ix_price, ixt_kind FROM \"c_collection\" WHERE NOT _deleted AND (" + filter +
                      ")) SELECT doc::VARCHAR AS doc FROM s0 ORDER BY rn");
}

// Checks limits on the input as a whole, before or regardless of what a stage would make of it.
TEST(AggStages, InputNoStatementMayCarryIsRefused) {
  // The brackets nest 201 deep, well past the limit of 100. In the other two rows the JSON escape
  // becomes a real NUL when parsed, once inside a value and once inside a key, so both places are
  // covered.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[" + std::string(200, '[') + "1" + std::string(200, ']') + "]", "pipeline nests deeper than 100 levels"},
      {R"([{"$match": {"a": "x\u0000y"}}])", "pipeline text must not hold a NUL character"},
      {R"([{"$set": {"a\u0000": 1}}])", "pipeline text must not hold a NUL character"},
  };
  for (const auto& [pipe, want] : cases) {
    SCOPED_TRACE(want);
    std::vector<Value> p;
    auto v = J(pipe);
    // Every element becomes the argument of a $project, so the $match and $set in the rows above
    // are plain nested data here. The refusals carry no "$project" prefix and do not depend on the
    // stage.
    for (auto& s : v) p.push_back(Value{{"$project", s}});
    auto got = CompilePipeline(p, plain());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), want);
  }
  // JSON text has no way to write infinity, so this stage is built directly instead of going
  // through J.
  auto inf = CompilePipeline({Value{{"$limit", std::numeric_limits<double>::infinity()}}}, plain());
  ASSERT_FALSE(inf);
  EXPECT_EQ(inf.error().Message(), "pipeline numbers must be finite, not +Inf");

  // Comparisons repeat their operands: nested forty deep the text would
  // double forty times; it stops at the cap instead.
  Value e = "$a";
  // Each turn adds two levels, an object and a list, so forty turns make 80 and the enclosing $set
  // two more. That stays under the depth limit of 100, which leaves the size cap as the check that
  // fires. As each $eq writes its operand twice, 23 turns alone multiply the text by 8388608.
  for (int i = 0; i < 40; ++i) e = Value{{"$eq", Value::array({e, 1})}};
  auto big = CompilePipeline({Value{{"$set", Value{{"x", e}}}}}, plain());
  ASSERT_FALSE(big);
  // The prefix is the name of the member that failed, in the same way as "k: " in the expression
  // table.
  EXPECT_EQ(big.error().Message(), "x: pipeline compiles to more than 8388608 bytes of SQL");
}

}  // namespace
}  // namespace quorl::docagg
