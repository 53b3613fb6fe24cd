// A one-shot notebook cell ("1+1": prelude, cell driver, a fresh host
// interpreter, output capture) beside the same work with nothing of ours
// around it: a bare `python3 -c "print(1+1)"` started the same way, in the
// same run (goal: at most 1.5x). Both sides start a fresh interpreter every
// time (cold against cold). The prelude's compiled code is kept in the
// user's cache folder after the first cell, so the cell is timed with that
// copy in place, and once more with the folder emptied before every run (the
// first cell after an install; no goal, a cost paid once). Every side takes
// the best of several runs taken in turn. QUORL_PYTHON names the
// interpreter (default /usr/bin/python3, which carries pandas);
// BENCH_NOTEBOOK_RUNS the number of runs.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "engine/pyhost/pyhost.h"
#include "engine/pyprelude/pyprelude.h"

extern char** environ;

namespace pyprelude = quorl::pyprelude;
using namespace std::chrono_literals;

namespace {

// `python -c code`, waited for; its exit status.
int bare(const std::string& python, const char* code) {
  std::vector<char*> argv = {const_cast<char*>(python.c_str()), const_cast<char*>("-c"), const_cast<char*>(code),
                             nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, python.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main() {
  if (std::getenv("QUORL_PYTHON") == nullptr) ::setenv("QUORL_PYTHON", "/usr/bin/python3", 1);
  const std::string python = quorl::pyhost::HostPython().path;
  const int runs = static_cast<int>(quorl::base::EnvInt("BENCH_NOTEBOOK_RUNS", 9));
  bench::MachineLine();
  constexpr const char* kSameWork = "print(1+1)";
  if (bare(python, kSameWork) != 0) {
    std::fprintf(stderr, "%s cannot run %s\n", python.c_str(), kSameWork);
    return 1;
  }
  const std::string program = pyprelude::BuildPythonProgram("1+1", "http://127.0.0.1:9");
  // The first cell after an install: a home of its own, its cache folder
  // emptied before every run.
  bench::Scratch home("notebook-home");
  if (!home.ok()) return 1;
  const std::string userHome = quorl::base::EnvString("HOME");
  double cell = 1e9, first = 1e9, peer = 1e9;
  bool answered = true;
  auto run = [&](double& best) {
    quorl::json::Value reply;
    best = std::min(best, bench::Time([&] { reply = pyprelude::RunPython(program, 60s); }));
    if (reply["stdout"] != "2\n" || reply["code"] != 0) {
      std::fprintf(stderr, "the cell answered %s\n", reply.dump().c_str());
      answered = false;
    }
  };
  double untimed = 1e9;
  run(untimed);  // the copy of the compiled prelude made, as by any first cell
  for (int i = 0; i < runs && answered; ++i) {
    run(cell);
    peer = std::min(peer, bench::Time([&] { bare(python, kSameWork); }));
    std::error_code ec;
    std::filesystem::remove_all(home.dir + "/.cache", ec);
    ::setenv("HOME", home.dir.c_str(), 1);
    run(first);
    ::setenv("HOME", userHome.c_str(), 1);
  }
  if (!answered) return 1;
  std::printf("one-shot cell \"1+1\": %.1f ms; bare python3 -c \"%s\": %.1f ms; ratio %.2fx (goal <= 1.5, %s)\n",
              cell * 1e3, kSameWork, peer * 1e3, cell / peer, cell / peer <= 1.5 ? "met" : "missed");
  bench::Record("one-shot cell \"1+1\"", bench::Text("%.1f ms", cell * 1e3),
                bench::Text("python3 -c \"%s\" %.1f ms", kSameWork, peer * 1e3), cell / peer, "<= 1.5");
  std::printf("the first cell after an install (prelude compiled and its copy written): %.1f ms, %.2fx the same "
              "bare run\n",
              first * 1e3, first / peer);
  bench::Record("one-shot cell \"1+1\", the first after an install", bench::Text("%.1f ms", first * 1e3),
                bench::Text("python3 -c \"%s\" %.1f ms", kSameWork, peer * 1e3), first / peer, "none");
  std::printf("load average at the end: %s\n", bench::LoadAverage().c_str());
  return 0;
}
