// Recall by meaning, with notes that name the query's identifiers first.
#include <nlohmann/json.hpp>

#include <unordered_set>

#include "engine/docstore/docstore.h"
#include "engine/embed/embed.h"
#include "engine/json/json.h"
#include "engine/memnotes/internal.h"
#include "engine/memnotes/memnotes.h"

namespace quorl::memnotes {

namespace {

constexpr int kDefaultK = 5;

// The hit's "_id" when it is a non-empty string; empty otherwise.
std::string hitID(const std::string& doc) {
  // An empty result makes HybridRecall drop the hit, since without an id it could not tell whether
  // the note was already listed.
  auto d = json::Parse(doc);
  if (!d || !d->is_object()) return {};
  auto it = d->find("_id");
  return it != d->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

base::Result<nlohmann::json> RecallFilter(std::string_view field, std::string_view text) {
  auto vec = embed::EmbedText(text);
  if (!vec) return base::Fail(vec.error());
  nlohmann::json list = nlohmann::json::array();
  for (double x : *vec) list.push_back(x);
  nlohmann::json f = nlohmann::json::object();
  // The doubled braces matter: a list holding one string-keyed pair becomes an object, whereas
  // single braces would give the array ["$similar", …].
  f[field.empty() ? std::string("emb") : std::string(field)] = {{"$similar", std::move(list)}};
  return f;
}

base::Result<std::vector<HybridHit>> HybridRecall(repo::Repo& r, std::string_view coll, std::string_view field,
                                                  std::string_view text, int k) {
  // The query is embedded once, and both finds below use this filter.
  auto vf = RecallFilter(field, text);
  if (!vf) return base::Fail(vf.error());
  const auto tokens = IdentifierTokens(text);
  if (k <= 0) k = kDefaultK;
  docstore::FindOpts opts;
  // The limit applies to each find. k apiece is enough, because even if every identifier hit is
  // also a vector hit, the vector find alone can fill the list.
  opts.Limit = k;

  docstore::FoundDocs lexical;
  if (!tokens.empty()) {
    nlohmann::json any = nlohmann::json::array();
    // Quoting turns v1.2.3 into v1\.2\.3, so the dots cannot match other characters, as in v1x2x3.
    for (const auto& t : tokens) any.push_back({{"text", {{"$regex", quoteMeta(t)}}}});
    // The vector filter is joined in so that identifier hits are also ranked by distance; it is
    // copied, as the second find still needs it.
    nlohmann::json lf = {{"$and", nlohmann::json::array({{{"$or", std::move(any)}}, *vf})}};
    // The identifier query only sharpens the answer; without it the vector
    // hits still stand.
    if (auto got = docstore::docFindCore(r, coll, lf, opts, true)) lexical = std::move(*got);
  }
  auto vector = docstore::docFindCore(r, coll, *vf, opts, true);
  if (!vector) return base::Fail(vector.error());

  std::vector<HybridHit> out;
  std::unordered_set<std::string> taken;
  auto take = [&](const docstore::FoundDocs& found, bool exact) {
    for (size_t i = 0; i < found.Docs.size(); ++i) {
      std::string id = hitID(found.Docs[i]);
      if (id.empty() || !taken.insert(id).second) continue;
      out.push_back({found.Docs[i], i < found.Dists.size() ? found.Dists[i] : 0, exact});
    }
  };
  // Identifier hits go first so that a note found both ways keeps Exact set; its second appearance
  // is skipped by the id.
  take(lexical, true);
  take(*vector, false);
  // The two finds together may give up to 2k notes; the cut takes from the end, so vector hits go
  // before exact ones.
  if (out.size() > static_cast<size_t>(k)) out.resize(static_cast<size_t>(k));
  return out;
}

}  // namespace quorl::memnotes
