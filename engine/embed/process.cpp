// Child processes of the embedders, started through the base layer: a
// sidecar holds nothing of this process (not the console's listening
// socket), leads a group of its own and ends with its record.
#include <sys/wait.h>

#include <cstring>

#include "engine/embed/internal.h"

// The program has to declare this itself under POSIX. It can be null after clearenv(), which is
// why environWith tests the pointer before walking it.
extern char** environ;

namespace quorl::embed {

namespace b = quorl::base;
using b::Fail;
using b::Failf;

// How long a sidecar has to end after SIGTERM before it is killed.
constexpr auto stopGrace = std::chrono::seconds(5);

// Proc is held through shared_ptr, so the child is stopped when the last holder lets go, and that
// holder's thread does the stopping.
Proc::~Proc() { child.Stop(stopGrace); }

// Entries in set replace inherited ones of the same name. With "A=1" and "B=2" inherited and "A=3"
// in set, the result is "B=2", "A=3". Dropping the old entry matters because with duplicates the
// child might read the inherited value.
std::vector<std::string> environWith(const std::vector<std::string>& set) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    const std::string_view name = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& s : set)
      if (std::string_view(s).substr(0, s.find('=')) == name) replaced = true;
    if (!replaced) out.emplace_back(kv);
  }
  out.insert(out.end(), set.begin(), set.end());
  return out;
}

std::vector<std::string> serverEnv(const std::string& serverDir, const std::vector<std::string>& extra) {
  auto prefixed = [&](const char* name) {
    const char* old = std::getenv(name);
    // The server's directory goes ahead of any inherited search path, so libraries beside the
    // program are found first.
    return std::string(name) + "=" + serverDir + ":" + (old ? old : "");
  };
  std::vector<std::string> set{prefixed("LD_LIBRARY_PATH"), prefixed("DYLD_LIBRARY_PATH")};
  set.insert(set.end(), extra.begin(), extra.end());
  return environWith(set);
}

namespace {

b::ChildSpec specFor(const std::vector<std::string>& args, const std::string& dir,
                     const std::vector<std::string>& env) {
  b::ChildSpec spec;
  // Both callers assign argv[0] afterwards, so the list needs at least one element. It also means
  // args[0] is overwritten, not pushed along: callers must leave the first place for the program
  // name.
  spec.argv = args.empty() ? std::vector<std::string>{""} : args;
  spec.dir = dir;
  spec.env = env;
  return spec;
}

// The start's failure as the embedders word it.
b::Error startError(const std::string& program, const b::Error& err) {
  if (const auto* sys = b::As<b::SysErrno>(err)) return b::SysError("fork/exec", program, sys->code);
  return err;
}

// Decodes a raw wait status: on Linux 256 becomes "exit status 1" and 9 becomes "signal: Killed".
b::Error exitError(int status) {
  if (WIFEXITED(status)) return b::Errorf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return b::Errorf("signal: %s", std::string(::strsignal(WTERMSIG(status))));
  return b::Errorf("wait status %d", status);
}

}  // namespace

b::Result<std::shared_ptr<Proc>> startChild(const std::string& program, const std::vector<std::string>& args,
                                            const std::string& dir, const std::vector<std::string>& env,
                                            int outFd) {
  b::ChildSpec spec = specFor(args, dir, env);
  spec.argv[0] = program;
  spec.out = outFd >= 0 ? outFd : b::kChildNull;
  spec.err = b::kChildAsOut;
  auto c = b::StartChild(spec);
  if (!c) return Fail(startError(program, c.error()));
  auto proc = std::make_shared<Proc>();
  // The pid is copied out before the child is moved from on the next line.
  proc->pid = c->Pid();
  proc->child = std::move(*c);
  return proc;
}

RunOutput runCapture(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                     const std::vector<std::string>& env, b::Duration limit) {
  RunOutput out;
  b::ChildSpec spec = specFor(args, dir, env);
  spec.argv[0] = program;
  spec.err = b::kChildAsOut;
  // Captured output is capped at 1 MiB (1 << 20 bytes), keeping the beginning.
  auto run = b::RunChild(spec, {limit, 1 << 20, b::RunLimits::Over::KeepHead});
  if (!run) {
    out.failed = startError(program, run.error());
    return out;
  }
  // Output is handed over before success is judged, so a failed or timed-out run still shows what
  // the program printed. The timeout is tested first; otherwise the kill would be reported as a
  // plain signal.
  out.output = std::move(run->output);
  if (run->timedOut) out.failed = b::Errorf("killed after %s", b::FormatDuration(limit));
  else if (!WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) out.failed = exitError(run->status);
  return out;
}

}  // namespace quorl::embed
