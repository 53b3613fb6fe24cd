// The embedders against the stand-in server: sidecar starts, reuse, waits,
// refusals of the port, the node and decision embedders' requests and
// answers, and the status report.
#include <httplib.h>

#include <signal.h>

#include <cerrno>
#include <future>

#include "engine/embed/embed_test_util.h"

namespace {

namespace e = quorl::embed;
using e::testing::EmbedFixture;
using e::testing::eventually;
using e::testing::json;
using e::testing::ScopedEnv;

// The two sidecars side by side: what tells them apart in a start.
struct SidecarCase {
  const char* name;
  std::function<quorl::base::Result<std::string>()> ensure;
  int portOffset;
  const char* log;
  std::vector<std::string> args;  // after the program, with PORT and MODEL to fill
  const char* late;               // the message's opening words
  const char* notInstalled;
};

std::vector<SidecarCase> sidecarCases() {
  return {
      {"node", e::EnsureEmbedServer, 0, "embed.log",
       {"-m", "MODEL", "--embedding", "--pooling", "mean", "--host", "127.0.0.1", "--port", "PORT", "-c", "2048", "-b",
        "2048", "-ub", "2048", "-t", "3", "--no-webui"},
       "the built-in embedder did not answer on ", "nomic-embed-text-v1.5.Q8_0.gguf"},
      {"decision", e::ensureBge, 1, "embed-bge.log",
       {"-m", "MODEL", "--embedding", "--pooling", "cls", "-ngl", "0", "--device", "none", "--host", "127.0.0.1",
        "--port", "PORT", "-c", "1024", "-b", "512", "-ub", "512", "-t", "3", "-np", "2", "--no-webui"},
       "the decision embedder did not answer on ", "bge-small-en-v1.5-q8_0.gguf"},
  };
}

using Sidecars = EmbedFixture;

TEST_F(Sidecars, StartOnceWithTheirArgumentsEnvironmentAndLog) {
  for (const auto& c : sidecarCases()) {
    SCOPED_TRACE(c.name);
    auto base = c.ensure();
    ASSERT_TRUE(base) << base.error().Message();
    EXPECT_EQ(*base, url(c.portOffset));
    ASSERT_EQ(starts().size(), 1u);
    const json s = starts().back();
    std::vector<std::string> want{bin() + "/llama-server"};
    for (std::string a : c.args) {
      if (a == "PORT") a = std::to_string(port_ + c.portOffset);
      if (a == "MODEL") a = (dir_ / (c.portOffset ? "bge-small-en-v1.5-q8_0.gguf" : "nomic-embed-text-v1.5.Q8_0.gguf")).string();
      want.push_back(a);
    }
    EXPECT_EQ(s["argv"].get<std::vector<std::string>>(), want);
    EXPECT_EQ(s["cwd"], bin());
    EXPECT_EQ(s["LD_LIBRARY_PATH"], bin() + ":/opt/old");
    EXPECT_EQ(s["DYLD_LIBRARY_PATH"], bin() + ":");
    EXPECT_EQ(s["keyed"], true);

    // A healthy child of ours is reused.
    auto again = c.ensure();
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(starts().size(), 1u);

    auto log = quorl::base::ReadFile((dir_ / c.log).string());
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("stand-in: starting"), std::string::npos);
    e::resetForTests();
    std::filesystem::remove(dir_ / "bin" / "starts.jsonl");
  }
}

TEST_F(Sidecars, ASecondCallerWaitsForTheLoadingChild) {
  behave({{"loading", true}});
  auto first = std::async(std::launch::async, [] { return e::EnsureEmbedServer(); });
  ASSERT_TRUE(eventually([&] { return starts().size() == 1; }));
  auto second = std::async(std::launch::async, [] { return e::EnsureEmbedServer(); });
  release();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(Sidecars, AChildThatExitsWhileLoadingIsReportedWithItsLog) {
  behave({{"exitWhileLoading", true}});
  for (const auto& c : sidecarCases()) {
    SCOPED_TRACE(c.name);
    auto base = c.ensure();
    ASSERT_FALSE(base);
    EXPECT_EQ(base.error().Message(),
              std::string(c.late) + url(c.portOffset) + " within 60 s (see " + (dir_ / c.log).string() + ")");
    auto log = quorl::base::ReadFile((dir_ / c.log).string());
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("stand-in: failed to load the model"), std::string::npos);
  }
  // An exited child is replaced by a new one at the next call.
  const size_t before = starts().size();
  EXPECT_FALSE(e::EnsureEmbedServer());
  EXPECT_EQ(starts().size(), before + 1);
}

