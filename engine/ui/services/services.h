// The service routes (services/): pipelines and models (pipelines.cpp),
// pipeline history (history.cpp), channels (channels.cpp), decisions
// (decide.cpp) and the object-store browser (stores.cpp, storejobs.cpp),
// with the browser's state. The probes and panels (GPUs, Python, logs)
// are in probes.h.
//
// Internal to engine/ui; pulls in nlohmann-json through internal.h.
#pragma once

#include "engine/ui/internal.h"

namespace quorl::lake {
struct StoreManifest;
}

namespace quorl::ui {

// ---- pipelines and models (pipelines.cpp), pipeline history
// (history.cpp), channels (channels.cpp), decisions (decide.cpp)
void pipelinesRoute(Call& c), pipelineControlRoute(Call& c), placementRoute(Call& c), modelsRoute(Call& c),
    pipelineHistoryRoute(Call& c), channelRoute(Call& c);
bool decideRoute(Call& c);

// ---- the object-store browser (stores.cpp, storejobs.cpp)
// Claims every path beginning "/api/store" (unknown ones answer 404 "no such
// store endpoint"); false for any other path.
bool storeRoute(Call& c);
// A root as the store routes use it: trimmed; an object-store URI kept as
// sent, anything else made absolute against the working directory.
std::string NormalizeStoreRoot(std::string_view root);
// The manifests under a root (the loader of Impl::storeManifests).
base::Result<std::vector<lake::StoreManifest>> StoreManifestsUnder(Server& s, const std::string& root);
// The dataset named `name` under `root`; the alphabetically first one for
// an empty name. Errors: the loader's, "no manifest named %q under %s — run
// analyze first".
base::Result<lake::StoreManifest> PickManifest(Server& s, const std::string& root, const std::string& name);
// Starts (or finds running) the store job `op` ("cluster", "extract",
// "refresh", "copy") for a request body and answers {"job", "status"}.
void StartStoreJob(Call& c, const std::string& op, const json::Value& body);

// What the object-store browser keeps.
struct ServicesState {
  // The object-store browser (stores.cpp, storejobs.cpp): roots move out of
  // the synced collection once per server; the manifests under a root
  // (lake::LoadStoreManifests when unset: tests give an object-store root
  // manifests that DuckDB cannot fetch here); a copy job tells this after
  // each file, on its own task (tests act between files).
  std::once_flag migrateOnce;
  std::function<base::Result<std::vector<lake::StoreManifest>>(const std::string& root)> storeManifests;
  std::function<void(int64_t done, int64_t total)> copyProgress;
};

}  // namespace quorl::ui
