// The browser runtime installs whole and verified from a made-up release
// served on 127.0.0.1, or refuses and leaves nothing counted as installed;
// the install record and the host environment read as complete only when
// they are; the folders follow the environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>
#include <httplib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "engine/base/base.h"
#include "engine/base/env_test_util.h"
#include "engine/json/json.h"
#include "engine/lake/duck.h"
#include "engine/pyrt/internal.h"
#include "engine/pyrt/pyrt.h"

namespace {

namespace b = quorl::base;
namespace p = quorl::pyrt;
namespace pi = quorl::pyrt::internal;
namespace fs = std::filesystem;
using quorl::base::testing::ScopedEnv;
using ::testing::ElementsAreArray;

// ------------------------------------------------------------ fake release

// A lock in the release's own form: more fields than the installer reads,
// a dependency shared by two packages, and a cycle.
std::string lockText() {
  auto pkg = [](const std::string& file, std::vector<std::string> deps) {
    return quorl::json::Value{{"name", file.substr(0, file.find('-'))},
                              {"version", "1.0"},
                              {"file_name", file},
                              {"install_dir", "site"},
                              {"sha256", b::Sha256Hex("wheel " + file)},
                              {"imports", {"x"}},
                              {"depends", deps}};
  };
  quorl::json::Value lock = {
      {"info", {{"arch", "wasm32"}, {"version", "314.0.7"}}},
      {"packages",
       {{"pandas", pkg("pandas-2.2.3-cp314-cp314-pyodide_2025_0_wasm32.whl", {"numpy", "python-dateutil", "pytz"})},
        {"numpy", pkg("numpy-2.2.5-cp314-cp314-pyodide_2025_0_wasm32.whl", {})},
        {"python-dateutil", pkg("python_dateutil-2.9.0-py2.py3-none-any.whl", {"six"})},
        {"six", pkg("six-1.17.0-py2.py3-none-any.whl", {})},
        {"pytz", pkg("pytz-2025.2-py2.py3-none-any.whl", {})},
        {"matplotlib", pkg("matplotlib-3.8.4-cp314-cp314-pyodide_2025_0_wasm32.whl", {"numpy", "pyparsing"})},
        {"pyparsing", pkg("pyparsing-3.2.3-py3-none-any.whl", {})},
        {"pyarrow", pkg("pyarrow-19.0.1-cp314-cp314-pyodide_2025_0_wasm32.whl", {"numpy"})},
        {"cyc-a", pkg("cyc_a-1.0-py3-none-any.whl", {"cyc-b"})},
        {"cyc-b", pkg("cyc_b-1.0-py3-none-any.whl", {"cyc-a"})}}}};
  return lock.dump();
}

const std::vector<std::string> coreNames = {"pyodide-lock.json", "pyodide.asm.mjs",  "pyodide.asm.wasm",
                                            "pyodide.js",        "pyodide.mjs",      "python_stdlib.zip"};

// The release's files by name: the core files and one wheel per package.
std::map<std::string, std::string> releaseFiles() {
  std::map<std::string, std::string> files;
  for (const auto& n : coreNames) files[n] = "core file " + n + std::string(1000, 'x');
  files["pyodide-lock.json"] = lockText();
  auto lock = pi::decodeLock(files["pyodide-lock.json"]);
  for (const auto& [key, pkg] : lock->packages) files[pkg.fileName] = "wheel " + pkg.fileName;
  return files;
}

// Serves the release under /full/, counting requests by file name. A file
// can be served with one byte changed, or cut off half way.
class Mirror {
 public:
  enum class Fault { None, Tamper, CutWithLength, CutChunked };

