// Expressions of the pipeline in their four SQL forms (JSON, number, text,
// condition), computed objects and $project.
#include <cmath>
#include <limits>

#include "engine/docagg/internal.h"
#include "engine/json/json.h"

namespace quorl::docagg {

namespace dq = docquery;
using T = Value::value_t;

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The view points into v's own string, so v has to outlive it; out is left untouched when v is not
// text.
bool isText(const Value& v, std::string_view* out = nullptr) {
  if (!v.is_string()) return false;
  if (out) *out = v.get_ref<const std::string&>();
  return true;
}

// The compact JSON text of a value as an SQL string literal.
std::string jsonLiteral(const Value& v) {
  // Two layers of quoting: the value becomes JSON text, and that text becomes an SQL string.
  // {"a":"it's"} ends up as '{"a":"it''s"}'.
  auto text = json::Write(v, json::Style{.indent = "", .escapeHTML = false});
  // Write fails only for NaN or infinities, which the pipeline check refuses
  // before any compilation; "null" keeps the literal well-formed regardless.
  return dq::sqlQuote(Value(text ? *text : std::string("null")));
}

// Returns a reference either into obj or to a static null, so it stays valid as long as obj does.
// A missing key and a non-object look the same to callers, and exprJSON turns both into
// NULL::JSON.
const Value& member(const Value& obj, const char* key) {
  static const Value none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

// The elements of a list argument; anything else counts as no elements.
const Value& listOrEmpty(const Value& v) {
  static const Value empty = Value::array();
  return v.is_array() ? v : empty;
}

// Serves both as the symbol table for compareExpr and as the list of comparison operators in
// isCondOp.
const std::map<std::string_view, std::string_view>& cmpSymbols() {
  static const std::map<std::string_view, std::string_view> m = {
      {"$eq", "="}, {"$ne", "<>"}, {"$gt", ">"}, {"$gte", ">="}, {"$lt", "<"}, {"$lte", "<="}};
  return m;
}

// Every name accepted here needs a branch in condOp or an entry in cmpSymbols; one with neither
// would reach the at() lookup in compareExpr and throw.
bool isCondOp(std::string_view op) {
  return op == "$and" || op == "$or" || op == "$not" || op == "$in" || op == "$regexMatch" ||
         cmpSymbols().count(op);
}

std::string dec(int64_t n) { return std::to_string(n); }

}  // namespace

// Cuts toward zero and clamps to the int64 range: 2.9 gives 2, -2.9 gives -2, and 1e30 gives the
// largest int64. Whatever is not a number gives 0.
int64_t truncInt(const Value& v) {
  switch (v.type()) {
    case T::number_integer: return v.get<int64_t>();
    case T::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
    }
    case T::number_float: {
      double d = std::trunc(v.get<double>());
      if (std::isnan(d)) return 0;
      // The bounds are tested before the cast because converting an out-of-range double to an
      // integer is undefined in C++. The constant is 2^63, the first double above the range, as
      // the largest int64 has no exact double.
      if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
      if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
      return int64_t(d);
    }
    default: return 0;
  }
}

