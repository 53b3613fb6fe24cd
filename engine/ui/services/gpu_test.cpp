// The GPU report from a made-up nvidia-smi (what it prints, how it fails,
// the 5 s cache on a test clock), the embedder report against the stand-in
// embedding server, and the test embedding.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <httplib.h>

#include "engine/base/env_test_util.h"
#include "engine/embed/standin/standin.h"
#include "engine/pyhost/pyhost.h"
#include "engine/ui/services/probes.h"
#include "engine/ui/ui_test_util.h"

namespace quorl::ui::testing {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;

// A folder holding a fake nvidia-smi: it appends its arguments to
// calls.log, prints out.txt and exits with the status in status.txt.
class FakeSmi {
 public:
  FakeSmi() {
    dir_ = repo::testing::TempDir("smi");
    fs::create_directories(dir_);
    const std::string script = dir_ + "/nvidia-smi";
    // The script finds its folder from $0, so it works from any current folder. The call is logged
    // before the sleep or the exit, so Calls also counts runs that hang or fail.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "d=$(dirname \"$0\")\n"
                          << "printf '%s\\n' \"$*\" >> \"$d/calls.log\"\n"
                          << "[ -f \"$d/sleep\" ] && exec sleep 60\n"
                          << "cat \"$d/out.txt\"\n"
                          << "exit $(cat \"$d/status.txt\" 2>/dev/null || echo 0)\n";
    ::chmod(script.c_str(), 0755);
    Print("");
  }
  // The probe setup belongs to the whole process; left in place, it would make later tests look
  // for the tool in this folder.
  ~FakeSmi() { SetGPUProbe(DefaultGPUProbe()); }

