// Document puts: decoded documents (ids, counter deltas, field times,
// canonical text), raw texts written as they came, and prepared batches
// committed by the caller.
#include <cmath>
#include <cstdio>

#include "engine/docstore/internal.h"
#include "engine/json/json.h"
#include "engine/jsonkey/jsonkey.h"
#include "engine/lake/settings.h"

namespace quorl::docstore {

namespace b = quorl::base;
using nlohmann::json;
namespace qjson = quorl::json;

const b::Error ErrRawFallback = b::Error::New("raw put: needs the map path");

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Integers beyond 2^53 are not all doubles: they are stored as the double
// they read as, like every other number of a document.
constexpr double kExactInt = 9007199254740992.0;

void asDoubles(json& v) {
  switch (v.type()) {
    case json::value_t::object:
    case json::value_t::array:
      for (auto& e : v) asDoubles(e);
      break;
    case json::value_t::number_integer:
      if (std::fabs(static_cast<double>(v.get<int64_t>())) > kExactInt) v = static_cast<double>(v.get<int64_t>());
      break;
    case json::value_t::number_unsigned:
      if (static_cast<double>(v.get<uint64_t>()) > kExactInt) v = static_cast<double>(v.get<uint64_t>());
      break;
    default:
      break;
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A NUL cuts the statement text the DuckDB program reads: no filter could
// name such a field or id, so the document could never be found or
// deleted. The batch's depth is bounded before this walk.
bool nulInNames(const json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it.key().find('\0') != std::string::npos || nulInNames(it.value())) return true;
  } else if (v.is_array()) {
    for (const auto& e : v)
      if (nulInNames(e)) return true;
  }
  return false;
}

struct Built {
  std::vector<DeltaRow> rows;
  std::vector<std::string> ids;
};

// One row per document: id, "_id" set on a copy, counters taken out,
// field times; nothing of the caller's is changed.
b::Result<Built> buildRows(std::vector<json>& docs, int64_t ts, bool fieldMerge,
                           const std::vector<std::string>& counters) {
  Built out;
  out.rows.reserve(docs.size());
  out.ids.reserve(docs.size());
  for (auto& d : docs) {
    if (!d.is_object()) return b::Failf("a document must be a JSON object, not %s", std::string(d.type_name()));
    if (nulInNames(d)) return b::Failf("document %d: a field name cannot hold a NUL character", out.ids.size());
    const std::string id = docIDOf(d);
    if (id.find('\0') != std::string::npos) return b::Failf("document %d: _id cannot hold a NUL character", out.ids.size());
    json copy = std::move(d);  // the batch was passed by value: this is our own copy
    copy["_id"] = id;
    DeltaRow row{id, ts, false, "", "", ""};
    if (!counters.empty()) {
      json cd = json::object();
      for (const auto& f : counters) {
        auto it = copy.find(f);
        if (it == copy.end()) continue;
        if (!it->is_number() || !std::isfinite(it->get<double>()))
          return b::Failf("counter field %q needs a finite numeric value", f);
        cd[f] = *it;
        copy.erase(it);
      }
      if (!cd.empty()) cd["~n"] = b::RandomHex(6);
      auto text = qjson::Write(cd);
      if (!text) return b::Fail(text.error());
      row.Cd = std::move(*text);
    }
    auto text = docText(copy);
    if (!text) return b::Fail(text.error());
    row.Doc = std::move(*text);
    if (fieldMerge) {
      json fv = json::object();
      for (auto it = copy.begin(); it != copy.end(); ++it) fv[it.key()] = ts;
      auto ft = qjson::Write(fv);
      if (!ft) return b::Fail(ft.error());
      row.Fv = std::move(*ft);
    }
    out.ids.push_back(id);
    out.rows.push_back(std::move(row));
  }
  return out;
}

// Commits the rows and fills the hot cache with what was written.
b::Result<repo::TableResult> appendAndFill(repo::Repo& r, std::string_view coll, std::vector<DeltaRow> rows,
                                           double* appendMs = nullptr, double* fillMs = nullptr) {
  std::vector<HotPair> written;
  const auto t0 = Clock::now();
  auto res = appendDeltaSeen(r, coll, std::move(rows), &written);
  if (appendMs) *appendMs = msSince(t0);
  if (!res) return res;
  const auto t1 = Clock::now();
  if (!written.empty()) hotFill(r, coll, collectionSigAt(r, coll, res->Hash), std::move(written));
  if (fillMs) *fillMs = msSince(t1);
  return res;
}

}  // namespace

// Both walks keep their own stack: they run before anything else looks at
// the value, and a value nested 200,000 deep must not end the process.
bool nestsDeeper(const json& v, int limit) {
  struct Frame {
    const json* v;
    int depth;
  };
  std::vector<Frame> stack{{&v, 0}};
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    if (!f.v->is_structured()) continue;
    if (f.depth + 1 > limit) return true;
    for (const auto& e : *f.v) stack.push_back({&e, f.depth + 1});
  }
  return false;
}

bool textNestsDeeper(std::string_view text, int limit) {
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

b::Status checkDocDepth(const json& doc) {
  if (nestsDeeper(doc, docquery::kMaxFilterDepth))
    return b::Failf("document nests deeper than %d levels", docquery::kMaxFilterDepth);
  return b::Ok();
}

namespace {

b::Status checkBatchDepth(const std::vector<json>& docs) {
  for (const auto& d : docs)
    if (auto st = checkDocDepth(d); !st) return st;
  return b::Ok();
}

}  // namespace

void compactInto(std::string& out, std::string_view text) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const size_t start = i;
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      out.append(text.substr(start, i - start + 1));
      continue;
    }
    if (!isSpace(c)) out += c;
  }
}

