// Mail between two engine nodes on loopback, in one process: the latency
// from Send on one to Wait returning on the other (p50, p99) beside its
// floor, a bare request's round trip over a secure session plus one durable
// write on each side, both measured in the same rounds; messages per second
// for 10,000 small messages and how much the stores grew by them; and MB/s
// with 16 MiB attachments beside raw loopback TCP throughput.
// Goals: p50 within 3x the floor and p99 within 10x; the stores grow by at
// most 4x the messages as kept; attachments at least 25 % of raw TCP.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "engine/channels/channels.h"
#include "engine/node/node.h"
#include "engine/repo/repo.h"
#include "engine/stream/stream.h"
#include "engine/sync/requests.h"

namespace {

namespace b = quorl::base;
namespace ch = quorl::channels;
namespace node = quorl::node;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A 4 KiB write and fdatasync in a file written ahead (so that the sync
// changes no metadata) in each of two folders, one after the other: the
// least the two durable writes of a message cost on this disk, whatever
// the layers above them add.
struct SyncProbe {
  static constexpr size_t kPages = 512;
  struct One {
    std::string path;
    int fd = -1;
  };
  One files[2];
  off_t end = 0;
  std::vector<double> took;
  SyncProbe(const std::string& dirA, const std::string& dirB) {
    const std::string ahead(kPages * 4096, '\0');
    for (int i = 0; i < 2; ++i) {
      One& f = files[i];
      f.path = (i == 0 ? dirA : dirB) + "/sync-probe";
      f.fd = ::open(f.path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
      if (f.fd >= 0 && (::write(f.fd, ahead.data(), ahead.size()) != ssize_t(ahead.size()) || ::fsync(f.fd) != 0)) {
        ::close(f.fd);
        f.fd = -1;
      }
    }
  }
  ~SyncProbe() {
    for (auto& f : files) {
      if (f.fd >= 0) ::close(f.fd);
      ::unlink(f.path.c_str());
    }
  }
  bool once() {
    static const std::string page(4096, 'x');
    const auto t0 = Clock::now();
    for (auto& f : files)
      if (f.fd < 0 || ::pwrite(f.fd, page.data(), page.size(), end) < 0 || ::fdatasync(f.fd) != 0) return false;
    end = (end + 4096) % off_t(kPages * 4096);
    took.push_back(ms(Clock::now() - t0));
    return true;
  }
};

// Bytes the files under `dir` take on the disk, the mail journals' left
// out: they hold files written ahead (zeros) as mail comes and goes.
int64_t diskBytes(const std::string& dir) {
  int64_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    if (it->path().parent_path().filename() == "channel-journal") continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) n += int64_t(st.st_blocks) * 512;
  }
  return n;
}

// Whether a mail journal under `dir` holds a record not yet in its
// collection (a file written ahead and not used holds only zeros).
bool journaled(const std::string& dir) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    if (it->path().parent_path().filename() != "channel-journal") continue;
    auto data = b::ReadFile(it->path().string());
    if (data && data->find_first_not_of('\0') != std::string::npos) return true;
  }
  return false;
}

// The stores as the mail left them once written: the statuses recorded
// and the journals in their collections (the writer puts them there once
// mail pauses).
void settled(ch::Hub& a, ch::Hub& b, const std::string& dir) {
  a.Flush();
  b.Flush();
  const auto until = Clock::now() + 60s;
  while (journaled(dir) && Clock::now() < until) std::this_thread::sleep_for(20ms);
}

std::unique_ptr<node::Node> start(const std::string& dir, const std::string& name) {
  node::Config c;
  c.Dir = dir + "/" + name;
  c.Library = "bench";
  c.Name = name;
  c.API = node::Off;
  c.SyncEvery = b::Duration(-1);
  c.FollowEvery = b::Duration(-1);
  c.Log = b::Log([name](std::string_view line) {
    if (line.find("channel") != std::string_view::npos) std::fprintf(stderr, "%s: %.*s\n", name.c_str(), int(line.size()), line.data());
  });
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

// Bravo's inbox until `n` more messages arrived after `cursor`; the cursor.
int64_t drain(ch::Hub& h, int64_t cursor, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto w = h.Wait(b::Context::Background(), "bench", cursor, 30s);
    if (!w) {
      std::fprintf(stderr, "wait: %s\n", w.error().Message().c_str());
      std::exit(1);
    }
    if (w->Msgs.empty()) {
      std::fprintf(stderr, "nothing arrived in 30 s (%zu of %zu)\n", got, n);
      std::exit(1);
    }
    got += w->Msgs.size();
    cursor = w->Cursor;
  }
  return cursor;
}

