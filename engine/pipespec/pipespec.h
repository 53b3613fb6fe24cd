// Pipeline specifications: the description of one pipeline (a directed
// acyclic graph of typed steps from sources through transforms to targets)
// as one JSON value, and the checks that decide whether it can be stored.
//
// A Spec arrives as JSON from a console user or from a peer (the stored
// documents replicate), so nothing in it is trusted: Decode refuses what does
// not read, and Validate sorts what reads into structural errors (the pipeline
// is refused) and warnings (shown to the author). Validation also refuses what
// would let a step run another command or touch another path than the one
// its author can see (control characters in a command line, relative or
// ".." store roots and library directories).
//
// This component defines and checks specs; the pipeline runner that executes
// them is another program, which reads the same JSON form. Everything here
// is pure except ResolveBundle and the model-needs stamp, which read the
// library's catalogue and a model bundle's "bundle.json".
//
// Saved specs live in the library's document collection "pipelines"; a
// realtime workload whose source is sharded or grouped expands into lane
// specs that every node computes alike.
//
// Files: model.cpp (records, JSON form, node types), attrs.cpp (decide, model
// and route step attributes, model bundles), validate.cpp (Validate and the
// source checks), store.cpp (Save, LoadTS, LoadAll), lanes.cpp (lane ids,
// placement, groups, ExpandLanes).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base.h"

namespace quorl::repo {
class Repo;
struct FileRec;
}  // namespace quorl::repo

namespace quorl::pipespec {

// The largest lane count of a sharded workload.
inline constexpr int64_t MaxShards = 256;

// Members carry `{}` so that designated initializers may leave any out.

// One step. Every attribute value is text, numbers and lists included.
struct Node {
  std::string ID{};
  std::string Type{};
  double X = 0;
  double Y = 0;
  std::map<std::string, std::string> Attrs{};
  bool operator==(const Node&) const = default;
};

// A wire between two steps; Port is the route name on a wire out of a route.
struct Link {
  std::string From{};
  std::string To{};
  std::string Port{};
  bool operator==(const Link&) const = default;
};

// Resource caps of a pass; every field empty means the node's defaults.
struct Budget {
  int64_t Threads = 0;
  std::string RssMax{};
  std::string Priority{};
  std::string Window{};
  double Rate = 0;
  bool operator==(const Budget&) const = default;
};

// Per-lane overrides of a sharded or grouped workload. An absent PinStrict
// follows the workload's.
struct LanePlan {
  std::string Pin{};
  std::optional<bool> PinStrict{};
  std::string State{};
  std::string StateBy{};
  int64_t StateAt = 0;
  bool operator==(const LanePlan&) const = default;
};

// Which lane a spec made by lane expansion is.
struct Lane {
  std::string Workload{};
  std::string Collection{};
  int64_t Shard = 0;
  int64_t Shards = 0;
  std::string Key{};
  bool operator==(const Lane&) const = default;

