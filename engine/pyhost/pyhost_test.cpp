// Real children of Debian's /usr/bin/python3, memory figures, and model
// bundles written with Python's zipfile.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/base/env_test_util.h"
#include "engine/base/tempdir_test_util.h"
#include "engine/pyhost/pyhost.h"

namespace pyhost = quorl::pyhost;
namespace b = quorl::base;
namespace fs = std::filesystem;
using quorl::base::testing::ScopedEnv;

namespace {

// An absolute path, so neither the search path nor a managed environment decides which interpreter
// runs the children; the bundle maker script runs on it too.
constexpr const char* python = "/usr/bin/python3";

// Every child program starts with this: `mark(json)` writes a mark with the
// nonce the host passed as the first argument.
const std::string prelude = R"(import os, sys, time, json
M = '\x1e' + sys.argv[1] + ' '
def mark(j, f=sys.stdout):
    f.write(M + j + '\n')
    f.flush()
)";

// The base is constructed before the member, so path() already has its value when `dir` copies it.
struct Scratch : quorl::base::testing::ScopedTempDir {
  Scratch() : ScopedTempDir("pyhost") {}
  const std::string dir = path();
};

// The temporary stream is destroyed at the end of its statement, so the text is flushed and the
// file closed before the mode is set. A script written this way can be run at once: Linux refuses
// to execute a file still open for writing.
void writeFile(const std::string& path, const std::string& text, fs::perms mode = fs::perms::owner_read |
                                                                                  fs::perms::owner_write) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// A generous bound: a failing test ends instead of hanging.
b::Context soon() { return b::Context::WithTimeout(b::Context::Background(), std::chrono::seconds(60)).first; }

class PyhostProc : public ::testing::Test {
 protected:
  // The nonce goes out twice: to StartProc, which builds the marker the streams look for, and to
  // the child as sys.argv[1], from which the prelude builds the same marker. A failed start is
  // recorded here and answered with null, so each caller asserts on the pointer before using it.
  std::unique_ptr<pyhost::Proc> start(const std::string& body) {
    const std::string nonce = pyhost::Nonce();
    auto p = pyhost::StartProc(prelude + body, nonce, pyhost::CellEnv(), {nonce});
    EXPECT_TRUE(p) << (p ? "" : p.error().Message());
    return p ? std::move(*p) : nullptr;
  }
  ScopedEnv python_{"QUORL_PYTHON", python};
};

// Every Take follows a popped mark and so answers just the text between that mark and the one
// before it. Marks 2 and 3 are adjacent, so the Take after 3 is empty. The forged line has the
// shape of a mark but 32 times 'f' for a nonce, so it must come back as text.
TEST_F(PyhostProc, TextAndMarksOnBothStreamsThenExit) {
  auto p = start(R"(
print('a')
mark('{"at": 1}')
print('b')
sys.stdout.write(M + '2\n' + M + '3\n')
sys.stdout.write('\x1e' + 'f' * 32 + ' {"forged": true}\n')
mark('"err"', sys.stderr)
sys.stderr.write('oops\n')
)");
  ASSERT_TRUE(p);
  // The child is gone before anything is read: queued marks still win.
  p->WaitExited();
  EXPECT_EQ(p->ExitCode(), 0);
  EXPECT_EQ(p->WaitMark(p->Stdout, soon()), std::make_pair(std::string(R"({"at": 1})"), std::string()));
  EXPECT_EQ(p->Stdout.Take(), "a\n");
  EXPECT_EQ(p->WaitMark(p->Stdout, soon()).first, "2");
  EXPECT_EQ(p->Stdout.Take(), "b\n");
  EXPECT_EQ(p->WaitMark(p->Stdout, soon()).first, "3");
  EXPECT_EQ(p->Stdout.Take(), "");
  EXPECT_EQ(p->WaitMark(p->Stdout, soon()), std::make_pair(std::string(), std::string("exit")));
  // The 0x1E stands in a literal of its own: a hex escape takes in every hex digit after it, so an
  // 'f' written directly behind it would become part of the escape.
  EXPECT_EQ(p->Stdout.Take(), "\x1e" + std::string(32, 'f') + " {\"forged\": true}\n");
  EXPECT_EQ(p->WaitMark(p->Stderr, soon()).first, "\"err\"");
  EXPECT_EQ(p->Stderr.Take(), "");
  EXPECT_EQ(p->WaitMark(p->Stderr, soon()).second, "exit");
  EXPECT_EQ(p->Stderr.Take(), "oops\n");
  EXPECT_TRUE(p->Stdout.Eof());
}

