// Host Python runner: the part of running user code and model bundles in the
// host's Python interpreter that knows nothing of notebooks.
//
// A caller picks the interpreter (`HostPython`), builds the complete
// environment of a run (`CellEnv`) and starts a long-lived interpreter on a
// program text (`StartProc`). It writes requests to the child's standard
// input and reads its standard output and error through two `Stream`s, which
// split the bytes into plain text and marks: lines of the form
//   0x1E <nonce> ' ' <JSON without line breaks> '\n'
// with which the child says it reached a point. The nonce (`Nonce`) is random
// per process, so ordinary output is never taken for a mark. The host never
// reads the JSON.
//
// Also here: the resident and GPU memory of a process (`RSSOfPid`,
// `GPUMemoryByPid`), the metadata of a model bundle (`ReadBundleMeta`, a zip
// archive with "bundle.json" at its top) and the modules the host advertises
// to bundles (`AdvertisedModules`).
//
// Files: stream.cpp (the text/mark split), proc.cpp (interpreter, environment,
// child process), probe.cpp (memory figures), bundle.cpp (bundle metadata).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/base.h"
#include "engine/base/child.h"

namespace quorl::pyhost {

// Captured text a stream keeps until its owner takes it; more is dropped
// (marks never are).
inline constexpr size_t StreamCap = 1 << 20;

// ------------------------------------------------------------ interpreter

struct Interpreter {
  std::string path;   // absolute, or "python3" looked up on the search path when started
  std::string label;  // "QUORL_PYTHON", "managed" or "PATH"
};

// QUORL_PYTHON when set and not empty; else the managed environment's
// interpreter (pyrt::HostPythonPath); else "python3". Any thread.
Interpreter HostPython();

// The whole environment of a run, "NAME=value" entries: the fixed locale and
// quiet-library entries, the host's PATH, HOME, temporary-folder, certificate
// and CUDA_VISIBLE_DEVICES values that are set and not empty, and
// LD_LIBRARY_PATH from NvidiaLibDirs(HostPython().path) when that finds any.
std::vector<std::string> CellEnv();

// The sorted folders <interpreter's dir>/../lib/python*/site-packages/nvidia/*/lib
// of an absolute interpreter path; none for an empty or relative path.
std::vector<std::string> NvidiaLibDirs(const std::string& python);

// 16 bytes of the cryptographic random source as 32 lower-case hex digits.
std::string Nonce();

// ---------------------------------------------------------------- streams

// One output stream of a child, split into text and marks. Written by one
// pump (Feed/Pump) and read by any number of threads; every method may be
// called from any thread.
class Stream {
 public:
  // `marker` is the mark prefix: 0x1E, the nonce, one space.
  explicit Stream(std::string marker);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Classifies more received bytes. A possible start of the marker at the
  // end is held back until the next Feed; a mark without its line feed yet
  // waits for it (one that grows beyond StreamCap is given up as text).
  void Feed(std::string_view bytes);
  // Feeds what `fd` yields, in reads of 32 KiB, until its end or an error;
  // then whatever is held back becomes text and the stream ends. Does not
  // close `fd`.
  void Pump(int fd);

  // Pops the oldest mark: its JSON, or nullopt when none is queued. A
  // following Take answers exactly the text that came before it.
  std::optional<std::string> Mark();
  // The captured text from `from` on (a `from` below 0 or beyond the end
  // counts as 0) and the captured length, so a poller that passes its last
  // length sees only what is new.
  std::pair<std::string, size_t> Peek(int64_t from);
  // Removes and answers the text before the mark last popped, or all
  // captured text when no popped mark is pending.
  std::string Take();
  bool Eof();

  // Waits for a change since the last wait (a token with room for one: a
  // change nobody waited for is not lost) or for `ctx` to end; false when
  // `ctx` ended first.
  bool WaitNote(const base::Context& ctx);

 private:
  friend class Proc;
  struct Sync {
    std::mutex mu;  // guards every field of the stream
    std::condition_variable cv;
  };
  struct PendingMark {
    std::string json;
    int64_t end;  // bytes kept before the mark, counted from the stream's start
  };
  void keep(std::string_view text);
  void wake();

  std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  const std::string marker_;
  // The captured text, cut where marks fell: a Take of the text before a
  // mark hands out its piece whole instead of copying it a second time.
  std::deque<std::string> out_;
  size_t size_ = 0;  // bytes captured and not yet taken
  int64_t taken_ = 0;  // bytes taken so far
  std::string pending_;
  std::deque<PendingMark> marks_;
  int64_t takeEnd_ = -1;  // `end` of the mark last popped, or -1
  bool eof_ = false;
  bool note_ = false;
};

// ---------------------------------------------------------------- process

// Why WaitMark answered without a mark.
inline constexpr std::string_view WhyTimeout = "timeout";
inline constexpr std::string_view WhyExit = "exit";

// A started interpreter. Its three tasks (two pumps and the waiter) end
// before Kill returns or the Proc is destroyed; destroying it kills the
// child. Methods may be called from any thread; writes to the child's
// standard input are the caller's to serialise.
class Proc {
 public:
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  Stream Stdout;
  Stream Stderr;
  int Pid() const { return pid_; }
  std::chrono::system_clock::time_point Started() const { return started_; }

