// The find-filter compiler and the SQL-text builders every statement of the
// document store uses to put user values, literals and JSON paths into SQL.
#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/docquery/internal.h"
#include "engine/json/json.h"

namespace quorl::docquery {

namespace {

using T = nlohmann::detail::value_t;

// The six relational operators and their SQL symbols.
const char* relSymbol(std::string_view op) {
  if (op == "$eq") return "=";
  if (op == "$ne") return "!=";
  if (op == "$gt") return ">";
  if (op == "$gte") return ">=";
  if (op == "$lt") return "<";
  if (op == "$lte") return "<=";
  return nullptr;
}

std::string replaceAll(std::string_view s, char from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == from) out += to;
    else out += c;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The quoted path without the leading "$.", ready to sit in a SQL literal.
std::string quotedPath(std::string_view field) {
  std::string p;
  size_t start = 0;
  while (true) {
    size_t dot = field.find('.', start);
    std::string_view seg = field.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (start) p += '.';
    p += '"';
    p += replaceAll(seg, '"', "\"\"");
    p += '"';
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return replaceAll(p, '\'', "''");
}

// The compact notation of a list or object inside jsString.
void compactText(const Value& v, std::string& out) {
  switch (v.type()) {
    case T::null: out += "<nil>"; return;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float: out += gnum(v.get<double>()); return;
    case T::string: out += v.get_ref<const std::string&>(); return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        compactText(e, out);
      }
      out += ']';
      return;
    }
    case T::object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        compactText(e, out);
      }
      out += ']';
      return;
    }
    default: out += "<binary>"; return;
  }
}

// The DuckDB program takes statements as C strings: a NUL would cut the
// statement inside a literal.
base::Unexpected nulRefused() { return base::Failf("filter text must not hold a NUL character"); }

// Every number a double: the compiler then sees one number kind whatever
// way the caller built the filter. Non-finite numbers have no SQL form, and
// the depth bound keeps the recursive compiler off the end of the stack.
base::Result<Value> normalizeNumbers(const Value& v, int depth) {
  if (depth > kMaxFilterDepth) return base::Failf("filter nests deeper than %d levels", kMaxFilterDepth);
  switch (v.type()) {
    case T::number_integer: return Value(static_cast<double>(v.get<int64_t>()));
    case T::number_unsigned: return Value(static_cast<double>(v.get<uint64_t>()));
    case T::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return base::Failf("filter numbers must be finite, not %v", d);
      return Value(d);
    }
    case T::array: {
      Value out = Value::array();
      for (const auto& e : v) {
        auto n = normalizeNumbers(e, depth + 1);
        if (!n) return n;
        out.push_back(std::move(*n));
      }
      return out;
    }
    case T::string:
      if (v.get_ref<const std::string&>().find('\0') != std::string::npos) return nulRefused();
      return v;
    case T::object: {
      Value out = Value::object();
      for (const auto& [k, e] : v.items()) {
        if (k.find('\0') != std::string::npos) return nulRefused();
        auto n = normalizeNumbers(e, depth + 1);
        if (!n) return n;
        out[k] = std::move(*n);
      }
      return out;
    }
    default: return v;
  }
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  for (const auto& e : list)
    if (e == s) return true;
  return false;
}

std::string num(const Value& v) { return fnum(v.get<double>()); }

// "TRY_CAST(json_extract(doc, P) AS T[])": the field as a typed list. The
// numbers of a list are read as a value standing alone is, from its text:
// a direct cast of JSON to DOUBLE[] would make true 1 and false 0, so
// {"flag": 1} would select [true] but not true.
std::string arrayAs(std::string_view field, std::string_view type) {
  if (type == "DOUBLE") return "TRY_CAST(TRY_CAST(json_extract(doc, " + jpath(field) + ") AS VARCHAR[]) AS DOUBLE[])";
  return "TRY_CAST(json_extract(doc, " + jpath(field) + ") AS " + std::string(type) + "[])";
}

std::string inListSQL(std::string_view column, const std::vector<std::string>& literals) {
  if (literals.size() == 1) return std::string(column) + " = " + literals[0];
  return "list_contains([" + join(literals, ", ") + "], " + std::string(column) + ")";
}

// Where a condition reads a field's value. `x` is the value as text (the
// extraction, or an index column holding exactly that extraction) and `xd`
// the value as a number (TRY_CAST of x, or an index column holding exactly
// that); the array tests and the null test read the document itself. An
// index column is used only where it holds the very expression it stands
// for, so a filter answers the same whatever columns the members carry.
struct Source {
  std::string field;
  std::string x;
  std::string xd;
  bool xdColumn = false;  // xd is a numeric index column
};

// The proper prefixes of a dotted path: "a.b.c" gives "a" and "a.b".
std::vector<std::string> prefixes(std::string_view field) {
  std::vector<std::string> out;
  for (size_t dot = field.find('.'); dot != std::string_view::npos; dot = field.find('.', dot + 1))
    out.emplace_back(field.substr(0, dot));
  return out;
}

