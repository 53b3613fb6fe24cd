// The compiler's exact SQL for each operator and column kind, and every
// message it fails with. What the SQL selects is checked in duck_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "engine/docquery/docquery.h"
#include "engine/docquery/refusals_test_util.h"
#include "engine/json/json.h"

namespace dq = quorl::docquery;
using quorl::json::Value;
using ::testing::HasSubstr;

namespace {

// Holds the filter compiler to its exact SQL text, so a change of one space or bracket in the
// output fails here. A filter written as JSON is parsed by J, compiled under a context that names
// the available index columns (or none), and compared by runGolden with text put together from the
// small builders below. Later tests compare the sort keys of $near and $similar, the messages of
// refused filters, and the quoting and path helpers by themselves. The contexts are constants
// shared by pointer, and no test depends on another having run. Text that does not parse is
// reported by J as a failure and goes on as a default Value.
Value J(std::string_view text) {
  auto v = quorl::json::Parse(text);
  EXPECT_TRUE(v) << text;
  if (!v) return Value();
  return std::move(*v);
}

using dq::testing::kEmptyText;
using dq::testing::kFull;
// With TextCol set, $text searches the column ixs_text as it stands. Under kFull the same search
// is spelled as lower(concat_ws(...)) over the extracted fields, so the TextSearch table needs
// both contexts.
const dq::FilterCtx kTextCol{.TextIndex = {"title"}, .TextCol = true};

// Abbreviations of the texts the general table repeats for a field.
std::string HoldsNull(std::string_view f);
// Puts the whole name into one quoted path step, so it fits only names without dots: the
// compiler's own path for a.b has two steps, as the jpath check at the end shows. Quotes in the
// name are not doubled either; rows with such names spell their SQL out.
std::string X(std::string_view f) { return "json_extract_string(doc, '$.\"" + std::string(f) + "\"')"; }
// The surrounding SQL quotes are part of the result: P("a") is '$."a"', ready to stand as an
// argument.
std::string P(std::string_view f) { return "'$.\"" + std::string(f) + "\"'"; }
std::string A(std::string_view f, std::string_view t) {
  // A list of numbers is reached by two casts, first to VARCHAR[] and then to DOUBLE[]; other
  // element types take the single cast below.
  if (t == "DOUBLE") return "TRY_CAST(TRY_CAST(json_extract(doc, " + P(f) + ") AS VARCHAR[]) AS DOUBLE[])";
  return "TRY_CAST(json_extract(doc, " + P(f) + ") AS " + std::string(t) + "[])";
}

// Equality with a boolean: the value or an element of an array.
std::string EqB(std::string_view x, std::string_view f, std::string_view word) {
  // The boolean is compared as the word true or false, because the extraction yields text. The
  // caller passes x apart from f since an index column may stand in for the scalar half, while the
  // array half still reads the document: EqB("ixt_t", "t", "true") mixes the two.
  return "(" + std::string(x) + " = '" + std::string(word) + "' OR (json_type(doc, " + P(f) +
         ") = 'ARRAY' AND list_contains(" + A(f, "VARCHAR") + ", '" + std::string(word) + "')))";
}
std::string HoldsNull(std::string_view f) {
  // Neither COALESCE can be dropped. The inner one counts an element whose type comes out as SQL
  // NULL as a null; the outer one turns a NULL result, as for a missing field, into FALSE, so that
  // the OR and NOT around it stay two-valued. For [1, null] the lambda gives FALSE, TRUE and the
  // whole is TRUE.
  return "COALESCE(json_type(doc, " + P(f) + ") = 'ARRAY' AND list_bool_or(list_transform(TRY_CAST(json_extract(doc, " +
         P(f) + ") AS JSON[]), lambda __n: COALESCE(json_type(__n) = 'NULL', TRUE))), FALSE)";
}
// Equality with null: missing, null, or an array holding null.
std::string EqNull(std::string_view x, std::string_view f) {
  // The first half alone would miss [1, null]: the extraction of an array is its text, which is
  // not NULL. Both halves yield TRUE or FALSE, never NULL.
  return "((NOT (" + std::string(x) + " IS NOT NULL)) OR " + HoldsNull(f) + ")";
}

// One row of a table: the name appears only in failure messages, the filter is JSON text, and a
// null ctx means that no index column exists, so the SQL reads the document. The context is held
// by pointer and must outlive the run.
struct Golden {
  const char* name;
  const char* filter;
  const dq::FilterCtx* ctx;
  std::string want;
};

// A filter that fails to compile ends this table at that row, but not the calling test, since a
// fatal assertion returns only from the function it stands in. A mere difference in text is
// recorded and the next row still runs.
void runGolden(const std::vector<Golden>& cases) {
  for (const auto& c : cases) {
    auto got = dq::CompileFilter(J(c.filter), c.ctx);
    // Has to be fatal: without a result there is no SQL for the next line to read.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name << "\nfilter: " << c.filter;
  }
}

}  // namespace

