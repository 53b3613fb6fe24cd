// The document routes: find, count, sample, put, update, delete, aggregate,
// compaction and indexes of the library's collections, each one POST with a
// JSON object body over the store's calls.
//
// A store failure is answered 200 {"error": text}: a client reads the body.
// Reads of a collection of which this node lacks members may be answered by
// another node through RemoteDocFind when the embedder lends it.
#include <cmath>
#include <cstdio>
#include <limits>

#include "engine/docagg/docagg.h"
#include "engine/docstore/docstore.h"
#include "engine/jsonkey/jsonkey.h"
#include "engine/lake/settings.h"
#include "engine/ui/internal.h"

namespace quorl::ui {

namespace b = quorl::base;
namespace ds = quorl::docstore;

// ------------------------------------------------------------ body fields

std::string StrField(const json::Value& body, std::string_view key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t IntField(const json::Value& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      return std::numeric_limits<int64_t>::max();
    return it->get<int64_t>();
  }
  const double d = std::trunc(it->get<double>());
  if (!(d > -9.2e18)) return std::numeric_limits<int64_t>::min();
  if (!(d < 9.2e18)) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(d);
}

bool BoolField(const json::Value& body, std::string_view key) {
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

json::Value ObjField(const json::Value& body, std::string_view key) {
  auto it = body.find(key);
  return it != body.end() && it->is_object() ? *it : json::Value();
}

json::Value ListText(const std::string& text) {
  auto v = json::Parse(text);
  return v && v->is_array() ? std::move(*v) : json::Value::array();
}

std::string FilterText(const json::Value& filter) {
  if (!filter.is_object()) return "{}";
  auto t = json::Write(filter);
  return t ? *t : "{}";
}

bool NeedsMembers(const b::Error& err) { return err.Message().find("needs every member local") != std::string::npos; }

// ---------------------------------------------------- the maintenance flag

MaintenanceTurn::MaintenanceTurn(Server& s) : s_(s) {
  int32_t idle = 0;
  held_ = s_.maintainBusy.compare_exchange_strong(idle, 1);
}

MaintenanceTurn::~MaintenanceTurn() {
  if (held_) s_.maintainBusy.store(0);
}

namespace {

// The filter of a route that writes or counts by it. Absent: every
// document. Present as anything but an object: a fault, because reading
// it as absent would turn a mistyped filter into "every document" (a
// delete of the whole collection).
json::Value filterOf(const json::Value& body) {
  auto it = body.find("filter");
  if (it == body.end()) return json::Value();
  if (!it->is_object()) throw Fault{400, "filter must be an object"};
  return *it;
}

// Each document text as a value; one that does not parse is null, or left
// out when `dropBad`.
json::Value docList(const std::vector<std::string>& texts, bool dropBad) {
  json::Value out = json::Value::array();
  for (const auto& t : texts) {
    auto v = json::Parse(t);
    if (v)
      out.push_back(std::move(*v));
    else if (!dropBad)
      out.push_back(nullptr);
  }
  return out;
}

std::string reservedText(const std::string& coll) { return b::Sprintf("%q is reserved", coll); }

}  // namespace

// ------------------------------------------------------------------ reads

void docFindRoute(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  const std::string coll = StrField(body, "collection");
  const json::Value filter = ObjField(body, "filter");
  const int64_t limit = IntField(body, "limit");
  auto found = ds::DocFind(*c.Srv.Repo, coll, filter, limit);
  if (found) return c.JSON(200, json::Value{{"documents", docList(*found, false)}});
  if (NeedsMembers(found.error()) && c.Srv.RemoteDocFind) {
    auto remote = c.Srv.RemoteDocFind(coll, FilterText(filter), limit, false);
    if (!remote) return c.Error(200, b::Sprintf("%v; remote: %v", found.error(), remote.error()));
    return c.JSON(200, json::Value{{"documents", ListText(remote->DocsJSON)}, {"answeredBy", remote->Node}});
  }
  c.Error(200, found.error().Message());
}

void docCountRoute(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  const std::string coll = StrField(body, "collection");
  const json::Value filter = filterOf(body);
  auto n = ds::DocCount(*c.Srv.Repo, coll, filter);
  if (n) return c.JSON(200, json::Value{{"count", *n}});
  if (NeedsMembers(n.error()) && c.Srv.RemoteDocFind) {
    auto remote = c.Srv.RemoteDocFind(coll, FilterText(filter), 0, true);
    if (remote) return c.JSON(200, json::Value{{"count", remote->Count}, {"answeredBy", remote->Node}});
  }
  c.Error(200, n.error().Message());
}

void docSampleRoute(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  int64_t limit = IntField(body, "limit");
  if (limit <= 0) limit = 200;
  ds::SampleDocs sample;
  auto st = ds::DocSampleLocal(*c.Srv.Repo, StrField(body, "collection"), limit, sample);
  if (!st) return c.Error(200, st.error().Message());
  c.JSON(200, json::Value{
                  {"documents", docList(sample.Docs, false)}, {"local", sample.Local}, {"members", sample.Total}});
}

void docAggregateRoute(Call& c) {
  const json::Value body = c.JSONBody();
  std::vector<nlohmann::json> stages;
  if (auto it = body.find("pipeline"); it != body.end() && it->is_array())
    for (const auto& st : *it)
      if (st.is_object()) stages.push_back(st);
  auto rows = docagg::DocAggregate(*c.Srv.Repo, StrField(body, "collection"), stages);
  if (!rows) return c.Error(200, rows.error().Message());
  c.JSON(200, json::Value{{"documents", docList(*rows, true)}});
}

// ----------------------------------------------------------------- writes

namespace {

bool jsonSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && jsonSpace(t[i])) ++i;
  return i;
}

std::string_view trimmed(std::string_view t) {
  while (!t.empty() && jsonSpace(t.back())) t.remove_suffix(1);
  return t;
}

// The put body's fields, the documents as their raw texts (views into the
// body): a put of many documents never builds them as values unless the
// store needs the decoded form.
struct PutRecord {
  std::string collection;
  std::vector<std::string_view> docs;
};

// Splits a body that is valid JSON (checked before) into the put record.
// A field of another JSON type reads as absent; the last of a repeated key
// counts. None when the body is not one object.
std::optional<PutRecord> splitPut(std::string_view t) {
  PutRecord rec;
  size_t i = skipSpace(t, 0);
  if (t.substr(i).starts_with("null")) return rec;
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  std::optional<std::vector<std::string_view>> documents;
  std::optional<std::string_view> document;
  i = skipSpace(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    const size_t keyEnd = jsonkey::SkipValue(t, i);
    std::string key(t.substr(i + 1, keyEnd - i - 2));
    if (key.find('\\') != std::string::npos) {
      auto k = json::Parse(t.substr(i, keyEnd - i));
      key = k && k->is_string() ? k->get<std::string>() : std::string();
    }
    i = skipSpace(t, keyEnd);
    if (i < t.size() && t[i] == ':') ++i;
    i = skipSpace(t, i);
    const size_t valEnd = jsonkey::SkipValue(t, i);
    const std::string_view val = trimmed(t.substr(i, valEnd - i));
    if (key == "collection") {
      auto s = json::Parse(val);
      rec.collection = s && s->is_string() ? s->get<std::string>() : std::string();
    } else if (key == "document") {
      document = val;
    } else if (key == "documents") {
      documents.reset();
      if (val.starts_with("[")) {
        documents.emplace();
        size_t j = skipSpace(val, 1);
        while (j < val.size() && val[j] != ']') {
          const size_t end = jsonkey::SkipValue(val, j);
          documents->push_back(trimmed(val.substr(j, end - j)));
          j = skipSpace(val, end);
          if (j < val.size() && val[j] == ',') j = skipSpace(val, j + 1);
        }
      }
    }
    i = skipSpace(t, valEnd);
    if (i < t.size() && t[i] == ',') i = skipSpace(t, i + 1);
  }
  if (documents)
    rec.docs = std::move(*documents);
  else if (document)
    rec.docs = {*document};
  return rec;
}

double msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

void docPutRoute(Call& c) {
  const auto began = std::chrono::steady_clock::now();
  bool cut = false;
  auto raw = c.Req.ReadBody(IngestLimit, cut);
  if (!raw) return c.Error(200, raw.error().Message());
  if (!raw->empty() && !IsJSONType(c.Req.Get("content-type")))
    throw Fault{415, "a JSON body needs Content-Type: application/json"};
  const std::string invalid = b::Sprintf("invalid JSON body (or larger than the %d-byte limit)", IngestLimit);
  PutRecord rec;
  if (!raw->empty()) {
    if (cut) return c.Error(200, invalid);
    // Too deep is refused outright: the store's walks of a document recurse.
    if (auto st = json::Check(*raw); !st)
      return b::Is(st.error(), json::ErrTooDeep) ? c.Error(400, b::Sprintf("invalid JSON body: %v", st.error()))
                                                 : c.Error(200, invalid);
    auto split = splitPut(*raw);
    if (!split) return c.Error(200, invalid);
    rec = std::move(*split);
  }
  if (lake::Start().putPhases) std::fprintf(stderr, "put-phases decode=%.2f ms\n", msSince(began));
  if (IsReserved(rec.collection)) return c.Error(200, reservedText(rec.collection));
  repo::Repo& r = *c.Srv.Repo;

  if (PutRaw() && (!c.Srv.SubsWant || !c.Srv.SubsWant(rec.collection))) {
    std::vector<std::string> texts(rec.docs.begin(), rec.docs.end());
    auto put = ds::DocPutRawTS(r, rec.collection, texts);
    if (put) return c.JSON(200, json::Value{{"ids", put->IDs}});
    if (!b::Is(put.error(), ds::ErrRawFallback)) return c.Error(200, put.error().Message());
  }

  // The decoded form. What is not an object is not written, and the reply
  // names its place so that a client sees what was left out.
  std::vector<nlohmann::json> objects;
  std::vector<int64_t> skipped;
  for (size_t i = 0; i < rec.docs.size(); ++i) {
    auto v = json::Parse(rec.docs[i]);
    if (v && v->is_object())
      objects.push_back(std::move(*v));
    else
      skipped.push_back(static_cast<int64_t>(i));
  }
  const bool publish = c.Srv.Publish && !objects.empty();
  std::vector<std::string> texts;
  if (c.Srv.Publish) {
    for (const auto& o : objects) texts.push_back(json::Write(o).value_or("{}"));
    c.Srv.Publish(rec.collection, texts, false);
  }
  auto put = ds::DocPutTS(r, rec.collection, publish ? objects : std::move(objects));
  if (!put) return c.Error(200, put.error().Message());
  json::Value reply{{"ids", put->IDs}};
  if (!skipped.empty()) reply["skipped"] = skipped;
  c.JSON(200, reply);

  // The subscription feed hears of the write after the client did.
  if (!publish) return;
  texts.clear();
  for (size_t i = 0; i < objects.size(); ++i) {
    json::Value copy = objects[i];
    if (i < put->IDs.size()) copy["_id"] = put->IDs[i];
    copy["_ts"] = put->Ts;
    texts.push_back(json::Write(copy).value_or("{}"));
  }
  c.Srv.Publish(rec.collection, texts, true);
}

void docUpdateRoute(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  const std::string coll = StrField(body, "collection");
  if (IsReserved(coll)) return c.Error(200, reservedText(coll));
  const json::Value filter = filterOf(body);
  const json::Value update = ObjField(body, "update");
  if (!update.is_object()) return c.Error(200, "update document required");
  auto res =
      ds::DocUpdate(*c.Srv.Repo, coll, filter, update, BoolField(body, "multi"), BoolField(body, "upsert"));
  if (!res) return c.Error(200, res.error().Message());
  c.JSON(200, json::Value{{"matched", res->Matched},
                          {"modified", res->Modified},
                          {"upsertedId", res->UpsertedID.empty() ? json::Value() : json::Value(res->UpsertedID)}});
}

void docDeleteRoute(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  const std::string coll = StrField(body, "collection");
  if (IsReserved(coll)) return c.Error(200, reservedText(coll));
  auto n = ds::DocDelete(*c.Srv.Repo, coll, filterOf(body));
  if (!n) return c.Error(200, n.error().Message());
  c.JSON(200, json::Value{{"deleted", *n}});
}

void docCompactRoute(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  const std::string coll = StrField(body, "collection");
  if (coll.empty() || IsReserved(coll)) return c.Error(400, "collection required (and not reserved)");
  std::optional<b::Result<ds::MaintenanceResult>> res;
  {
    // Given back before the reply: a client that starts the next
    // maintenance on hearing of this one is not refused.
    MaintenanceTurn turn(c.Srv);
    if (!turn.Held()) return c.Error(200, MaintenanceBusy);
    res = ds::CompactCollectionPrune(*c.Srv.Repo, coll);
  }
  if (!*res) return c.Error(200, res->error().Message());
  c.JSON(200, json::Value{{"folded", (*res)->Folded}, {"pruned", (*res)->Pruned}});
}

// ---------------------------------------------------------------- indexes

namespace {

json::Value specList(const std::vector<ds::IndexSpec>& specs) {
  json::Value out = json::Value::array();
  for (const auto& s : specs) out.push_back(json::Raw(ds::indexSpecJSON(s)));
  return out;
}

}  // namespace

void docCreateIndexesRoute(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  const std::string coll = StrField(body, "collection");
  std::vector<ds::IndexSpec> specs;
  if (auto it = body.find("indexes"); it != body.end() && it->is_array()) {
    auto parsed = ds::ParseIndexSpecs(json::Write(*it).value_or("[]"));
    if (parsed) specs = std::move(*parsed);
  }
  if (specs.empty())
    return c.Error(200,
                   "createIndexes needs \"indexes\": a list of {key, name?, unique?, partialFilterExpression?, "
                   "expireAfterSeconds?, weights?}");
  auto made = ds::DocCreateIndexes(*c.Srv.Repo, coll, std::move(specs));
  if (!made) return c.Error(200, made.error().Message());
  auto listing = ds::DocIndexes(*c.Srv.Repo, coll);
  c.JSON(200, json::Value{{"ok", 1}, {"indexes", specList(*made)}, {"pendingRewrite", listing && listing->Pending}});
}

void docListIndexesRoute(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  auto listing = ds::DocIndexes(*c.Srv.Repo, StrField(body, "collection"));
  if (!listing) return c.Error(200, listing.error().Message());
  c.JSON(200, json::Raw(ds::indexListingJSON(*listing)));
}

void docDropIndexRoute(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  std::string name = StrField(body, "index");
  if (name.empty()) name = StrField(body, "name");
  auto rest = ds::DocDropIndex(*c.Srv.Repo, StrField(body, "collection"), name);
  if (!rest) return c.Error(200, rest.error().Message());
  c.JSON(200, json::Value{{"ok", 1}, {"indexes", specList(*rest)}});
}

}  // namespace quorl::ui