// A part that also addresses an array element: a decimal index written
// without leading zeros.
bool indexPart(std::string_view seg) {
  if (seg.empty() || seg.size() > 9) return false;
  if (seg.size() > 1 && seg[0] == '0') return false;
  return std::all_of(seg.begin(), seg.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the path reaches a value that is neither missing nor null, over
// the JSON value `root`; never NULL. `x` is the plain extraction (or a
// column holding exactly it), which answers alone while no array stands on
// the way. Past an array the path steps as the query languages this one
// follows do: a name applies to every object element, and a decimal part
// also takes the element at that index. So {"t":[]} has nothing at "t.0",
// {"arr":[{"v":1}]} has 1 at "arr.v", and {"arr":[{"v":null},{}]} has
// nothing but null there. The null test and $exists are both read from
// this one test, so $eq null and $ne null (and $exists false and true)
// take exactly complementary documents.
std::string presentTest(std::string_view x, std::string_view root, std::string_view field) {
  const std::string direct = "(" + std::string(x) + " IS NOT NULL)";
  const std::vector<std::string> pre = prefixes(field);
  if (pre.empty()) return direct;
  std::vector<std::string> crossings;
  for (const auto& p : pre) crossings.push_back("json_type(" + std::string(root) + ", " + jpath(p) + ") = 'ARRAY'");
  // The values reached so far, as a JSON list; each step references the
  // list once, so the text grows linearly with the path.
  std::string list = "[" + std::string(root) + "::JSON]";
  const std::vector<std::string> segs = splitPath(field);
  for (size_t k = 0; k < segs.size(); ++k) {
    const std::string a = "__a" + std::to_string(k), e = "__e" + std::to_string(k);
    const std::string member = jpath(segs[k]);
    const std::string index = indexPart(segs[k]) ? "[json_extract(" + a + ", '$[" + segs[k] + "]')]" : "[]::JSON[]";
    list = "flatten(list_transform(" + list + ", lambda " + a + ": CASE json_type(" + a + ") WHEN 'OBJECT' THEN [json_extract(" +
           a + ", " + member + ")] WHEN 'ARRAY' THEN list_concat(" + index + ", list_transform(TRY_CAST(" + a +
           " AS JSON[]), lambda " + e + ": json_extract(" + e + ", " + member + "))) ELSE []::JSON[] END))";
  }
  const std::string reached = "len(list_filter(" + list + ", lambda __v: COALESCE(json_type(__v) <> 'NULL', FALSE))) > 0";
  return "(CASE WHEN " + std::string(x) + " IS NOT NULL THEN TRUE WHEN COALESCE(" + join(crossings, " OR ") +
         ", FALSE) THEN " + reached + " ELSE FALSE END)";
}

// Whether the value at the path is missing or null: the complement of
// presentTest.
std::string nullTest(std::string_view x, std::string_view root, std::string_view field) {
  return "(NOT " + presentTest(x, root, field) + ")";
}

// Whether the field holds an array with a null element; never NULL.
std::string holdsNull(std::string_view field) {
  // A JSON null element reads as a SQL NULL once the array is cast.
  return "COALESCE(json_type(doc, " + jpath(field) + ") = 'ARRAY' AND list_bool_or(list_transform(TRY_CAST(json_extract(doc, " +
         jpath(field) + ") AS JSON[]), lambda __n: COALESCE(json_type(__n) = 'NULL', TRUE))), FALSE)";
}

// Equality with null: the field is missing or null, or is an array holding
// a null, as equality with any other value also takes an array holding it.
// $ne null is its complement, so {"t": [null]} is kept by a delete of
// {"t": {"$ne": null}}. $exists reads presentTest alone: the field exists.
std::string nullEq(std::string_view x, std::string_view field) {
  if (x == "_id") return nullTest(x, "doc", field);  // the id column holds text, never an array
  return "(" + nullTest(x, "doc", field) + " OR " + holdsNull(field) + ")";
}

// The same tests on one element inside $elemMatch: only an object element
// has fields, so a plain number or string passes neither.
std::string elemNullTest(std::string_view e, std::string_view root, std::string_view field) {
  return "(json_type(" + std::string(root) + ") = 'OBJECT' AND " + nullTest(e, root, field) + ")";
}
std::string elemPresentTest(std::string_view e, std::string_view root, std::string_view field) {
  return "(json_type(" + std::string(root) + ") = 'OBJECT' AND " + presentTest(e, root, field) + ")";
}

// "(json_type(doc, P) = 'ARRAY' AND <fn>(A(T), <lits>))": the array half
// of an equality or $in test.
std::string arrayTest(std::string_view field, std::string_view fn, std::string_view type, std::string_view lits) {
  return "(json_type(doc, " + jpath(field) + ") = 'ARRAY' AND " + std::string(fn) + "(" + arrayAs(field, type) +
         ", " + std::string(lits) + "))";
}

// Numeric equality or membership: the value itself or any element of an
// array. A value a numeric column holds is never an array (an array's text
// does not read as a number), so the array half is read only where the
// column is NULL.
std::string numberAnyOf(const Source& s, std::string_view valueTest, std::string_view arrayHalf) {
  if (s.xdColumn) return "(" + std::string(valueTest) + " OR (" + s.xd + " IS NULL AND " + std::string(arrayHalf) + "))";
  return "(" + std::string(valueTest) + " OR " + std::string(arrayHalf) + ")";
}

// $in / $nin (with the array test for strings and numbers). A null element
// asks for the field to be missing or null.
std::string inSQL(const Source& s, const Value& list, bool nin) {
  if (!list.is_array() || list.empty()) return nin ? "TRUE" : "FALSE";
  std::vector<std::string> nums, strs, others;
  bool hasNull = false;
  for (const auto& e : list) {
    if (e.is_number()) nums.push_back(num(e));
    else if (e.is_string()) strs.push_back(sqlQuote(e));
    else if (e.is_null()) hasNull = true;
    else others.push_back(sqlQuote(e));
  }
  std::vector<std::string> parts;
  if (!strs.empty()) {
    parts.push_back(s.x + " IN (" + join(strs, ", ") + ")");
    parts.push_back(arrayTest(s.field, "list_has_any", "VARCHAR", "[" + join(strs, ", ") + "]"));
  }
  if (!nums.empty()) {
    const std::string value = s.xd + " IN (" + join(nums, ", ") + ")";
    const std::string arr = arrayTest(s.field, "list_has_any", "DOUBLE", "[" + join(nums, ", ") + "]");
    if (s.xdColumn) {
      parts.push_back(numberAnyOf(s, value, arr));
    } else {
      parts.push_back(value);
      parts.push_back(arr);
    }
  }
  if (!others.empty()) {
    parts.push_back(s.x + " IN (" + join(others, ", ") + ")");
    parts.push_back(arrayTest(s.field, "list_has_any", "VARCHAR", "[" + join(others, ", ") + "]"));
  }
  if (hasNull) parts.push_back(nullEq(s.x, s.field));
  std::string t = parts.size() == 1 ? parts[0] : "(" + join(parts, " OR ") + ")";
  return nin ? negated(t) : t;
}

// ------------------------------------------------------- argument checks
//
// Every operator's argument is checked before any SQL is built. A value of
// the wrong kind used to fall through to a form that matched everything or
// nothing, so a delete with a mistyped filter emptied the collection; now
// each is refused, naming the field, the operator and what it needs.

base::Unexpected needs(std::string_view field, std::string_view op, std::string_view what) {
  return base::Failf("field %q: %s needs %s", field, op, what);
}

// Regex options the DuckDB program takes for regexp_matches.
constexpr std::string_view kRegexOptions = "cilmnps";

// The pattern and options of a $regex argument: a text, or the object
// {"$regex": pattern, "$options": options} the compiler builds.
struct RegexArg {
  const Value* pattern = nullptr;
  const Value* options = nullptr;
};
RegexArg regexParts(const Value& v) {
  RegexArg a{&v, nullptr};
  if (v.is_object()) {
    auto p = v.find("$regex");
    a.pattern = p == v.end() ? nullptr : &*p;
    if (auto o = v.find("$options"); o != v.end()) a.options = &*o;
  }
  return a;
}

// $exists: true or 1 asks for a value, false or 0 for none.
std::optional<bool> existsArg(const Value& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) {
    const double d = v.get<double>();
    if (d == 1) return true;
    if (d == 0) return false;
  }
  return std::nullopt;
}

// The $type names and numbers this store can tell apart: the query
// language's names, and DuckDB's own JSON type names. An unknown one would
// match nothing, so $not of it would match (and a delete take) everything.
bool knownTypeName(std::string_view name) {
  std::string n;
  for (char c : name) n += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  static constexpr std::string_view kNames[] = {"double", "string", "object", "array", "bool", "boolean", "null",
                                                "int",    "long",   "decimal", "number", "bigint", "ubigint",
                                                "varchar"};
  return std::find(std::begin(kNames), std::end(kNames), n) != std::end(kNames);
}
bool knownTypeNumber(double d) {
  for (double c : {1.0, 2.0, 3.0, 4.0, 8.0, 10.0, 16.0, 18.0, 19.0})
    if (d == c) return true;
  return false;
}

// The first element of a $type argument that names no type; none when all
// do. An empty list names none.
std::optional<Value> unknownType(const Value& v, int depth) {
  if (v.is_number()) return knownTypeNumber(v.get<double>()) ? std::nullopt : std::optional<Value>(v);
  if (v.is_string()) return knownTypeName(v.get_ref<const std::string&>()) ? std::nullopt : std::optional<Value>(v);
  if (!v.is_array() || v.empty() || depth > kMaxFilterDepth) return v;
  for (const auto& e : v)
    if (auto bad = unknownType(e, depth + 1)) return bad;
  return std::nullopt;
}

base::Status checkRegex(std::string_view field, const Value& v) {
  const RegexArg a = regexParts(v);
  if (!a.pattern || !a.pattern->is_string()) return needs(field, "$regex", "a text pattern");
  bool literal = false;
  if (a.options) {
    if (!a.options->is_string()) return needs(field, "$options", "a text of option letters");
    for (char c : a.options->get_ref<const std::string&>()) {
      if (kRegexOptions.find(c) == std::string_view::npos)
        return base::Failf("field %q: $options letter %q is not one of %q", field, std::string(1, c),
                           std::string(kRegexOptions));
      literal = literal || c == 'l';
    }
  }
  if (literal) return {};
  // The DuckDB program matches with RE2: a pattern RE2 takes, it takes.
  RE2::Options opts;
  opts.set_log_errors(false);
  const RE2 re(a.pattern->get_ref<const std::string&>(), opts);
  if (!re.ok()) return base::Failf("field %q: $regex %q is not a valid pattern: %s", field,
                                   a.pattern->get_ref<const std::string&>(), re.error());
  return {};
}

// The argument of one operator of the general table (and of the column
// kinds, which take the same operators).
base::Status checkArg(std::string_view field, std::string_view op, const Value& v) {
  if (op == "$eq" || op == "$ne") {
    if (v.is_structured()) return needs(field, op, "a number, a text, a boolean or null");
  } else if (relSymbol(op)) {
    if (!v.is_number() && !v.is_string()) return needs(field, op, "a number or a text");
  } else if (op == "$in" || op == "$nin") {
    if (!v.is_array()) return needs(field, op, "an array of values");
    for (const auto& e : v)
      if (e.is_structured()) return needs(field, op, "an array of numbers, texts, booleans or null");
  } else if (op == "$all") {
    if (!v.is_array()) return needs(field, op, "an array of values");
    for (const auto& e : v)
      if (!e.is_number() && !e.is_string() && !e.is_boolean())
        return needs(field, op, "an array of numbers, texts or booleans");
  } else if (op == "$mod") {
    constexpr double kBig = 9.2e18;  // within BIGINT
    if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number() ||
        std::trunc(v[0].get<double>()) == 0 || std::fabs(v[0].get<double>()) >= kBig ||
        std::fabs(v[1].get<double>()) >= kBig)
      return needs(field, op, "[divisor, remainder]: two numbers, the divisor not 0");
  } else if (op == "$size") {
    if (!v.is_number() || v.get<double>() < 0 || v.get<double>() != std::trunc(v.get<double>()))
      return needs(field, op, "a whole number from 0");
  } else if (op == "$type") {
    if (auto bad = unknownType(v, 0)) {
      auto text = quorl::json::Write(*bad);
      return base::Failf(
          "field %q: $type %s names no type; use a name (double, string, object, array, bool, null, int, long, "
          "decimal, number), its number or a non-empty list of them",
          field, text ? *text : std::string("?"));
    }
  } else if (op == "$regex") {
    return checkRegex(field, v);
  } else if (op == "$exists") {
    if (!existsArg(v)) return needs(field, op, "true, false, 1 or 0");
  } else if (op == "$contains") {
    if (!v.is_number() && !v.is_string() && !v.is_boolean()) return needs(field, op, "a number, a text or a boolean");
  } else if (op == "$elemMatch") {
    if (!v.is_object()) return base::Failf("$elemMatch needs an object argument");
  }
  return {};
}

