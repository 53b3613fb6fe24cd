// The stages of the pipeline: the source, the chain of named subqueries,
// $facet, $group with its accumulators, $sort keys and a leading $geoNear.
#include <cmath>

#include "engine/docagg/internal.h"
#include "engine/json/json.h"

namespace quorl::docagg {

namespace dq = docquery;

namespace {

// Stages that leave the documents unchanged, so the index columns beside doc still describe it.
// This list must agree with the branches of stage() that append colList(): a stage named here that
// did not select the columns would leave later stages naming columns that are not there.
bool keeps(std::string_view stage) {
  return stage == "$skip" || stage == "$sort" || stage == "$limit" || stage == "$match";
}

std::string dec(int64_t n) { return std::to_string(n); }

// Gives JSON null both for a missing key and for a value that is not an object, so callers need
// only test the type they want. The result refers into obj or to a shared static null; it must not
// outlive obj.
const Value& member(const Value& obj, const char* key) {
  static const Value none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

// Refuses what no statement may carry: nesting past the cap (the compiler
// recurses over the pipeline), NUL characters (the program reads its
// script as C text) and numbers that have no decimal text.
base::Status checkValue(const Value& v, int depth) {
  // Tested on entry, so the check cannot itself recurse far past the cap. A stage counts as depth
  // 1: in {"$match": {"a": 1}} the stage is 1, its body 2 and the number 3.
  if (depth > kMaxPipelineDepth) return base::Failf("pipeline nests deeper than %d levels", kMaxPipelineDepth);
  auto noNul = [](std::string_view s) -> base::Status {
    if (s.find('\0') != std::string_view::npos) return base::Failf("pipeline text must not hold a NUL character");
    return base::Ok();
  };
  switch (v.type()) {
    case Value::value_t::string: return noNul(v.get_ref<const std::string&>());
    case Value::value_t::number_float:
      if (!std::isfinite(v.get<double>()))
        return base::Failf("pipeline numbers must be finite, not %v", v.get<double>());
      return base::Ok();
    case Value::value_t::array:
      for (const auto& x : v)
        if (auto st = checkValue(x, depth + 1); !st) return st;
      return base::Ok();
    case Value::value_t::object:
      for (const auto& [k, x] : v.items()) {
        // Keys are checked like texts because field names are written into the SQL too.
        if (auto st = noNul(k); !st) return st;
        if (auto st = checkValue(x, depth + 1); !st) return st;
      }
      return base::Ok();
    default: return base::Ok();
  }
}

}  // namespace

// Lists the columns still travelling, each with a leading comma so the result can be appended to a
// select list, and empty when there are none. Columns ix_a and ixt_b give ", ix_a, ixt_b". Sorting
// makes the text independent of the order in which cols is iterated.
std::string aggCompiler::colList() const {
  std::vector<std::string> names;
  for (const auto& [field, col] : cols) names.push_back(col);
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += ", " + n;
  return out;
}

// Describes to the filter compiler only what a subquery in the chain still carries. The geo field
// and the id column are not set, since past the source the rows have doc, rn and the index columns
// alone.
dq::FilterCtx aggCompiler::filterCtx() const {
  dq::FilterCtx ctx;
  for (const auto& [field, col] : cols) {
    // The prefix tells numeric from text columns: "ixt_" does not start with "ix_", because its
    // third character is followed by t.
    if (col.rfind("ix_", 0) == 0)
      ctx.IxNum.push_back(field);
    else
      ctx.IxText.push_back(field);
  }
  return ctx;
}

// Adds one named subquery per stage to entries, each reading from the one before, and returns the
// name of the last. With prefix "s" and input "s0", two stages give s1 and s2 and return "s2"; an
// empty list adds nothing and returns the input's name.
base::Result<std::string> aggCompiler::compileStages(const std::vector<Value>& stages, std::string_view input,
                                                     std::string_view prefix, std::vector<std::string>& entries) {
  std::string in(input);
  for (size_t i = 0; i < stages.size(); ++i) {
    const Value& doc = stages[i];
    if (!doc.is_object() || doc.size() != 1)
      return base::Failf("pipeline stage %d must be one {$stage: ...} document", int64_t(i + 1));
    const std::string name = std::string(prefix) + dec(int64_t(i + 1));
    const std::string& key = doc.begin().key();
    // $facet gets entries because its sub-pipelines add subqueries of their own. They are added
    // before this stage's entry below, so each name is defined ahead of its use.
    auto body = key == "$facet" ? facet(doc.begin().value(), name, in, entries) : stage(key, doc.begin().value(), in);
    if (!body) return body;
    // Cleared after the body is compiled, since this stage may still read its input's columns, and
    // before the next one, which finds only doc and rn.
    if (!keeps(key)) cols.clear();
    entries.push_back(name + " AS (" + *body + ")");
    in = name;
  }
  return in;
}

// Each branch yields a SELECT that offers doc and rn, the two columns the next stage and the final
// ORDER BY depend on. Stages that reshape documents pass rn through, which is how an earlier sort
// survives them.
base::Result<std::string> aggCompiler::stage(std::string_view name, const Value& arg, std::string_view input) {
  const std::string in(input);
  if (name == "$match") {
    const dq::FilterCtx ctx = filterCtx();
    auto cond = dq::CompileFilter(arg.is_object() ? arg : Value(), &ctx);
    if (!cond) return cond;
    // Filtering leaves gaps in rn. That does no harm, since rn is used only for ordering, never as
    // a position.
    return "SELECT doc, rn" + colList() + " FROM " + in + " WHERE (" + *cond + ")";
  }
  if (name == "$sort") {
    auto order = sortExprs(arg);
    if (!order) return order;
    // The new rn replaces the old one, which is not part of the sort key, so documents with equal
    // keys have no set order among themselves.
    return "SELECT doc, row_number() OVER (ORDER BY " + *order + ") AS rn" + colList() + " FROM " + in;
  }
  // Without ORDER BY rn the program could skip or keep arbitrary rows. Fractions are cut off, so
  // 2.9 counts as 2.
  if (name == "$skip") return "SELECT doc, rn" + colList() + " FROM " + in + " ORDER BY rn OFFSET " + dec(truncInt(arg));
  if (name == "$limit") return "SELECT doc, rn" + colList() + " FROM " + in + " ORDER BY rn LIMIT " + dec(truncInt(arg));
  if (name == "$project") {
    auto doc = projectExpr(arg.is_object() ? arg : Value::object());
    if (!doc) return doc;
    return "SELECT " + *doc + " AS doc, rn FROM " + in;
  }
  if (name == "$addFields" || name == "$set") {
    auto patch = objectExpr(arg.is_object() ? arg : Value::object());
    if (!patch) return patch;
    // A merge patch joins nested objects, replaces lists whole and removes a key whose patch value
    // is null. Patching loc with only a new type therefore keeps its coordinates, and a $set to
    // null deletes the field.
    return "SELECT json_merge_patch(doc, " + *patch + ") AS doc, rn FROM " + in;
  }
  if (name == "$unset") {
    std::vector<std::string> names;
    if (arg.is_string()) names.push_back(arg.get<std::string>());
    if (arg.is_array())
      for (const auto& x : arg)
        if (x.is_string()) names.push_back(x.get<std::string>());
    return "SELECT json_merge_patch(doc, " + nullPatch(names) + ") AS doc, rn FROM " + in;
  }
  if (name == "$replaceRoot" || name == "$replaceWith") {
    // Both stage names accept both forms: {"newRoot": x} is unwrapped, anything else is itself the
    // expression for the new document.
    const bool wrapped = arg.is_object() && arg.contains("newRoot");
    auto doc = exprJSON(wrapped ? arg["newRoot"] : arg);
    if (!doc) return doc;
    return "SELECT " + *doc + " AS doc, rn FROM " + in;
  }
  if (name == "$group") return groupStage(arg, in);
  if (name == "$count") {
    if (!arg.is_string() || arg.get_ref<const std::string&>().empty()) return base::Failf("$count needs a field name");
    // An aggregate without GROUP BY returns one row even for no input. HAVING drops that row, so
    // counting an empty stream gives no document instead of a zero.
    return "SELECT json_object(" + dq::sqlQuote(arg) + ", count(*)) AS doc, 1 AS rn FROM " + in +
           " HAVING count(*) > 0";
  }
  if (name == "$unwind") {
    const Value& path = arg.is_object() ? member(arg, "path") : arg;
    const std::string_view p = path.is_string() ? std::string_view(path.get_ref<const std::string&>()) : "";
    if (p.empty() || p.front() != '$') return base::Failf("$unwind needs a $field path");
    const Value& pres = member(arg, "preserveNullAndEmptyArrays");
    const bool preserve = pres.is_boolean() && pres.get<bool>();
    const std::string field(p.substr(1));
    // A missing or null field, or an empty list, unnests to no rows. Tags ["red","sweet"] give two
    // rows, and the merge patch below puts each element in place of the list.
    const std::string list = "CAST(json_extract(doc, " + dq::jpath(field) + ") AS JSON[])";
    const std::string elem = "json_merge_patch(doc, json_object(" + dq::sqlQuote(Value(field)) + ", u.el))";
    if (!preserve) return "SELECT " + elem + " AS doc, rn FROM " + in + ", LATERAL (SELECT unnest(" + list + ") AS el) u";
    // The left join keeps a document without elements as one row with a NULL element, and the CASE
    // then returns it unpatched, so an empty list stays an empty list.
    return "SELECT CASE WHEN u.el IS NULL THEN doc ELSE " + elem + " END AS doc, rn FROM " + in +
           " LEFT JOIN LATERAL (SELECT unnest(" + list + ") AS el) u ON TRUE";
  }
  return base::Failf("Unrecognized pipeline stage name: '%s'", name);
}

// Every sub-pipeline starts from the same input. Its subqueries are named from this stage's name
// and a running index: for facet s3 the first has s3f0_1, s3f0_2, and a facet nested in the latter
// s3f0_2f0_1. The user's own names never become SQL identifiers, so they cannot collide.
base::Result<std::string> aggCompiler::facet(const Value& arg, std::string_view self, std::string_view input,
                                             std::vector<std::string>& entries) {
  if (!arg.is_object() || arg.empty()) return base::Failf("$facet needs at least one sub-pipeline");
  // Compiling a sub-pipeline may clear cols, while the shared input still has the columns. The
  // copy is put back before each one.
  const auto before = cols;
  std::string pairs;
  int64_t i = 0;
  for (const auto& [name, sub] : arg.items()) {
    std::vector<Value> stages;
    // Anything but a list counts as an empty sub-pipeline, which returns the input documents
    // unchanged.
    if (sub.is_array()) {
      for (const auto& s : sub) {
        if (!s.is_object()) return base::Failf("$facet %s: a stage is one {$stage: ...} document", name);
        stages.push_back(s);
      }
    }
    cols = before;
    auto last = compileStages(stages, input, std::string(self) + "f" + dec(i) + "_", entries);
    if (!last) return base::Failf("$facet %s: %v", name, last.error());
    if (!pairs.empty()) pairs += ", ";
    // doc is the stored text straight after the source; as JSON it lists
    // as a document, not as a string holding one.
    pairs += dq::sqlQuote(Value(name)) + ", (SELECT COALESCE(to_json(list(doc::JSON ORDER BY rn)), '[]'::JSON) FROM " +
             *last + ")";
    ++i;
  }
  // There is no FROM, so exactly one document comes out even for empty input; COALESCE turns the
  // NULL of a list over no rows into [].
  return "SELECT json_object(" + pairs + ") AS doc, 1 AS rn";
}

// JSON objects here iterate in key order, so {"b": -1, "a": 1} sorts by a first. The form
// {"$ordered": [{"field": "b", "dir": -1}, {"field": "a", "dir": 1}]} keeps the intended order, b
// before a.
base::Result<std::string> aggCompiler::sortExprs(const Value& s) const {
  if (!s.is_object() || s.empty()) return base::Failf("$sort needs at least one field");
  std::vector<std::pair<std::string, Value>> keys;
  auto ordered = s.find("$ordered");
  if (s.size() == 1 && ordered != s.end() && ordered->is_array()) {
    for (const auto& e : *ordered) {
      const Value& f = member(e, "field");
      keys.emplace_back(f.is_string() ? f.get<std::string>() : std::string(), member(e, "dir"));
    }
  } else {
    for (const auto& [k, v] : s.items()) keys.emplace_back(k, v);
  }
  std::string out;
  for (const auto& [field, dir] : keys) {
    if (dir.is_object() && dir.contains("$meta")) continue;
    // Only a negative number sorts descending; a text such as "desc" sorts ascending. Missing
    // values count as smallest: first going up, last going down.
    const std::string d = dir.is_number() && dir.get<double>() < 0 ? "DESC NULLS LAST" : "ASC NULLS FIRST";
    if (!out.empty()) out += ", ";
    if (auto c = colFor(field)) {
      out += *c + " " + d;
    } else {
      const std::string x = "json_extract_string(doc, " + dq::jpath(field) + ")";
      // Sorts by number, then by text. TRY_CAST gives NULL for a text that is no number, so 10, 9
      // and "x" ascending come out as "x", 9, 10, where text order alone would put 10 before 9.
      out += "TRY_CAST(" + x + " AS DOUBLE) " + d + ", " + x + " " + d;
    }
  }
  // When only $meta keys were given nothing is left to sort by, and the stream keeps its order.
  return out.empty() ? std::string("rn") : out;
}

base::Result<std::string> aggCompiler::groupStage(const Value& g, std::string_view input) {
  if (!g.is_object() || !g.contains("_id")) return base::Failf("$group needs an _id");
  const Value& idv = g["_id"];
  std::string key = "NULL::JSON";
  if (!idv.is_null()) {
    auto k = exprJSON(idv);
    if (!k) return k;
    key = *k;
  }
  // The same key text goes into the document and into GROUP BY. They must stay identical, or the
  // program sees an ungrouped column.
  std::string pairs = "'_id', " + key;
  for (const auto& [name, acc] : g.items()) {
    if (name == "_id") continue;
    if (!acc.is_object() || acc.size() != 1) return base::Failf("$group field %q needs one accumulator", name);
    auto sql = accumulator(acc.begin().key(), acc.begin().value());
    if (!sql) return base::Failf("$group %s: %v", name, sql.error());
    pairs += ", " + dq::sqlQuote(Value(name)) + ", " + *sql;
  }
  // Groups are numbered in whatever order they come out, so a pipeline that needs an order must
  // sort afterwards.
  return checked("SELECT json_object(" + pairs + ") AS doc, row_number() OVER () AS rn FROM " + std::string(input) +
                 " GROUP BY " + key);
}

base::Result<std::string> aggCompiler::accumulator(std::string_view name, const Value& arg) {
  if (name == "$sum") {
    if (arg.is_number()) {
      // A constant is added once per document, so it needs only the row count: {"$sum": 2} over 2
      // documents is 4.
      if (arg.get<double>() == 1) return std::string("count(*)");
      return "count(*) * " + dq::jsString(arg);
    }
    auto n = exprNum(arg);
    if (!n) return n;
    // SQL gives NULL for a sum over no numbers, and this turns it into 0. $avg below has no such
    // default and stays null.
    return "COALESCE(sum(" + *n + "), 0)";
  }
  if (name == "$avg") {
    auto n = exprNum(arg);
    if (!n) return n;
    return "avg(" + *n + ")";
  }
  if (name == "$min" || name == "$max") {
    const std::string fn = name == "$min" ? "min" : "max";
    auto n = exprNum(arg);
    if (!n) return n;
    auto s = exprStr(arg);
    if (!s) return s;
    // Numbers win: the text extreme is used only when the group holds no number at all. $max over
    // apple and banana is "banana", while over 5 and "z" it is 5.
    return "COALESCE(to_json(" + fn + "(" + *n + ")), to_json(" + fn + "(" + *s + ")))";
  }
  if (name == "$first" || name == "$last") {
    auto j = exprJSON(arg);
    if (!j) return j;
    // Grouping keeps no input order, so the aggregate orders by rn itself; $push does the same.
    // $addToSet does not, and its list has no set order.
    return std::string(name == "$first" ? "first" : "last") + "(" + *j + " ORDER BY rn)";
  }
  if (name == "$push") {
    auto j = exprJSON(arg);
    if (!j) return j;
    return "to_json(list(" + *j + " ORDER BY rn))";
  }
  if (name == "$addToSet") {
    auto j = exprJSON(arg);
    if (!j) return j;
    return "to_json(list(DISTINCT " + *j + "))";
  }
  if (name == "$count") return std::string("count(*)");
  return base::Failf("accumulator %s is not supported", name);
}

// Turns the stage into a $near filter plus an SQL distance, so the first stage can select and
// order rows at the source. The field is the stage's key, else the context's geo field, else the
// caller's default, else "location".
base::Result<GeoNear> geoNearFilter(const Value& arg, const dq::FilterCtx& ctx, std::string_view geoDefault) {
  Value near = member(arg, "near");
  if (near.is_array()) near = Value{{"type", "Point"}, {"coordinates", near}};
  const Value& coords = member(near, "coordinates");
  if (!coords.is_array() || coords.size() < 2)
    return base::Failf("$geoNear needs near: {type: Point, coordinates: [lng, lat]}");
  const Value& k = member(arg, "key");
  std::string key = k.is_string() && !k.get_ref<const std::string&>().empty() ? k.get<std::string>()
                    : !ctx.GeoField.empty()                                  ? ctx.GeoField
                    : !geoDefault.empty()                                    ? std::string(geoDefault)
                                                                             : std::string("location");
  const Value& df = member(arg, "distanceField");
  const std::string field = df.is_string() && !df.get_ref<const std::string&>().empty() ? df.get<std::string>()
                                                                                         : std::string("distance");
  Value clause = Value{{"$geometry", near}};
  for (const auto& [opt, bound] : {std::pair{"maxDistance", "$maxDistance"}, std::pair{"minDistance", "$minDistance"}}) {
    const Value& v = member(arg, opt);
    // Zero, negative and non-numeric bounds are ignored, which means no bound.
    if (v.is_number() && v.get<double>() > 0) clause[bound] = v;
  }
  const Value& q = member(arg, "query");
  Value filter = q.is_object() ? q : Value::object();
  filter[key] = Value{{"$near", clause}};
  // The distance is compiled from the $near clause alone, without the query's other conditions.
  const Value one = Value{{key, Value{{"$near", clause}}}};
  std::string dist = dq::NearSortKey(one, &ctx);
  if (dist.empty()) return base::Failf("$geoNear could not compile its distance");
  const Value& mult = member(arg, "distanceMultiplier");
  // Scales the reported distance, not the bounds in the filter. Only positive factors are taken,
  // so nearest first still holds.
  if (mult.is_number() && mult.get<double>() > 0) dist = "(" + dist + ") * " + dq::jsString(mult);
  return GeoNear{std::move(filter), std::move(dist), field};
}

// Checks every stage, folds a leading $match or $geoNear into the source subquery s0, chains the
// rest behind it and selects from the last. The filter is then compiled against the source's own
// columns, which later subqueries do not all have.
base::Result<std::string> CompilePipeline(const std::vector<Value>& pipeline, const Source& src) {
  for (const auto& s : pipeline)
    if (auto st = checkValue(s, 1); !st) return base::Fail(st.error());

  aggCompiler c;
  std::string filter = "TRUE", doc = "doc", order;
  size_t from = 0;
  if (!pipeline.empty() && pipeline[0].is_object() && pipeline[0].size() == 1) {
    const std::string& key = pipeline[0].begin().key();
    const Value& arg = pipeline[0].begin().value();
    if (key == "$match") {
      auto f = dq::CompileFilter(arg.is_object() ? arg : Value(), &src.Ctx);
      if (!f) return f;
      filter = *f;
      from = 1;
    } else if (key == "$geoNear") {
      auto g = geoNearFilter(arg, src.Ctx, src.GeoDefault);
      if (!g) return base::Fail(g.error());
      auto f = dq::CompileFilter(g->Filter, &src.Ctx);
      if (!f) return f;
      filter = *f;
      doc = "json_merge_patch(doc, json_object(" + dq::sqlQuote(Value(g->Field)) + ", " + g->Dist + "))";
      // Sets rn by distance in s0, so the stages that follow see the nearest document first.
      order = "ORDER BY " + g->Dist;
      from = 1;
    }
  }
  // Must run before colList() below, which puts these columns into s0; later stages can pass on
  // only what s0 selects.
  if (src.Wide) {
    for (const auto& f : src.Ctx.IxNum) c.cols[f] = "ix_" + dq::columnSuffix(f);
    for (const auto& f : src.Ctx.IxText) c.cols[f] = "ixt_" + dq::columnSuffix(f);
  }
  std::vector<std::string> entries;
  const std::string rn = "row_number() OVER (" + order + ") AS rn" + c.colList();
  if (src.SingleCompacted) {
    entries.push_back("s0 AS (SELECT " + doc + " AS doc, " + rn + " FROM \"" + src.View +
                      "\" WHERE NOT _deleted AND (" + filter + "))");
  } else {
    std::string latest = src.LatestCTE;
    // All subqueries share the one WITH added at the end, so the keyword is taken off here.
    if (latest.rfind("WITH ", 0) == 0) latest.erase(0, 5);
    // The filter applies to the newest version only. Run before the ranking, a match on price 2
    // would find an older version of a document whose price is now 4.
    entries.push_back(latest + ", s0 AS (SELECT " + doc + " AS doc, " + rn +
                      " FROM __latest WHERE __rn = 1 AND NOT _deleted AND (" + filter + "))");
  }
  const std::vector<Value> rest(pipeline.begin() + static_cast<std::ptrdiff_t>(from), pipeline.end());
  auto last = c.compileStages(rest, "s0", "s", entries);
  if (!last) return last;
  std::string with;
  for (const auto& e : entries) with += (with.empty() ? "" : ",\n") + e;
  // The cast gives one column type whether doc is still the stored text or JSON built by a stage.
  std::string sql = "WITH " + with + " SELECT doc::VARCHAR AS doc FROM " + *last + " ORDER BY rn";
  if (sql.size() > kMaxStatementBytes)
    return base::Failf("pipeline compiles to more than %d bytes of SQL", int64_t(kMaxStatementBytes));
  return sql;
}

}  // namespace quorl::docagg
