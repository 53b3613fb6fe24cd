// config.json: the node identity, the library's name and keys, and any key
// other components keep there. Every write rewrites the whole file under a
// temporary name and renames it over the old one, so a crash leaves either
// the old or the new file and the store always opens.
#include "engine/json/json.h"
#include "engine/repo/internal.h"
#include "engine/repo/repo.h"

namespace quorl::repo {

namespace b = quorl::base;

namespace {

// A missing key and an explicit null both read as an empty string. A value of another type is an
// error that names the file and the key, rather than being converted.
b::Result<std::string> stringField(const json::Value& v, const char* key, const std::string& path) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return std::string();
  if (!it->is_string()) return b::Failf("reading %s: %q must be a string", path, key);
  return it->get<std::string>();
}

}  // namespace

b::Result<Config> readConfigFile(const std::string& root) {
  const std::string path = root + "/config.json";
  auto text = b::ReadFile(path);
  if (!text) return b::Fail(text.error());
  auto v = json::Parse(*text);
  if (!v) return b::Failf("reading %s: %w", path, v.error());
  if (!v->is_object()) return b::Failf("reading %s: not a JSON object", path);

  Config c;
  // Pairs each key with the member it fills, so one loop applies the same checks to all of them.
  struct {
    const char* key;
    std::string* into;
  } named[] = {{"nodeId", &c.NodeID},     {"publicKey", &c.PublicKey}, {"privateKey", &c.PrivateKey},
               {"nodeName", &c.NodeName}, {"library", &c.Library}};
  for (auto& n : named) {
    auto s = stringField(*v, n.key, path);
    if (!s) return b::Fail(s.error());
    *n.into = std::move(*s);
  }
  // An absent or null value leaves the member's default; a number that is not an integer is
  // refused.
  if (auto it = v->find("appliedOpsVersion"); it != v->end() && !it->is_null()) {
    if (it->is_number_integer()) c.AppliedOpsVersion = it->get<int64_t>();
    else return b::Failf("reading %s: %q must be an integer", path, "appliedOpsVersion");
  }
  // Raw keeps each key as JSON text, the named ones included. Writes are made from Raw alone, so
  // keys this code does not know survive a rewrite.
  for (auto it = v->begin(); it != v->end(); ++it) {
    auto raw = json::Write(it.value());
    if (!raw) return b::Fail(raw.error());
    c.Raw[it.key()] = std::move(*raw);
  }
  return c;
}

// The file form: the whole key table, keys in byte order, two-space indent,
// no final line feed, mode 0600.
b::Status writeConfigFile(const std::string& root, const std::map<std::string, std::string>& raw) {
  // Each text is parsed again before anything is written, so one malformed value stops the write
  // and leaves the file as it was.
  json::Value obj = json::Value::object();
  for (const auto& [k, text] : raw) {
    auto v = json::Parse(text);
    if (!v) return b::Fail(v.error());
    obj[k] = std::move(*v);
  }
  auto text = json::WriteIndented(obj);
  if (!text) return b::Fail(text.error());
  return b::WriteFileAtomic(root + "/config.json", *text, 0600);
}

// The caller must hold configMu. Only Raw is written, so a change made to a typed member alone
// does not reach the file.
b::Status Repo::State::writeConfigLocked() { return writeConfigFile(store.Root, store.Config.Raw); }

b::Status Repo::State::saveConfigField(const std::string& key, const nlohmann::json& val) {
  // Done before taking the lock and touching Raw, so a value that cannot be written changes
  // nothing.
  auto text = json::Write(val);
  if (!text) return b::Fail(text.error());
  std::lock_guard lk(configMu);
  store.Config.Raw[key] = std::move(*text);
  return writeConfigLocked();
}

// Values in Raw are JSON text with quotes and escapes, hence the parse. A missing key and a value
// that is not a string both give an empty string.
std::string Repo::State::rawString(std::string_view key) {
  std::lock_guard lk(configMu);
  auto it = store.Config.Raw.find(std::string(key));
  if (it == store.Config.Raw.end()) return {};
  auto v = json::Parse(it->second);
  if (!v || !v->is_string()) return {};
  return v->get<std::string>();
}

std::string Repo::EncryptionKey() const { return s_->rawString("encryptionKey"); }

std::vector<std::string> Repo::EncryptionKeyHistory() const {
  std::string text;
  {
    // The lock covers only the copy of the text; parsing needs no shared state.
    std::lock_guard lk(s_->configMu);
    auto it = Config.Raw.find("encryptionKeyHistory");
    if (it == Config.Raw.end()) return {};
    text = it->second;
  }
  auto v = json::Parse(text);
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    // One entry that is not a string voids the whole history instead of shortening it.
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

b::Result<std::string> Repo::MintEncryptionKey() {
  // Held across the check and the write so two callers mint one key.
  std::lock_guard lk(s_->configMu);
  if (auto it = Config.Raw.find("encryptionKey"); it != Config.Raw.end()) {
    auto v = json::Parse(it->second);
    // Only a non-empty string counts as an existing key; null, "" or another type leads to a new
    // one.
    if (v && v->is_string() && !v->get<std::string>().empty()) return v->get<std::string>();
  }
  // 24 bytes divide evenly by three, so the Base64 text is 32 characters without padding.
  std::string key = b::Base64Encode(b::RandomBytes(24));
  Config.Raw["encryptionKey"] = json::QuoteString(key);
  if (auto st = s_->writeConfigLocked(); !st) return b::Fail(st.error());
  return key;
}

b::Status Repo::SetEncryptionKey(const std::string& key, const std::optional<std::vector<std::string>>& history) {
  // No history is stored as null and an empty one as []; EncryptionKeyHistory reads both as an
  // empty list.
  json::Value h = nullptr;
  if (history) {
    h = json::Value::array();
    for (const auto& s : *history) h.push_back(s);
  }
  auto ht = json::Write(h);
  if (!ht) return b::Fail(ht.error());
  // Key and history change under one lock and go out in one write, so the file never pairs a new
  // key with the old history.
  std::lock_guard lk(s_->configMu);
  Config.Raw["encryptionKey"] = json::QuoteString(key);
  Config.Raw["encryptionKeyHistory"] = std::move(*ht);
  return s_->writeConfigLocked();
}

}  // namespace quorl::repo