  // "<workload>#<collection>#<shard>/<shards>".
  std::string ID() const;
  // Whether the document with this id belongs to the lane: every id with
  // fewer than two shards; the empty id in shard 0 only; otherwise when the
  // FNV-1a hash of the id modulo Shards is Shard.
  bool Keep(std::string_view id) const;
  // The same for a document given as JSON object text, placed by the key
  // text of its Key field (numbers and flags as JSON, a missing field in
  // shard 0), or without Key by a text _id (any other _id in shard 0).
  bool KeepDoc(std::string_view doc) const;
};

struct Spec {
  int64_t Version = 0;
  std::string Name{};
  std::vector<Node> Nodes{};
  std::vector<Link> Links{};
  std::optional<pipespec::Budget> Budget{};
  bool Realtime = false;
  std::string State{};
  std::string StateBy{};
  int64_t StateAt = 0;
  int64_t RunAt = 0;
  std::string Pin{};
  bool PinStrict = false;
  std::map<std::string, LanePlan> Lanes{};
  std::optional<pipespec::Lane> Lane{};
  std::map<std::string, int64_t> LaneShards{};
  std::map<std::string, int64_t> LaneScaledAt{};
  std::map<std::string, std::string> LaneNotes{};
  bool operator==(const Spec&) const = default;
};

// True when the pipeline is present and its State is exactly "paused".
bool Paused(const Spec* s);

// Whether a node type has an input and an output port.
struct Ports {
  bool In = false;
  bool Out = false;
};
// The ports of one of the 19 known node types; none for any other name.
// Any thread.
std::optional<Ports> NodeType(std::string_view type);

// Reads the JSON form. Unknown keys are ignored, keys match without regard
// to ASCII letter case (a later key wins), null reads as empty. Failures:
// the JSON reader's error, "%s: want <kind>, not <kind>" naming the path of
// a value of the wrong type, "json: nested deeper than %d levels". Any
// thread.
base::Result<Spec> Decode(std::string_view text);
// Writes the JSON form: keys in declared order, empty optional keys left
// out, map keys in byte order. Fails only for a coordinate or rate that is
// not finite. Any thread.
base::Result<std::string> Encode(const Spec& s);

// ------------------------------------------------------------ validation

struct Result {
  bool OK = false;
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;
};

// Checks one spec; never changes it. Texts come in the order the checks
// make them. Any thread.
Result Validate(const Spec& s);

// The lane count of the pipeline's first source, with that source (none
// when it has none). On an error the count is what the refusal left: 1,
// or the object's min, or the count that broke a later rule. The pointer
// lives as long as the pipeline's node list is unchanged.
struct SourceLanes {
  const Node* Source = nullptr;
  int64_t Count = 1;
  base::Error Err;
};
SourceLanes SourceShards(const Spec& s);

// The top-level field that places documents of the first source in lanes;
// empty when documents are placed by _id. Errors: "source partition %q: %v",
// "source partition: names no field", "source partition %q: a top-level
// field name".
base::Result<std::string> SourcePartition(const Spec& s);

// ----------------------------------------------------------- model steps

// The library file of a model bundle ("<model>.model"): the newest of that
// name for an empty or "latest" version, else the file with that 64-digit
// hash. Errors: the listing's, "no model bundle named %q in this library;
// save_model(%q, ...) in a notebook makes one", "no file with hash %s in
// this library (the model step names a version that is not here)", "hash %s
// is %q, not %q".
base::Result<repo::FileRec> ResolveBundle(repo::Repo& r, std::string_view model, std::string_view version);

// ------------------------------------------------------------------ lanes
// A realtime workload whose source is sharded or grouped runs as lanes: one
// spec per collection and shard, each keeping the documents whose shard
// hash (FNV-1a, the same on every node) falls on its shard number.

// A lane id, "<workload>#<collection>#<shard>/<shards>": the workload may
// hold "#", the collection may not.
std::optional<Lane> LaneOf(std::string_view name);
// The workload of a lane id; any other name itself.
std::string WorkloadOf(std::string_view name);

// The lowest and highest lane count of a spec's first source, and whether
// lanes scale between them; (1, 1, false) when its lane settings do not
// read.
struct Bounds {
  int64_t Min = 1;
  int64_t Max = 1;
  bool Auto = false;
};
Bounds ShardBounds(const Spec& s);
// The trimmed group of the first source; empty when none.
std::string SourceGroup(const Spec& s);
// The library's collections matching any pattern of the group, sorted,
// without "pipelines", "pipelines.*", "subscribers.*" and "_*". None
// without a library. Collection names are cached per library until its op
// log moves. Any thread.
std::vector<std::string> ResolveGroup(repo::Repo* r, std::string_view group);
// The value with $shards, $shard, $lane ("<shard>/<shards>") and
// $collection filled in, left to right, in one pass.
std::string SubstLane(std::string_view value, const Lane& l);

// What ExpandLanes makes of a set of stored specs: every spec that is no
// workload under its own name, every lane spec under its lane id, each
// workload's lane ids in collection then shard order, and the workloads
// that could not be expanded with the reason (they pass through under
// their own name).
struct Expanded {
  std::map<std::string, Spec> Specs{};
  std::map<std::string, int64_t> Ts{};
  std::map<std::string, std::vector<std::string>> Lanes{};
  std::map<std::string, std::string> Errors{};
};
// `r` may be null (a group then matches nothing). Lane specs share nothing
// with the input but the lane-scaling maps, which they copy. Any thread.
Expanded ExpandLanes(repo::Repo* r, const std::map<std::string, Spec>& specs, const std::map<std::string, int64_t>& ts);

// ---------------------------------------------------------------- storage
// Specs live as documents {"_id": name, "kind": "pipeline-spec", "spec",
// "ts"} of the library's collection "pipelines", so every node sees them.
// Reads that find members of the collection held only by peers fetch them,
// up to three rounds, before they give up.

// What one fetch of a collection's missing members did.
struct FetchTally {
  int64_t Fetched = 0;
  int64_t Missing = 0;
  base::Error Err{};
};
// Fetches the missing members of a collection from the nodes that hold
// them; empty means the lake's own fetch.
using FetchFn = std::function<FetchTally(repo::Repo&, std::string_view collection)>;

extern const base::Error ErrNotSaved;  // "spec has structural errors — not saved"

struct SaveResult : Result {
  base::Error Err{};
};
// Stamps the model needs of the pipeline's model steps (changing `s`),
// validates it and, when it has no structural error, stores it under its
// name as given (blanks kept). Err: ErrNotSaved (nothing stored), or the
// document store's error. The validation's lists come back in every case.
SaveResult Save(repo::Repo& r, Spec& s);

struct LoadedSpec {
  std::optional<pipespec::Spec> Spec{};
  int64_t Ts = 0;
};
// The stored spec of that name and its save time; none when nothing is
// stored. Errors: "stored spec unreadable: %w", the read's error (with the
// fetch rounds' note).
base::Result<LoadedSpec> LoadTS(repo::Repo& r, std::string_view name, const FetchFn& fetch = {});

struct StoredSpecs {
  std::map<std::string, Spec> Specs{};
  std::map<std::string, int64_t> Ts{};
};
// Every stored spec by document id, read page by page. A document that does
// not read is skipped with a line on standard error. Errors: the read's.
base::Result<StoredSpecs> LoadAll(repo::Repo& r, const FetchFn& fetch = {});

}  // namespace quorl::pipespec
