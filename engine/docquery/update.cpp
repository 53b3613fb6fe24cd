// Update operators: the next version of one document from an update
// document, and the document an upsert inserts. Everything works on private
// copies; the inputs are never changed.
//
// Values follow the store's reading of JSON: every number is a double, and
// an absent member and a member holding null are both "no value". Helpers
// pass no value around as a null pointer or a pointer to null.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/docquery/internal.h"
#include "engine/json/json.h"

namespace quorl::docquery {

namespace {

using T = nlohmann::detail::value_t;

// Updates arrive from users; the walks below recurse over them, so the
// nesting is bounded before any walk starts.
constexpr int kMaxUpdateDepth = 100;

const Value& nullValue() {
  static const Value v;
  return v;
}

bool noValue(const Value* v) { return v == nullptr || v->is_null(); }

// A deep copy in which every number is a double, the form a value has after
// a round trip through JSON text.
Value cloneVal(const Value& v) {
  switch (v.type()) {
    case T::number_integer: return Value(static_cast<double>(v.get<int64_t>()));
    case T::number_unsigned: return Value(static_cast<double>(v.get<uint64_t>()));
    case T::array: {
      Value out = Value::array();
      out.get_ref<Value::array_t&>().reserve(v.size());
      for (const auto& e : v) out.push_back(cloneVal(e));
      return out;
    }
    case T::object: {
      Value out = Value::object();
      for (const auto& [k, e] : v.items()) out[k] = cloneVal(e);
      return out;
    }
    default: return v;
  }
}

// The text two values are compared by: the canonical JSON form (members in
// byte order of their names, numbers as doubles in their shortest form).
void canonText(const Value& v, std::string& out) {
  switch (v.type()) {
    case T::null: out += "null"; return;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float: out += json::FormatNumber(v.get<double>()); return;
    case T::string: out += json::QuoteString(v.get_ref<const std::string&>()); return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        canonText(e, out);
      }
      out += ']';
      return;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        out += json::QuoteString(k);
        out += ':';
        canonText(e, out);
      }
      out += '}';
      return;
    }
    case T::binary: {
      // Raw JSON text carried as it came.
      const auto& b = v.get_binary();
      out.append(b.begin(), b.end());
      return;
    }
    default: return;
  }
}

std::string canonOf(const Value& v) {
  std::string out;
  canonText(v, out);
  return out;
}

// -------------------------------------------------------------- paths

// The element index a part names in an array of length n: a decimal integer
// with an optional sign and any leading zeros, from 0 to n - 1.
bool validIndex(std::string_view part, size_t n, size_t* out) {
  size_t i = 0;
  bool neg = false;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) {
    neg = part[i] == '-';
    ++i;
  }
  if (i == part.size()) return false;
  uint64_t v = 0;
  for (; i < part.size(); ++i) {
    char c = part[i];
    if (c < '0' || c > '9') return false;
    // Anything this long is past every array's end; stop before overflow.
    if (v > (uint64_t{1} << 60)) v = uint64_t{1} << 61;
    else v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (neg && v != 0) return false;
  if (v >= n) return false;
  *out = static_cast<size_t>(v);
  return true;
}

