#include "cmd/brindlock/bridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "cmd/brindlock/app_test_util.h"
#include "engine/stream/stream.h"

extern char** environ;

namespace brindlock::shell {
namespace {

namespace b = quorl::base;
namespace stream = quorl::stream;
using namespace testing;
using namespace std::chrono_literals;

constexpr const char* kPassword = "correct horse battery";
constexpr const char* kOrigin = "chrome-extension://lbfhcmnoajdkgpiekfblnhcjmdaoegip/";
const std::string kNotRunning = R"({"error":"Brindlock is not running on this computer.","locked":true})";

std::string frame(std::string_view body) {
  uint32_t n = uint32_t(body.size());
  std::string out{char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
  return out + std::string(body);
}

std::vector<std::string> bodies(std::string_view bytes) {
  std::vector<std::string> out;
  while (bytes.size() >= 4) {
    uint32_t n = uint8_t(bytes[0]) | uint8_t(bytes[1]) << 8 | uint8_t(bytes[2]) << 16 | uint32_t(uint8_t(bytes[3])) << 24;
    if (bytes.size() < 4 + size_t(n)) break;
    out.emplace_back(bytes.substr(4, n));
    bytes.remove_prefix(4 + n);
  }
  if (!bytes.empty()) out.push_back("TRAILING " + std::string(bytes));
  return out;
}

std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, size_t(n));
  }
}

// The program as the browser runs it: the extension's origin as argument,
// `input` on its standard input, then the end of it.
struct Ran {
  int status = -1;
  std::string out, err;
};
Ran runHost(const std::string& input, const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    if (!env.contains(std::string(kv.substr(0, kv.find('='))))) envText.emplace_back(kv);
  }
  for (const auto& [k, v] : env)
    if (v) envText.push_back(k + "=" + *v);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::string prog = BRINDLOCK_PROGRAM, origin = kOrigin;
  char* argv[] = {prog.data(), origin.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  Ran r;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << prog;
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    return r;
  }
  std::thread feed([&] {
    (void)b::WriteAllFD(in[1], input);
    ::close(in[1]);
  });
  std::thread errs([&] { r.err = readAll(err[0]); });
  r.out = readAll(out[0]);
  feed.join();
  errs.join();
  ::close(out[0]);
  ::close(err[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

TEST(ShellBridge, HostModeWithoutTheApplication) {
  std::string config = ScratchDir();
  std::map<std::string, std::optional<std::string>> env{{"XDG_CONFIG_HOME", config}};

  Ran r = runHost(frame(R"({"type":"logins","url":"https://example.com/"})"), env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(bodies(r.out), std::vector<std::string>{kNotRunning});

  r = runHost("", env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");

  r = runHost(std::string{char(0x01), char(0x00), char(0x10), char(0x00)}, env);  // 1,048,577
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("host: a message of 1048577 bytes"), std::string::npos) << r.err;

  // Without a display the program it starts for a status or an unlock
  // cannot open its window and ends: the answer comes at once, not after
  // the ten seconds the host gives a program that is still starting.
  std::map<std::string, std::optional<std::string>> noDisplay = env;
  for (const char* k : {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}) noDisplay[k] = std::nullopt;
  for (const char* type : {"status", "unlock"}) {
    r = runHost(frame(b::Sprintf(R"({"type":"%s"})", type)), noDisplay);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(bodies(r.out), std::vector<std::string>{kNotRunning}) << type;
  }

  // No place for a data directory at all.
  r = runHost(frame(R"({"type":"status"})"), {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

// A headless application with an unlocked vault in memory and its bridge
// running, in the data directory under a scratch configuration folder.
class ShellBridgeApp : public ::testing::Test {
 protected:
  void SetUp() override {
    config = ScratchDir();
    hs = std::make_unique<Harness>(config + "/Brindlock");
    v = vault::New(std::make_shared<vault::MemoryBackend>(), "desk");
    ASSERT_TRUE(v->Create(kPassword));
    bank = save("Bank", "ann@example.co.uk", "pw-bank", "https://www.example.co.uk/");
    other = save("Other", "ann", "pw-other", "other.org");
    app().v = v;
    app().shared.store(v);
    app().screen = scrList;
  }
  vault::Entry save(std::string title, std::string user, std::string pass, std::string url) {
    vault::Entry e;
    e.Title = std::move(title);
    e.Username = std::move(user);
    e.Password = std::move(pass);
    e.URL = std::move(url);
    auto saved = v->Save(std::move(e));
    EXPECT_TRUE(saved);
    return saved ? *saved : vault::Entry{};
  }
  App& app() { return *hs->app; }

  std::string config;
  std::unique_ptr<Harness> hs;
  std::shared_ptr<vault::Vault> v;
  vault::Entry bank, other;
};

TEST_F(ShellBridgeApp, TheBrowserReachesTheUnlockedVault) {
  app().startBridge();
  ASSERT_TRUE(app().bridge);
  const std::string page = "https://accounts.example.co.uk/login";
  std::string in = frame(R"({"type":"status"})") +
                   frame(R"({"type":"logins","url":")" + page + R"("})") +
                   frame(R"({"type":"fill","url":")" + page + R"(","id":")" + bank.ID + R"("})") +
                   frame(R"({"type":"fill","url":")" + page + R"(","id":")" + other.ID + R"("})") +
                   frame(R"({"type":"logins","url":"https://other.org/"})");
  Ran r = runHost(in, {{"XDG_CONFIG_HOME", config}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(bodies(r.out), (std::vector<std::string>{
                               R"({"locked":false})",
                               R"({"locked":false,"logins":[{"id":")" + bank.ID +
                                   R"(","title":"Bank","username":"ann@example.co.uk"}]})",
                               R"({"locked":false,"username":"ann@example.co.uk","password":"pw-bank"})",
                               R"({"error":"that login is not for this site","locked":false})",
                               R"({"locked":false,"logins":[{"id":")" + other.ID +
                                   R"(","title":"Other","username":"ann"}]})",
                           }));

  // Locked: the browser learns only that.
  v->Lock();
  r = runHost(frame(R"({"type":"fill","url":")" + page + R"(","id":")" + bank.ID + R"("})"),
              {{"XDG_CONFIG_HOME", config}});
  EXPECT_EQ(bodies(r.out), std::vector<std::string>{R"({"locked":true})"});

  // The application has gone: bridge.json goes with it.
  app().bridge->Close();
  EXPECT_FALSE(std::filesystem::exists(config + "/Brindlock/bridge.json"));
  r = runHost(frame(R"({"type":"logins","url":")" + page + R"("})"), {{"XDG_CONFIG_HOME", config}});
  EXPECT_EQ(bodies(r.out), std::vector<std::string>{kNotRunning});
}

