// The document routes: find, count, sample, put, update, delete, aggregate,
// compaction and indexes of the library's collections, each one POST with a
// JSON object body over the store's calls.
//
// A body that cannot be read is refused (413 over the cap, 400 when it is
// not one JSON object in UTF-8), never read as an empty request: a find of
// a cut $in list answered {"count":0}, a delete {"deleted":0}. A refusal of
// the store is answered 400 {"error": text}, a read of a collection whose
// members are held elsewhere 409. Such reads may be answered by another
// node through RemoteDocFind when the embedder lends it.
#include <cmath>
#include <cstdio>
#include <limits>

#include "engine/docagg/docagg.h"
#include "engine/decisions/decisions.h"
#include "engine/docstore/docstore.h"
#include "engine/jsonkey/jsonkey.h"
#include "engine/lake/settings.h"
#include "engine/lake/tables.h"
#include "engine/pipespec/pipespec.h"
#include "engine/ui/data/data.h"
#include "engine/ui/peers/peers.h"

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

bool NeedsMembers(const b::Error& err) { return b::Is(err, ds::ErrMembersNotLocal); }

json::Value DocBody(Call& c, int64_t limit) {
  // Read whatever its type (413 past the cap, declared or not), then held
  // to the rule JSONBody keeps: a page on another site can post text/plain
  // without asking first.
  std::string text = c.RawBody(limit);
  if (!text.empty() && !IsJSONType(c.Req.Get("content-type")))
    throw Fault{415, "a JSON body needs Content-Type: application/json"};
  auto v = DecodeJSONBody(text, limit);
  if (!v) throw Fault{400, v.error().Message()};
  return std::move(*v);
}

void StoreError(Call& c, const b::Error& err) { c.Error(NeedsMembers(err) ? 409 : 400, err.Message()); }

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

}  // namespace

// ------------------------------------------------------ reserved collections
//
// A reserved collection holds what its owner reads back, so a generic write
// reaches it only through that owner's own checks: a put into "pipelines"
// is a pipeline spec saved as the pipeline store saves it, into
// "_quorl_decisions" a decision specification stored by the decisions, into
// "_quorl_libraries" a record as the libraries panel builds it. These
// owners change a document by a put of the whole of it, so an update by
// operators is refused; a spec or record may be deleted, a decision not
// (its examples and heads would stay behind). Every other reserved
// collection takes no outside write at all.

namespace {

// A document an owner takes whole is at most this long: owners read their
// documents in one piece, and nothing they hold comes near it.
constexpr size_t kOwnedDocMax = size_t{1} << 20;

// Checks every document, then stores them; the stored ids. Nothing is
// stored when a document is refused.
using ownerPut = b::Result<std::vector<std::string>> (*)(Server&, const std::vector<nlohmann::json>&);

struct ownedWrites {
  std::string_view coll;
  ownerPut put;
  bool deletes;
  bool listed;             // shown beside a person's own collections
  std::string_view shape;  // what a put there must be, for the refusal of an update
};

// The keys of a document outside `allowed`: the first, or empty.
std::string strayKey(const nlohmann::json& doc, std::initializer_list<std::string_view> allowed) {
  for (const auto& [k, v] : doc.items())
    if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) return k;
  return {};
}

b::Unexpected docFault(size_t i, const b::Error& e) { return b::Failf("document %d: %w", i, e); }

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : "; ") + t;
  return out;
}