// Digits only: the next part names an element, so a missing container on
// the way becomes an array.
bool allDigits(std::string_view part) {
  if (part.empty()) return false;
  return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The child a part names in a container: an object member or the element at
// a valid index; nullptr otherwise.
Value* childOf(Value& c, const std::string& part) {
  if (c.is_object()) {
    auto it = c.find(part);
    return it == c.end() ? nullptr : &*it;
  }
  size_t idx;
  if (c.is_array() && validIndex(part, c.size(), &idx)) return &c[idx];
  return nullptr;
}

const Value* childOf(const Value& c, const std::string& part) { return childOf(const_cast<Value&>(c), part); }

const Value* getPath(const Value& v, std::string_view path) {
  const Value* cur = &v;
  for (const auto& part : splitPath(path)) {
    cur = childOf(*cur, part);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

// Arrays never grow: a part that is no valid index writes nothing.
void assign(Value& c, const std::string& part, Value v) {
  if (c.is_object()) {
    c[part] = std::move(v);
    return;
  }
  size_t idx;
  if (c.is_array() && validIndex(part, c.size(), &idx)) c[idx] = std::move(v);
}

void setPath(Value& doc, std::string_view path, Value v) {
  auto parts = splitPath(path);
  Value* cur = &doc;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Value* child = childOf(*cur, parts[i]);
    if (child == nullptr || !child->is_structured()) {
      size_t idx;
      if (cur->is_array() && !validIndex(parts[i], cur->size(), &idx)) return;
      assign(*cur, parts[i], allDigits(parts[i + 1]) ? Value::array() : Value::object());
      child = childOf(*cur, parts[i]);
      if (child == nullptr) return;
    }
    cur = child;
  }
  assign(*cur, parts.back(), std::move(v));
}

void unsetPath(Value& doc, std::string_view path) {
  auto parts = splitPath(path);
  Value* cur = &doc;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    cur = childOf(*cur, parts[i]);
    if (cur == nullptr) return;
  }
  if (cur->is_object()) {
    cur->erase(parts.back());
    return;
  }
  size_t idx;
  if (cur->is_array() && validIndex(parts.back(), cur->size(), &idx)) (*cur)[idx] = nullptr;
}

// -------------------------------------------------------------- values

std::string jsonText(const Value& v) {
  auto t = json::Write(v);
  return t ? *t : canonOf(v);
}

base::Result<double> asNumber(const Value* v, std::string_view op) {
  if (noValue(v)) return 0.0;
  if (v->is_number()) return v->get<double>();
  return base::Failf("cannot apply %s to non-numeric value %s", op, jsonText(*v));
}

// Numbers by value; anything else by the byte order of its jsString text.
int numOrder(const Value* a, const Value* b) {
  const Value& x = a ? *a : nullValue();
  const Value& y = b ? *b : nullValue();
  if (x.is_number() && y.is_number()) {
    double p = x.get<double>(), q = y.get<double>();
    return p < q ? -1 : (q < p ? 1 : 0);
  }
  int c = jsString(x).compare(jsString(y));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// An operand number with an integral value, as an integer clamped far
// outside any array length.
bool integral(const Value& v, int64_t* out) {
  if (!v.is_number()) return false;
  double d = v.get<double>();
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  constexpr double kFar = 1e15;
  *out = static_cast<int64_t>(std::clamp(d, -kFar, kFar));
  return true;
}

Value currentDateVal(const Value& operand) {
  auto now = std::chrono::system_clock::now();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (operand.is_object()) {
    auto it = operand.find("$type");
    if (it != operand.end() && it->is_string() && it->get_ref<const std::string&>() == "timestamp")
      return Value(static_cast<double>(ms));
  }
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Room for any int year gmtime_r gives, not only four digits.
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return Value(std::string(buf));
}

bool elemMatchesCond(const Value* elem, const Value& cond);

bool inList(const Value* elem, const Value& list) {
  if (!list.is_array()) return false;
  std::string e = canonOf(elem ? *elem : nullValue());
  return std::any_of(list.begin(), list.end(), [&](const Value& m) { return canonOf(m) == e; });
}

bool operatorHolds(const Value* elem, const std::string& op, const Value& operand) {
  const Value& e = elem ? *elem : nullValue();
  if (op == "$eq") return deepEqualJSON(e, operand);
  if (op == "$ne") return !deepEqualJSON(e, operand);
  if (op == "$gt") return numOrder(elem, &operand) > 0;
  if (op == "$gte") return numOrder(elem, &operand) >= 0;
  if (op == "$lt") return numOrder(elem, &operand) < 0;
  if (op == "$lte") return numOrder(elem, &operand) <= 0;
  if (op == "$in") return inList(elem, operand);
  if (op == "$nin") return !operand.is_array() || !inList(elem, operand);
  return false;
}

bool elemMatchesCond(const Value* elem, const Value& cond) {
  if (!cond.is_object()) return deepEqualJSON(elem ? *elem : nullValue(), cond);
  bool allOps = !cond.empty();
  for (const auto& [k, _] : cond.items())
    if (k.empty() || k[0] != '$') allOps = false;
  if (allOps) {
    for (const auto& [k, operand] : cond.items())
      if (!operatorHolds(elem, k, operand)) return false;
    return true;
  }
  for (const auto& [k, sub] : cond.items()) {
    const Value* member = nullptr;
    if (elem != nullptr && elem->is_object()) {
      auto it = elem->find(k);
      if (it != elem->end()) member = &*it;
    }
    if (!elemMatchesCond(member, sub)) return false;
  }
  return true;
}

// A stable merge sort that stays inside the array whatever the comparison
// answers: numOrder mixes numeric and text order, which is not transitive
// (9 < 10 by number, "10" < 9 by text, 10 equals "10"), and the standard
// sorts may run off the end of the range on such an order.
template <class Less>
void stableSortSafe(std::vector<Value>& a, Less less) {
  std::vector<Value> tmp(a.size());
  for (size_t width = 1; width < a.size(); width *= 2) {
    for (size_t lo = 0; lo < a.size(); lo += 2 * width) {
      size_t mid = std::min(lo + width, a.size()), hi = std::min(lo + 2 * width, a.size());
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) tmp[k++] = less(a[j], a[i]) ? std::move(a[j++]) : std::move(a[i++]);
      while (i < mid) tmp[k++] = std::move(a[i++]);
      while (j < hi) tmp[k++] = std::move(a[j++]);
    }
    a.swap(tmp);
  }
}

void sortArr(Value& arr, const Value& spec) {
  auto& items = arr.get_ref<Value::array_t&>();
  if (spec.is_number()) {
    bool desc = spec.get<double>() < 0;
    stableSortSafe(items, [desc](const Value& x, const Value& y) {
      return desc ? numOrder(&y, &x) < 0 : numOrder(&x, &y) < 0;
    });
    return;
  }
  if (!spec.is_object() || spec.empty()) return;
  // One field is the supported form; of several, the first in byte order.
  const std::string& field = spec.items().begin().key();
  const Value& dir = spec.items().begin().value();
  bool desc = dir.is_number() && dir.get<double>() < 0;
  auto key = [&field](const Value& e) -> const Value* {
    if (!e.is_object()) return nullptr;
    auto it = e.find(field);
    return it == e.end() ? nullptr : &*it;
  };
  stableSortSafe(items, [&](const Value& x, const Value& y) {
    return desc ? numOrder(key(y), key(x)) < 0 : numOrder(key(x), key(y)) < 0;
  });
}

base::Status pushOp(Value& doc, const std::string& path, const Value& operand) {
  const Value* cur = getPath(doc, path);
  Value arr = Value::array();
  if (!noValue(cur)) {
    if (!cur->is_array()) return base::Failf("cannot $push to non-array field %s", path);
    arr = *cur;
  }
  auto each = operand.is_object() ? operand.find("$each") : operand.end();
  if (!operand.is_object() || each == operand.end()) {
    arr.push_back(cloneVal(operand));
    setPath(doc, path, std::move(arr));
    return {};
  }
  if (!each->is_array()) return base::Failf("$each requires an array");
  auto& items = arr.get_ref<Value::array_t&>();
  int64_t len = static_cast<int64_t>(items.size());
  int64_t pos = len;
  if (auto p = operand.find("$position"); p != operand.end()) {
    int64_t want;
    // A negative position counts from the end, as in the query languages
    // this one follows: -1 inserts before the last element.
    if (integral(*p, &want)) pos = want >= 0 ? std::min(want, len) : std::max<int64_t>(0, len + want);
  }
  std::vector<Value> added;
  added.reserve(each->size());
  for (const auto& e : *each) added.push_back(cloneVal(e));
  items.insert(items.begin() + pos, std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  if (auto s = operand.find("$sort"); s != operand.end()) sortArr(arr, *s);
  if (auto sl = operand.find("$slice"); sl != operand.end()) {
    int64_t s;
    if (integral(*sl, &s)) {
      int64_t n = static_cast<int64_t>(items.size());
      if (s < 0 && -s < n) items.erase(items.begin(), items.begin() + (n + s));
      else if (s >= 0 && s <= n) items.erase(items.begin() + s, items.end());
    }
  }
  setPath(doc, path, std::move(arr));
  return {};
}

base::Status addToSetOp(Value& doc, const std::string& path, const Value& operand) {
  const Value* cur = getPath(doc, path);
  Value arr = Value::array();
  if (!noValue(cur)) {
    if (!cur->is_array()) return base::Failf("cannot $addToSet on non-array field %s", path);
    arr = *cur;
  }
  std::vector<const Value*> candidates;
  auto each = operand.is_object() ? operand.find("$each") : operand.end();
  if (operand.is_object() && each != operand.end() && each->is_array()) {
    for (const auto& e : *each) candidates.push_back(&e);
  } else {
    candidates.push_back(&operand);
  }
  // One encoding per value: the texts of the elements held so far.
  std::unordered_set<std::string> held;
  for (const auto& e : arr) held.insert(canonOf(e));
  for (const Value* c : candidates) {
    Value copy = cloneVal(*c);
    if (held.insert(canonOf(copy)).second) arr.push_back(std::move(copy));
  }
  setPath(doc, path, std::move(arr));
  return {};
}

// `$inc` and `$mul` write a number that must still have a JSON form.
base::Status arith(Value& doc, const std::string& op, const std::string& path, const Value& operand) {
  auto cur = asNumber(getPath(doc, path), op);
  if (!cur) return base::Fail(cur.error());
  const double by = operand.get<double>();
  double r = op == "$inc" ? *cur + by : *cur * by;
  if (!std::isfinite(r)) return base::Failf("%s of %s gives %v, which is not a finite number", op, path, r);
  setPath(doc, path, Value(r));
  return {};
}

bool isIDPath(std::string_view path) { return path == "_id" || path.starts_with("_id."); }

base::Status applyOne(Value& doc, const std::string& op, const std::string& path, const Value& operand) {
  // Setting _id to the value it holds changes nothing; any other write to
  // it would be undone in silence at the end.
  if (op != "$setOnInsert" && isIDPath(path)) {
    const Value* cur = getPath(doc, path);
    if (op != "$set" || !deepEqualJSON(cur ? *cur : nullValue(), operand))
      return base::Failf("%s of %s: a document's _id never changes", op, path);
    return {};
  }
  if (op == "$set") {
    setPath(doc, path, cloneVal(operand));
  } else if (op == "$unset") {
    unsetPath(doc, path);
  } else if (op == "$inc" || op == "$mul") {
    return arith(doc, op, path, operand);
  } else if (op == "$min" || op == "$max") {
    const Value* cur = getPath(doc, path);
    int c = noValue(cur) ? 0 : numOrder(&operand, cur);
    if (noValue(cur) || (op == "$min" ? c < 0 : c > 0)) setPath(doc, path, cloneVal(operand));
  } else if (op == "$rename") {
    // A new path that is not a string is refused rather than read as the
    // empty member name, which would hide the value under "".
    if (!operand.is_string()) return base::Failf("$rename of %s needs a string for the new path", path);
    const Value* cur = getPath(doc, path);
    if (noValue(cur)) return {};
    Value moved = *cur;
    unsetPath(doc, path);
    setPath(doc, operand.get_ref<const std::string&>(), std::move(moved));
  } else if (op == "$push") {
    return pushOp(doc, path, operand);
  } else if (op == "$addToSet") {
    return addToSetOp(doc, path, operand);
  } else if (op == "$pop") {
    const Value* cur = getPath(doc, path);
    if (cur == nullptr || !cur->is_array() || cur->empty()) return {};
    Value arr = *cur;
    const bool first = operand.get<double>() < 0;
    auto& items = arr.get_ref<Value::array_t&>();
    items.erase(first ? items.begin() : items.end() - 1);
    setPath(doc, path, std::move(arr));
  } else if (op == "$pull") {
    const Value* cur = getPath(doc, path);
    if (cur == nullptr || !cur->is_array()) return {};
    Value kept = Value::array();
    for (const auto& e : *cur)
      if (!elemMatchesCond(&e, operand)) kept.push_back(e);
    setPath(doc, path, std::move(kept));
  } else if (op == "$currentDate") {
    setPath(doc, path, currentDateVal(operand));
  }
  // $setOnInsert acts only when an upsert builds its document.
  return {};
}

bool knownOperator(const std::string& op) {
  static const char* const kOps[] = {"$addToSet", "$currentDate", "$inc",  "$max",  "$min",         "$mul",  "$pop",
                                     "$pull",     "$push",        "$rename", "$set", "$setOnInsert", "$unset"};
  return std::any_of(std::begin(kOps), std::end(kOps), [&](const char* k) { return op == k; });
}

bool operatorMode(const Value& update) {
  if (!update.is_object()) return false;
  for (const auto& [k, _] : update.items())
    if (!k.empty() && k[0] == '$') return true;
  return false;
}

// ------------------------------------------------------ update checks
//
// An update is checked whole before it touches any document: an argument
// of the wrong kind used to be taken in some silent way (a literal
// {"$each": {}} pushed, a field named "" or "$a" created, $pop 2 read as 1,
// the empty update replacing every document by its bare id), which stored
// what nobody asked for.

// A NUL cuts the statement text the DuckDB program reads, so no filter can
// name a field that holds one.
base::Unexpected nulInName(std::string_view op) {
  return base::Failf("%s: a field name cannot hold a NUL character", op);
}

base::Status checkPath(std::string_view op, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return nulInName(op);
  for (const auto& part : splitPath(path)) {
    if (part.empty()) return base::Failf("%s: path %q needs a name in every part", op, path);
    if (part[0] == '$') return base::Failf("%s: path %q has a part beginning with \"$\", which no field may", op, path);
  }
  return {};
}

bool isModifier(std::string_view k) { return !k.empty() && k[0] == '$'; }

// A value an update stores: no member name of it, at any depth, may begin
// with "$" (it would be read back as an operator, and {"$set": {"y":
// {"$inc": 1}}} is a mistake, not data) or hold a NUL.
base::Status checkStored(std::string_view op, std::string_view path, const Value& v) {
  if (v.is_array()) {
    for (const auto& e : v)
      if (auto st = checkStored(op, path, e); !st) return st;
  } else if (v.is_object()) {
    for (const auto& [k, e] : v.items()) {
      if (k.find('\0') != std::string::npos) return nulInName(op);
      if (isModifier(k))
        return base::Failf("%s of %s: field name %q begins with \"$\", which no stored field may", op, path, k);
      if (auto st = checkStored(op, path, e); !st) return st;
    }
  }
  return {};
}

// A $sort modifier: 1 or -1 for the elements themselves, or {field: 1 or
// -1} for object elements by one field.
bool sortDirection(const Value& v) { return v.is_number() && (v.get<double>() == 1 || v.get<double>() == -1); }
bool sortSpecOK(const Value& v) {
  if (sortDirection(v)) return true;
  return v.is_object() && v.size() == 1 && !v.begin().key().empty() && sortDirection(v.begin().value());
}

// $push and $addToSet: a value, or {"$each": [...]} with the modifiers the
// operator knows. An object naming "$" words without $each is no value to
// store: it is a modifier list missing its list.
base::Status checkEach(const std::string& op, const std::string& path, const Value& operand) {
  if (!operand.is_object()) return checkStored(op, path, operand);
  bool anyModifier = false;
  for (const auto& [k, _] : operand.items()) anyModifier = anyModifier || isModifier(k);
  if (!anyModifier) return checkStored(op, path, operand);
  auto each = operand.find("$each");
  if (each == operand.end()) return base::Failf("%s of %s: modifiers need $each beside them", op, path);
  if (!each->is_array()) return base::Failf("$each requires an array");
  if (auto st = checkStored(op, path, *each); !st) return st;
  for (const auto& [k, v] : operand.items()) {
    if (k == "$each") continue;
    const bool known = op == "$push" && (k == "$position" || k == "$slice" || k == "$sort");
    if (!known) return base::Failf("%s of %s: unknown modifier %q", op, path, k);
    // A modifier of the wrong kind used to be dropped in silence, keeping
    // what the caller asked to cut, place or order.
    int64_t n;
    if (k == "$slice" && !integral(v, &n)) return base::Failf("%s of %s: $slice needs a whole number", op, path);
    if (k == "$position" && !integral(v, &n)) return base::Failf("%s of %s: $position needs a whole number", op, path);
    if (k == "$sort" && !sortSpecOK(v))
      return base::Failf("%s of %s: $sort needs 1, -1 or {field: 1 or -1}", op, path);
  }
  return {};
}

// A $pull condition: a value, an object of operators, or an object of
// field conditions; never both kinds of name, never an unknown operator.
base::Status checkPullCond(const std::string& path, const Value& cond) {
  if (!cond.is_object()) return {};
  bool ops = false, fields = false;
  for (const auto& [k, _] : cond.items()) (isModifier(k) ? ops : fields) = true;
  if (ops && fields) return base::Failf("$pull of %s: a condition mixes operators and field names", path);
  for (const auto& [name, v] : cond.items()) {
    if (!ops) {
      if (name.find('\0') != std::string::npos) return nulInName("$pull");
      if (auto st = checkPullCond(path, v); !st) return st;
      continue;
    }
    // A plain name, not the binding: clang 14 cannot capture a binding.
    const std::string& k = name;
    static const char* const kPullOps[] = {"$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$in", "$nin"};
    if (std::none_of(std::begin(kPullOps), std::end(kPullOps), [&](const char* o) { return k == o; }))
      return base::Failf("$pull of %s: unsupported operator %q", path, k);
    if ((k == "$in" || k == "$nin") && !v.is_array()) return base::Failf("$pull of %s: %s needs an array", path, k);
    // The order operators compare numbers or texts; anything else has no
    // order and would be read as one by its text.
    if ((k == "$gt" || k == "$gte" || k == "$lt" || k == "$lte") && !v.is_number() && !v.is_string())
      return base::Failf("$pull of %s: %s needs a number or a text", path, k);
  }
  return {};
}

base::Status checkOperand(const std::string& op, const std::string& path, const Value& operand) {
  if (auto st = checkPath(op, path); !st) return st;
  if (op == "$set" || op == "$setOnInsert" || op == "$min" || op == "$max")
    if (auto st = checkStored(op, path, operand); !st) return st;
  if (op == "$setOnInsert") return {};
  if (isIDPath(path) && (op == "$rename" || op == "$unset"))
    return base::Failf("%s of %s: a document's _id is never renamed or removed", op, path);
  if (isIDPath(path) && op != "$set") return base::Failf("%s of %s: a document's _id never changes", op, path);
  if (op == "$inc" || op == "$mul") {
    double d;
    if (!finiteNumber(operand, &d)) return base::Failf("%s of %s needs a number", op, path);
  } else if (op == "$rename") {
    if (!operand.is_string()) return base::Failf("$rename of %s needs a string for the new path", path);
    const std::string& to = operand.get_ref<const std::string&>();
    if (auto st = checkPath(op, to); !st) return st;
    if (isIDPath(to)) return base::Failf("$rename of %s: a document's _id is never renamed or removed", path);
    if (to == path) return base::Failf("$rename of %s needs a new path", path);
  } else if (op == "$pop") {
    if (!operand.is_number() || (operand.get<double>() != 1 && operand.get<double>() != -1))
      return base::Failf("$pop of %s needs 1 (the last element) or -1 (the first)", path);
  } else if (op == "$push" || op == "$addToSet") {
    return checkEach(op, path, operand);
  } else if (op == "$pull") {
    return checkPullCond(path, operand);
  } else if (op == "$currentDate") {
    const bool ok = (operand.is_boolean() && operand.get<bool>()) ||
                    (operand.is_object() && operand.size() == 1 && operand.contains("$type") &&
                     operand["$type"].is_string() &&
                     (operand["$type"] == "date" || operand["$type"] == "timestamp"));
    if (!ok) return base::Failf("$currentDate of %s needs true or {\"$type\": \"date\" or \"timestamp\"}", path);
  }
  return {};
}

base::Status checkUpdate(const Value& update) {
  if (!update.is_object()) return base::Failf("update must be an object, not %s", jsonText(update));
  if (nestsDeeper(update, kMaxUpdateDepth)) return base::Failf("update nests deeper than %d levels", kMaxUpdateDepth);
  if (update.empty())
    return base::Failf("update is empty: give operators such as $set, or a whole replacement document");
  if (!operatorMode(update)) return checkStored("replacement", "the document", update);
  for (const auto& [op, arg] : update.items()) {
    if (!arg.is_object()) return base::Failf("%s requires an object argument", op);
    if (!knownOperator(op)) return base::Failf("unsupported update operator %s", op);
    for (const auto& [path, operand] : arg.items())
      if (auto st = checkOperand(op, path, operand); !st) return st;
  }
  return {};
}

Value idOf(const Value& doc) {
  auto it = doc.find("_id");
  return it == doc.end() ? Value() : cloneVal(*it);
}

}  // namespace

bool deepEqualJSON(const Value& a, const Value& b) { return canonOf(a) == canonOf(b); }

base::Status CheckUpdate(const Value& update) { return checkUpdate(update); }

base::Result<Value> ApplyUpdate(const Value& doc, const Value& update) {
  if (!doc.is_object()) return base::Failf("document must be an object, not %s", jsonText(doc));
  if (auto st = checkUpdate(update); !st) return base::Fail(st.error());
  if (!operatorMode(update)) {
    Value out = cloneVal(update);
    out["_id"] = idOf(doc);
    return out;
  }
  Value work = cloneVal(doc);
  // The object's members are already in ascending byte order of their names,
  // for the operators and for the paths inside each.
  for (const auto& [op, arg] : update.items())
    for (const auto& [path, operand] : arg.items())
      if (auto st = applyOne(work, op, path, operand); !st) return base::Fail(st.error());
  work["_id"] = idOf(doc);
  return work;
}

base::Result<Value> BuildUpsertDoc(const Value& filter, const Value& update, const std::function<std::string()>& genID) {
  if (!filter.is_null() && !filter.is_object()) return base::Failf("filter must be an object");
  if (auto st = checkUpdate(update); !st) return base::Fail(st.error());
  Value seed = Value::object();
  if (filter.is_object()) {
    for (const auto& [k, v] : filter.items()) {
      if (!k.empty() && k[0] == '$') continue;
      if (v.is_object()) {
        if (auto eq = v.find("$eq"); eq != v.end()) seed[k] = cloneVal(*eq);
      } else {
        seed[k] = cloneVal(v);
      }
    }
  }
  Value out;
  if (operatorMode(update)) {
    if (auto soi = update.find("$setOnInsert"); soi != update.end() && soi->is_object())
      for (const auto& [path, v] : soi->items()) setPath(seed, path, cloneVal(v));
    auto applied = ApplyUpdate(seed, update);
    if (!applied) return applied;
    out = std::move(*applied);
  } else {
    out = cloneVal(update);
  }
  auto id = out.find("_id");
  if (id == out.end() || id->is_null()) {
    auto sid = seed.find("_id");
    if (sid != seed.end() && !sid->is_null()) out["_id"] = *sid;
    else out["_id"] = genID ? genID() : std::string();
  }
  return out;
}

}  // namespace quorl::docquery
