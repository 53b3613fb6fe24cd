// The reading routes (reading/): the status card and its counts
// (status.cpp), catalogue rows and listings (catalog.cpp), one file's
// detail, content and edits (content.cpp) and the newest trusted release
// (releases.cpp), with the state they keep between requests.
//
// Internal to engine/ui; pulls in nlohmann-json through internal.h.
#pragma once

#include "engine/ui/internal.h"

namespace quorl::ui {

// ---- the status card (status.cpp)
void statusRoute(Call& c), jobsRoute(Call& c), queriesRoute(Call& c), utilizationRoute(Call& c), kafkaRoute(Call& c),
    memoryRoute(Call& c);

// The status counts (heads, versions, local), recounted after 30 s, and
// the DuckDB program's path, looked for again with each count (a search of
// PATH is a dozen file look-ups: too many for every status request).
struct Counts {
  int64_t heads = 0, versions = 0, local = 0;
  std::string duckdb;
  base::SteadyTime at{};  // when counted
};

// The counts, counted again when the last count is 30 s old.
std::shared_ptr<const Counts> StatusCounts(Server& s);
// The cached counts while fresh, without waiting for anything; none when a
// count is due.
std::shared_ptr<const Counts> FreshCounts(Server& s);

// ---- catalogue rows and listings (catalog.cpp)
void filesRoute(Call& c), searchRoute(Call& c), graphRoute(Call& c);

// What a file is to the console: kind "release", "engine", "table",
// "collection", "member" or "file", the member's table or collection (or
// ""), the release version (or "").
struct FileClass {
  std::string Kind, Parent, Release;
};
FileClass Classify(Server& s, const repo::FileRec& f);
// Whether a file name is a release manifest's or a release artifact's.
bool IsReleaseName(std::string_view name);
// Names the engine keeps for itself: "_quorl_stores." and
// "_quorl_kafka_offsets." followed by anything.
bool InternalFile(std::string_view name);
// Member blob hash -> the table or collection whose manifest lists it.
using ParentMap = std::map<std::string, std::string>;
// What the rows of one listing share, each read once for all of them.
// Without an index every per-file answer is read from the store on its own;
// `tiered`, when given, holds every blob of the blob tier, and `onDisk`
// every blob of the listing on this node's disk; `parents` is taken on the
// first row that needs it and kept for the rest.
struct RowSources {
  const repo::ListingIndex* index = nullptr;
  const std::unordered_set<std::string>* tiered = nullptr;
  const std::unordered_set<std::string_view>* onDisk = nullptr;
  std::shared_ptr<const ParentMap> parents;
};
// One catalogue row appended to `out` as JSON text: the fifteen keys in
// byte order, written as the JSON writer writes them.
void AppendRow(Server& s, RowSources& from, const repo::FileRec& f, std::string& out);
// One file's row read one file at a time (the detail's).
json::Value Row(Server& s, const repo::FileRec& f);
// The member-parent map, rebuilt when older than kParentsFor.
std::shared_ptr<const ParentMap> MemberParents(Server& s);
inline constexpr auto kParentsFor = std::chrono::seconds(5);

// ---- one file: detail, content and edits (content.cpp)
void fileRoute(Call& c), previewRoute(Call& c), blobRoute(Call& c), torrentRoute(Call& c), metaRoute(Call& c),
    tagsRoute(Call& c), addRoute(Call& c), linkRoute(Call& c), unlinkRoute(Call& c), renameRoute(Call& c),
    rmRoute(Call& c);

// ---- releases (releases.cpp)
// The newest release version among the library's trusted manifests (files
// tagged "quorl-release"), or empty; kept kReleaseFor or until the op log
// moves. Empty at once without trusted keys.
std::string LatestRelease(Server& s);
std::string LatestReleaseUncached(Server& s);
inline constexpr auto kReleaseFor = std::chrono::seconds(60);
// A manifest blob whose fetch failed is not asked for again within this.
inline constexpr auto kManifestMissFor = std::chrono::seconds(300);

// What the reading routes keep between requests.
struct ReadingState {
  // status counts: statusMu is held for a whole count, so that concurrent
  // requests wait for one count and share it; the last count is published
  // whole, so that a request reads it without that lock (none: never
  // counted)
  std::mutex statusMu;
  std::atomic<std::shared_ptr<const Counts>> statusLast;

  // the member-parent map (member hash -> table or collection name) and when
  // it was built: read and replaced under Impl::mu, built outside it (the
  // listing may fetch manifests from peers) by one request at a time
  std::shared_ptr<const std::map<std::string, std::string>> parents;
  std::optional<base::SteadyTime> parentsAt;
  std::mutex parentsBuildMu;

  // the newest trusted release, with the op high mark and time it was read
  // at; computed outside relMu
  std::mutex relMu;
  std::optional<std::string> relVal;
  int64_t relHigh = 0;
  base::SteadyTime relAt{};
  // manifest blobs whose fetch failed, and when
  std::mutex manifestMissMu;
  std::map<std::string, base::SteadyTime> manifestMiss;
};

}  // namespace quorl::ui
