// Notebooks as documents and their cells in Debian's /usr/bin/python3: the
// routes of a console on 127.0.0.1, and the kernel table with its seams.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "engine/base/env_test_util.h"
#include "engine/lake/lake_test_util.h"
#include "engine/pyhost/pyhost.h"
#include "engine/ui/notebooks/kernels.h"
#include "engine/ui/ui_test_util.h"
#include "tools/console-harness/harness_test_util.h"

namespace quorl::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::ScopedEnv;
using testing::Console;
using testing::Curl;
using testing::parse;

// The initializer registers the environment before main runs the tests, and GoogleTest takes
// ownership of the object. Environments are set up in order of registration, so this one comes
// before PythonEnv.
const auto* const kDuck =
    ::testing::AddGlobalTestEnvironment(new quorl::lake::testing::DuckEnv(QUORL_DUCKDB_PROGRAM));

struct PythonEnv : ::testing::Environment {
  void SetUp() override {
    ::setenv("QUORL_PYTHON", "/usr/bin/python3", 1);
    ::setenv("QUORL_ALLOW_PYTHON", "1", 1);
    // Settings inherited from the caller's shell would change the results. With these cleared the
    // defaults hold (4 kernels, 30 minutes idle, 5 seconds grace) unless a test sets its own.
    for (const char* n : {"QUORL_KERNEL_MAX", "QUORL_KERNEL_IDLE", "QUORL_KERNEL_GRACE", "QUORL_PYTHON_TIMEOUT"})
      ::unsetenv(n);
  }
};
const auto* const kPython = ::testing::AddGlobalTestEnvironment(new PythonEnv);

std::string tempDir(const std::string& name) { return repo::testing::TempDir(name); }

json::Value postJSON(Console& c, const std::string& path, const json::Value& body) {
  // A request without "async" is answered only when its cell has ended, so the 180 seconds must
  // cover the whole run.
  auto g = Curl({"-X", "POST", "-H", "Content-Type: application/json", "--max-time", "180", "--data-binary",
                 body.dump(), c.URL(path)});
  EXPECT_EQ(g.status, 200) << path << " " << g.body;
  return parse(g.body);
}
json::Value getJSON(Console& c, const std::string& target) {
  auto g = Curl({c.URL(target)});
  EXPECT_EQ(g.status, 200) << target << " " << g.body;
  return parse(g.body);
}

