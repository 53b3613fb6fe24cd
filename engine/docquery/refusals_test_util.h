// The filters the compiler refuses and the words it refuses them with, as
// tables shared by the compiler's own test and the document store's, which
// runs every row against missing, empty and full collections.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/docquery/docquery.h"

namespace quorl::docquery::testing {

// Every column kind: _id, numeric n and a.b, text t, array tags, geo loc.
inline const FilterCtx kFull{
    .TextIndex = {"title", "body"},
    .GeoField = "loc",
    .IxNum = {"n", "a.b"},
    .IxText = {"t"},
    .IxArr = {"tags"},
    .TextCol = false,
    .IDColumn = true,
};
// No text index.
inline const FilterCtx kEmptyText{.TextCol = true, .IDColumn = true};

// The members are filled by position, so their order is part of every row: a row of two values
// keeps the default ctx, and a third value replaces it. An explicit nullptr is therefore different
// from leaving ctx out, as it stands for a filter compiled with no context at all. filter can stay
// a bare pointer because the rows give it string literals, which live as long as the program,
// while want owns its text because some rows build it with TypeWords. ctx owns nothing either; it
// points at the constants above, which must outlive the rows.
struct RefusedFilter {
  const char* filter;
  std::string want;
  const FilterCtx* ctx = &kFull;  // the context the words are for
};

// The refusal of a $type operand on "x" that names no type.
inline std::string TypeWords(std::string_view shown) {
  // shown goes in exactly as passed, so the caller writes the operand as JSON would show it,
  // quotes included: "\"strin\"" gives $type "strin" names no type, while "99" gives $type 99
  // names no type. For a list with one bad name, pass that name and not the list; an empty list is
  // shown as []. The field is fixed as "x", so a row using this must put its $type on x, however
  // deep it sits under $not or $or. The std::string conversion is needed because a literal and a
  // string_view cannot be joined with +.
  return "field \"x\": $type " + std::string(shown) +
         " names no type; use a name (double, string, object, array, bool, null, int, long, decimal, number), its "
         "number or a non-empty list of them";
}

// Operands that cannot be read as written: each used to select every
// document (or the wrong ones), so a delete with it emptied the collection.
inline std::vector<RefusedFilter> MalformedFilters() {
  // Rows leave ctx out, so their words hold for kFull. The field named is the innermost one: a
  // fault under a's $elemMatch is reported for "v", and one inside $and, $not and $or still names
  // "x". Several $or rows put a valid branch first, so a compiler that stopped at the first good
  // branch would fail them. Take care with the raw strings, which end at the first parenthesis
  // followed by a quote: the row for the pattern "(" expects text ending in "missing ): (", and
  // the last parenthesis there only closes the literal. A new row containing that pair needs a
  // custom delimiter.
  return {
      {R"({"x": {"$nin": "x"}})", R"(field "x": $nin needs an array of values)"},
      {R"({"x": {"$in": 3}})", R"(field "x": $in needs an array of values)"},
      {R"({"x": {"$in": [[1]]}})", R"(field "x": $in needs an array of numbers, texts, booleans or null)"},
      {R"({"x": {"$all": 5}})", R"(field "x": $all needs an array of values)"},
      {R"({"x": {"$all": [null]}})", R"(field "x": $all needs an array of numbers, texts or booleans)"},
      {R"({"x": {}})", R"(field "x": {} holds no operator; give a value or an operator such as $eq)"},
      {R"({"x": {"$options": "i"}})", R"(field "x": $options needs $regex beside it)"},
      {R"({"$and": []})", "$and needs at least one filter object"},
      {R"({"$or": []})", "$or needs at least one filter object"},
      {R"({"x": {"$exists": "yes"}})", R"(field "x": $exists needs true, false, 1 or 0)"},
      {R"({"x": {"$exists": 2}})", R"(field "x": $exists needs true, false, 1 or 0)"},
      {R"({"x": {"$exists": null}})", R"(field "x": $exists needs true, false, 1 or 0)"},
      {R"({"": 1})", R"(field "": every part of a field path needs a name)"},
      {R"({"x..y": 1})", R"(field "x..y": every part of a field path needs a name)"},
      {R"({"x.": 1})", R"(field "x.": every part of a field path needs a name)"},
      {R"({"x": {"$regex": "("}})", R"(field "x": $regex "(" is not a valid pattern: missing ): ()"},
      {R"({"x": {"$regex": 5}})", R"(field "x": $regex needs a text pattern)"},
      {R"({"x": {"$regex": "a", "$options": "x"}})", R"(field "x": $options letter "x" is not one of "cilmnps")"},
      {R"({"x": {"$regex": "a", "$options": 1}})", R"(field "x": $options needs a text of option letters)"},
      {R"({"x": {"$mod": ["x", 1]}})", R"(field "x": $mod needs [divisor, remainder]: two numbers, the divisor not 0)"},
      {R"({"x": {"$mod": [0, 1]}})", R"(field "x": $mod needs [divisor, remainder]: two numbers, the divisor not 0)"},
      {R"({"x": {"$size": "2"}})", R"(field "x": $size needs a whole number from 0)"},
      {R"({"x": {"$size": -1}})", R"(field "x": $size needs a whole number from 0)"},
      {R"({"x": {"$size": 1.5}})", R"(field "x": $size needs a whole number from 0)"},
      {R"({"x": {"$type": true}})", TypeWords("true")},
      // An unknown type matches nothing, so $not of it would match all.
      {R"({"x": {"$type": "strin"}})", TypeWords("\"strin\"")},
      {R"({"x": {"$type": 99}})", TypeWords("99")},
      {R"({"x": {"$type": 7}})", TypeWords("7")},
      {R"({"x": {"$type": ""}})", TypeWords("\"\"")},
      {R"({"x": {"$type": []}})", TypeWords("[]")},
      {R"({"x": {"$type": ["string", "nosuch"]}})", TypeWords("\"nosuch\"")},
      {R"({"x": {"$type": "x') OR TRUE --"}})", TypeWords("\"x') OR TRUE --\"")},
      {R"({"$not": {"x": {"$type": "strin"}}})", TypeWords("\"strin\"")},
      {R"({"$or": [{"y": 1}, {"$not": {"x": {"$type": 99}}}]})", TypeWords("99")},
      {R"({"$and": [{"$not": {"$or": [{"x": {"$in": 1}}]}}]})", R"(field "x": $in needs an array of values)"},
      {R"({"$nor": [{"x": 1}]})", R"(unsupported operator "$nor")"},
      {R"({"$or": [{"x": {"$in": [1]}}, {"x": {"$in": [{"a": 1}]}}]})",
       R"(field "x": $in needs an array of numbers, texts, booleans or null)"},
      {R"({"x": {"$gt": null}})", R"(field "x": $gt needs a number or a text)"},
      {R"({"x": {"$lte": [1]}})", R"(field "x": $lte needs a number or a text)"},
      {R"({"x": {"$eq": {"k": 1}}})", R"(field "x": $eq needs a number, a text, a boolean or null)"},
      {R"({"x": {"$contains": null}})", R"(field "x": $contains needs a number, a text or a boolean)"},
      {R"({"x": [1, 2]})", R"(field "x": a list is no value to match; use $in for any of its values or $all for every one)"},
      {R"({"a": {"b": 2}})",
       R"(field "a": "b" is not an operator (a whole embedded document cannot be matched; name its fields as "a.b"))"},
      {R"({"$text": 5})", R"($text needs a search text or {"$search": text})"},
      {R"({"a": {"$elemMatch": {"v": {}}}})", R"(field "v": {} holds no operator; give a value or an operator such as $eq)"},
      {R"({"a": {"$elemMatch": {"v": {"$exists": "no"}}}})", R"(field "v": $exists needs true, false, 1 or 0)"},
      {R"({"a": {"$elemMatch": {"v": {"$in": 1}}}})", R"(field "v": $in needs an array of values)"},
      {R"({"$or": [{"x": 1}, {"x": {"$nin": 2}}]})", R"(field "x": $nin needs an array of values)"},
      {R"({"$or": [{"x": 1}, {"": 2}]})", R"(field "": every part of a field path needs a name)"},
  };
}

// Filters of the wrong shape, operators that do not exist or stand where
// they have no form, and the geo and vector operators' own words.
inline std::vector<RefusedFilter> WrongFilters() {
  // The $text rows pair one text with two contexts, none and one whose TextIndex is empty, since
  // kFull lists title and body. Words may differ from the filter's spelling: minMeters is reported
  // as $minDistance, and the name $q"x comes back with its quote escaped. Vector elements count
  // from 0, so [1, "2"] blames element 1. In the key order row "$and" is reported although "z" is
  // written first, because "$" sorts before "z". The Polygon ring has three entries, but the third
  // holds a text, leaving two usable points where three are needed.
  return {
      {R"([1])", "filter must be an object"},
      {R"({"$and": {}})", "$and needs an array"},
      {R"({"$or": "x"})", "$or needs an array"},
      {R"({"$or": [{}, 1]})", "$or elements must be filter objects"},
      {R"({"$and": [[]]})", "$and elements must be filter objects"},
      {R"({"$not": [1]})", "$not needs a filter object"},
      {R"({"$text": "x"})", "$text needs a text index — declare one with: doc text-index <collection> <field>…", nullptr},
      {R"({"$text": "x"})", "$text needs a text index — declare one with: doc text-index <collection> <field>…",
       &kEmptyText},
      {R"({"a": {"$mod": [1]}})", "field \"a\": $mod needs [divisor, remainder]: two numbers, the divisor not 0"},
      {R"({"a": {"$mod": 4}})", "field \"a\": $mod needs [divisor, remainder]: two numbers, the divisor not 0"},
      {R"({"a": {"$elemMatch": [1]}})", "$elemMatch needs an object argument"},
      {R"({"a": {"$elemMatch": {"b": {"$nin": [1]}}}})", "operator \"$nin\" not supported inside $elemMatch"},
      {R"({"a": {"$elemMatch": {"b": {"$regex": "x"}}}})", "operator \"$regex\" not supported inside $elemMatch"},
      {R"({"a": {"$elemMatch": {"b": {"$all": [1]}}}})", "operator \"$all\" not supported inside $elemMatch"},
      {R"({"a": {"$not": {"$gt": 1}}})", "field \"a\": unsupported operator \"$not\""},
      {R"({"a": {"$where": "1"}})", "field \"a\": unsupported operator \"$where\""},
      {R"({"a": {"$gt": 1, "$q\"x": 1}})", "field \"a\": unsupported operator \"$q\\\"x\""},
      {R"({"$nor": [{"a": 1}]})", "unsupported operator \"$nor\""},
      {R"({"$or": [{"$where": "1"}]})", "unsupported operator \"$where\""},
      {R"({"$not": {"$name": true}})", "unsupported operator \"$name\""},
      {R"({"a": {"$elemMatch": {"$gt": 1}}})", "unsupported operator \"$gt\""},
      {R"({"a": {"$elemMatch": {"v": 1, "$and": []}}})", "unsupported operator \"$and\""},
      // The first error in key order ends the compilation.
      {R"({"z": {"$foo": 1}, "$and": 1})", "$and needs an array"},
      {R"({"p": {"$near": 1}})", "$near needs an object argument"},
      {R"({"p": {"$geoWithin": [1]}})", "$geoWithin needs an object argument"},
      {R"({"p": {"$near": {}}})",
       "$near needs a point: { $geometry: { coordinates: [lng, lat] }, $maxDistance: metres } (or { point:[lng,lat], "
       "maxMeters })"},
      {R"({"p": {"$near": {"point": [1]}}})",
       "$near needs a point: { $geometry: { coordinates: [lng, lat] }, $maxDistance: metres } (or { point:[lng,lat], "
       "maxMeters })"},
      {R"({"p": {"$near": {"point": ["1", 2]}}})", "geo lng must be a number"},
      {R"({"p": {"$near": {"point": [1, null]}}})", "geo lat must be a number"},
      {R"({"p": {"$near": {"point": [1, 2], "maxDistance": "far"}}})", "geo $maxDistance must be a number"},
      {R"({"p": {"$near": {"point": [1, 2], "minMeters": [1]}}})", "geo $minDistance must be a number"},
      {R"({"p": {"$geoWithin": {"$box": []}}})", "$geoWithin $box needs [[lng1,lat1],[lng2,lat2]]"},
      {R"({"p": {"$geoWithin": {"$box": [[1, 2], [3]]}}})", "$geoWithin $box needs [[lng1,lat1],[lng2,lat2]]"},
      {R"({"p": {"$geoWithin": {"$box": [[1, 2], [3, 4], [5, 6]]}}})",
       "$geoWithin $box needs [[lng1,lat1],[lng2,lat2]]"},
      {R"({"p": {"$geoWithin": {"$box": [[1, 2], [true, 4]]}}})", "geo value must be a number"},
      {R"({"p": {"$geoWithin": {"$centerSphere": []}}})",
       "$geoWithin $centerSphere needs [[lng,lat], radiusInRadians]"},
      {R"({"p": {"$geoWithin": {"$centerSphere": [1, 2]}}})",
       "$geoWithin $centerSphere needs [[lng,lat], radiusInRadians]"},
      {R"({"p": {"$geoWithin": {"$centerSphere": [[1, 2], "r"]}}})", "geo radius must be a number"},
      {R"({"p": {"$geoWithin": {}}})", "$geoWithin supports $box, $centerSphere, or $geometry (a Polygon)"},
      {R"({"p": {"$geoWithin": {"$box": 1}}})", "$geoWithin supports $box, $centerSphere, or $geometry (a Polygon)"},
      {R"({"p": {"$geoWithin": {"$geometry": {"type": "Point", "coordinates": [1, 2]}}}})",
       "$geoWithin $geometry supports Polygon and MultiPolygon, not \"Point\""},
      {R"({"p": {"$geoWithin": {"$geometry": {"coordinates": []}}}})",
       "$geoWithin $geometry supports Polygon and MultiPolygon, not \"\""},
      {R"({"p": {"$geoWithin": {"$geometry": {"type": "Polygon", "coordinates": [[[0, 0], [1, 1], [2, "x"]]]}}}})",
       "$geoWithin $geometry needs a ring of at least three [lng, lat] points"},
      {R"({"v": {"$similar": {"a": 1}}})", "$similar needs a number array"},
      {R"({"v": {"$similar": []}})", "$similar needs a non-empty number array"},
      {R"({"v": {"$similar": [1, "2"]}})", "$similar vector element 1 is not a number"},
  };
}

}  // namespace quorl::docquery::testing