TEST_F(Sidecars, APortHeldByAnotherProgramStartsNothing) {
  struct Case {
    const char* name;
    int offset;
    std::function<quorl::base::Result<std::string>()> ensure;
    std::string want;
  };
  const Case cases[] = {
      {"node", 0, e::EnsureEmbedServer,
       "port " + std::to_string(port_) + " is taken by something that is not an embedding server; set QUORL_EMBED_PORT"},
      {"decision", 1, e::ensureBge,
       "port " + std::to_string(port_ + 1) +
           " (the decision embedder's: QUORL_EMBED_PORT + 1) is taken by something that is not an embedding server"},
  };
  for (const auto& c : cases) {
    // A listener that never answers.
    const int fd = e::testing::listenOn(port_ + c.offset);
    ASSERT_GE(fd, 0);
    auto base = c.ensure();
    ::close(fd);
    ASSERT_FALSE(base) << c.name;
    EXPECT_EQ(base.error().Message(), c.want) << c.name;
  }
  EXPECT_TRUE(starts().empty());
}

TEST_F(Sidecars, AnEmbeddingServerThisNodeDidNotStartGetsNoText) {
  struct Case {
    const char* name;
    std::string key;  // the foreign server's own key; empty: it takes any request
  };
  const Case cases[] = {{"open server", ""}, {"server with a key of its own", "its-own-key"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e::standin::Behaviour b;
    b.apiKey = c.key;
    b.modelPath = (dir_ / "nomic-embed-text-v1.5.Q8_0.gguf").string();  // even with our model's path
    e::standin::StandIn foreign(b);
    ASSERT_EQ(foreign.Start("127.0.0.1", port_), port_);

    auto base = e::EnsureEmbedServer();
    ASSERT_FALSE(base);
    EXPECT_EQ(base.error().Message(), "port " + std::to_string(port_) +
                                          " is taken by an embedding server that this node did not start; set "
                                          "QUORL_EMBED_PORT");
    auto v = e::EmbedText("the vault's secret note");
    EXPECT_FALSE(v);
    EXPECT_FALSE(e::EmbedStatus().Running);
    EXPECT_TRUE(foreign.Bodies("/v1/embeddings").empty());
    EXPECT_TRUE(starts().empty());
  }
}

// Run only as a helper process by the test below: starts a sidecar in the
// embedding directory it is given and exits normally.
TEST(SidecarHelper, DISABLED_StartAndExit) {
  if (!std::getenv("EMBED_TEST_HELPER")) GTEST_SKIP() << "runs only as a helper process";
  auto base = e::EnsureEmbedServer();
  ASSERT_TRUE(base) << base.error().Message();
}

bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // An orphan nobody has reaped yet has ended all the same.
  auto stat = quorl::base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && stat->compare(close + 2, 1, "Z") == 0;
}

TEST_F(Sidecars, EndWithTheProcessThatStartedThem) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto run = e::runCapture(self,
                           {self, "--gtest_filter=SidecarHelper.DISABLED_StartAndExit",
                            "--gtest_also_run_disabled_tests"},
                           "", e::environWith({"EMBED_TEST_HELPER=1"}), std::chrono::seconds(120));
  ASSERT_FALSE(run.failed) << run.failed.Message() << "\n" << run.output;
  ASSERT_EQ(starts().size(), 1u);
  const pid_t child = starts()[0]["pid"].get<pid_t>();
  EXPECT_TRUE(eventually([&] { return gone(child); })) << "sidecar " << child << " outlived its parent";
  // Its port is let go with it.
  EXPECT_TRUE(eventually([&] {
    const int fd = e::testing::listenOn(port_);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }));
}

TEST_F(Sidecars, AProgramThatCannotRunFailsTheStart) {
  const auto program = dir_ / "bin" / "llama-server";
  std::filesystem::remove(program);
  writeFile(program, "not a program");
  std::filesystem::permissions(program, std::filesystem::perms(0644));
  auto base = e::EnsureEmbedServer();
  ASSERT_FALSE(base);
  EXPECT_EQ(base.error().Message(),
            "starting " + program.string() + ": fork/exec " + program.string() + ": permission denied");
  const auto* sys = quorl::base::As<quorl::base::SysErrno>(base.error());
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->code, EACCES);
}