// A field path names a member at every step: "", "a..b", ".a" and "a."
// name nothing a document can hold.
base::Status checkField(std::string_view field) {
  for (const auto& s : splitPath(field))
    if (s.empty()) return base::Failf("field %q: every part of a field path needs a name", field);
  // A DuckDB JSON path has no way to write one inside a quoted name.
  if (field.find('"') != std::string_view::npos)
    return base::Failf("field %q: a field name cannot hold a double quote", field);
  return {};
}

std::string regexSQL(std::string_view x, const Value& v) {
  const RegexArg a = regexParts(v);
  const Value& pattern = *a.pattern;
  if (a.options && !a.options->get_ref<const std::string&>().empty())
    return "regexp_matches(" + std::string(x) + ", " + sqlQuote(pattern) + ", " + sqlQuote(*a.options) + ")";
  return "regexp_matches(" + std::string(x) + ", " + sqlQuote(pattern) + ")";
}

// $exists over a checked argument.
std::string existsSQL(std::string_view x, std::string_view root, std::string_view field, const Value& v) {
  return *existsArg(v) ? presentTest(x, root, field) : nullTest(x, root, field);
}

// An operator object on a field: at least one member, every one an
// operator, $options only beside $regex.
base::Status checkOperatorObject(std::string_view field, const Value& v) {
  if (v.empty()) return base::Failf("field %q: {} holds no operator; give a value or an operator such as $eq", field);
  for (const auto& [op, _] : v.items())
    if (!op.starts_with('$'))
      return base::Failf(
          "field %q: %q is not an operator (a whole embedded document cannot be matched; name its fields as "
          "\"%s.%s\")",
          field, op, field, op);
  if (v.contains("$options") && !v.contains("$regex")) return base::Failf("field %q: $options needs $regex beside it", field);
  return {};
}

