// The children the engine starts: none inherits what the parent holds, and
// none outlives the node that started it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "engine/base/env_test_util.h"
#include "engine/decisions/decisions.h"
#include "engine/embed/embed.h"
#include "engine/embed/embed_test_util.h"
#include "engine/lake/duck.h"
#include "engine/lake/lake_test_util.h"
#include "engine/node/node.h"
#include "engine/node/node_test_util.h"
#include "engine/pyhost/pyhost.h"
#include "engine/repo/repo_test_util.h"
#include "engine/sync/sync_test_util.h"
#include "engine/xfer/xfer.h"

namespace quorl::node {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using base::testing::ScopedEnv;
using repo::testing::TempDir;

const auto* const duckEnv =
    ::testing::AddGlobalTestEnvironment(new lake::testing::DuckEnv(QUORL_DUCKDB_PROGRAM));

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A program that writes what its descriptors point at into `<dir>/<kind>.fds`
// (whole, by a rename) and then runs the shell text `then`, which ends in
// the exec of what it becomes (its arguments passed on).
std::string recorder(const std::string& dir, const std::string& kind, const std::string& then) {
  const std::string path = dir + "/" + kind, list = dir + "/" + kind + ".fds";
  std::ofstream(path) << "#!/bin/sh\n"
                      << "for f in /proc/$$/fd/*; do readlink \"$f\"; done > '" << list << ".part'\n"
                      << "mv '" << list << ".part' '" << list << "'\n"
                      << then << " \"$@\"\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// The list a recorder wrote, once it is there (within a minute).
std::string fdList(const std::string& dir, const std::string& kind) {
  const fs::path list = dir + "/" + kind + ".fds";
  embed::testing::eventually([&] { return fs::exists(list); });
  return readAll(list);
}

// An embedding folder whose server program is a recorder that becomes the
// stand-in, with the settings pointing at it and a free pair of ports.
struct EmbedDir {
  std::string dir = TempDir("embed");
  int port = embed::testing::freePortPair();
  std::vector<std::unique_ptr<ScopedEnv>> env;
  // `before` runs in the server program's shell before it becomes the
  // stand-in.
  explicit EmbedDir(const std::string& before = "") {
    fs::create_directories(dir + "/bin");
    recorder(dir + "/bin", "llama-server", before + "exec " + QUORL_EMBED_STANDIN);
    std::ofstream(dir + "/nomic-embed-text-v1.5.Q8_0.gguf") << std::string(3 << 20, 'n');
    std::ofstream(dir + "/bge-small-en-v1.5-q8_0.gguf") << "GGUF bge";
    env.push_back(std::make_unique<ScopedEnv>("QUORL_EMBED_DIR", dir.c_str()));
    env.push_back(std::make_unique<ScopedEnv>("QUORL_EMBED_PORT", std::to_string(port).c_str()));
    env.push_back(std::make_unique<ScopedEnv>("QUORL_EMBED_THREADS", "2"));
    env.push_back(std::make_unique<ScopedEnv>("QUORL_EMBEDDER", nullptr));
    env.push_back(std::make_unique<ScopedEnv>("QUORL_EMBED_MODEL", nullptr));
  }
  ~EmbedDir() { embed::StopSidecars(); }
  std::string fds() const { return fdList(dir + "/bin", "llama-server"); }
};

// A listener and a file held by this process, both without close-on-exec,
// as a console socket or a file some library opened carelessly would be.
struct Held {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  std::string file = TempDir("held") + "/open-file";
  int fd = -1;
  std::string socketTarget;
  Held() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener, 4), 0);
    fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
    socketTarget = fs::read_symlink("/proc/self/fd/" + std::to_string(listener)).string();
  }
  ~Held() {
    ::close(listener);
    ::close(fd);
  }
};

