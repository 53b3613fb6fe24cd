// The browser Python runtime's largest file, GET /pyodide/pyodide.asm.wasm
// (the npm release's, about 9 MiB) on loopback, beside nginx (Debian's,
// started here) serving the same file (goal: at least half of nginx's
// throughput). Each side fetches it BENCH_PYODIDE_GETS times (default 50)
// on one kept-alive connection, taking turns, three rounds; each keeps its
// best. The file stays in the page cache.
#include <unistd.h>

#include <filesystem>

#include "bench/bench_http.h"
#include "bench/bench_util.h"
#include "engine/repo/repo.h"
#include "engine/ui/ui.h"

namespace b = quorl::base;
namespace ui = quorl::ui;
namespace fs = std::filesystem;

int main() {
  bench::MachineLine();
  const int64_t gets = b::EnvInt("BENCH_PYODIDE_GETS", 50);
  bench::Scratch scratch("pyodide");
  if (!scratch.ok()) return 1;
  const std::string wasm = std::string(QUORL_PYODIDE_NPM) + "/pyodide.asm.wasm";
  std::error_code ec;
  const int64_t size = static_cast<int64_t>(fs::file_size(wasm, ec));
  if (ec) {
    std::fprintf(stderr, "%s: %s (run scripts/install-deps.sh)\n", wasm.c_str(), ec.message().c_str());
    return 1;
  }
  fs::create_directories(scratch.dir + "/pyodide");
  fs::create_directories(scratch.dir + "/www");
  fs::copy_file(wasm, scratch.dir + "/pyodide/pyodide.asm.wasm");
  fs::create_hard_link(scratch.dir + "/pyodide/pyodide.asm.wasm", scratch.dir + "/www/pyodide.asm.wasm");
  ::setenv("QUORL_PYODIDE_DIR", (scratch.dir + "/pyodide").c_str(), 1);

  auto store = quorl::repo::Repo::Init(scratch.dir + "/lib", "lib", "bench");
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().Message().c_str());
    return 1;
  }
  ui::Server srv;
  srv.Repo = *store;
  if (auto st = srv.Bind("127.0.0.1", 0); !st) {
    std::fprintf(stderr, "bind: %s\n", st.error().Message().c_str());
    return 1;
  }
  b::Task serving([&] { (void)srv.Serve(); });
  bench::Nginx nginx(scratch.dir, true);
  if (nginx.port == 0) {
    std::fprintf(stderr, "nginx did not start (see %s/error.log)\n", scratch.dir.c_str());
    return 1;
  }

  // Bytes per second of `gets` fetches on one connection.
  auto rate = [&](int port, const std::string& path) {
    const int fd = bench::DialLoopback(port);
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::string buf;
    const double secs = bench::Time([&] {
      for (int64_t i = 0; i < gets; ++i)
        if (fd < 0 || !bench::HTTPGet(fd, req, buf, true)) {
          std::fprintf(stderr, "GET %s failed: %.200s\n", path.c_str(), buf.c_str());
          std::exit(1);
        }
    });
    ::close(fd);
    return double(size) * double(gets) / secs;
  };
  double ours = 0, peer = 0;
  for (int round = 0; round < 3; ++round) {
    peer = std::max(peer, rate(nginx.port, "/pyodide.asm.wasm"));
    ours = std::max(ours, rate(static_cast<int>(srv.Port()), "/pyodide/pyodide.asm.wasm"));
  }
  const double mib = 1 << 20;
  bench::Line(b::Sprintf("GET /pyodide/pyodide.asm.wasm (%d bytes) x %d", size, gets), ours / mib, "MiB/s",
              "nginx, the same file", peer / mib, ours / peer, ">= 0.5");
  std::printf("load average at the end: %s\n", bench::LoadAverage().c_str());
  srv.Shutdown();
  return 0;
}