  Mirror() : files_(releaseFiles()) {
    srv_.Get(R"(/full/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string name = req.matches[1];
      std::string body;
      Fault fault;
      {
        std::lock_guard lk(mu_);
        ++hits_[name];
        auto it = files_.find(name);
        if (it == files_.end()) {
          res.status = 404;
          return;
        }
        body = it->second;
        auto f = faults_.find(name);
        fault = f == faults_.end() ? Fault::None : f->second;
      }
      switch (fault) {
        case Fault::None: res.set_content(body, "application/octet-stream"); break;
        case Fault::Tamper:
          body[body.size() / 2] ^= 1;
          res.set_content(body, "application/octet-stream");
          break;
        case Fault::CutWithLength:
          res.set_content_provider(body.size(), "application/octet-stream",
                                   [body](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset > 0) return false;  // hang up half way
                                     sink.write(body.data(), body.size() / 2);
                                     return true;
                                   });
          break;
        case Fault::CutChunked:
          res.set_chunked_content_provider("application/octet-stream",
                                           [body](size_t offset, httplib::DataSink& sink) {
                                             if (offset > 0) return false;
                                             sink.write(body.data(), body.size() / 2);
                                             return true;
                                           });
          break;
      }
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    task_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~Mirror() {
    srv_.stop();
    task_.join();
  }

  // The release's address, without the final "/".
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/full"; }
  void SetFault(const std::string& name, Fault f) {
    std::lock_guard lk(mu_);
    faults_[name] = f;
  }
  void Replace(const std::string& name, std::string body) {
    std::lock_guard lk(mu_);
    files_[name] = std::move(body);
  }
  void Remove(const std::string& name) {
    std::lock_guard lk(mu_);
    files_.erase(name);
  }
  // The release as it first was, without faults.
  void Reset() {
    std::lock_guard lk(mu_);
    files_ = releaseFiles();
    faults_.clear();
  }
  std::map<std::string, int> Hits() const {
    std::lock_guard lk(mu_);
    return hits_;
  }
  const std::map<std::string, std::string>& Files() const { return files_; }

 private:
  httplib::Server srv_;
  std::thread task_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, Fault> faults_;
  std::map<std::string, int> hits_;
};

// One test's own install folder and mirror, with the release's pins.
class PyodideInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::absolute(std::string("pyrt-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    dir_ = (root_ / "pyodide").string();
    dirEnv_.emplace("QUORL_PYODIDE_DIR", ("  " + dir_ + "\n").c_str());
    baseEnv_.emplace("QUORL_PYODIDE_BASE", mirror_.Base().c_str());
    reset();
  }
  // A fresh folder, the release as it was, its pins, and its address.
  void reset() {
    fs::remove_all(dir_);
    mirror_.Reset();
    for (const auto& n : coreNames) core_[n] = b::Sha256Hex(mirror_.Files().at(n));
    ::setenv("QUORL_PYODIDE_BASE", mirror_.Base().c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  b::Result<p::PyodideManifest> install(const std::vector<std::string>& packages) {
    lines_.clear();
    return pi::installPyodideFrom(b::Context::Background(), pi::Release{p::PyodideBase(), core_}, packages,
                                  b::Log([this](std::string_view l) { lines_.emplace_back(l); }));
  }
  // What the install folder holds, temporary files included.
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    if (fs::exists(dir_))
      for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  int fetched(const std::vector<std::string>& lines) const {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [](const std::string& l) { return l.starts_with("python: fetching "); }));
  }

  fs::path root_;
  std::string dir_;
  Mirror mirror_;
  std::optional<ScopedEnv> dirEnv_, baseEnv_;
  std::map<std::string, std::string> core_;
  std::vector<std::string> lines_;
};

const std::vector<std::string> pandasAndMatplotlib = {
    "matplotlib-3.8.4-cp314-cp314-pyodide_2025_0_wasm32.whl", "numpy-2.2.5-cp314-cp314-pyodide_2025_0_wasm32.whl",
    "pandas-2.2.3-cp314-cp314-pyodide_2025_0_wasm32.whl",     "pyparsing-3.2.3-py3-none-any.whl",
    "python_dateutil-2.9.0-py2.py3-none-any.whl",             "pytz-2025.2-py2.py3-none-any.whl",
    "six-1.17.0-py2.py3-none-any.whl"};

TEST_F(PyodideInstall, FromALoopbackMirrorThenNothingTwice) {
  auto m = install({"Pandas", "matplotlib"});
  ASSERT_TRUE(m) << m.error().Message();

  std::vector<std::string> files = coreNames;
  files.insert(files.end(), pandasAndMatplotlib.begin(), pandasAndMatplotlib.end());
  int64_t bytes = 0;
  for (const auto& f : files) bytes += static_cast<int64_t>(mirror_.Files().at(f).size());

  // The record on disk, as the console reads it.
  auto text = b::ReadFile(dir_ + "/installed.json");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"version\": \"314.0.7\",\n  \"packages\": [\n    \"Pandas\",")) << *text;
  auto rec = quorl::json::Parse(*text);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["version"], "314.0.7");
  EXPECT_EQ((*rec)["packages"], (quorl::json::Value{"Pandas", "matplotlib"}));
  EXPECT_EQ((*rec)["files"].get<std::vector<std::string>>(), files);
  EXPECT_EQ((*rec)["bytes"].get<int64_t>(), bytes);
  EXPECT_TRUE(std::regex_match((*rec)["installed"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(fs::status(dir_ + "/installed.json").permissions() & fs::perms::all, static_cast<fs::perms>(0644));
  EXPECT_EQ(fs::status(dir_ + "/numpy-2.2.5-cp314-cp314-pyodide_2025_0_wasm32.whl").permissions() & fs::perms::all,
            static_cast<fs::perms>(0644));

  // Every file whole under its own name and nothing else; numpy, wanted by
  // both packages, came once.
  std::vector<std::string> want = files;
  want.push_back("installed.json");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listing(), want);
  for (const auto& f : files) EXPECT_EQ(*b::ReadFile(dir_ + "/" + f), mirror_.Files().at(f)) << f;
  for (const auto& [name, n] : mirror_.Hits()) EXPECT_EQ(n, 1) << name;
  EXPECT_EQ(mirror_.Hits().size(), files.size());

  EXPECT_EQ(fetched(lines_), 13);
  EXPECT_EQ(lines_.front(), "python: fetching pyodide-lock.json");
  const std::vector<std::string> tail = {
      "python: 7 package file(s) for Pandas, matplotlib",
      "python: browser runtime 314.0.7 installed at " + dir_ + " (" + quorl::lake::human(bytes) + ")"};
  EXPECT_EQ(lines_.at(6), tail[0]);
  EXPECT_EQ(lines_.back(), tail[1]);

  auto installed = p::PyodideInstalled();
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->files, files);
  EXPECT_EQ(installed->installed, (*rec)["installed"]);

  // The second run checks what it has and fetches nothing.
  const auto hits = mirror_.Hits();
  auto again = install({"Pandas", "matplotlib"});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(mirror_.Hits(), hits);
  EXPECT_EQ(lines_, tail);
}

