// The services of other subsystems: the lake's follow list and member
// fetch, and null bindings that say so for what this build does not have
// yet (decisions).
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

void WarmDecisions(repo::Repo&, const b::Log&) {}
void FlushDecisions() {}

}  // namespace internal

}  // namespace quorl::node
