// The services of other subsystems: the lake's follow list and member
// fetch, and the decisions' warm-up and log.
#include "engine/node/internal.h"
#include "engine/node/node.h"

#include "engine/lake/tables.h"

namespace quorl::node {

namespace b = quorl::base;

namespace internal {

b::Status SetFollow(repo::Repo& r, std::string_view table, bool on) { return lake::SetFollow(r, table, on); }

std::vector<std::string> Followed(repo::Repo& r) { return lake::Followed(r); }

int64_t FollowTickWithin(const b::Context& ctx, repo::Repo& r, const b::Log& log) {
  return lake::FollowTickWithin(ctx, r, log);
}

b::Result<std::pair<int64_t, int64_t>> FetchMissingMembers(repo::Repo& r, std::string_view table) {
  lake::FetchResult got = lake::FetchMissingMembers(r, table);
  if (got.Err) return b::Fail(got.Err);
  return std::pair{got.Fetched, got.Missing};
}

void InitDecisions() { decisions::Init(); }

std::vector<decisions::WarmStep> DecisionWarmSteps(repo::Repo& r) { return decisions::WarmSteps(r); }

void WarmDecisions(const std::vector<decisions::WarmStep>& steps, const b::Log& log, const b::Context& ctx) {
  decisions::WarmUp(steps, log, ctx);
}

void FlushDecisions() { decisions::Flush(); }

}  // namespace internal

}  // namespace quorl::node