TEST_F(PyodideInstall, PackageChoicesFollowTheLock) {
  const std::string numpy = "numpy-2.2.5-cp314-cp314-pyodide_2025_0_wasm32.whl";
  struct Case {
    const char* name;
    std::vector<std::string> asked;
    std::vector<std::string> recorded;
    std::vector<std::string> packageFiles;
  };
  const Case cases[] = {
      {"none asked: the default list", {}, {"pandas", "matplotlib", "pyarrow"},
       [&] {
         auto v = pandasAndMatplotlib;
         v.push_back("pyarrow-19.0.1-cp314-cp314-pyodide_2025_0_wasm32.whl");
         std::sort(v.begin(), v.end());
         return v;
       }()},
      {"a cycle ends", {"CYC-A"}, {"CYC-A"}, {"cyc_a-1.0-py3-none-any.whl", "cyc_b-1.0-py3-none-any.whl"}},
      {"asked twice in two cases", {"numpy", "NumPy"}, {"numpy", "NumPy"}, {numpy}},
  };
  for (const auto& c : cases) {
    reset();
    auto m = install(c.asked);
    ASSERT_TRUE(m) << c.name << ": " << m.error().Message();
    EXPECT_EQ(m->packages, c.recorded) << c.name;
    std::vector<std::string> files = coreNames;
    files.insert(files.end(), c.packageFiles.begin(), c.packageFiles.end());
    EXPECT_EQ(m->files, files) << c.name;
    EXPECT_EQ(p::PyodideInstalled()->files, files) << c.name;
  }
}