// Polls a run until `until` holds for its report (the run's own progress is
// the event; the bound only keeps a broken run from hanging the suite).
json::Value pollRun(Console& c, int64_t run, const std::function<bool(const json::Value&)>& until) {
  // The bound is 6000 sleeps of 20 ms, about two minutes plus the requests. No offsets are sent,
  // so each report carries the output from its start, and a text once printed cannot be missed
  // between two polls. After a timeout the last report is still returned, so the caller's checks
  // can show it.
  json::Value r;
  for (int i = 0; i < 6000; ++i) {
    r = getJSON(c, "/api/kernel/output?run=" + std::to_string(run));
    if (until(r)) return r;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "run " << run << " never got there: " << r.dump();
  return r;
}
json::Value doneResult(Console& c, int64_t run) {
  return pollRun(c, run, [](const json::Value& r) { return r.value("state", "") == "done"; })["result"];
}
// A missing or non-string field is simply no match, so polling can go on while a report has no
// output yet.
bool hasText(const json::Value& r, const char* key, const std::string& text) {
  return r.contains(key) && r[key].is_string() && r[key].get<std::string>().find(text) != std::string::npos;
}
int64_t startAsync(Console& c, const std::string& notebook, const std::string& source) {
  json::Value r = postJSON(c, "/api/run/python", {{"source", source}, {"notebook", notebook}, {"async", true}});
  EXPECT_EQ(r.value("state", ""), "queued") << r.dump();
  // Falls back to 0, which is never a run's id, when the start was refused.
  return r.value("run", int64_t(0));
}
// Signal 0 only tests whether the process exists. Zero and negative numbers would address process
// groups, hence the guard. An exited child that has not been waited for still counts as alive, so
// a false answer for a kernel means it was also reaped.
bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// ------------------------------------------------------------ notebooks

TEST(Notebooks, SaveListOpenDelete) {
  Console c(testing::NewStore("nb"));
  json::Value saved = postJSON(c, "/api/notebook", {{"cells", {{{"type", "code"}, {"source", "1+1"}}}}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  const std::string id = saved["id"];
  // The fixed 4 and the class [89ab] check the version and variant bits that uuid4 sets.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;

  json::Value opened = getJSON(c, "/api/notebook?id=" + id);
  // The save gave no name and no runtime, so this shows the default name and, below, a null
  // runtime.
  EXPECT_EQ(opened["notebook"]["name"], "untitled");
  EXPECT_EQ(opened["notebook"]["cells"].size(), 1u);
  EXPECT_TRUE(opened["notebook"]["runtime"].is_null());

  // Saving again under the id replaces the document.
  json::Value again = postJSON(c, "/api/notebook", {{"id", id}, {"name", "sales"}, {"runtime", "host"}, {"cells", 7}});
  EXPECT_EQ(again["id"], id);
  // An empty name must be treated like a missing one.
  json::Value other = postJSON(c, "/api/notebook", {{"name", ""}});
  json::Value list = getJSON(c, "/api/notebooks");
  ASSERT_EQ(list["notebooks"].size(), 2u) << list.dump();
  // The rows are told apart by id, so the test does not depend on their order.
  for (const auto& row : list["notebooks"]) {
    // Whole rows are compared, so an extra field such as "ts" would fail too. The saved "cells"
    // was 7, which is not an array and counts as 0 cells.
    if (row["id"] == id) EXPECT_EQ(row, (json::Value{{"id", id}, {"name", "sales"}, {"cells", 0}}));
    else EXPECT_EQ(row, (json::Value{{"id", other["id"]}, {"name", "untitled"}, {"cells", 0}}));
  }
  EXPECT_EQ(getJSON(c, "/api/notebook?id=" + id)["notebook"]["runtime"], "host");

  EXPECT_EQ(postJSON(c, "/api/notebook/delete", {{"id", id}})["deleted"], 1);
  EXPECT_EQ(getJSON(c, "/api/notebook?id=" + id), (json::Value{{"error", "not found"}}));
  // A numeric id counts as missing. Curl is called directly because postJSON expects status 200.
  auto noID = Curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "{\"id\": 5}",
                    c.URL("/api/notebook/delete")});
  EXPECT_EQ(noID.status, 400);
  EXPECT_EQ(parse(noID.body), (json::Value{{"error", "id required"}}));
}

// A console-harness node: its own library, its console and sync listener on
// 127.0.0.1; stops when its standard input closes.
struct Harness : harness::testing::HarnessProcess {
  Harness() : HarnessProcess(QUORL_CONSOLE_HARNESS, {"--dir", tempDir("nb-node") + "/library"}) {}
  json::Value Post(const std::string& path, const json::Value& body) const {
    auto g = Curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body.dump(),
                   URL(path)});
    EXPECT_EQ(g.status, 200) << path << " " << g.body;
    return parse(g.body);
  }
  json::Value Get(const std::string& target) const {
    auto g = Curl({URL(target)});
    EXPECT_EQ(g.status, 200) << target << " " << g.body;
    return parse(g.body);
  }
};