TEST_F(Sidecars, NothingInstalled) {
  std::filesystem::remove(dir_ / "bin" / "llama-server");
  EXPECT_EQ(e::EnsureEmbedServer().error().Message(),
            "the built-in embedder is not installed — run `orvantis embed install` (fetches llama.cpp b10830 and "
            "nomic-embed-text-v1.5.Q8_0.gguf, ~160 MB), or set QUORL_EMBEDDER");
  EXPECT_EQ(e::ensureBge().error().Message(),
            "the decision embedder (bge-small) is not installed — run `orvantis embed install`");
  EXPECT_EQ(e::EmbedText("x").error().Message(),
            "no embedder on this node — run `orvantis embed install` (the built-in one), set QUORL_EMBEDDER (an "
            "ollama-style /api/embed server), or pass $similar an explicit vector");
  const e::EmbedReport r = e::EmbedStatus();
  EXPECT_FALSE(r.Installed);
  EXPECT_FALSE(r.BgeInstalled);
  EXPECT_FALSE(r.Running);
  EXPECT_TRUE(r.Devices.empty());
  EXPECT_EQ(r.Problem, "");
  EXPECT_EQ(r.Directory, dir_.string());
}

// ------------------------------------------------------------ node embedder

using NodeEmbedder = EmbedFixture;

TEST_F(NodeEmbedder, SidecarVectorForTheFirst6000Bytes) {
  std::string text;
  while (text.size() < 7000) text += "word" + std::to_string(text.size()) + " ";
  auto v = e::EmbedText(text);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, e::standin::VectorFor(text.substr(0, 6000), 384));
  EXPECT_EQ(requests(), (std::vector<std::vector<size_t>>{{6000}}));
}

TEST_F(NodeEmbedder, ExternalServerGetsTheRequestBody) {
  e::standin::StandIn server({});
  const int port = server.Start("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  ScopedEnv ext("QUORL_EMBEDDER", ("http://127.0.0.1:" + std::to_string(port)).c_str());
  std::string text(5998, 'a');
  text += "\xE2\x82\xAC tail";  // the cut at 6000 splits the euro sign

  auto v = e::EmbedText(text);
  ASSERT_TRUE(v) << v.error().Message();
  const auto bodies = server.Bodies("/api/embed");
  ASSERT_EQ(bodies.size(), 1u);
  const json got = json::parse(bodies[0]);
  EXPECT_EQ(got, (json{{"model", "nomic-embed-text"},
                       {"input", std::string(5998, 'a') + "\xEF\xBF\xBD"},
                       {"keep_alive", "2h"}}));
  EXPECT_EQ(*v, e::standin::VectorFor(got["input"], 384));
  EXPECT_TRUE(starts().empty());  // no sidecar with an external server

  ScopedEnv model("QUORL_EMBED_MODEL", "mxbai");
  ASSERT_TRUE(e::EmbedText("x"));
  EXPECT_EQ(json::parse(server.Bodies("/api/embed").back())["model"], "mxbai");
}

TEST_F(NodeEmbedder, ExternalServerFailures) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want;
  };
  const Case cases[] = {
      {"error text", R"({"error":"model \"x\" not found"})", R"(embedder: model "x" not found)"},
      {"no vector", R"({"embeddings":[]})", "embedder returned no vector"},
      {"empty first vector", R"({"embeddings":[[]]})", "embedder returned no vector"},
      {"not JSON", "<html>", "embedder reply unreadable: "},
      {"nested 200,000 deep", R"({"embeddings":)" + std::string(200000, '[') + std::string(200000, ']') + "}",
       "embedder reply unreadable: invalid JSON (json: nested deeper than 1000 levels)"},
  };
  for (const auto& c : cases) {
    httplib::Server srv;
    srv.Post("/api/embed", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(c.reply, "application/json");
    });
    const int port = srv.bind_to_any_port("127.0.0.1");
    std::thread t([&] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::yield();
    ScopedEnv ext("QUORL_EMBEDDER", ("http://127.0.0.1:" + std::to_string(port)).c_str());
    auto v = e::EmbedText("hello");
    srv.stop();
    t.join();
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().Message().substr(0, c.want.size()), c.want) << c.name;
  }
  ScopedEnv ext("QUORL_EMBEDDER", ("http://127.0.0.1:" + std::to_string(port_)).c_str());
  auto v = e::EmbedText("nobody listens");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message().rfind("embedder: POST http://127.0.0.1:", 0), 0u) << v.error().Message();
}