TEST_F(ShellBridgeApp, ATokenOneDigitOffIsRefused) {
  app().startBridge();
  ASSERT_TRUE(app().bridge);
  auto text = b::ReadFile(config + "/Brindlock/bridge.json");
  ASSERT_TRUE(text);
  size_t at = text->find("\"token\":\"") + 9;
  std::string token = text->substr(at, 64);
  token[63] = token[63] == 'f' ? 'e' : char(token[63] + 1);
  auto c = stream::DialTCP("127.0.0.1", app().bridge->Port(), 5s);
  ASSERT_TRUE(c);
  (void)(*c)->SetDeadline(stream::After(60s));
  std::string req = R"({"token":")" + token + R"(","request":{"type":"fill","url":"https://www.example.co.uk/","id":")" +
                    bank.ID + R"("}})";
  ASSERT_TRUE(stream::WriteAll(**c, frame(req)));
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = (*c)->Read({reinterpret_cast<uint8_t*>(buf), sizeof buf});
    if (!n) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(bodies(got), std::vector<std::string>{R"({"error":"not allowed","locked":false})"});
}

TEST_F(ShellBridgeApp, StartRegistersAndPublishes) {
  std::filesystem::create_directories(config + "/chromium");
  app().startBridge();
  ASSERT_TRUE(app().bridge);
  auto manifest = b::ReadFile(config + "/chromium/NativeMessagingHosts/com.orvantis.brindlock.json");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(*manifest, bridge::ManifestJSON(OwnExecutable()));
  EXPECT_TRUE(std::filesystem::exists(config + "/Brindlock/bridge.json"));
  // Shutting down closes the server and takes its file away.
  hs.reset();
  EXPECT_FALSE(std::filesystem::exists(config + "/Brindlock/bridge.json"));
}

