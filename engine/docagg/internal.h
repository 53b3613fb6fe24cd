// Mechanism shared by the compiler's files; not part of the surface.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/base.h"
#include "engine/docagg/docagg.h"
#include "engine/docquery/docquery.h"

namespace quorl::docagg {

using Value = nlohmann::json;

// A JSON number as a whole number, truncated toward zero and held inside
// int64 (NaN and anything that is not a number count as 0).
int64_t truncInt(const Value& v);
// a + b held inside int64.
int64_t addSat(int64_t a, int64_t b);

// "{k: null, ...}" for the names, keys in byte order, as an SQL string
// literal: the merge patch that removes those top-level keys.
std::string nullPatch(const std::vector<std::string>& names);

// One (field name, JSON-form SQL) pair of a built object.
using Pair = std::pair<std::string, std::string>;

// One json_object(...) over the pairs, dotted names nested, children in
// the order first met; a node with both SQL and children renders only its
// children (the deeper names win).
std::string nestedObject(const std::vector<Pair>& pairs);

// The lambda body with the variable's references ($$<name>, $$<name>.path)
// replaced by the internal markers {"$__x": null} and {"$__xpath": path}.
Value rewriteVar(const Value& e, std::string_view name);

// The compiler of one pipeline: the expression forms and the stages. `cols`
// maps a document field to the index column that carries it in the current
// row stream; the stages fill and empty it, expressions only read it.
class aggCompiler {
 public:
  std::map<std::string, std::string> cols;

  // ---- expressions
  std::optional<std::string> colFor(std::string_view field) const;
  base::Result<std::string> exprJSON(const Value& e);
  base::Result<std::string> exprNum(const Value& e);
  base::Result<std::string> exprStr(const Value& e);
  base::Result<std::string> exprBool(const Value& e);
  base::Result<std::string> compareExpr(std::string_view op, const Value& a, const Value& b);
  base::Result<std::string> operatorJSON(std::string_view op, const Value& arg);
  base::Result<std::string> operatorJSONImpl(std::string_view op, const Value& arg);
  base::Result<std::string> lambdaJSON(const Value& body, std::string_view var);
  base::Result<std::string> lambdaBool(const Value& body, std::string_view var);
  std::string fieldJSON(std::string_view field) const;
  std::string fieldText(std::string_view field) const;
  base::Result<std::string> objectExpr(const Value& obj);
  base::Result<std::string> projectExpr(const Value& proj);

  // ---- stages
  base::Result<std::string> compileStages(const std::vector<Value>& stages, std::string_view input,
                                          std::string_view prefix, std::vector<std::string>& entries);
  base::Result<std::string> stage(std::string_view name, const Value& arg, std::string_view input);
  base::Result<std::string> facet(const Value& arg, std::string_view self, std::string_view input,
                                  std::vector<std::string>& entries);
  base::Result<std::string> sortExprs(const Value& s) const;
  base::Result<std::string> groupStage(const Value& g, std::string_view input);
  base::Result<std::string> accumulator(std::string_view name, const Value& arg);
  std::string colList() const;
  docquery::FilterCtx filterCtx() const;

 private:
  base::Result<std::string> checked(base::Result<std::string> sql) const;
  base::Result<std::string> condOp(std::string_view op, const Value& arg);
};

// The filter, distance expression and distance field of a leading
// $geoNear over the collection's context; `geoDefault` is the key field
// when the argument names none.
struct GeoNear {
  Value Filter;
  std::string Dist;
  std::string Field;
};
base::Result<GeoNear> geoNearFilter(const Value& arg, const docquery::FilterCtx& ctx, std::string_view geoDefault);

}  // namespace quorl::docagg