// The language inside $elemMatch: conditions on the fields of one element.
base::Result<std::string> compileFilterRoot(const Value& filter, std::string_view root) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : filter.items()) {
    // Every key names a field of the element; a $-word here would be read as
    // a field no element has and match nothing in silence.
    if (k.starts_with('$')) return base::Failf("unsupported operator %q", k);
    if (auto st = checkField(k); !st) return base::Fail(st.error());
    const std::string e = extractFrom(root, k);
    if (!v.is_object()) {
      if (auto st = checkArg(k, "$eq", v); !st) return base::Fail(st.error());
      if (v.is_number()) parts.push_back("TRY_CAST(" + e + " AS DOUBLE) = " + num(v));
      else if (v.is_null()) parts.push_back(elemNullTest(e, root, k));
      else parts.push_back(e + " = " + sqlQuote(v));
      continue;
    }
    if (auto st = checkOperatorObject(k, v); !st) return base::Fail(st.error());
    for (const auto& [op, arg] : v.items()) {
      if (const char* s = relSymbol(op)) {
        if (auto st = checkArg(k, op, arg); !st) return base::Fail(st.error());
        if (arg.is_number()) parts.push_back("TRY_CAST(" + e + " AS DOUBLE) " + s + " " + num(arg));
        else if (arg.is_null() && op == "$eq") parts.push_back(elemNullTest(e, root, k));
        else if (arg.is_null() && op == "$ne") parts.push_back(elemPresentTest(e, root, k));
        else parts.push_back(e + " " + s + " " + sqlQuote(arg));
      } else if (op == "$in") {
        if (auto st = checkArg(k, op, arg); !st) return base::Fail(st.error());
        if (arg.empty()) {
          parts.push_back("FALSE");
        } else {
          std::vector<std::string> lits;
          bool hasNull = false;
          for (const auto& a : arg) {
            if (a.is_null()) hasNull = true;
            else lits.push_back(sqlQuote(a));
          }
          std::vector<std::string> any;
          if (!lits.empty()) any.push_back(e + " IN (" + join(lits, ", ") + ")");
          if (hasNull) any.push_back(elemNullTest(e, root, k));
          parts.push_back(any.size() == 1 ? any[0] : "(" + join(any, " OR ") + ")");
        }
      } else if (op == "$exists") {
        if (auto st = checkArg(k, op, arg); !st) return base::Fail(st.error());
        // Only an object element has fields: "absent" is asked of those.
        parts.push_back(*existsArg(arg) ? elemPresentTest(e, root, k) : elemNullTest(e, root, k));
      } else {
        return base::Failf("operator %q not supported inside $elemMatch", op);
      }
    }
  }
  if (parts.empty()) return std::string("TRUE");
  return join(parts, " AND ");
}