TEST_F(ShellBridgeApp, StatusTable) {
  // The start-up probe's own answer lands first, not over a case's.
  ASSERT_TRUE(hs->FramesUntil([&] { return app().bioWhy != "not on this platform"; }));
  BridgeApp h(app());
  const std::string bio = config + "/Brindlock/biometric.bin";
  struct Case {
    const char* name;
    bool published, unlocked, helloReady, bioFile;
    bool locked, hello;
  };
  const Case cases[] = {
      {"no vault yet", false, false, false, false, true, false},
      {"unlocked", true, true, false, false, false, false},
      {"locked", true, false, false, false, true, false},
      {"sealed key but no probe answer", true, false, false, true, true, false},
      {"probe ready but no sealed key", true, false, true, false, true, false},
      {"probe ready and a sealed key", true, false, true, true, true, true},
  };
  for (const auto& c : cases) {
    app().shared.store(c.published ? v : nullptr);
    if (c.unlocked) ASSERT_TRUE(v->Unlock(kPassword));
    else v->Lock();
    app().helloReady = c.helloReady;
    if (c.bioFile) ASSERT_TRUE(b::WriteFileInPlace(bio, "sealed"));
    else std::filesystem::remove(bio);
    auto s = h.Status();
    EXPECT_EQ(s.locked, c.locked) << c.name;
    EXPECT_EQ(s.hello, c.hello) << c.name;
  }
}

TEST_F(ShellBridgeApp, LoginsInByteOrderOfTitle) {
  save("alpha", "a", "p", "https://example.co.uk");
  save("Zeta", "z", "p", "example.co.uk");
  auto deleted = save("Gone", "g", "p", "example.co.uk");
  deleted.Deleted = true;
  ASSERT_TRUE(v->Save(deleted));
  BridgeApp h(app());
  auto list = h.Logins("https://example.co.uk/");
  ASSERT_TRUE(list);
  std::vector<std::string> titles;
  for (const auto& l : *list) titles.push_back(l.Title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Bank", "Zeta", "alpha"}));

  v->Lock();
  EXPECT_TRUE(h.Logins("https://example.co.uk/")->empty()) << "a vault that locked in between";
  app().shared.store(nullptr);
  EXPECT_TRUE(h.Logins("https://example.co.uk/")->empty());
}

TEST_F(ShellBridgeApp, FillTable) {
  // An App of its own whose log is looked at (the harness's drops it).
  std::vector<std::string> lines;
  std::mutex mu;
  MemClipboard clip;
  Options o;
  o.dataDir = config + "/Brindlock";
  o.clipboard = &clip;
  o.log = [&](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  };
  App a([] {}, std::move(o));
  a.shared.store(v);
  BridgeApp h(a);
  auto deleted = save("Gone", "g", "p", "example.co.uk");
  deleted.Deleted = true;
  ASSERT_TRUE(v->Save(deleted));
  struct Case {
    const char* name;
    std::string id, page, want;
  };
  const Case cases[] = {
      {"its own site", bank.ID, "https://accounts.example.co.uk/login", "ann@example.co.uk pw-bank"},
      {"another site", other.ID, "https://accounts.example.co.uk/login", "ERR that login is not for this site"},
      {"a deleted login", deleted.ID, "https://example.co.uk/", "ERR that login is not for this site"},
      {"no such id", "0123", "https://example.co.uk/", "ERR that login is not for this site"},
      {"an http page for an https login", bank.ID, "http://www.example.co.uk/", "ERR that login is not for this site"},
  };
  for (const auto& c : cases) {
    auto got = h.Fill(c.id, c.page);
    EXPECT_EQ(got ? got->Username + " " + got->Password : "ERR " + got.error().Message(), c.want) << c.name;
  }
  EXPECT_EQ(lines, std::vector<std::string>{"bridge: filled a login on example.co.uk"});
  a.shared.store(nullptr);
  auto got = h.Fill(bank.ID, "https://example.co.uk/");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "the vault is not open");
  a.shutdown();
}

TEST_F(ShellBridgeApp, UnlockAndShowBringTheWindowForward) {
  std::atomic<int> raised{0};
  app().raise = [&] { ++raised; };
  BridgeApp h(app());
  h.Show();
  EXPECT_EQ(raised.load(), 1);
  EXPECT_TRUE(hs->h->WaitInvalidated(0ms)) << "a frame is asked for";

  // From another task, as the bridge calls it: the decision is the window
  // task's, at its next frame.
  std::thread([&] { EXPECT_TRUE(h.Unlock()); }).join();
  EXPECT_EQ(raised.load(), 2);
  app().screen = scrLocked;
  hs->Frame();
  EXPECT_EQ(app().screen, scrLocked);
  EXPECT_EQ(app().busy, "");
}

}  // namespace
}  // namespace brindlock::shell
