// Channel mail through the console. First the latency of one message at a
// time: POST /api/channel/send on one engine node's console, and its
// arrival on the other's, where a GET /api/channel/wait long poll is parked
// for it (p50, p99), and the send route's own reply time; beside their
// floor, a secure round trip and one durable write on each node
// (bench_floor.h), measured in the same rounds. Goals: p50 within 3x the
// floor's p50 and p99 within 10x the floor's own p99. Then 200 small messages sent back to back the
// same way, each side on one kept-alive connection, beside the same 200
// sent and received with the hub's own calls in process, in the same run.
// Each message is one synced journal record on each node, so both runs
// follow the disk's moment, whose rate swings several times over within
// seconds: a best of each side would set seconds far apart against each
// other. So they run as pairs, one hub run and one console run back to
// back (which goes first alternates), each pair gives its own ratio, and
// the line is the median pair's; before each run the hubs write out what
// the last one left (its mailboxes and status changes), so that no run
// pays for another's. Goal: the console run within 2x the hub's. Last, POST /api/channel/send
// of a message with a 2 MiB attachment (a different one each time, as
// kept attachments are kept once per content), one at a time, beside what
// keeping it cannot avoid, by OpenSSL and the kernel alone, timed in turn
// with it: its base64 decoded, its SHA-256, a new file of its bytes
// written and fdatasynced in a folder of the same store, renamed to its
// last name, and that folder synced, as the file's new name must last too
// (see keepFloor). Each waits until the message before has arrived at the
// other node, which keeps it on the same disk. (The message's own record
// is synced beside the folder, so the floor leaves it out.) Goal: within
// 3x.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_floor.h"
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
// Odd, so that the median is one pair's own ratio.
constexpr int kPairs = 9;
// The line this bench gave before pairs: each side's best of this many.
constexpr int kBestOf = 3;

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

// One back-to-back run: seconds from the first send to the last arrival,
// and the median of the sends' own calls (milliseconds), which tells the
// sender's part from delivery's.
struct Run {
  double secs = 0, sendP50 = 0;
};

// Through the hubs.
Run throughHub(ch::Hub& a, ch::Hub& bh, const std::string& to, const std::string& channel) {
  int64_t cursor = 0;
  auto w0 = bh.Wait(b::Context::Background(), channel, -1, 0s);
  if (!w0) fail("wait: " + w0.error().Message());
  cursor = w0->Cursor;
  std::vector<double> calls;
  const auto t0 = Clock::now();
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) {
      const auto s0 = bench::FloorClock::now();
      if (auto m = a.Send(channel, to, "{\"n\":" + std::to_string(i) + "}", "", "", "", {}); !m)
        fail("send: " + m.error().Message());
      calls.push_back(bench::Millis(bench::FloorClock::now() - s0));
    }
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
  return {secs, bench::Percentile(calls, 0.5)};
}

// The same through the two consoles.
Run throughConsole(int64_t apiA, int64_t apiB, const std::string& to, const std::string& channel) {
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
  std::vector<double> calls;
  const auto t0 = Clock::now();
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) {
      const std::string body = "{\"channel\":\"" + channel + "\",\"to\":\"" + to + "\",\"body\":{\"n\":" +
                               std::to_string(i) + "}}";
      const auto s0 = bench::FloorClock::now();
      auto got = bench::HTTPPost(sendFD, "/api/channel/send", body);
      if (!got || got->find("\"queued\"") == std::string::npos) fail("send answered " + got.value_or("nothing"));
      calls.push_back(bench::Millis(bench::FloorClock::now() - s0));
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
  return {secs, bench::Percentile(calls, 0.5)};
}

// One message at a time through the consoles: each POSTed to A once the
// one before arrived at B, where a long poll is parked for it on a
// connection of its own. Between blocks of messages, the floor's samples
// (the two syncs, then a secure round trip from A to B). Milliseconds.
struct Latency {
  std::vector<double> send, arrival, floor, rtt;
};