// ------------------------------------------------------------ status

using Status = EmbedFixture;

TEST_F(Status, ReportsTheOwnSidecarAndNeverStartsOne) {
  e::EmbedReport r = e::EmbedStatus();
  EXPECT_TRUE(r.Installed);
  EXPECT_TRUE(r.BgeInstalled);
  EXPECT_FALSE(r.Running);
  EXPECT_EQ(r.BaseURL, "");
  EXPECT_DOUBLE_EQ(r.ModelMB, 3.0);
  EXPECT_EQ(r.Devices, (std::vector<std::string>{"CPU: stand-in processor (1024 MiB, 1024 MiB free)",
                                                 "Vulkan0: stand-in card (0 MiB)"}));
  EXPECT_EQ(r.Problem, "");
  EXPECT_TRUE(starts().empty());

  auto node = e::EnsureEmbedServer();
  ASSERT_TRUE(node) << node.error().Message();
  r = e::EmbedStatus();
  EXPECT_TRUE(r.Running);
  EXPECT_EQ(r.BaseURL, url());
  EXPECT_EQ(r.ServerBuild, "b0-standin");
  EXPECT_EQ(r.ModelFile, "nomic-embed-text-v1.5.Q8_0.gguf");
  EXPECT_FALSE(r.BgeRunning);
  auto bge = e::ensureBge();
  ASSERT_TRUE(bge) << bge.error().Message();
  EXPECT_TRUE(e::EmbedStatus().BgeRunning);
}

TEST_F(Status, DeviceListingProblems) {
  struct Case {
    const char* mode;
    std::vector<std::string> devices;
    std::string problem;
  };
  const Case cases[] = {
      {"none", {}, ""},
      {"libgomp",
       {},
       "llama-server cannot load: libgomp.so.1 is missing from this system — install it (apt install libgomp1), or "
       "drop the file beside the server in " +
           bin() + " (its RUNPATH is $ORIGIN)"},
  };
  for (const auto& c : cases) {
    e::resetForTests();
    behave({{"devices", c.mode}});
    const e::EmbedReport r = e::EmbedStatus();
    EXPECT_EQ(r.Devices, c.devices) << c.mode;
    EXPECT_EQ(r.Problem, c.problem) << c.mode;
  }
}

// ------------------------------------------------------------ decision embedder

using DecisionEmbedder = EmbedFixture;

