// The services of other subsystems: the lake's follow list and member
// fetch, and the decisions' warm-up and log.
#include "engine/node/internal.h"
#include "engine/node/node.h"

#include "engine/channels/channels.h"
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

namespace {

// The channel hub as escalation's transport: questions are sent without a
// thread or attachments, replies are the inbox's messages reduced to what
// escalation reads (their proven sender kept, so only the node asked may
// settle an escalation).
class HubChannels final : public decisions::Channels {
 public:
  explicit HubChannels(std::shared_ptr<channels::Hub> h) : h_(std::move(h)) {}

  b::Status Send(std::string_view channel, std::string_view to, std::string_view body,
                 std::string_view id) override {
    auto m = h_->Send(channel, to, body, "", "", id, {});
    if (!m) return b::Fail(m.error());
    return b::Ok();
  }
  b::Result<Waited> Wait(const b::Context& ctx, std::string_view channel, int64_t after,
                         b::Duration wait) override {
    auto w = h_->Wait(ctx, channel, after, wait);
    if (!w) return b::Fail(w.error());
    Waited out;
    out.Mark = w->Cursor;
    for (auto& m : w->Msgs) out.Replies.push_back({std::move(m.InReplyTo), std::move(m.From), std::move(m.Body)});
    return out;
  }
  b::Result<std::string> Resolve(std::string_view to) override {
    auto n = h_->Resolve(to);
    if (!n) return b::Fail(n.error());
    return n->ID;
  }

 private:
  std::shared_ptr<channels::Hub> h_;
};

}  // namespace

void UseChannels(const b::Context& ctx, const std::shared_ptr<repo::Repo>& r, std::shared_ptr<channels::Hub> hub,
                 const b::Log& log) {
  decisions::UseChannels(ctx, r, std::make_shared<HubChannels>(std::move(hub)), log);
}

void EndChannels(repo::Repo& r) { decisions::EndChannels(r); }

}  // namespace internal

}  // namespace quorl::node