TEST_F(PyodideInstall, RefusesAFileThatDiffersFromItsPin) {
  const std::string numpy = "numpy-2.2.5-cp314-cp314-pyodide_2025_0_wasm32.whl";
  struct Case {
    const char* name;
    std::string file;
    bool staleCopy;  // a wrong copy already lies under the name
  };
  const Case cases[] = {
      {"core file", "pyodide.asm.wasm", false},
      {"package file", numpy, false},
      {"package file over a stale copy", numpy, true},
  };
  for (const auto& c : cases) {
    reset();
    if (c.staleCopy) {
      fs::create_directories(dir_);
      std::ofstream(dir_ + "/" + c.file) << "stale";
    }
    mirror_.SetFault(c.file, Mirror::Fault::Tamper);
    auto m = install({"pandas"});
    mirror_.SetFault(c.file, Mirror::Fault::None);
    ASSERT_FALSE(m) << c.name;

    std::string served = mirror_.Files().at(c.file);
    served[served.size() / 2] ^= 1;
    const std::string want = b::Sha256Hex(mirror_.Files().at(c.file));
    EXPECT_EQ(m.error().Message(), c.file + ": digest " + b::Sha256Hex(served).substr(0, 12) + ", expected " +
                                       want.substr(0, 12) + " (the release changed under its version; refusing)")
        << c.name;
    const auto names = listing();
    EXPECT_THAT(names, ::testing::Not(::testing::Contains(c.file))) << c.name;
    EXPECT_THAT(names, ::testing::Not(::testing::Contains("installed.json"))) << c.name;
    for (const auto& n : names) EXPECT_FALSE(n.starts_with(".")) << c.name << ": left " << n;
    EXPECT_FALSE(p::PyodideInstalled()) << c.name;
  }
}

TEST_F(PyodideInstall, ACutOffDownloadLeavesNothingInstalled) {
  struct Case {
    const char* name;
    Mirror::Fault fault;
  };
  const Case cases[] = {
      {"length announced", Mirror::Fault::CutWithLength},
      {"chunked", Mirror::Fault::CutChunked},
  };
  const std::string cut = "pyodide.asm.wasm";
  for (const auto& c : cases) {
    reset();
    mirror_.SetFault(cut, c.fault);
    auto m = install({"pyarrow"});
    ASSERT_FALSE(m) << c.name;
    EXPECT_TRUE(m.error().Message().starts_with(cut + ": GET " + mirror_.Base() + "/" + cut + ": "))
        << c.name << ": " << m.error().Message();
    // Fetched before the cut: the lock and pyodide.asm.mjs; nothing else
    // under a name, no temporary file, no record.
    EXPECT_EQ(listing(), (std::vector<std::string>{"pyodide-lock.json", "pyodide.asm.mjs"})) << c.name;
    EXPECT_FALSE(p::PyodideInstalled()) << c.name;

    // Once the mirror serves it whole, the next run fetches only what is
    // missing.
    mirror_.SetFault(cut, Mirror::Fault::None);
    const auto before = mirror_.Hits();
    auto again = install({"pyarrow"});
    ASSERT_TRUE(again) << c.name << ": " << again.error().Message();
    auto after = mirror_.Hits();
    EXPECT_EQ(after["pyodide-lock.json"], before.at("pyodide-lock.json")) << c.name;
    EXPECT_EQ(after["pyodide.asm.mjs"], before.at("pyodide.asm.mjs")) << c.name;
    EXPECT_EQ(after[cut], before.at(cut) + 1) << c.name;
    EXPECT_TRUE(p::PyodideInstalled()) << c.name;
  }
}