TEST_F(PyhostProc, RequestsOnStdinTimeoutAndExitCode) {
  auto p = start(R"(
for line in sys.stdin:
    if line.strip() == 'quit':
        sys.exit(3)
    mark(json.dumps({'echo': line.strip()}))
)");
  ASSERT_TRUE(p);
  // Nothing is asked yet: the deadline passes and the child keeps running.
  auto [ctx, cancel] = b::Context::WithTimeout(b::Context::Background(), std::chrono::milliseconds(50));
  // The short deadline does not race with a slow interpreter start: the child sends no mark until
  // it has read a line, however long it has been running.
  EXPECT_EQ(p->WaitMark(p->Stdout, ctx), std::make_pair(std::string(), std::string("timeout")));
  EXPECT_FALSE(p->Exited());
  // The line feed is needed, since the child's loop gets a line only once it is complete.
  ASSERT_TRUE(p->Write("hello\n"));
  EXPECT_EQ(p->WaitMark(p->Stdout, soon()).first, R"({"echo": "hello"})");
  ASSERT_TRUE(p->Write("quit\n"));
  EXPECT_EQ(p->WaitMark(p->Stdout, soon()).second, "exit");
  EXPECT_EQ(p->ExitCode(), 3);
  // The child is gone: writes fail as values and signals find no process.
  EXPECT_FALSE(p->Write("more\n"));
  // WaitMark answered "exit" above, which happens only after the waiter has reaped the child, so
  // this result does not depend on timing.
  EXPECT_EQ(p->Interrupt().error().Message(), "no process");
}

// The child writes 2 MiB without a line feed, then a mark. The first 1 MiB is kept and the rest
// dropped, yet the mark directly behind it, in the middle of a line, is still found.
TEST_F(PyhostProc, CapKeepsTheFirstMebibyteAndTheMark) {
  auto p = start(R"(
sys.stdout.write('y' * (2 << 20))
mark('"after"')
)");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->WaitMark(p->Stdout, soon()).first, "\"after\"");
  EXPECT_EQ(p->Stdout.Take(), std::string(pyhost::StreamCap, 'y'));
}

TEST_F(PyhostProc, InterruptRaisesKeyboardInterrupt) {
  auto p = start(R"(
try:
    mark('"ready"')
    time.sleep(60)
except KeyboardInterrupt:
    mark('"interrupted"')
)");
  ASSERT_TRUE(p);
  // Waiting for "ready" puts the child inside its try block. A SIGINT sent earlier could hit the
  // interpreter while it starts, where nothing catches it.
  EXPECT_EQ(p->WaitMark(p->Stdout, soon()).first, "\"ready\"");
  EXPECT_GT(pyhost::RSSOfPid(p->Pid()), 0);
  ASSERT_TRUE(p->Interrupt());
  EXPECT_EQ(p->WaitMark(p->Stdout, soon()).first, "\"interrupted\"");
  p->WaitExited();
  EXPECT_EQ(p->ExitCode(), 0);
  EXPECT_EQ(pyhost::RSSOfPid(p->Pid()), 0);  // reaped
}

// The sleep inherits the child's output pipes and stays in its process group. If Kill signalled
// only the child, the pumps would see no end of file and Kill would block until the sleep ended.
TEST_F(PyhostProc, KillReachesAGrandchildHoldingThePipes) {
  auto p = start(R"(
import subprocess
child = subprocess.Popen(['/bin/sleep', '600'])
mark(str(child.pid))
time.sleep(600)
)");
  ASSERT_TRUE(p);
  // The mark's payload is a bare number. On a time-out or an early exit it is empty, and std::stoi
  // throws, which fails the test.
  const int grandchild = std::stoi(p->WaitMark(p->Stdout, soon()).first);
  ASSERT_GT(grandchild, 0);
  p->Kill();
  EXPECT_TRUE(p->Exited());
  // SIGKILL ended the child, so there is no exit status to report.
  EXPECT_EQ(p->ExitCode(), -1);
  EXPECT_EQ(p->WaitMark(p->Stdout, soon()).second, "exit");
  p->Kill();  // again: nothing left to do
}

// The whole environment is compared as one string. This works because os.environ keeps the order
// in which the entries were passed and json.dumps keeps that of the dict.
TEST_F(PyhostProc, ChildSeesExactlyCellEnv) {
  ScopedEnv home("HOME", "/home/someone");
  // Set but empty counts as not set: CellEnv leaves the name out altogether.
  ScopedEnv cuda("CUDA_VISIBLE_DEVICES", "");
  ScopedEnv other("QUORL_NOT_PASSED", "secret");
  const auto env = pyhost::CellEnv();
  auto p = start("mark(json.dumps(dict(os.environ)))\n");
  ASSERT_TRUE(p);
  const std::string seen = p->WaitMark(p->Stdout, soon()).first;
  std::string want = "{";
  for (size_t i = 0; i < env.size(); ++i) {
    const size_t eq = env[i].find('=');
    // Rebuilds json.dumps' default spacing: "LANG=C.UTF-8" becomes "LANG": "C.UTF-8", with ", "
    // between entries. Nothing is escaped, so a value with a quote, a backslash or a non-ASCII
    // character would not match.
    want += (i ? ", " : "") + ("\"" + env[i].substr(0, eq) + "\": \"" + env[i].substr(eq + 1) + "\"");
  }
  want += "}";
  EXPECT_EQ(seen, want);
  EXPECT_NE(seen.find("\"HOME\": \"/home/someone\""), std::string::npos);
  EXPECT_EQ(seen.find("CUDA_VISIBLE_DEVICES"), std::string::npos);
  // Covers QUORL_PYTHON as well, which the fixture sets in this process.
  EXPECT_EQ(seen.find("QUORL"), std::string::npos);
}

