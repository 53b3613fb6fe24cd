// Remembering a note: one embedding and one put.
#include <nlohmann/json.hpp>

#include <ctime>

#include "engine/docstore/docstore.h"
#include "engine/embed/embed.h"
#include "engine/memnotes/memnotes.h"

namespace quorl::memnotes {

namespace {

// UTC now as RFC 3339 to the second: "2006-01-02T15:04:05Z".
std::string nowRFC3339() {
  std::time_t secs = static_cast<std::time_t>(base::NowMillis() / 1000);
  std::tm tm{};
  // gmtime_r fills a local struct, where gmtime would share one static buffer between threads
  // calling Remember at once.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

base::Result<std::string> Remember(repo::Repo& r, std::string_view coll, std::string_view id, std::string_view text,
                                   const nlohmann::json& meta) {
  if (text.empty()) return base::Failf("nothing to remember");
  if (!meta.is_null() && !meta.is_object()) return base::Failf("metadata must be an object");
  // Embedding comes before the put, so a failure here leaves the collection untouched.
  auto vec = embed::EmbedText(text);
  if (!vec) return base::Fail(vec.error());
  // Only an empty id is derived from the text; a given one is used as it stands, so putting
  // another text under it replaces the note.
  std::string noteID = id.empty() ? "m" + base::Sha256Hex(text).substr(0, 16) : std::string(id);
  nlohmann::json doc = nlohmann::json::object();
  doc["_id"] = noteID;
  doc["text"] = std::string(text);
  doc["emb"] = *vec;
  // This has to come before the metadata loop, which may overwrite "ts" with the caller's own time
  // but skips the three members set above.
  doc["ts"] = nowRFC3339();
  if (meta.is_object())
    for (const auto& [k, v] : meta.items())
      if (k != "_id" && k != "text" && k != "emb") doc[k] = v;
  std::vector<nlohmann::json> docs;
  docs.push_back(std::move(doc));
  auto put = docstore::DocPutTS(r, coll, std::move(docs));
  if (!put) return base::Fail(put.error());
  return noteID;
}

}  // namespace quorl::memnotes
