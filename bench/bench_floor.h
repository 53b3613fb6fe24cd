// The floor of a message or a save between two engine nodes on loopback:
// one bare request's round trip over a secure session, and one durable
// 4 KiB write on each node's disk. A message (or a save) is written durably
// on both nodes and crosses the wire once before the other side can see
// it, so nothing the layers above add can bring it below this sum; the
// benchmarks measure it in the same rounds as their figure, between blocks
// of it, because the disk of a shared machine moves.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <thread>

#include "engine/base/base.h"
#include "engine/node/node.h"
#include "engine/secure/secure.h"
#include "engine/stream/stream.h"
#include "engine/sync/requests.h"

namespace bench {

using FloorClock = std::chrono::steady_clock;

inline double Millis(FloorClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The value at fraction `p` of `v` sorted (p 0.5 the median, 0.99 the
// 99th percentile), 0 when empty.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A 4 KiB write and fdatasync in a file written ahead (so that the sync
// changes no metadata) in each of two folders, one after the other: the
// least the two durable writes cost on this disk, whatever the layers above
// them add. `took` holds each sample in milliseconds.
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
  SyncProbe(const SyncProbe&) = delete;
  SyncProbe& operator=(const SyncProbe&) = delete;
  bool once() {
    static const std::string page(4096, 'x');
    const auto t0 = FloorClock::now();
    for (auto& f : files)
      if (f.fd < 0 || ::pwrite(f.fd, page.data(), page.size(), end) < 0 || ::fdatasync(f.fd) != 0) return false;
    end = (end + 4096) % off_t(kPages * 4096);
    took.push_back(Millis(FloorClock::now() - t0));
    return true;
  }
};

// What a store must do to keep one new item on each of two devices, as
// the syscalls alone, outside the store's code: on each of two folders, one
// after the other, a new 4 KiB file written and fsynced, renamed into a
// folder of its own and that folder fsynced (a blob placed under its name),
// then a 4 KiB write and fdatasync in a file written ahead (the op's
// commit to a log). `took` holds each sample in milliseconds; the placed
// files are removed, untimed, after each sample.
struct PlaceProbe {
  SyncProbe log;
  std::string dirs[2];
  int n = 0;
  std::vector<double> took;
  PlaceProbe(const std::string& dirA, const std::string& dirB) : log(dirA, dirB), dirs{dirA, dirB} {
    for (const auto& d : dirs) ::mkdir((d + "/probe-placed").c_str(), 0755);
  }
  ~PlaceProbe() {
    for (const auto& d : dirs) ::rmdir((d + "/probe-placed").c_str());
  }
  PlaceProbe(const PlaceProbe&) = delete;
  PlaceProbe& operator=(const PlaceProbe&) = delete;
  bool once() {
    static const std::string page(4096, 'p');
    const std::string name = "/probe-" + std::to_string(n++);
    double ms = 0;
    for (int i = 0; i < 2; ++i) {
      const std::string tmp = dirs[i] + name + ".tmp", placed = dirs[i] + "/probe-placed" + name;
      const auto t0 = FloorClock::now();
      const int fd = ::open(tmp.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
      bool ok = fd >= 0 && ::write(fd, page.data(), page.size()) == ssize_t(page.size()) && ::fsync(fd) == 0;
      if (fd >= 0) ::close(fd);
      ok = ok && ::rename(tmp.c_str(), placed.c_str()) == 0;
      const int dfd = ::open((dirs[i] + "/probe-placed").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ok = ok && dfd >= 0 && ::fsync(dfd) == 0;
      if (dfd >= 0) ::close(dfd);
      ms += Millis(FloorClock::now() - t0);
      ::unlink(tmp.c_str());
      if (!ok) return false;
    }
    if (!log.once()) return false;
    took.push_back(ms + log.took.back());
    for (const auto& d : dirs) ::unlink((d + "/probe-placed" + name).c_str());
    return true;
  }
};

// The bare secure round trip from `from` to `to`: one chan-wait answered at
// once ([]) on a session `from` holds open to `to`'s sync port. `to` must
// have channels on (any channel name answers: an unknown one is refused at
// once, which is a round trip all the same). Exits the program when the
// session cannot be opened or a request fails: a figure without its floor
// means nothing.
struct SecureRoundTrip {
  std::optional<quorl::sync::SecureSession> s;
  std::string channel;
  SecureRoundTrip(quorl::node::Node& from, quorl::node::Node& to, std::string channelName, const std::string& library)
      : channel(std::move(channelName)) {
    namespace b = quorl::base;
    auto sec = quorl::sync::SecCfg{*b::HexDecode(from.Repo()->Config.PrivateKey),
                                   *b::HexDecode(from.Repo()->Config.PublicKey), to.Repo()->Config.NodeID};
    quorl::sync::Identity id;
    id.NodeID = from.Repo()->Config.NodeID;
    id.NodeName = from.Repo()->Config.NodeName;
    auto got = quorl::sync::OpenSecureSession("127.0.0.1", static_cast<int>(to.Port()), library, id, sec,
                                              std::chrono::seconds(10));
    if (!got) {
      std::fprintf(stderr, "secure session: %s\n", got.error().Message().c_str());
      std::exit(1);
    }
    s.emplace(std::move(*got));
  }
  ~SecureRoundTrip() {
    if (s) s->Close();
  }
  SecureRoundTrip(const SecureRoundTrip&) = delete;
  SecureRoundTrip& operator=(const SecureRoundTrip&) = delete;
  // One round trip, in milliseconds.
  double once() {
    const auto t0 = FloorClock::now();
    if (auto r = s->ChanWait(channel, 1'000'000'000, std::chrono::milliseconds(0)); !r) {
      std::fprintf(stderr, "chan-wait: %s\n", r.error().Message().c_str());
      std::exit(1);
    }
    return Millis(FloorClock::now() - t0);
  }
};

// A secure round trip with no node behind it: 64 bytes sealed, sent over
// loopback TCP to a thread that opens them and sends them back sealed, on
// one channel opened once; the same cipher and frames as the wire's, by the
// engine's own code. For a benchmark whose far side runs in another
// process, where a session of the sync server's own is not at hand.
struct SecureEcho {
  std::unique_ptr<quorl::stream::Listener> ln;
  std::unique_ptr<quorl::secure::Conn> c;
  std::thread echo;
  SecureEcho() {
    auto l = quorl::stream::ListenTCP("127.0.0.1:0");
    if (!l) {
      std::fprintf(stderr, "listen: %s\n", l.error().Message().c_str());
      std::exit(1);
    }
    ln = std::move(*l);
    quorl::secure::Key k1{}, k2{};
    k1[0] = 1, k2[0] = 2;
    echo = std::thread([this, k1, k2] {
      auto got = ln->Accept();
      if (!got) return;
      quorl::secure::Conn s(std::move(*got), k2, k1, "s2c:", "c2s:");
      uint8_t buf[64];
      while (quorl::stream::ReadFull(s, buf) && s.Write(buf)) {
      }
    });
    auto raw = quorl::stream::DialTCP("127.0.0.1", ln->Port(), std::chrono::seconds(5));
    if (!raw) {
      std::fprintf(stderr, "dial: %s\n", raw.error().Message().c_str());
      std::exit(1);
    }
    c = std::make_unique<quorl::secure::Conn>(std::move(*raw), k1, k2, "c2s:", "s2c:");
  }
  ~SecureEcho() {
    (void)c->Close();  // the echo's read ends
    (void)ln->Close();
    echo.join();
  }
  SecureEcho(const SecureEcho&) = delete;
  SecureEcho& operator=(const SecureEcho&) = delete;
  // One round trip, in milliseconds.
  double once() {
    uint8_t msg[64] = {1}, back[64];
    const auto t0 = FloorClock::now();
    if (!c->Write(msg) || !quorl::stream::ReadFull(*c, back)) {
      std::fprintf(stderr, "secure echo failed\n");
      std::exit(1);
    }
    return Millis(FloorClock::now() - t0);
  }
};

}  // namespace bench
