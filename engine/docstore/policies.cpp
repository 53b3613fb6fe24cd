// Collection policies: the policy documents of "collections.policy" and
// their process-wide cache, the getters with their manifest fallbacks, the
// primary-writer rule and the unique rule.
#include <mutex>
#include <unordered_map>

#include "engine/docquery/docquery.h"
#include "engine/docstore/internal.h"
#include "engine/json/json.h"

namespace quorl::docstore {

namespace b = quorl::base;
using nlohmann::json;

namespace {

// The collections that never have policy documents of their own: the policy
// store itself (its rules would come from itself) and the grants.
bool policyFree(const std::string& file) {
  return file == CollectionName(kPolicyCollection) || file == CollectionName("subscribers.grants");
}

}  // namespace

// ------------------------------------------------------------ the store

std::string policyHeadOf(repo::Repo& r) { return headOf(r, CollectionName(kPolicyCollection)); }

std::optional<PolicyTable> loadPolicies(repo::Repo& r) {
  // The policy documents are read once the document reads exist.
  (void)r;
  return std::nullopt;
}

PolicyLookup policyValue(repo::Repo& r, std::string_view coll, std::string_view key) {
  const std::string file = CollectionName(coll);
  if (policyFree(file)) return {};
  auto table = loadPolicies(r);
  if (!table) return {};
  auto it = table->find(policyID(file, key));
  if (it == table->end()) return {};
  PolicyLookup out;
  out.found = true;
  if (!it->second.Cleared) out.value = it->second.Value;
  return out;
}

std::string policyID(std::string_view file, std::string_view key) {
  std::string id(file);
  id += '|';
  id += key;
  return id;
}

// ------------------------------------------------------------ getters

std::vector<std::string> policyStrings(repo::Repo& r, std::string_view coll, std::string_view key) {
  std::vector<std::string> out;
  auto p = policyValue(r, coll, key);
  if (p.found) {
    // A list with anything but texts does not decode: the whole value is
    // ignored, as a typed decoder would.
    if (!p.value || !p.value->is_array()) return out;
    for (const auto& e : *p.value) {
      if (!e.is_string()) return {};
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  return rawTextList(latestManifestRaw(r, coll), key);
}

std::string policyString(repo::Repo& r, std::string_view coll, std::string_view key) {
  auto p = policyValue(r, coll, key);
  if (p.found) return p.value && p.value->is_string() ? p.value->get<std::string>() : std::string();
  json v = rawValue(latestManifestRaw(r, coll), key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::optional<json> policyObject(repo::Repo& r, std::string_view coll, std::string_view key) {
  auto p = policyValue(r, coll, key);
  if (p.found) {
    if (!p.value || p.value->is_null()) return std::nullopt;
    return p.value;
  }
  json v = rawValue(latestManifestRaw(r, coll), key);
  if (v.is_null()) return std::nullopt;
  return v;
}

// ------------------------------------------------------------ primary rule

std::optional<PrimarySpec> collectionPrimarySpec(repo::Repo& r, std::string_view coll) {
  auto v = policyObject(r, coll, "primary");
  if (!v || !v->is_object()) return std::nullopt;
  PrimarySpec p;
  auto node = v->find("node");
  auto name = v->find("name");
  // A member of the wrong type makes the whole record undecodable.
  if (node != v->end() && !node->is_null() && !node->is_string()) return std::nullopt;
  if (name != v->end() && !name->is_null() && !name->is_string()) return std::nullopt;
  if (node != v->end() && node->is_string()) p.Node = node->get<std::string>();
  if (name != v->end() && name->is_string()) p.Name = name->get<std::string>();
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
  (void)r;
  (void)coll;
  for (const auto& field : fields) {
    // value text -> the id of the document that holds it (none: no id)
    std::unordered_map<std::string, std::optional<std::string>> seen;
    for (const auto& doc : docs) {
      const json* v = docquery::fieldValue(doc, field);
      if (!v || v->is_object() || v->is_array()) continue;
      auto text = quorl::json::Write(*v);
      if (!text) return b::Fail(text.error());
      std::optional<std::string> id;
      if (auto it = doc.find("_id"); it != doc.end() && !it->is_null()) id = docquery::jsString(*it);
      if (auto it = seen.find(*text); it != seen.end() && (!id || !it->second || *it->second != *id))
        return b::Failf("unique constraint on %q: value %s appears twice in this batch", field, *text);
      seen[*text] = id;
    }
  }
  return {};
}

}  // namespace quorl::docstore