// Keys of an object are sorted, so {"b", "a"} comes out with a first, while the elements of $and
// and $or keep the order they were given. Terms of one object are joined by a bare AND; the lists
// get brackets of their own, which keeps an OR from binding wrongly to its neighbours.
TEST(CompileFilter, StructureAndKeyOrder) {
  // An equality has two halves, the scalar and the array that contains the value. The value's kind
  // picks the cast: text is compared as extracted, a number through DOUBLE, as in eqB1.
  const std::string eqA = "(" + X("a") + " = 'x' OR (json_type(doc, " + P("a") + ") = 'ARRAY' AND list_contains(" +
                          A("a", "VARCHAR") + ", 'x')))";
  const std::string eqB1 = "(TRY_CAST(" + X("b") + " AS DOUBLE) = 1 OR (json_type(doc, " + P("b") +
                           ") = 'ARRAY' AND list_contains(" + A("b", "DOUBLE") + ", 1)))";
  // The $not row shows why COALESCE is there. For a document without b, both halves of the
  // equality are NULL, so the OR is NULL and a bare NOT would be NULL too, dropping the row.
  // COALESCE makes it FALSE and NOT then gives TRUE. An empty object compiles to TRUE, which
  // leaves the AND of the row before it with two operands.
  runGolden({
      {"null filter", "null", nullptr, "TRUE"},
      {"empty filter", "{}", nullptr, "TRUE"},
      {"keys in byte order", R"({"b": 1, "a": "x"})", nullptr, eqA + " AND " + eqB1},
      {"operators in byte order", R"({"a": {"$lt": 5, "$gt": 1}})", nullptr,
       "TRY_CAST(" + X("a") + " AS DOUBLE) > 1 AND TRY_CAST(" + X("a") + " AS DOUBLE) < 5"},
      {"$and", R"({"$and": [{"b": 1}, {"a": "x"}]})", nullptr, "(" + eqB1 + " AND " + eqA + ")"},
      {"$or", R"({"$or": [{"b": 1}, {"a": "x"}]})", nullptr, "(" + eqB1 + " OR " + eqA + ")"},
      {"$and with an empty element", R"({"$and": [{}, {"b": 1}]})", nullptr, "(TRUE AND " + eqB1 + ")"},
      {"$not lets rows without the field pass", R"({"$not": {"b": 1}})", nullptr, "NOT COALESCE(" + eqB1 + ", FALSE)"},
  });
}