b::Result<std::vector<std::string>> putPipelines(Server& s, const std::vector<nlohmann::json>& docs) {
  std::vector<pipespec::Spec> specs;
  for (size_t i = 0; i < docs.size(); ++i) {
    const nlohmann::json& d = docs[i];
    if (auto k = strayKey(d, {"_id", "kind", "spec", "ts"}); !k.empty())
      return docFault(i, b::Errorf("%q is not a key of a pipeline spec document", k));
    auto kind = d.find("kind");
    if (kind == d.end() || *kind != "pipeline-spec")
      return docFault(i, b::Errorf("kind must be \"pipeline-spec\""));
    auto spec = d.find("spec");
    if (spec == d.end() || !spec->is_object())
      return docFault(i, b::Errorf("spec must be an object"));
    auto decoded = pipespec::Decode(json::Write(*spec).value_or(""));
    if (!decoded) return docFault(i, b::Errorf("spec: %v", decoded.error()));
    auto id = d.find("_id");
    if (id != d.end() && (!id->is_string() || id->get<std::string>() != decoded->Name))
      return docFault(i, b::Errorf("_id must be the pipeline's name %q", decoded->Name));
    const pipespec::Result v = pipespec::Validate(*decoded);
    if (!v.OK)
      return docFault(i, b::Errorf("pipeline %q: %v: %s", decoded->Name, pipespec::ErrNotSaved, joined(v.Errors)));
    specs.push_back(std::move(*decoded));
  }
  std::vector<std::string> ids;
  for (size_t i = 0; i < specs.size(); ++i) {
    const pipespec::SaveResult saved = pipespec::Save(*s.Repo, specs[i]);
    if (saved.Err) {
      const std::string why = saved.OK ? saved.Err.Message() : b::Sprintf("%v: %s", saved.Err, joined(saved.Errors));
      return b::Failf("document %d: pipeline %q: %s", i, specs[i].Name, why);
    }
    ids.push_back(specs[i].Name);
  }
  return ids;
}

b::Result<std::vector<std::string>> putDecisions(Server& s, const std::vector<nlohmann::json>& docs) {
  std::vector<decisions::Spec> specs;
  for (size_t i = 0; i < docs.size(); ++i) {
    auto spec = decisions::ParseSpec(json::Write(docs[i]).value_or(""));
    if (!spec) return docFault(i, spec.error());
    if (auto st = spec->Validate(); !st) return docFault(i, st.error());
    specs.push_back(std::move(*spec));
  }
  std::vector<std::string> ids;
  for (size_t i = 0; i < specs.size(); ++i) {
    if (auto st = decisions::Put(*s.Repo, specs[i]); !st) return docFault(i, st.error());
    ids.push_back(specs[i].ID);
  }
  return ids;
}

b::Result<std::vector<std::string>> putLibraries(Server& s, const std::vector<nlohmann::json>& docs) {
  std::vector<nlohmann::json> recs;
  std::vector<std::string> ids;
  for (size_t i = 0; i < docs.size(); ++i) {
    const nlohmann::json& d = docs[i];
    // What the panel lists comes back as it was listed; the node and time
    // of the addition are this put's own.
    if (auto k = strayKey(d, {"_id", "library", "address", "link", "note", "node_id", "added_by", "added_at"});
        !k.empty())
      return docFault(i, b::Errorf("%q is not a key of a library record", k));
    auto rec = LibraryRecord(s, d);
    if (!rec) return docFault(i, rec.error());
    const std::string id = (*rec)["_id"].get<std::string>();
    if (auto given = d.find("_id"); given != d.end() && *given != id)
      return docFault(i, b::Errorf("_id must be %q (the library @ its address)", id));
    ids.push_back(id);
    recs.push_back(std::move(*rec));
  }
  if (auto put = ds::DocPutTS(*s.Repo, "_quorl_libraries", std::move(recs)); !put) return b::Fail(put.error());
  return ids;
}

const ownedWrites* ownedBy(std::string_view coll) {
  static const ownedWrites table[] = {
      {"pipelines", putPipelines, true, true, "a pipeline spec document {_id, kind: \"pipeline-spec\", spec}"},
      {"_quorl_decisions", putDecisions, false, false, "a decision specification"},
      {"_quorl_libraries", putLibraries, true, true, "a library record {library, address} or {link}"},
  };
  if (ds::ReservedOwner(coll).empty()) return nullptr;
  const std::string file = ds::CollectionName(coll);
  for (const auto& w : table)
    if (file == ds::CollectionName(w.coll)) return &w;
  return nullptr;
}

std::string onlyOwner(const std::string& coll) {
  return b::Sprintf("%q is reserved: only %s writes it", coll, std::string(ds::ReservedOwner(coll)));
}

