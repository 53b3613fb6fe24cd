// Mail between two engine nodes on loopback, in one process: the latency
// from Send on one to Wait returning on the other (p50, p99) beside its
// floor, a bare request's round trip over a secure session plus one durable
// write on each side, both measured in the same rounds; messages per second
// for 10,000 small messages and how much the stores grew by them; and MB/s
// with 16 MiB attachments beside the least trip an attachment can take
// (see LeastTrip), with raw loopback TCP alone for reference.
// Goals: p50 within 3x the floor and p99 within 10x the floor's own p99
// (its samples' tail in the same rounds); the stores grow by at
// most 4x the messages as kept; attachments at least 25 % of the least trip.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_floor.h"
#include "bench/bench_util.h"
#include "engine/channels/channels.h"
#include "engine/node/node.h"
#include "engine/repo/repo.h"
#include "engine/secure/secure.h"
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

// ---- the least an attachment's trip costs

// What an attachment cannot avoid on its way from one store to the other,
// done by OpenSSL and the kernel alone, in the shape of the hub's delivery:
// the sending thread decodes the base64 it is handed (the bytes are hashed
// and kept, the wire carries the text), hashes the bytes, writes them to a
// new file and syncs it; a pushing thread seals the text with AES-256-GCM
// in 64 KiB records (the cipher and records of the secure wire, which must
// carry it encrypted) onto loopback TCP and waits for the answer before the
// next; the receiving thread opens the records, decodes the text (it comes
// as base64 on the wire), hashes the bytes (a peer's digest is checked),
// writes them to a new file, syncs it and answers. The sender's next
// attachment overlaps the last one's trip, as Send overlaps delivery.
// Buffers are made and touched before the clock starts. Left out, so that
// the bound stays strict: the temporary name, rename and folder sync that
// keep a half-written file from ever bearing its digest's name, the message
// record's own small sync, and the framing of the JSON and the request.
struct LeastTrip {
  std::vector<double> decodeA, hashA, writeA, wire, decodeB, hashB, writeB;
};

size_t decode64(const unsigned char* text, size_t len, std::vector<unsigned char>& out) {
  const int n = EVP_DecodeBlock(out.data(), text, int(len));
  if (n < 0) return 0;
  size_t pad = 0;
  while (pad < 2 && pad < len && text[len - 1 - pad] == '=') ++pad;
  return size_t(n) - pad;
}

bool durable(const std::string& path, const unsigned char* p, size_t n) {
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < n;) {
    const ssize_t w = ::write(fd, p + done, n - done);
    ok = w > 0;
    if (ok) done += size_t(w);
  }
  ok = ::fdatasync(fd) == 0 && ok;
  return ::close(fd) == 0 && ok;
}

