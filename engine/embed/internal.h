// Mechanism shared by the embedders' files: child processes, the sidecars'
// records and proof of ownership, HTTP with the sidecar's key, test hooks.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/base.h"
#include "engine/base/child.h"
#include "engine/embed/embed.h"
#include "engine/fetchurl/fetchurl.h"

namespace quorl::embed {

// ------------------------------------------------------------ processes

// One child this process started, with the key it was handed. The child
// ends when its record goes (a newer child replaces it, a node stops, the
// process exits).
struct Proc {
  base::Child child;
  pid_t pid = -1;
  std::string key;  // the random key handed to this child at its start
  std::atomic<bool> proven{false};  // the server on the port showed it holds key

  ~Proc();
  bool Exited() { return child.Exited(); }
  // Waits until the child has exited or `d` has passed; true when exited.
  bool WaitExit(base::Duration d) { return child.WaitExit(std::chrono::steady_clock::now() + d); }
};

// Starts `program` with `args` (argv[0] is the program) in folder `dir`
// with the environment `env` ("NAME=value" each), standard input from
// /dev/null, standard output and error to `outFd` (or /dev/null when < 0).
// Failure: "fork/exec <program>: <cause>" carrying the system error (a
// program that cannot be run fails here, not as a later exit).
base::Result<std::shared_ptr<Proc>> startChild(const std::string& program, const std::vector<std::string>& args,
                                               const std::string& dir, const std::vector<std::string>& env,
                                               int outFd);

// This process's environment with `set` ("NAME=value") replacing any entry
// of the same name, appended at the end in their order.
std::vector<std::string> environWith(const std::vector<std::string>& set);
// The child's environment: LD_LIBRARY_PATH and DYLD_LIBRARY_PATH each
// prefixed with the server's folder and ":" (the old value after it, empty
// when unset), plus `extra`.
std::vector<std::string> serverEnv(const std::string& serverDir, const std::vector<std::string>& extra = {});

struct RunOutput {
  std::string output;  // standard output and error together
  base::Error failed;  // "exit status %d", "signal: %s", or the start error
};
// Runs a program to its end (killed after `limit`) collecting at most 1 MiB
// of its output.
RunOutput runCapture(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                     const std::vector<std::string>& env, base::Duration limit);

// ------------------------------------------------------------ sidecars

// The texts and settings that tell the two sidecars apart.
struct Kind {
  const char* name;  // "embed" or "bge", for the tests
  std::function<int()> port;
  std::function<bool()> installed;
  std::function<std::string()> modelPath;
  std::function<std::string()> logPath;
  std::function<std::vector<std::string>(const std::string& model, int port, const std::string& threads)> args;
  std::function<base::Error()> notInstalled;
  std::function<base::Error(int port)> portTaken;
  std::function<base::Error(int port)> foreign;
  std::function<base::Error(const std::string& base, const char* limit, const std::string& log)> late;
  base::Duration poll;
  bool releaseWhileWaiting;  // the node sidecar lets others in between polls
};

struct Sidecar {
  const Kind* kind;
  std::mutex startMu;  // held while the sidecar is started and awaited
  std::mutex recMu;    // guards proc only, never held across a request
  std::shared_ptr<Proc> proc;

  std::shared_ptr<Proc> Current() {
    std::lock_guard lk(recMu);
    return proc;
  }
};

Sidecar& nodeSidecar();
Sidecar& bgeSidecar();

// A healthy sidecar of this process: its address and the key to send.
struct Found {
  std::string base;
  std::string key;
};
base::Result<Found> ensureSidecar(Sidecar& sc);

// The key of the live child of `sc` when the server answering at `base`
// shows it holds that key: it refuses a request that carries another random
// key and accepts one with the child's key. A program that did not get the
// key from us cannot do both. Checked once per child.
std::optional<std::string> trustedKey(Sidecar& sc, const std::string& base);

// The thread count for both sidecars.
std::string threadCount();

// A POST of JSON, with the sidecar's key when one is given. Loopback
// exchanges never go through a proxy named by the environment.
base::Result<fetchurl::Response> postJSON(const std::string& url, const std::string& body, const std::string& key,
                                          base::Duration limit, bool loopback = true);

// ------------------------------------------------------------ decision embedder

struct BgeClient {
  base::Duration timeout = std::chrono::seconds(120);
  std::string key;
};
// One request of texts; the vectors in the texts' order.
base::Result<std::vector<Vector>> bgePost(const BgeClient& client, const std::string& base,
                                          const std::vector<std::string>& texts);

// ------------------------------------------------------------ tests

// Ends the children this process started and waits for them, forgets them,
// and forgets the device listing: the state of a fresh process.
void resetForTests();
void resetDevicesForTests();
// How many numbers AppendVectorJSON works on at once: eight on processors
// with the 512-bit vector instructions, four on those with the 256-bit
// ones, else one. Every way writes the same text.
enum class VectorLanes { None, Four, Eight };
// The most this processor has, which AppendVectorJSON uses.
VectorLanes vectorLanes();
// AppendVectorJSON with at most `lanes` (fewer when the processor has fewer).
void appendVectorJSONWith(std::string& out, const Vector& v, VectorLanes lanes);

}  // namespace quorl::embed
