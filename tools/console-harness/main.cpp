// console-harness: a node with its console on 127.0.0.1 for the console's
// curl and browser tests. Opens the library in --dir (or makes one in a
// fresh temporary folder), starts a node with the console on port 0 and its
// sync listener on port 0, prints "api=<port> wire=<port>" on one line, and
// runs until its standard input closes.
//
//   console-harness [--dir DIR] [--bind ADDR] [--cert CHAIN.pem --key KEY.pem]
//                   [--guard POLICY.json] [--rendezvous URL] [--trusted-key HEX]...
//                   [--fresh-caches] [--channels] [--peer ID@HOST:PORT]...
//                   [--pipeline PIPELINE.json]...
//                   [--synced-store-root ROOT]...
//                   [--engine-version V]
//                   [--library NAME] [--join-program PATH]
//                   [--filters-elsewhere] [--holder HOST:PORT]
//
// The flags fill the console's tuning fields the way an embedder would:
// a certificate (TLS and plain HTTP on the one port), a connection guard
// over a policy file, the rendezvous base address and trusted release keys.
// Like an embedder that takes pushed blobs, it answers a peer's push by
// fetching the blob from the pusher (checked against its hash).
// --fresh-caches gives the console a clock that moves a minute on every
// reading, so no cache (the status counts, the member-parent map) outlives
// the request that filled it: a browser test sees an upload in the header's
// counts at once instead of after the 30-second recount. --channels runs
// the node's channel hub (off otherwise, as in the password safe); --peer
// records a known peer on the secure wire before the line is printed, so
// that a second harness can reach a first one. --pipeline saves the
// pipeline in the file through the pipeline store (checked as any save is)
// before the line is printed.
// --synced-store-root writes a root into the library's synced store
// registry (the collection an older node kept its store roots in, which the
// console cannot write), as a library carried over from such a node holds
// it: the lineage graph walks these roots.
// --engine-version stamps the engine version the node announces to its
// peers and shows in its status.
// --library names the library a fresh --dir is made for ("harness"
// otherwise); --join-program is the program a second-node join from this
// console runs (this one otherwise).
// --filters-elsewhere leaves the saved-filter collection with a member held
// only by other nodes, so its list answers the store's failure (the page
// then keeps its saved filters in the browser). --holder fills the table-holder list the way an
// embedder with a holder index would: every table is held by this node and
// by HOST:PORT, a node that is not a known peer.
// Log lines go to standard error. Each line written to the harness's
// standard input goes into the node's log ring as it is, so that a test can
// put lines of its choosing into the console's log tail.
//
//   console-harness join LINK --port WIRE --ui-port UI --bind ADDR
//                   --node-name NAME [--detach] [--rendezvous URL]
//
// The second-node join a console starts: joins the link's library as a new
// node stored in the current directory, its sync listener on WIRE and its
// console on ADDR:UI, and prints what it did. With --detach it exits 0 once
// the join has finished, leaving the node running in the background (its
// later log in console-harness.log there) until it is sent SIGTERM, SIGINT
// or SIGHUP; a failed join exits 1 with the failure on its output. Without
// --detach it stays in the foreground until one of those signals. The join
// asks no STUN server: tests run offline.
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/access/access.h"
#include "engine/base/base.h"
#include "engine/docstore/docstore.h"
#include "engine/logring/logring.h"
#include "engine/lake/catalog.h"
#include "engine/node/node.h"
#include "engine/pipespec/pipespec.h"
#include "engine/stun/stun.h"
#include "engine/sync/sync.h"
#include "engine/xfer/xfer.h"

namespace b = quorl::base;
namespace fs = std::filesystem;
namespace node = quorl::node;

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "console-harness: %s\nusage: console-harness [--dir DIR] [--bind ADDR] [--cert CHAIN.pem --key "
               "KEY.pem] [--guard POLICY.json] [--rendezvous URL] [--trusted-key HEX]... [--fresh-caches] [--channels] [--peer ID@HOST:PORT]... [--pipeline PIPELINE.json]... [--synced-store-root ROOT]... [--engine-version V] "
               "[--library NAME] [--join-program PATH] "
               "[--filters-elsewhere] [--holder HOST:PORT]\n",
               why);
  return 2;
}