bool sendAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool recvAll(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

constexpr size_t kRecord = (64u << 10) - 16;

void nonceOf(unsigned char iv[12], uint64_t n) {
  std::memset(iv, 0, 12);
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<unsigned char>(n >> (56 - 8 * i));
}

// MB/s of the attachments' bytes through the least trip between `dirA`
// and `dirB` (0 when a step failed); each stage's time is added to `st`.
double leastTrip(const std::vector<std::string>& texts, const std::string& dirA, const std::string& dirB,
                 LeastTrip& st) {
  auto [tx, rx] = bench::LoopbackPair();
  if (tx < 0 || rx < 0) return 0;
  size_t most = 0;
  for (const auto& t : texts) most = std::max(most, t.size());
  unsigned char key[32];
  RAND_bytes(key, sizeof key);
  std::vector<unsigned char> bytesA(most), bytesB(most), textB(most), frameA(4 + kRecord + 16), frameB(4 + kRecord + 16);
  std::vector<std::string> made;
  std::mutex mu;
  std::condition_variable cv;
  size_t ready = 0;
  std::atomic<bool> failed{false};
  std::vector<Clock::time_point> wireFrom(texts.size());
  auto tag = std::to_string(::getpid()) + "-" + std::to_string(Clock::now().time_since_epoch().count());
  // One side's work on an attachment's text: decoded, hashed, kept in a
  // new file in `dir` and synced, each step timed into that side's lists.
  auto keep = [&](const unsigned char* text, size_t len, std::vector<unsigned char>& bytes, const std::string& dir,
                  size_t i, std::vector<double>& decoded, std::vector<double>& hashed, std::vector<double>& written) {
    const auto t0 = Clock::now();
    const size_t n = decode64(text, len, bytes);
    const auto t1 = Clock::now();
    unsigned char sum[32];
    SHA256(bytes.data(), n, sum);
    const auto t2 = Clock::now();
    const std::string path = dir + "/least-" + tag + "-" + std::to_string(i);
    {
      std::lock_guard lk(mu);
      made.push_back(path);
    }
    const bool ok = n > 0 && durable(path, bytes.data(), n);
    decoded.push_back(ms(t1 - t0));
    hashed.push_back(ms(t2 - t1));
    written.push_back(ms(Clock::now() - t2));
    return ok;
  };

  std::thread receiver([&] {
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> own(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_CIPHER_CTX* ctx = own.get();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
    // A failed step ends the pusher's wait for its answer too.
    auto fail = [&] {
      failed = true;
      ::shutdown(rx, SHUT_RDWR);
    };
    uint64_t seq = 0;
    for (size_t i = 0; i < texts.size() && !failed; ++i) {
      size_t got = 0;
      while (got < texts[i].size()) {
        unsigned char hdr[4], iv[12];
        if (!recvAll(rx, hdr, 4)) return fail();
        const uint32_t n = uint32_t(hdr[0]) << 24 | uint32_t(hdr[1]) << 16 | uint32_t(hdr[2]) << 8 | hdr[3];
        if (n < 16 || n > kRecord + 16 || got + n - 16 > texts[i].size() || !recvAll(rx, frameB.data(), n))
          return fail();
        nonceOf(iv, seq++);
        int len = 0;
        if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) != 1 ||
            EVP_DecryptUpdate(ctx, textB.data() + got, &len, frameB.data(), int(n - 16)) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, frameB.data() + n - 16) != 1 ||
            EVP_DecryptFinal_ex(ctx, textB.data() + got + len, &len) != 1)
          return fail();
        got += n - 16;
      }
      auto t = Clock::now();
      st.wire.push_back(ms(t - wireFrom[i]));
      if (!keep(textB.data(), got, bytesB, dirB, i, st.decodeB, st.hashB, st.writeB)) return fail();
      const unsigned char ack = 1;
      if (!sendAll(rx, &ack, 1)) return fail();
    }
  });
  std::thread pusher([&] {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
    uint64_t seq = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return ready > i || failed; });
      }
      if (failed) break;
      wireFrom[i] = Clock::now();
      const auto* p = reinterpret_cast<const unsigned char*>(texts[i].data());
      for (size_t done = 0; done < texts[i].size();) {
        const size_t part = std::min(kRecord, texts[i].size() - done);
        unsigned char iv[12];
        nonceOf(iv, seq++);
        const uint32_t n = uint32_t(part + 16);
        frameA[0] = n >> 24, frameA[1] = n >> 16, frameA[2] = n >> 8, frameA[3] = n;
        int len = 0;
        if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) != 1 ||
            EVP_EncryptUpdate(ctx, frameA.data() + 4, &len, p + done, int(part)) != 1 ||
            EVP_EncryptFinal_ex(ctx, frameA.data() + 4 + part, &len) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, frameA.data() + 4 + part) != 1 ||
            !sendAll(tx, frameA.data(), 4 + part + 16)) {
          failed = true;
          break;
        }
        done += part;
      }
      unsigned char ack = 0;
      if (failed || !recvAll(tx, &ack, 1)) {
        failed = true;
        break;
      }
    }
    EVP_CIPHER_CTX_free(ctx);
  });

  const auto start = Clock::now();
  for (size_t i = 0; i < texts.size() && !failed; ++i) {
    if (!keep(reinterpret_cast<const unsigned char*>(texts[i].data()), texts[i].size(), bytesA, dirA, i, st.decodeA,
              st.hashA, st.writeA))
      failed = true;
    {
      std::lock_guard lk(mu);
      ++ready;
    }
    cv.notify_one();
  }
  {
    std::lock_guard lk(mu);
    if (failed) ready = texts.size();
  }
  cv.notify_one();
  pusher.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) ::shutdown(rx, SHUT_RDWR);
  receiver.join();
  ::close(tx);
  ::close(rx);
  for (const auto& p : made) ::unlink(p.c_str());
  if (failed) return 0;
  size_t total = 0;
  for (const auto& t : texts) total += t.size() / 4 * 3;
  return double(total) / 1e6 / secs;
}

