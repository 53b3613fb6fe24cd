// Memory notes: short texts kept as documents of a collection together with
// the text's vector from the node embedder, found again by meaning, linked
// to one another by name, and a small activity file of the last memory
// operations of a store.
//
// Data flow: Remember embeds a text (embed::EmbedText) and puts one note
// document {"_id", "text", "emb", "ts", metadata…} (docstore::DocPutTS).
// RecallFilter turns a query text into a $similar filter over the vector
// field; HybridRecall runs that find and, when the query names identifiers
// (version numbers, hashes, ticket keys, issue numbers), a second find for
// notes whose text holds one of them, listed first. RecallPreviews shapes
// found notes for a reader with a small token budget. Linked notes follow a
// naming convention: a note named N is one or more documents whose "source"
// is N, the first with "_id" N + "#00" (its text is the note's hook), and a
// link is N between double square brackets in a note's text.
//
// The activity file "memory-activity.json" in the store's .quorl directory
// holds the last 60 MemoryOp entries, oldest first; it is rewritten whole
// (temporary file, rename) by one writer at a time within the process.
//
// Files: text.cpp (identifier tokens, previews, token estimates), recall.cpp
// (RecallFilter, HybridRecall), remember.cpp (Remember), links.cpp
// (MemoryLinks, memoryHook), activity.cpp (the activity file). Patterns are
// RE2's (ASCII \b and \d), compiled once and shared read-only.
//
// Every function may be called from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base.h"
#include "engine/repo/repo.h"

namespace quorl::memnotes {

// ------------------------------------------------------------------ notes

// Embeds `text` and puts it as one note of `coll`: "_id" is `id`, or when
// empty "m" + the first 16 hex digits of the text's SHA-256 (the same text
// always names the same note; a second remember writes a newer version);
// "text", "emb" (the vector), "ts" (UTC, RFC 3339 to the second, "Z"), then
// every member of `meta` (an object, or null for none) except "_id", "text"
// and "emb", replacing a member of the same name. Returns the id.
// Failures: "nothing to remember" for an empty text (nothing embedded or
// stored); "metadata must be an object"; EmbedText's and DocPutTS's errors
// unchanged.
base::Result<std::string> Remember(repo::Repo& r, std::string_view coll, std::string_view id, std::string_view text,
                                   const nlohmann::json& meta);

// The find filter {field: {"$similar": vector of text}} ("emb" for an empty
// field). Failure: EmbedText's error unchanged.
base::Result<nlohmann::json> RecallFilter(std::string_view field, std::string_view text);

// One recall result: the document's JSON text as the find returned it, its
// cosine distance to the query, and whether the identifier query found it.
struct HybridHit {
  std::string Doc;
  double Dist = 0;
  bool Exact = false;
};

// At most k notes of `coll` (k <= 0: 5) nearest to `text` by the vector in
// `field`: first the notes whose text holds one of IdentifierTokens(text)
// (each ranked by distance), then the rest by distance; a note found both
// ways is listed once, as exact; hits without a string "_id" are left out.
// A failure of the identifier query counts as no identifier hits.
// Failures: RecallFilter's error; the vector find's error.
base::Result<std::vector<HybridHit>> HybridRecall(repo::Repo& r, std::string_view coll, std::string_view field,
                                                  std::string_view text, int k);

// Identifiers named in a text, each once, by kind in this order: version
// numbers of two to four parts with an optional "v" (v1.2.3), runs of 6 to
// 64 lower-case hex digits, ticket keys (ABC-123), issue numbers (#42); left
// to right within each kind.
std::vector<std::string> IdentifierTokens(std::string_view text);

// Found note texts shaped for a reader: each text that decodes to an object
// gives one entry (others none), without "emb"; with "similarity" = 1 −
// dists[i] to three decimals when dists holds a value at i; with "textLen"
// (bytes) when "text" is a string, and "text" cut to its first maxChars
// bytes (600 when maxChars is 0, never when negative) followed by "…". Cuts
// fall on a character boundary.
std::vector<nlohmann::json> RecallPreviews(const std::vector<std::string>& docs, const std::vector<double>& dists,
                                           int maxChars);

// A quarter of the length of the value's compact JSON (keys sorted),
// rounded up; 0 when it has no JSON form.
int64_t EstimateTokensJSON(const nlohmann::json& v);

// ------------------------------------------------------------------ links

// A linked note's name and its hook (the first 200 bytes of its "#00"
// document's text, "…" added when cut; empty when there is none). JSON:
// {"name", "hook"}, "hook" left out when empty.
struct MemoryLink {
  std::string Name;
  std::string Hook;
  bool operator==(const MemoryLink&) const = default;
};
void to_json(nlohmann::json& j, const MemoryLink& l);

// The notes that note `source` links to ([[name]] in the texts of its
// documents, itself left out) and the notes whose documents link to it
// (their "source"; documents without one left out), each name once, both
// lists sorted by name. Failures: a find's error; when only the backlink
// find fails, `links` is filled and `backlinks` left empty. Both outputs
// are cleared first.
base::Status MemoryLinks(repo::Repo& r, std::string_view coll, std::string_view source,
                         std::vector<MemoryLink>* links, std::vector<MemoryLink>* backlinks);

// The hook of note `name`: the text of its document name + "#00", cut to
// 200 bytes with "…"; empty when there is none or the find fails.
std::string memoryHook(repo::Repo& r, std::string_view coll, std::string_view name);

// --------------------------------------------------------------- activity

// One memory operation as the activity file keeps it. JSON keys: "ms",
// "op", "agent", "collection", "text", "tokens", "tookMs", "results", "via",
// "answeredBy", "node", in this order; all but "ms" and "op" left out when
// empty or zero.
struct MemoryOp {
  int64_t Ms = 0;
  std::string Op;
  std::string Agent;
  std::string Collection;
  std::string Text;
  int64_t Tokens = 0;
  int64_t TookMs = 0;
  int64_t Results = 0;
  std::string Via;
  std::string AnsweredBy;
  std::string Node;
  bool operator==(const MemoryOp&) const = default;
};
void to_json(nlohmann::json& j, const MemoryOp& op);

// Appends the entry to the store's activity file, stamped now (Ms), with
// the store's node name when Node is empty and Text cut to 120 bytes plus
// "…"; the file keeps the newest 60. A missing or unreadable file starts a
// new list; a failed write leaves the file as it was. Never fails; calls are
// serialised within the process.
void RecordMemoryOp(repo::Repo& r, MemoryOp entry);

// The entries of the activity file, newest first; empty when the file is
// missing or does not decode.
std::vector<MemoryOp> MemoryActivity(repo::Repo& r);

// The activity file's path: <store .quorl directory>/memory-activity.json.
std::string activityPath(const repo::Repo& r);

}  // namespace quorl::memnotes