// MB/s of `total` bytes over one loopback TCP connection in 1 MiB writes.
double rawTCP(size_t total) {
  auto ln = quorl::stream::ListenTCP("127.0.0.1:0");
  if (!ln) return 0;
  const int port = (*ln)->Port();
  std::thread sink([&] {
    auto c = (*ln)->Accept();
    if (!c) return;
    std::vector<uint8_t> buf(1 << 20);
    size_t seen = 0;
    while (seen < total) {
      auto r = (*c)->Read(buf);
      if (!r || *r == 0) return;
      seen += *r;
    }
    uint8_t done[1] = {1};
    (void)(*c)->Write(done);
  });
  auto c = quorl::stream::DialTCP("127.0.0.1", port, 5s);
  double mbps = 0;
  if (c) {
    std::vector<uint8_t> chunk(1 << 20, 7);
    const auto t0 = Clock::now();
    for (size_t sent = 0; sent < total; sent += chunk.size())
      if (!(*c)->Write(chunk)) break;
    uint8_t back[1];
    (void)quorl::stream::ReadFull(**c, back);
    mbps = static_cast<double>(total) / 1e6 / std::chrono::duration<double>(Clock::now() - t0).count();
    (void)(*c)->Close();
  }
  sink.join();
  return mbps;
}

}  // namespace

