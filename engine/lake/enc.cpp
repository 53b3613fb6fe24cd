// The data keys of encrypted tables: the library master keys this node
// holds, and the key a manifest's encryption marker names.
#include "engine/json/json.h"
#include "engine/keys/keys.h"
#include "engine/lake/catalog.h"

namespace quorl::lake {

namespace b = quorl::base;

namespace {

// The keys a manifest record holds itself; everything else is carried raw.
constexpr std::string_view kOwnedKeys[] = {"quorlTable", "name",   "members",   "stats",     "strStats",
                                           "schema",     "compacted", "indexes", "textIndex", "encrypted"};

// The marker is raw JSON text, so this compares spellings, not values: a marker of 0 or {} still
// counts as encrypted and goes on to fail in ResolveDataKeyMarker instead of passing as plain.
bool truthy(std::string_view marker) { return !marker.empty() && marker != "null" && marker != "false"; }

std::string textMember(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The current key, when there is one, comes before the history; ResolveDataKeyMarker takes the
// front entry for a bare true marker, so this order must hold.
std::vector<std::string> KnownMasters(repo::Repo& r) {
  std::vector<std::string> keys;
  if (std::string current = r.EncryptionKey(); !current.empty()) keys.push_back(std::move(current));
  for (auto& k : r.EncryptionKeyHistory()) keys.push_back(std::move(k));
  return keys;
}

// An empty string as the result means the table is not encrypted; a marker that is set but cannot
// be resolved is an error, never an empty key.
b::Result<std::string> ResolveDataKeyMarker(repo::Repo& r, std::string_view marker, std::string_view name) {
  if (!truthy(marker)) return std::string();
  const auto keys = KnownMasters(r);
  if (keys.empty())
    return b::Failf(
        "%q is encrypted and this node holds no library key — copy the \"encryptionKey\" field from a key-holding "
        "peer's .quorl/config.json",
        name);
  auto v = json::ParseOrDiscarded(marker);
  // A bare true names no wrapped key: the first master itself is the data key.
  if (v.is_boolean() && v.get<bool>()) return keys.front();
  if (v.is_object()) {
    const std::string mk = textMember(v, "mk"), k = textMember(v, "k");
    std::string held;
    for (const auto& key : keys) {
      const std::string id = keys::KeyID(key);
      // The first master whose id equals mk decides: if unwrapping fails, that error is returned
      // and no later key is tried.
      if (id == mk) return keys::UnwrapKey(key, k, name);
      if (!held.empty()) held += ", ";
      held += id;
    }
    return b::Failf("%q is wrapped by master key %s; this node holds %s — copy the current key from the rotating node",
                    name, mk, held);
  }
  return b::Failf("%q has an unrecognized encrypted marker shape", name);
}

b::Result<std::string> ResolveDataKey(repo::Repo& r, const std::map<std::string, std::string>& raw,
                                      std::string_view name) {
  auto it = raw.find("encrypted");
  if (it == raw.end() || !truthy(it->second)) return std::string();
  return ResolveDataKeyMarker(r, it->second, name);
}

// "sales" is looked up as "sales.collection". An unknown name, an unread blob or an unparsed
// manifest gives the empty string, as an unencrypted collection does.
b::Result<std::string> collKey(repo::Repo& r, std::string_view collection) {
  std::string name(collection);
  if (!name.ends_with(".collection")) name += ".collection";
  name = repo::NormalizeName(name);
  auto hash = r.ResolveRef(name);
  if (!hash) return std::string();
  auto bytes = r.ReadBlob(*hash);
  if (!bytes) return std::string();
  auto raw = RawManifest(b::AsText(*bytes));
  if (!raw) return std::string();
  return ResolveDataKey(r, *raw, name);
}

// A field missing from kOwnedKeys comes out here with its raw text unchanged, so a newly modelled
// manifest field has to be listed there too.
std::map<std::string, std::string> extrasFrom(const std::map<std::string, std::string>& raw) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : raw) {
    bool owned = false;
    for (std::string_view k : kOwnedKeys) owned = owned || key == k;
    if (!owned) out.emplace(key, value);
  }
  return out;
}

}  // namespace quorl::lake
