// An in-memory Backend with a library's version semantics.
#include <algorithm>

#include "internal/vault/vault.h"

namespace brindlock::vault {

namespace b = quorl::base;

b::Result<std::vector<Blob>> MemoryBackend::Heads(std::string_view prefix) {
  std::lock_guard lk(mu_);
  std::vector<const Version*> cur;
  for (const auto& v : versions_)
    if (v.current && std::string_view(v.name).starts_with(prefix)) cur.push_back(&v);
  std::sort(cur.begin(), cur.end(), [](const Version* a, const Version* c) {
    return a->name != c->name ? a->name < c->name : a->seq > c->seq;
  });
  std::vector<Blob> out;
  out.reserve(cur.size());
  for (const Version* v : cur) out.push_back(Blob{v->name, v->hash});
  return out;
}

b::Status MemoryBackend::Put(std::string_view name, std::span<const uint8_t> content,
                             const std::vector<std::string>& replaces) {
  std::string hash = b::Sha256Hex(content);
  std::lock_guard lk(mu_);
  for (auto& v : versions_)
    if (v.current && std::find(replaces.begin(), replaces.end(), v.hash) != replaces.end()) v.current = false;
  content_.insert_or_assign(hash, b::Bytes(content.begin(), content.end()));
  versions_.push_back(Version{std::string(name), std::move(hash), ++seq_, true});
  return b::Ok();
}

b::Result<b::Bytes> MemoryBackend::Read(std::string_view hash) {
  std::lock_guard lk(mu_);
  auto it = content_.find(hash);
  if (it == content_.end() || withheld_.contains(hash))
    return b::Failf("%s has not arrived from a paired device yet", hash.substr(0, 10));
  ++reads_;
  return it->second;
}

std::vector<b::Result<b::Bytes>> MemoryBackend::ReadMany(std::span<const std::string_view> hashes) {
  std::vector<b::Result<b::Bytes>> out;
  out.reserve(hashes.size());
  std::lock_guard lk(mu_);
  for (std::string_view hash : hashes) {
    auto it = content_.find(hash);
    if (it == content_.end() || withheld_.contains(hash)) {
      out.push_back(b::Failf("%s has not arrived from a paired device yet", hash.substr(0, 10)));
    } else {
      out.push_back(it->second);
      ++reads_;
    }
  }
  return out;
}

void MemoryBackend::Withhold(std::string_view hash) {
  std::lock_guard lk(mu_);
  withheld_.emplace(hash);
}

void MemoryBackend::Release(std::string_view hash) {
  std::lock_guard lk(mu_);
  if (auto it = withheld_.find(hash); it != withheld_.end()) withheld_.erase(it);
}

std::vector<Blob> MemoryBackend::Current(std::string_view name) {
  std::vector<Blob> out;
  auto heads = Heads(name);
  for (auto& h : *heads)
    if (h.Name == name) out.push_back(std::move(h));
  return out;
}

b::Result<b::Bytes> MemoryBackend::ReadLocal(std::string_view name, size_t limit) {
  std::lock_guard lk(mu_);
  auto it = local_.find(name);
  if (it == local_.end()) return b::Failf("no local file %s", name);
  if (it->second.size() > limit) return b::Failf("the local file %s is larger than %d bytes", name, int64_t(limit));
  return it->second;
}

b::Status MemoryBackend::WriteLocal(std::string_view name, std::span<const uint8_t> content) {
  std::lock_guard lk(mu_);
  local_.insert_or_assign(std::string(name), b::Bytes(content.begin(), content.end()));
  return b::Ok();
}

size_t MemoryBackend::Reads() {
  std::lock_guard lk(mu_);
  return reads_;
}

}  // namespace brindlock::vault
