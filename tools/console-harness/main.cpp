// console-harness: a node with its console on 127.0.0.1 for the console's
// curl and browser tests. Opens the library in --dir (or makes one in a
// fresh temporary folder), starts a node with the console on port 0 and its
// sync listener on port 0, prints "api=<port> wire=<port>" on one line, and
// runs until its standard input closes.
//
//   console-harness [--dir DIR] [--bind ADDR] [--cert CHAIN.pem --key KEY.pem]
//                   [--guard POLICY.json] [--rendezvous URL] [--trusted-key HEX]...
//                   [--fresh-caches] [--channels] [--peer ID@HOST:PORT]...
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
// that a second harness can reach a first one.
// Log lines go to standard error.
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

#include "engine/access/access.h"
#include "engine/base/base.h"
#include "engine/node/node.h"
#include "engine/xfer/xfer.h"

namespace b = quorl::base;
namespace fs = std::filesystem;
namespace node = quorl::node;

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "console-harness: %s\nusage: console-harness [--dir DIR] [--bind ADDR] [--cert CHAIN.pem --key "
               "KEY.pem] [--guard POLICY.json] [--rendezvous URL] [--trusted-key HEX]... [--fresh-caches] [--channels] [--peer ID@HOST:PORT]...\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, bind = "127.0.0.1", cert, key, guard, rendezvous;
  std::vector<std::string> trusted, peers;
  bool fresh = false, channels = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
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
        : a == "--trusted-key" ? (value(v) && (trusted.push_back(v), true))
        : a == "--peer" ? (value(v) && (peers.push_back(v), true))
                               : false)
      continue;
    return usage(("unknown or incomplete flag " + a).c_str());
  }
  if (cert.empty() != key.empty()) return usage("--cert and --key go together");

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

  node::Config c;
  c.Dir = dir;
  c.Library = "harness";
  c.Name = "harness";
  c.Listen = node::Auto;
  c.API = node::Auto;
  c.APIBind = bind;
  c.SyncEvery = b::Duration(-1);
  c.FollowEvery = b::Duration(-1);
  c.NoChannels = !channels;
  c.Log = b::Log::Stderr();
  // Set once the node has started; a push arrives only after that.
  auto store = std::make_shared<std::weak_ptr<quorl::repo::Repo>>();
  c.Tune = [store](quorl::sync::Server& s) {
    s.OnPull = [store](const std::string& hash, const std::string& host, int64_t port) -> b::Status {
      auto r = store->lock();
      if (!r) return b::Failf("the node is stopping");
      return quorl::xfer::FetchBlob(*r, "", hash, {quorl::xfer::Endpoint{host, static_cast<int>(port), std::nullopt}},
                                    {}, 0);
    };
  };
  c.TuneAPI = [&](node::APIServer& s) {
    s.TLSCert = tls;
    if (!guard.empty()) s.Access = std::make_shared<quorl::access::Guard>(guard);
    s.Rendezvous = rendezvous;
    s.TrustedKeys = trusted;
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
  std::printf("api=%lld wire=%lld\n", static_cast<long long>((*n)->APIServer().Port()),
              static_cast<long long>((*n)->Port()));
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  auto st = (*n)->Stop();
  return st ? 0 : 1;
}