TEST(PyhostStart, InterpreterChoiceAndStartFailure) {
  Scratch s;
  ScopedEnv managed("QUORL_PYTHON_DIR", s.dir.c_str());  // no managed environment there
  {
    ScopedEnv unset("QUORL_PYTHON", nullptr);
    EXPECT_EQ(pyhost::HostPython().path, "python3");
    EXPECT_EQ(pyhost::HostPython().label, "PATH");
  }
  // HostPython takes the variable's value without looking for the file, so the bad path shows only
  // when StartProc tries to execute it.
  ScopedEnv missing("QUORL_PYTHON", "/nonexistent/python");
  EXPECT_EQ(pyhost::HostPython().label, "QUORL_PYTHON");
  auto p = pyhost::StartProc("print(1)", pyhost::Nonce(), pyhost::CellEnv());
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Message().starts_with("cannot start /nonexistent/python: ")) << p.error().Message();
}

TEST(PyhostStart, NonceIsFreshHex) {
  const std::string a = pyhost::Nonce(), c = pyhost::Nonce();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, c);
}

// The folders are made in the order cudnn, cublas but expected sorted. "nolib" has no lib entry
// for the pattern to match; "file/lib" does match, but is a plain file and must be filtered out.
TEST(PyhostProbe, NvidiaLibDirsAndLibraryPath) {
  Scratch s;
  const std::string sp = s.dir + "/venv/lib/python3.11/site-packages/nvidia";
  for (const char* lib : {"cudnn", "cublas"}) fs::create_directories(sp + "/" + lib + "/lib");
  fs::create_directories(sp + "/nolib");
  writeFile(sp + "/file/lib", "not a folder");
  // This file is never created: only the path's text is used, and two steps up from it lead to the
  // venv folder.
  const std::string py = s.dir + "/venv/bin/python";
  const std::vector<std::string> want = {sp + "/cublas/lib", sp + "/cudnn/lib"};
  EXPECT_EQ(pyhost::NvidiaLibDirs(py), want);
  EXPECT_TRUE(pyhost::NvidiaLibDirs("venv/bin/python").empty());
  EXPECT_TRUE(pyhost::NvidiaLibDirs("").empty());

  ScopedEnv chosen("QUORL_PYTHON", py.c_str());
  const auto env = pyhost::CellEnv();
  // CellEnv appends LD_LIBRARY_PATH after all other entries, so it is the last one.
  EXPECT_EQ(env.back(), "LD_LIBRARY_PATH=" + want[0] + ":" + want[1]);
}

TEST(PyhostProbe, GPUMemoryFromTheTool) {
  Scratch s;
  const auto exec = fs::perms::owner_all;
  struct Case {
    const char* name;
    std::string script;
    std::map<int, int64_t> want;
  };
  // In the first case the two lines for pid 12 add up to 400 and the blanks around 7 and 5 are
  // trimmed; lines without exactly one comma or with a non-number are skipped. The script exits
  // with 2 on unexpected arguments, which would give an empty map. The failing run prints a valid
  // line, but its exit status discards it.
  const std::vector<Case> cases = {
      {"lines and junk",
       "#!/bin/sh\n"
       "[ \"$1 $2\" = '--query-compute-apps=pid,used_memory --format=csv,noheader,nounits' ] || exit 2\n"
       "printf '12, 300\\n12, 100\\n 7 , 5 \\njunk\\n1, 2, 3\\n8, lots\\n\\n'\n",
       {{12, 400}, {7, 5}}},
      {"nothing", "#!/bin/sh\n", {}},
      {"failing run", "#!/bin/sh\necho '1, 2'\nexit 1\n", {}},
  };
  for (const auto& c : cases) {
    // The case's index in the vector gives each script a file name of its own.
    const std::string tool = s.dir + "/smi-" + std::to_string(&c - cases.data());
    writeFile(tool, c.script, exec);
    EXPECT_EQ(pyhost::GPUMemoryByPid(tool), c.want) << c.name;
  }
  EXPECT_TRUE(pyhost::GPUMemoryByPid(s.dir + "/absent").empty());
  EXPECT_TRUE(pyhost::GPUMemoryByPid().empty());  // no NVIDIA tool on this machine
}