// No row here has a context, so the SQL reads the document throughout. Equality, $ne, $in and $nin
// look into arrays as well; the order operators, $mod and $regex test the scalar alone.
TEST(CompileFilter, GeneralTable) {
  const std::string x = X("a"), p = P("a");
  // Shared by the equality and $ne rows, because $ne is the same text inside NOT COALESCE(...,
  // FALSE).
  const std::string eq5 = "(TRY_CAST(" + x + " AS DOUBLE) = 5 OR (json_type(doc, " + p +
                          ") = 'ARRAY' AND list_contains(" + A("a", "DOUBLE") + ", 5)))";
  const std::string eqS = "(" + x + " = 's' OR (json_type(doc, " + p + ") = 'ARRAY' AND list_contains(" +
                          A("a", "VARCHAR") + ", 's')))";
  // $in sorts its values by kind, each with a scalar and an array half: [true, 2, "x", "y"] gives
  // the strings, then 2, then 'true', and a null comes last as EqNull. $mod cuts its arguments
  // toward zero, 4.7 to 4 and -1.2 to -1. Within $elemMatch the conditions have no array half,
  // keys are again sorted (qty, sku, z), and $in compares as text, so 2 is written '2'. Empty
  // lists are constants: $in and $all select nothing, $nin everything.
  runGolden({
      {"implicit number", R"({"a": 5})", nullptr, eq5},
      {"implicit string", R"({"a": "s"})", nullptr, eqS},
      {"implicit true: the value or an element", R"({"a": true})", nullptr, EqB(x, "a", "true")},
      {"$ne number lets missing fields pass", R"({"a": {"$ne": 5}})", nullptr, "NOT COALESCE(" + eq5 + ", FALSE)"},
      {"$ne string", R"({"a": {"$ne": "s"}})", nullptr, "NOT COALESCE(" + eqS + ", FALSE)"},
      {"$ne boolean lets missing fields pass", R"({"a": {"$ne": false}})", nullptr,
       "NOT COALESCE(" + EqB(x, "a", "false") + ", FALSE)"},
      {"null asks for absent, null or an array holding null", R"({"a": null})", nullptr, EqNull(x, "a")},
      {"$ne null is its complement", R"({"a": {"$ne": null}})", nullptr, "NOT COALESCE(" + EqNull(x, "a") + ", FALSE)"},
      {"order operator with a number", R"({"a": {"$gte": 2.5}})", nullptr, "TRY_CAST(" + x + " AS DOUBLE) >= 2.5"},
      {"order operator with a string", R"({"a": {"$lt": "m"}})", nullptr, x + " < 'm'"},
      {"numbers in plain decimals", R"({"a": {"$gt": 1e21, "$lt": 1e-7}})", nullptr,
       "TRY_CAST(" + x + " AS DOUBLE) > 1000000000000000000000 AND TRY_CAST(" + x + " AS DOUBLE) < 0.0000001"},
      {"$in mixed: strings, numbers, then the rest", R"({"a": {"$in": [true, 2, "x", "y"]}})", nullptr,
       "(" + x + " IN ('x', 'y') OR (json_type(doc, " + p + ") = 'ARRAY' AND list_has_any(" + A("a", "VARCHAR") +
           ", ['x', 'y'])) OR TRY_CAST(" + x + " AS DOUBLE) IN (2) OR (json_type(doc, " + p +
           ") = 'ARRAY' AND list_has_any(" + A("a", "DOUBLE") + ", [2])) OR " + x + " IN ('true') OR (json_type(doc, " + p +
           ") = 'ARRAY' AND list_has_any(" + A("a", "VARCHAR") + ", ['true'])))"},
      {"$in with null", R"({"a": {"$in": [null, false]}})", nullptr,
       "(" + x + " IN ('false') OR (json_type(doc, " + p + ") = 'ARRAY' AND list_has_any(" + A("a", "VARCHAR") +
           ", ['false'])) OR " + EqNull(x, "a") + ")"},
      {"$nin negated", R"({"a": {"$nin": [true]}})", nullptr,
       "NOT COALESCE((" + x + " IN ('true') OR (json_type(doc, " + p + ") = 'ARRAY' AND list_has_any(" +
           A("a", "VARCHAR") + ", ['true']))), FALSE)"},
      {"$in empty", R"({"a": {"$in": []}})", nullptr, "FALSE"},
      {"$nin empty", R"({"a": {"$nin": []}})", nullptr, "TRUE"},
      {"$all: an array holding each value, each as its kind", R"({"a": {"$all": [5, "s", true]}})", nullptr,
       "(json_type(doc, " + p + ") = 'ARRAY' AND list_contains(" + A("a", "DOUBLE") + ", 5) AND list_contains(" +
           A("a", "VARCHAR") + ", 's') AND list_contains(" + A("a", "VARCHAR") + ", 'true'))"},
      {"$all empty selects nothing", R"({"a": {"$all": []}})", nullptr, "FALSE"},
      {"$mod", R"({"a": {"$mod": [4, 1]}})", nullptr, "TRY_CAST(" + x + " AS BIGINT) % 4 = 1"},
      {"$mod whole numbers", R"({"a": {"$mod": [4.7, -1.2]}})", nullptr, "TRY_CAST(" + x + " AS BIGINT) % 4 = -1"},
      {"$size of arrays only", R"({"a": {"$size": 2}})", nullptr,
       "(json_type(doc, " + p + ") = 'ARRAY' AND json_array_length(doc, " + p + ") = 2)"},
      {"$type number code", R"({"a": {"$type": 2}})", nullptr, "json_type(doc, " + p + ") IN ('VARCHAR')"},
      {"$type numeric names", R"({"a": {"$type": "Int"}})", nullptr,
       "json_type(doc, " + p + ") IN ('UBIGINT', 'BIGINT', 'DOUBLE')"},
      {"$type list", R"({"a": {"$type": [2, "bool"]}})", nullptr, "json_type(doc, " + p + ") IN ('VARCHAR', 'BOOLEAN')"},
      {"$type DuckDB name", R"({"a": {"$type": "ubigint"}})", nullptr, "json_type(doc, " + p + ") IN ('UBIGINT')"},
      {"$regex", R"({"a": {"$regex": "^a.c"}})", nullptr, "regexp_matches(" + x + ", '^a.c')"},
      {"$regex with options", R"({"a": {"$options": "i", "$regex": "^A"}})", nullptr,
       "regexp_matches(" + x + ", '^A', 'i')"},
      {"$regex with empty options", R"({"a": {"$regex": "^A", "$options": ""}})", nullptr,
       "regexp_matches(" + x + ", '^A')"},
      {"$exists true", R"({"a": {"$exists": true}})", nullptr, "(" + x + " IS NOT NULL)"},
      {"$exists 1 asks for a value", R"({"a": {"$exists": 1}})", nullptr, "(" + x + " IS NOT NULL)"},
      {"$exists 0 asks for none", R"({"a": {"$exists": 0}})", nullptr, "(NOT (" + x + " IS NOT NULL))"},
      {"$contains number", R"({"a": {"$contains": 3}})", nullptr, "list_contains(" + A("a", "DOUBLE") + ", 3)"},
      {"$contains text", R"({"a": {"$contains": "x"}})", nullptr, "list_contains(" + A("a", "VARCHAR") + ", 'x')"},
      {"$elemMatch", R"({"a": {"$elemMatch": {"sku": "x", "qty": {"$gt": 5, "$in": ["1", 2]}, "z": {"$exists": true}}}})",
       nullptr,
       "len(list_filter(TRY_CAST(json_extract(doc, " + p +
           ") AS JSON[]), lambda x: TRY_CAST(json_extract_string(x, '$.\"qty\"') AS DOUBLE) > 5 AND "
           "json_extract_string(x, '$.\"qty\"') IN ('1', '2') AND json_extract_string(x, '$.\"sku\"') = 'x' AND "
           "(json_type(x) = 'OBJECT' AND (json_extract_string(x, '$.\"z\"') IS NOT NULL)))) > 0"},
      {"$elemMatch empty $in", R"({"a": {"$elemMatch": {"k": {"$in": []}}}})", nullptr,
       "len(list_filter(TRY_CAST(json_extract(doc, " + p + ") AS JSON[]), lambda x: FALSE)) > 0"},
      {"$elemMatch empty", R"({"a": {"$elemMatch": {}}})", nullptr,
       "len(list_filter(TRY_CAST(json_extract(doc, " + p + ") AS JSON[]), lambda x: TRUE)) > 0"},
  });
}

