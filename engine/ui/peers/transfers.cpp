// Push and fetch jobs: a file's bytes sent to every known peer, or brought
// here from the nodes that hold them. Both take long, so the route starts a
// job and answers at once; the page polls the job list until it ends.
//
// Bytes travel over the secure wire to every peer whose record says it
// speaks it (its node id pinned), over the plain wire only to the others.
#include <chrono>
#include <set>

#include "engine/ui/peers/peers.h"
#include "engine/xfer/xfer.h"

namespace quorl::ui {

namespace b = quorl::base;
using namespace std::chrono_literals;

namespace {

// How long a fetch over a reverse channel may take.
constexpr b::Duration kReverseFetch = 120s;

// The endpoints as the notes name them: "name at host:port" where a holder
// of the blob at that host has a name (the oldest such holding names it),
// else "host:port"; joined with ", ".
std::string holderNames(repo::Repo& r, std::string_view hash, const std::vector<xfer::Endpoint>& eps) {
  std::map<std::string, std::string> names;
  for (const repo::Holder& h : r.BlobHolders(hash))
    if (!h.Name.empty()) names[h.Host] = h.Name;
  std::string out;
  for (const auto& e : eps) {
    if (!out.empty()) out += ", ";
    auto it = names.find(e.Host);
    out += it != names.end() ? it->second + " at " + e.String() : e.String();
  }
  return out;
}

void pushTask(Server& s, const std::vector<repo::PeerInfo>& peers, const repo::FileRec& rec,
              const std::shared_ptr<Job>& job) {
  repo::Repo& r = *s.Repo;
  std::vector<std::string> failures;
  for (const auto& p : peers) {
    if (s.State().ctx.Done()) {
      failures.push_back("the console stopped before the remaining peers");
      break;
    }
    if (p.Port <= 0) continue;  // counted in the total, never dialled
    auto progress = [&](int64_t sent, int64_t all) {
      UpdateJob(s, job, [&](Job& j) {
        j.Note = b::Sprintf("streaming %s of %s to %s", HumanBytes(sent), HumanBytes(all), p.Host);
      });
    };
    auto st = xfer::PushBlobWith(s.Repo, s.Library, rec.Hash, p.Host, static_cast<int>(p.Port), progress,
                                 s.Identity, xfer::SecFor(r, p));
    if (!st) {
      failures.push_back(b::Sprintf("%s: %v", p.Host, st.error()));
      continue;
    }
    UpdateJob(s, job, [](Job& j) { ++j.Done; });
    s.Log("ui: pushed %s to %s", rec.Name, p.Host);
  }
  UpdateJob(s, job, [&](Job& j) {
    j.Status = j.Done > 0 ? "done" : "error";
    if (failures.empty()) return;
    std::string all;
    for (const auto& f : failures) all += (all.empty() ? "" : "; ") + f;
    j.Error = all;
  });
}

void fetchTask(Server& s, const repo::FileRec& rec, const std::shared_ptr<Job>& job) {
  repo::Repo& r = *s.Repo;
  const std::string& hash = rec.Hash;
  auto note = [&](std::string text) { UpdateJob(s, job, [&](Job& j) { j.Note = std::move(text); }); };

  // Where to ask: the recorded holders, or failing any, every known peer.
  std::vector<xfer::Endpoint> eps;
  std::set<std::string> taken;
  auto add = [&](const std::string& host, int64_t port, std::optional<sync::SecCfg> sec) {
    if (host.empty() || port <= 0 || port > 65535) return;
    xfer::Endpoint e{host, static_cast<int>(port), std::move(sec)};
    if (taken.insert(e.String()).second) eps.push_back(std::move(e));
  };
  for (const repo::Holder& h : r.BlobHolders(hash)) add(h.Host, h.Port, xfer::SecForNodeID(r, h.NodeID));
  std::vector<repo::PeerInfo> peers;
  if (auto known = r.KnownPeers(0)) peers = std::move(*known);
  if (eps.empty())
    for (const auto& p : peers) add(p.Host, p.Port, xfer::SecFor(r, p));

  // The transfer program's hosts: known peers at an endpoint's host that
  // announce a transfer port, all on the first such port.
  std::set<std::string> epHosts;
  for (const auto& e : eps) epHosts.insert(e.Host);
  int xferPort = 0;
  std::vector<std::string> xferHosts;
  for (const auto& p : peers) {
    if (p.XferPort <= 0 || !epHosts.contains(p.Host)) continue;
    if (xferPort == 0) xferPort = static_cast<int>(p.XferPort);
    if (p.XferPort == xferPort) xferHosts.push_back(p.Host);
  }

  b::Error last;
  bool fetched = false;
  const std::string names = holderNames(r, hash, eps);
  if (!eps.empty()) {
    note("asking " + names);
    auto st = xfer::FetchBlob(r, s.XferBin, hash, eps, xferHosts, xferPort);
    if (st)
      fetched = true;
    else
      last = st.error();
  } else {
    last = b::Errorf("no peer known to fetch from");
  }

  if (!fetched && s.Reverse && !s.State().ctx.Done()) {
    const std::string part = r.PartPath(hash);
    for (const repo::Holder& h : r.BlobHolders(hash)) {
      if (part.empty() || h.NodeID.empty() || !s.Reverse->Has(h.NodeID)) continue;
      note("over the reverse channel from " + (h.Name.empty() ? h.NodeID.substr(0, 10) : h.Name));
      const std::string dest = part + ".reverse";
      auto got = s.Reverse->FetchReverse(h.NodeID, hash, dest, kReverseFetch);
      if (!got) {
        last = got.error();
        continue;
      }
      if (auto adopted = r.AdoptBlob(hash, dest); adopted) {
        fetched = true;
        break;
      } else {
        last = adopted.error();
      }
    }
  }

  if (!fetched && last) note("no path to " + names + " from here; the holder can push it instead");
  UpdateJob(s, job, [&](Job& j) {
    if (fetched) {
      j.Status = "done";
    } else {
      j.Status = "error";
      j.Error = last ? last.Message() : std::string("the blob did not arrive");
    }
  });
  if (fetched) s.Log("ui: fetched %s", rec.Name);
}

}  // namespace

std::string HumanBytes(int64_t n) {
  constexpr int64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;
  if (n >= GiB) return b::Sprintf("%.1f GB", static_cast<double>(n) / static_cast<double>(GiB));
  if (n >= MiB) return b::Sprintf("%.1f MB", static_cast<double>(n) / static_cast<double>(MiB));
  if (n < KiB) return b::Sprintf("%d B", n);
  return b::Sprintf("%.0f KB", static_cast<double>(n) / static_cast<double>(KiB));
}

void pushRoute(Call& c) {
  const std::string hash = StrField(c.JSONBody(), "hash");
  repo::Repo& r = *c.Srv.Repo;
  auto rec = r.FileRecord(hash);
  if (!rec) return c.Error(404, "unknown file");
  if (!r.HasBlob(hash)) return c.Error(400, "bytes not local");
  auto peers = r.KnownPeers(0);
  if (!peers) return c.Error(500, peers.error().Message());
  if (peers->empty()) return c.Error(400, "no peers known");
  const auto total = static_cast<int64_t>(peers->size());
  auto [shown, job] = StartJob(c.Srv, "push:" + hash, [&](Job& j) { j.Total = total; });
  if (job)
    RunJobTask(c.Srv, job, [s = &c.Srv, peers = std::move(*peers), rec = *rec, job = job] {
      pushTask(*s, peers, rec, job);
    });
  c.JSON(200, JobJSON(shown));
}

void fetchRoute(Call& c) {
  const std::string hash = StrField(c.JSONBody(), "hash");
  repo::Repo& r = *c.Srv.Repo;
  auto rec = r.FileRecord(hash);
  if (!rec) return c.Error(404, "unknown file");
  if (r.HasBlob(hash)) return c.JSON(200, json::Value{{"status", "done"}});
  auto [shown, job] = StartJob(c.Srv, hash);
  if (job) RunJobTask(c.Srv, job, [s = &c.Srv, rec = *rec, job = job] { fetchTask(*s, rec, job); });
  c.JSON(200, JobJSON(shown));
}

void transfersRoute(Call& c) { c.JSON(200, json::Value::array()); }

}  // namespace quorl::ui
