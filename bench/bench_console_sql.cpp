// The query box's round trip: POST /api/sql {"query":"select 1"} through
// the console on one kept-alive connection, beside the same query answered
// by a DuckDB child that is already running (the spare the route itself
// takes), and a real start of the program for the same query printed
// beside both. The console adds the request, the table listing and view
// binding of an empty library, the wrapper and the query log; the ratio to
// the spare says how much that is (goal: at most 1.5). Each figure is the
// best of 15 runs; the spare is measured before and after and the better
// kept.
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

extern "C" char** environ;

// The program started afresh for one query: its script on standard input,
// its answer read to the end, its exit waited for. False when it failed.
bool realStart(const std::string& program) {
  int in[2], out[2];
  if (::pipe(in) != 0) return false;
  if (::pipe(out) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
  std::string prog = program, mode = "-json";
  char* argv[] = {prog.data(), mode.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  bool ok = rc == 0;
  static constexpr std::string_view script = "select 1;\n";
  if (ok) ok = ::write(in[1], script.data(), script.size()) == static_cast<ssize_t>(script.size());
  ::close(in[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (rc == 0) ::waitpid(pid, &status, 0);
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0 && got.find('1') != std::string::npos;
}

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
  // The runner takes a spare child started ahead, and starts the next one
  // ahead after it: after the first run, each is served by a running child.
  auto spare = [&] {
    auto out = lake::runDuckTimed(program, {}, "select 1", true, lake::QueryTimeout());
    if (!out && ok) std::fprintf(stderr, "the spare: %s\n", out.error().Message().c_str());
    ok = ok && bool(out);
  };
  spare();
  const double spare1 = bench::Best(kRuns, spare);
  const double started = bench::Best(kRuns, [&] {
    if (!realStart(program) && ok) {
      std::fprintf(stderr, "a real start of %s failed\n", program.c_str());
      ok = false;
    }
  });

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
  const double spare2 = bench::Best(kRuns, spare);
  if (!ok) return 1;

  const double bound = std::min(spare1, spare2);
  bench::Line("POST /api/sql \"select 1\" through the console", console, "s",
              "the same query on a running duckdb child (the route's spare)", bound, console / bound, "<= 1.5");
  bench::Line("a real start of the duckdb program, same query", started, "s", "the console's answer", console,
              started / console, "for reference: what the spare saves");
  return 0;
}