// Fetches a pushed blob from the pusher, as an embedder that takes pushes
// does. `store` is set once the node has started; a push arrives only after.
void takePushes(node::Config& c, const std::shared_ptr<std::weak_ptr<quorl::repo::Repo>>& store) {
  c.Tune = [store](quorl::sync::Server& s) {
    s.OnPull = [store](const std::string& hash, const std::string& host, int64_t port) -> b::Status {
      auto r = store->lock();
      if (!r) return b::Failf("the node is stopping");
      return quorl::xfer::FetchBlob(*r, "", hash, {quorl::xfer::Endpoint{host, static_cast<int>(port), std::nullopt}},
                                    {}, 0);
    };
  };
}

// Writes one saved filter, then drops the local copies of the saved-filter
// collection's members, as if they had been offloaded to other nodes.
b::Status filtersElsewhere(quorl::repo::Repo& r) {
  constexpr std::string_view kFilters = "_quorl_filters";
  nlohmann::json rec = {{"_id", "elsewhere:kept"}, {"collection", "elsewhere"}, {"name", "kept"}, {"filter", "{}"}};
  auto put = quorl::docstore::DocPut(r, kFilters, {rec});
  if (!put) return b::Fail(put.error());
  auto tables = quorl::lake::LocalTables(r);
  if (!tables) return b::Fail(tables.error());
  int64_t dropped = 0;
  for (const auto& t : *tables) {
    if (t.Name != quorl::docstore::CollectionName(kFilters)) continue;
    for (const auto& m : t.Manifest.Members) {
      std::error_code ec;
      if (fs::remove(r.BlobPath(m), ec)) ++dropped;
    }
  }
  if (dropped == 0) return b::Failf("no member of %s to drop", std::string(kFilters));
  return {};
}

int joinUsage(const char* why) {
  std::fprintf(stderr,
               "console-harness join: %s\nusage: console-harness join LINK --port WIRE --ui-port UI --bind ADDR "
               "--node-name NAME [--detach] [--rendezvous URL]\n",
               why);
  return 2;
}

bool number(const std::string& text, int64_t& out) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoll(text);
  return out > 0 && out <= 65535;
}

