// Invites and joins: an invite link for a friend's node, the reply code a
// joining node shows when it cannot get through (this node then punches
// toward it), and the join of another circle's library from its link as a
// job whose note follows the join's progress.
//
// What the console knows of the running node (public address, UDP mapping,
// NAT error) is read from the node-state file of the library's own
// directory, wherever the process was started.
#include <filesystem>

#include "engine/hostres/hostres.h"
#include "engine/invite/invite.h"
#include "engine/ui/peers/peers.h"

namespace quorl::ui {

namespace b = quorl::base;

namespace {

std::string libraryDir(Server& s) { return std::filesystem::path(s.Repo->Root).parent_path().string(); }

invite::Reach reachOf(Server& s) {
  invite::Reach rc;
  auto ns = hostres::ReadNodeState(libraryDir(s));
  if (!ns) return rc;
  rc.Running = true;
  rc.Port = static_cast<int>(s.WirePort);
  rc.Public = ns->Public;
  rc.UDP = ns->UDP;
  rc.NatError = ns->NatError;
  rc.DHT = ns->DHT;
  rc.Rendezvous = ns->Rendezvous;
  return rc;
}

// The rendezvous of one join: the DHT members of the server's list are
// bootstrapped from the link's own contacts, over the same DHT client.
std::shared_ptr<invite::Rendezvous> meetFor(Server& s, const invite::Invite& inv) {
  auto multi = std::dynamic_pointer_cast<invite::Multi>(s.Meet);
  if (!multi || inv.DHT.empty()) return s.Meet;
  auto fresh = std::make_shared<invite::Multi>();
  for (const auto& m : multi->Members) {
    auto dht = std::dynamic_pointer_cast<invite::DHTMeet>(m);
    if (!dht) {
      fresh->Members.push_back(m);
      continue;
    }
    auto own = std::make_shared<invite::DHTMeet>();
    own->D = dht->D;
    own->Contacts = inv.DHT;
    fresh->Members.push_back(std::move(own));
  }
  return fresh;
}

void joinTask(Server& s, const std::shared_ptr<Job>& job, const invite::Invite& inv) {
  const std::shared_ptr<invite::Rendezvous> rv = meetFor(s, inv);
  const b::Log progress([&s, &job](std::string_view line) {
    UpdateJob(s, job, [&](Job& j) { j.Note = std::string(line); });
    s.Log("join: %s", line);
  });
  const invite::ReplyFn onReply = [&s, &job](const std::string& code) {
    const std::string note =
        s.Meet ? "announced at " + s.Meet->Name() +
                     " \u2014 your friend's node should punch through within a minute; if it does not, send them "
                     "this reply code to accept. Waiting up to 5 minutes"
               : "your friend's router has not let us in yet, and nothing in the circle is reachable to act as a "
                 "rendezvous \u2014 send them this reply code to accept; waiting up to 5 minutes";
    UpdateJob(s, job, [&](Job& j) {
      j.Code = code;
      j.Note = note;
    });
  };
  const auto joined = invite::JoinRunning(s.Repo, static_cast<int>(s.WirePort), progress, onReply, rv.get(), inv);
  const invite::JoinResult& res = joined.first;
  const b::Error& err = joined.second;
  const std::string shape = res.Shape.empty() ? std::string() : invite::ShapeLine(res.Shape);
  UpdateJob(s, job, [&](Job& j) {
    if (err) {
      j.Status = "error";
      j.Error = err.Message();
      return;
    }
    j.Status = "done";
    j.Code.clear();
    j.Note = b::Sprintf("joined %s (%s\u2026): sent %d, received %d op(s) in %d round(s)", res.PeerName,
                        inv.NodeID.substr(0, 10), res.Sent, res.Recv, res.Rounds);
    if (res.SnapshotFiles > 0)
      j.Note += b::Sprintf("; took the catalog as a snapshot of %d file(s)", res.SnapshotFiles);
    if (!shape.empty()) j.Note += " \u2014 library: " + shape;
  });
}

}  // namespace

void inviteRoute(Call& c) {
  Server& s = c.Srv;
  const std::string host = TrimSpace(StrField(c.JSONBodyLoose(), "host"));
  auto made = invite::Link(libraryDir(s), host, s.Library, s.Repo->Config.NodeID, reachOf(s));
  if (!made) return c.Error(400, made.error().Message());
  c.JSON(200, json::Value{{"link", made->Link}, {"note", made->Note}});
}

void inviteAcceptRoute(Call& c) {
  Server& s = c.Srv;
  const std::string code = TrimSpace(StrField(c.JSONBodyLoose(), "code"));
  auto [rep, err] = invite::Accept(code, static_cast<int>(s.WirePort), s.Library, s.Identity);
  if (err) return c.Error(400, err.Message());
  c.JSON(200, json::Value{{"msg", "punching toward " + rep.Addr + " for " + rep.NodeID.substr(0, 10) +
                                      "\u2026 \u2014 their join should connect within a minute"}});
}

void joinRoute(Call& c) {
  Server& s = c.Srv;
  auto inv = invite::Parse(TrimSpace(StrField(c.JSONBodyLoose(), "link")));
  if (!inv) return c.Error(400, "that is not an invite link: " + inv.error().Message());
  auto [shown, job] = StartJob(s, "join", [&](Job& j) { j.Note = "connecting to " + inv->Host; });
  if (job) RunJobTask(s, job, [sp = &s, job = job, inv = *inv] { joinTask(*sp, job, inv); });
  c.JSON(200, JobJSON(shown));
}

}  // namespace quorl::ui