TEST_F(PyodideInstall, FailuresNameTheirFileAndStopTheInstall) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> asked;
    std::string want;
  };
  const Case cases[] = {
      {"a core file missing", [this] { mirror_.Remove("pyodide.js"); },
       {"pandas"}, "pyodide.js: HTTP 404 Not Found"},
      {"a package the lock lacks", [] {}, {"pandas", "Nosuch"},
       "package \"Nosuch\" is not in Pyodide 314.0.7"},
      {"a lock that does not decode",
       [this] {
         mirror_.Replace("pyodide-lock.json", "{\"packages\": [1, 2]}");
         core_["pyodide-lock.json"] = b::Sha256Hex(std::string("{\"packages\": [1, 2]}"));
       },
       {"pandas"}, "pyodide-lock.json: \"packages\" is not an object"},
      {"a lock file name that leaves the folder",
       [this] {
         const std::string lock = R"({"packages": {"evil": {"file_name": "../evil.whl", "sha256": ")" +
                                  std::string(64, 'a') + R"(", "depends": []}}})";
         mirror_.Replace("pyodide-lock.json", lock);
         core_["pyodide-lock.json"] = b::Sha256Hex(lock);
       },
       {"evil"}, "package \"evil\": file name \"../evil.whl\" is not a plain file name"},
      {"plain http off this machine",
       [] { ::setenv("QUORL_PYODIDE_BASE", "http://mirror.invalid/full/", 1); }, {"pandas"},
       "pyodide-lock.json: http://mirror.invalid/full/pyodide-lock.json: plain http is refused except to this "
       "machine; use https"},
      {"no pin for a core file", [this] { core_["pyodide.mjs"] = ""; }, {"pandas"},
       "pyodide.mjs: " + mirror_.Base() + "/pyodide.mjs: no pinned SHA-256 to check it against"},
  };
  for (const auto& c : cases) {
    reset();
    c.arrange();
    const auto before = mirror_.Hits();
    auto m = install(c.asked);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().Message(), c.want) << c.name;
    EXPECT_FALSE(fs::exists(dir_ + "/installed.json")) << c.name;
    // No package file was asked for.
    for (const auto& [name, n] : mirror_.Hits())
      if (name.ends_with(".whl")) {
        EXPECT_EQ(n, before.count(name) ? before.at(name) : 0) << c.name << ": " << name;
      }
  }
}

// The pins this build carries refuse before anything is downloaded.
TEST_F(PyodideInstall, TheBuildsOwnPinsNeverLetAnUnverifiedFileIn) {
  // The mirror serves a made-up release: the build's real pins refuse its
  // first file and nothing lands.
  auto m = p::InstallPyodide(b::Context::Background(), {}, b::Log());
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().Message(), ::testing::StartsWith("pyodide-lock.json: "));
  EXPECT_THAT(m.error().Message(), ::testing::HasSubstr(", expected 5dc2fc119108 (the release changed under its version; refusing)"));
  EXPECT_TRUE(listing().empty());
  for (const auto& [name, digest] : pi::pyodideCore()) {
    EXPECT_EQ(digest.size(), 64u) << name;
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  }
  EXPECT_EQ(pi::pyodideCore().size(), 6u);
  for (const auto& n : coreNames) EXPECT_TRUE(pi::pyodideCore().count(n)) << n;
}

// ------------------------------------------------------------ resolving

