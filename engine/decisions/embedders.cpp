// The embedders decisions use, and vectors stored inside documents so that
// a row or an example is embedded once.
#include <chrono>
#include <cmath>
#include <mutex>

#include "engine/decisions/internal.h"
#include "engine/embed/embed.h"
#include "engine/json/json.h"
#include "engine/staticembed/staticembed.h"

namespace quorl::decisions {

namespace b = quorl::base;

namespace {

using json::Value;

// A stored vector: a list of at least one number (each rounded to single
// precision when `single`), or base64 of little-endian single-precision
// numbers; none otherwise.
std::optional<Vector> readVector(const Value& v, bool single) {
  if (v.is_array()) {
    if (v.empty()) return std::nullopt;
    Vector out;
    out.reserve(v.size());
    for (const auto& e : v) {
      if (!e.is_number()) return std::nullopt;
      const double d = e.get<double>();
      out.push_back(single ? static_cast<double>(static_cast<float>(d)) : d);
    }
    return out;
  }
  if (v.is_string()) {
    Vector out = embed::DecodeVector(v.get_ref<const std::string&>());
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

const Value* member(const Value& doc, const std::string& key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

}  // namespace

b::Result<std::vector<Vector>> Embedder::all(const std::vector<std::string>& texts) const {
  if (Batch) {
    auto got = Batch(texts);
    if (!got) return got;
    // A count that does not match would pair texts with other texts' vectors.
    if (got->size() != texts.size())
      return b::Failf("the embedder %s returned %d vectors for %d texts", Model, got->size(), texts.size());
    return got;
  }
  if (Block) {
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    embed::Vectors got;
    if (auto st = block(views, got); !st) return b::Fail(st.error());
    std::vector<Vector> out;
    out.reserve(got.size());
    for (size_t i = 0; i < got.size(); ++i) out.emplace_back(got[i].begin(), got[i].end());
    return out;
  }
  if (!Embed) return b::Failf("the embedder %s cannot embed (no embedding function)", Model);
  std::vector<Vector> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto v = Embed(t);
    if (!v) return b::Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

b::Status Embedder::block(std::span<const std::string_view> texts, embed::Vectors& out) const {
  out.clear();
  if (Block) {
    auto st = Block(texts, out);
    if (st && out.size() != texts.size())
      st = b::Failf("the embedder %s returned %d vectors for %d texts", Model, out.size(), texts.size());
    if (!st) out.clear();
    return st;
  }
  auto got = all(std::vector<std::string>(texts.begin(), texts.end()));
  if (!got) return b::Fail(got.error());
  for (const auto& v : *got) out.push(v);
  return {};
}

b::Result<Vector> Embedder::one(std::string_view text) const {
  auto got = all({std::string(text)});
  if (!got) return b::Fail(got.error());
  return std::move(got->front());
}

Embedder NodeEmbedder() {
  Embedder e;
  e.Model = embed::embedderModel();
  e.Build = "node embedder";
  e.Embed = [](std::string_view text) { return embed::EmbedText(text); };
  return e;
}

namespace {

// The label of bge-small's runner, read again at most once a second for
// one embedder folder: the arrival hook asks for its embedder on every
// write, and reading the bundle's label opened a file each time, some
// microseconds of the writing thread's own.
std::string bgeBuild() {
  struct Kept {
    std::mutex mu;
    std::string dir, label;
    std::chrono::steady_clock::time_point at;
  };
  static auto* kept = new Kept;  // never destroyed, as writes may run while the process exits
  const std::string dir = embed::EmbedDir();
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(kept->mu);
    if (!kept->label.empty() && kept->dir == dir && now - kept->at < std::chrono::seconds(1)) return kept->label;
  }
  std::string label = embed::EmbedBuild();
  std::lock_guard lock(kept->mu);
  kept->dir = dir;
  kept->label = label;
  kept->at = now;
  return label;
}

}  // namespace

Embedder BgeSmall() {
  Embedder e;
  e.Model = "bge-small-en-v1.5 Q8_0 @ec38e8da";
  e.Build = bgeBuild();
  e.Field = "_emb_bge_small";
  e.Batch = [](const std::vector<std::string>& texts) { return embed::EmbedBgeSmall(texts); };
  return e;
}

Embedder Static() {
  Embedder e;
  e.Model = "potion-base-32M @1e5a03f8";
  e.Build = std::string("staticembed in-process ") + embed::PlatformLabel();
  e.Field = "_emb_potion_32m";
  e.Batch = [](const std::vector<std::string>& texts) { return staticembed::EmbedStatic(texts); };
  // In process, so the arrival hook's texts are read where they lie.
  e.Block = [](std::span<const std::string_view> texts, embed::Vectors& out) -> b::Status {
    auto model = staticembed::LoadStatic();
    if (!model) return b::Fail(model.error());
    for (auto t : texts) out.push(model->Embed(t));
    return {};
  };
  return e;
}

Embedder embedderNamed(std::string_view name) {
  if (name == "node") return NodeEmbedder();
  if (name == "potion-32m") return Static();
  return BgeSmall();
}

Embedder EmbedderFor(const Spec& spec) { return embedderNamed(spec.embedderName()); }

Embedder pick(const Spec& spec, const Embedder* e) { return e ? *e : EmbedderFor(spec); }

std::optional<Vector> storedVector(const Value& doc, const Embedder& e, std::string_view text) {
  if (!e.Field.empty()) {
    const Value* of = member(doc, e.Field + "_of");
    if (!of || !of->is_string() || of->get_ref<const std::string&>() != embed::TextDigest(text)) return std::nullopt;
    const Value* v = member(doc, e.Field);
    return v ? readVector(*v, true) : std::nullopt;
  }
  const Value* model = member(doc, "embedding_model");
  if (!model || !model->is_string() || model->get_ref<const std::string&>() != e.Model) return std::nullopt;
  const Value* v = member(doc, "embedding");
  return v ? readVector(*v, false) : std::nullopt;
}

void setVector(Value& doc, const Embedder& e, std::string_view text, const Vector& v) {
  if (!e.Field.empty()) {
    doc[e.Field] = json::Raw(embed::VectorJSON(v));
    doc[e.Field + "_of"] = embed::TextDigest(text);
    return;
  }
  Value arr = Value::array();
  for (double d : v) arr.push_back(d);
  doc["embedding"] = std::move(arr);
  doc["embedding_model"] = e.Model;
}

}  // namespace quorl::decisions