TEST(CompileFilter, IndexColumns) {
  // A number asked of _id takes its scalar half from the column through a cast, but its array half
  // from the document.
  const std::string eqId = "(TRY_CAST(_id AS DOUBLE) = 7 OR (json_type(doc, " + P("_id") +
                           ") = 'ARRAY' AND list_contains(" + A("_id", "DOUBLE") + ", 7)))";
  // The column replaces the extraction only where the value's kind suits it. A text on _id needs
  // no array half, and an $in of a single text shrinks to an equality. On a numeric column, n =
  // [1, 3] leaves ix_n NULL, so the array is read and 3 is found; with ix_n = 4 both sides are
  // FALSE without looking at the array. A text value on n goes back to the extraction, since ix_n
  // holds numbers.
  runGolden({
      {"_id column", R"({"_id": "k1"})", &kFull, "_id = 'k1'"},
      {"_id order operator", R"({"_id": {"$gt": "k"}})", &kFull, "_id > 'k'"},
      {"_id $ne", R"({"_id": {"$ne": "k1"}})", &kFull, "NOT COALESCE(_id = 'k1', FALSE)"},
      {"_id $in one", R"({"_id": {"$in": ["k1"]}})", &kFull, "_id = 'k1'"},
      {"_id $in of texts", R"({"_id": {"$in": ["k1", "k2"]}})", &kFull, "list_contains(['k1', 'k2'], _id)"},
      {"_id $nin", R"({"_id": {"$nin": ["k1", "k2"]}})", &kFull,
       "NOT COALESCE(list_contains(['k1', 'k2'], _id), FALSE)"},
      {"_id $in with a number goes on with the column", R"({"_id": {"$in": ["k1", 2]}})", &kFull,
       "(_id IN ('k1') OR (json_type(doc, " + P("_id") + ") = 'ARRAY' AND list_has_any(" + A("_id", "VARCHAR") +
           ", ['k1'])) OR TRY_CAST(_id AS DOUBLE) IN (2) OR (json_type(doc, " + P("_id") +
           ") = 'ARRAY' AND list_has_any(" + A("_id", "DOUBLE") + ", [2])))"},
      {"_id null is never the column's", R"({"_id": null})", &kFull, "(NOT (_id IS NOT NULL))"},
      {"_id $in empty", R"({"_id": {"$in": []}})", &kFull, "FALSE"},
      {"_id number goes on with the column", R"({"_id": 7})", &kFull, eqId},
      {"_id without the column", R"({"_id": "k1"})", nullptr,
       "(" + X("_id") + " = 'k1' OR (json_type(doc, " + P("_id") + ") = 'ARRAY' AND list_contains(" +
           A("_id", "VARCHAR") + ", 'k1')))"},

      // A numeric column stands for TRY_CAST of the extraction; the array
      // half of an equality is read only where the column is NULL.
      {"numeric column", R"({"n": {"$gte": 2, "$lt": 9.5}})", &kFull, "ix_n >= 2 AND ix_n < 9.5"},
      {"numeric equality keeps the array half", R"({"n": 3})", &kFull,
       "(ix_n = 3 OR (ix_n IS NULL AND (json_type(doc, " + P("n") + ") = 'ARRAY' AND list_contains(" +
           A("n", "DOUBLE") + ", 3))))"},
      {"numeric $ne lets missing fields pass", R"({"n": {"$ne": 3}})", &kFull,
       "NOT COALESCE((ix_n = 3 OR (ix_n IS NULL AND (json_type(doc, " + P("n") + ") = 'ARRAY' AND list_contains(" +
           A("n", "DOUBLE") + ", 3)))), FALSE)"},
      {"numeric $in", R"({"n": {"$in": [1, 2]}})", &kFull,
       "(ix_n IN (1, 2) OR (ix_n IS NULL AND (json_type(doc, " + P("n") + ") = 'ARRAY' AND list_has_any(" +
           A("n", "DOUBLE") + ", [1, 2]))))"},
      {"numeric $in empty", R"({"n": {"$in": []}})", &kFull, "FALSE"},
      {"numeric column of a dotted path", R"({"a.b": {"$lt": 4}})", &kFull, "ix_a_b < 4"},
      {"numeric field, text value: the extraction", R"({"n": {"$gt": "1"}})", &kFull, X("n") + " > '1'"},

      // A text column stands for the extraction itself.
      {"text column", R"({"t": "x"})", &kFull,
       "(ixt_t = 'x' OR (json_type(doc, " + P("t") + ") = 'ARRAY' AND list_contains(" + A("t", "VARCHAR") +
           ", 'x')))"},
      {"text column order", R"({"t": {"$gt": "m"}})", &kFull, "ixt_t > 'm'"},
      {"text boolean $ne lets missing fields pass", R"({"t": {"$ne": true}})", &kFull,
       "NOT COALESCE(" + EqB("ixt_t", "t", "true") + ", FALSE)"},
      {"text number", R"({"t": {"$lte": 5}})", &kFull, "TRY_CAST(ixt_t AS DOUBLE) <= 5"},
      {"text null", R"({"t": null})", &kFull, EqNull("ixt_t", "t")},
      {"text $regex", R"({"t": {"$regex": "^a", "$options": "i"}})", &kFull, "regexp_matches(ixt_t, '^a', 'i')"},
      {"text $exists", R"({"t": {"$exists": true}})", &kFull, "(ixt_t IS NOT NULL)"},
      {"text $size reads the document", R"({"t": {"$size": 1}})", &kFull,
       "(json_type(doc, " + P("t") + ") = 'ARRAY' AND json_array_length(doc, " + P("t") + ") = 1)"},

      // The array column holds a scalar as a one-element list, which the
      // document tells apart: conditions read the document.
      {"array column unused", R"({"tags": {"$all": ["a"]}})", &kFull,
       "(json_type(doc, " + P("tags") + ") = 'ARRAY' AND list_contains(" + A("tags", "VARCHAR") + ", 'a'))"},
  });
}

