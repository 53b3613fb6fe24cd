// The query box's round trip: POST /api/sql {"query":"select 1"} through
// the console on one kept-alive connection, beside a bare start of the
// DuckDB program running the same query. The console adds the request, the
// table listing and view binding of an empty library, the wrapper and the
// query log; the ratio says how much that is beside the program's own
// start (goal: at most 1.5). Each figure is the best of 15 runs; the bare
// start is measured before and after and the better kept.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "bench/bench_http.h"
#include "bench/bench_util.h"
#include "engine/lake/duck.h"
#include "engine/repo/repo.h"
#include "engine/ui/ui.h"

namespace b = quorl::base;
namespace lake = quorl::lake;
namespace repo = quorl::repo;
namespace ui = quorl::ui;

namespace {

constexpr int kRuns = 15;

}  // namespace

int main() {
  bench::MachineLine();
  if (const char* env = std::getenv("QUORL_DUCKDB"); !env || !*env) ::setenv("QUORL_DUCKDB", QUORL_DUCKDB_PROGRAM, 1);
  const std::string program = lake::DuckdbBinary();
  bench::Scratch scratch("console-sql");
  if (!scratch.ok()) return 1;
  auto opened = repo::Repo::Init(scratch.dir + "/lib", "bench", "bench");
  if (!opened) {
    std::fprintf(stderr, "init: %s\n", opened.error().Message().c_str());
    return 1;
  }

  bool ok = true;
  auto bare = [&] {
    auto out = lake::runDuckTimed(program, {}, "select 1", true, lake::QueryTimeout());
    if (!out && ok) std::fprintf(stderr, "bare start: %s\n", out.error().Message().c_str());
    ok = ok && bool(out);
  };
  const double bare1 = bench::Best(kRuns, bare);

  ui::Server srv;
  srv.Repo = *opened;
  if (auto st = srv.Bind("127.0.0.1", 0); !st) {
    std::fprintf(stderr, "bind: %s\n", st.error().Message().c_str());
    return 1;
  }
  b::Task serving([&] { (void)srv.Serve(); });
  const int fd = bench::DialLoopback(srv.Port());
  const double console = bench::Best(kRuns, [&] {
    auto reply = fd >= 0 ? bench::HTTPPost(fd, "/api/sql", R"({"query":"select 1"})") : std::nullopt;
    if ((!reply || *reply != R"({"columns":["1"],"rows":[{"1":1}]})") && ok)
      std::fprintf(stderr, "POST /api/sql: %s\n", reply ? reply->c_str() : "connection failed");
    ok = ok && reply && *reply == R"({"columns":["1"],"rows":[{"1":1}]})";
  });
  if (fd >= 0) ::close(fd);
  srv.Shutdown();
  serving.Join();
  const double bare2 = bench::Best(kRuns, bare);
  if (!ok) return 1;

  const double bound = std::min(bare1, bare2);
  bench::Line("POST /api/sql \"select 1\" through the console", console, "s", "bare duckdb start, same query", bound,
              console / bound, "<= 1.5");
  return 0;
}
