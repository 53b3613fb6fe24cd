// Literals, program assembly, result lines and settings, read back by
// Debian's /usr/bin/python3 where Python is the judge.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/pyhost/pyhost.h"
#include "engine/pyprelude/pyprelude.h"

namespace quorl::pyprelude {
namespace {

namespace b = quorl::base;
using namespace std::chrono_literals;

// Checks literals, built programs, result lines and settings, letting a real interpreter judge
// wherever a program is run. This environment points QUORL_PYTHON at one interpreter before the
// first test, replacing any value set outside. One-shot programs go through RunPython and are
// judged by their streams and exit code, while the kernel test keeps a single process alive and
// follows its marks cell by cell. The settings test changes the process environment and unsets its
// variables again at the end.
struct UsePython : ::testing::Environment {
  void SetUp() override { ::setenv("QUORL_PYTHON", "/usr/bin/python3", 1); }
};
// The initialiser runs before main, which registers the environment in time for the test run.
// GoogleTest owns the object and deletes it, so the pointer must not be freed here.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new UsePython);

std::string hexOf(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned char keeps both indexes within 0 to 15; a negative char would index before the
  // table. The digits are lower case to match Python's bytes.hex().
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out;
}

TEST(PyString, PythonReadsBackEveryByte) {
  struct Case {
    std::string name, text, literal;  // literal: "" when only the reading back is checked
  };
  // Texts holding a NUL need the explicit length, as a C string would end there. "a\xff" and "b"
  // are separate pieces because a hex escape in C++ would otherwise take the b as one more digit.
  const std::vector<Case> cases = {
      {"plain", "hello", "\"hello\""},
      {"quote and backslash", "say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string("\0\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
      {"delete", "\x7f", R"("\x7f")"},
      {"accents stay", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"non-BMP stays", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"private use beyond the BMP", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"lone invalid byte", "a\xff" "b", R"("a\udcffb")"},
      {"truncated sequence", "\xc3", R"("\udcc3")"},
      {"overlong slash", "\xc0\xaf", R"("\udcc0\udcaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\udced\udca0\udc80")"},
      {"placeholder word", "__QUORL_API_LITERAL__", "\"__QUORL_API_LITERAL__\""},
      {"everything", std::string("\"\\\n\x01\x7f\xc3\xa9\xf0\x9f\x98\x80\xff\xe2\x80\xa8", 15), ""},
  };
  // All literals go into one list in one program, so a single interpreter start checks every case.
  std::string program = "import sys\nfor s in [\n";
  for (const auto& c : cases) {
    if (!c.literal.empty()) {
      EXPECT_EQ(PyString(c.text), c.literal) << c.name;
    }
    program += "  " + PyString(c.text) + ",\n";
  }
  program += "]:\n  print(s.encode('utf-8', 'surrogateescape').hex())\n";
  json::Value got = RunPython(program, 60s);
  ASSERT_EQ(got["code"], 0) << got.dump();
  std::string want;
  // One line per case in table order, so the position of a differing line tells which case failed.
  for (const auto& c : cases) want += hexOf(c.text) + "\n";
  EXPECT_EQ(got["stdout"], want) << got["stderr"];
}

TEST(Programs, PlaceholdersAreReplacedInOnePass) {
  // A source that holds the placeholder words reaches Python as written; the
  // API base goes in once, where the prelude names it.
  const std::string source =
      "s = '__QUORL_API_LITERAL__ __QUORL_SRC_LITERAL__ __QUORL_NONCE_LITERAL__'\n"
      "print(s)\nprint(_API)\nprint(\"q\\\"b\\\\ \\u00e9\")";
  const std::string program = BuildPythonProgram(source, "http://127.0.0.1:9");
  EXPECT_EQ(program.find("__QUORL_BUNDLE_LIB__"), std::string::npos);
  json::Value got = RunPython(program, 60s);
  ASSERT_EQ(got["code"], 0) << got.dump();
  EXPECT_EQ(got["stdout"],
            "__QUORL_API_LITERAL__ __QUORL_SRC_LITERAL__ __QUORL_NONCE_LITERAL__\n"
            "http://127.0.0.1:9\nq\"b\\ \xc3\xa9\n");

  // This program is only searched, not run. The quote inside the nonce shows that it went in
  // through PyString and not as raw text.
  const std::string kernel = BuildKernelProgram("http://127.0.0.1:9", "abc\"def");
  EXPECT_NE(kernel.find(R"(_kernel_main("abc\"def"))"), std::string::npos);
  EXPECT_NE(kernel.find(R"(_API = "http://127.0.0.1:9")"), std::string::npos);
  EXPECT_EQ(PreludeText().find("__QUORL_BUNDLE_LIB__"), std::string::npos);
  // The API word must survive in the shared prelude, since each user of that text puts in its own
  // address.
  EXPECT_NE(PreludeText().find("__QUORL_API_LITERAL__"), std::string::npos);
}

TEST(Programs, CellDriverShowsTheLastExpressionOnly) {
  struct Case {
    std::string name, source, out;
    int code;
  };
  // Each case runs in its own interpreter, so no names carry over. In the last one getsource
  // returns the text with its line feed and print adds another, hence the empty line at the end.
  const std::vector<Case> cases = {
      {"expression last", "x = 1\nx + 1", "2\n", 0},
      {"assignment last", "x = 1\ny = x + 1", "", 0},
      {"none shows nothing", "print('a')\nNone", "a\n", 0},
      {"text shows its representation", "'a' + 'b'", "'ab'\n", 0},
      {"exit status", "import sys\nsys.exit(3)", "", 3},
      {"a cell's own source read back", "import inspect\ndef f():\n    return 1\nprint(inspect.getsource(f))",
       "def f():\n    return 1\n\n", 0},
  };
  for (const auto& c : cases) {
    json::Value got = RunPython(BuildPythonProgram(c.source, "http://127.0.0.1:9"), 60s);
    EXPECT_EQ(got["stdout"], c.out) << c.name << ": " << got.dump();
    EXPECT_EQ(got["code"], c.code) << c.name << ": " << got.dump();
  }
  // A failing cell: the interpreter's traceback names the cell's own line.
  json::Value failed = RunPython(BuildPythonProgram("a = 1\nb = a / 0\n", "http://127.0.0.1:9"), 60s);
  EXPECT_EQ(failed["code"], 1);
  const std::string err = failed["stderr"];
  EXPECT_NE(err.find("File \"<cell>\", line 2"), std::string::npos) << err;
  EXPECT_NE(err.find("b = a / 0"), std::string::npos) << err;
  EXPECT_NE(err.find("ZeroDivisionError"), std::string::npos) << err;
}

// The kernel driver over the host runner's marks: ready, then per cell one
// mark on standard error and one with the code and the variables on
// standard output, after all of the cell's own output.
TEST(KernelDriver, RunsCellsAndDescribesVariables) {
  // The same nonce goes into the program and to StartProc. With two different ones the kernel's
  // marks would pass as ordinary text.
  const std::string nonce = pyhost::Nonce();
  auto started = pyhost::StartProc(BuildKernelProgram("http://127.0.0.1:9", nonce), nonce, pyhost::CellEnv());
  ASSERT_TRUE(started) << started.error().Message();
  pyhost::Proc& p = **started;
  // One deadline covers every wait in this test, so a kernel that hangs fails the test instead of
  // blocking it.
  auto [ctx, cancel] = b::Context::WithTimeout(b::Context::Background(), 120s);
  // `ctx` is a structured binding, so the lambda captures it by an initialiser of its own. A mark
  // that does not parse comes back as an empty value, which makes the comparisons after it fail.
  auto next = [&, ctx = ctx](pyhost::Stream& s) {
    auto [mark, why] = p.WaitMark(s, ctx);
    EXPECT_EQ(why, "") << "no mark";
    auto v = json::Parse(mark);
    return v ? *v : json::Value();
  };
  json::Value ready = next(p.Stdout);
  EXPECT_EQ(ready["ready"], true);
  EXPECT_EQ(ready["pid"], p.Pid());

  struct Case {
    std::string name, source, out, errHas;
    int code;
  };
  // The cells share one kernel, and a case's id is its index plus one. The fifth defines g and the
  // sixth calls it, so the traceback must name <cell-5>; a case put in before them changes that
  // number.
  const std::vector<Case> cases = {
      {"expression", "x = 41\ns = 'a' * 70\nt = (1, 2)\ndef f(): pass\nclass K: pass\nx + 1", "42\n", "", 0},
      {"input reads end of file", "input()", "", "EOFError", 1},
      {"exit without value", "raise SystemExit", "", "", 0},
      {"exit with 3", "import sys\nsys.exit(3)", "", "", 3},
      {"an earlier cell's line", "def g():\n    return 1 / 0\n", "", "", 0},
      {"traceback from the first cell frame", "print('before')\ng()", "before\n", "File \"<cell-5>\", line 2, in g", 1},
  };
  json::Value vars;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const int id = static_cast<int>(i) + 1;
    ASSERT_TRUE(p.Write(json::Value{{"op", "run"}, {"id", id}, {"source", c.source}}.dump() + "\n"));
    // Both marks are awaited before any text is taken, because Take stops at the mark popped last.
    // Only then does the text belong to this cell alone.
    EXPECT_EQ(next(p.Stderr), (json::Value{{"id", id}})) << c.name;
    json::Value done = next(p.Stdout);
    EXPECT_EQ(done["id"], id) << c.name;
    // Peek leaves the text in place, so building this message does not empty what Take reads
    // below.
    EXPECT_EQ(done["code"], c.code) << c.name << ": " << p.Stderr.Peek(0).first;
    EXPECT_EQ(p.Stdout.Take(), c.out) << c.name;
    const std::string err = p.Stderr.Take();
    if (!c.errHas.empty()) {
      EXPECT_NE(err.find(c.errHas), std::string::npos) << c.name << ": " << err;
    }
    // Kept from the first cell only, before a later one adds g to the kernel's names.
    if (i == 0) vars = done["vars"];
  }
  // The order counts: values by name, then the function, then the class. The 70 characters of `s`
  // are cut to 60 inside the quotes with an ellipsis after them, while the size still tells the
  // full length.
  const json::Value want = json::Value::array({
      {{"kind", "value"}, {"type", "str"}, {"size", "70 chars"}, {"value", "'" + std::string(60, 'a') + "'\u2026"},
       {"name", "s"}},
      {{"kind", "value"}, {"type", "tuple"}, {"size", "2 items"}, {"value", ""}, {"name", "t"}},
      {{"kind", "value"}, {"type", "int"}, {"size", ""}, {"value", "41"}, {"name", "x"}},
      {{"kind", "function"}, {"type", "function"}, {"size", ""}, {"value", ""}, {"name", "f"}},
      {{"kind", "class"}, {"type", "type"}, {"size", ""}, {"value", ""}, {"name", "K"}},
  });
  EXPECT_EQ(vars, want) << vars.dump(1);

  // An interrupt ends the running cell with code 130 and a traceback of the
  // cell's frames only; the kernel goes on. The cell sleeps in short steps:
  // a signal that lands after the print but before a single long sleep has
  // begun is only looked at once that sleep ends.
  const int id = static_cast<int>(cases.size()) + 1;
  // Without flush=True the word could stay in Python's buffer while the cell loops. Seeing it
  // through Peek proves that the cell is running before the interrupt is sent.
  ASSERT_TRUE(p.Write(json::Value{{"op", "run"}, {"id", id}, {"source", "import time\nprint('started', flush=True)\n"
                                                                          "while True:\n    time.sleep(0.05)"}}
                          .dump() +
                      "\n"));
  while (p.Stdout.Peek(0).first.find("started\n") == std::string::npos) ASSERT_TRUE(p.Stdout.WaitNote(ctx));
  ASSERT_TRUE(p.Interrupt());
  // An interrupted cell still sends both marks, so the pairing of marks and ids holds for whatever
  // runs next.
  EXPECT_EQ(next(p.Stderr), (json::Value{{"id", id}}));
  json::Value stopped = next(p.Stdout);
  EXPECT_EQ(stopped["code"], 130) << stopped.dump();
  // The interrupt may land on the print's line or the sleep's.
  const std::string tb = p.Stderr.Take();
  EXPECT_TRUE(tb.starts_with("Traceback (most recent call last):\n  File \"<cell-" + std::to_string(id) + ">\", line "))
      << tb;
  EXPECT_TRUE(tb.ends_with("\nKeyboardInterrupt\n")) << tb;
  // Python names code given as text "<string>", so this name would show a frame from outside the
  // cell.
  EXPECT_EQ(tb.find("<string>"), std::string::npos) << tb;
  p.Kill();
}

TEST(Results, SplitAndFinish) {
  struct Case {
    std::string name, out, text;
    std::string result;  // the "result" as JSON text, "" for none
  };
  // In the case with two markers the kept lines are "x" and the empty piece after the last feed,
  // which join to "x\n". With the broken last marker only that empty piece is kept, so the text is
  // empty.
  const std::vector<Case> cases = {
      {"none", "a\nb\n", "a\nb\n", ""},
      {"one", "a\n__QUORL_RESULT__{\"count\":1}\nb\n", "a\nb\n", R"({"count":1})"},
      {"two, the last wins", "__QUORL_RESULT__{\"count\":1}\nx\n__QUORL_RESULT__{\"count\":2}\n", "x\n",
       R"({"count":2})"},
      {"broken JSON is dropped", "a\n__QUORL_RESULT__{\"count\":\nb", "a\nb", ""},
      {"a last one that breaks hides an earlier good one", "__QUORL_RESULT__[1]\n__QUORL_RESULT__{\n", "", ""},
      {"marker inside a line is text", "x __QUORL_RESULT__{}\n", "x __QUORL_RESULT__{}\n", ""},
      {"empty output", "", "", ""},
  };
  for (const auto& c : cases) {
    json::Value reply{{"stdout", c.out}, {"code", 0}};
    FinishPythonOut(reply);
    EXPECT_EQ(reply["stdout"], c.text) << c.name;
    if (c.result.empty()) {
      // Asked with contains, because indexing a missing key could add it to the reply.
      EXPECT_FALSE(reply.contains("result")) << c.name << ": " << reply.dump();
    } else {
      EXPECT_EQ(reply["result"], *json::Parse(c.result)) << c.name << ": " << reply.dump();
    }
  }
  // A marker line at the very end counts without a line feed.
  EXPECT_EQ(SplitPythonResult("__QUORL_RESULT__{}").result, "{}");
  json::Value failed{{"error", "cannot start"}};
  // A reply without "stdout", as after a failed start, must come through unchanged.
  FinishPythonOut(failed);
  EXPECT_EQ(failed, (json::Value{{"error", "cannot start"}}));
}

TEST(Settings, CellTimeout) {
  struct Case {
    const char* value;  // nullptr: unset
    b::Duration want;
  };
  // " 7 " loses its outer spaces and counts as seconds, while the inner space of "5 s" stays and
  // makes it unreadable. "0" is a number but not positive, so it gives the default too.
  const std::vector<Case> cases = {
      {nullptr, 30s}, {"", 30s}, {"0", 30s}, {"5", 5s}, {" 7 ", 7s}, {"90s", 90s}, {"1h30m", 5400s},
      {"1.5s", 1500ms}, {"x", 30s}, {"-5", 30s}, {"-5s", 30s}, {"5 s", 30s},
  };
  for (const auto& c : cases) {
    // The 1 lets setenv overwrite the value left by the case before; a null value must go to
    // unsetenv instead.
    if (c.value) ::setenv("QUORL_PYTHON_TIMEOUT", c.value, 1);
    else ::unsetenv("QUORL_PYTHON_TIMEOUT");
    EXPECT_EQ(PythonCellTimeout(), c.want) << (c.value ? c.value : "unset");
  }
  ::unsetenv("QUORL_PYTHON_TIMEOUT");

  ::unsetenv("QUORL_ALLOW_PYTHON");
  // Checked after unsetting, so a value from the surrounding environment cannot decide the
  // outcome.
  EXPECT_FALSE(PythonAllowed());
  ::setenv("QUORL_ALLOW_PYTHON", "1", 1);
  EXPECT_TRUE(PythonAllowed());
  ::unsetenv("QUORL_ALLOW_PYTHON");
}

}  // namespace
}  // namespace quorl::pyprelude