  // Both files are overwritten, so a failing status from an earlier call does not linger: a plain
  // Print after one with status 9 succeeds again.
  void Print(const std::string& out, int status = 0) {
    std::ofstream(dir_ + "/out.txt") << out;
    std::ofstream(dir_ + "/status.txt") << status;
  }
  // The script looks only at whether the file exists, and nothing here removes it, so the fake
  // hangs from this call on.
  void Hang() { std::ofstream(dir_ + "/sleep") << "1"; }
  // The tool looked for in this folder only, on the given clock.
  void Use(std::function<base::SteadyTime()> clock = {}) {
    GPUProbeSetup s;
    s.searchPath = dir_;
    s.clock = std::move(clock);
    // SetGPUProbe also drops the cached report, so each Use makes the next GPUInfo run the script
    // again.
    SetGPUProbe(std::move(s));
  }
  // One entry for each run, with the arguments joined by spaces. A log that does not exist yet
  // gives an empty list.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/calls.log");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

TEST(GPUReport, FromWhatTheToolPrints) {
  // "[N/A]" cannot be read and the utilisation is a real 0; both become 0, so t4 expects neither
  // memUsedMB nor utilPct.
  const std::string na = "Tesla T4, 535.104.05, 15360, [N/A], 0, 41, 27.5\n";
  struct Case {
    std::string name, out;
    int status;
    json::Value want;
  };
  const json::Value t4 = {{"name", "Tesla T4"}, {"vendor", "NVIDIA"}, {"driver", "535.104.05"},
                          {"memTotalMB", 15360}, {"tempC", 41},        {"powerW", 27.5},
                          {"hasStats", true}};
  // Expected when no line is usable, when nothing is printed, and when a full line is followed by
  // exit status 9, since a failed run is not parsed.
  const json::Value none = {{"present", false}, {"gpus", json::Value::array()}};
  const std::vector<Case> cases = {
      {"figures that are not numbers are left out", na, 0, {{"present", true}, {"via", "nvidia-smi"}, {"gpus", {t4}}}},
      {"a six-field line is skipped, the others kept in order",
       "A100, 550.1, 81920, 1024, 12, 35\n" + na + "  H100 , 550.2 ,81559,40960,97,66,310.25  \n", 0,
       {{"present", true},
        {"via", "nvidia-smi"},
        {"gpus",
         {t4,
          {{"name", "H100"}, {"vendor", "NVIDIA"}, {"driver", "550.2"}, {"memTotalMB", 81559},
           {"memUsedMB", 40960}, {"utilPct", 97}, {"tempC", 66}, {"powerW", 310.25}, {"hasStats", true}}}}}},
      {"only six fields", "A100, 550.1, 81920, 1024, 12, 35\n", 0, none},
      {"nothing printed", "", 0, none},
      {"a failing tool", na, 9, none},
  };
  FakeSmi smi;
  for (const auto& c : cases) {
    smi.Print(c.out, c.status);
    // Without this reset the second case would be answered with the first one's report, which is
    // less than 5 s old.
    smi.Use();
    EXPECT_EQ(GPUJSON(*GPUInfo()), c.want) << c.name;
  }
  // Exactly the query and the format, nothing else.
  ASSERT_FALSE(smi.Calls().empty());
  EXPECT_EQ(smi.Calls().front(),
            "--query-gpu=name,driver_version,memory.total,memory.used,utilization.gpu,temperature.gpu,power.draw "
            "--format=csv,noheader,nounits");
}

TEST(GPUReport, NoToolAndAHangingTool) {
  FakeSmi smi;
  GPUProbeSetup nowhere;
  // This folder is not created, so the search has to pass over a path entry that does not exist.
  nowhere.searchPath = smi.Dir() + "/empty";
  SetGPUProbe(nowhere);
  EXPECT_EQ(GPUJSON(*GPUInfo()), (json::Value{{"present", false}, {"gpus", json::Value::array()}}));

  // The fixed folders come after the search path.
  GPUProbeSetup fixed = nowhere;
  // The first fixed folder has no tool, so a hit shows that the search goes on to the second.
  fixed.dirs = {smi.Dir() + "/empty", smi.Dir()};
  smi.Print("T4, 1, 2, 3, 4, 5, 6\n");
  SetGPUProbe(fixed);
  EXPECT_TRUE(GPUInfo()->Present);
  EXPECT_EQ(FindTool("nvidia-smi").value_or(""), smi.Dir() + "/nvidia-smi");

  // A tool that sleeps is killed (with what it started) after 3 s.
  smi.Hang();
  smi.Use();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(GPUInfo()->Present);
  // The bound lies well above the 3 s limit and well below the 60 s sleep: a slow machine passes,
  // but waiting for the script to end would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // Runs the tool call directly with a short limit, because gpuNvidia drops the error text that is
  // checked here.
  auto run = pyhost::RunTool(std::chrono::milliseconds(200), "/bin/sh", {"-c", "sleep 60"});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Message(), "/bin/sh did not finish within 200ms");
}

TEST(GPUReport, IsKeptForFiveSeconds) {
  FakeSmi smi;
  smi.Print("T4, 1, 2, 3, 4, 5, 6\n");
  // The lambda holds its own share of the clock, because the stored setup keeps calling it until
  // smi is destroyed, which happens after this variable is gone.
  auto now = std::make_shared<base::SteadyTime>(std::chrono::steady_clock::now());
  smi.Use([now] { return *now; });
  auto first = GPUInfo();
  *now += std::chrono::milliseconds(4900);
  // Compares pointers, not contents: at 4.9 s the very same report object must come back.
  EXPECT_EQ(GPUInfo(), first);
  EXPECT_EQ(smi.Calls().size(), 1u);
  *now += std::chrono::milliseconds(100);
  // The clock is now exactly 5 s on, and the age test is a strict less-than, so the tool runs
  // again. first keeps the old report alive, so the new one cannot have its address.
  EXPECT_NE(GPUInfo(), first);
  EXPECT_EQ(smi.Calls().size(), 2u);
  // No device found is kept as well.
  smi.Print("");
  *now += std::chrono::seconds(5);
  EXPECT_FALSE(GPUInfo()->Present);
  *now += std::chrono::seconds(1);
  EXPECT_FALSE(GPUInfo()->Present);
  // The third run found no device; the call one second later was answered from that cached empty
  // report.
  EXPECT_EQ(smi.Calls().size(), 3u);
}

// ------------------------------------------------------------ embedder

struct StandInEmbedder {
  // Declared before the environment settings, so it is destroyed after them and outlives the
  // address that points to it.
  embed::standin::StandIn server;
  // Optional because the address is known only after Start has returned a port.
  std::optional<ScopedEnv> url, model;
  explicit StandInEmbedder(embed::standin::Behaviour b, const std::string& suffix = "")
      : server(std::move(b)) {
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    const int port = server.Start("127.0.0.1", 0);
    EXPECT_GT(port, 0);
    url.emplace("QUORL_EMBEDDER", ("http://127.0.0.1:" + std::to_string(port) + suffix).c_str());
    model.emplace("QUORL_EMBED_MODEL", nullptr);
  }
};

TEST(EmbedderReport, ExternalServerVersionAndLoadedModels) {
  embed::standin::Behaviour b;
  b.version = "0.12.6";
  // The first model has 3 and 1 times 1048576 bytes, which must show as 3, 1 and 33 percent. The
  // second has size 0 and reaches the branch that avoids the division.
  b.psModels = R"([{"name": "nomic-embed-text:latest", "size": 3145728, "size_vram": 1048576,
                    "expires_at": "2026-12-18T02:00:00Z",
                    "details": {"family": "nomic-bert", "parameter_size": "137M", "quantization_level": "F16"}},
                   {"name": "empty", "size": 0, "size_vram": 0, "details": {}}])";
  // The report keeps both slashes in url, because only the base of the requests is trimmed.
  StandInEmbedder e(b, "//");
  const json::Value r = EmbedderJSON(EmbedderInfo());
  EXPECT_EQ(r, (json::Value{{"configured", true},
                            {"builtin", false},
                            {"url", "http://127.0.0.1:" + std::to_string(e.server.Port()) + "//"},
                            {"model", "nomic-embed-text"},
                            {"reachable", true},
                            {"version", "0.12.6"},
                            {"loaded",
                             {{{"name", "nomic-embed-text:latest"},
                               {"sizeMB", 3},
                               {"vramMB", 1},
                               {"gpuPct", 33},
                               {"family", "nomic-bert"},
                               {"params", "137M"},
                               {"quant", "F16"},
                               {"expiresAt", "2026-12-18T02:00:00Z"}},
                              {{"name", "empty"}, {"sizeMB", 0}, {"vramMB", 0}, {"gpuPct", 0}}}}}));
  // Each asked once, the trailing slashes gone.
  EXPECT_EQ(e.server.Paths(), (std::vector<std::string>{"/api/version", "/api/ps"}));
}

