// Starting and trusting the two llama-server sidecars.
//
// A sidecar is used only when it is this process's own child and the server
// answering on its port proves it holds the random key handed to that child
// at its start (llama-server reads it from LLAMA_API_KEY and then refuses
// requests without it). Anything else answering on the port is another
// program: it gets no text, and the start fails naming the port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "engine/embed/internal.h"

namespace quorl::embed {

namespace b = quorl::base;
using b::Fail;
using b::Failf;

namespace {

constexpr auto probeLimit = std::chrono::seconds(2);
constexpr auto longWait = std::chrono::seconds(60);
constexpr auto shortWait = std::chrono::seconds(30);

std::vector<std::string> nodeArgs(const std::string& model, int port, const std::string& threads) {
  return {"-m",   model,  "--embedding", "--pooling", "mean", "--host", "127.0.0.1",
          "--port", std::to_string(port), "-c", "2048", "-b", "2048", "-ub", "2048",
          "-t",   threads, "--no-webui"};
}

std::vector<std::string> bgeArgs(const std::string& model, int port, const std::string& threads) {
  return {"-m",     model,  "--embedding", "--pooling", "cls",  "-ngl", "0",   "--device",
          "none",   "--host", "127.0.0.1", "--port", std::to_string(port), "-c", "1024", "-b",
          "512",    "-ub",  "512",         "-t",        threads, "-np",  "2",   "--no-webui"};
}

const Kind nodeKind{
    "embed",
    [] { return EmbedPort(); },
    [] { return EmbedInstalled(); },
    [] { return EmbedModelPath(); },
    [] { return embedLogPath(); },
    nodeArgs,
    [] {
      return b::Errorf(
          "the built-in embedder is not installed — run `orvantis embed install` (fetches llama.cpp %s and %s, "
          "~160 MB), or set QUORL_EMBEDDER",
          "b10830", "nomic-embed-text-v1.5.Q8_0.gguf");
    },
    [](int port) {
      return b::Errorf("port %d is taken by something that is not an embedding server; set QUORL_EMBED_PORT", port);
    },
    [](int port) {
      return b::Errorf("port %d is taken by an embedding server that this node did not start; set QUORL_EMBED_PORT",
                       port);
    },
    [](const std::string& base, const char* limit, const std::string& log) {
      return b::Errorf("the built-in embedder did not answer on %s within %s (see %s)", base, limit, log);
    },
    std::chrono::milliseconds(250),
    true,
};

const Kind bgeKind{
    "bge",
    [] { return EmbedPort() + 1; },
    [] { return BgeSmallInstalled(); },
    [] { return BgeSmallPath(); },
    [] { return bgeLogPath(); },
    bgeArgs,
    [] { return b::Errorf("the decision embedder (bge-small) is not installed — run `orvantis embed install`"); },
    [](int port) {
      return b::Errorf(
          "port %d (the decision embedder's: QUORL_EMBED_PORT + 1) is taken by something that is not an embedding "
          "server",
          port);
    },
    [](int port) {
      return b::Errorf(
          "port %d (the decision embedder's: QUORL_EMBED_PORT + 1) is taken by an embedding server that this node "
          "did not start",
          port);
    },
    [](const std::string& base, const char* limit, const std::string& log) {
      return b::Errorf("the decision embedder did not answer on %s within %s (see %s)", base, limit, log);
    },
    std::chrono::milliseconds(100),
    false,
};

std::string baseFor(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// True when nothing listens on 127.0.0.1:port (a listener can be opened).
bool portFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

b::Result<fetchurl::Response> getWithKey(const std::string& url, const std::string& key) {
  fetchurl::Request req;
  req.url = url;
  req.timeout = probeLimit;
  req.noProxy = true;
  req.maxBody = 1 << 20;
  req.headers.emplace_back("Authorization", "Bearer " + key);
  return fetchurl::Do(req);
}

// Healthy, and the server there is the child holding `sc`'s current key.
bool healthyAndOurs(Sidecar& sc, const std::string& base) {
  return embedHealthy(base) && trustedKey(sc, base).has_value();
}

// Polls until healthy and ours, the child exits, or `limit` passes. The
// node sidecar's lock is let go between polls so that other callers can
// find the child loading and wait for it themselves.
bool waitReady(Sidecar& sc, std::unique_lock<std::mutex>& lk, const std::string& base, b::Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const Kind& k = *sc.kind;
  for (;;) {
    if (healthyAndOurs(sc, base)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    auto proc = sc.Current();
    if (!proc || proc->Exited()) return false;
    if (k.releaseWhileWaiting) lk.unlock();
    const bool exited = proc->WaitExit(k.poll);
    if (k.releaseWhileWaiting) lk.lock();
    if (exited) return false;
  }
}

}  // namespace

Sidecar& nodeSidecar() {
  static Sidecar sc{&nodeKind, {}, {}, {}};
  return sc;
}

Sidecar& bgeSidecar() {
  static Sidecar sc{&bgeKind, {}, {}, {}};
  return sc;
}

bool embedHealthy(const std::string& base) {
  fetchurl::Request req;
  req.url = base + "/health";
  req.timeout = probeLimit;
  req.noProxy = true;
  req.maxBody = 1 << 20;
  auto r = fetchurl::Do(req);
  return r && r->status == 200;
}

std::optional<std::string> trustedKey(Sidecar& sc, const std::string& base) {
  auto proc = sc.Current();
  if (!proc || proc->Exited()) return std::nullopt;
  if (proc->proven.load()) return proc->key;
  auto wrong = getWithKey(base + "/props", b::RandomHex(32));
  if (!wrong || (wrong->status != 401 && wrong->status != 403)) return std::nullopt;
  auto right = getWithKey(base + "/props", proc->key);
  if (!right || right->status != 200) return std::nullopt;
  proc->proven = true;
  return proc->key;
}

b::Result<Found> ensureSidecar(Sidecar& sc) {
  const Kind& k = *sc.kind;
  std::unique_lock lk(sc.startMu);
  const int port = k.port();
  const std::string base = baseFor(port);
  if (embedHealthy(base)) {
    if (auto key = trustedKey(sc, base)) return Found{base, *key};
    return Fail(k.foreign(port));
  }
  if (!k.installed()) return Fail(k.notInstalled());
  if (auto proc = sc.Current(); proc && !proc->Exited()) {
    if (waitReady(sc, lk, base, shortWait))
      if (auto key = trustedKey(sc, base)) return Found{base, *key};
    return Fail(k.late(base, "30 s", k.logPath()));
  }
  if (!portFree(port)) return Fail(k.portTaken(port));

  const std::string program = EmbedServerPath();
  const std::string dir = std::filesystem::path(program).parent_path().string();
  const std::string key = b::RandomHex(32);
  const auto args = [&] {
    auto a = k.args(k.modelPath(), port, threadCount());
    a.insert(a.begin(), program);
    return a;
  }();
  const int logFd = ::open(k.logPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  auto started = startChild(program, args, dir, serverEnv(dir, {"LLAMA_API_KEY=" + key}), logFd);
  if (logFd >= 0) ::close(logFd);
  if (!started) return Failf("starting %s: %w", program, started.error());
  (*started)->key = key;
  {
    std::lock_guard rl(sc.recMu);
    sc.proc = *started;
  }
  if (waitReady(sc, lk, base, longWait))
    if (auto key2 = trustedKey(sc, base)) return Found{base, *key2};
  return Fail(k.late(base, "60 s", k.logPath()));
}

b::Result<std::string> EnsureEmbedServer() {
  auto f = ensureSidecar(nodeSidecar());
  if (!f) return Fail(f.error());
  return f->base;
}

b::Result<std::string> ensureBge() {
  auto f = ensureSidecar(bgeSidecar());
  if (!f) return Fail(f.error());
  return f->base;
}

b::Result<fetchurl::Response> postJSON(const std::string& url, const std::string& body, const std::string& key,
                                       b::Duration limit, bool loopback) {
  fetchurl::Request req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.timeout = limit;
  req.noProxy = loopback;
  req.headers.emplace_back("Content-Type", "application/json");
  if (!key.empty()) req.headers.emplace_back("Authorization", "Bearer " + key);
  return fetchurl::Do(req);
}

void StopSidecars() {
  for (Sidecar* sc : {&nodeSidecar(), &bgeSidecar()}) {
    // The child first, outside the start lock: a start waiting for it sees
    // it end and lets the lock go at once instead of after its wait.
    auto stop = [sc] {
      std::shared_ptr<Proc> proc;
      {
        std::lock_guard rl(sc->recMu);
        proc.swap(sc->proc);
      }
      if (proc) proc->child.Stop(std::chrono::seconds(5));
    };
    stop();
    // Then once more under it, for a child a start recorded meanwhile.
    std::lock_guard lk(sc->startMu);
    stop();
  }
}

void resetForTests() {
  StopSidecars();
  resetDevicesForTests();
}

}  // namespace quorl::embed