Latency oneAtATime(node::Node& a, node::Node& bo, const std::string& to, const std::string& channel, int blocks) {
  const int sendFD = bench::DialLoopback(a.APIServer().Port()), waitFD = bench::DialLoopback(bo.APIServer().Port());
  if (sendFD < 0 || waitFD < 0) fail("cannot reach the consoles");
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool stop = false;
  bench::FloorClock::time_point last{};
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
  std::thread waiter([&] {
    for (;;) {
      {
        std::lock_guard lk(mu);
        if (stop) return;
      }
      // A short time-out, so that the stop is seen soon after the last.
      const json::Value v = waitOnce(cursor, 2);
      const auto now = bench::FloorClock::now();
      cursor = v["cursor"].get<int64_t>();
      if (v["messages"].empty()) continue;
      std::lock_guard lk(mu);
      arrived += static_cast<int>(v["messages"].size());
      last = now;
      cv.notify_all();
    }
  });
  Latency out;
  bench::SyncProbe probe(a.Repo()->Root, bo.Repo()->Root);
  bench::SecureRoundTrip trip(a, bo, channel, "bench");
  int sent = 0;
  for (int block = 0; block < blocks; ++block) {
    for (int i = 0; i < 10; ++i) {
      const std::string body = "{\"channel\":\"" + channel + "\",\"to\":\"" + to + "\",\"body\":{\"i\":1}}";
      const auto t0 = bench::FloorClock::now();
      auto got = bench::HTTPPost(sendFD, "/api/channel/send", body);
      const auto t1 = bench::FloorClock::now();
      if (!got || got->find("\"queued\"") == std::string::npos) fail("send answered " + got.value_or("nothing"));
      ++sent;
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, 30s, [&] { return arrived >= sent; })) fail("nothing arrived in 30 s");
      out.send.push_back(bench::Millis(t1 - t0));
      out.arrival.push_back(bench::Millis(last - t0));
    }
    for (int i = 0; i < 10; ++i)
      if (probe.once()) {
        out.rtt.push_back(trip.once());
        out.floor.push_back(probe.took.back() + out.rtt.back());
      }
  }
  {
    std::lock_guard lk(mu);
    stop = true;
  }
  waiter.join();
  ::close(sendFD);
  ::close(waitFD);
  return out;
}

// Milliseconds of the least an attachment's keeping costs: `text` (base64)
// decoded, its bytes hashed, written to a new file in `dir` and synced, and
// `dir` synced for the new name. A kept file is named by its digest, and a
// later message with the same bytes takes a file of that name as it
// finds it, so a crash must never leave one partly written: written under
// another name, synced, then renamed, as any such file is (`renamed`). The
// rename is a change of the folder after the file's sync, which the
// folder's sync then waits on a second journal commit of the file system
// for; written under its last name at once, the file's own sync carries
// its name too (printed beside, not the floor).
double keepFloor(const std::string& text, const std::string& dir, int i, bool renamed) {
  std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
  unsigned char digest[32];
  const std::string path = dir + "/keep-floor-" + std::to_string(i), written = renamed ? path + ".part" : path;
  const auto t0 = bench::FloorClock::now();
  const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n <= 0) fail("decode");
  ::SHA256(bytes.data(), size_t(n), digest);
  const int fd = ::open(written.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0 || !bench::b::WriteAllFD(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), size_t(n))) ||
      ::fdatasync(fd) != 0)
    fail("keep floor: write " + written);
  ::close(fd);
  if (renamed && ::rename(written.c_str(), path.c_str()) != 0) fail("keep floor: rename " + written);
  const int dirFD = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFD < 0 || ::fsync(dirFD) != 0) fail("keep floor: sync " + dir);
  ::close(dirFD);
  const double took = bench::Millis(bench::FloorClock::now() - t0);
  ::unlink(path.c_str());
  return took;
}