// Lower-case a search text, rune by rune.
std::string lowerText(std::string_view s) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // invalid byte: keep it as it is
      out += static_cast<char>(*p);
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    p += n;
    left -= n;
  }
  return out;
}

bool isSpaceRune(utf8proc_int32_t cp) {
  if (cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == ' ' || cp == 0x85) return true;
  if (cp < 0x80) return false;
  auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// The text split at runs of white space.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) n = 1, cp = -1;
    if (cp >= 0 && isSpaceRune(cp)) {
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    } else {
      cur.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    p += n;
    left -= n;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

base::Result<std::string> textClause(const Value& arg, const FilterCtx* ctx) {
  if (!ctx || ctx->TextIndex.empty())
    return base::Failf("$text needs a text index — declare one with: doc text-index <collection> <field>…");
  std::string search;
  if (arg.is_string()) search = arg.get<std::string>();
  else if (arg.is_object() && arg.contains("$search") && arg["$search"].is_string()) search = arg["$search"].get<std::string>();
  std::vector<std::string> terms = fields(lowerText(search));
  if (terms.empty()) return std::string("FALSE");
  std::string hay;
  if (ctx->TextCol) {
    hay = "ixs_text";
  } else {
    std::vector<std::string> ex;
    for (const auto& f : ctx->TextIndex) ex.push_back(extractFrom("doc", f));
    hay = "lower(concat_ws(' ', " + join(ex, ", ") + "))";
  }
  std::vector<std::string> parts;
  for (const auto& t : terms) parts.push_back("contains(" + hay + ", " + sqlQuote(Value(t)) + ")");
  return "(" + join(parts, " AND ") + ")";
}

base::Result<std::string> cmpOp(std::string_view field, std::string_view op, const Value& v, const FilterCtx* ctx);
base::Result<std::string> compile(const Value& filter, const FilterCtx* ctx);

base::Result<std::string> cmpOp(std::string_view field, std::string_view op, const Value& v, const FilterCtx* ctx) {
  if (auto st = checkArg(field, op, v); !st) return base::Fail(st.error());
  const char* sym = relSymbol(op);
  Source src{std::string(field), extractFrom("doc", field), "", false};
  // The `_id` column holds the id text that every document carries as its
  // "_id" string, so it stands for the extraction everywhere.
  if (field == "_id" && ctx && ctx->IDColumn) {
    src.x = "_id";
    // Shortcuts that give the general answer without its array half (an id
    // is never an array).
    if (sym && v.is_string()) {
      if (op == "$ne") return negated("_id = " + sqlQuote(v));
      return "_id " + std::string(sym) + " " + sqlQuote(v);
    }
    if ((op == "$in" || op == "$nin") && v.is_array() && !v.empty() &&
        std::all_of(v.begin(), v.end(), [](const Value& e) { return e.is_string(); })) {
      std::vector<std::string> lits;
      for (const auto& e : v) lits.push_back(sqlQuote(e));
      std::string t = inListSQL("_id", lits);
      return op == "$nin" ? negated(t) : t;
    }
  }
  // A text index column holds exactly the extraction, a numeric one exactly
  // its cast to DOUBLE; both stand in for them below. The array index
  // column holds a scalar as a one-element list, which the document path
  // tells apart from an array: conditions read the document instead.
  if (ctx && contains(ctx->IxText, field)) src.x = "ixt_" + columnSuffix(field);
  if (ctx && contains(ctx->IxNum, field)) {
    src.xd = "ix_" + columnSuffix(field);
    src.xdColumn = true;
  } else {
    src.xd = "TRY_CAST(" + src.x + " AS DOUBLE)";
  }
  const std::string& x = src.x;
  const std::string P = jpath(field);
  if (sym) {
    if ((op == "$eq" || op == "$ne") && v.is_number()) {
      std::string t = numberAnyOf(src, src.xd + " = " + num(v), arrayTest(field, "list_contains", "DOUBLE", num(v)));
      return op == "$ne" ? negated(t) : t;
    }
    if ((op == "$eq" || op == "$ne") && v.is_string()) {
      const std::string q = sqlQuote(v);
      std::string t = "(" + x + " = " + q + " OR " + arrayTest(field, "list_contains", "VARCHAR", q) + ")";
      return op == "$ne" ? negated(t) : t;
    }
    // A null value asks for a missing or null field (or an array holding
    // null).
    if (op == "$eq" && v.is_null()) return nullEq(x, field);
    if (op == "$ne" && v.is_null()) return negated(nullEq(x, field));
    if (v.is_number()) return src.xd + " " + sym + " " + num(v);
    // A boolean: the value itself or an element of an array, as a number or
    // a text is; $ne takes exactly what $eq leaves, a missing field too.
    if (op == "$eq" || op == "$ne") {
      const std::string q = sqlQuote(v);
      std::string t = "(" + x + " = " + q + " OR " + arrayTest(field, "list_contains", "VARCHAR", q) + ")";
      return op == "$ne" ? negated(t) : t;
    }
    return x + " " + sym + " " + sqlQuote(v);
  }
  if (op == "$in" || op == "$nin") return inSQL(src, v, op == "$nin");
  if (op == "$all") {
    // All of no values: nothing is asked for, so nothing is selected (a
    // delete with it must not take every document).
    if (v.empty()) return std::string("FALSE");
    // An array holding every value, each compared as an element is for an
    // equality (so true is no 1, and a mix of numbers and texts is each
    // compared as its kind).
    std::vector<std::string> parts{"json_type(doc, " + P + ") = 'ARRAY'"};
    for (const auto& e : v)
      parts.push_back(e.is_number() ? "list_contains(" + arrayAs(field, "DOUBLE") + ", " + num(e) + ")"
                                    : "list_contains(" + arrayAs(field, "VARCHAR") + ", " + sqlQuote(e) + ")");
    return "(" + join(parts, " AND ") + ")";
  }
  if (op == "$mod") {
    // Whole numbers, as the divisor and remainder of integers.
    const Value divisor(std::trunc(v[0].get<double>())), remainder(std::trunc(v[1].get<double>()));
    return "TRY_CAST(" + x + " AS BIGINT) % " + num(divisor) + " = " + num(remainder);
  }
  // json_array_length gives 0 for a value that is no array: only arrays
  // have a size.
  if (op == "$size")
    return "(json_type(doc, " + P + ") = 'ARRAY' AND json_array_length(doc, " + P + ") = " +
           num(v) + ")";
  if (op == "$type") {
    std::vector<std::string> names = mongoTypeNames(v);
    if (names.empty()) return std::string("FALSE");
    std::vector<std::string> lits;
    for (const auto& n : names) lits.push_back(sqlQuote(Value(n)));
    return "json_type(doc, " + P + ") IN (" + join(lits, ", ") + ")";
  }
  if (op == "$regex") return regexSQL(x, v);
  if (op == "$exists") return existsSQL(x, "doc", field, v);
  if (op == "$contains") {
    if (v.is_number()) return "list_contains(" + arrayAs(field, "DOUBLE") + ", " + num(v) + ")";
    return "list_contains(" + arrayAs(field, "VARCHAR") + ", " + sqlQuote(v) + ")";
  }
  if (op == "$elemMatch") {
    auto inner = compileFilterRoot(v, "x");
    if (!inner) return inner;
    // TRY_CAST: a field that holds no array matches nothing instead of
    // failing the whole statement.
    return "len(list_filter(TRY_CAST(json_extract(doc, " + P + ") AS JSON[]), lambda x: " + *inner + ")) > 0";
  }
  if (op == "$near" || op == "$geoWithin") return geoCmp(field, op, v, ctx);
  if (op == "$similar") return vecCmp(field, v);
  return base::Failf("field %q: unsupported operator %q", field, op);
}

// One alternative of $or that asks for any of some values on one field
// ({f: v}, {f: {"$eq": v}} or {f: {"$in": [v, …]}} with scalars): its field
// and values, which $in of them selects too; none otherwise.
struct AnyOf {
  std::string field;
  std::vector<const Value*> values;
};
std::optional<AnyOf> plainEquality(const Value& alt) {
  if (!alt.is_object() || alt.size() != 1) return std::nullopt;
  const auto it = alt.begin();
  const std::string& field = it.key();
  const Value& v = it.value();
  if (field.starts_with('$')) return std::nullopt;
  if (!v.is_structured()) return AnyOf{field, {&v}};
  if (!v.is_object() || v.size() != 1) return std::nullopt;
  if (auto eq = v.find("$eq"); eq != v.end() && !eq->is_structured()) return AnyOf{field, {&*eq}};
  auto in = v.find("$in");
  if (in == v.end() || !in->is_array() || in->empty()) return std::nullopt;
  AnyOf out{field, {}};
  for (const auto& e : *in) {
    if (e.is_structured()) return std::nullopt;  // compiled alone, to be refused in its own words
    out.values.push_back(&e);
  }
  return out;
}

base::Result<std::string> fieldClause(const std::string& key, const Value& v, const FilterCtx* ctx);

// $or: the equalities and $in lists on one field join into one $in of
// their values, which selects the same documents; the SQL program then
// weighs one list, not thousands of alternatives, and a filter of n
// alternatives costs about what $in of n values does.
base::Result<std::string> orClause(const Value& list, const FilterCtx* ctx) {
  std::vector<std::string> parts;
  std::vector<std::string> fieldsInOrder;
  std::unordered_map<std::string, Value> values;
  for (const auto& e : list) {
    if (auto eq = plainEquality(e)) {
      auto [it, fresh] = values.try_emplace(eq->field, Value::array());
      if (fresh) fieldsInOrder.push_back(eq->field);
      for (const Value* v : eq->values) it->second.push_back(*v);
      continue;
    }
    auto c = compile(e, ctx);
    if (!c) return c;
    parts.push_back(std::move(*c));
  }
  for (const auto& f : fieldsInOrder) {
    const Value& vs = values[f];
    auto c = vs.size() == 1 ? fieldClause(f, vs[0], ctx) : fieldClause(f, Value{{"$in", vs}}, ctx);
    if (!c) return c;
    parts.push_back(std::move(*c));
  }
  return "(" + join(parts, " OR ") + ")";
}

// The clause of one field and its condition: a value (implicit equality)
// or an operator object.
base::Result<std::string> fieldClause(const std::string& key, const Value& v, const FilterCtx* ctx) {
  if (auto st = checkField(key); !st) return base::Fail(st.error());
  if (v.is_array())
    return base::Failf("field %q: a list is no value to match; use $in for any of its values or $all for every one",
                       key);
  if (!v.is_object()) return cmpOp(key, "$eq", v, ctx);
  if (auto st = checkOperatorObject(key, v); !st) return base::Fail(st.error());
  std::vector<std::string> clauses;
  for (const auto& [op, arg] : v.items()) {
    if (op == "$options") continue;
    Value a = arg;
    if (op == "$regex" && v.contains("$options")) a = Value{{"$regex", arg}, {"$options", v["$options"]}};
    auto c = cmpOp(key, op, a, ctx);
    if (!c) return c;
    clauses.push_back(std::move(*c));
  }
  return join(clauses, " AND ");
}

base::Result<std::string> compile(const Value& filter, const FilterCtx* ctx) {
  std::vector<std::string> clauses;
  for (const auto& [key, v] : filter.items()) {  // objects iterate in byte order of their keys
    if (key == "$and" || key == "$or") {
      if (!v.is_array()) return base::Failf("%s needs an array", key);
      // No element: every one of none holds, which a delete would read as
      // "all documents".
      if (v.empty()) return base::Failf("%s needs at least one filter object", key);
      for (const auto& e : v)
        if (!e.is_object()) return base::Failf("%s elements must be filter objects", key);
      if (key == "$or") {
        auto c = orClause(v, ctx);
        if (!c) return c;
        clauses.push_back(std::move(*c));
        continue;
      }
      std::vector<std::string> parts;
      for (const auto& e : v) {
        auto c = compile(e, ctx);
        if (!c) return c;
        parts.push_back(std::move(*c));
      }
      clauses.push_back("(" + join(parts, " AND ") + ")");
    } else if (key == "$not") {
      if (!v.is_object()) return base::Failf("$not needs a filter object");
      auto c = compile(v, ctx);
      if (!c) return c;
      // Negated as every negative test is, so that a row where the inner
      // condition is NULL (its field is missing) passes.
      clauses.push_back(negated(*c));
    } else if (key == "$text") {
      if (!v.is_string() && !(v.is_object() && v.contains("$search") && v["$search"].is_string()))
        return base::Failf("$text needs a search text or {\"$search\": text}");
      auto c = textClause(v, ctx);
      if (!c) return c;
      clauses.push_back(std::move(*c));
    } else if (key.starts_with('$')) {
      // Read as a field name, an operator this compiler does not build
      // ($nor, $where, …) would match nothing, and a delete with it would
      // report success having deleted nothing.
      return base::Failf("unsupported operator %q", key);
    } else {
      auto c = fieldClause(key, v, ctx);
      if (!c) return c;
      clauses.push_back(std::move(*c));
    }
  }
  if (clauses.empty()) return std::string("TRUE");
  return join(clauses, " AND ");
}

}  // namespace

std::string negated(std::string_view t) { return "NOT COALESCE(" + std::string(t) + ", FALSE)"; }

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      parts.emplace_back(path.substr(start));
      return parts;
    }
    parts.emplace_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