int joinMain(int argc, char** argv) {
  if (argc < 3) return joinUsage("no link");
  const std::string link = argv[2];
  std::string port, uiPort, bind, name, rendezvous;
  bool detach = false;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (a == "--detach") {
      detach = true;
      continue;
    }
    if (a == "--port" ? value(port)
        : a == "--ui-port" ? value(uiPort)
        : a == "--bind" ? value(bind)
        : a == "--node-name" ? value(name)
        : a == "--rendezvous" ? value(rendezvous)
                              : false)
      continue;
    return joinUsage(("unknown or incomplete flag " + a).c_str());
  }
  int64_t wire = 0, ui = 0;
  if (!number(port, wire) || !number(uiPort, ui)) return joinUsage("--port and --ui-port take a port number");
  if (bind.empty() || name.empty()) return joinUsage("--bind and --node-name are required");

  // The signals that stop the node wait in sigwait, in every thread.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  int ready[2] = {-1, -1};
  if (detach) {
    // Fork before any thread exists; the parent reports the child's join.
    if (::pipe(ready) != 0) return joinUsage("no pipe");
    const pid_t child = ::fork();
    if (child < 0) return joinUsage("no fork");
    if (child > 0) {
      ::close(ready[1]);
      char ok = 0;
      ssize_t n;
      while ((n = ::read(ready[0], &ok, 1)) < 0 && errno == EINTR) {
      }
      if (n == 1 && ok == 'k') return 0;
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1;
    }
    ::close(ready[0]);
    ::setsid();
  }
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  quorl::stun::SetDefaultServers({});

  node::Config c;
  c.Dir = ".";
  c.Join = link;
  c.Name = name;
  c.Listen = wire;
  c.API = ui;
  c.APIBind = bind;
  c.SyncEvery = b::Duration(-1);
  c.FollowEvery = b::Duration(-1);
  c.NoChannels = true;
  c.Log = b::Log::Stderr();
  auto store = std::make_shared<std::weak_ptr<quorl::repo::Repo>>();
  takePushes(c, store);
  c.TuneAPI = [&](node::APIServer& s) { s.Rendezvous = rendezvous; };
  auto n = node::Node::Start(c);
  if (!n) {
    std::fprintf(stderr, "console-harness join: %s\n", n.error().Message().c_str());
    return 1;
  }
  *store = (*n)->Repo();
  std::printf("joined library %s as node %s; console at %s/, wire port %lld; running %s as process %d\n",
              (*n)->Repo()->Config.Library.c_str(), (*n)->Repo()->Config.NodeID.c_str(), (*n)->Addr().c_str(),
              static_cast<long long>((*n)->Port()), detach ? "in the background" : "in the foreground",
              static_cast<int>(::getpid()));
  std::fflush(stdout);
  if (detach) {
    // Let go of the output the starter reads, then tell it the join is done.
    const int log = ::open("console-harness.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::close(log);
    }
    const char ok = 'k';
    (void)!::write(ready[1], &ok, 1);
    ::close(ready[1]);
  }
  int sig = 0;
  sigwait(&stops, &sig);
  auto st = (*n)->Stop();
  return st ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "join") == 0) return joinMain(argc, argv);
  std::string dir, bind = "127.0.0.1", cert, key, guard, rendezvous, engineVersion, library = "harness", joinProgram, holder;
  std::vector<std::string> trusted, peers, pipelines, syncedRoots;
  bool fresh = false, channels = false, elsewhere = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--filters-elsewhere") {
      elsewhere = true;
      continue;
    }
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--fresh-caches" || a == "--channels") {
      (a == "--channels" ? channels : fresh) = true;
      continue;
    }
    if (a == "--dir" ? value(dir)
        : a == "--bind" ? value(bind)
        : a == "--cert" ? value(cert)
        : a == "--key" ? value(key)
        : a == "--guard" ? value(guard)
        : a == "--rendezvous" ? value(rendezvous)
        : a == "--engine-version" ? value(engineVersion)
        : a == "--library" ? value(library)
        : a == "--join-program" ? value(joinProgram)
        : a == "--holder" ? value(holder)
        : a == "--trusted-key" ? (value(v) && (trusted.push_back(v), true))
        : a == "--peer" ? (value(v) && (peers.push_back(v), true))
        : a == "--pipeline" ? (value(v) && (pipelines.push_back(v), true))
        : a == "--synced-store-root" ? (value(v) && (syncedRoots.push_back(v), true))
                               : false)
      continue;
    return usage(("unknown or incomplete flag " + a).c_str());
  }
  if (cert.empty() != key.empty()) return usage("--cert and --key go together");
  std::string holderHost;
  int64_t holderPort = 0;
  if (!holder.empty()) {
    const size_t colon = holder.rfind(':');
    if (colon == std::string::npos || colon == 0 || !number(holder.substr(colon + 1), holderPort))
      return usage("--holder takes HOST:PORT");
    holderHost = holder.substr(0, colon);
  }

  std::optional<quorl::ui::Certificate> tls;
  if (!cert.empty()) {
    auto chain = b::ReadFile(cert);
    auto pem = b::ReadFile(key);
    if (!chain || !pem) return usage("the certificate or key does not read");
    tls = quorl::ui::Certificate{*chain, *pem};
  }
  if (dir.empty()) {
    std::string tmpl = b::SystemTempDir() + "/console-harness-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return usage("no temporary folder");
    dir = tmpl + "/library";
  }

  if (!engineVersion.empty()) {
    auto set = quorl::sync::CurrentSettings();
    set.EngineVersion = engineVersion;
    quorl::sync::SetSettings(set);
  }

  node::Config c;
  c.Dir = dir;
  c.Library = library;
  c.Name = "harness";
  c.Listen = node::Auto;
  c.API = node::Auto;
  c.APIBind = bind;
  c.SyncEvery = b::Duration(-1);
  c.FollowEvery = b::Duration(-1);
  c.NoChannels = !channels;
  c.Log = b::Log::Stderr();
  auto store = std::make_shared<std::weak_ptr<quorl::repo::Repo>>();
  takePushes(c, store);
  c.TuneAPI = [&](node::APIServer& s) {
    s.TLSCert = tls;
    if (!guard.empty()) s.Access = std::make_shared<quorl::access::Guard>(guard);
    s.Rendezvous = rendezvous;
    s.TrustedKeys = trusted;
    s.JoinProgram = joinProgram;
    if (holderPort > 0)
      s.TableHolders = [srv = &s, holderHost, holderPort](const std::string&) {
        return std::vector<quorl::ui::TableHolder>{{"127.0.0.1", srv->WirePort, true, "harness", "", true},
                                                   {holderHost, holderPort, false, "holder", "", false}};
      };
    if (fresh) {
      s.Clock = [] {
        static std::atomic<int64_t> readings{0};
        return std::chrono::steady_clock::now() + std::chrono::minutes(readings.fetch_add(1) + 1);
      };
    }
  };
  auto n = node::Node::Start(c);
  if (!n) {
    std::fprintf(stderr, "console-harness: %s\n", n.error().Message().c_str());
    return 1;
  }
  *store = (*n)->Repo();
  for (const auto& p : peers) {
    const size_t at = p.find('@'), colon = p.rfind(':');
    if (at == std::string::npos || colon == std::string::npos || colon < at) return usage("--peer takes ID@HOST:PORT");
    quorl::repo::PeerInfo info;
    info.NodeID = p.substr(0, at);
    info.Host = p.substr(at + 1, colon - at - 1);
    info.Port = std::atoll(p.c_str() + colon + 1);
    info.Name = "peer";
    info.WireTls = 1;
    if (auto st = (*n)->Repo()->RememberPeer(info); !st) return usage(st.error().Message().c_str());
  }
  for (const auto& file : pipelines) {
    auto text = b::ReadFile(file);
    if (!text) return usage(("--pipeline " + file + ": " + text.error().Message()).c_str());
    auto spec = quorl::pipespec::Decode(*text);
    if (!spec) return usage(("--pipeline " + file + ": " + spec.error().Message()).c_str());
    auto saved = quorl::pipespec::Save(*(*n)->Repo(), *spec);
    if (saved.Err) return usage(("--pipeline " + file + ": " + saved.Err.Message()).c_str());
  }
  for (const auto& root : syncedRoots) {
    if (auto put = quorl::docstore::DocPut(*(*n)->Repo(), "_quorl_stores", {nlohmann::json{{"root", root}}}); !put)
      return usage(put.error().Message().c_str());
  }
  if (elsewhere)
    if (auto st = filtersElsewhere(*(*n)->Repo()); !st) return usage(st.error().Message().c_str());
  std::printf("api=%lld wire=%lld\n", static_cast<long long>((*n)->APIServer().Port()),
              static_cast<long long>((*n)->Port()));
  std::fflush(stdout);
  char buf[256];
  std::string pending;
  for (ssize_t got; (got = ::read(0, buf, sizeof buf)) > 0;) {
    pending.append(buf, static_cast<size_t>(got));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
      quorl::logring::Default().Add(std::string_view(pending).substr(0, nl));
  }
  auto st = (*n)->Stop();
  return st ? 0 : 1;
}