// A base64 text of `n` random bytes.
std::string randomText(size_t n) {
  std::vector<unsigned char> raw(n), text(4 * ((n + 2) / 3) + 1);
  if (RAND_bytes(raw.data(), int(n)) != 1) fail("random bytes");
  const int len = EVP_EncodeBlock(text.data(), raw.data(), int(n));
  return std::string(reinterpret_cast<const char*>(text.data()), size_t(len));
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
  if (auto st = ha.Open("oneatatime", {"any"}, {}); !st) fail(st.error().Message());
  if (auto st = hb.Open("oneatatime", {"alpha"}, {}); !st) fail(st.error().Message());
  // A few first, not counted: the push session dialled, the collections
  // and the journals' first files made.
  (void)oneAtATime(*a, *bo, toB, "oneatatime", 1);
  {
    const Latency l = oneAtATime(*a, *bo, toB, "oneatatime", 50);
    // The floor of each message: its p50 is the sum of the parts' p50s, as
    // the two are sampled together. A tail is held to the floor's own tail
    // in the same rounds: a disk whose fdatasync stalls now and then stalls
    // the message's two syncs as often, so the floor's median would make
    // the disk's stall the route's.
    const double floor = bench::Percentile(l.floor, 0.5), ownP99 = bench::Percentile(l.floor, 0.99);
    std::printf("one at a time through the consoles (%zu messages): send route p50 %.3f ms, p99 %.3f ms; send -> "
                "arrival p50 %.3f ms, p99 %.3f ms; secure round trip p50 %.3f ms; the floor p50 %.3f ms, its own "
                "p99 %.3f ms; load %s\n",
                l.arrival.size(), bench::Percentile(l.send, 0.5), bench::Percentile(l.send, 0.99),
                bench::Percentile(l.arrival, 0.5), bench::Percentile(l.arrival, 0.99), bench::Percentile(l.rtt, 0.5),
                floor, ownP99, bench::LoadAverage().c_str());
    const double s50 = bench::Percentile(l.send, 0.5), a50 = bench::Percentile(l.arrival, 0.5),
                 a99 = bench::Percentile(l.arrival, 0.99);
    const std::string bound = "a secure round trip and two fdatasync";
    bench::Line("POST /api/channel/send, p50", s50, "ms", bound, floor, s50 / floor, "<= 3");
    bench::Line("send -> arrival through two consoles, p50", a50, "ms", bound, floor, a50 / floor, "<= 3");
    bench::Line("send -> arrival through two consoles, p99", a99, "ms", bench::Text("%s, the floor's own p99", bound.c_str()),
                ownP99, a99 / ownP99, "<= 10");
  }
  // One round of each first: sessions dialled, collections made.
  (void)throughHub(ha, hb, toB, "viahub");
  (void)throughConsole(a->APIServer().Port(), bo->APIServer().Port(), toB, "viaconsole");
  auto settled = [&] {
    ha.Flush();
    hb.Flush();
  };
  struct Pair {
    Run hub, console;
    double ratio() const { return console.secs / hub.secs; }
  };
  std::vector<Pair> pairs;
  for (int i = 0; i < kPairs; ++i) {
    // The order changes each pair, so neither side always runs second.
    Pair p;
    for (int side = 0; side < 2; ++side) {
      settled();
      if ((side == 0) == (i % 2 == 0))
        p.hub = throughHub(ha, hb, toB, "viahub");
      else
        p.console = throughConsole(a->APIServer().Port(), bo->APIServer().Port(), toB, "viaconsole");
    }
    pairs.push_back(p);
  }
  std::vector<Pair> byRatio = pairs;
  std::sort(byRatio.begin(), byRatio.end(), [](const Pair& x, const Pair& y) { return x.ratio() < y.ratio(); });
  const Pair& mid = byRatio[byRatio.size() / 2];
  double bestHub = 1e300, bestConsole = 1e300;
  std::string each, parts;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (int(i) < kBestOf) {
      bestHub = std::min(bestHub, pairs[i].hub.secs);
      bestConsole = std::min(bestConsole, pairs[i].console.secs);
    }
    each += bench::Text("%s%.2f", each.empty() ? "" : " ", pairs[i].ratio());
    parts += bench::Text("%s%.3f/%.3f", parts.empty() ? "" : " ", pairs[i].console.sendP50, pairs[i].hub.sendP50);
  }
  const std::string load = bench::LoadAverage();
  bench::Line("200 messages A to B through /api/channel/send and /api/channel/wait, the median pair",
              1e3 * mid.console.secs, "ms", "through the hub's Send and Wait in process, in the same pair",
              1e3 * mid.hub.secs, mid.ratio(), "<= 2");
  std::printf("  (each pair's console run against its hub run, in the order run: %s; from %.2f to %.2f, the middle "
              "half %.2f to %.2f; each side's best of the first %d instead: %.1f ms against %.1f ms, ratio %.2f; "
              "load %s)\n",
              each.c_str(), byRatio.front().ratio(), byRatio.back().ratio(), byRatio[byRatio.size() / 4].ratio(),
              byRatio[(3 * byRatio.size()) / 4].ratio(), kBestOf, 1e3 * bestConsole, 1e3 * bestHub, bestConsole / bestHub,
              load.c_str());
  // Where a message's time goes: the send's own call (the route and its
  // hand-offs, or Send alone) against the whole run's share per message
  // (the rest is delivery not overlapped with the next send).
  std::printf("  (per message, the median pair: console %.3f ms of which the send route p50 %.3f ms; hub %.3f ms of "
              "which Send p50 %.3f ms; send p50 console/hub each pair: %s ms; load %s)\n",
              1e3 * mid.console.secs / kMessages, mid.console.sendP50, 1e3 * mid.hub.secs / kMessages,
              mid.hub.sendP50, parts.c_str(), bench::LoadAverage().c_str());
  {
    constexpr int kSends = 16;
    const int sendFD = bench::DialLoopback(a->APIServer().Port());
    if (sendFD < 0) fail("cannot reach the console");
    std::vector<double> route, floor, oneName, direct;
    // The attachments' own folder, which the first send makes.
    const std::string files = a->Repo()->Root + "/channel-files";
    // Each message is kept on B too, by its push from A: nothing is timed
    // until it has arrived there, so that neither the route nor its floor
    // shares the disk with B's keeping of the message before.
    auto w0 = hb.Wait(b::Context::Background(), "oneatatime", -1, 0s);
    if (!w0) fail("wait: " + w0.error().Message());
    int64_t cursor = w0->Cursor;
    auto arrived = [&] {
      auto w = hb.Wait(b::Context::Background(), "oneatatime", cursor, 30s);
      if (!w) fail("wait: " + w.error().Message());
      if (w->Msgs.empty()) fail("a message with an attachment did not arrive in 30 s");
      cursor = w->Cursor;
    };
    for (int i = 0; i < kSends + 1; ++i) {
      const std::string text = randomText(2 << 20);
      const std::string body = "{\"channel\":\"oneatatime\",\"to\":\"" + toB +
                               "\",\"body\":{\"i\":1},\"attachments\":[{\"name\":\"a.bin\",\"type\":"
                               "\"application/octet-stream\",\"data\":\"" + text + "\"}]}";
      auto viaRoute = [&] {
        const auto t0 = bench::FloorClock::now();
        auto got = bench::HTTPPost(sendFD, "/api/channel/send", body);
        if (!got || got->find("\"sha256\"") == std::string::npos) fail("send answered " + got.value_or("nothing"));
        return bench::Millis(bench::FloorClock::now() - t0);
      };
      double r, f;
      if (i % 2 == 0) {
        r = viaRoute();
        arrived();
        f = keepFloor(text, files, i, true);
      } else {
        f = keepFloor(text, files, i, true);
        r = viaRoute();
        arrived();
      }
      const double one = keepFloor(text, files, i, false);
      // The hub's own keeping of the same bytes (but their last three, so
      // that they are kept anew), with no console in front: what of the
      // route's time is the keeping and what is the console's.
      ch::Attachment at;
      at.Name = "a.bin";
      at.Data = text.substr(0, text.size() - 4) + "AAAA";
      const auto t0 = bench::FloorClock::now();
      if (auto m = ha.Send("oneatatime", toB, "{}", "", "", "", {at}); !m) fail(m.error().Message());
      const double d = bench::Millis(bench::FloorClock::now() - t0);
      arrived();
      if (i == 0) continue;  // the first makes the attachment folder
      route.push_back(r);
      floor.push_back(f);
      oneName.push_back(one);
      direct.push_back(d);
    }
    ::close(sendFD);
    const double r50 = bench::Percentile(route, 0.5), f50 = bench::Percentile(floor, 0.5);
    std::printf("POST /api/channel/send with a 2 MiB attachment: p50 %.1f ms, worst %.1f ms; the hub's Send of it "
                "alone p50 %.1f ms; its keeping by OpenSSL and the kernel p50 %.1f ms (written under its last name at "
                "once, no rename: %.1f ms); load %s\n",
                r50, bench::Percentile(route, 1), bench::Percentile(direct, 0.5), f50, bench::Percentile(oneName, 0.5),
                bench::LoadAverage().c_str());
    bench::Line("POST /api/channel/send with a 2 MiB attachment, p50", r50, "ms",
                "its base64 decoded, hashed, written and fdatasynced, renamed, its folder synced, by OpenSSL and the "
                "kernel", f50, r50 / f50, "<= 3");
  }
  (void)a->Stop();
  (void)bo->Stop();
  return 0;
}