std::string fnum(double d) { return base::FormatFloat(d, 'f', -1); }
std::string gnum(double d) { return base::FormatFloat(d, 'g', -1); }

bool finiteNumber(const Value& v, double* out) {
  if (!v.is_number()) return false;
  double d = v.get<double>();
  if (!std::isfinite(d)) return false;
  *out = d;
  return true;
}

bool nestsDeeper(const Value& v, int limit) {
  if (!v.is_structured()) return false;
  if (limit <= 0) return true;
  for (const auto& e : v)
    if (nestsDeeper(e, limit - 1)) return true;
  return false;
}

std::vector<std::string> mongoTypeNames(const Value& v) {
  std::vector<std::string> out;
  auto add = [&](std::string_view name) {
    std::string n;
    for (char c : name) n += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (n == "int" || n == "long" || n == "double" || n == "number" || n == "decimal") {
      out.insert(out.end(), {"UBIGINT", "BIGINT", "DOUBLE"});
    } else if (n == "bool" || n == "boolean") {
      out.push_back("BOOLEAN");
    } else if (n == "null") {
      out.push_back("NULL");
    } else if (n == "array") {
      out.push_back("ARRAY");
    } else if (n == "object") {
      out.push_back("OBJECT");
    } else if (n == "string") {
      out.push_back("VARCHAR");
    } else if (!n.empty()) {
      std::string u;
      for (char c : name) u += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      out.push_back(u);
    }
  };
  if (v.is_number()) {
    double d = v.get<double>();
    static const std::pair<double, const char*> codes[] = {{1, "double"}, {2, "string"}, {3, "object"},
                                                           {4, "array"},  {8, "bool"},   {10, "null"},
                                                           {16, "int"},   {18, "long"},  {19, "decimal"}};
    for (const auto& [c, n] : codes)
      if (d == c) add(n);
  } else if (v.is_array()) {
    for (const auto& e : v) {
      auto sub = mongoTypeNames(e);
      out.insert(out.end(), sub.begin(), sub.end());
    }
  } else if (v.is_string()) {
    add(v.get_ref<const std::string&>());
  }
  return out;
}