TEST(EmbedderReport, UnreachableUnreadableAndNone) {
  {
    // Nothing listens on this port, so the version request fails and the report ends before
    // Reachable is set.
    ScopedEnv url("QUORL_EMBEDDER", ("http://127.0.0.1:" + std::to_string(closedPort())).c_str());
    const EmbedderReport r = EmbedderInfo();
    EXPECT_TRUE(r.Configured);
    EXPECT_FALSE(r.Reachable);
    EXPECT_FALSE(r.Error.empty());
    EXPECT_TRUE(r.Loaded.empty());
  }
  {
    // Replies that are not the JSON asked for: reachable, no version, no models.
    embed::standin::Behaviour b;
    // Only the model list is spoilt. The version request still succeeds, so a version is expected
    // below.
    b.psModels = "";
    StandInEmbedder e(b);
    // Made after e, so it overrides the model setting from e's constructor; it also goes first at
    // the end of the block.
    ScopedEnv model("QUORL_EMBED_MODEL", "my-model");
    const EmbedderReport r = EmbedderInfo();
    EXPECT_TRUE(r.Reachable);
    EXPECT_EQ(r.Version, "0.0.0-standin");
    EXPECT_EQ(r.Model, "my-model");
    EXPECT_TRUE(r.Error.empty());
    EXPECT_TRUE(r.Loaded.empty());
  }
  {
    // A model list nested 200,000 deep is not read at all.
    httplib::Server srv;
    srv.Get("/api/version", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"version":"1.0"})", "application/json");
    });
    // About 400,000 characters stay far below the 4 MiB body limit, so it is the depth and not the
    // size that is tested.
    const std::string deep =
        R"({"models":[{"name":"deep","details":)" + std::string(200000, '[') + std::string(200000, ']') + "}]}";
    srv.Get("/api/ps", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(deep, "application/json");
    });
    // Binding before the thread starts makes the port known here. The wait for is_running keeps
    // the request and the later stop from coming before the server listens.
    const int port = srv.bind_to_any_port("127.0.0.1");
    std::thread t([&] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::yield();
    ScopedEnv url("QUORL_EMBEDDER", ("http://127.0.0.1:" + std::to_string(port)).c_str());
    const EmbedderReport r = EmbedderInfo();
    // stop makes listen_after_bind return; without it join would wait forever, and destroying an
    // unjoined std::thread ends the process.
    srv.stop();
    t.join();
    EXPECT_TRUE(r.Reachable);
    EXPECT_EQ(r.Version, "1.0");
    EXPECT_TRUE(r.Loaded.empty());
  }
  {
    ScopedEnv url("QUORL_EMBEDDER", nullptr);
    // Keeps an embedder installed on the test machine out of the result.
    ScopedEnv dir("QUORL_EMBED_DIR", repo::testing::TempDir("noembed").c_str());
    EXPECT_EQ(EmbedderJSON(EmbedderInfo()), (json::Value{{"configured", false},
                                                         {"builtin", false},
                                                         {"reachable", false},
                                                         {"loaded", json::Value::array()}}));
    const json::Value t = TestEmbed("hello");
    EXPECT_EQ(t["text"], "hello");
    EXPECT_TRUE(t["error"].get<std::string>().starts_with("no embedder on this node")) << t;
    EXPECT_FALSE(t.contains("head"));
  }
}

