// HTTP on loopback for the console's benchmarks: one GET or POST on a
// kept-alive connection, and Debian's nginx started on a free loopback port as the
// peer a figure is set beside.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "bench/bench_util.h"

namespace bench {

// Sends `req` on a kept-alive connection and reads the reply through its
// Content-Length: the head and body into `buf`, or, with `discard`, the
// head alone while the body is only counted (a large download). False when
// the connection failed or the status was not 200.
inline bool HTTPGet(int fd, const std::string& req, std::string& buf, bool discard = false) {
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  buf.clear();
  static thread_local std::string chunk(1 << 20, '\0');
  size_t need = std::string::npos, got = 0;
  for (;;) {
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
    if (need == std::string::npos || !discard) buf.append(chunk.data(), static_cast<size_t>(n));
    if (need == std::string::npos) {
      size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t cl = buf.find("ontent-Length: ");
      if (cl == std::string::npos) cl = buf.find("ontent-length: ");
      if (cl == std::string::npos || cl > end) return false;
      need = end + 4 + std::strtoull(buf.c_str() + cl + 15, nullptr, 10);
      if (discard) buf.resize(end + 4);
    }
    if (got >= need) return buf.compare(0, 12, "HTTP/1.1 200") == 0;
  }
}

// One POST of a JSON body on a kept-alive connection: the reply's body, or
// none when the connection failed or the status was not 200.
inline std::optional<std::string> HTTPPost(int fd, const std::string& path, const std::string& body) {
  const std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string buf;
  if (!HTTPGet(fd, req, buf)) return std::nullopt;
  return buf.substr(buf.find("\r\n\r\n") + 4);
}

inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// nginx serving `dir`/www on loopback with a worker for every usable core,
// copying files through sendfile when asked (as Debian's own configuration
// does); `port` is 0 when it did not start (its log is `dir`/error.log).
struct Nginx {
  pid_t pid = -1;
  int port = 0;
  explicit Nginx(const std::string& dir, bool sendfile = false) {
    port = FreePort();
    const std::string conf = dir + "/nginx.conf";
    std::ofstream(conf) << "daemon off;\nuser root;\nworker_processes auto;\npid " << dir << "/nginx.pid;\n"
                        << "error_log " << dir << "/error.log;\nevents { worker_connections 1024; }\n"
                        << "http {\n access_log off;\n sendfile " << (sendfile ? "on" : "off") << ";\n client_body_temp_path " << dir << ";\n"
                        << " server {\n  listen 127.0.0.1:" << port << ";\n  root " << dir << "/www;\n"
                        << "  keepalive_requests 1000000;\n }\n}\n";
    pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-c", conf.c_str(), "-p", dir.c_str(), nullptr);
      ::_exit(127);
    }
    // Ready once it accepts.
    for (int i = 0; i < 500; ++i) {
      int fd = DialLoopback(port);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    port = 0;
  }
  ~Nginx() {
    if (pid > 0) {
      ::kill(pid, SIGQUIT);
      ::waitpid(pid, nullptr, 0);
    }
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
};

}  // namespace bench