std::string jsString(const Value& v) {
  switch (v.type()) {
    case T::null: return "null";
    case T::boolean: return v.get<bool>() ? "true" : "false";
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float: return fnum(v.get<double>());
    case T::string: return v.get<std::string>();
    default: {
      std::string out;
      compactText(v, out);
      return out;
    }
  }
}

std::string sqlQuote(const Value& v) { return "'" + replaceAll(jsString(v), '\'', "''") + "'"; }

std::string extractFrom(std::string_view root, std::string_view field) {
  return "json_extract_string(" + std::string(root) + ", '$." + quotedPath(field) + "')";
}

std::string jpath(std::string_view field) { return "'$." + quotedPath(field) + "'"; }

std::string columnSuffix(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size();) {
    auto c = static_cast<unsigned char>(field[i]);
    bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    out += word ? static_cast<char>(c) : '_';
    // One underscore for a whole multi-byte character (an invalid byte
    // counts as one character).
    size_t n = 1;
    if (c >= 0x80) {
      utf8proc_int32_t cp;
      utf8proc_ssize_t r = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(field.data() + i),
                                            static_cast<utf8proc_ssize_t>(field.size() - i), &cp);
      if (r > 0) n = static_cast<size_t>(r);
    }
    i += n;
  }
  return out;
}

std::string coordExpr(std::string_view field, int index) {
  return "TRY_CAST(json_extract(doc, '$." + quotedPath(field) + ".coordinates[" + std::to_string(index) +
         "]') AS DOUBLE)";
}

base::Result<std::string> CompileFilter(const Value& filter, const FilterCtx* ctx) {
  if (filter.is_null()) return std::string("TRUE");
  if (!filter.is_object()) return base::Failf("filter must be an object");
  if (filter.empty()) return std::string("TRUE");
  auto norm = normalizeNumbers(filter, 0);
  if (!norm) return base::Fail(norm.error());
  return compile(*norm, ctx);
}

}  // namespace quorl::docquery
