// Channel mail through the console: 200 small messages sent from one engine
// node to another with POST /api/channel/send and received on the other by
// a GET /api/channel/wait long poll, each on one kept-alive connection,
// beside the same 200 messages sent and received with the hub's own calls
// in process, in the same run. Goal: the console run within 2x the hub's.
#include <cstdio>
#include <string>
#include <thread>

#include "bench/bench_http.h"
#include "bench/bench_util.h"
#include "engine/channels/channels.h"
#include "engine/json/json.h"
#include "engine/node/node.h"

namespace {

namespace b = quorl::base;
namespace ch = quorl::channels;
namespace node = quorl::node;
using bench::Clock;
using bench::Seconds;
namespace json = quorl::json;
using namespace std::chrono_literals;

constexpr int kMessages = 200;

std::unique_ptr<node::Node> start(const std::string& dir, const std::string& name) {
  node::Config c;
  c.Dir = dir + "/" + name;
  c.Library = "bench";
  c.Name = name;
  c.API = node::Auto;
  c.SyncEvery = b::Duration(-1);
  c.FollowEvery = b::Duration(-1);
  auto n = node::Node::Start(c);
  if (!n) {
    std::fprintf(stderr, "start %s: %s\n", name.c_str(), n.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*n);
}

void knows(node::Node& self, node::Node& other) {
  quorl::repo::PeerInfo p;
  p.NodeID = other.Repo()->Config.NodeID;
  p.Name = other.Repo()->Config.NodeName;
  p.Host = "127.0.0.1";
  p.Port = other.Port();
  p.WireTls = 1;
  (void)self.Repo()->RememberPeer(p);
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Seconds from the first send to the last arrival, through the hubs.
double throughHub(ch::Hub& a, ch::Hub& bh, const std::string& to, const std::string& channel) {
  int64_t cursor = 0;
  auto w0 = bh.Wait(b::Context::Background(), channel, -1, 0s);
  if (!w0) fail("wait: " + w0.error().Message());
  cursor = w0->Cursor;
  const auto t0 = Clock::now();
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i)
      if (auto m = a.Send(channel, to, "{\"n\":" + std::to_string(i) + "}", "", "", "", {}); !m)
        fail("send: " + m.error().Message());
  });
  int got = 0;
  while (got < kMessages) {
    auto w = bh.Wait(b::Context::Background(), channel, cursor, 30s);
    if (!w) fail("wait: " + w.error().Message());
    if (w->Msgs.empty()) fail("nothing arrived in 30 s");
    got += static_cast<int>(w->Msgs.size());
    cursor = w->Cursor;
  }
  const double secs = Seconds(Clock::now() - t0);
  sender.join();
  return secs;
}

// The same through the two consoles.
double throughConsole(int64_t apiA, int64_t apiB, const std::string& to, const std::string& channel) {
  const int sendFD = bench::DialLoopback(apiA), waitFD = bench::DialLoopback(apiB);
  if (sendFD < 0 || waitFD < 0) fail("cannot reach the consoles");
  std::string buf;
  auto waitOnce = [&](int64_t after, int timeout) -> json::Value {
    const std::string req = "GET /api/channel/wait?channel=" + channel + "&after=" + std::to_string(after) +
                            "&timeout=" + std::to_string(timeout) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (!bench::HTTPGet(waitFD, req, buf)) fail("wait failed: " + buf);
    auto v = json::Parse(buf.substr(buf.find("\r\n\r\n") + 4));
    if (!v || !v->contains("messages")) fail("wait answered " + buf);
    return *v;
  };
  int64_t cursor = waitOnce(-1, 0)["cursor"].get<int64_t>();
  const auto t0 = Clock::now();
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) {
      const std::string body = "{\"channel\":\"" + channel + "\",\"to\":\"" + to + "\",\"body\":{\"n\":" +
                               std::to_string(i) + "}}";
      auto got = bench::HTTPPost(sendFD, "/api/channel/send", body);
      if (!got || got->find("\"queued\"") == std::string::npos) fail("send answered " + got.value_or("nothing"));
    }
  });
  int got = 0;
  while (got < kMessages) {
    const json::Value v = waitOnce(cursor, 30);
    if (v["messages"].empty()) fail("nothing arrived in 30 s");
    got += static_cast<int>(v["messages"].size());
    cursor = v["cursor"].get<int64_t>();
  }
  const double secs = Seconds(Clock::now() - t0);
  sender.join();
  ::close(sendFD);
  ::close(waitFD);
  return secs;
}

}  // namespace

int main() {
  bench::MachineLine();
  // The mailboxes are collections, whose automatic fold runs the program:
  // without it every round would measure a failing path.
  if (bench::b::EnvString("QUORL_DUCKDB").empty()) ::setenv("QUORL_DUCKDB", QUORL_DUCKDB_PROGRAM, 1);
  bench::Scratch scratch("chanroutes");  // both stores, removed at the end
  if (!scratch.ok()) return 1;
  auto a = start(scratch.dir, "alpha"), bo = start(scratch.dir, "bravo");
  knows(*a, *bo);
  knows(*bo, *a);
  ch::Hub& ha = *a->Channels();
  ch::Hub& hb = *bo->Channels();
  const std::string toB = bo->Repo()->Config.NodeID;
  for (const char* channel : {"viahub", "viaconsole"}) {
    if (auto st = ha.Open(channel, {"any"}, {}); !st) fail(st.error().Message());
    if (auto st = hb.Open(channel, {"alpha"}, {}); !st) fail(st.error().Message());
  }
  // One round of each first: sessions dialled, collections made.
  (void)throughHub(ha, hb, toB, "viahub");
  (void)throughConsole(a->APIServer().Port(), bo->APIServer().Port(), toB, "viaconsole");
  const double hub = throughHub(ha, hb, toB, "viahub");
  const double console = throughConsole(a->APIServer().Port(), bo->APIServer().Port(), toB, "viaconsole");
  bench::Line("200 messages A to B through /api/channel/send and /api/channel/wait", console, "s",
              "through the hub's Send and Wait in process", hub, console / hub, "<= 2");
  (void)a->Stop();
  (void)bo->Stop();
  return 0;
}
