// One-shot cells in Debian's /usr/bin/python3, and the prelude's round trips
// against console-harness nodes on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/tempdir_test_util.h"
#include "engine/pyprelude/pyprelude.h"
#include "tools/console-harness/harness_test_util.h"

namespace quorl::pyprelude {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using quorl::base::testing::TempDir;

// Host Python as the console would run it, with a home of the test's own so
// the file cache starts empty.
struct Setting : ::testing::Environment {
  void SetUp() override {
    ::setenv("QUORL_PYTHON", "/usr/bin/python3", 1);
    ::setenv("QUORL_ALLOW_PYTHON", "1", 1);
    ::setenv("QUORL_DUCKDB", QUORL_DUCKDB_PROGRAM, 1);
    ::setenv("HOME", TempDir("home").c_str(), 1);
    ::unsetenv("XDG_CACHE_HOME");
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Setting);

// A console-harness node: its own library, its console and sync listener on
// 127.0.0.1; stops when its standard input closes.
struct Harness : harness::testing::HarnessProcess {
  Harness() : HarnessProcess(QUORL_CONSOLE_HARNESS, {"--dir", TempDir("node") + "/library"}) {}

  // Runs a cell here as the console would; its reply after FinishPythonOut.
  json::Value Cell(const std::string& source, b::Duration limit = 180s) const {
    json::Value reply = RunPython(BuildPythonProgram(source, Base()), limit);
    FinishPythonOut(reply);
    return reply;
  }
  // A cell that must succeed: its standard output.
  std::string Ok(const std::string& source) const {
    json::Value r = Cell(source);
    EXPECT_EQ(r["code"], 0) << source << "\n" << r.dump(1);
    return r.contains("stdout") ? r["stdout"].get<std::string>() : "";
  }
};

// The lines of a text.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The pids of live processes whose command line holds `token`.
std::vector<int> holding(const std::string& token) {
  std::vector<int> pids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read fails the read (ESRCH): it holds
    // nothing any more.
    auto cmd = b::ReadFile((e.path() / "cmdline").string());
    if (cmd && cmd->find(token) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// ------------------------------------------------------------- one-shot

TEST(RunPython, RepliesWithOutputAndCode) {
  Harness h;
  json::Value r = h.Cell("x=1\nx+1");
  EXPECT_EQ(r, (json::Value{{"stdout", "2\n"}, {"stderr", ""}, {"code", 0}}));

  // Standard input is empty, and a cell's own bytes that are not UTF-8 do
  // not spoil the reply.
  json::Value odd = h.Cell("import sys\nprint(repr(sys.stdin.read()))\nsys.stdout.flush()\n"
                           "n = sys.stdout.buffer.write(b'a\\xffb\\n')");
  EXPECT_EQ(odd["stdout"], std::string("''\na\xef\xbf\xbd" "b\n")) << odd.dump();
}

// The prelude is compiled once: its copy in the user's cache folder, with
// Python's bytecode beside it, serves the cells after. A copy that differs
// from the prelude is never run and is written again; a folder others may
// write to is not used.
TEST(RunPython, PreludeCompiledOnceFromItsOwnCopyOnly) {
  const fs::path folder = fs::path(b::EnvString("HOME")) / ".cache" / "orvantis-prelude";
  auto cell = [] { return RunPython(BuildPythonProgram("print('cell')", "http://127.0.0.1:9"), 60s); };
  auto copies = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  };
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; };

  EXPECT_EQ(cell()["stdout"], "cell\n");
  ASSERT_EQ(copies().size(), 1u);
  const fs::path copy = copies()[0];
  const std::string prelude = read(copy);
  EXPECT_NE(prelude.find("def show(obj):"), std::string::npos);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::is_empty(folder / "__pycache__"));