// The refusal of an update or delete of a reserved collection; empty when
// the write may go on.
std::string refusedChange(const std::string& coll, bool isDelete) {
  if (!IsReserved(coll)) return {};
  const ownedWrites* w = ownedBy(coll);
  if (!w || (isDelete && !w->deletes)) return onlyOwner(coll);
  if (isDelete) return {};
  return b::Sprintf("%q is reserved: a document there changes by a put of the whole of it (%s), which %s checks",
                    coll, w->shape, std::string(ds::ReservedOwner(coll)));
}

// A put into a reserved collection: through its owner, or refused.
void reservedPut(Call& c, const std::string& coll, const std::vector<std::string_view>& texts) {
  const ownedWrites* w = ownedBy(coll);
  if (!w) return c.Error(400, onlyOwner(coll));
  std::vector<nlohmann::json> docs;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].size() > kOwnedDocMax)
      return c.Error(400, b::Sprintf("%q: document %d is longer than %d bytes", coll, i, kOwnedDocMax));
    auto v = json::Parse(texts[i]);
    if (!v || !v->is_object()) return c.Error(400, b::Sprintf("%q: document %d is not an object", coll, i));
    docs.push_back(std::move(*v));
  }
  auto ids = w->put(c.Srv, docs);
  if (!ids) return c.Error(400, b::Sprintf("%q: %v", coll, ids.error()));
  c.JSON(200, json::Value{{"ids", *ids}});
}

}  // namespace

bool ListedReserved(std::string_view coll) {
  const ownedWrites* w = ownedBy(coll);
  return w && w->listed;
}

// ------------------------------------------------------------------ reads

namespace {

// After a sync a collection's newest members are often held only by the
// node that wrote them, so the first read here would fail "fetch N
// missing". The read fetches what it needs and is asked again: first the
// head manifests not held here (without them the members are not even
// known), then the members they resolve (every live manifest version,
// forks unioned). What is still missing is answered with where it is held.
// Empty when the fetch brought every one.
std::string fetchForRead(Server& s, const std::string& coll) {
  repo::Repo& r = *s.Repo;
  std::vector<std::string> wanted = ds::unreadHeads(r, coll);
  lake::FetchResult got = lake::FetchMembers(r, wanted);
  if (!got.Err) {
    auto members = ds::collectionMembers(r, coll, false);
    if (!members || !*members) return "its members are not listed here";
    wanted = (*members)->Members;
    got = lake::FetchMembers(r, wanted);
    if (!got.Err) return {};
  }
  std::vector<std::string> holders;
  for (const auto& h : wanted) {
    if (r.HasBlob(h)) continue;
    for (const auto& who : r.BlobHolders(h)) {
      const std::string name = who.Name.empty() ? who.NodeID.substr(0, 12) : who.Name;
      if (std::find(holders.begin(), holders.end(), name) == holders.end()) holders.push_back(name);
    }
  }
  std::string where;
  for (const auto& h : holders) where += (where.empty() ? "" : ", ") + h;
  return b::Sprintf("held on %s; fetching them here failed: %v — \"replicate here\" on the data page, or a "
                    "sync with that node, brings them",
                    where.empty() ? std::string("no node this one knows") : where, got.Err);
}

// Runs a read (or a write that reads) that must see every member; when
// some are held elsewhere it fetches them and runs once more. `why` then
// says what the fetch could not bring, empty when it brought everything.
template <class F>
auto runFetching(Server& s, const std::string& coll, std::string& why, F run) {
  auto res = run();
  if (!res && NeedsMembers(res.error())) {
    why = fetchForRead(s, coll);
    if (why.empty()) res = run();
  }
  return res;
}

}  // namespace

void docFindRoute(Call& c) {
  const json::Value body = DocBody(c);
  const std::string coll = StrField(body, "collection");
  const json::Value filter = filterOf(body);
  const int64_t limit = IntField(body, "limit");
  std::string why;
  auto found = runFetching(c.Srv, coll, why, [&] { return ds::DocFind(*c.Srv.Repo, coll, filter, limit); });
  if (found) return c.JSON(200, json::Value{{"documents", docList(*found, false)}});
  if (NeedsMembers(found.error()) && c.Srv.RemoteDocFind) {
    auto remote = c.Srv.RemoteDocFind(coll, FilterText(filter), limit, false);
    if (!remote) return c.Error(409, b::Sprintf("%v; remote: %v", found.error(), remote.error()));
    return c.JSON(200, json::Value{{"documents", ListText(remote->DocsJSON)}, {"answeredBy", remote->Node}});
  }
  if (NeedsMembers(found.error()) && !why.empty()) return c.Error(409, b::Sprintf("%v; %s", found.error(), why));
  StoreError(c, found.error());
}