b::Result<std::string> docText(const json& v) {
  json c = v;
  asDoubles(c);
  return qjson::Write(c);
}

std::string docIDOf(const json& doc) {
  if (doc.is_object()) {
    auto it = doc.find("_id");
    if (it != doc.end() && !it->is_null()) return docquery::jsString(*it);
  }
  return b::RandomHex(12);
}

std::optional<RawDoc> rawDocLine(std::string& buf, std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  if (text.size() < 2 || text.front() != '{') return std::nullopt;
  if (!quorl::json::Check(text)) return std::nullopt;
  compactInto(buf, text);
  const jsonkey::TopLevel id = jsonkey::TopLevelValue(buf, "_id");
  if (id.Count == 0) {
    std::string made = b::RandomHex(12);
    std::string doc = "{\"_id\":\"" + made + "\"";
    if (buf != "{}") doc += ",";
    doc.append(buf, 1, std::string::npos);
    buf = std::move(doc);
    return RawDoc{buf, std::move(made)};
  }
  auto s = jsonkey::StringValue(buf, "_id");
  if (!s) return std::nullopt;
  return RawDoc{buf, std::move(*s)};
}

b::Result<PutResult> DocPutTS(repo::Repo& r, std::string_view coll, std::vector<json> docs) {
  const auto start = Clock::now();
  if (auto st = checkBatchDepth(docs); !st) return b::Fail(st.error());
  if (auto st = assertWritable(r, coll); !st) return b::Fail(st.error());
  if (auto unique = policyStrings(r, coll, "unique"); !unique.empty())
    if (auto st = enforceUnique(r, coll, docs, unique); !st) return b::Fail(st.error());
  const bool fieldMerge = policyString(r, coll, "merge") == "field";
  const std::vector<std::string> counters = policyStrings(r, coll, "counters");

  const int64_t ts = b::NowMillis();
  const auto stamped = Clock::now();
  auto built = buildRows(docs, ts, fieldMerge, counters);
  if (!built) return b::Fail(built.error());
  if (lake::Start().putPhases)
    std::fprintf(stderr, "put-phases preflight=%.2f build=%.2f ms\n",
                 std::chrono::duration<double, std::milli>(stamped - start).count(), msSince(stamped));
  auto res = appendAndFill(r, coll, std::move(built->rows));
  if (!res) return b::Fail(res.error());
  return PutResult{std::move(built->ids), ts};
}

b::Result<std::vector<std::string>> DocPut(repo::Repo& r, std::string_view coll, std::vector<json> docs) {
  auto res = DocPutTS(r, coll, std::move(docs));
  if (!res) return b::Fail(res.error());
  return std::move(res->IDs);
}

b::Result<PutResult> DocPutRawTS(repo::Repo& r, std::string_view coll, const std::vector<std::string>& texts) {
  const auto start = Clock::now();
  if (auto st = assertWritable(r, coll); !st) return b::Fail(st.error());
  if (!policyStrings(r, coll, "unique").empty() || policyString(r, coll, "merge") == "field" ||
      !policyStrings(r, coll, "counters").empty())
    return b::Fail(ErrRawFallback);
  const int64_t ts = b::NowMillis();
  const bool phases = lake::Start().putPhases;
  if (phases) std::fprintf(stderr, "put-phases raw-preflight=%.2f ms\n", msSince(start));

  const auto t0 = Clock::now();
  PutResult out;
  out.Ts = ts;
  std::vector<DeltaRow> rows;
  rows.reserve(texts.size());
  out.IDs.reserve(texts.size());
  std::string buf;
  for (const auto& t : texts) {
    if (textNestsDeeper(t, docquery::kMaxFilterDepth))
      return b::Failf("document nests deeper than %d levels", docquery::kMaxFilterDepth);
    // An escaped NUL is refused, in its own words, on the map path.
    if (t.find("\\u0000") != std::string::npos) return b::Fail(ErrRawFallback);
    auto line = rawDocLine(buf, t);
    if (!line) return b::Fail(ErrRawFallback);
    out.IDs.push_back(line->ID);
    rows.push_back(DeltaRow{std::move(line->ID), ts, false, std::string(line->Doc), "", ""});
  }
  const double build = msSince(t0);
  double appendMs = 0, fillMs = 0;
  auto res = appendAndFill(r, coll, std::move(rows), &appendMs, &fillMs);
  if (!res) return b::Fail(res.error());
  if (phases)
    std::fprintf(stderr, "put-phases raw-build=%.2f append=%.2f hotfill=%.2f ms\n", build, appendMs, fillMs);
  return out;
}

b::Result<PreparedDocs> PrepareDocs(repo::Repo& r, std::string_view coll, std::vector<json> docs, int64_t tsMs) {
  if (auto st = checkBatchDepth(docs); !st) return b::Fail(st.error());
  const int64_t ts = tsMs != 0 ? tsMs : b::NowMillis();
  auto built = buildRows(docs, ts, false, {});
  if (!built) return b::Fail(built.error());
  auto entry = prepareDelta(r, coll, std::move(built->rows));
  if (!entry) return b::Fail(entry.error());
  return PreparedDocs{std::move(*entry), std::move(built->ids)};
}

}  // namespace quorl::docstore
