// Mechanism shared by the compiler's files; not part of the surface.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base.h"
#include "engine/docquery/docquery.h"

namespace quorl::docquery {

using Value = nlohmann::json;

// "NOT COALESCE(<t>, FALSE)": a row whose inner test is NULL (the field is
// missing) passes the negative test.
std::string negated(std::string_view t);

// The parts of a dotted path ("a..b" has an empty one).
std::vector<std::string> splitPath(std::string_view path);

// Shortest plain decimal text of a double (no exponent).
std::string fnum(double d);
// Shortest text of a double, with an exponent below 1e-4 and from 1e6 on.
std::string gnum(double d);

// A finite number as a double; otherwise "geo %s must be a number".
base::Result<double> geoNum(const Value& v, std::string_view what);
// Any JSON number as a double; false for everything else and non-finite.
bool finiteNumber(const Value& v, double* out);

// The conditions of $near / $geoWithin and $similar on a field.
base::Result<std::string> geoCmp(std::string_view field, std::string_view op, const Value& v, const FilterCtx* ctx);
base::Result<std::string> vecCmp(std::string_view field, const Value& v);

// Half-height (degrees of latitude) and half-width (degrees of longitude)
// of the search box of a radius in metres around a latitude.
std::pair<double, double> bboxDeg(double metres, double lat);
// The haversine distance in metres between the point expressions and a centre.
std::string sphereDistSQL(std::string_view lngExpr, std::string_view latExpr, double lng, double lat);
// "TRY_CAST(json_extract(doc, <jpath>) AS DOUBLE[])".
std::string vecExpr(std::string_view field);
// "CAST('[a,b]' AS DOUBLE[])" for a non-empty list of numbers.
base::Result<std::string> vecLiteral(const Value& list);

// True when lists and objects nest more than `limit` levels (a scalar is
// level 0); never looks deeper than limit + 1.
bool nestsDeeper(const Value& v, int limit);

// The `$type` argument as DuckDB JSON type names.
std::vector<std::string> mongoTypeNames(const Value& v);

}  // namespace quorl::docquery
