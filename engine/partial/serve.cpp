// Serving peers: the sync server's "query" and "estimate" hooks backed by
// this node's executor. Everything here comes from the wire.
#include <algorithm>
#include <filesystem>
#include <thread>

#include "engine/lake/tables.h"
#include "engine/partial/internal.h"
#include "engine/partial/partial.h"
#include "engine/sync/requests.h"
#include "engine/sync/sync.h"

namespace quorl::partial {

namespace b = quorl::base;

namespace {

sync::QueryOutcome servePartial(repo::Repo& store, const std::string& sql, const std::vector<sync::ViewSpec>& wire,
                                int64_t threads) {
  sync::QueryOutcome out;
  std::vector<ViewSpec> views;
  views.reserve(wire.size());
  for (const auto& v : wire) views.push_back({v.View, v.Hashes, v.Paths, "", v.From});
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