TEST(PyhostProbe, RSSOfMissingProcess) {
  EXPECT_GT(pyhost::RSSOfPid(::getpid()), 0);
  EXPECT_EQ(pyhost::RSSOfPid(0), 0);
  EXPECT_EQ(pyhost::RSSOfPid(-1), 0);
}

// Bundles written by Python's zipfile, as the console's bundle library does.
TEST(PyhostBundle, ReadsMetadataAndRefusesWhatIsNoBundle) {
  Scratch s;
  const std::string maker = s.dir + "/make.py";
  writeFile(maker, R"(import json, sys, zipfile
d = sys.argv[1]
good = {"format": 1, "name": "churn", "inputs": ["age", "plan"],
        "outputs": [{"name": "p", "type": "float"}], "requires": ["numpy", "sklearn"],
        "versions": {"sklearn": "1.2"}, "gpu": "optional", "python": "3.11",
        "checked": True, "created": "2026-12-17T00:00:00Z", "extra": [1]}
def bundle(name, entries):
    with zipfile.ZipFile(d + '/' + name, 'w', zipfile.ZIP_DEFLATED) as z:
        for n, t in entries:
            z.writestr(n, t)
bundle('good.zip', [('predict.py', 'def load(d): pass'), ('bundle.json', json.dumps(good))])
bundle('noinputs.zip', [('bundle.json', json.dumps(dict(good, inputs=[])))])
bundle('nested.zip', [('model/bundle.json', json.dumps(good))])
bundle('badjson.zip', [('bundle.json', '{"inputs": [')])
bundle('wrongtype.zip', [('bundle.json', json.dumps(dict(good, inputs="age")))])
bundle('big.zip', [('bundle.json', '{"inputs": ["a"], "pad": "' + 'x' * (2 << 20) + '"}')])
open(d + '/notzip.zip', 'w').write('just text')
)");
  ASSERT_EQ(std::system((std::string(python) + " " + maker + " " + s.dir).c_str()), 0);

  // The archive also holds predict.py ahead of the metadata, and the JSON has an unknown key
  // "extra"; neither may disturb the reading.
  auto good = pyhost::ReadBundleMeta(s.dir + "/good.zip");
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ(good->format, 1);
  EXPECT_EQ(good->name, "churn");
  EXPECT_EQ(good->inputs, (std::vector<std::string>{"age", "plan"}));
  ASSERT_EQ(good->outputs.size(), 1u);
  EXPECT_EQ(good->outputs[0].name, "p");
  EXPECT_EQ(good->outputs[0].type, "float");
  EXPECT_EQ(good->requires_, (std::vector<std::string>{"numpy", "sklearn"}));
  EXPECT_EQ(good->versions, (std::map<std::string, std::string>{{"sklearn", "1.2"}}));
  EXPECT_EQ(good->gpu, "optional");
  EXPECT_EQ(good->python, "3.11");
  EXPECT_TRUE(good->checked);
  EXPECT_EQ(good->created, "2026-12-17T00:00:00Z");

  struct Case {
    const char* file;
    std::string prefix;
  };
  // Only an entry at the top counts, hence the nested case. The big entry inflates to over 2 MiB,
  // beyond BundleMetaLimit, though its repeated 'x' makes the archive small. Only prefixes are
  // compared where a variable cause follows.
  for (const Case& c : std::vector<Case>{{"noinputs.zip", "bundle.json declares no inputs"},
                                         {"nested.zip", "not a model bundle: no bundle.json"},
                                         {"notzip.zip", "not a model bundle: "},
                                         {"missing.zip", "not a model bundle: "},
                                         {"badjson.zip", "bundle.json: "},
                                         {"wrongtype.zip", "bundle.json: "},
                                         {"big.zip", "bundle.json: "}}) {
    auto r = pyhost::ReadBundleMeta(s.dir + "/" + c.file);
    ASSERT_FALSE(r) << c.file;
    EXPECT_TRUE(r.error().Message().starts_with(c.prefix)) << c.file << ": " << r.error().Message();
  }
}

TEST(PyhostBundle, AdvertisedModulesInOrder) {
  const auto& m = pyhost::AdvertisedModules();
  // An assertion rather than an expectation, because m[9] below needs the elements to exist.
  // Adding, removing or reordering modules means adapting these checks.
  ASSERT_EQ(m.size(), 19u);
  EXPECT_EQ(m.front(), "tensorflow");
  EXPECT_EQ(m[9], "transformers");
  EXPECT_EQ(m.back(), "PIL");
}

}  // namespace
