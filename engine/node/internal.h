// The engine node's own mechanism: the services of other subsystems (some
// bound to null implementations in this build), and the invite package as
// the node uses it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base.h"
#include "engine/decisions/decisions.h"
#include "engine/repo/repo.h"

namespace quorl::scatter {
struct ScatterEnv;
struct ScatterOpts;
}  // namespace quorl::scatter
namespace quorl::channels {
class Hub;
}

namespace quorl::node::internal {

// ---- the lake's followed tables and member fetch
base::Status SetFollow(repo::Repo& r, std::string_view table, bool on);
std::vector<std::string> Followed(repo::Repo& r);
int64_t FollowTickWithin(const base::Context& ctx, repo::Repo& r, const base::Log& log);
base::Result<std::pair<int64_t, int64_t>> FetchMissingMembers(repo::Repo& r, std::string_view table);
// One query across the nodes that hold its tables' members.
base::Result<std::string> ScatterRun(const scatter::ScatterEnv& env, const std::string& query,
                                     const scatter::ScatterOpts& opts);

// ---- stop
// Called with each step of a stop as it is done, when set (a test seam).
inline std::function<void(std::string_view step)> stopTrace;

// ---- decisions
// The decisions' process start-up (idempotent).
void InitDecisions();
// What the warm-up will load (reads the store), then the loading itself.
std::vector<decisions::WarmStep> DecisionWarmSteps(repo::Repo& r);
void WarmDecisions(const std::vector<decisions::WarmStep>& steps, const base::Log& log, const base::Context& ctx);
// Writes the buffered decision log.
void FlushDecisions();
// Escalation sends its questions through the hub until the context ends;
// EndChannels ends its watchers and waits for them.
void UseChannels(const base::Context& ctx, const std::shared_ptr<repo::Repo>& r,
                 std::shared_ptr<channels::Hub> hub, const base::Log& log);
void EndChannels(repo::Repo& r);

// ---- the invite package as the node uses it
// The library an invite link names; the link's parse failure otherwise.
base::Result<std::string> LinkLibrary(std::string_view link);
// Joins the library of a link into `dir` (the engine's own join), telling
// the inviting node the wire port this node will listen on (0: none); a
// failed join leaves no store behind that it made.
base::Status JoinLibrary(const std::string& dir, const std::string& nodeName, const base::Log& log,
                         std::string_view link, int64_t wirePort);
// A link for the node running in library directory `dir`, naming `host`
// (host:port); `syncPort` 0 when the node does not listen.
base::Result<std::string> MakeLink(const std::string& dir, std::string_view host, const std::string& library,
                                   const std::string& nodeID, int64_t syncPort);

}  // namespace quorl::node::internal