int64_t addSat(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  // A sum can overflow only when both operands have the same sign, so the sign of b tells which
  // end was passed.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Used as a merge patch, in which a null member means "remove this key": the names a and b give
// '{"a":null,"b":null}'.
std::string nullPatch(const std::vector<std::string>& names) {
  Value obj = Value::object();
  for (const auto& n : names) obj[n] = nullptr;
  return jsonLiteral(obj);
}

// Turns dotted names into nested json_object calls by way of a tree with one node per name
// segment. The pairs a.b = X, d = Z and a.c = Y give json_object('a', json_object('b', X, 'c', Y),
// 'd', Z): a segment keeps the place where it first occurred, and later names join it. No pairs at
// all give json_object().
std::string nestedObject(const std::vector<Pair>& pairs) {
  struct Node {
    std::string seg;
    std::optional<std::string> sql;
    std::vector<Node> kids;
  };
  Node root;
  for (const auto& [name, sql] : pairs) {
    Node* at = &root;
    size_t from = 0;
    while (true) {
      size_t dot = name.find('.', from);
      std::string seg = name.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
      Node* next = nullptr;
      for (auto& k : at->kids)
        if (k.seg == seg) next = &k;
      if (!next) {
        at->kids.push_back(Node{seg, std::nullopt, {}});
        // The pointer is taken after push_back, which may move the siblings. The node `at` itself
        // lives in its parent's list, which does not grow here, so it stays valid.
        next = &at->kids.back();
      }
      at = next;
      if (dot == std::string::npos) break;
      from = dot + 1;
    }
    // The same full name given twice keeps the later SQL.
    at->sql = sql;
  }
  // A lambda cannot name itself, so it receives itself as its first argument in order to recurse.
  auto render = [](auto& self, const Node& n) -> std::string {
    std::string out = "json_object(";
    for (size_t i = 0; i < n.kids.size(); ++i) {
      const Node& k = n.kids[i];
      if (i) out += ", ";
      out += dq::sqlQuote(Value(k.seg)) + ", ";
      // Children win over a node's own SQL, so a name that is also the prefix of another renders
      // as an object.
      out += (k.sql && k.kids.empty()) ? *k.sql : self(self, k);
    }
    return out + ")";
  };
  return render(render, root);
}

// Replaces references to a lambda variable by internal one-member objects that operatorJSONImpl
// understands. With the name "this", "$$this" becomes {"$__x": null} and "$$this.a.b" becomes
// {"$__xpath": "a.b"}. Only values are rewritten, not object keys.
Value rewriteVar(const Value& e, std::string_view name) {
  if (e.is_array()) {
    Value out = Value::array();
    for (const auto& x : e) out.push_back(rewriteVar(x, name));
    return out;
  }
  if (e.is_object()) {
    Value out = Value::object();
    for (const auto& [k, x] : e.items()) out[k] = rewriteVar(x, name);
    return out;
  }
  std::string_view s;
  if (!isText(e, &s) || !startsWith(s, "$$")) return e;
  s.remove_prefix(2);
  if (!startsWith(s, name)) return e;
  s.remove_prefix(name.size());
  if (s.empty()) return Value{{"$__x", nullptr}};
  if (s.front() == '.') return Value{{"$__xpath", std::string(s.substr(1))}};
  // A longer name that merely begins with the variable's, such as "$$thisOne" for "this", stays as
  // it was, and exprJSON later refuses it as a system variable.
  return e;
}

// ------------------------------------------------------------ the forms

std::optional<std::string> aggCompiler::colFor(std::string_view field) const {
  // Looks the field up by its full name; an empty answer sends the caller back to extracting it
  // from doc.
  auto it = cols.find(std::string(field));
  if (it == cols.end()) return std::nullopt;
  return it->second;
}

// The column form and the extracted form both yield JSON, so callers need not know which one they
// got. With a column for price this is to_json(ix_price).
std::string aggCompiler::fieldJSON(std::string_view field) const {
  if (auto c = colFor(field)) return "to_json(" + *c + ")";
  return "json_extract(doc, " + dq::jpath(field) + ")";
}

// The text counterpart of fieldJSON; json_extract_string drops the JSON quotes, so the result
// compares as plain text.
std::string aggCompiler::fieldText(std::string_view field) const {
  if (auto c = colFor(field)) return *c + "::VARCHAR";
  return "json_extract_string(doc, " + dq::jpath(field) + ")";
}

// Every form passes through here, so a pipeline whose forms repeat their
// operands (comparisons, truthiness) stops growing at the statement cap
// instead of doubling per level.
base::Result<std::string> aggCompiler::checked(base::Result<std::string> sql) const {
  // An error passes through unchanged, and a statement of exactly the cap is still accepted.
  if (sql && sql->size() > kMaxStatementBytes)
    return base::Failf("pipeline compiles to more than %d bytes of SQL", int64_t(kMaxStatementBytes));
  return sql;
}

// The base of the four forms: the number, text and condition forms have shortcuts for the cases
// they know and otherwise wrap what this returns. The result is an SQL expression of type JSON,
// and the first failing part decides the error.
base::Result<std::string> aggCompiler::exprJSON(const Value& e) {
  switch (e.type()) {
    case T::null: return std::string("NULL::JSON");
    case T::boolean: return std::string(e.get<bool>() ? "to_json(true)" : "to_json(false)");
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float: return "to_json(" + dq::jsString(e) + ")";
    case T::string: {
      const std::string& s = e.get_ref<const std::string&>();
      // Has to come before the single "$" test, which "$$name" would also pass and then be read as
      // a field called "$name". Lambda variables do not get here as text, since rewriteVar has
      // replaced them.
      if (startsWith(s, "$$")) return base::Failf("system variable %s is not supported", s);
      if (startsWith(s, "$")) return fieldJSON(std::string_view(s).substr(1));
      return "to_json(" + dq::sqlQuote(e) + ")";
    }
    case T::array: {
      std::string out = "json_array(";
      bool first = true;
      for (const auto& x : e) {
        auto part = exprJSON(x);
        if (!part) return part;
        // A flag is needed because out already holds the opening call and so is not empty before
        // the first element.
        if (!first) out += ", ";
        first = false;
        out += *part;
      }
      return checked(out + ")");
    }
    case T::object:
      // Only an object with a single "$" key is an operator; {"a": 1}, {} and objects with several
      // keys are built as documents.
      if (e.size() == 1 && startsWith(e.begin().key(), "$")) return checked(operatorJSONImpl(e.begin().key(), e.begin().value()));
      return checked(objectExpr(e));
    default: return base::Failf("expression %v (%s) is not supported", dq::jsString(e), e.type_name());
  }
}

base::Result<std::string> aggCompiler::exprNum(const Value& e) {
  // A number is written as it is, which spares the casts below.
  if (e.is_number()) return dq::jsString(e);
  auto j = exprJSON(e);
  if (!j) return j;
  // Goes through text so that a JSON string such as "5" counts as the number 5. TRY_CAST gives
  // NULL for text that is no number, where a plain cast would fail the whole query.
  return checked("TRY_CAST(json_extract_string(" + *j + ", '$') AS DOUBLE)");
}

// Constants and "$field" references take the short way. "$$" text falls through to exprJSON for
// its refusal, and any other value is compiled to JSON and unwrapped.
base::Result<std::string> aggCompiler::exprStr(const Value& e) {
  std::string_view s;
  if (isText(e, &s)) {
    if (!startsWith(s, "$")) return dq::sqlQuote(e);
    if (!startsWith(s, "$$")) return fieldText(s.substr(1));
  }
  auto j = exprJSON(e);
  if (!j) return j;
  return checked("json_extract_string(" + *j + ", '$')");
}

base::Result<std::string> aggCompiler::exprBool(const Value& e) {
  if (e.is_boolean()) return std::string(e.get<bool>() ? "TRUE" : "FALSE");
  // Operators that are conditions by nature stay SQL booleans here instead of going to JSON and
  // back.
  if (e.is_object() && e.size() == 1 && isCondOp(e.begin().key()))
    return checked(condOp(e.begin().key(), e.begin().value()));
  auto j = exprJSON(e);
  if (!j) return j;
  // The operand is written out twice, so nested truth tests double in size at each level; checked
  // stops that growth at the cap.
  return checked("(" + *j + " IS NOT NULL AND json_extract_string(" + *j + ", '$') NOT IN ('false', '0', 'null'))");
}

// Yields a bare SQL condition that may be NULL. Callers that need a definite answer wrap it in
// COALESCE(..., FALSE), as $not and $cond do.
base::Result<std::string> aggCompiler::condOp(std::string_view op, const Value& arg) {
  if (op == "$and" || op == "$or") {
    if (!arg.is_array() || arg.empty()) return std::string("TRUE");
    std::string out;
    for (const auto& x : arg) {
      auto c = exprBool(x);
      if (!c) return c;
      if (!out.empty()) out += op == "$and" ? " AND " : " OR ";
      // The parentheses keep AND and OR apart when nested: an $or of a and b inside an $and with c
      // gives ((a) OR (b)) AND (c).
      out += "(" + *c + ")";
    }
    return out;
  }
  if (op == "$not") {
    // Accepts both {"$not": e} and {"$not": [e]}; the pointer selects the operand without copying
    // it.
    const Value* operand = &arg;
    if (arg.is_array()) {
      if (arg.size() != 1) return base::Failf("$not takes one expression");
      operand = &arg[0];
    }
    auto c = exprBool(*operand);
    if (!c) return c;
    // NOT NULL is NULL in SQL, so without the COALESCE the negation of an unknown condition would
    // not come out true.
    return "NOT COALESCE(" + *c + ", FALSE)";
  }
  if (op == "$in") {
    if (!arg.is_array() || arg.size() != 2) return base::Failf("$in needs [value, array]");
    auto arr = exprJSON(arg[1]);
    if (!arr) return arr;
    auto val = exprJSON(arg[0]);
    if (!val) return val;
    // The operands swap places: the operator takes [value, array], while list_contains takes the
    // list first.
    return "list_contains(CAST(" + *arr + " AS JSON[]), " + *val + ")";
  }
  if (op == "$regexMatch") {
    if (!arg.is_object()) return base::Failf("$regexMatch needs {input, regex, options}");
    auto input = exprStr(member(arg, "input"));
    if (!input) return input;
    // The pattern and options are constants and not expressions, so a "$" in a pattern keeps its
    // regex meaning and does not start a field reference.
    const Value& re = member(arg, "regex");
    const Value& opts = member(arg, "options");
    std::string pattern = dq::sqlQuote(Value(re.is_string() ? re.get<std::string>() : std::string()));
    if (opts.is_string() && !opts.get_ref<const std::string&>().empty())
      return "regexp_matches(" + *input + ", " + pattern + ", " + dq::sqlQuote(opts) + ")";
    return "regexp_matches(" + *input + ", " + pattern + ")";
  }
  if (!arg.is_array() || arg.size() != 2) return base::Failf("%s needs [a, b]", op);
  return compareExpr(op, arg[0], arg[1]);
}

// Compares as numbers first and as text only when that gives NULL, that is, when a side is no
// number. "10" against 9 is thus decided as 10 > 9, though as text '10' sorts before '9'; two
// names or ISO dates are compared as text.
base::Result<std::string> aggCompiler::compareExpr(std::string_view op, const Value& a, const Value& b) {
  // at() throws for an unknown operator; condOp gets here only with names that isCondOp has
  // accepted.
  const std::string sym(cmpSymbols().at(op));
  auto an = exprNum(a);
  if (!an) return an;
  auto bn = exprNum(b);
  if (!bn) return bn;
  auto as = exprStr(a);
  if (!as) return as;
  auto bs = exprStr(b);
  if (!bs) return bs;
  // Each side appears twice, once per comparison, so nesting comparisons multiplies the text and
  // the size check matters here.
  return checked("COALESCE(" + *an + " " + sym + " " + *bn + ", " + *as + " " + sym + " " + *bs + ")");
}

// ------------------------------------------------------------ operators

base::Result<std::string> aggCompiler::operatorJSONImpl(std::string_view op, const Value& arg) {
  if (op == "$__x") return std::string("x");
  if (op == "$__xpath")
    return "json_extract(x, " + dq::jpath(arg.is_string() ? arg.get_ref<const std::string&>() : std::string()) + ")";
  return operatorJSON(op, arg);
}

// The rewrite has to come before compiling, because exprJSON refuses any text that still starts
// with "$$".
base::Result<std::string> aggCompiler::lambdaJSON(const Value& body, std::string_view var) {
  return exprJSON(rewriteVar(body, var));
}

base::Result<std::string> aggCompiler::lambdaBool(const Value& body, std::string_view var) {
  return exprBool(rewriteVar(body, var));
}

// Tries the operator families in turn, table lookups for the uniform ones and a branch for the
// rest. Each branch returns JSON, so results nest freely as operands; operators that compute SQL
// numbers, text or booleans wrap them in to_json.
base::Result<std::string> aggCompiler::operatorJSON(std::string_view op, const Value& arg) {
  using R = base::Result<std::string>;
  // Takes a whole result so that calls can be chained without a check at each step: an error
  // passes through with its own message.
  auto wrap = [](std::string_view fn, R inner) -> R {
    if (!inner) return inner;
    return std::string(fn) + "(" + *inner + ")";
  };
  auto toJSON = [&](R inner) { return wrap("to_json", std::move(inner)); };

  // Rebuilds the one-member object because exprBool expects an expression. It goes on to condOp
  // and does not come back here with the same operator.
  if (isCondOp(op)) return toJSON(exprBool(Value{{std::string(op), arg}}));

  static const std::map<std::string_view, std::string_view> arith = {
      {"$add", " + "}, {"$subtract", " - "}, {"$multiply", " * "}, {"$divide", " / "}, {"$mod", " % "}};
  if (auto it = arith.find(op); it != arith.end()) {
    if (!arg.is_array() || arg.size() < 2) return base::Failf("%s needs two operands", op);
    std::string out;
    for (const auto& x : arg) {
      auto n = exprNum(x);
      if (!n) return n;
      if (!out.empty()) out += it->second;
      // More than two operands chain from left to right: [10, 3, 2] under $subtract gives (10) -
      // (3) - (2), which is 5. The parentheses keep a nested operand whole.
      out += "(" + *n + ")";
    }
    return "to_json(" + out + ")";
  }

  static const std::map<std::string_view, std::string_view> rounding = {
      {"$abs", "abs"}, {"$ceil", "ceil"}, {"$floor", "floor"}, {"$round", "round"}, {"$trunc", "trunc"}};
  if (auto it = rounding.find(op); it != rounding.end()) {
    // The arms mix a temporary with existing values, so the choice yields a copy, and binding it
    // to a const reference keeps it alive. An empty list becomes null.
    const Value& operand = arg.is_array() ? (arg.empty() ? Value() : arg[0]) : arg;
    return toJSON(wrap(it->second, exprNum(operand)));
  }
  if (op == "$toInt" || op == "$toLong") {
    auto n = exprNum(arg);
    if (!n) return n;
    return "to_json(CAST(" + *n + " AS BIGINT))";
  }
  if (op == "$toDouble") return toJSON(exprNum(arg));

  static const std::map<std::string_view, std::string_view> textFns = {
      {"$toLower", "lower"}, {"$toUpper", "upper"}, {"$trim", "trim"}};
  if (auto it = textFns.find(op); it != textFns.end()) return toJSON(wrap(it->second, exprStr(arg)));
  if (op == "$toString") return toJSON(exprStr(arg));
  if (op == "$concat") {
    std::string out;
    for (const auto& x : listOrEmpty(arg)) {
      auto s = exprStr(x);
      if (!s) return s;
      if (!out.empty()) out += ", ";
      out += *s;
    }
    return "to_json(concat(" + out + "))";
  }
  if (op == "$substr" || op == "$substrCP" || op == "$substrBytes") {
    if (!arg.is_array() || arg.size() != 3) return base::Failf("%s needs [string, start, length]", op);
    auto s = exprStr(arg[0]);
    if (!s) return s;
    auto start = exprNum(arg[1]);
    if (!start) return start;
    auto len = exprNum(arg[2]);
    if (!len) return len;
    // The operator counts from 0 and SQL substr from 1, hence the + 1: ["hello", 1, 3] becomes
    // substr('hello', 2, 3), which is "ell".
    return "to_json(substr(" + *s + ", CAST(" + *start + " AS BIGINT) + 1, CAST(" + *len + " AS BIGINT)))";
  }
  if (op == "$strLenCP" || op == "$strLenBytes") return toJSON(wrap("length", exprStr(arg)));

  static const std::map<std::string_view, std::string_view> dateParts = {
      {"$year", "year"}, {"$month", "month"}, {"$dayOfMonth", "day"}, {"$hour", "hour"}, {"$minute", "minute"}};
  if (auto it = dateParts.find(op); it != dateParts.end()) {
    auto s = exprStr(arg);
    if (!s) return s;
    // Text that is no timestamp gives NULL for that document instead of failing the query.
    return "to_json(" + std::string(it->second) + "(TRY_CAST(" + *s + " AS TIMESTAMP)))";
  }
  if (op == "$dayOfWeek") {
    auto s = exprStr(arg);
    if (!s) return s;
    // DuckDB numbers the days from Sunday = 0, the operator from Sunday = 1.
    return "to_json(dayofweek(TRY_CAST(" + *s + " AS TIMESTAMP)) + 1)";
  }
  if (op == "$dateToString") {
    auto date = exprStr(member(arg, "date"));
    if (!date) return date;
    const Value& f = member(arg, "format");
    std::string format = f.is_string() ? f.get<std::string>() : std::string("%Y-%m-%dT%H:%M:%S.%LZ");
    // DuckDB's strftime writes milliseconds as %g, so %L is translated. Stepping by 2 resumes the
    // search after the replacement.
    for (size_t at = 0; (at = format.find("%L", at)) != std::string::npos; at += 2) format.replace(at, 2, "%g");
    return "to_json(strftime(TRY_CAST(" + *date + " AS TIMESTAMP), " + dq::sqlQuote(Value(format)) + "))";
  }
  if (op == "$cond") {
    Value ifV, thenV, elseV;
    if (arg.is_array() && arg.size() == 3) {
      ifV = arg[0], thenV = arg[1], elseV = arg[2];
    } else if (arg.is_object()) {
      // A key left out becomes null, so a missing "else" yields NULL::JSON.
      ifV = member(arg, "if"), thenV = member(arg, "then"), elseV = member(arg, "else");
    } else {
      return base::Failf("$cond needs [if, then, else]");
    }
    auto c = exprBool(ifV);
    if (!c) return c;
    auto t = exprJSON(thenV);
    if (!t) return t;
    auto e = exprJSON(elseV);
    if (!e) return e;
    // A condition that is NULL takes the ELSE arm.
    return "CASE WHEN COALESCE(" + *c + ", FALSE) THEN " + *t + " ELSE " + *e + " END";
  }
  if (op == "$ifNull") {
    std::string out;
    for (const auto& x : listOrEmpty(arg)) {
      auto j = exprJSON(x);
      if (!j) return j;
      if (!out.empty()) out += ", ";
      out += *j;
    }
    return "COALESCE(" + out + ")";
  }
  if (op == "$type") {
    auto j = exprJSON(arg);
    if (!j) return j;
    return "to_json(CASE json_type(" + *j +
           ") WHEN 'VARCHAR' THEN 'string' WHEN 'ARRAY' THEN 'array' WHEN 'OBJECT' THEN 'object' WHEN 'BOOLEAN' "
           "THEN 'bool' WHEN 'NULL' THEN 'null' WHEN 'DOUBLE' THEN 'double' ELSE 'int' END)";
  }
  if (op == "$size") return toJSON(wrap("json_array_length", exprJSON(arg)));
  if (op == "$isArray") {
    // The operand is the list's first element; a bare value is its own
    // operand; an empty list has none to test.
    if (arg.is_array() && arg.empty()) return base::Failf("$isArray needs one expression");
    auto j = exprJSON(arg.is_array() ? arg[0] : arg);
    if (!j) return j;
    return "to_json(json_type(" + *j + ") = 'ARRAY')";
  }
  if (op == "$arrayElemAt") {
    if (!arg.is_array() || arg.size() != 2) return base::Failf("$arrayElemAt needs [array, index]");
    auto a = exprJSON(arg[0]);
    if (!a) return a;
    const int64_t i = truncInt(arg[1]);
    // Shifts from counting at 0 to counting at 1; addSat keeps the largest index from wrapping to
    // a negative one.
    if (i >= 0) return "list_extract(CAST(" + *a + " AS JSON[]), " + dec(addSat(i, 1)) + ")";
    // Negative indexes count from the end: on a list of 4, -1 gives 4 + -1 + 1 = 4, the last
    // element.
    return "list_extract(CAST(" + *a + " AS JSON[]), len(CAST(" + *a + " AS JSON[])) + " + dec(i) + " + 1)";
  }
  if (op == "$slice") {
    if (!arg.is_array() || arg.size() < 2) return base::Failf("$slice needs [array, n]");
    auto a = exprJSON(arg[0]);
    if (!a) return a;
    // The count is the last argument in both forms, [array, n] and [array, position, n].
    const int64_t n = truncInt(arg.back());
    const std::string list = "CAST(" + *a + " AS JSON[])";
    if (arg.size() == 3) {
      const int64_t pos = truncInt(arg[1]);
      // list_slice counts from 1 and includes its end: position 1 with n = 2 gives 2 to 3, the
      // second and third elements.
      return "to_json(list_slice(" + list + ", " + dec(addSat(pos, 1)) + ", " + dec(addSat(pos, n)) + "))";
    }
    if (n >= 0) return "to_json(list_slice(" + list + ", 1, " + dec(n) + "))";
    // A negative n takes from the end: -2 slices from -2 to -1, the last two elements.
    return "to_json(list_slice(" + list + ", " + dec(n) + ", -1))";
  }
  if (op == "$setUnion") {
    std::string out;
    for (const auto& x : listOrEmpty(arg)) {
      auto j = exprJSON(x);
      if (!j) return j;
      if (!out.empty()) out += ", ";
      out += "CAST(" + *j + " AS JSON[])";
    }
    // Duplicates go both within one list and across lists; list_distinct does not promise to keep
    // the order.
    return "to_json(list_distinct(list_concat(" + out + ")))";
  }
  if (op == "$map" || op == "$filter") {
    const Value& as = member(arg, "as");
    // "this" is the variable's name when "as" is missing, empty or not text.
    const std::string var =
        as.is_string() && !as.get_ref<const std::string&>().empty() ? as.get<std::string>() : "this";
    // Compiled without the rewrite, since the variable exists only inside the lambda's body.
    auto input = exprJSON(member(arg, "input"));
    if (!input) return input;
    if (op == "$map") {
      auto body = lambdaJSON(member(arg, "in"), var);
      if (!body) return body;
      return "to_json(list_transform(CAST(" + *input + " AS JSON[]), x -> " + *body + "))";
    }
    // The filter needs an SQL condition, so its body takes the boolean form where $map takes JSON.
    auto body = lambdaBool(member(arg, "cond"), var);
    if (!body) return body;
    return "to_json(list_filter(CAST(" + *input + " AS JSON[]), x -> " + *body + "))";
  }
  // The argument is not compiled, so {"$literal": "$price"} yields the text "$price" and not the
  // field.
  if (op == "$literal") return jsonLiteral(arg) + "::JSON";
  if (op == "$meta") return std::string("to_json(1.0)");
  return base::Failf("expression operator %s is not supported", op);
}

// ------------------------------------------------------ objects, $project

base::Result<std::string> aggCompiler::objectExpr(const Value& obj) {
  std::vector<Pair> pairs;
  for (const auto& [k, v] : obj.items()) {
    auto j = exprJSON(v);
    // Each level puts its key in front, so an error deep inside nested objects reads as a path:
    // "a: b: ...".
    if (!j) return base::Failf("%s: %v", k, j.error());
    pairs.emplace_back(k, *j);
  }
  if (pairs.empty()) return std::string("json_object()");
  return checked(nestedObject(pairs));
}

base::Result<std::string> aggCompiler::projectExpr(const Value& proj) {
  // truthy and falsy are not opposites: text, objects, lists and null are neither, and the loop at
  // the end compiles those as values.
  auto truthy = [](const Value& v) {
    return (v.is_boolean() && v.get<bool>()) || (v.is_number() && v.get<double>() != 0);
  };
  auto falsy = [](const Value& v) {
    return (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0);
  };
  bool inclusion = false;
  for (const auto& [k, v] : proj.items()) {
    if (k == "_id") continue;
    std::string_view s;
    if (truthy(v) || v.is_object() || (isText(v, &s) && startsWith(s, "$"))) inclusion = true;
  }
  if (!inclusion) {
    std::vector<std::string> names;
    for (const auto& [k, v] : proj.items()) names.push_back(k);
    return "json_merge_patch(doc, " + nullPatch(names) + ")";
  }
  std::vector<Pair> pairs;
  auto id = proj.find("_id");
  // _id comes along unless it is switched off, and it comes first: {"price": 1} yields _id and
  // price, {"_id": 0, "price": 1} only price.
  if (id == proj.end() || !falsy(*id)) pairs.emplace_back("_id", "json_extract(doc, '$._id')");
  for (const auto& [k, v] : proj.items()) {
    if (k == "_id") continue;
    // A dotted name is read by its path here and nested again by nestedObject, so {"a.b": 1}
    // yields {"a": {"b": ...}}. A field set to 0 beside included ones adds no pair and so is left
    // out.
    if (truthy(v)) {
      pairs.emplace_back(k, "json_extract(doc, " + dq::jpath(k) + ")");
    } else if (!falsy(v)) {
      auto j = exprJSON(v);
      if (!j) return base::Failf("$project %s: %v", k, j.error());
      pairs.emplace_back(k, *j);
    }
  }
  return checked(nestedObject(pairs));
}

}  // namespace quorl::docagg