void docCountRoute(Call& c) {
  const json::Value body = DocBody(c);
  const std::string coll = StrField(body, "collection");
  const json::Value filter = filterOf(body);
  std::string why;
  auto n = runFetching(c.Srv, coll, why, [&] { return ds::DocCount(*c.Srv.Repo, coll, filter); });
  if (n) return c.JSON(200, json::Value{{"count", *n}});
  if (NeedsMembers(n.error()) && c.Srv.RemoteDocFind) {
    auto remote = c.Srv.RemoteDocFind(coll, FilterText(filter), 0, true);
    if (remote) return c.JSON(200, json::Value{{"count", remote->Count}, {"answeredBy", remote->Node}});
  }
  if (NeedsMembers(n.error()) && !why.empty()) return c.Error(409, b::Sprintf("%v; %s", n.error(), why));
  StoreError(c, n.error());
}

void docSampleRoute(Call& c) {
  const json::Value body = DocBody(c);
  int64_t limit = IntField(body, "limit");
  if (limit <= 0) limit = 200;
  ds::SampleDocs sample;
  auto st = ds::DocSampleLocal(*c.Srv.Repo, StrField(body, "collection"), limit, sample);
  if (!st) return StoreError(c, st.error());
  c.JSON(200, json::Value{
                  {"documents", docList(sample.Docs, false)}, {"local", sample.Local}, {"members", sample.Total}});
}