TEST_F(DecisionEmbedder, BatchesOf64InInputOrder) {
  std::vector<std::string> texts;
  for (int i = 0; i < 130; ++i) texts.push_back("text number " + std::to_string(i) + " about " + std::to_string(i * 7));
  texts[5] = "";
  texts[6] = " \t\n";
  auto vecs = e::EmbedBgeSmall(texts);
  ASSERT_TRUE(vecs) << vecs.error().Message();
  ASSERT_EQ(requests().size(), 3u);
  EXPECT_EQ(requests()[0].size(), 64u);
  EXPECT_EQ(requests()[2].size(), 2u);
  EXPECT_EQ(requests()[0][5], 1u);  // a blank text goes as " "
  EXPECT_EQ(requests()[0][6], 1u);
  ASSERT_EQ(vecs->size(), 130u);
  for (size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ((*vecs)[i], e::testing::singlePrecision(i == 5 || i == 6 ? " " : texts[i])) << i;
}

TEST_F(DecisionEmbedder, AnEmptyListStartsTheSidecarAndSendsNothing) {
  auto vecs = e::EmbedBgeSmall({});
  ASSERT_TRUE(vecs) << vecs.error().Message();
  EXPECT_TRUE(vecs->empty());
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_TRUE(requests().empty());
}

TEST_F(DecisionEmbedder, LongTextsAreCutThenHalvedUntilAccepted) {
  behave({{"maxInputBytes", 50}});
  std::string longText;
  while (longText.size() < 5000) longText += "lorem ipsum dolor ";
  auto vecs = e::EmbedBgeSmall({"short text", longText});
  ASSERT_TRUE(vecs) << vecs.error().Message();
  EXPECT_EQ(requests(), (std::vector<std::vector<size_t>>{
                            {10, 1500}, {10}, {1500}, {750}, {375}, {187}, {93}, {46}}));
  ASSERT_EQ(vecs->size(), 2u);
  EXPECT_EQ((*vecs)[0], e::testing::singlePrecision("short text"));
  EXPECT_EQ((*vecs)[1], e::testing::singlePrecision(longText.substr(0, 46)));
}

TEST_F(DecisionEmbedder, ATextRefusedBelow64BytesFailsTheCall) {
  behave({{"maxInputBytes", 10}});
  auto vecs = e::EmbedBgeSmall({"fine", "a text of more than ten bytes"});
  ASSERT_FALSE(vecs);
  EXPECT_EQ(vecs.error().Message(), "decision embedder: the request exceeds the available context size, try increasing it");
  EXPECT_EQ(requests(), (std::vector<std::vector<size_t>>{{4, 29}, {4}, {29}}));
}

TEST_F(DecisionEmbedder, AnswersAreValidated) {
  struct Case {
    const char* name;
    e::standin::Behaviour b;
    size_t inputs;
    std::string want;  // empty: success in input order
  };
  auto with = [](auto set) {
    e::standin::Behaviour b;
    set(b);
    return b;
  };
  const Case cases[] = {
      {"one vector short", with([](auto& b) { b.dropLast = true; }), 64,
       "decision embedder returned 63 vectors for 64 inputs"},
      {"a vector of 383", with([](auto& b) { b.shortFirst = true; }), 3,
       "decision embedder: a vector at index 0 of length 383"},
      {"reversed order", with([](auto& b) { b.reverse = true; }), 5, ""},
      {"wrong dimensions", with([](auto& b) { b.dims = 768; }), 2,
       "decision embedder: a vector at index 0 of length 768"},
  };
  for (const auto& c : cases) {
    e::standin::StandIn server(c.b);
    const int port = server.Start("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    std::vector<std::string> texts;
    for (size_t i = 0; i < c.inputs; ++i) texts.push_back("input " + std::to_string(i));
    auto vecs = e::bgePost({}, "http://127.0.0.1:" + std::to_string(port), texts);
    if (!c.want.empty()) {
      ASSERT_FALSE(vecs) << c.name;
      EXPECT_EQ(vecs.error().Message(), c.want) << c.name;
      continue;
    }
    ASSERT_TRUE(vecs) << c.name << ": " << vecs.error().Message();
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((*vecs)[i], e::testing::singlePrecision(texts[i])) << c.name;
  }
}

TEST_F(DecisionEmbedder, BrokenAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string reply;
    std::string want;
  };
  const Case cases[] = {
      {"error message", 500, R"({"error":{"message":"Loading model"}})", "decision embedder: Loading model"},
      {"not JSON", 502, "Bad Gateway", "decision embedder reply unreadable (HTTP 502): "},
      {"nested 200,000 deep", 200, R"({"data":)" + std::string(200000, '[') + std::string(200000, ']') + "}",
       "decision embedder reply unreadable (HTTP 200): invalid JSON: json: nested deeper than 1000 levels"},
      {"repeated index", 200,
       R"({"data":[{"index":0,"embedding":)" + e::VectorJSON(e::Vector(384, 0.5)) + R"(},{"index":0,"embedding":)" +
           e::VectorJSON(e::Vector(384, 0.5)) + "}]}",
       "decision embedder: a vector at index 0 of length 384"},
      {"index out of range", 200,
       R"({"data":[{"index":1,"embedding":)" + e::VectorJSON(e::Vector(384, 0.5)) + R"(},{"index":2,"embedding":)" +
           e::VectorJSON(e::Vector(384, 0.5)) + "}]}",
       "decision embedder: a vector at index 2 of length 384"},
  };
  for (const auto& c : cases) {
    httplib::Server srv;
    srv.Post("/v1/embeddings", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.reply, "application/json");
    });
    const int port = srv.bind_to_any_port("127.0.0.1");
    std::thread t([&] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::yield();
    auto vecs = e::bgePost({}, "http://127.0.0.1:" + std::to_string(port), {"a", "b"});
    srv.stop();
    t.join();
    ASSERT_FALSE(vecs) << c.name;
    EXPECT_EQ(vecs.error().Message().substr(0, c.want.size()), c.want) << c.name;
  }
}

}  // namespace