// The crossing of arrays is checked by what it selects, in the document
// store's tests; here only the shape of the simple cases.
TEST(CompileFilter, NullTests) {
  // The OBJECT test inside $elemMatch matters for arrays of scalars. For [5] the extraction of v
  // from 5 is NULL, which would pass as a null v; json_type rules the element out first.
  runGolden({
      {"one step", R"({"a": null})", nullptr, EqNull(X("a"), "a")},
      {"$elemMatch element must be an object", R"({"a": {"$elemMatch": {"v": null}}})", nullptr,
       "len(list_filter(TRY_CAST(json_extract(doc, " + P("a") +
           ") AS JSON[]), lambda x: (json_type(x) = 'OBJECT' AND (NOT (json_extract_string(x, '$.\"v\"') IS NOT "
           "NULL))))) > 0"},
  });
}

// A filter that cannot be answered as written is refused, never widened:
// each of these used to select every document (or the wrong ones), so a
// delete with it emptied the collection.
TEST(CompileFilter, MalformedRefused) {
  // The filters and their messages come from the shared helper. All run with the full set of
  // columns, so a shortcut through a column must refuse them too.
  for (const auto& c : dq::testing::MalformedFilters()) {
    auto got = dq::CompileFilter(J(c.filter), &kFull);
    // The SQL is streamed only when the assertion fails, which is just when there is SQL to show.
    ASSERT_FALSE(got) << c.filter << " compiled to " << *got;
    EXPECT_EQ(got.error().Message(), c.want) << c.filter;
  }
}

// $or's equalities and $in lists on one field are read as one $in of their
// values.
TEST(CompileFilter, OrOfEqualitiesIsIn) {
  // Four of the five alternatives concern a. Their values are gathered in the order written, 1,
  // "x", then true and 4 from the nested $in, then null, which is the list given to asIn below.
  auto asOr = dq::CompileFilter(
      J(R"({"$or": [{"a": 1}, {"a": {"$eq": "x"}}, {"b": 2}, {"a": {"$in": [true, 4]}}, {"a": null}]})"), nullptr);
  auto asIn = dq::CompileFilter(J(R"({"a": {"$in": [1, "x", true, 4, null]}})"), nullptr);
  auto b2 = dq::CompileFilter(J(R"({"b": 2})"), nullptr);
  ASSERT_TRUE(asOr && asIn && b2);
  // The group for a stands before b, as a came first in the filter, and a group of one value reads
  // just like the plain equality.
  EXPECT_EQ(*asOr, "(" + *asIn + " OR " + *b2 + ")");
  // Anything else stays an alternative of its own.
  auto mixed = dq::CompileFilter(J(R"({"$or": [{"a": 1}, {"a": {"$gt": 5}}]})"), nullptr);
  auto gt = dq::CompileFilter(J(R"({"a": {"$gt": 5}})"), nullptr);
  auto eq = dq::CompileFilter(J(R"({"a": 1})"), nullptr);
  ASSERT_TRUE(mixed && gt && eq);
  // The order is not the filter's: {"a": 1} was written first, yet the $gt that cannot be gathered
  // comes out ahead of the gathered equality.
  EXPECT_EQ(*mixed, "(" + *gt + " OR " + *eq + ")");
  // An empty $in selects nothing; it stays an alternative of its own.
  auto empty = dq::CompileFilter(J(R"({"$or": [{"a": {"$in": []}}, {"a": 1}]})"), nullptr);
  ASSERT_TRUE(empty);
  // FALSE adds no rows to the OR, so the selection is that of a = 1 alone; the text still shows
  // both alternatives.
  EXPECT_EQ(*empty, "(FALSE OR " + *eq + ")");
}