TEST(Children, NoneInheritsTheParentsSocketOrFile) {
  Held held;
  const std::string dir = TempDir("kinds");
  struct Kind {
    const char* name;
    std::function<void(const std::string& program)> start;
    std::string then;
  };
  std::vector<Kind> kinds = {
      {"duckdb",
       [](const std::string& program) {
         ScopedEnv env("QUORL_DUCKDB", program.c_str());
         auto out = lake::runDuckTimed(program, {}, "SELECT 1", true, std::chrono::seconds(60));
         EXPECT_TRUE(out) << out.error().Message();
       },
       std::string("exec ") + QUORL_DUCKDB_PROGRAM},
      {"python",
       [](const std::string& program) {
         ScopedEnv env("QUORL_PYTHON", program.c_str());
         auto p = pyhost::StartProc("import sys; sys.stdin.read()", pyhost::Nonce(), pyhost::CellEnv(), {});
         ASSERT_TRUE(p) << p.error().Message();
         (*p)->CloseStdin();
         (*p)->WaitExited();
       },
       "exec /usr/bin/python3"},
      {"tool",
       [](const std::string& program) {
         auto out = pyhost::RunTool(std::chrono::seconds(60), program, {"ok"});
         EXPECT_TRUE(out) << out.error().Message();
       },
       "exec /bin/echo"},
      {"transfer",
       [&dir](const std::string& program) {
         auto sc = xfer::StartSeederWith(program, 1, dir + "/manifest");
         ASSERT_TRUE(sc) << sc.error().Message();
         fdList(dir, "transfer");
         (*sc)->Kill();
       },
       "exec sleep 600 #"},
  };
  for (auto& k : kinds) {
    const std::string program = recorder(dir, k.name, k.then);
    k.start(program);
    const std::string fds = fdList(dir, k.name);
    EXPECT_FALSE(fds.empty()) << k.name << " left no list";
    EXPECT_EQ(fds.find(held.socketTarget), std::string::npos) << k.name << ":\n" << fds;
    EXPECT_EQ(fds.find(held.file), std::string::npos) << k.name << ":\n" << fds;
  }

  EmbedDir embedding;
  auto base = embed::EnsureEmbedServer();
  ASSERT_TRUE(base) << base.error().Message();
  const std::string fds = embedding.fds();
  EXPECT_EQ(fds.find(held.socketTarget), std::string::npos) << "sidecar:\n" << fds;
  EXPECT_EQ(fds.find(held.file), std::string::npos) << "sidecar:\n" << fds;
}

int64_t portOf(const std::string& base) { return std::stoll(base.substr(base.rfind(':') + 1)); }

// A node without a sync listener, with its console on `api`.
Config consoleNode(const std::string& dir, int64_t api, const b::Log& log) {
  Config c = testing::Plain(dir, "n", log);
  c.Listen = Off;
  c.API = api;
  return c;
}

// A library in `dir` with one decision on the decision embedder, whose
// sidecar the node's warm-up then starts.
void storeDecisionWithSidecar(const std::string& dir) {
  auto n = Node::Start(consoleNode(dir, Off, {}));
  ASSERT_TRUE(n) << n.error().Message();
  decisions::Spec s;
  s.ID = "spam";
  s.Type = "noul";
  s.Embedder = "bge-small";
  ASSERT_TRUE(decisions::Put(*(*n)->Repo(), s));
  ASSERT_TRUE((*n)->Stop());
}

TEST(Children, ANodeWithADecisionSidecarStartsAgainOnItsConsolePort) {
  EmbedDir embedding;
  const std::string dir = TempDir("node");
  ASSERT_NO_FATAL_FAILURE(storeDecisionWithSidecar(dir));
  int64_t port = 0;
  pid_t sidecar = -1;
  {
    sync::testing::Lines log;
    auto n = Node::Start(consoleNode(dir, Auto, log.Log()));
    ASSERT_TRUE(n) << n.error().Message();
    port = portOf((*n)->Addr());
    // The warm-up starts the decision sidecar while the console listens.
    ASSERT_TRUE(log.WaitFor("decisions: bge-small ready in ", std::chrono::seconds(120))) << log.All();
    const auto starts = embed::testing::jsonLines(embedding.dir + "/bin/starts.jsonl");
    ASSERT_EQ(starts.size(), 1u);
    sidecar = starts[0]["pid"].get<pid_t>();
    EXPECT_EQ(::kill(sidecar, 0), 0) << "running";
    ASSERT_TRUE((*n)->Stop());
  }
  EXPECT_EQ(::kill(sidecar, 0), -1) << "the sidecar outlived its node";
  auto again = Node::Start(consoleNode(dir, port, {}));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(portOf((*again)->Addr()), port);
  EXPECT_TRUE((*again)->Stop());
}

// True once every writer of the FIFO opened at `fd` has gone (within a
// minute): every process that held it has ended.
bool writersGone(int fd) {
  char buf[64];
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) < 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
  }
  return false;
}

TEST(Children, ASidecarThatIgnoresTermEndsWithWhatItStartedAtTheNodesStop) {
  // The server program ignores SIGTERM and leaves a grandchild that ignores
  // it too; both hold the FIFO's writing end.
  const std::string fifo = TempDir("witness") + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int witness = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(witness, 0);
  EmbedDir embedding("trap '' TERM; exec 3>'" + fifo + "'; sleep 600 & ");
  const std::string dir = TempDir("node");
  ASSERT_NO_FATAL_FAILURE(storeDecisionWithSidecar(dir));
  sync::testing::Lines log;
  auto n = Node::Start(consoleNode(dir, Off, log.Log()));
  ASSERT_TRUE(n) << n.error().Message();
  ASSERT_TRUE(log.WaitFor("decisions: bge-small ready in ", std::chrono::seconds(120))) << log.All();
  ASSERT_TRUE((*n)->Stop());
  EXPECT_TRUE(writersGone(witness)) << "the sidecar or its grandchild outlived the node";
  ::close(witness);
}

}  // namespace
}  // namespace quorl::node