TEST(Notebooks, ASecondNodeListsThemAfterASync) {
  Harness a, b;
  const std::string id = a.Post("/api/notebook", {{"name", "shared"}, {"cells", json::Value::array()}})["id"];
  // A node that holds nothing would want a whole snapshot: b keeps a
  // notebook of its own first.
  b.Post("/api/notebook", {{"name", "own"}});
  json::Value synced = b.Post("/api/sync", {{"host", "127.0.0.1"}, {"port", a.wire}});
  // Post has checked only the HTTP status; a sync that failed with this peer shows as "error" in
  // the peer's entry.
  ASSERT_FALSE(synced["synced"][0].contains("error")) << synced.dump();
  json::Value list = b.Get("/api/notebooks");
  std::set<std::string> names;
  // Both names must appear: the two nodes wrote their notebooks independently, so the list has to
  // join the two versions, not show just one of them.
  for (const auto& row : list["notebooks"]) names.insert(row["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"own", "shared"})) << list.dump();
  // Opening by id must also find the document that came from the other node.
  EXPECT_EQ(b.Get("/api/notebook?id=" + id)["notebook"]["name"], "shared");
}

// ------------------------------------------------------------ one-shot

TEST(RunPython, DisabledRefusesWithoutStartingAnInterpreter) {
  const std::string dir = tempDir("nb-off");
  const std::string probe = dir + "/python", touched = dir + "/started";
  std::ofstream(probe) << "#!/bin/sh\ntouch " << touched << "\nexec /usr/bin/python3 \"$@\"\n";
  fs::permissions(probe, fs::perms::owner_all);
  ScopedEnv py("QUORL_PYTHON", probe.c_str());
  ScopedEnv off("QUORL_ALLOW_PYTHON", nullptr);
  Console c(testing::NewStore("nb"));
  // Both paths are tried with and without a notebook, because the refusal must come before the
  // choice between kernel and one-shot.
  for (const char* path : {"/api/run/python", "/api/kernel/run"})
    for (const json::Value& body : {json::Value{{"source", "1"}}, json::Value{{"source", "1"}, {"notebook", "n"}}})
      EXPECT_EQ(postJSON(c, path, body),
                (json::Value{{"error", "Python execution is disabled. Restart the node with QUORL_ALLOW_PYTHON=1 to "
                                       "run notebook Python cells."}}));
  EXPECT_FALSE(fs::exists(touched));
}

TEST(RunPython, OneShotWithoutNotebookOrKernels) {
  Console c(testing::NewStore("nb"));
  // The value of the last expression is printed without a print call. The reply is compared whole,
  // so a one-shot run must not carry a "kernel" field.
  EXPECT_EQ(postJSON(c, "/api/run/python", {{"source", "x=1\nx+1"}}),
            (json::Value{{"stdout", "2\n"}, {"stderr", ""}, {"code", 0}}));
  // Set while the console is already running: the route reads the limit at each request. With 0
  // kernels the cell runs one-shot and "async" has no effect, so the reply is the output itself.
  ScopedEnv none("QUORL_KERNEL_MAX", "0");
  json::Value r = postJSON(c, "/api/kernel/run", {{"source", "print('hi')"}, {"notebook", "n1"}, {"async", true}});
  EXPECT_EQ(r, (json::Value{{"stdout", "hi\n"}, {"stderr", ""}, {"code", 0}}));
  EXPECT_EQ(getJSON(c, "/api/kernels")["kernels"], json::Value::array());
}

// ------------------------------------------------------------- kernels

TEST(Kernels, SettingsAndEmptyListing) {
  Console c(testing::NewStore("nb"));
  EXPECT_EQ(getJSON(c, "/api/kernels"),
            (json::Value{{"kernels", json::Value::array()}, {"max", 4}, {"idleSeconds", 1800}}));
  struct Case {
    const char* value;
    int64_t max;
  };
  // Spaces around a number are accepted and 0 is a real value. A negative number, other text and
  // an empty value all fall back to 4.
  for (const Case& k : {Case{"0", 0}, Case{" 2 ", 2}, Case{"-1", 4}, Case{"x", 4}, Case{"", 4}}) {
    ScopedEnv e("QUORL_KERNEL_MAX", k.value);
    EXPECT_EQ(KernelMax(), k.max) << k.value;
  }
  ScopedEnv idle("QUORL_KERNEL_IDLE", "90s");
  // A grace of 0 is not positive, so the default of 5 seconds applies, while "90s" is taken as a
  // duration text.
  ScopedEnv grace("QUORL_KERNEL_GRACE", "0");
  EXPECT_EQ(KernelIdle(), 90s);
  EXPECT_EQ(KernelGrace(), 5s);
  // No run is named, so the route asks for run 0, which never exists.
  EXPECT_EQ(getJSON(c, "/api/kernel/output"),
            (json::Value{{"error", "no such run (it finished more than ten minutes ago, or the node restarted)"}}));
  EXPECT_EQ(getJSON(c, "/api/kernel/vars?notebook=n"), (json::Value{{"kernel", false}, {"vars", json::Value::array()}}));
}

TEST(Kernels, RunsInOrderAndKeepNames) {
  Console c(testing::NewStore("nb"));
  // The first cell loops until this file exists. The test thus decides when the run ends, and the
  // checks on the running and queued states do not depend on timing.
  const std::string gate = tempDir("nb-gate") + "/open";
  // The flush lets the text be seen while the cell still runs. The path goes in as a JSON string,
  // which Python reads as a string literal.
  const int64_t first = startAsync(c, "nb1",
                                   "import os, time\nprint('waiting', flush=True)\nwhile not os.path.exists(" +
                                       json::Value(gate).dump() + "):\n    time.sleep(0.02)\nx = 41");
  const int64_t second = startAsync(c, "nb1", "x + 1");
  // Ids are given out when a cell is queued, not when it starts.
  EXPECT_EQ(second, first + 1);
  json::Value running =
      pollRun(c, first, [](const json::Value& r) { return hasText(r, "stdout", "waiting"); });
  EXPECT_EQ(running["state"], "running");
  // "waiting" and its newline are 8 bytes; this is the offset to send next, as the following
  // request does.
  EXPECT_EQ(running["out"], 8);
  // Offsets give only what is new.
  EXPECT_EQ(getJSON(c, "/api/kernel/output?run=" + std::to_string(first) + "&out=8")["stdout"], "");
  EXPECT_EQ(getJSON(c, "/api/kernel/output?run=" + std::to_string(second))["state"], "queued");
  // Counts only the cell that waits, not the one that is running.
  EXPECT_EQ(getJSON(c, "/api/kernels")["kernels"][0]["queued"], 1);
  std::ofstream(gate) << "";

  json::Value a = doneResult(c, first), b = doneResult(c, second);
  EXPECT_EQ(a["stdout"], "waiting\n");
  EXPECT_EQ(a["code"], 0);
  // 42 needs x = 41 from the first cell, so this proves both the order and the shared names. The
  // equal pid below shows that one process ran both.
  EXPECT_EQ(b["stdout"], "42\n") << b.dump();
  EXPECT_EQ(b["kernel"]["runs"], 2);
  EXPECT_EQ(b["kernel"]["pid"], a["kernel"]["pid"]);

  // This cell needs numpy in the interpreter; the array checks how shape and element type are
  // reported.
  json::Value arr = postJSON(c, "/api/run/python",
                             {{"source", "import numpy as np\na = np.zeros((2, 3), dtype=np.float32)"},
                              {"notebook", "nb1"}});
  EXPECT_EQ(arr["code"], 0) << arr.dump();
  json::Value vars = getJSON(c, "/api/kernel/vars?notebook=nb1");
  EXPECT_EQ(vars["kernel"], true);
  EXPECT_EQ(vars["busy"], false);
  bool sawX = false, sawA = false;
  // The order of the variables is not assumed. The flags take the result of the comparison, so a
  // name found with the wrong type or shape still fails.
  for (const auto& v : vars["vars"]) {
    if (v["name"] == "x") sawX = v["type"] == "int";
    if (v["name"] == "a") sawA = v["size"] == "2 \u00d7 3" && v["value"] == "float32";
  }
  EXPECT_TRUE(sawX && sawA) << vars.dump();
}

TEST(Kernels, TimeLimitInterruptsThenKills) {
  // Limit and grace are both one second, so the two outcomes below come quickly: a cell that
  // yields to the interrupt, and one that has to be killed.
  ScopedEnv limit("QUORL_PYTHON_TIMEOUT", "1");
  ScopedEnv grace("QUORL_KERNEL_GRACE", "1");
  Console c(testing::NewStore("nb"));
  EXPECT_EQ(postJSON(c, "/api/run/python", {{"source", "kept = 7"}, {"notebook", "t"}})["code"], 0);
  // The sleep outlasts the limit, and the interrupt ends it within the grace. Code 130 marks a
  // cell that was interrupted while its kernel lived on, as the next cell proves by still finding
  // "kept".
  json::Value slow = postJSON(c, "/api/run/python", {{"source", "import time\ntime.sleep(5)"}, {"notebook", "t"}});
  EXPECT_EQ(slow["code"], 130) << slow.dump();
  EXPECT_TRUE(hasText(slow, "stderr",
                      "\n[timed out after 1s (QUORL_PYTHON_TIMEOUT): the cell was interrupted; the kernel and its "
                      "state are kept]"))
      << slow.dump();
  EXPECT_EQ(postJSON(c, "/api/run/python", {{"source", "kept"}, {"notebook", "t"}})["stdout"], "7\n");

  // Taken before the kill, since the pid is no longer listed afterwards.
  const int pid = getJSON(c, "/api/kernels")["kernels"][0]["pid"];
  // The loop swallows each KeyboardInterrupt, so only the kill can end it, after about one second
  // of limit and one of grace. The code is then -1 and "kernel" is null.
  json::Value stubborn = postJSON(
      c, "/api/run/python",
      {{"source", "import time\nwhile True:\n    try:\n        time.sleep(10)\n    except KeyboardInterrupt:\n        "
                  "pass"},
       {"notebook", "t"}});
  EXPECT_EQ(stubborn["code"], -1);
  EXPECT_TRUE(stubborn["kernel"].is_null());
  EXPECT_TRUE(hasText(stubborn, "stderr",
                      "\n[timed out after 1s and did not stop within 1s of the interrupt; the kernel was killed and "
                      "its state is gone]"))
      << stubborn.dump();
  EXPECT_FALSE(alive(pid));
  // The next cell starts a fresh kernel without the old names.
  EXPECT_EQ(postJSON(c, "/api/run/python", {{"source", "'kept' in dir()"}, {"notebook", "t"}})["stdout"], "False\n");
}

TEST(Kernels, UserInterruptAndRestart) {
  Console c(testing::NewStore("nb"));
  // Interrupting a notebook without a kernel is answered, not refused, and needs no kernel to be
  // started.
  EXPECT_EQ(postJSON(c, "/api/kernel/interrupt", {{"notebook", "u"}})["kernel"], "none");
  EXPECT_EQ(postJSON(c, "/api/kernel/run", {{"source", "y = 3"}, {"notebook", "u"}})["code"], 0);
  EXPECT_EQ(postJSON(c, "/api/kernel/interrupt", {{"notebook", "u"}})["kernel"], "idle");

  // The cell holds on after the interrupt until the test lets it go, so the
  // second interrupt finds the run still stopping.
  const std::string gate = tempDir("nb-int") + "/open";
  // After printing "caught" the cell waits for the gate and then raises the interrupt again, so it
  // still ends as interrupted and not as a normal run.
  const int64_t run = startAsync(c, "u",
                                 "import os, time\nprint('go', flush=True)\ntry:\n    time.sleep(60)\nexcept "
                                 "KeyboardInterrupt:\n    print('caught', flush=True)\n    while not os.path.exists(" +
                                     json::Value(gate).dump() + "):\n        time.sleep(0.02)\n    raise");
  // Waits until the cell is really running; an earlier interrupt could find it still queued.
  pollRun(c, run, [](const json::Value& r) { return hasText(r, "stdout", "go"); });
  EXPECT_EQ(postJSON(c, "/api/kernel/interrupt", {{"notebook", "u"}}), (json::Value{{"ok", true}, {"kernel", "interrupting"}}));
  pollRun(c, run, [](const json::Value& r) { return hasText(r, "stdout", "caught"); });
  // The default grace of 5 seconds has been running since the first interrupt. The checks from
  // here to the opening of the gate must fit into it, or the kernel is killed and the result below
  // differs.
  EXPECT_EQ(getJSON(c, "/api/kernels")["kernels"][0]["state"], "interrupting");
  EXPECT_EQ(postJSON(c, "/api/kernel/interrupt", {{"notebook", "u"}})["kernel"], "interrupting");
  std::ofstream(gate) << "";
  json::Value r = doneResult(c, run);
  EXPECT_EQ(r["code"], 130);
  EXPECT_TRUE(hasText(r, "stderr", "\n[interrupted; the kernel and its state are kept]")) << r.dump();
  // The value set before the interrupt is still there, which shows that the kernel was kept.
  EXPECT_EQ(postJSON(c, "/api/kernel/run", {{"source", "y"}, {"notebook", "u"}})["stdout"], "3\n");

  // A restart during a run ends it with the exit code.
  const int64_t longRun = startAsync(c, "u", "import time\nprint('go', flush=True)\ntime.sleep(60)");
  pollRun(c, longRun, [](const json::Value& r) { return hasText(r, "stdout", "go"); });
  const int pid = getJSON(c, "/api/kernels")["kernels"][0]["pid"];
  EXPECT_EQ(postJSON(c, "/api/kernel/restart", {{"notebook", "u"}}), (json::Value{{"ok", true}, {"stopped", true}}));
  // Checked without polling: the old process must be gone by the time the restart is answered.
  EXPECT_FALSE(alive(pid));
  json::Value died = doneResult(c, longRun);
  EXPECT_EQ(died["code"], -1);
  EXPECT_TRUE(died["kernel"].is_null());
  EXPECT_TRUE(hasText(died, "stderr", "\n[the kernel died (exit -1); its state is gone. The next cell starts a new one]"))
      << died.dump();
  // The restart only removed the kernel; a new one would start with the next cell, so there is
  // nothing to stop now.
  EXPECT_EQ(postJSON(c, "/api/kernel/restart", {{"notebook", "u"}})["stopped"], false);
}

TEST(Kernels, FullTableNamesTheOthers) {
  ScopedEnv one("QUORL_KERNEL_MAX", "1");
  Console c(testing::NewStore("nb"));
  // The cell has ended, but its idle kernel still holds the only slot.
  EXPECT_EQ(postJSON(c, "/api/run/python", {{"source", "1"}, {"notebook", "n-a"}})["code"], 0);
  // The new notebook is refused and the idle kernel is not pushed out to make room. The message
  // lists the holder by its id, as "n-a" was given no name.
  EXPECT_EQ(postJSON(c, "/api/run/python", {{"source", "1"}, {"notebook", "n-b"}, {"name", "Second"}}),
            (json::Value{{"error",
                          "this node runs at most 1 kernels (QUORL_KERNEL_MAX) and all are held: n-a. Shut one down "
                          "from its notebook, or wait for the idle limit"}}));
}

TEST(Kernels, RunIdsStartAtOneForEachServer) {
  // Declared outside the block so that both values outlive the first server.
  int64_t last = 0;
  int pid = 0;
  {
    Console c(testing::NewStore("nb"));
    EXPECT_EQ(startAsync(c, "r", "1"), 1);
    last = startAsync(c, "r", "2");
    EXPECT_EQ(doneResult(c, last)["stdout"], "2\n");
    pid = getJSON(c, "/api/kernels")["kernels"][0]["pid"];
  }
  // Shutting the server down ended its kernel.
  EXPECT_FALSE(alive(pid));
  Console c(testing::NewStore("nb"));
  // Asked before the new server has started any run, so no new run can have taken the old id.
  EXPECT_TRUE(hasText(getJSON(c, "/api/kernel/output?run=" + std::to_string(last)), "error", "no such run"));
  EXPECT_EQ(startAsync(c, "r", "1"), 1);
}

TEST(Kernels, ListingReportsMemoryFromTheGPUTool) {
  const std::string dir = tempDir("nb-gpu");
  // This script comes first in PATH in place of the real tool. It ignores its arguments and prints
  // a file that the test can fill later.
  std::ofstream(dir + "/nvidia-smi") << "#!/bin/sh\ncat " << dir << "/apps.csv\n";
  fs::permissions(dir + "/nvidia-smi", fs::perms::owner_all);
  // The old PATH stays behind the new directory, because cat and other programs must still be
  // found.
  const std::string path = dir + ":" + base::EnvString("PATH");
  ScopedEnv p("PATH", path.c_str());
  Console c(testing::NewStore("nb"));
  EXPECT_EQ(postJSON(c, "/api/run/python", {{"source", "1"}, {"notebook", "g"}, {"name", "GPU book"}})["code"], 0);
  // The table file does not exist yet at this point, so the tool fails here; the listing must
  // still give the row with its pid.
  const int pid = getJSON(c, "/api/kernels")["kernels"][0]["pid"];
  // The kernel's two rows add up to 100 + 28 = 128. The row of another pid must not count, and the
  // line that does not parse must not spoil the rest.
  std::ofstream(dir + "/apps.csv") << pid << ", 100\n" << pid << ", 28\n" << pid + 1 << ", 5\nbad line\n";
  json::Value row = getJSON(c, "/api/kernels")["kernels"][0];
  EXPECT_EQ(row["gpuMemMB"], 128);
  EXPECT_GT(row["rssBytes"].get<int64_t>(), 0);
  EXPECT_EQ(row["name"], "GPU book");
  EXPECT_EQ(row["notebook"], "g");
  EXPECT_EQ(row["state"], "idle");
  EXPECT_EQ(row["runs"], 1);
}

// ------------------------------------------------------ the table's seams

TEST(KernelTable, FailingInterruptStopsAtOnce) {
  // An hour of grace makes the point visible: if the table waited it out after a failed interrupt,
  // the test would hang. It has to kill at once.
  ScopedEnv grace("QUORL_KERNEL_GRACE", "1h");
  KernelHooks h;
  h.Interrupt = [](pyhost::Proc&) -> base::Status { return base::Failf("cannot"); };
  KernelTable t(std::move(h));
  json::Value r = t.RunInKernel("s", "", "import time\ntime.sleep(60)", 1s);
  EXPECT_EQ(r["code"], -1);
  // The message quotes the configured grace, although none of it was waited for.
  EXPECT_TRUE(hasText(r, "stderr", "did not stop within 1h0m0s of the interrupt")) << r.dump();

  // The same notebook again: its kernel was killed above, so this run starts a new one. The long
  // limit leaves the user's interrupt as the only thing that stops the cell.
  auto id = t.StartRun("s", "", "import time\nprint('go', flush=True)\ntime.sleep(60)", 1h);
  ASSERT_TRUE(std::holds_alternative<int64_t>(id));
  for (int i = 0; i < 6000 && !hasText(t.Output(std::get<int64_t>(id), 0, 0), "stdout", "go"); ++i)
    std::this_thread::sleep_for(20ms);
  // The answer is "interrupting" even though the hook fails; the failure shows only in the run's
  // result.
  EXPECT_EQ(t.Interrupt("s"), "interrupting");
  json::Value out;
  for (int i = 0; i < 6000; ++i) {
    out = t.Output(std::get<int64_t>(id), 0, 0);
    if (out["state"] == "done") break;
    std::this_thread::sleep_for(20ms);
  }
  // A failed interrupt by the user has its own text, different from the one for the time limit
  // above.
  EXPECT_TRUE(hasText(out["result"], "stderr",
                      "\n[this platform cannot interrupt a cell; the kernel was stopped and its state is gone]"))
      << out.dump();
}

TEST(KernelTable, ReaperTakesIdleKernelsOnly) {
  // Atomic because the table may read the clock on its own threads while the test moves it. It is
  // declared before the table, whose hook refers to it, and so outlives it.
  std::atomic<int64_t> offset{0};
  KernelHooks h;
  h.Now = [&] { return std::chrono::system_clock::now() + std::chrono::minutes(offset.load()); };
  KernelTable t(std::move(h));
  EXPECT_EQ(t.RunInKernel("idle", "", "1", 30s)["code"], 0);
  const std::string gate = tempDir("nb-reap") + "/open";
  auto busy = t.StartRun("busy", "", "import os, time\nprint('go', flush=True)\nwhile not os.path.exists(" +
                                         json::Value(gate).dump() + "):\n    time.sleep(0.02)",
                         1h);
  ASSERT_TRUE(std::holds_alternative<int64_t>(busy));
  const int64_t run = std::get<int64_t>(busy);
  for (int i = 0; i < 6000 && !hasText(t.Output(run, 0, 0), "stdout", "go"); ++i) std::this_thread::sleep_for(20ms);

  EXPECT_EQ(t.ReapOnce(), 0);  // nobody idle long enough yet
  int idlePid = 0;
  // The pid is looked up by notebook, since the list also holds the busy kernel, and before the
  // reaper removes the row.
  for (const auto& row : t.List())
    if (row["notebook"] == "idle") idlePid = row["pid"];
  // Moves the clock 31 minutes ahead, past the default limit of 30, without waiting. The busy
  // kernel's times are just as old by this clock, so only its running cell keeps it from being
  // reaped.
  offset = 31;
  EXPECT_EQ(t.ReapOnce(), 1);
  EXPECT_FALSE(alive(idlePid));
  json::Value rows = t.List();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["notebook"], "busy");
  EXPECT_EQ(rows[0]["state"], "busy");
  // Lets the busy cell end by itself, and the loop below waits for that before the table is
  // destroyed.
  std::ofstream(gate) << "";
  for (int i = 0; i < 6000 && t.Output(run, 0, 0)["state"] != "done"; ++i) std::this_thread::sleep_for(20ms);
}

}  // namespace
}  // namespace quorl::ui