TEST(CompileFilter, TextSearch) {
  // Words are split at any run of blanks, the tab included, put in lower case and joined by AND,
  // so their order in the text does not matter. contains looks for a part of the text, so 'pie' is
  // also found in 'piece'. Nothing lowers ixs_text in the query: it matches only as far as the
  // column itself holds lower-case text. A search without words becomes FALSE rather than an empty
  // condition.
  runGolden({
      {"three words", R"({"$text": {"$search": "  Red\tAPPLE  pie "}})", &kTextCol,
       "(contains(ixs_text, 'red') AND contains(ixs_text, 'apple') AND contains(ixs_text, 'pie'))"},
      {"plain string argument, Unicode lower case", R"({"$text": "ÄRGER"})", &kTextCol,
       "(contains(ixs_text, 'ärger'))"},
      {"without the column", R"({"$text": "o'neil"})", &kFull,
       "(contains(lower(concat_ws(' ', " + X("title") + ", " + X("body") + ")), 'o''neil'))"},
      {"only spaces", R"({"$text": {"$search": "   "}})", &kTextCol, "FALSE"},
  });
}

// User text stays inside its literal and field names inside their path.
TEST(CompileFilter, QuotesStayInsideLiterals) {
  // A single quote is doubled wherever text enters SQL, in values, field names and patterns alike:
  // x' OR 1=1 -- becomes 'x'' OR 1=1 --', one literal. The backslash of the pattern passes through
  // unchanged, since an ordinary SQL literal gives it no meaning.
  runGolden({
      {"value with a quote", R"({"a": {"$gt": "x' OR 1=1 --"}})", nullptr, X("a") + " > 'x'' OR 1=1 --'"},
      {"field with quotes", R"({"o'k": {"$exists": true}})", nullptr, R"((json_extract_string(doc, '$."o''k"') IS NOT NULL))"},
      {"field with a quote, number value", R"({"it's": 1})", &kFull,
       R"((TRY_CAST(json_extract_string(doc, '$."it''s"') AS DOUBLE) = 1 OR (json_type(doc, '$."it''s"') = 'ARRAY' AND list_contains(TRY_CAST(TRY_CAST(json_extract(doc, '$."it''s"') AS VARCHAR[]) AS DOUBLE[]), 1))))"},
      {"regex pattern", R"({"a": {"$regex": "'\\)--", "$options": "i"}})", nullptr,
       "regexp_matches(" + X("a") + ", '''\\)--', 'i')"},
  });
  // The column name is made from the field name: after ix_, the é, the dot and the hyphen each
  // become one underscore. The é is two bytes in UTF-8 but still yields one, so the replacement
  // goes by character.
  dq::FilterCtx odd{.IxNum = {"é.x-y"}};
  auto got = dq::CompileFilter(J(R"({"é.x-y": {"$lt": 1}})"), &odd);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "ix___x_y < 1");
}

TEST(CompileFilter, GeoAndVector) {
  // Positions are stored longitude first, so index 1 is the latitude and index 0 the longitude.
  // Swapping them would still compile and quietly select the wrong places.
  const std::string lat = "TRY_CAST(json_extract(doc, '$.\"p\".coordinates[1]') AS DOUBLE)";
  const std::string lng = "TRY_CAST(json_extract(doc, '$.\"p\".coordinates[0]') AS DOUBLE)";
  // The haversine distance on a sphere, in metres. Mind the argument order: the row's latitude
  // comes first, but the centre is passed longitude first, as a point is written, so [10, 0]
  // becomes "10", "0".
  auto dist = [](const std::string& la, const std::string& lo, const std::string& cLng, const std::string& cLat) {
    return "(2 * 6371008.8 * asin(sqrt(pow(sin(radians((" + la + ") - " + cLat + ") / 2), 2) + cos(radians(" + la +
           ")) * cos(radians(" + cLat + ")) * pow(sin(radians((" + lo + ") - " + cLng + ") / 2), 2))))";
  };
  const std::string geoDist = dist("geolat", "geolng", "10", "0");
  // A $near without limits only asks that a position exists; the ordering is the sort key's work.
  // With a largest distance, a box in degrees stands before the exact formula, while a smallest
  // distance adds only a comparison. $box takes the lesser and greater of each coordinate, so
  // either pair of opposite corners will do. In the MultiPolygon, 7 and ["x", 9] are skipped
  // whole: the 9 does not raise the latitude bound, which stays at 4.
  runGolden({
      {"$near centre only", R"({"p": {"$near": {"point": [2, 1]}}})", nullptr, "(" + lng + " IS NOT NULL)"},
      // 111320 m is one degree of latitude, and of longitude on the equator.
      {"$near with a largest distance on the geo columns",
       R"({"loc": {"$near": {"$geometry": {"type": "Point", "coordinates": [10, 0]}, "$maxDistance": 111320}}})",
       &kFull,
       "(geolat BETWEEN -1 AND 1 AND geolng BETWEEN 9 AND 11 AND " + geoDist + " <= 111320)"},
      {"maxMeters, smallest distance; a null $maxDistance passed over",
       R"({"loc": {"$near": {"coordinates": [10, 0], "$maxDistance": null, "maxMeters": 111320, "minMeters": 5}}})",
       &kFull,
       "(geolat BETWEEN -1 AND 1 AND geolng BETWEEN 9 AND 11 AND " + geoDist + " <= 111320 AND " + geoDist +
           " >= 5)"},
      {"$box", R"({"p": {"$geoWithin": {"$box": [[1, 2], [5, 6]]}}})", nullptr,
       "(" + lng + " BETWEEN 1 AND 5 AND " + lat + " BETWEEN 2 AND 6)"},
      {"$box corners in the other order", R"({"p": {"$geoWithin": {"$box": [[5, 6], [1, 2]]}}})", nullptr,
       "(" + lng + " BETWEEN 1 AND 5 AND " + lat + " BETWEEN 2 AND 6)"},
      // 0.001 rad is 6378.137 m; the box is ±6378.137 / 111320 degrees.
      {"$centerSphere radius in equatorial radians", R"({"loc": {"$geoWithin": {"$centerSphere": [[10, 0], 0.001]}}})",
       &kFull,
       "(geolat BETWEEN -0.05729551742723679 AND 0.05729551742723679 AND geolng BETWEEN 9.942704482572763 AND "
       "10.057295517427237 AND " +
           geoDist + " <= 6378.137)"},
      {"Polygon with a hole is its outer box",
       R"({"loc": {"$geoWithin": {"$geometry": {"type": "Polygon", "coordinates": [[[0, 0], [4, 0], [4, 3], [0, 0]], [[1, 1], [2, 1], [2, 2], [1, 1]]]}}}})",
       &kFull, "(geolng BETWEEN 0 AND 4 AND geolat BETWEEN 0 AND 3)"},
      {"MultiPolygon is the box around all, bad points skipped",
       R"({"loc": {"$geoWithin": {"$geometry": {"type": "MultiPolygon", "coordinates": [[[[0, 0], [1, 0], [1, 1]]], 7, [[[5, -2], [6, -2], ["x", 9], [6, 4]]]]}}}})",
       &kFull, "(geolng BETWEEN 0 AND 6 AND geolat BETWEEN -2 AND 4)"},
      {"$similar", R"({"v": {"$similar": [1, 0.5]}})", nullptr,
       "TRY_CAST(json_extract(doc, '$.\"v\"') AS DOUBLE[]) IS NOT NULL"},
  });
    EXPECT_EQ(dq::coordExpr("it's", 1), "TRY_CAST(json_extract(doc, '$.\"it''s\".coordinates[1]') AS DOUBLE)");
}

// The compiled condition selects rows; these two functions give the expression to order them by,
// or an empty text where the filter has none to offer.
TEST(SortKeys, NearAndSimilar) {
  const std::string vec = "TRY_CAST(json_extract(doc, '$.\"v\"') AS DOUBLE[])";
  struct Case {
    const char* name;
    const char* filter;
    std::string near, similar;
  };
  // The blank in "- -33.5" is needed: two hyphens together would start an SQL comment and cut off
  // the rest of the line.
  const std::string nearLoc =
      "(2 * 6371008.8 * asin(sqrt(pow(sin(radians((geolat) - -33.5) / 2), 2) + cos(radians(geolat)) * "
      "cos(radians(-33.5)) * pow(sin(radians((geolng) - 151.25) / 2), 2))))";
  // len counts all elements and list_count only those that are not NULL, so both must equal the
  // query's length of 3. Otherwise CASE, having no ELSE, yields NULL for the row instead of a
  // distance. The query vector is written as JSON text, where 1e-7 becomes 1e-07, unlike the plain
  // decimals of filter numbers.
  const std::string simV = "CASE WHEN len(" + vec + ") = 3 AND list_count(" + vec +
                           ") = 3 THEN list_cosine_distance(list_resize(list_transform(" + vec +
                           ", lambda x: coalesce(x, 0)), 3, 0), CAST('[1,0.5,1e-07]' AS DOUBLE[])) END";
  // Keys are sought at the top level and through $and, where the condition holds for every
  // selected row. Under $or or $not a row may be selected without meeting it, so no key is taken.
  // In the last case the bad $similar on a does not end the search: the one on v is still found.
  const std::vector<Case> cases = {
      {"none", R"({"a": 1})", "", ""},
      {"top level", R"({"loc": {"$near": {"point": [151.25, -33.5]}}, "v": {"$similar": [1, 0.5, 1e-7]}})", nearLoc,
       simV},
      {"inside $and", R"({"$and": [{"a": 1}, {"loc": {"$near": {"point": [151.25, -33.5]}}}, {"v": {"$similar": [1, 0.5, 1e-7]}}]})",
       nearLoc, simV},
      {"not inside $or or $not", R"({"$or": [{"loc": {"$near": {"point": [1, 2]}}}], "$not": {"v": {"$similar": [1]}}})", "", ""},
      {"bad arguments are passed over", R"({"a": {"$near": {"point": ["x", 2]}, "$similar": [1, "x"]}, "v": {"$similar": [1, 0.5, 1e-7]}})",
       "", simV},
  };
  for (const auto& c : cases) {
    // The context lets loc use geolat and geolng. VecSortKey takes none, so its vector is read
    // from the document.
    EXPECT_EQ(dq::NearSortKey(J(c.filter), &kFull), c.near) << c.name;
    EXPECT_EQ(dq::VecSortKey(J(c.filter)), c.similar) << c.name;
  }
}

TEST(CompileFilter, Errors) {
  // Unlike the malformed filters above, each of these brings its own context, as the message may
  // depend on which columns exist.
  for (const auto& c : dq::testing::WrongFilters()) {
    auto got = dq::CompileFilter(J(c.filter), c.ctx);
    ASSERT_FALSE(got) << c.filter << " compiled to " << *got;
    EXPECT_EQ(got.error().Message(), c.want) << c.filter;
  }
}

TEST(CompileFilter, BoundsOnInput) {
  // Deep nesting is refused before the compiler recurses into it (as deep
  // as a JSON text from outside may be: 998 levels).
  std::string deep;
  // Each round opens an object and an array inside it, two levels at a time, so the text goes far
  // beyond the limit of 100 yet must still get through J.
  for (int i = 0; i < 499; ++i) deep += R"({"$and":[)";
  deep += "{}";
  for (int i = 0; i < 499; ++i) deep += "]}";
  auto got = dq::CompileFilter(J(deep), nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "filter nests deeper than 100 levels");
  // The sort key functions have no way to return an error; for a filter too deep they give no key.
  EXPECT_EQ(dq::NearSortKey(J(deep), nullptr), "");
  EXPECT_EQ(dq::VecSortKey(J(deep)), "");

  // A number no SQL literal can hold.
  Value inf = Value::object();
  // Set directly on the Value, because JSON has no notation for infinity.
  inf["a"] = std::numeric_limits<double>::infinity();
  got = dq::CompileFilter(inf, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "filter numbers must be finite, not +Inf");

  // The raw strings hold the JSON escape, not the character itself, which would end the C string
  // early. The NUL arises only when J parses them. It is refused as a value, as part of a field
  // name and inside a list.
  for (const char* nul : {R"({"a": "x\u0000' OR TRUE --"})", R"({"a\u0000": 1})", R"({"a": {"$in": [1, "\u0000"]}})"}) {
    got = dq::CompileFilter(J(nul), nullptr);
    ASSERT_FALSE(got) << nul;
    EXPECT_EQ(got.error().Message(), "filter text must not hold a NUL character");
  }

  // Integers of every width arrive as doubles.
  Value big = Value::object();
  // Built as a Value so that the integer types reach the compiler. The largest uint64_t has no
  // exact double and rounds up to 2^64, 18446744073709551616; its shortest digits, filled up with
  // zeros, give the 18446744073709552000 expected below.
  big["a"] = Value::object({{"$gt", uint64_t(18446744073709551615u)}, {"$lt", int64_t(-3)}});
  got = dq::CompileFilter(big, nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "TRY_CAST(" + X("a") + " AS DOUBLE) > 18446744073709552000 AND TRY_CAST(" + X("a") +
                      " AS DOUBLE) < -3");
}

TEST(TextBuilders, JsString) {
  // A number by itself is written in plain decimals, but within a list or object it takes an
  // exponent: 1e21 gives 1000000000000000000000 alone and 1e+21 in a list. Strings lose their
  // quotes, a null inside a list becomes <nil>, and object keys are sorted.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {"true", "true"},
      {"12", "12"},
      {"-0.5", "-0.5"},
      {"1e21", "1000000000000000000000"},
      {"123456789.125", "123456789.125"},
      {R"("it's")", "it's"},
      {R"([1, "a", null, [true], 1e21, 0.00001])", "[1 a <nil> [true] 1e+21 1e-05]"},
      {R"({"b": {"c": 2}, "a": []})", "map[a:[] b:map[c:2]]"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(dq::jsString(J(in)), want) << in;
  // Three quotes in the input become six, and the enclosing pair makes eight.
  EXPECT_EQ(dq::sqlQuote(J(R"("a'b''")")), "'a''b'''''");
  EXPECT_EQ(dq::jpath("a.b"), R"('$."a"."b"')");
  // An empty step between two dots is kept as "" instead of being dropped, so a..b and a.b stay
  // different paths. The first argument names what is read, such as doc or the x of a lambda.
  EXPECT_EQ(dq::extractFrom("x", "a..b"), R"(json_extract_string(x, '$."a".""."b"'))");
}
