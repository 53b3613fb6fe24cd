// Mechanism shared by the files of engine/pipespec: the step attribute
// parsers, the source group check and the small text helpers.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/pipespec/pipespec.h"

namespace quorl::pipespec {

// ------------------------------------------------------------ text helpers

// Without leading and trailing ASCII white space.
std::string_view trim(std::string_view s);
// The pieces of `s` between line feeds (one piece for a text without any).
std::vector<std::string_view> lines(std::string_view s);
// The trimmed value of attribute `key`; empty when absent.
std::string attr(const Node& n, std::string_view key);
// Optional sign and decimal digits that fit in 64 bits.
bool wholeNumber(std::string_view s, int64_t& out);
// A decimal number: optional sign, digits with an optional fraction, an
// optional exponent. No "inf", "nan" or hexadecimal forms.
bool decimalNumber(std::string_view s, double& out);
// The comma-separated pieces of a group, trimmed, empty ones dropped.
std::vector<std::string> splitPatterns(std::string_view group);
// Joins with ", ".
std::string joinComma(const std::vector<std::string>& parts);

// ----------------------------------------------------------- step attributes

struct decideAttrs {
  std::string decision;
  std::string field;
  std::string prefix;
  std::string head;
  std::string onabstain;
  std::string dlq;
};

inline constexpr int64_t modelBatchDefault = 10000;
inline constexpr base::Duration modelTimeoutDefault = std::chrono::seconds(60);

struct modelAttrs {
  std::string model;
  std::string version;
  std::string prefix;
  std::string onerror;
  std::string dlq;
  std::map<std::string, std::string> inputs;
  int64_t batch = modelBatchDefault;
  base::Duration timeout = modelTimeoutDefault;
};

struct routeRule {
  std::string name;
  std::string field;
  std::string op;
  std::string value;
  bool isDefault = false;
};

struct condition {
  std::string field;
  std::string op;
  std::string value;
};

// Exactly 64 characters of 0-9 and a-f.
bool hash64(std::string_view s);

// Typed attributes with their defaults, and the problems found, in order.
std::pair<decideAttrs, std::vector<std::string>> parseDecideAttrs(const Node& n);
std::pair<modelAttrs, std::vector<std::string>> parseModelAttrs(const Node& n);
// The route rules of a route node in line order.
std::vector<routeRule> parseRoutes(const Node& n);
// "field op value"; a text of another shape is all field, "==" and no value.
condition splitCondition(std::string_view cond);

// Sets "requires" and "gpu" on every model node whose bundle the library
// holds, from the bundle's "bundle.json"; a node whose bundle cannot be
// found or read keeps what it had. Does nothing without a library. The spec
// must not be read by another task meanwhile.
void stampModelNeeds(repo::Repo* r, Spec& s);

// ----------------------------------------------------------- source checks

// The object form of a source's shards: {"min", "max", "auto"}, keys in any
// letter case, absent members 0 and false, unknown ones ignored. Errors: the
// JSON reader's, "json: want an object", "%s: want a whole number", "%s: want
// a flag".
struct shardBounds {
  int64_t min = 0;
  int64_t max = 0;
  bool autoScale = false;
};
base::Result<shardBounds> shardObject(std::string_view text);

// The group of the first source, checked; an empty Error when there is no
// group or it is sound.
base::Error validateGroup(const Spec& s);

// ------------------------------------------------------------------ lanes

// The lane count of one collection: the lowest count, or with automatic
// bounds the pipeline's laneShards entry when it lies within them.
int64_t laneCount(const Spec& s, std::string_view collection);
// Collections no group may include: "pipelines" and "pipelines.*",
// "subscribers.*", and names beginning with "_".
bool groupExcluded(std::string_view collection);
// The spec of one lane of a workload.
Spec laneSpec(const Spec& workload, const Lane& l);

// ---------------------------------------------------------------- storage

// Whether a read failed because members of the collection are held only by
// other nodes (the document store's or the lake's refusal).
bool membersMissing(const base::Error& e);
// Runs `read`; while it fails for missing members, fetches them and reads
// again, at most three rounds. Errors: the read's; "%v (and fetching %s's
// members failed: %v)"; "%v (after three fetch rounds of %s: %d fetched, %d
// still missing)".
base::Status withMembersLocal(repo::Repo& r, std::string_view collection, const std::function<base::Status()>& read,
                              const FetchFn& fetch);

}  // namespace quorl::pipespec