TEST(PyodideResolve, WalksDependenciesOnce) {
  auto lock = pi::decodeLock(lockText());
  ASSERT_TRUE(lock) << lock.error().Message();
  struct Case {
    const char* name;
    std::vector<std::string> asked;
    size_t files;  // how many package files
    std::string error;
  };
  const Case cases[] = {
      {"names in any case", {"PANDAS"}, 5, ""},
      {"a shared dependency counts once", {"pandas", "matplotlib", "pyarrow"}, 8, ""},
      {"a cycle ends", {"cyc-b"}, 2, ""},
      {"a missing name", {"pandas", "scipy"}, 0, "package \"scipy\" is not in Pyodide 314.0.7"},
  };
  for (const auto& c : cases) {
    auto r = pi::pyodideResolve(*lock, c.asked);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->files.size(), c.files) << c.name;
    EXPECT_TRUE(std::is_sorted(r->files.begin(), r->files.end())) << c.name;
    for (const auto& f : r->files) EXPECT_EQ(r->digests.at(f), b::Sha256Hex("wheel " + f)) << c.name;
  }
  // A dependency the lock lacks is named as the lock writes it.
  pi::PyodideLock broken;
  broken.packages["a"] = {"a", "a.whl", std::string(64, '0'), {"Ghost"}};
  auto r = pi::pyodideResolve(broken, {"a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "package \"Ghost\" is not in Pyodide 314.0.7");
}

// ------------------------------------------------------------ records

class PythonRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::absolute(std::string("pyrt-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  fs::path root_;
};

TEST_F(PythonRecords, PyodideInstalledOnlyWhenComplete) {
  const std::string good = R"({"version": "314.0.7", "packages": ["pandas"], "files": ["a.js", "b.whl"],
                              "bytes": 6, "installed": "2026-12-17T04:05:06Z"})";
  struct Case {
    const char* name;
    std::string record;
    std::map<std::string, std::string> files;
    bool installed;
  };
  const Case cases[] = {
      {"complete", good, {{"a.js", "abc"}, {"b.whl", "def"}}, true},
      {"another release", std::regex_replace(good, std::regex("314.0.7"), "314.0.6"),
       {{"a.js", "abc"}, {"b.whl", "def"}}, false},
      {"a listed file empty", good, {{"a.js", "abc"}, {"b.whl", ""}}, false},
      {"a listed file missing", good, {{"a.js", "abc"}}, false},
      {"a listed name outside the folder",
       std::regex_replace(good, std::regex("b\\.whl"), "../b.whl"), {{"a.js", "abc"}}, false},
      {"not JSON", "{\"version\": \"314.0.7\"", {}, false},
      {"bytes as text", std::regex_replace(good, std::regex("6,"), "\"6\","), {{"a.js", "abc"}, {"b.whl", "def"}},
       false},
      {"no record", "", {}, false},
  };
  for (const auto& c : cases) {
    const fs::path dir = root_ / c.name;
    ScopedEnv env("QUORL_PYODIDE_DIR", dir.c_str());
    fs::create_directories(dir);
    if (!c.record.empty()) write(dir / "installed.json", c.record);
    for (const auto& [f, body] : c.files) write(dir / f, body);
    if (std::string(c.name) == "a listed name outside the folder") write(root_ / "b.whl", "def");
    auto m = p::PyodideInstalled();
    EXPECT_EQ(m.has_value(), c.installed) << c.name;
    if (m) {
      EXPECT_EQ(m->packages, std::vector<std::string>{"pandas"});
      EXPECT_EQ(m->bytes, 6);
      EXPECT_EQ(m->installed, "2026-12-17T04:05:06Z");
    }
  }
}