  // Writes all of `bytes` to the child's standard input. A child that closed
  // it gives "write stdin: broken pipe"-style system errors, never a signal.
  base::Status Write(std::string_view bytes);
  void CloseStdin();

  // The next mark of `stream` (one of this Proc's): its JSON with an empty
  // reason; else "" with WhyTimeout when `deadline` ends first (the child
  // keeps running), or with WhyExit once the child has exited and both
  // streams are drained (a mark still queued then wins).
  std::pair<std::string, std::string> WaitMark(Stream& stream, const base::Context& deadline);

  // SIGINT to the child (Python raises KeyboardInterrupt); "no process" once
  // it has been reaped.
  base::Status Interrupt();
  // Closes standard input, kills the child's whole process group, and waits
  // until it has exited and both streams are drained. Idempotent.
  void Kill();

  // True once the child has exited and both streams are drained.
  bool Exited() const { return exited_.load(); }
  void WaitExited();
  // The exit status after Exited(): 0 for a clean exit, the status of a
  // failing one, -1 when a signal ended it.
  int ExitCode() const { return exitCode_; }

 private:
  friend base::Result<std::unique_ptr<Proc>> StartProc(const std::string&, const std::string&,
                                                       const std::vector<std::string>&,
                                                       const std::vector<std::string>&);
  explicit Proc(const std::string& marker) : Stdout(marker), Stderr(marker) {}
  void waitChild();
  void markExited();

  int pid_ = -1;
  std::chrono::system_clock::time_point started_;
  std::mutex stdinMu_;
  int stdin_ = -1;
  // Sends no signal once reaped: a reaped pid may be reused.
  base::Child child_;
  std::atomic<bool> exited_{false};
  std::mutex exitMu_;
  std::condition_variable exitCv_;
  int exitCode_ = 0;
  std::mutex joinMu_;  // Kill from several threads joins once
  base::Task pumpOut_, pumpErr_, waiter_;
};

// Starts HostPython() with "-I", "-u", "-c", `program`, then `args`, in its
// own process group, with exactly `env` as its environment and pipes on all
// three standard streams; marks are recognised by `nonce`. Failures: a pipe
// error as it comes; "cannot start %s: %v" (interpreter, cause).
base::Result<std::unique_ptr<Proc>> StartProc(const std::string& program, const std::string& nonce,
                                              const std::vector<std::string>& env,
                                              const std::vector<std::string>& args = {});

// ---------------------------------------------------------- memory figures

// VmRSS of /proc/<pid>/status in bytes; 0 when the process or the line is
// missing.
int64_t RSSOfPid(int pid);

// Runs `program` with `args` (no shell), standard input and error on
// /dev/null, and returns its standard output (at most 1 MiB). With `env`,
// that is the child's whole environment ("NAME=value"); else this
// process's. Failures: "cannot start %s: %v", "%s did not finish within %s"
// (killed, with its process group), "%s exited with status %d", "%s was
// killed by signal %d", "%s wrote more than %d bytes". Any thread.
base::Result<std::string> RunTool(base::Duration timeout, const std::string& program,
                                  const std::vector<std::string>& args,
                                  const std::vector<std::string>* env = nullptr);

// MiB of GPU memory per pid as `tool` (nvidia-smi, looked up on the search
// path unless the name holds a "/") reports it. No tool, a failing or
// hanging run (10 s) or no valid line: an empty map.
std::map<int, int64_t> GPUMemoryByPid(const std::string& tool = "nvidia-smi");

// ------------------------------------------------------------ model bundles

struct BundleOutput {
  std::string name;
  std::string type;
};

// "bundle.json" at the top of a model bundle. Only `inputs` is interpreted
// here; the rest is passed on as read.
struct BundleMeta {
  int64_t format = 0;
  std::string name;
  std::vector<std::string> inputs;
  std::vector<BundleOutput> outputs;
  std::vector<std::string> requires_;
  std::map<std::string, std::string> versions;
  std::string gpu;
  std::string python;
  bool checked = false;
  std::string created;
};

// Largest "bundle.json" read.
inline constexpr size_t BundleMetaLimit = 1 << 20;

// Reads "bundle.json" of the zip archive at `path`. Failures: "not a model
// bundle: %v" (not a zip archive), "not a model bundle: no bundle.json",
// "bundle.json: %v" (undecodable, or claiming more than BundleMetaLimit
// bytes, which is refused without inflating), "bundle.json declares no
// inputs". Any thread.
base::Result<BundleMeta> ReadBundleMeta(const std::string& path);

// The Python modules the host advertises to model bundles, in order.
const std::vector<std::string>& AdvertisedModules();

}  // namespace quorl::pyhost
