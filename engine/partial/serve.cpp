// Serving peers: the sync server's "query" and "estimate" hooks backed by
// this node's executor. Everything here comes from the wire.
#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "engine/lake/tables.h"
#include "engine/partial/internal.h"
#include "engine/partial/partial.h"
#include "engine/sync/requests.h"
#include "engine/sync/sync.h"

namespace quorl::partial {

namespace b = quorl::base;

namespace {

// Views beyond those that read a file: each costs a statement and reads
// nothing, so a request needs few (a scatter table with no member here).
constexpr size_t kEmptyViewsAllowed = 8;

// A peer's views as this node runs them: each member and path once (a
// member listed twice would be read twice, and a list of one held member
// repeated costs DuckDB as much as the copies), each view once, and only a
// few views without a file. What is left is bounded by what the node
// holds: a member neither held here nor given a source fails the run
// before DuckDB starts.
b::Result<std::vector<ViewSpec>> boundedViews(const std::vector<sync::ViewSpec>& wire) {
  std::vector<ViewSpec> views;
  std::set<std::string> names;
  size_t empty = 0;
  for (const auto& v : wire) {
    if (!names.insert(v.View).second) return b::Failf("view %q is named twice in one request", v.View);
    ViewSpec spec{v.View, {}, {}, "", v.From};
    std::set<std::string> seen;
    for (const auto& h : v.Hashes) {
      if (seen.insert(h).second) spec.Hashes.push_back(h);
    }
    seen.clear();
    for (const auto& p : v.Paths)
      if (seen.insert(p).second) spec.Paths.push_back(p);
    if (spec.Hashes.empty() && spec.Paths.empty() && ++empty > kEmptyViewsAllowed)
      return b::Failf("too many views without a file in one request (at most %d)", int64_t(kEmptyViewsAllowed));
    views.push_back(std::move(spec));
  }
  return views;
}

sync::QueryOutcome servePartial(repo::Repo& store, const std::string& sql, const std::vector<sync::ViewSpec>& wire,
                                int64_t threads) {
  sync::QueryOutcome out;
  auto bounded = boundedViews(wire);
  if (!bounded) {
    out.Err = bounded.error();
    return out;
  }
  std::vector<ViewSpec> views = std::move(*bounded);
  // A peer's result never leaves the spill folder the sandbox allows.
  const std::string path = store.Root + "/tmp/partial-" + b::RandomHex(8) + ".parquet";
  // A request asks for fewer threads than the machine has; more would only
  // let a peer make this node start as many as it names.
  const int64_t cpus = std::max<int64_t>(1, std::thread::hardware_concurrency());
  auto res = RunPartialToFile(store, views, sql, path, std::min(threads, cpus));
  if (!res) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    out.Err = res.error();
    return out;
  }
  out.Path = path;
  out.InRows = res->InRows;
  return out;
}

}  // namespace

void ServePartial(sync::Server& srv, std::shared_ptr<repo::Repo> store) {
  srv.OnQuery = [store](const std::string& sql, const std::vector<sync::ViewSpec>& views, int64_t threads) {
    return servePartial(*store, sql, views, threads);
  };
}

void ServeEstimate(sync::Server& srv, std::shared_ptr<repo::Repo> store) {
  srv.OnEstimate = [store](const std::string& shape, int64_t n, int64_t budgetMs) {
    const Offer o = EstimateOffer(store->Root, shape, n, budgetMs);
    return sync::EstimateAnswer{o.Members, o.Seconds};
  };
}

}  // namespace quorl::partial