std::string passwdHome() {
  const struct passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST(PythonFolders, FollowTheEnvironment) {
  struct Case {
    const char* name;
    const char* pyodideDir;
    const char* pythonDir;
    const char* xdg;
    const char* home;
    std::string wantPyodide;
    std::string wantPython;
  };
  const Case cases[] = {
      {"set, blanks trimmed", " /srv/py \t", "\n/srv/host ", "/cfg", "/home/u", "/srv/py", "/srv/host"},
      {"blank means unset", "   ", "\t", "/cfg", "/home/u", "/cfg/orvantis/pyodide/314.0.7", "/cfg/orvantis/python"},
      {"home's config folder", nullptr, nullptr, nullptr, "/home/u", "/home/u/.config/orvantis/pyodide/314.0.7",
       "/home/u/.config/orvantis/python"},
      // Never a shared temporary folder: code runs from there.
      {"no config folder: the home of the password database", nullptr, nullptr, nullptr, nullptr,
       passwdHome() + "/.config/orvantis/pyodide/314.0.7", passwdHome() + "/.config/orvantis/python"},
  };
  for (const auto& c : cases) {
    ScopedEnv a("QUORL_PYODIDE_DIR", c.pyodideDir), py("QUORL_PYTHON_DIR", c.pythonDir), x("XDG_CONFIG_HOME", c.xdg),
        h("HOME", c.home), t("TMPDIR", "/scratch");
    EXPECT_EQ(p::PyodideDir(), c.wantPyodide) << c.name;
    EXPECT_EQ(p::pyodideManifestPath(), c.wantPyodide + "/installed.json") << c.name;
    EXPECT_EQ(p::PythonDir(), c.wantPython) << c.name;
    EXPECT_EQ(p::hostPythonManifestPath(), c.wantPython + "/installed.json") << c.name;
    EXPECT_EQ(p::venvPython(), c.wantPython + "/venv/bin/python") << c.name;
  }
  ScopedEnv unset("QUORL_PYODIDE_BASE", nullptr);
  EXPECT_EQ(p::PyodideBase(), "https://cdn.jsdelivr.net/pyodide/v314.0.7/full/");
  ScopedEnv mirror("QUORL_PYODIDE_BASE", " /srv/mirror ");
  EXPECT_EQ(p::PyodideBase(), "/srv/mirror/");
}

// Output of a command, and whether it exited 0.
std::pair<std::string, bool> run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {"", false};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return {out, ::pclose(f) == 0};
}

TEST_F(PythonRecords, HostPythonIsTheVenvsInterpreter) {
  const fs::path dir = root_ / "python";
  ScopedEnv env("QUORL_PYTHON_DIR", dir.c_str());
  EXPECT_FALSE(p::HostPythonInstalled());
  EXPECT_EQ(p::HostPythonPath(), "");

  auto [made, ok] = run("/usr/bin/python3 -m venv --without-pip '" + (dir / "venv").string() + "' 2>&1");
  ASSERT_TRUE(ok) << made;
  auto [version, ran] = run("'" + p::venvPython() + "' -c 'import platform; print(platform.python_version(), end=\"\")'");
  ASSERT_TRUE(ran);
  const std::string record = R"({"uv": "0.9.1", "version": "3.11", "pythonVersion": ")" + version +
                             R"(", "packages": ["numpy"], "installed": "2026-12-17T04:05:06Z"})";
  write(dir / "installed.json", record);

  auto m = p::HostPythonInstalled();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->pythonVersion, version);
  EXPECT_EQ(m->packages, std::vector<std::string>{"numpy"});
  EXPECT_TRUE(m->indexes.empty());
  ASSERT_EQ(p::HostPythonPath(), (dir / "venv" / "bin" / "python").string());
  // It is the environment's own interpreter.
  auto [prefix, ranAgain] = run("'" + p::HostPythonPath() + "' -c 'import sys; print(sys.prefix, end=\"\")'");
  ASSERT_TRUE(ranAgain);
  EXPECT_EQ(fs::canonical(prefix), fs::canonical(dir / "venv"));

  struct Case {
    const char* name;
    std::string record;
    bool interpreterIsFolder;
  };
  const Case cases[] = {
      {"no pythonVersion", R"({"uv": "0.9.1", "version": "3.11", "packages": []})", false},
      {"not JSON", "{", false},
      {"packages not a list", R"({"pythonVersion": "3.11.2", "packages": "numpy"})", false},
      {"the interpreter is a folder", record, true},
  };
  for (const auto& c : cases) {
    const fs::path other = root_ / c.name;
    ScopedEnv e("QUORL_PYTHON_DIR", other.c_str());
    write(other / "installed.json", c.record);
    if (c.interpreterIsFolder) fs::create_directories(other / "venv" / "bin" / "python");
    EXPECT_FALSE(p::HostPythonInstalled()) << c.name;
    EXPECT_EQ(p::HostPythonPath(), "") << c.name;
  }
}

}  // namespace