int main() {
  // Figures reach a pipe as they are made, even when a later part is cut off.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The mailboxes are collections: their automatic fold runs the program.
  if (b::EnvString("QUORL_DUCKDB").empty()) ::setenv("QUORL_DUCKDB", QUORL_DUCKDB_PROGRAM, 1);
  // Both nodes' stores, removed at the end: ten thousand messages leave
  // gigabytes of members and manifests behind.
  bench::Scratch scratch("channels");
  if (!scratch.ok()) return 1;
  auto a = start(scratch.dir, "alpha");
  auto bo = start(scratch.dir, "bravo");
  knows(*a, *bo);
  knows(*bo, *a);
  ch::Hub& A = *a->Channels();
  ch::Hub& B = *bo->Channels();
  if (!A.Open("bench", {"bravo"}, {}) || !B.Open("bench", {"alpha"}, {})) {
    std::fprintf(stderr, "open failed\n");
    return 1;
  }
  int64_t cursor = 0;

  // The bare secure round trip: one chan-wait answered at once ([]), on a
  // session alpha holds open to bravo. Back to back, as a tight loop runs
  // it, its threads never sleep; a message's round trip follows a sync,
  // with the cores gone idle, so the floor takes the round trips made in
  // the same rounds as the messages, each after the probe's syncs. The
  // tight loop is printed beside it.
  auto sec = quorl::sync::SecCfg{*b::HexDecode(a->Repo()->Config.PrivateKey),
                                 *b::HexDecode(a->Repo()->Config.PublicKey), bo->Repo()->Config.NodeID};
  quorl::sync::Identity id{a->Repo()->Config.NodeID, "alpha", "", false, ""};
  auto s = quorl::sync::OpenSecureSession("127.0.0.1", static_cast<int>(bo->Port()), "bench", id, sec, 10s);
  if (!s) {
    std::fprintf(stderr, "session: %s\n", s.error().Message().c_str());
    return 1;
  }
  auto roundTrip = [&s]() {
    const auto t0 = Clock::now();
    if (auto r = s->ChanWait("bench", 1'000'000'000, 0ms); !r) {
      std::fprintf(stderr, "chan-wait: %s\n", r.error().Message().c_str());
      std::exit(1);
    }
    return ms(Clock::now() - t0);
  };
  std::vector<double> tight;
  for (int i = 0; i < 300; ++i) tight.push_back(roundTrip());

  // One message first, not timed: it dials alpha's session to bravo and
  // makes each journal's first file, as the floor's session and probe
  // files are made before they are timed.
  if (!A.Send("bench", "bravo", "{\"i\":0}", "", "", "", {})) return 1;
  cursor = drain(B, cursor, 1);

  // Latency: 1,000 messages, one at a time. The disk is shared and its
  // speed moves, so the floor is measured in the same rounds, between
  // blocks of messages (a probe right after each message would slow the
  // next one's sync: it would measure the probe): each of its samples is
  // the two syncs, then a round trip.
  std::vector<double> lat, rtt, whole;
  SyncProbe probe(a->Repo()->Root, bo->Repo()->Root);
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < 10; ++i) {
      const auto t0 = Clock::now();
      if (!A.Send("bench", "bravo", "{\"i\":1}", "", "", "", {})) return 1;
      cursor = drain(B, cursor, 1);
      lat.push_back(ms(Clock::now() - t0));
    }
    for (int i = 0; i < 10; ++i)
      if (probe.once()) {
        rtt.push_back(roundTrip());
        whole.push_back(probe.took.back() + rtt.back());
      }
  }
  s->Close();
  const double p50 = pct(lat, 0.5), p99 = pct(lat, 0.99), r50 = pct(rtt, 0.5);
  // Every message is written durably on both nodes before Wait returns:
  // its floor is one secure round trip and one durable write on each side,
  // one after the other, measured on the stores' own disk in the same run.
  const double sync50 = pct(probe.took, 0.5), floor = r50 + sync50;
  std::printf("send -> wait: p50 %.3f ms, p99 %.3f ms; secure round trip p50 %.3f ms (back to back %.3f), a 4 KiB "
              "write + fdatasync in each store, one after the other, p50 %.3f ms; the floor's own samples p99 %.3f "
              "ms (%.2fx its p50 sum)\n",
              p50, p99, r50, pct(tight, 0.5), sync50, pct(whole, 0.99), pct(whole, 0.99) / floor);
  bench::Line("send -> wait, p50", p50, "ms", "a secure round trip and two fdatasync", floor, p50 / floor, "<= 3");
  bench::Line("send -> wait, p99", p99, "ms", "a secure round trip and two fdatasync", floor, p99 / floor, "<= 10");

  // Throughput of small messages, and what they leave on the disks.
  {
    const int n = 10000;
    settled(A, B, scratch.dir);
    const int64_t before = diskBytes(scratch.dir);
    int64_t sent = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      const std::string body = "{\"n\":" + std::to_string(i) + "}";
      sent += int64_t(body.size());
      if (!A.Send("bench", "bravo", body, "", "", "", {})) return 1;
    }
    cursor = drain(B, cursor, n);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("10,000 small messages: %.0f messages/s (%.2f s)\n", n / s, s);
    // A message is kept twice (the outbox and the inbox), each with its
    // envelope (ids, names, times, status) of about 300 bytes.
    settled(A, B, scratch.dir);
    const int64_t grown = diskBytes(scratch.dir) - before, kept = 2 * (sent + 300 * int64_t(n));
    bench::Line("growth of both stores after 10,000 small messages", double(grown) / 1e6, "MB",
                "the messages as kept, twice over with their envelopes", double(kept) / 1e6,
                double(grown) / double(kept), "<= 4");
  }

  // Attachments of 16 MiB, distinct bytes each.
  {
    const int n = 4;
    const size_t size = 16u << 20;
    std::vector<ch::Attachment> atts;
    for (int i = 0; i < n; ++i) {
      std::string bytes(size, static_cast<char>('a' + i));
      ch::Attachment att;
      att.Name = "blob" + std::to_string(i) + ".bin";
      att.Data = b::Base64Encode(b::AsBytes(bytes));
      atts.push_back(std::move(att));
    }
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i)
      if (!A.Send("bench", "bravo", "null", "", "", "", {atts[i]})) return 1;
    cursor = drain(B, cursor, n);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    const double mbps = static_cast<double>(n) * static_cast<double>(size) / 1e6 / s;
    const double raw = rawTCP(static_cast<size_t>(n) * size);
    bench::Line("16 MiB attachments", mbps, "MB/s", "raw loopback TCP", raw, raw > 0 ? mbps / raw : 0, ">= 0.25");
  }
  (void)a->Stop();
  (void)bo->Stop();
  return 0;
}