void docAggregateRoute(Call& c) {
  const json::Value body = DocBody(c);
  std::vector<nlohmann::json> stages;
  if (auto it = body.find("pipeline"); it != body.end() && it->is_array())
    for (const auto& st : *it)
      if (st.is_object()) stages.push_back(st);
  auto rows = docagg::DocAggregate(*c.Srv.Repo, StrField(body, "collection"), stages);
  if (!rows) return StoreError(c, rows.error());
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
  if (!raw) return c.Error(400, raw.error().Message());
  if (!raw->empty() && !IsJSONType(c.Req.Get("content-type")))
    throw Fault{415, "a JSON body needs Content-Type: application/json"};
  const std::string invalid = b::Sprintf("invalid JSON body (or larger than the %d-byte limit)", IngestLimit);
  PutRecord rec;
  if (!raw->empty()) {
    if (cut) return c.Error(413, invalid);
    // Too deep is refused outright: the store's walks of a document recurse.
    if (auto st = json::Check(*raw); !st)
      return b::Is(st.error(), json::ErrTooDeep) ? c.Error(400, b::Sprintf("invalid JSON body: %v", st.error()))
                                                 : c.Error(400, invalid);
    auto split = splitPut(*raw);
    if (!split) return c.Error(400, invalid);
    rec = std::move(*split);
  }
  if (lake::Start().putPhases) std::fprintf(stderr, "put-phases decode=%.2f ms\n", msSince(began));
  if (IsReserved(rec.collection)) return reservedPut(c, rec.collection, rec.docs);
  repo::Repo& r = *c.Srv.Repo;

  if (PutRaw() && (!c.Srv.SubsWant || !c.Srv.SubsWant(rec.collection))) {
    std::vector<std::string> texts(rec.docs.begin(), rec.docs.end());
    auto put = ds::DocPutRawTS(r, rec.collection, texts);
    if (put) return c.JSON(200, json::Value{{"ids", put->IDs}});
    if (!b::Is(put.error(), ds::ErrRawFallback)) return StoreError(c, put.error());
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
  if (!put) return StoreError(c, put.error());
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
  const json::Value body = DocBody(c);
  const std::string coll = StrField(body, "collection");
  if (auto refused = refusedChange(coll, false); !refused.empty()) return c.Error(400, refused);
  const json::Value filter = filterOf(body);
  const json::Value update = ObjField(body, "update");
  if (!update.is_object()) return c.Error(400, "update document required");
  std::string why;
  auto res = runFetching(c.Srv, coll, why, [&] {
    return ds::DocUpdate(*c.Srv.Repo, coll, filter, update, BoolField(body, "multi"), BoolField(body, "upsert"));
  });
  if (!res && NeedsMembers(res.error()) && !why.empty())
    return c.Error(409, b::Sprintf("%v; %s", res.error(), why));
  if (!res) return StoreError(c, res.error());
  c.JSON(200, json::Value{{"matched", res->Matched},
                          {"modified", res->Modified},
                          {"upsertedId", res->UpsertedID.empty() ? json::Value() : json::Value(res->UpsertedID)}});
}

void docDeleteRoute(Call& c) {
  const json::Value body = DocBody(c);
  const std::string coll = StrField(body, "collection");
  if (auto refused = refusedChange(coll, true); !refused.empty()) return c.Error(400, refused);
  const json::Value filter = filterOf(body);
  // Like an update, a delete must see every member: it fetches them as a
  // find does, and is never answered by another node.
  std::string why;
  auto n = runFetching(c.Srv, coll, why, [&] { return ds::DocDelete(*c.Srv.Repo, coll, filter); });
  if (!n && NeedsMembers(n.error()) && !why.empty()) return c.Error(409, b::Sprintf("%v; %s", n.error(), why));
  if (!n) return StoreError(c, n.error());
  c.JSON(200, json::Value{{"deleted", *n}});
}

void docCompactRoute(Call& c) {
  const json::Value body = DocBody(c);
  const std::string coll = StrField(body, "collection");
  if (coll.empty() || IsReserved(coll)) return c.Error(400, "collection required (and not reserved)");
  std::optional<b::Result<ds::MaintenanceResult>> res;
  {
    // Given back before the reply: a client that starts the next
    // maintenance on hearing of this one is not refused.
    MaintenanceTurn turn(c.Srv);
    if (!turn.Held()) return c.Error(409, MaintenanceBusy);
    res = ds::CompactCollectionPrune(*c.Srv.Repo, coll);
  }
  if (!*res) return StoreError(c, res->error());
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
  const json::Value body = DocBody(c);
  const std::string coll = StrField(body, "collection");
  std::vector<ds::IndexSpec> specs;
  if (auto it = body.find("indexes"); it != body.end() && it->is_array()) {
    auto parsed = ds::ParseIndexSpecs(json::Write(*it).value_or("[]"));
    if (parsed) specs = std::move(*parsed);
  }
  if (specs.empty())
    return c.Error(400,
                   "createIndexes needs \"indexes\": a list of {key, name?, unique?, partialFilterExpression?, "
                   "expireAfterSeconds?, weights?}");
  auto made = ds::DocCreateIndexes(*c.Srv.Repo, coll, std::move(specs));
  if (!made) return StoreError(c, made.error());
  auto listing = ds::DocIndexes(*c.Srv.Repo, coll);
  c.JSON(200, json::Value{{"ok", 1}, {"indexes", specList(*made)}, {"pendingRewrite", listing && listing->Pending}});
}

void docListIndexesRoute(Call& c) {
  const json::Value body = DocBody(c);
  auto listing = ds::DocIndexes(*c.Srv.Repo, StrField(body, "collection"));
  if (!listing) return StoreError(c, listing.error());
  c.JSON(200, json::Raw(ds::indexListingJSON(*listing)));
}

void docDropIndexRoute(Call& c) {
  const json::Value body = DocBody(c);
  std::string name = StrField(body, "index");
  if (name.empty()) name = StrField(body, "name");
  auto rest = ds::DocDropIndex(*c.Srv.Repo, StrField(body, "collection"), name);
  if (!rest) return StoreError(c, rest.error());
  c.JSON(200, json::Value{{"ok", 1}, {"indexes", specList(*rest)}});
}

}  // namespace quorl::ui