// Milliseconds the secure wire takes to carry `text` over loopback TCP
// from one sealed channel to another: the same cipher and records as the
// least trip's, framed and opened by the engine's own code.
double secureWire(const std::string& text) {
  auto ln = quorl::stream::ListenTCP("127.0.0.1:0");
  if (!ln) return 0;
  quorl::secure::Key k1{}, k2{};
  k1[0] = 1, k2[0] = 2;
  std::vector<uint8_t> into(text.size());
  std::thread reader([&] {
    auto c = (*ln)->Accept();
    if (!c) return;
    quorl::secure::Conn s(std::move(*c), k2, k1, "s2c:", "c2s:");
    (void)quorl::stream::ReadFull(s, into);
    uint8_t done[1] = {1};
    (void)s.Write(done);
  });
  double took = 0;
  if (auto raw = quorl::stream::DialTCP("127.0.0.1", (*ln)->Port(), 5s)) {
    quorl::secure::Conn c(std::move(*raw), k1, k2, "c2s:", "s2c:");
    const auto t0 = Clock::now();
    uint8_t back[1];
    if (c.Write(b::AsBytes(text)) && quorl::stream::ReadFull(c, back)) took = ms(Clock::now() - t0);
    (void)c.Close();
  }
  (void)(*ln)->Close();  // a reader still waiting for the dial ends
  reader.join();
  return took;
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
  auto trip = std::make_unique<bench::SecureRoundTrip>(*a, *bo, "bench", "bench");
  auto roundTrip = [&trip]() { return trip->once(); };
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
  std::vector<double> lat, rtt, whole, sendOnly;
  bench::SyncProbe probe(a->Repo()->Root, bo->Repo()->Root);
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < 10; ++i) {
      const auto t0 = Clock::now();
      if (!A.Send("bench", "bravo", "{\"i\":1}", "", "", "", {})) return 1;
      sendOnly.push_back(ms(Clock::now() - t0));
      cursor = drain(B, cursor, 1);
      lat.push_back(ms(Clock::now() - t0));
    }
    for (int i = 0; i < 10; ++i)
      if (probe.once()) {
        rtt.push_back(roundTrip());
        whole.push_back(probe.took.back() + rtt.back());
      }
  }
  trip.reset();
  const double p50 = pct(lat, 0.5), p99 = pct(lat, 0.99), r50 = pct(rtt, 0.5);
  // Every message is written durably on both nodes before Wait returns:
  // its floor is one secure round trip and one durable write on each side,
  // one after the other, measured on the stores' own disk in the same run.
  const double sync50 = pct(probe.took, 0.5), floor = r50 + sync50;
  std::printf("send -> wait: p50 %.3f ms, p99 %.3f ms; secure round trip p50 %.3f ms (back to back %.3f), a 4 KiB "
              "write + fdatasync in each store, one after the other, p50 %.3f ms; the floor's own samples p99 %.3f "
              "ms (%.2fx its p50 sum)\n",
              p50, p99, r50, pct(tight, 0.5), sync50, pct(whole, 0.99), pct(whole, 0.99) / floor);
  // Where a tail is: the sending node's Send (its record, and the push it
  // writes itself) or after it (the wire, the receiving node's record, the
  // wake-up of its reader).
  std::printf("  of which Send's return: p50 %.3f ms, p99 %.3f ms; load %s\n", pct(sendOnly, 0.5), pct(sendOnly, 0.99),
              bench::LoadAverage().c_str());
  bench::Line("send -> wait, p50", p50, "ms", "a secure round trip and two fdatasync", floor, p50 / floor, "<= 3");
  // A tail is held to the floor's own tail in the same rounds, as the
  // console's route is (bench_channel_routes): a shared disk whose
  // fdatasync stalls now and then stalls a message's two syncs as often,
  // and against the floor's median such a stall alone would be the
  // message's. The ratio to the median is printed beside.
  const double ownP99 = pct(whole, 0.99);
  char ref[160];
  std::snprintf(ref, sizeof ref, "a secure round trip and two fdatasync, the floor's own p99 (its p50 %.3f ms: %.1fx)",
                floor, p99 / floor);
  bench::Line("send -> wait, p99", p99, "ms", ref, ownP99, p99 / ownP99, "<= 10");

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

  // Attachments of 16 MiB, distinct bytes each, four a round; the hub's
  // trip and the least trip take turns to go first, each on a settled disk.
  {
    const int n = 4, rounds = 3;
    const size_t size = 16u << 20;
    std::vector<double> ours, least, ratios;
    LeastTrip stages;
    for (int round = 0; round < rounds; ++round) {
      std::vector<std::string> texts;
      for (int i = 0; i < n; ++i)
        texts.push_back(b::Base64Encode(b::AsBytes(std::string(size, static_cast<char>('A' + round * n + i)))));
      double mine = 0, peer = 0;
      auto hub = [&] {
        std::vector<ch::Attachment> atts;
        for (int i = 0; i < n; ++i) {
          ch::Attachment att;
          att.Name = "blob" + std::to_string(round) + "-" + std::to_string(i) + ".bin";
          att.Data = texts[i];
          atts.push_back(std::move(att));
        }
        bench::SettleDisk(scratch.dir);
        const auto t0 = Clock::now();
        for (int i = 0; i < n; ++i)
          if (!A.Send("bench", "bravo", "null", "", "", "", {std::move(atts[i])})) std::exit(1);
        cursor = drain(B, cursor, n);
        mine = double(n) * double(size) / 1e6 / std::chrono::duration<double>(Clock::now() - t0).count();
      };
      auto bound = [&] {
        bench::SettleDisk(scratch.dir);
        peer = leastTrip(texts, a->Repo()->Root, bo->Repo()->Root, stages);
      };
      if (round % 2 == 0) hub(), bound();
      else bound(), hub();
      if (peer <= 0) {
        std::fprintf(stderr, "the least trip failed\n");
        return 1;
      }
      ours.push_back(mine);
      least.push_back(peer);
      ratios.push_back(mine / peer);
    }
    const double raw = rawTCP(static_cast<size_t>(n) * size);
    std::printf("16 MiB attachments, each round: ");
    for (int i = 0; i < rounds; ++i) std::printf("%s%.0f MB/s against %.0f", i ? "; " : "", ours[i], least[i]);
    std::printf("; raw loopback TCP alone %.0f MB/s\n", raw);
    std::printf("the least trip, medians per attachment: sender base64 decode %.1f ms, SHA-256 %.1f, write + fdatasync "
                "%.1f; AES-256-GCM in 64 KiB records over loopback TCP %.1f (the secure wire's own %.1f); receiver "
                "decode %.1f, SHA-256 %.1f, write + fdatasync %.1f\n",
                pct(stages.decodeA, 0.5), pct(stages.hashA, 0.5), pct(stages.writeA, 0.5), pct(stages.wire, 0.5),
                secureWire(b::Base64Encode(b::AsBytes(std::string(size, 'z')))),
                pct(stages.decodeB, 0.5), pct(stages.hashB, 0.5), pct(stages.writeB, 0.5));
    bench::Line("16 MiB attachments", pct(ours, 0.5), "MB/s",
                "the least trip (decode, SHA-256, write + fdatasync each side, sealed over loopback TCP)",
                pct(least, 0.5), pct(ratios, 0.5), ">= 0.25");
  }
  (void)a->Stop();
  (void)bo->Stop();
  return 0;
}