  const std::string tampered = "print('tampered')\n";
  write(copy, tampered);
  json::Value r = cell();
  EXPECT_EQ(r["stdout"], "cell\n") << r.dump();
  EXPECT_EQ(read(copy), prelude);

  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  write(copy, tampered);
  r = cell();
  EXPECT_EQ(r["stdout"], "cell\n") << r.dump();
  EXPECT_EQ(read(copy), tampered);
  EXPECT_EQ(copies().size(), 1u);
}

TEST(RunPython, TimeLimitKillsTheWholeProcessGroup) {
  // The token names the cell's interpreter (its program text) and the
  // grandchild it starts (an argument), so both can be looked for afterwards
  // without the cell having to report in before the limit.
  const std::string token = "nbtoken" + b::RandomHex(8);
  const std::string source = "import subprocess, sys, time\n"
                             "subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(60)', '" +
                             token + "'])\ntime.sleep(5)\nprint('not reached')";
  json::Value r = RunPython(BuildPythonProgram(source, "http://127.0.0.1:9"), 1s);
  EXPECT_EQ(r["code"], -1) << r.dump();
  EXPECT_EQ(r["stdout"], "");
  const std::string err = r["stderr"];
  EXPECT_TRUE(err.ends_with("\n[timed out after 1000 ms]")) << err;
  // The kill has been sent to the whole group; a process may need a moment
  // to be torn down after it.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!holding(token).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(holding(token), std::vector<int>{});
}

TEST(RunPython, KeepsAboutOneMebibytePerStream) {
  json::Value r = RunPython(BuildPythonProgram("import sys\nfor _ in range(3):\n  sys.stdout.write('x' * (1 << 20))\n"
                                               "  sys.stderr.write('y' * (1 << 20))\n",
                                               "http://127.0.0.1:9"),
                            120s);
  EXPECT_EQ(r["code"], 0);
  for (const char* k : {"stdout", "stderr"}) {
    const size_t n = r[k].get<std::string>().size();
    EXPECT_GE(n, size_t{1} << 20) << k;
    EXPECT_LE(n, (size_t{1} << 20) + (64 << 10)) << k;
  }
}

TEST(RunPython, AnInterpreterThatCannotStart) {
  ::setenv("QUORL_PYTHON", "/nonexistent/python3", 1);
  json::Value r = RunPython("print(1)", 10s);
  ::setenv("QUORL_PYTHON", "/usr/bin/python3", 1);
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("cannot start /nonexistent/python3: ")) << r.dump();
  EXPECT_FALSE(r.contains("code"));
}

// ------------------------------------------------------------- the prelude

TEST(Prelude, SqlAndDocuments) {
  Harness h;
  EXPECT_EQ(lines(h.Ok("print(transport())\n"
                       "df = sql('select 1 as a')\n"
                       "print(type(df).__name__, transport(), df.shape, df['a'].tolist())")),
            (std::vector<std::string>{"None", "DataFrame json (1, 1) [1]"}));

  const std::string out = h.Ok(
      "put('people', [{'_id': 'p1', 'name': 'ann', 'address': {'state': 'TX', 'city': 'Austin'}},\n"
      "               {'_id': 'p2', 'name': 'bob', 'address': {'state': 'WA'}}])\n"
      "f = find('people', {'name': 'ann'})\n"
      "print(sorted(f.columns))\n"
      "print(f['address.state'].tolist())\n"
      "print(len(find('people')), len(find('people', limit=1)))\n"
      "a = aggregate('people', [{'$match': {'address.state': 'WA'}}])\n"
      "print(a['name'].tolist())\n"
      "try:\n  sql('select * from no_such_table')\nexcept RuntimeError as e:\n  print('refused')\n"
      "try:\n  sql('select 1', direct=True)\nexcept RuntimeError as e:\n  print(e)");
  EXPECT_EQ(lines(out), (std::vector<std::string>{
                            "['_id', 'address.city', 'address.state', 'name']",
                            "['TX']",
                            "2 1",
                            "['bob']",
                            "refused",
                            "direct=True needs the duckdb package in the host runtime: orvantis python install "
                            "3.12 pandas duckdb",
                        }));
}

