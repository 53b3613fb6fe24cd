// The decision embedder: batches of texts to the decision sidecar.
#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "engine/embed/internal.h"
#include "engine/json/json.h"

namespace quorl::embed {

namespace b = quorl::base;
using b::Fail;
using b::Failf;
using nlohmann::json;

namespace {

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// Length of the valid UTF-8 prefix of s (the whole of s when valid).
size_t validPrefix(std::string_view s) {
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    const unsigned char c = p[i];
    size_t len;
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else return i;
    if (i + len > s.size()) return i;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char t = p[i + k];
      if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return i;
    }
    i += len;
  }
  return i;
}

}  // namespace

std::string bgeCut(std::string_view text, size_t n) {
  n = std::min(n, text.size());
  // Only the prefix's own validity counts; stepping back from n ends at the
  // last whole character, or earlier when the text holds a broken one.
  const size_t valid = validPrefix(text.substr(0, n));
  if (valid == n) return std::string(text.substr(0, n));
  return std::string(text.substr(0, valid));
}

bool errTooLong(const b::Error& err) {
  if (!err) return false;
  std::string m = err.Message();
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return m.find("too large") != std::string::npos || m.find("exceed") != std::string::npos ||
         m.find("context size") != std::string::npos;
}

b::Result<std::vector<Vector>> bgePost(const BgeClient& client, const std::string& base,
                                       const std::vector<std::string>& texts) {
  json input = json::array();
  for (const auto& t : texts) input.push_back(t.empty() || blank(t) ? std::string(" ") : t);
  const std::string body = json{{"input", std::move(input)}}.dump(-1, ' ', false, json::error_handler_t::replace);
  auto resp = postJSON(base + "/v1/embeddings", body, client.key, client.timeout);
  if (!resp) return Failf("decision embedder: %w", resp.error());
  auto unreadable = [&](b::Error cause) {
    return Failf("decision embedder reply unreadable (HTTP %d): %w", resp->status, cause);
  };
  auto parsed = quorl::json::Parse(resp->body);
  if (!parsed) return unreadable(b::Errorf("invalid JSON: %w", parsed.error()));
  json j = std::move(*parsed);
  if (!j.is_object() && !j.is_null()) return unreadable(b::Errorf("want a JSON object"));
  json data = json::array();
  if (j.is_object()) {
    if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
      if (!e->is_object()) return unreadable(b::Errorf("error is not an object"));
      if (auto m = e->find("message"); m != e->end() && !m->is_null()) {
        if (!m->is_string()) return unreadable(b::Errorf("error message is not a string"));
        if (!m->get<std::string>().empty()) return Failf("decision embedder: %s", m->get<std::string>());
      }
    }
    if (auto d = j.find("data"); d != j.end() && !d->is_null()) {
      if (!d->is_array()) return unreadable(b::Errorf("data is not a list"));
      data = *d;
    }
  }
  // Every element's shape is checked before any is used.
  for (const auto& el : data) {
    if (!el.is_object()) return unreadable(b::Errorf("data element is not an object"));
    if (auto i = el.find("index"); i != el.end() && !i->is_null() && !i->is_number_integer())
      return unreadable(b::Errorf("index is not an integer"));
    if (auto e = el.find("embedding"); e != el.end() && !e->is_null()) {
      if (!e->is_array()) return unreadable(b::Errorf("embedding is not a list"));
      for (const auto& x : *e)
        if (!x.is_number()) return unreadable(b::Errorf("embedding holds something that is not a number"));
    }
  }
  if (data.size() != texts.size())
    return Failf("decision embedder returned %d vectors for %d inputs", data.size(), texts.size());
  std::vector<Vector> out(texts.size());
  std::vector<bool> filled(texts.size(), false);
  for (const auto& el : data) {
    const int64_t index = el.contains("index") && !el["index"].is_null() ? el["index"].get<int64_t>() : 0;
    const json& emb = el.contains("embedding") && !el["embedding"].is_null() ? el["embedding"] : json::array();
    if (index < 0 || index >= static_cast<int64_t>(texts.size()) || emb.size() != BgeDims ||
        filled[static_cast<size_t>(index)])
      return Failf("decision embedder: a vector at index %d of length %d", index, emb.size());
    Vector v;
    v.reserve(BgeDims);
    for (const auto& x : emb) v.push_back(static_cast<double>(static_cast<float>(x.get<double>())));
    out[static_cast<size_t>(index)] = std::move(v);
    filled[static_cast<size_t>(index)] = true;
  }
  return out;
}

b::Result<std::vector<Vector>> EmbedBgeSmall(const std::vector<std::string>& texts) {
  auto found = ensureSidecar(bgeSidecar());
  if (!found) return Fail(found.error());
  const BgeClient client{std::chrono::seconds(120), found->key};
  std::vector<Vector> result;
  result.reserve(texts.size());
  for (size_t start = 0; start < texts.size(); start += BgeBatch) {
    std::vector<std::string> batch;
    for (size_t i = start; i < std::min(texts.size(), start + BgeBatch); ++i)
      batch.push_back(texts[i].size() > BgeMaxBytes ? bgeCut(texts[i], BgeMaxBytes) : texts[i]);
    auto vecs = bgePost(client, found->base, batch);
    if (vecs) {
      for (auto& v : *vecs) result.push_back(std::move(v));
      continue;
    }
    if (!errTooLong(vecs.error())) return Fail(vecs.error());
    // Refused for its size: one text at a time, each halved until it fits.
    for (std::string text : batch) {
      for (;;) {
        auto one = bgePost(client, found->base, {text});
        if (one) {
          result.push_back(std::move(one->front()));
          break;
        }
        if (!errTooLong(one.error()) || text.size() < BgeMinBytes) return Fail(one.error());
        text = bgeCut(text, text.size() / 2);
      }
    }
  }
  return result;
}

}  // namespace quorl::embed
