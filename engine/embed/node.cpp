// The node embedder: one text, to the external server or the node sidecar.
#include <nlohmann/json.hpp>

#include "engine/embed/internal.h"
#include "engine/json/json.h"

namespace quorl::embed {

namespace b = quorl::base;
using b::Fail;
using b::Failf;
using nlohmann::json;

namespace {

// EmbedText cuts by bytes, not characters: a three-byte character starting at offset 5999 keeps
// only its first byte.
constexpr size_t maxTextBytes = 6000;
constexpr auto requestLimit = std::chrono::seconds(60);

// Texts cut at a byte count may end inside a character; the JSON text
// carries U+FFFD for the broken bytes.
std::string encode(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// A body of "null" passes as well as an object, so callers check is_object() before looking up
// fields, and such a reply ends as "returned no vector". A parse failure quotes at most the first
// 200 bytes of the body.
b::Result<json> decodeObject(const std::string& body) {
  auto parsed = quorl::json::Parse(body);
  if (!parsed)
    return Failf("invalid JSON (%v): %s", parsed.error(), body.size() > 200 ? body.substr(0, 200) : body);
  json j = std::move(*parsed);
  if (!j.is_object() && !j.is_null()) return Failf("want a JSON object, got %s", std::string(j.type_name()));
  return j;
}

// Null gives an empty vector rather than an error, which callers then report as no vector. One
// element that is not a number fails the whole list; integers are converted to double.
b::Result<Vector> numbers(const json& list) {
  Vector v;
  if (list.is_null()) return v;
  if (!list.is_array()) return Failf("want a list of numbers, got %s", std::string(list.type_name()));
  v.reserve(list.size());
  for (const auto& x : list) {
    if (!x.is_number()) return Failf("want a number, got %s", std::string(x.type_name()));
    v.push_back(x.get<double>());
  }
  return v;
}

b::Result<Vector> viaExternal(const std::string& server, std::string_view text) {
  json req = {{"model", embedderModel()}, {"input", std::string(text)}, {"keep_alive", "2h"}};
  // The empty key leaves out the Authorization header, and the final false keeps noProxy off,
  // since this server need not be on the loopback address.
  auto resp = postJSON(server + "/api/embed", encode(req), "", requestLimit, false);
  if (!resp) return Failf("embedder: %w", resp.error());
  auto body = decodeObject(resp->body);
  if (!body) return Failf("embedder reply unreadable: %w", body.error());
  std::string errText;
  Vector first;
  bool any = false;
  if (body->is_object()) {
    if (auto e = body->find("error"); e != body->end() && !e->is_null()) {
      if (!e->is_string()) return Failf("embedder reply unreadable: %w", b::Errorf("error is not a string"));
      errText = e->get<std::string>();
    }
    if (auto es = body->find("embeddings"); es != body->end() && !es->is_null()) {
      if (!es->is_array()) return Failf("embedder reply unreadable: %w", b::Errorf("embeddings is not a list"));
      for (const auto& e : *es) {
        auto v = numbers(e);
        if (!v) return Failf("embedder reply unreadable: %w", v.error());
        // Only the first vector is kept, but later ones are still decoded, so a malformed second
        // one fails the reply. The flag, not first.empty(), marks the first as seen: [[], [1, 2]]
        // ends as "returned no vector" and does not fall through to [1, 2].
        if (!any) first = std::move(*v);
        any = true;
      }
    }
  }
  // A reported error wins over a vector in the same reply. It is looked at only after the
  // embeddings were decoded, so a malformed list is reported first.
  if (!errText.empty()) return Failf("embedder: %s", errText);
  if (first.empty()) return Failf("embedder returned no vector");
  return first;
}

}  // namespace

// The node embedder through the node sidecar.
b::Result<Vector> embedBuiltin(std::string_view text) {
  // This may start the sidecar and wait for it to load, so a first call can take far longer than
  // the request itself. The base address and key must come from the same result, as the key
  // belongs to the child found there.
  auto found = ensureSidecar(nodeSidecar());
  if (!found) return Fail(found.error());
  auto resp = postJSON(found->base + "/v1/embeddings", encode(json{{"input", std::string(text)}}), found->key,
                       requestLimit);
  if (!resp) return Failf("embedder: %w", resp.error());
  auto body = decodeObject(resp->body);
  if (!body) return Failf("embedder reply unreadable: %w", body.error());
  std::string errText;
  Vector first;
  if (body->is_object()) {
    if (auto e = body->find("error"); e != body->end() && !e->is_null()) {
      if (!e->is_object()) return Failf("embedder reply unreadable: %w", b::Errorf("error is not an object"));
      if (auto m = e->find("message"); m != e->end() && m->is_string()) errText = m->get<std::string>();
    }
    if (auto d = body->find("data"); d != body->end() && !d->is_null()) {
      if (!d->is_array()) return Failf("embedder reply unreadable: %w", b::Errorf("data is not a list"));
      bool any = false;
      for (const auto& el : *d) {
        if (!el.is_object()) return Failf("embedder reply unreadable: %w", b::Errorf("data element is not an object"));
        // Indexing a const json with a missing key is undefined, hence the contains() test; a
        // missing embedding becomes null and so an empty vector.
        auto v = numbers(el.contains("embedding") ? el["embedding"] : json());
        if (!v) return Failf("embedder reply unreadable: %w", v.error());
        if (!any) first = std::move(*v);
        any = true;
      }
    }
  }
  if (!errText.empty()) return Failf("embedder: %s", errText);
  if (first.empty()) return Failf("embedder returned no vector");
  return first;
}

b::Result<Vector> EmbedText(std::string_view text) {
  if (text.size() > maxTextBytes) text = text.substr(0, maxTextBytes);
  // A configured server takes precedence even when the built-in embedder is installed. A variable
  // that is set but empty counts as unset.
  if (const char* server = std::getenv("QUORL_EMBEDDER"); server && *server) return viaExternal(server, text);
  if (EmbedInstalled()) return embedBuiltin(text);
  return Failf(
      "no embedder on this node — run `orvantis embed install` (the built-in one), set QUORL_EMBEDDER (an "
      "ollama-style /api/embed server), or pass $similar an explicit vector");
}

}  // namespace quorl::embed