TEST(EmbedderReport, TestEmbedding) {
  const std::string sentence = "the quick brown fox jumps over the lazy dog";
  {
    StandInEmbedder e(embed::standin::Behaviour{});
    const json::Value t = TestEmbed(" \t ");
    EXPECT_EQ(t["text"], sentence);
    EXPECT_EQ(t["model"], "nomic-embed-text");
    EXPECT_EQ(t["dims"], 384);
    // The expected vector is worked out from the sentence, so matching figures show that the
    // default text was really embedded.
    const auto v = embed::standin::VectorFor(sentence, 384);
    EXPECT_EQ(t["head"], b::Sprintf("%.4f, %.4f, %.4f, %.4f", v[0], v[1], v[2], v[3]));
    EXPECT_TRUE(t["ms"].is_number_integer());
    EXPECT_FALSE(t.contains("error"));
    // Text that is not blank goes as it is, untrimmed.
    EXPECT_EQ(TestEmbed(" x ")["text"], " x ");
    // The reply could show the right text while another was sent, so the body the server received
    // is checked too.
    EXPECT_EQ(json::Value::parse(e.server.Bodies("/api/embed").back())["input"], " x ");
  }
  embed::standin::Behaviour three;
  // Three components are fewer than the four that head can show, so the loop has to stop at the
  // vector's end.
  three.dims = 3;
  StandInEmbedder e(three);
  const auto v = embed::standin::VectorFor("a b", 3);
  EXPECT_EQ(TestEmbed("a b")["head"], b::Sprintf("%.4f, %.4f, %.4f", v[0], v[1], v[2]));
}

}  // namespace
}  // namespace quorl::ui::testing
