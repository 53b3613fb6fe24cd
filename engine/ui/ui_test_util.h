// A console on 127.0.0.1 over a fresh library, and curl to talk to it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/repo/repo_test_util.h"
#include "engine/ui/internal.h"
#include "engine/ui/ui.h"

namespace quorl::ui::testing {

namespace b = quorl::base;

// Writes `dir`/duckdb, a stand-in for `program` that says a run's end as the
// program does and then stays alive until the lock it returns, held here, is
// let go: a child whose exit comes long after its word. -1 on a failure.
inline int WriteLateDuck(const std::string& dir, const std::string& program) {
  const std::string lock = dir + "/lock";
  const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (held < 0) return -1;
  if (::flock(held, LOCK_EX) != 0) {
    ::close(held);
    return -1;
  }
  std::ofstream(dir + "/duckdb") << "#!/bin/sh\n# quorl-duckdb: says a run's end before it exits\n"
                                 << "exec 3>&1 4<&0\n'" << program << "' \"$@\" <&4 >&3 3>&- 4<&- &\n"
                                 << "exec 3>&- 4<&- >/dev/null </dev/null\nwait $!\nst=$?\nflock -s '" << lock
                                 << "' true\nexit $st\n";
  ::chmod((dir + "/duckdb").c_str(), 0755);
  return held;
}

// What curl saw: the status, the headers (names lower-case) and the body.
struct Got {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return {};
  }
  bool HasHeaderPrefix(const std::string& prefix) const {
    for (const auto& [k, v] : headers)
      if (k.starts_with(prefix)) return true;
    return false;
  }
};

// A reply body the test expects to be JSON: its value, or null and a failed
// expectation naming the body.
inline json::Value parse(const std::string& body) {
  auto v = json::Parse(body);
  EXPECT_TRUE(v) << body;
  return v ? *v : json::Value();
}

// A POST of a JSON body, or a GET, through the dispatcher in process.
inline Answer post(Server& s, const std::string& path, const std::string& body) {
  InRequest in;
  in.Method = "POST";
  in.Target = path;
  in.Headers = {{"Content-Type", "application/json"}};
  in.Body = body;
  return s.Handler()(in);
}
inline Answer get(Server& s, const std::string& target) {
  InRequest in;
  in.Target = target;
  return s.Handler()(in);
}

// A port on 127.0.0.1 where nothing listens.
inline int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs curl with `args` (plus -sS -i, no proxy) and parses its output.
inline Got Curl(const std::vector<std::string>& args) {
  std::string cmd = "/usr/bin/curl -sS -i --noproxy '*' --max-time 30";
  for (const auto& a : args) cmd += " " + shellQuote(a);
  cmd += " 2>&1";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  Got g;
  // An interim "100 Continue" (large uploads) comes before the answer.
  while (out.starts_with("HTTP/1.1 100") || out.starts_with("HTTP/1.0 100")) {
    const size_t interim = out.find("\r\n\r\n");
    if (interim == std::string::npos) break;
    out.erase(0, interim + 4);
  }
  const size_t end = out.find("\r\n\r\n");
  if (!out.starts_with("HTTP/") || end == std::string::npos) {
    g.body = out;
    return g;
  }
  std::string head = out.substr(0, end);
  g.body = out.substr(end + 4);
  g.status = std::atoi(head.substr(head.find(' ') + 1, 3).c_str());
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    if (size_t colon = line.find(':'); colon != std::string::npos) {
      std::string k = line.substr(0, colon);
      for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      g.headers.emplace_back(k, v);
    }
    pos = next;
  }
  return g;
}

// Polls until `done` holds; false after 60 s (a loaded machine is slow, a
// hung task is not).
template <class F>
bool eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A fresh library's store.
inline std::shared_ptr<repo::Repo> NewStore(const std::string& name = "ui") {
  auto r = repo::Repo::Init(repo::testing::TempDir(name), "lib", "n");
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : nullptr;
}

// A console served on a background task until the fixture ends.
struct Console {
  ui::Server srv;
  b::Task serving;
  b::Status served = b::Ok();

  explicit Console(std::shared_ptr<repo::Repo> r, const std::function<void(ui::Server&)>& tune = {},
                   std::string addr = "127.0.0.1") {
    srv.Repo = std::move(r);
    if (tune) tune(srv);
    auto st = srv.Bind(addr, 0);
    EXPECT_TRUE(st) << st.error().Message();
    if (st) serving = b::Task([this] { served = srv.Serve(); });
  }
  ~Console() {
    srv.Shutdown();
    serving.Join();
  }
  std::string URL(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(srv.Port()) + path;
  }
  // Adds a route at the end of the table (tests only, before requests).
  void AddRoute(Method m, const std::string& path, std::function<void(Call&)> fn, Lane lane = Lane::Main) {
    (void)srv.Handler();
    Route r;
    r.method = m;
    r.paths = {path};
    r.fn = std::move(fn);
    r.lane = lane;
    srv.State().table.push_back(std::move(r));
  }
};

// A TCP connection to 127.0.0.1:port; -1 on failure.
inline int Dial(int64_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace quorl::ui::testing
