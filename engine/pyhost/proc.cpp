// The interpreter, the environment of a run and the child process.
//
// The child leads its own process group (the base layer's child start) so
// that Kill reaches whatever it started: a grandchild that inherited the
// output pipes would otherwise keep the pumps, and so Exited, open forever.
// The waiter task reaps it through the same record that sends the signals,
// so a signal never reaches a pid the system may have handed to someone
// else.
#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "engine/pyhost/pyhost.h"
#include "engine/pyrt/pyrt.h"

namespace quorl::pyhost {

namespace b = quorl::base;

namespace {

std::string hostEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void closeFD(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The folder part of a path as the interpreter's location gives it.
std::string parentDir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A literal path inside a glob pattern.
std::string globEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

Interpreter HostPython() {
  if (std::string p = hostEnv("QUORL_PYTHON"); !p.empty()) return {p, "QUORL_PYTHON"};
  if (std::string p = pyrt::HostPythonPath(); !p.empty()) return {p, "managed"};
  return {"python3", "PATH"};
}

std::vector<std::string> NvidiaLibDirs(const std::string& python) {
  if (python.empty() || python[0] != '/') return {};
  const std::string root = parentDir(parentDir(python));
  const std::string pattern = globEscape(root == "/" ? "" : root) + "/lib/python*/site-packages/nvidia/*/lib";
  glob_t g{};
  std::vector<std::string> dirs;
  if (::glob(pattern.c_str(), GLOB_ONLYDIR, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      struct stat st {};
      if (::stat(g.gl_pathv[i], &st) == 0 && S_ISDIR(st.st_mode)) dirs.emplace_back(g.gl_pathv[i]);
    }
  }
  ::globfree(&g);
  return dirs;  // glob sorts its matches
}

std::vector<std::string> CellEnv() {
  std::vector<std::string> env = {"MPLBACKEND=Agg", "PYTHONIOENCODING=utf-8", "LANG=C.UTF-8", "LC_ALL=C.UTF-8",
                                  "TF_CPP_MIN_LOG_LEVEL=2"};
  for (const char* name : {"PATH", "HOME", "TMPDIR", "TEMP", "TMP", "SYSTEMROOT", "USERPROFILE", "APPDATA",
                           "LOCALAPPDATA", "SSL_CERT_FILE", "CUDA_VISIBLE_DEVICES"}) {
    if (std::string v = hostEnv(name); !v.empty()) env.push_back(std::string(name) + "=" + v);
  }
  const auto dirs = NvidiaLibDirs(HostPython().path);
  if (!dirs.empty()) {
    std::string v = "LD_LIBRARY_PATH=";
    for (size_t i = 0; i < dirs.size(); ++i) v += (i ? ":" : "") + dirs[i];
    env.push_back(std::move(v));
  }
  return env;
}

std::string Nonce() { return b::RandomHex(16); }

b::Result<std::unique_ptr<Proc>> StartProc(const std::string& program, const std::string& nonce,
                                           const std::vector<std::string>& env,
                                           const std::vector<std::string>& args) {
  const std::string python = HostPython().path;
  b::ChildSpec spec;
  spec.argv = {python, "-I", "-u", "-c", program};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = env;
  spec.in = spec.out = spec.err = b::kChildPipe;
  auto c = b::StartChild(spec);
  if (!c) {
    const auto* sys = b::As<b::SysErrno>(c.error());
    return b::Failf("cannot start %s: %v", python, sys ? b::SysError("exec", "", sys->code) : c.error());
  }
  std::unique_ptr<Proc> p(new Proc(std::string(1, '\x1e') + nonce + " "));
  p->pid_ = c->Pid();
  p->started_ = std::chrono::system_clock::now();
  p->stdin_ = c->TakeIn();
  Proc* self = p.get();
  const int outFd = c->TakeOut(), errFd = c->TakeErr();
  p->child_ = std::move(*c);
  p->pumpOut_ = b::Task([self, outFd] {
    self->Stdout.Pump(outFd);
    ::close(outFd);
  });
  p->pumpErr_ = b::Task([self, errFd] {
    self->Stderr.Pump(errFd);
    ::close(errFd);
  });
  p->waiter_ = b::Task([self] { self->waitChild(); });
  return p;
}

void Proc::waitChild() {
  pumpOut_.Join();
  pumpErr_.Join();
  const int status = child_.Wait();
  if (WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
  else exitCode_ = -1;
  markExited();
}

void Proc::markExited() {
  {
    std::lock_guard lock(exitMu_);
    exited_.store(true);
  }
  exitCv_.notify_all();
  // Waiters of WaitMark sleep on the streams' own signals.
  for (Stream* s : {&Stdout, &Stderr}) {
    { std::lock_guard lock(s->sync_->mu); }
    s->sync_->cv.notify_all();
  }
}

void Proc::WaitExited() {
  std::unique_lock lock(exitMu_);
  exitCv_.wait(lock, [&] { return exited_.load(); });
}

b::Status Proc::Write(std::string_view bytes) {
  std::lock_guard lock(stdinMu_);
  if (stdin_ < 0) return b::Failf("write stdin: closed");
  // The child may have gone: the write must fail, not raise SIGPIPE in this
  // process. The signal is blocked on this thread and a pending one taken.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  b::Status st = b::WriteAllFD(stdin_, bytes);
  const timespec zero{0, 0};
  while (sigtimedwait(&pipeSet, nullptr, &zero) >= 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!st) return b::Failf("write stdin: %w", st.error());
  return b::Ok();
}

void Proc::CloseStdin() {
  std::lock_guard lock(stdinMu_);
  closeFD(stdin_);
}

std::pair<std::string, std::string> Proc::WaitMark(Stream& stream, const b::Context& deadline) {
  auto sync = stream.sync_;
  auto reg = deadline.OnDone([sync] {
    { std::lock_guard lock(sync->mu); }
    sync->cv.notify_all();
  });
  for (;;) {
    if (auto m = stream.Mark()) return {std::move(*m), ""};
    std::unique_lock lock(sync->mu);
    sync->cv.wait(lock, [&] { return stream.note_ || exited_.load() || deadline.Done(); });
    if (exited_.load()) {
      lock.unlock();
      // Exited closes only after both pumps ended: no further mark can come.
      if (auto m = stream.Mark()) return {std::move(*m), ""};
      return {"", std::string(WhyExit)};
    }
    if (deadline.Done()) return {"", std::string(WhyTimeout)};
    stream.note_ = false;
  }
}

b::Status Proc::Interrupt() {
  if (!child_.Signal(SIGINT)) return b::Failf("no process");
  return b::Ok();
}

void Proc::Kill() {
  CloseStdin();
  child_.SignalGroup(SIGKILL);
  std::lock_guard lock(joinMu_);
  waiter_.Join();
}

Proc::~Proc() { Kill(); }

}  // namespace quorl::pyhost