TEST(Prelude, ShowTablesAndFigures) {
  Harness h;
  json::Value r = h.Cell("import pandas as pd\npd.DataFrame({'n': range(250), 's': ['x'] * 250})");
  ASSERT_EQ(r["code"], 0) << r.dump(1);
  const auto out = lines(r["stdout"]);
  ASSERT_EQ(out.size(), 1u) << r["stdout"];
  ASSERT_TRUE(out[0].starts_with("data:text/html;base64,"));
  auto html = b::Base64Decode(std::string_view(out[0]).substr(22));
  ASSERT_TRUE(html);
  const std::string page(html->begin(), html->end());
  EXPECT_NE(page.find("class=\"dataframe nbframe\""), std::string::npos) << page.substr(0, 200);
  EXPECT_TRUE(page.ends_with("<div class=\"nbmore\">250 rows x 2 columns, first 200 shown</div>")) << page;
  size_t rows = 0;
  for (size_t at = page.find("<tr"); at != std::string::npos; at = page.find("<tr", at + 1)) ++rows;
  EXPECT_EQ(rows, 201u);  // the header row and 200
  EXPECT_EQ(r["result"]["count"], 200);
  EXPECT_EQ(r["result"]["columns"], (json::Value{"n", "s"}));
  ASSERT_EQ(r["result"]["rows"].size(), 200u);
  EXPECT_EQ(r["result"]["rows"][199], (json::Value{{"n", 199}, {"s", "x"}}));

  // A list of objects: its own table, every item counted.
  json::Value list = h.Cell("[{'a': 1, 'b': '<x>'}, {'c': None}] * 150");
  ASSERT_EQ(list["code"], 0) << list.dump(1);
  EXPECT_EQ(list["result"]["count"], 300);
  EXPECT_EQ(list["result"]["columns"], (json::Value{"a", "b", "c"}));
  EXPECT_EQ(list["result"]["rows"].size(), 200u);
  const std::string listOut = list["stdout"];
  ASSERT_TRUE(listOut.ends_with("\n"));
  auto table = b::Base64Decode(std::string_view(listOut).substr(22, listOut.size() - 23));
  ASSERT_TRUE(table);
  const std::string t(table->begin(), table->end());
  EXPECT_TRUE(t.starts_with("<table class=\"nbframe\"><thead><tr><th>a</th><th>b</th><th>c</th></tr></thead><tbody>"
                            "<tr><td>1</td><td>&lt;x&gt;</td><td></td></tr>"))
      << t.substr(0, 200);
  EXPECT_NE(t.find("</tbody></table><div class=\"nbmore\">300 rows, first 200 shown</div>"), std::string::npos);

  // A figure left open becomes an image; nothing of it is left as text.
  json::Value fig = h.Cell("import matplotlib.pyplot as plt\nplt.plot([1, 2, 3])\nx = 1");
  ASSERT_EQ(fig["code"], 0) << fig.dump(1);
  const std::string img = fig["stdout"];
  ASSERT_TRUE(img.starts_with("data:image/png;base64,")) << img.substr(0, 80);
  auto png = b::Base64Decode(std::string_view(img).substr(22, img.size() - 23));
  ASSERT_TRUE(png);
  EXPECT_EQ(std::string(png->begin(), png->begin() + 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(lines(img).size(), 1u);
}

TEST(Prelude, LibraryFilesAndTheirLocalCopies) {
  Harness h;
  const std::string out = h.Ok(
      "import os\n"
      "a = save_file('notes.txt', b'first')\n"
      "b = save_file('notes.txt', b'second')\n"
      "print(b['prev'] == a['hash'])\n"
      "mine = [e for e in _post_get('/api/files?all=1') if e['name'] == 'notes.txt']\n"
      "print(len(mine), sum(1 for e in mine if e['head']))\n"
      "print(open(file_path('notes.txt'), 'rb').read(), open(file_path('notes.txt', a['hash'][:12]), 'rb').read())\n"
      "print(open_file('notes.txt', 'r').read())\n"
      "p = file_path('notes.txt')\n"
      "print(oct(os.stat(os.path.dirname(os.path.dirname(p))).st_mode & 0o777))\n"
      "for bad in [lambda: open_file('notes.txt', 'w'), lambda: file_path('nothing'),\n"
      "            lambda: file_path('notes.txt', 'f' * 12), lambda: save_file('empty', b'')]:\n"
      "  try:\n    bad()\n  except Exception as e:\n    print(e)\n");
  EXPECT_EQ(lines(out), (std::vector<std::string>{
                            "True",
                            "2 1",
                            "b'second' b'first'",
                            "second",
                            "0o700",
                            "open_file reads; use save_file(name, source) to write",
                            "no file named 'nothing' in this library",
                            "no file named 'notes.txt' at version ffffffffffff in this library",
                            "save_file: nothing to save for 'empty'",
                        }));

  // A copy planted under the cache path with the right length but other
  // bytes is never handed out: the bytes come again from the node.
  const std::string planted = h.Ok(
      "blobs = []\n"
      "_fetch_bytes = _get_bytes\n"
      "def _get_bytes(path):\n  blobs.append(path)\n  return _fetch_bytes(path)\n"
      "p = file_path('notes.txt')\n"
      "print(len(blobs))\n"
      "with open(p, 'wb') as f:\n  f.write(b'SECOND')\n"
      "p2 = file_path('notes.txt')\n"
      "print(p2 == p, open(p2, 'rb').read(), len(blobs))\n");
  EXPECT_EQ(lines(planted), (std::vector<std::string>{"0", "True b'second' 1"}));
}

TEST(Prelude, FilePathFetchesFromTheNodeThatHoldsIt) {
  Harness a, holder;
  const std::string saved = holder.Ok("print(save_file('remote.txt', b'held elsewhere' * 3000)['hash'])");
  const std::string hash = lines(saved).at(0);
  // A learns the file (not its bytes) in a sync round with the holder; a
  // node that holds nothing yet would want a whole snapshot instead.
  a.Ok("save_file('own.txt', b'a node of its own')");
  const std::string synced = a.Ok("r = _post('/api/sync', {'host': '127.0.0.1', 'port': " +
                                  std::to_string(holder.wire) + "})\nprint(r['synced'][0].get('error', 'ok'))\n" +
                                  "print([e['local'] for e in _post_get('/api/files') if e['name'] == 'remote.txt'])");
  ASSERT_EQ(lines(synced), (std::vector<std::string>{"ok", "[False]"}));

  const std::string out = a.Ok(
      "fetches, blobs = [], []\n"
      "_post_plain, _fetch_bytes, _bytes_post = _post, _get_bytes, _post_bytes\n"
      "def _post_bytes(path, body):\n  fetches.append(path)\n  return _bytes_post(path, body)\n"
      "def _get_bytes(path):\n  blobs.append(path)\n  return _fetch_bytes(path)\n"
      "p = file_path('remote.txt')\n"
      "print(open(p, 'rb').read() == b'held elsewhere' * 3000, len(fetches) >= 1, blobs)\n"
      "fetches.clear(); blobs.clear()\n"
      "print(file_path('remote.txt') == p, fetches, blobs)\n");
  EXPECT_EQ(lines(out), (std::vector<std::string>{"True True ['/api/blob/" + hash + "']", "True [] []"}));
}

TEST(Prelude, ModelBundles) {
  Harness h;
  const std::string out = h.Ok(
      "import pandas as pd, os, zipfile, json\n"
      "def load(d):\n"
      "    import os\n"
      "    import pandas as pd\n"
      "    factor = float(open(os.path.join(d, 'factor.txt')).read())\n"
      "    def predict(df):\n"
      "        return pd.DataFrame({'y': df['x'] * factor})\n"
      "    return predict\n"
      "sample = pd.DataFrame({'x': [1.0, 2.0, 3.0], 'unused': [0, 0, 0]})\n"
      "meta = save_model('double', load, files={'factor.txt': b'2'}, sample=sample, inputs=['x'])\n"
      "print(meta['inputs'], meta['outputs'], meta['checked'], meta['requires'], meta['gpu'], meta['format'])\n"
      "m = load_model('double')\n"
      "print(m(pd.DataFrame({'x': [5.0, 6.0]}))['y'].tolist(), m.meta['name'])\n"
      "try:\n  m(pd.DataFrame({'z': [1]}))\nexcept ValueError as e:\n  print(e)\n"
      // A row's answer that depends on its neighbours.
      "def load_cumsum(d):\n"
      "    import pandas as pd\n"
      "    return lambda df: pd.DataFrame({'y': df['x'].cumsum()})\n"
      "try:\n  save_model('cum', load_cumsum, sample=sample[['x']])\nexcept ValueError as e:\n  print(e)\n"
      "try:\n  save_model('g', load, gpu='maybe')\nexcept ValueError as e:\n  print(e)\n"
      // An extraction someone else left under the name is not trusted.
      "folder = file_path('double.model') + '.d'\n"
      "open(os.path.join(folder, 'predict.py'), 'w').write('def load(d):\\n  return lambda df: df\\n')\n"
      "open(os.path.join(folder, '.extracted'), 'w').write('0' * 64)\n"
      "print(load_model('double')(pd.DataFrame({'x': [1.0]}))['y'].tolist())\n"
      // A member that leaves the bundle.
      "z = os.path.join(os.environ['HOME'], 'evil.model')\n"
      "with zipfile.ZipFile(z, 'w') as f:\n"
      "    f.writestr('bundle.json', json.dumps({'format': 1, 'name': 'evil', 'inputs': ['x'], 'outputs': []}))\n"
      "    f.writestr('predict.py', 'def load(d):\\n  return lambda df: df\\n')\n"
      "    f.writestr('files/../../escaped.txt', 'out')\n"
      "save_file('evil.model', z)\n"
      "try:\n  load_model('evil')\nexcept ValueError as e:\n  print(e)\n"
      "print(os.path.exists(os.path.join(os.path.dirname(file_path('evil.model')), 'escaped.txt')))\n");
  EXPECT_EQ(lines(out),
            (std::vector<std::string>{
                "['x'] [{'name': 'y', 'type': 'number'}] True ['pandas'] used 1",
                "[10.0, 12.0] double",
                "the model 'double' reads column(s) x, which the frame lacks",
                "predict gives different answers for the same rows in another order: rows out must follow rows in, "
                "and a row's answer must not depend on its neighbours",
                "gpu is \"needed\", \"used\" or \"none\"",
                "[2.0]",
                "bundle member 'files/../../escaped.txt' leaves the bundle",
                "False",
            }));
}

}  // namespace
}  // namespace quorl::pyprelude
