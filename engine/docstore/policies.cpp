// Collection policies: the policy documents of "collections.policy" and
// their process-wide cache, the getters with their manifest fallbacks, the
// setters and manifest declarations, the primary-writer rule and the unique
// rule.
#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "engine/docquery/docquery.h"
#include "engine/docstore/internal.h"
#include "engine/json/json.h"
#include "engine/lake/duck.h"
#include "engine/lake/tables.h"

namespace quorl::docstore {

namespace b = quorl::base;
namespace qj = quorl::json;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The collections that never have policy documents of their own: the policy
// store itself (its rules would come from itself) and the grants.
bool policyFree(const std::string& file) {
  static const std::string policies = CollectionName(kPolicyCollection), grants = CollectionName("subscribers.grants");
  return file == policies || file == grants;
}

// The one cached table and the policy head it was read at. Lookups on
// every store share it: a store whose policy head differs reads its own and
// replaces it.
struct policyCache {
  std::mutex mu;
  std::string head;
  std::shared_ptr<const PolicyTable> table;
};
policyCache& cache() {
  static auto* c = new policyCache;
  return *c;
}

std::string textOf(const ordered_json& v) {
  auto t = qj::Write(v);
  return t ? *t : std::string("null");
}

// One stored document as a policy; none when it does not decode as one.
std::optional<PolicyDoc> decodePolicyDoc(std::string_view text) {
  auto d = qj::ParseOrdered(text);
  if (!d || !d->is_object()) return std::nullopt;
  PolicyDoc p;
  auto str = [&](const char* k, std::string& out) {
    auto it = d->find(k);
    if (it == d->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!str("_id", p.ID) || !str("coll", p.Coll) || !str("key", p.Key)) return std::nullopt;
  if (auto it = d->find("cleared"); it != d->end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    p.Cleared = it->get<bool>();
  }
  auto v = d->find("value");
  p.Value = v == d->end() ? "null" : textOf(*v);
  return p;
}

// The table key of a stored "_id": its collection part normalised, so
// documents written under "users", "main.users" or "users.collection" all
// govern the same collection. Empty when the id has no "|".
std::string normalisedID(const std::string& id) {
  const size_t bar = id.rfind('|');
  if (bar == std::string::npos) return {};
  return policyID(id.substr(0, bar), id.substr(bar + 1));
}

std::shared_ptr<const PolicyTable> readPolicyTable(repo::Repo& r) {
  const std::string coll(kPolicyCollection);
  // No cap: a policy past any fixed count would be silently ignored.
  auto found = docFindCore(r, coll, json(nullptr), FindOpts{}, false);
  if (!found && found.error().Message().find("needs every member local") != std::string::npos) {
    (void)lake::FetchMissingMembers(r, CollectionName(coll));
    found = docFindCore(r, coll, json(nullptr), FindOpts{}, false);
  }
  if (!found) return nullptr;
  auto table = std::make_shared<PolicyTable>();
  for (const auto& text : found->Docs) {
    auto p = decodePolicyDoc(text);
    if (!p || p->ID.empty()) continue;
    std::string key = normalisedID(p->ID);
    if (key.empty()) continue;
    auto it = table->find(key);
    // Two spellings of one collection: the document in the normalised form
    // (the one this store writes) governs, else the smaller id, so every
    // node settles on the same one.
    if (it != table->end()) {
      const bool haveNorm = it->second.ID == key, newNorm = p->ID == key;
      if (haveNorm && !newNorm) continue;
      if (haveNorm == newNorm && it->second.ID < p->ID) continue;
    }
    (*table)[key] = std::move(*p);
  }
  return table;
}

}  // namespace

// ------------------------------------------------------------ the store

std::string policyID(std::string_view coll, std::string_view key) {
  std::string id = CollectionName(coll);
  id += '|';
  id += key;
  return id;
}

std::string policyHeadOf(repo::Repo& r) { return headOf(r, CollectionName(kPolicyCollection)); }

std::shared_ptr<const PolicyTable> loadPolicies(repo::Repo& r) {
  const std::string head = policyHeadOf(r);
  if (head.empty()) return nullptr;
  {
    std::lock_guard lk(cache().mu);
    if (cache().head == head && cache().table) return cache().table;
  }
  // Read without the lock: two tasks that find the cache stale both read,
  // and the later store wins. The head was taken first, so a stored table
  // is never older than its head.
  auto table = readPolicyTable(r);
  if (!table) return nullptr;
  std::lock_guard lk(cache().mu);
  cache().head = head;
  cache().table = table;
  return table;
}

PolicyLookup policyValue(repo::Repo& r, std::string_view coll, std::string_view key) {
  if (policyFree(CollectionName(coll))) return {};
  auto table = loadPolicies(r);
  if (!table) return {};
  auto it = table->find(policyID(coll, key));
  if (it == table->end()) return {};
  PolicyLookup out;
  out.found = true;
  if (!it->second.Cleared) out.value = it->second.Value;
  return out;
}

// ------------------------------------------------------------ getters

std::vector<std::string> policyStrings(repo::Repo& r, std::string_view coll, std::string_view key) {
  auto p = policyValue(r, coll, key);
  if (!p.found) return rawTextList(latestManifestRaw(r, coll), key);
  std::vector<std::string> out;
  if (!p.value) return out;
  json v = quorl::json::ParseOrDiscarded(*p.value);
  if (!v.is_array()) return out;
  // A list holding anything but texts does not decode: the whole value is
  // ignored rather than read in part.
  for (const auto& e : v) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string policyString(repo::Repo& r, std::string_view coll, std::string_view key) {
  auto p = policyValue(r, coll, key);
  if (p.found) {
    if (!p.value) return {};
    json v = quorl::json::ParseOrDiscarded(*p.value);
    return v.is_string() ? v.get<std::string>() : std::string();
  }
  json v = rawValue(latestManifestRaw(r, coll), key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::optional<ordered_json> policyObject(repo::Repo& r, std::string_view coll, std::string_view key) {
  auto p = policyValue(r, coll, key);
  std::string text;
  if (p.found) {
    if (!p.value) return std::nullopt;
    text = *p.value;
  } else {
    auto raw = latestManifestRaw(r, coll);
    if (!raw) return std::nullopt;
    auto it = raw->find(std::string(key));
    if (it == raw->end()) return std::nullopt;
    text = it->second;
  }
  auto v = qj::ParseOrdered(text);
  if (!v || v->is_null()) return std::nullopt;
  return std::move(*v);
}

// ------------------------------------------------------------ setters

b::Status setPolicy(repo::Repo& r, std::string_view coll, std::string_view key,
                    const std::optional<std::string>& valueJSON) {
  // A policy changes how the collection is written: only a node that may
  // write the collection may change it.
  if (auto st = assertWritable(r, coll); !st) return st;
  json doc = json::object();
  doc["_id"] = policyID(coll, key);
  doc["coll"] = CollectionName(coll);
  doc["key"] = std::string(key);
  if (valueJSON) {
    auto v = qj::ParseOrdered(*valueJSON);
    if (!v) return b::Failf("policy value is not JSON: %v", v.error());
    auto text = qj::Write(*v);
    if (!text) return b::Failf("policy value is not JSON: %v", text.error());
    doc["value"] = qj::Raw(*text);  // member order kept (index keys are ordered)
    doc["cleared"] = false;
  } else {
    doc["value"] = nullptr;
    doc["cleared"] = true;
  }
  std::vector<json> docs;
  docs.push_back(std::move(doc));
  auto res = DocPutTS(r, kPolicyCollection, std::move(docs));
  if (!res) return b::Fail(res.error());
  return {};
}

b::Result<repo::TableResult> declareCollectionMeta(repo::Repo& r, std::string_view coll,
                                                   const std::map<std::string, std::string>& patch) {
  if (auto st = assertWritable(r, coll); !st) return b::Fail(st.error());
  const std::string file = CollectionName(coll);
  std::optional<b::Error> last;
  for (int attempt = 0; attempt < kCommitAttempts; ++attempt) {
    // The head is read before the members: the guard then refuses the
    // commit when any version landed after the members were read, and the
    // version never hides a member another writer committed meanwhile.
    const std::string base = headOf(r, file);
    auto cm = collectionMembers(r, file, false);
    if (!cm) return b::Fail(cm.error());
    if (!*cm) return b::Failf("unknown collection %q", std::string(coll));
    RawManifest merged;
    if (auto blob = r.ReadBlob((*cm)->LatestHash))
      if (auto raw = lake::RawManifest(b::AsText(*blob))) merged = std::move(*raw);
    for (const auto& [k, text] : patch) {
      json v = quorl::json::ParseOrDiscarded(text);
      if (v.is_discarded()) return b::Failf("manifest key %q: value is not JSON", k);
      if (v.is_null())
        merged.erase(k);
      else
        merged[k] = text;
    }
    repo::TableEntry e;
    e.Name = file;
    e.Members = (*cm)->Members;
    e.Guard = true;
    e.Base = base;
    for (const auto& [k, text] : merged) {
      if (k == "name" || k == "members" || k == "quorlTable") continue;
      if (k == "compacted") {
        json c = quorl::json::ParseOrDiscarded(text);
        e.Compacted = c.is_boolean() && c.get<bool>();
        continue;
      }
      if (quorl::json::ParseOrDiscarded(text).is_discarded()) continue;
      if (k == "encrypted") {
        e.Encrypted = text;
        continue;
      }
      e.Extra[k] = text;
    }
    auto res = coalescedCommit(r, e);
    if (res) return res;
    if (!b::Is(res.error(), repo::ErrStaleBase)) return res;
    last = res.error();
  }
  return b::Fail(*last);
}

b::Status declareCollectionPolicy(repo::Repo& r, std::string_view coll,
                                  const std::map<std::string, std::string>& patch) {
  if (auto res = declareCollectionMeta(r, coll, patch); !res) return b::Fail(res.error());
  for (const auto& [k, text] : patch) {
    json v = quorl::json::ParseOrDiscarded(text);
    auto st = setPolicy(r, coll, k, v.is_null() ? std::nullopt : std::optional<std::string>(text));
    if (!st) return st;
  }
  return {};
}

// ------------------------------------------------------------ primary rule

std::optional<PrimarySpec> collectionPrimarySpec(repo::Repo& r, std::string_view coll) {
  auto v = policyObject(r, coll, "primary");
  if (!v || !v->is_object()) return std::nullopt;
  PrimarySpec p;
  for (auto [k, out] : {std::pair{"node", &p.Node}, std::pair{"name", &p.Name}}) {
    auto it = v->find(k);
    if (it == v->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;  // the record does not decode
    *out = it->get<std::string>();
  }
  if (p.Node.empty()) return std::nullopt;
  return p;
}

b::Status assertWritable(repo::Repo& r, std::string_view coll) {
  auto p = collectionPrimarySpec(r, coll);
  if (!p || p->Node == r.Config.NodeID) return {};
  std::string where;
  if (auto peers = r.KnownPeers(0)) {
    for (const auto& peer : *peers)
      if (peer.NodeID == p->Node) {
        where = b::Sprintf(" (%s:%d)", peer.Host, peer.Port);
        break;
      }
  }
  std::string label = p->Name.empty() ? p->Node.substr(0, 12) : p->Name;
  return b::Failf(
      "collection %q has a primary: writes go to node %q%s. Write via that node's CLI or HTTP API, or demote "
      "there with `quorl doc primary <collection> --off`.",
      std::string(coll), label, where);
}

// ------------------------------------------------------------ unique rule

b::Status enforceUnique(repo::Repo& r, std::string_view coll, const std::vector<json>& docs,
                        const std::vector<std::string>& fields) {
  // field -> partial filter of its single-field unique index (a later index
  // definition of the same field replaces an earlier one)
  std::map<std::string, json> partial;
  for (const auto& s : collectionIndexSpecs(r, coll)) {
    if (!s.Unique || !s.Partial) continue;
    auto parts = keyParts(s.Key);
    if (parts.size() != 1) continue;
    json f = quorl::json::ParseOrDiscarded(*s.Partial);
    if (f.is_discarded()) continue;
    partial[parts[0].Field] = std::move(f);
  }

  for (const auto& field : fields) {
    const auto pf = partial.find(field);
    // value text -> the id of the batch document holding it (none: no id)
    std::unordered_map<std::string, std::optional<std::string>> seen;
    for (const auto& doc : docs) {
      const json* v = docquery::fieldValue(doc, field);
      if (!v || v->is_object() || v->is_array()) continue;
      if (pf != partial.end()) {
        // An unfamiliar filter widens the check, never skips it.
        auto m = docquery::matchPartial(doc, pf->second);
        if (m.supported && !m.matched) continue;
      }
      auto text = qj::Write(*v);
      if (!text) return b::Fail(text.error());
      std::optional<std::string> id;
      if (auto it = doc.find("_id"); it != doc.end() && !it->is_null()) id = docquery::jsString(*it);
      if (auto it = seen.find(*text); it != seen.end() && (!id || !it->second || *it->second != *id))
        return b::Failf("unique constraint on %q: value %s appears twice in this batch", field, *text);
      seen[*text] = id;

      json filter = json::object({{field, *v}});
      if (pf != partial.end()) filter = json::object({{"$and", json::array({filter, pf->second})}});
      FindOpts o;
      o.Limit = 2;
      auto found = docFindCore(r, coll, filter, o, false);
      if (!found) return b::Fail(found.error());
      for (const auto& t : found->Docs) {
        json d = quorl::json::ParseOrDiscarded(t);
        if (d.is_discarded()) continue;
        auto it = d.is_object() ? d.find("_id") : d.end();
        const std::string other = it != d.end() ? docquery::jsString(*it) : "null";
        if (!id || other != *id)
          return b::Failf("unique constraint on %q: value %s already exists (_id %s)", field, *text, other);
      }
    }
  }
  return {};
}

b::Status uniqueDuplicates(repo::Repo& r, std::string_view coll, const std::vector<std::string>& members,
                           std::string_view field) {
  const std::string view = lake::ViewNameOf(CollectionName(coll));
  const std::string e = docquery::extractFrom("doc", field);
  const std::string c = latestCTEFor(r, coll, view, members);
  const std::string q = b::Sprintf(
      "%s SELECT %s AS v, count(*) AS n FROM __latest WHERE __rn = 1 AND NOT _deleted AND %s IS NOT NULL GROUP BY v "
      "HAVING count(*) > 1 LIMIT 1",
      c, e, e);
  auto key = lake::collKey(r, coll);
  if (!key) return b::Fail(key.error());
  auto out = runWithViewsKeyedStmts(r, view, members, *key, {}, q, true);
  if (!out) return b::Fail(out.error());
  const std::string text = lake::lastJSONResult(*out);
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return {};
  json rows = quorl::json::ParseOrDiscarded(text);
  if (rows.is_discarded() || !rows.is_array())
    return b::Failf("bad duckdb output: %v", b::Errorf("not a JSON list of rows: %s", text.substr(0, 200)));
  for (const auto& row : rows)
    if (!row.is_object()) return b::Failf("bad duckdb output: %v", b::Errorf("a row is not an object"));
  if (rows.empty()) return {};
  const json& row = rows[0];
  auto v = row.find("v");
  auto n = row.find("n");
  const std::string vText = qj::QuoteString(v != row.end() ? docquery::jsString(*v) : std::string());
  std::string nText = "<nil>";
  if (n != row.end()) nText = n->is_number() ? qj::FormatNumber(n->get<double>()) : docquery::jsString(*n);
  return b::Failf("cannot add unique index on %q: value %s already appears %s times", std::string(field), vText,
                  nText);
}

}  // namespace quorl::docstore
