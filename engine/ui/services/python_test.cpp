// The Python routes: which runtime file names reach a file, how the files
// are served (types, caching, conditions, ranges over the real runtime's
// wasm file), the background install (a made-up release beside the real
// core files, and the real pins against the npm release), and the status
// of both runtimes with a made-up host interpreter that records each run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "engine/base/env_test_util.h"
#include "engine/pyrt/internal.h"
#include "engine/ui/services/probes.h"
#include "engine/ui/ui_test_util.h"

namespace quorl::ui::testing {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;

const std::string npmDir = QUORL_PYODIDE_NPM;

// A failed read marks the test as failed and yields "", so the remaining checks still run.
std::string readAll(const std::string& path) {
  auto t = b::ReadFile(path);
  EXPECT_TRUE(t) << path;
  return t ? *t : "";
}

void writeFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// A runtime folder of its own, and nothing installing when the test ends.
struct PyFixture {
  // The order of the members matters: dir is built from root, and dirEnv reads dir. The
  // destructor's body runs before any member is destroyed, so an install still running keeps its
  // folder setting until the wait is over.
  std::string root = repo::testing::TempDir("py");
  std::string dir = root + "/pyodide";
  ScopedEnv dirEnv{"QUORL_PYODIDE_DIR", dir.c_str()};
  PyFixture() { fs::create_directories(dir); }
  ~PyFixture() {
    EXPECT_TRUE(WaitPyodideInstall(std::chrono::seconds(120)));
    // An empty function brings back the real installer for the tests that follow.
    SetPyodideInstaller({});
  }
};

TEST(PyodideFiles, NamesTypesAndCaching) {
  PyFixture f;
  // The length is given because the text starts with a zero byte, at which a plain literal would
  // end.
  writeFile(f.dir + "/pyodide.asm.wasm", std::string("\0asm", 4) + "rest");
  writeFile(f.dir + "/notes.xyz", "plain words\n");
  // The table knows no ".xyz", so the types of this file and the one above come from their first
  // bytes: words give text, control bytes give a binary type.
  writeFile(f.dir + "/blob.xyz", std::string("\x01\x02\x03", 3));
  writeFile(f.dir + "/upper.MJS", "export {}");
  writeFile(f.dir + "/page.html", "<script>parent.fetch('/api/rm')</script>");
  writeFile(f.dir + "/.hidden", "no");
  // Lies beside the runtime folder, as the target of the names that try to climb out of it.
  writeFile(f.root + "/secret.txt", "outside");
  fs::create_directories(f.dir + "/sub");
  writeFile(f.dir + "/sub/inner.js", "no");
  Server s;
  s.Repo = NewStore("pyfiles");

  struct Case {
    std::string target;
    int status;
    std::string type;
  };
  const std::string immutable = "public, max-age=31536000, immutable";
  // The 404 rows fail at different steps. An empty name, a slash, a backslash (sent as %5C) and a
  // leading dot are refused by the name check; "sub" passes it and fails as a folder; "missing.js"
  // fails to open.
  for (const Case& k : std::vector<Case>{
           {"/pyodide/", 404, ""},
           {"/pyodide/sub", 404, ""},
           {"/pyodide/sub/inner.js", 404, ""},
           {"/pyodide/..%5Csecret.txt", 404, ""},
           {"/pyodide/sub%5Cinner.js", 404, ""},
           {"/pyodide/.hidden", 404, ""},
           {"/pyodide/missing.js", 404, ""},
           {"/pyodide/pyodide.asm.wasm", 200, "application/wasm"},
           {"/pyodide/upper.MJS", 200, "text/javascript"},
           {"/pyodide/notes.xyz", 200, "text/plain; charset=utf-8"},
           {"/pyodide/blob.xyz", 200, "application/octet-stream"},
           {"/pyodide/page.html", 200, "text/html; charset=utf-8"}}) {
    const Answer a = get(s, k.target);
    EXPECT_EQ(a.Status, k.status) << k.target;
    if (k.status == 404) {
      EXPECT_EQ(a.Body, "404 page not found") << k.target;
      continue;
    }
    EXPECT_EQ(a.Header("content-type"), k.type) << k.target;
    EXPECT_EQ(a.Header("cache-control"), immutable) << k.target;
    // None of the runtime's files acts as a document of the console.
    EXPECT_EQ(a.Header("content-security-policy"), "sandbox") << k.target;
    EXPECT_EQ(a.Header("x-content-type-options"), "nosniff") << k.target;
    // Eight characters are "/pyodide" without its last slash, so "/pyodide/notes.xyz" becomes
    // "/notes.xyz" under the folder.
    EXPECT_EQ(a.Body, readAll(f.dir + k.target.substr(8))) << k.target;
  }
  // An escaped ".." is cleaned by the dispatcher before any route sees it.
  const Answer up = get(s, "/pyodide/%2e%2e/secret.txt");
  EXPECT_EQ(up.Status, 301);
  EXPECT_EQ(up.Body.find("outside"), std::string::npos);
  // Only GET is served.
  EXPECT_EQ(post(s, "/pyodide/notes.xyz", "{}").Status, 404);

  // Conditions on the modification time.
  const Answer a = get(s, "/pyodide/notes.xyz");
  const std::string stamp = a.Header("last-modified");
  ASSERT_FALSE(stamp.empty());
  InRequest in;
  in.Target = "/pyodide/notes.xyz";
  // Assigning the whole list each time keeps an earlier condition from leaking into the next
  // request.
  in.Headers = {{"If-Modified-Since", stamp}};
  EXPECT_EQ(s.Handler()(in).Status, 304);
  // The file is newer than this date, so it counts as modified and is sent whole. The same date
  // under If-Unmodified-Since must fail, which gives 412.
  in.Headers = {{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}};
  EXPECT_EQ(s.Handler()(in).Status, 200);
  in.Headers = {{"If-Unmodified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}};
  EXPECT_EQ(s.Handler()(in).Status, 412);

  // Ranges: one range, the tail, one outside the file, several (the whole).
  struct RangeCase {
    std::string range;
    int status;
    std::string body, contentRange;
  };
  // The file has 12 bytes, offsets 0 to 11. "-3" means the last three, 9 to 11; "5-100" is cut at
  // 11; "20-30" starts past the end and gives 416. Two ranges or an unknown unit are passed over,
  // so the whole file comes with 200.
  for (const RangeCase& r : std::vector<RangeCase>{{"bytes=0-4", 206, "plain", "bytes 0-4/12"},
                                                   {"bytes=6-", 206, "words\n", "bytes 6-11/12"},
                                                   {"bytes=-3", 206, "ds\n", "bytes 9-11/12"},
                                                   {"bytes=5-100", 206, " words\n", "bytes 5-11/12"},
                                                   {"bytes=20-30", 416, "", "bytes */12"},
                                                   {"bytes=0-1,3-4", 200, "plain words\n", ""},
                                                   {"lines=1", 200, "plain words\n", ""}}) {
    in.Headers = {{"Range", r.range}};
    const Answer got = s.Handler()(in);
    EXPECT_EQ(got.Status, r.status) << r.range;
    EXPECT_EQ(got.Header("content-range"), r.contentRange) << r.range;
    // The body of a 416 is an error message, not a part of the file, so it is not compared.
    if (r.status != 416) {
      EXPECT_EQ(got.Body, r.body) << r.range;
    }
  }
  // A range on a file changed since the client's copy: the whole file.
  in.Headers = {{"Range", "bytes=0-4"}, {"If-Range", "Sat, 01 Jan 2000 00:00:00 GMT"}};
  EXPECT_EQ(s.Handler()(in).Status, 200);
}

// ------------------------------------------------------------ install

const std::vector<std::string> coreNames = {"pyodide-lock.json", "pyodide.asm.mjs",  "pyodide.asm.wasm",
                                            "pyodide.js",        "pyodide.mjs",      "python_stdlib.zip"};

// A release folder: the npm release's core files with a made-up lock that
// names small wheels, and those wheels. Returns the core digests.
std::map<std::string, std::string> fakeRelease(const std::string& dir) {
  fs::create_directories(dir);
  json::Value packages = json::Value::object();
  for (const std::string name : {"numpy", "pandas", "matplotlib", "pyarrow"}) {
    const std::string file = name + "-1.0-py3-none-any.whl";
    const std::string body = "wheel " + name;
    writeFile(dir + "/" + file, body);
    // numpy depends on nothing and the other three on numpy, so asking for numpy alone brings in
    // one wheel. The braces make a list with one entry, not a bare string.
    json::Value deps = name == "numpy" ? json::Value::array() : json::Value{"numpy"};
    packages[name] = {{"name", name}, {"file_name", file}, {"sha256", b::Sha256Hex(body)}, {"depends", deps}};
  }
  std::map<std::string, std::string> core;
  for (const auto& n : coreNames) {
    // The lock is written anew because it has to name the small wheels made above, with digests
    // that match their bodies.
    if (n == "pyodide-lock.json") writeFile(dir + "/" + n, json::Value{{"packages", packages}}.dump());
    else fs::copy_file(npmDir + "/" + n, dir + "/" + n, fs::copy_options::overwrite_existing);
    // Digests are taken from the files as they now stand in the folder, so the made-up lock passes
    // the core check as well.
    core[n] = b::Sha256Hex(readAll(dir + "/" + n));
  }
  return core;
}

TEST(PyodideInstall, InstallsInTheBackgroundThenServesTheRuntime) {
  PyFixture f;
  const std::string release = f.root + "/release";
  const auto core = fakeRelease(release);
  // The lambda refers to this test's release and core, so the install has to end before they go
  // out of scope; the wait below sees to that.
  SetPyodideInstaller([&](const base::Context& ctx, const std::vector<std::string>& pkgs, const base::Log& log) {
    return pyrt::internal::installPyodideFrom(ctx, pyrt::internal::Release{release + "/", core}, pkgs, log);
  });
  // The log is written from the install's thread and read from the test's, so both sides take this
  // lock.
  std::mutex logMu;
  std::vector<std::string> logged;
  Console c(NewStore("pyinstall"), [&](Server& s) {
    s.Log = base::Log([&](std::string_view l) {
      std::lock_guard lk(logMu);
      logged.emplace_back(l);
    });
  });

  json::Value st = parse(Curl({c.URL("/api/python/status")}).body);
  EXPECT_EQ(st["browser"]["installed"], false);
  EXPECT_EQ(st["browser"]["version"], "314.0.7");
  EXPECT_EQ(st["browser"]["dir"], f.dir);
  EXPECT_EQ(st["browser"]["defaultPackages"], (json::Value{"pandas", "matplotlib", "pyarrow"}));
  EXPECT_FALSE(st["browser"].contains("packages"));

  // Only " numpy " survives, trimmed; the number and the two blank entries are dropped.
  const Got started = Curl({"-X", "POST", "-H", "Content-Type: application/json", "--data",
                            R"({"packages": [" numpy ", 3, "", "  "]})", c.URL("/api/python/install")});
  EXPECT_EQ(parse(started.body), (json::Value{{"ok", true}}));
  ASSERT_TRUE(WaitPyodideInstall(std::chrono::seconds(120)));

  st = parse(Curl({c.URL("/api/python/status")}).body);
  const json::Value& br = st["browser"];
  EXPECT_EQ(br["installed"], true) << st;
  EXPECT_EQ(br["packages"], (json::Value{"numpy"}));
  // Six core files and the numpy wheel.
  EXPECT_EQ(br["files"], 7);
  // The made-up wheel is a few bytes long, so a total this large shows that the real core files
  // were counted.
  EXPECT_GT(br["bytes"].get<int64_t>(), 9000000);
  EXPECT_EQ(br["installing"], false);
  EXPECT_EQ(br["progress"], "installed");
  EXPECT_FALSE(br.contains("error"));
  EXPECT_FALSE(br["installedAt"].get<std::string>().empty());
  EXPECT_TRUE(st["gpu"].contains("present"));
  {
    std::lock_guard lk(logMu);
    // The prefix that is cut from the progress field is present in the server's log.
    EXPECT_NE(std::find(logged.begin(), logged.end(), "python: fetching pyodide.asm.wasm"), logged.end());
  }

  // The runtime's wasm file, a part of it as a browser resumes it.
  const Got part = Curl({"-r", "0-99", c.URL("/pyodide/pyodide.asm.wasm")});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, readAll(npmDir + "/pyodide.asm.wasm").substr(0, 100));
  EXPECT_EQ(part.Header("content-type"), "application/wasm");
  EXPECT_EQ(part.Header("cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(part.Header("content-range"),
            "bytes 0-99/" + std::to_string(fs::file_size(npmDir + "/pyodide.asm.wasm")));
}

TEST(PyodideInstall, OneAtATime) {
  PyFixture f;
  // Holds the installer inside its run until the test lets go, so the requests in between are sure
  // to meet a running install.
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::promise<std::vector<std::string>> asked;
  auto askedF = asked.get_future();
  SetPyodideInstaller([&, go](const base::Context&, const std::vector<std::string>& pkgs, const base::Log& log)
                          -> base::Result<pyrt::PyodideManifest> {
    // Logged before the promise is set: once askedF.get() returns, the progress line is already
    // stored and the status check below cannot race with it.
    log("python: fetching %s", "something");
    // A promise takes one value, so a second run of the installer would throw here.
    asked.set_value(pkgs);
    go.wait();
    return b::Failf("the mirror went away");
  });
  Server s;
  s.Repo = NewStore("pyonce");
  EXPECT_EQ(parse(post(s, "/api/python/install", R"({"packages": [" numpy ", 3, ""]})").Body),
            (json::Value{{"ok", true}}));
  // Besides checking the cleaned list, this waits until the installer has really started.
  EXPECT_EQ(askedF.get(), (std::vector<std::string>{"numpy"}));
  EXPECT_EQ(parse(post(s, "/api/python/install", "{}").Body), (json::Value{{"ok", true}, {"already", true}}));
  json::Value br = parse(get(s, "/api/python/status").Body)["browser"];
  EXPECT_EQ(br["installing"], true);
  EXPECT_EQ(br["progress"], "fetching something");
  // Must come before the wait, which would otherwise run into its limit with the installer still
  // blocked.
  release.set_value();
  ASSERT_TRUE(WaitPyodideInstall(std::chrono::seconds(60)));
  br = parse(get(s, "/api/python/status").Body)["browser"];
  EXPECT_EQ(br["installing"], false);
  EXPECT_EQ(br["progress"], "failed");
  EXPECT_EQ(br["error"], "the mirror went away");
  EXPECT_EQ(br["installed"], false);
}

// The real installer against the npm release as a folder: its core files
// pass the built-in pins, and the install stops at the first wheel, which
// the npm release does not carry.
TEST(PyodideInstall, TheNpmReleaseMatchesThePins) {
  PyFixture f;
  // No installer is set in this test, so the route falls back to the real one, which reads this
  // variable.
  ScopedEnv base("QUORL_PYODIDE_BASE", npmDir.c_str());
  Server s;
  s.Repo = NewStore("pynpm");
  EXPECT_EQ(parse(post(s, "/api/python/install", "").Body), (json::Value{{"ok", true}}));
  ASSERT_TRUE(WaitPyodideInstall(std::chrono::seconds(120)));
  const json::Value br = parse(get(s, "/api/python/status").Body)["browser"];
  EXPECT_EQ(br["progress"], "failed");
  // An error that names a wheel and no digest shows that the core files passed their pins and that
  // only the absent wheel stopped the install.
  EXPECT_NE(br["error"].get<std::string>().find(".whl"), std::string::npos) << br;
  EXPECT_EQ(br["error"].get<std::string>().find("digest"), std::string::npos) << br;
  // The core files are in place although the install failed, each equal to its source.
  for (const auto& n : coreNames)
    EXPECT_EQ(readAll(f.dir + "/" + n), readAll(npmDir + "/" + n)) << n;
}

// ------------------------------------------------------------ status

TEST(PythonStatus, AsksTheInterpreterOnceAndOnlyWhenAllowed) {
  PyFixture f;
  // Answers are cached by interpreter path for the whole process, so a path of its own keeps
  // another test's answer out of this one.
  const std::string py = f.root + "/python-" + std::to_string(::getpid());
  // The interpreter is called with -I, -c and the program, so $3 is the program's text. Only the
  // version program contains "sys.version"; any other text counts as the package question. Each
  // run adds a line to runs.log, and the spaces around 3.99.1 show that the answer is trimmed.
  std::ofstream(py) << "#!/bin/sh\n"
                    << "d=$(dirname \"$0\")\n"
                    << "case \"$3\" in\n"
                    << "  *sys.version*) echo version >> \"$d/runs.log\"; echo ' 3.99.1 ';;\n"
                    << "  *) echo \"packages ${QUORL_LEAK:-clean}\" >> \"$d/runs.log\"; echo '{\"numpy\": \"9.9\"}';;\n"
                    << "esac\n";
  ::chmod(py.c_str(), 0755);
  auto runs = [&] {
    std::vector<std::string> out;
    std::ifstream in(f.root + "/runs.log");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  ScopedEnv python("QUORL_PYTHON", py.c_str());
  // Set in the test's own environment. The script writes "leaked" if the variable reaches it and
  // "clean" if not.
  ScopedEnv leak("QUORL_LEAK", "leaked");
  // This folder is never created, so no managed interpreter is found and "managed" stays out of
  // the report.
  ScopedEnv pydir("QUORL_PYTHON_DIR", (f.root + "/nohost").c_str());
  ScopedEnv timeout("QUORL_PYTHON_TIMEOUT", "2.5s");
  Server s;
  s.Repo = NewStore("pystatus");
  {
    ScopedEnv off("QUORL_ALLOW_PYTHON", nullptr);
    const json::Value host = parse(get(s, "/api/python/status").Body)["host"];
    // The whole object is compared, so an added "version" or "packages" would fail. The limit of
    // 2.5 s shows as 2.
    EXPECT_EQ(host, (json::Value{{"allowed", false}, {"python", py}, {"from", "QUORL_PYTHON"}, {"timeoutSecs", 2}}));
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(parse(get(s, "/api/python/views").Body),
              (json::Value{{"error", "host Python is disabled on this node (QUORL_ALLOW_PYTHON); direct reads run "
                                     "there"}}));
  }
  ScopedEnv on("QUORL_ALLOW_PYTHON", "1");
  // The second round has to be answered from the cache; the run log below would show any further
  // start.
  for (int i = 0; i < 2; ++i) {
    const json::Value host = parse(get(s, "/api/python/status").Body)["host"];
    EXPECT_EQ(host["version"], "3.99.1");
    EXPECT_EQ(host["packages"], (json::Value{{"numpy", "9.9"}}));
    EXPECT_FALSE(host.contains("managed"));
  }
  // Asked once each; the package run sees only the run environment.
  EXPECT_EQ(runs(), (std::vector<std::string>{"version", "packages clean"}));

  // An empty store gives empty lists, not null.
  EXPECT_EQ(parse(get(s, "/api/python/views").Body),
            (json::Value{{"statements", json::Value::array()}, {"skipped", json::Value::array()}, {"encrypted", 0}}));
  EXPECT_EQ(get(s, "/api/python/other").Status, 404);
}

// The page fills the program's two words in with JSON string literals and
// runs it in its own runtime; the same text runs under the host interpreter.
TEST(PythonPrelude, ServesTheProgramThePageFillsIn) {
  Server s;
  s.Repo = NewStore("pyprelude");
  const Answer r = get(s, "/api/python/prelude");
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/x-python; charset=utf-8");
  ASSERT_NE(r.Body.find("__QUORL_API_LITERAL__"), std::string::npos);
  ASSERT_NE(r.Body.find("__QUORL_SRC_LITERAL__"), std::string::npos);

  std::string program = r.Body;
  auto fill = [&](std::string_view word, const std::string& value) {
    // dump() adds the quotes and escapes the inner quotes and the line break, which Python reads
    // the same way, so the cell's two lines survive as one literal.
    const std::string lit = json::Value(value).dump();
    // Replaces each occurrence; the loop ends because neither value contains the word it replaces.
    for (size_t at; (at = program.find(word)) != std::string::npos;) program.replace(at, word.size(), lit);
  };
  // No server is started for this address, so the cell has to run without an answer from the API.
  fill("__QUORL_API_LITERAL__", "http://127.0.0.1:9");
  fill("__QUORL_SRC_LITERAL__", "x = 20\nprint(\"é\", x + 22)");
  const std::string path = repo::testing::TempDir("pyprelude") + "/cell.py";
  writeFile(path, program);
  std::string out;
  // Stays -1 if the shell cannot be started, so the check below fails instead of passing on an
  // empty run.
  int code = -1;
  // Error output is joined to the normal output, so a Python traceback appears in the failure
  // message and anything extra breaks the exact comparison.
  if (FILE* f = ::popen(("/usr/bin/python3 -I " + shellQuote(path) + " 2>&1").c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    code = ::pclose(f);
  }
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "é 42\n");
}

}  // namespace
}  // namespace quorl::ui::testing
