// The connection guard's panel: the guard's live statistics and policy, a
// new policy, and lifting one host's ban. The guard serialises its own
// state; these routes hold no lock of their own, so a reply may already show
// what other requests or admissions changed in between.
#include "engine/access/access.h"
#include "engine/ui/peers/peers.h"

namespace quorl::ui {

namespace b = quorl::base;

namespace {

void statsReply(Call& c, access::Guard& g) { c.JSON(200, json::RawOrdered(access::StatsJSON(g.Stats()))); }

// The strings of a list field that hold at least one character, in order;
// anything else in it is skipped, and a field that is no list is empty.
std::vector<std::string> entries(const json::Value& body, std::string_view key) {
  std::vector<std::string> out;
  auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

bool handleAccess(Call& c) {
  auto g = std::dynamic_pointer_cast<access::Guard>(c.Srv.Access);
  if (!g) {
    c.Error(200, "this node has no access guard");
    return true;
  }
  if (c.Path == "/api/access" && c.GET()) {
    statsReply(c, *g);
    return true;
  }
  if (c.Path == "/api/access" && c.POST()) {
    // A body that does not read as one JSON object is refused here, so the
    // stored policy is never replaced by an empty one by mistake.
    const json::Value body = c.JSONBody();
    access::Policy p;
    p.Allow = entries(body, "allow");
    p.Deny = entries(body, "deny");
    p.MaxConnsPerIP = IntField(body, "maxConnsPerIP");
    p.RatePerMinute = IntField(body, "ratePerMinute");
    p.BanMinutes = IntField(body, "banMinutes");
    p.Note = StrField(body, "note");
    if (auto st = g->Save(std::move(p)); !st) {
      c.Error(200, st.error().Message());
      return true;
    }
    statsReply(c, *g);
    return true;
  }
  if (c.Path == "/api/access/unban" && c.POST()) {
    g->Unban(StrField(c.JSONBodyLoose(), "host"));
    statsReply(c, *g);
    return true;
  }
  return false;
}

}  // namespace quorl::ui
