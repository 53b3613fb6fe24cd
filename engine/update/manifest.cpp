// Manifest JSON, the signed text, signing and verification.
#include <algorithm>

#include "engine/json/json.h"
#include "engine/keys/keys.h"
#include "engine/update/update.h"

namespace quorl::update {

namespace b = quorl::base;

namespace {

// The result points into s, so s has to outlive it. All-whitespace text returns early because
// substr with npos as its start would throw. For "  ab \t" the kept indexes are 2 to 3, a length
// of 2.
std::string_view trimmed(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

}  // namespace

std::string SigPayload(const Manifest& m) {
  std::vector<std::string> canary = m.Canary;
  std::sort(canary.begin(), canary.end());
  std::string joined;
  for (const auto& c : canary) {
    if (!joined.empty()) joined += ',';
    joined += c;
  }
  std::string out(kSigLabel);
  out += "\nversion=" + m.Version;
  out += b::Sprintf("\nreleased=%d", m.Released);
  out += b::Sprintf("\nsoak=%d", m.SoakSecs);
  out += "\ncanary=" + joined;
  // The byte length ahead of the key fixes where the key ends even if it contains "=" or "|";
  // linux-amd64 is written as art[11]=linux-amd64.
  for (const auto& [key, a] : m.Artifacts)  // std::map: keys in byte order
    out += b::Sprintf("\nart[%d]=%s|%s|%s|%d", static_cast<int64_t>(key.size()), key, a.Blob, a.SHA256, a.Size);
  return out;
}

b::Status Manifest::Sign(std::span<const uint8_t> seed) {
  if (seed.size() != kSeedSize)
    return b::Failf("release key must be %d bytes, got %d", static_cast<int64_t>(kSeedSize),
                    static_cast<int64_t>(seed.size()));
  auto kp = keys::KeypairFromSeed(seed);
  if (!kp) return b::Fail(kp.error());
  Signer = b::HexEncode(kp->pub);
  // The old signature belongs to the old signer, so it is dropped before signing; if SignOp fails,
  // the manifest is left with the new Signer and an empty Sig.
  Sig.clear();
  auto sig = keys::SignOp(seed, SigPayload(*this));
  if (!sig) return b::Fail(sig.error());
  Sig = b::HexEncode(*sig);
  return b::Ok();
}

b::Status Manifest::Verify(const std::vector<std::string>& trusted) const {
  if (trusted.empty()) return b::Failf("no release key is trusted by this build, so no update can be verified");
  auto signer = b::HexDecode(Signer);
  if (!signer || signer->size() != keys::kPublicKeySize)
    return b::Failf("manifest signer is not an ed25519 public key");
  // Keys are compared as decoded bytes, so hex case makes no difference, and a trusted entry that
  // does not decode is passed over instead of ending the check.
  const bool known = std::any_of(trusted.begin(), trusted.end(), [&](const std::string& t) {
    auto k = b::HexDecode(trimmed(t));
    return k && *k == *signer;
  });
  if (!known) {
    const std::string shown = Signer.size() > 16 ? Signer.substr(0, 16) + "..." : Signer;
    return b::Failf("manifest signed by %s, which this build does not trust", shown);
  }
  auto sig = b::HexDecode(Sig);
  if (!sig || sig->size() != keys::kSignatureSize) return b::Failf("manifest signature is malformed");
  // The text is rebuilt from the fields as they stand now, so a Version or Size edited after
  // signing no longer matches the signature.
  if (!keys::VerifyOp(*signer, SigPayload(*this), *sig))
    return b::Failf("manifest signature does not match its contents");
  return b::Ok();
}

b::Result<std::string> Manifest::Marshal() const {
  json::Ordered arts = json::Ordered::object();
  for (const auto& [key, a] : Artifacts) {
    json::Ordered o = json::Ordered::object();
    o["blob"] = a.Blob;
    o["sha256"] = a.SHA256;
    o["size"] = a.Size;
    arts[key] = std::move(o);
  }
  json::Ordered o = json::Ordered::object();
  o["version"] = Version;
  o["released"] = Released;
  o["artifacts"] = std::move(arts);
  // Leaving these two out does not disturb the signature: Parse gives back an empty list and 0,
  // and SigPayload writes canary= and soak=0 for them either way.
  if (!Canary.empty()) o["canary"] = Canary;
  if (SoakSecs != 0) o["soakSecs"] = SoakSecs;
  o["signer"] = Signer;
  o["sig"] = Sig;
  return json::Write(o, json::Style{.indent = "  ", .escapeHTML = false});
}

namespace {

// A JSON field of the wrong type is a decoding failure, as a strict decoder
// would have it; an absent one keeps its zero value.
template <class T>
b::Status take(const json::Value& o, const char* key, T& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return b::Ok();
  // get throws on a type mismatch, such as a number where a string is wanted; the exception stops
  // here and becomes a status that names the field.
  try {
    out = it->get<T>();
  } catch (const std::exception& e) {
    return b::Failf("field %q: %s", key, e.what());
  }
  return b::Ok();
}

}  // namespace

b::Result<Manifest> Parse(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return b::Failf("release manifest is not valid JSON: %w", v.error());
  if (!v->is_object())
    return b::Failf("release manifest is not valid JSON: %w", b::Error::New("not a JSON object"));
  Manifest m;
  std::map<std::string, json::Value> arts;
  // The whole braced list is evaluated before the loop starts, so all the fields have been tried
  // by then and the first failure in list order is the one reported.
  for (auto st : {take(*v, "version", m.Version), take(*v, "released", m.Released), take(*v, "artifacts", arts),
                  take(*v, "canary", m.Canary), take(*v, "soakSecs", m.SoakSecs), take(*v, "signer", m.Signer),
                  take(*v, "sig", m.Sig)})
    if (!st) return b::Failf("release manifest is not valid JSON: %w", st.error());
  for (const auto& [key, a] : arts) {
    // take looks members up by name, so an entry must be an object first; {"linux-amd64": 5} is
    // refused with its platform in the message.
    if (!a.is_object())
      return b::Failf("release manifest is not valid JSON: %w", b::Errorf("artifact %q is not an object", key));
    Artifact art;
    for (auto st : {take(a, "blob", art.Blob), take(a, "sha256", art.SHA256), take(a, "size", art.Size)})
      if (!st) return b::Failf("release manifest is not valid JSON: %w", st.error());
    m.Artifacts[key] = std::move(art);
  }
  // An absent, null or empty version ends up here. Its form is not checked, so a manifest for
  // "dev" still parses.
  if (m.Version.empty()) return b::Failf("release manifest names no version");
  return m;
}

}  // namespace quorl::update
