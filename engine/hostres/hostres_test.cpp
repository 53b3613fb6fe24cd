#include "engine/hostres/hostres.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/base/tempdir_test_util.h"
#include "engine/hostres/internal.h"

namespace quorl::hostres {
namespace {

namespace fs = std::filesystem;

const char* const kExample =
    "c=8;l=1.50;m=1000;d=2000;s=-1;b=0a1b2c3d;h=w1:0.500|w2:2.000;k=c1|c2;"
    "p=p1:r:1700000000000:12.3:5.0:250:3:100:0.500:1.250:1700000000000,0.5000,1.250:s1@10.0,3.5";

Report exampleReport() {
  Report r;
  r.Cores = 8;
  r.Load1 = 1.5;
  r.MemFree = 1000;
  r.DiskFree = 2000;
  r.Slots = -1;
  r.Machine = "0a1b2c3d";
  r.Holds = {{"w1", 0.5}, {"w2", 2}};
  r.Caps = {"c2", "c1"};
  PipeGossip p;
  p.Status = "running";
  p.LastPass = 1700000000000;
  p.InRate = 12.34;
  p.OutRate = 5;
  p.LagMs = 250;
  p.Backlog = 3;
  p.Rows = 100;
  p.CPUCores = 0.5;
  p.CPUMsPerDoc = 1.25;
  p.Hist = {{1700000000000, 0.5, 1.25}};
  p.Steps = {{"s1", {10, 3.5}}};
  r.Pipes["p1"] = p;
  return r;
}

Report unmeasured(int64_t cores) {
  Report r;
  r.Cores = cores;
  return r;
}

// A fresh scratch folder per test, with the store folder a node makes.
struct Scratch : quorl::base::testing::ScopedTempDir {
  Scratch() : ScopedTempDir("hostres") { fs::create_directories(path() + "/.quorl"); }
};

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// ------------------------------------------------------------ text form

TEST(HostresText, Writing) {
  struct Case {
    const char* name;
    Report r;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"the example", exampleReport(), kExample});
  cases.push_back({"only the fixed sections", unmeasured(4), "c=4;l=-1.00;m=-1;d=-1;s=-1"});
  {
    Report r = unmeasured(2);
    r.MHz = 2400;
    r.Load1 = 0.125;  // exactly halfway: rounds to even
    cases.push_back({"clock and a halfway load", r, "c=2;l=0.12;m=-1;d=-1;s=-1;f=2400"});
  }
  {
    Report r = unmeasured(2);
    r.Load1 = 2.675;  // stored just below 2.675
    r.MHz = 0;
    cases.push_back({"load rounded from its binary value", r, "c=2;l=2.67;m=-1;d=-1;s=-1"});
  }
  for (const char* bad : {"0a1b 2c3", "0a1b:2c3", "a;b", "a=b", "a|b"}) {
    Report r = unmeasured(1);
    r.Machine = bad;
    cases.push_back({"unsafe machine id left out", r, "c=1;l=-1.00;m=-1;d=-1;s=-1"});
  }
  {
    Report r = unmeasured(1);
    r.Holds = {{"bad name", 1}, {"good_name", 1.0005}, {"", 3}, {"a/b#c.d-e", 0}};
    r.Caps = {"z", "has space", "", "a"};
    cases.push_back({"unsafe holds and capabilities dropped", r,
                     "c=1;l=-1.00;m=-1;d=-1;s=-1;h=a/b#c.d-e:0.000|good_name:1.000;k=a|z"});
  }
  {
    Report r = unmeasured(1);
    r.Holds = {{"x y", 1}};
    r.Caps = {"x:y"};
    cases.push_back({"no safe hold or capability: no section", r, "c=1;l=-1.00;m=-1;d=-1;s=-1"});
  }
  {
    Report r = unmeasured(1);
    PipeGossip a;
    a.Status = "paused";
    a.Steps = {{"bad id", {1, 1}}, {"ok", {2, 0}}};
    PipeGossip s;
    s.Status = "streaming";
    s.Hist = {{1, 0.25, 2}, {2, 0.5, 3}};
    r.Pipes = {{"b", a}, {"a", s}, {"bad|name", s}};
    cases.push_back({"pipelines: letters, history order, unsafe names", r,
                     "c=1;l=-1.00;m=-1;d=-1;s=-1;p=a:s:0:0.0:0.0:0:0:0:0.000:0.000:1,0.2500,2.000@2,0.5000,3.000:"
                     "|b:-:0:0.0:0.0:0:0:0:0.000:0.000::ok@2.0,0.0"});
  }
  for (const auto& c : cases) EXPECT_EQ(c.r.String(), c.want) << c.name;
}

TEST(HostresText, ExampleRoundTrips) {
  auto [r, ok] = Parse(kExample);
  ASSERT_TRUE(ok);
  EXPECT_EQ(r.String(), kExample);
  EXPECT_EQ(r.Cores, 8);
  EXPECT_DOUBLE_EQ(r.Load1, 1.5);
  EXPECT_EQ(r.Machine, "0a1b2c3d");
  EXPECT_EQ(r.Caps, (std::vector<std::string>{"c1", "c2"}));
  ASSERT_EQ(r.Pipes.count("p1"), 1u);
  const PipeGossip& p = r.Pipes["p1"];
  EXPECT_EQ(p.Status, "running");
  EXPECT_EQ(p.LastPass, 1700000000000);
  EXPECT_DOUBLE_EQ(p.InRate, 12.3);
  EXPECT_EQ(p.LagMs, 250);
  EXPECT_EQ(p.Rows, 100);
  ASSERT_EQ(p.Hist.size(), 1u);
  EXPECT_DOUBLE_EQ(p.Hist[0].MsPerDoc, 1.25);
  EXPECT_DOUBLE_EQ(p.Steps.at("s1").UsPerDoc, 3.5);
  // What is written from a parsed text parses to the same report again.
  auto [again, ok2] = Parse(r.String());
  EXPECT_TRUE(ok2);
  EXPECT_EQ(again.String(), r.String());
}

TEST(HostresText, Parsing) {
  struct Case {
    const char* in;
    bool ok;
    std::string want;  // the parsed report written again
  };
  const std::string none = "c=-1;l=-1.00;m=-1;d=-1;s=-1";
  const Case cases[] = {
      {"c=4", true, "c=4;l=-1.00;m=-1;d=-1;s=-1"},
      {"x=1;zz=2", false, none},
      {"c=abc", true, "c=0;l=-1.00;m=-1;d=-1;s=-1"},
      {"", false, none},
      {" \t\n", false, none},
      {"c", false, none},
      {"=4", false, none},
      {"cc=4;c4", false, none},
      {"  c=4;l=0.5  ", true, "c=4;l=0.50;m=-1;d=-1;s=-1"},
      {"c=4;;junk;l=0.5", true, "c=4;l=0.50;m=-1;d=-1;s=-1"},
      {"c=+7;s=-2;f=abc", true, "c=7;l=-1.00;m=-1;d=-1;s=-2"},
      {"c= 7", true, "c=0;l=-1.00;m=-1;d=-1;s=-1"},
      {"c=99999999999999999999", true, "c=0;l=-1.00;m=-1;d=-1;s=-1"},
      {"m=12345678901234;d=9223372036854775807", true, "c=-1;l=-1.00;m=12345678901234;d=9223372036854775807;s=-1"},
      {"l=1e0", true, "c=-1;l=1.00;m=-1;d=-1;s=-1"},
      {"l=nan", true, "c=-1;l=0.00;m=-1;d=-1;s=-1"},
      {"l=inf", true, "c=-1;l=0.00;m=-1;d=-1;s=-1"},
      {"f=3000", true, "c=-1;l=-1.00;m=-1;d=-1;s=-1;f=3000"},
      {"c=1;c=2", true, "c=2;l=-1.00;m=-1;d=-1;s=-1"},
      {"b=bad id", true, none},
      {"b=ab12", true, none + ";b=ab12"},
      {"h=a:1|a:2|b c:3|d:x|e|f:", true, none + ";h=a:2.000"},
      {"k=|a b|z|a", true, none + ";k=a|z"},
      {"p=p1:r:5", true, none + ";p=p1:r:5:0.0:0.0:0:0:0:0.000:0.000::"},
      {"p=p1:r:x", true, none},
      {"p=p1:r", true, none},
      {"p=bad name:r:5", true, none},
      {"p=p1:s:5:a:2:b:4", true, none + ";p=p1:s:5:0.0:2.0:0:4:0:0.000:0.000::"},
      {"p=p1:q:5:1:2:3:4:5:6", true, none + ";p=p1:-:5:1.0:2.0:3:4:5:0.000:0.000::"},
      {"p=p1:r:5:1:2:3:4:5:6:7:1,2,3@bad@4,5@6,7,8,9@10,x,1@11,1,1", true,
       none + ";p=p1:r:5:1.0:2.0:3:4:5:6.000:7.000:1,2.0000,3.000@11,1.0000,1.000:"},
      {"p=p1:r:5:1:2:3:4:5:6:7::a@1,2~b c@1,2~c@1~d~e@x,1~f@3,4,5~a@9,9", true,
       none + ";p=p1:r:5:1.0:2.0:3:4:5:6.000:7.000::a@9.0,9.0"},
      {"p=p1:r:5|p1:s:6|p2:r:1", true,
       none + ";p=p1:s:6:0.0:0.0:0:0:0:0.000:0.000::|p2:r:1:0.0:0.0:0:0:0:0.000:0.000::"},
  };
  for (const auto& c : cases) {
    auto [r, ok] = Parse(c.in);
    EXPECT_EQ(ok, c.ok) << c.in;
    EXPECT_EQ(r.String(), c.want) << c.in;
  }
}

TEST(HostresText, ParsedCapabilitiesKeepTheirOrder) {
  auto [r, ok] = Parse("k=z|bad one|a|m");
  EXPECT_TRUE(ok);
  EXPECT_EQ(r.Caps, (std::vector<std::string>{"z", "a", "m"}));
}

TEST(HostresText, SpareCores) {
  struct Case {
    int64_t cores;
    double load;
    double want;
  };
  const Case cases[] = {{8, 1.5, 6.5}, {8, 0, 8}, {2, 3.5, 0}, {8, -1, 0}, {0, 0.5, 0}, {-1, 0.5, 0}};
  for (const auto& c : cases) {
    Report r;
    r.Cores = c.cores;
    r.Load1 = c.load;
    EXPECT_DOUBLE_EQ(r.SpareCores(), c.want) << c.cores << " " << c.load;
  }
}

TEST(HostresText, SafeNames) {
  for (const char* ok : {"a", "Z9", "a.b_c-d#e/f"}) EXPECT_TRUE(SafeName(ok)) << ok;
  for (const char* bad : {"", "a b", "a:b", "a;b", "a|b", "a=b", "a@b", "a~b", "a,b", "é"})
    EXPECT_FALSE(SafeName(bad)) << bad;
}

// ------------------------------------------------------------ node state

TEST(HostresNodeState, WriteAndReadBack) {
  Scratch s;
  NodeState in;
  in.Pid = 1;
  in.TS = 2;
  in.Port = 27930;
  in.Public = "203.0.113.7:27930";
  in.NatMethod = "stun";
  in.DHT = {"198.51.100.1:6881", "198.51.100.2:6881"};
  in.UI = "http://127.0.0.1:8080";
  const int64_t before = base::NowMillis();
  ASSERT_TRUE(WriteNodeStateFull(s.path(), in));
  const int64_t after = base::NowMillis();

  auto out = ReadNodeState(s.path());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Pid, ::getpid());
  EXPECT_GE(out->TS, before);
  EXPECT_LE(out->TS, after);
  EXPECT_EQ(out->Port, 27930);
  EXPECT_EQ(out->Public, in.Public);
  EXPECT_EQ(out->NatMethod, "stun");
  EXPECT_EQ(out->NatError, "");
  EXPECT_EQ(out->DHT, in.DHT);
  EXPECT_EQ(out->UI, in.UI);

  // Compact, in field order, empty fields left out.
  auto text = base::ReadFile(s.path() + "/.quorl/node-state.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, base::Sprintf("{\"pid\":%d,\"port\":27930,\"ts\":%d,\"public\":\"203.0.113.7:27930\","
                                 "\"natMethod\":\"stun\",\"dht\":[\"198.51.100.1:6881\",\"198.51.100.2:6881\"],"
                                 "\"ui\":\"http://127.0.0.1:8080\"}",
                                 out->Pid, out->TS));
}

TEST(HostresNodeState, ModeIs0644WhateverTheUmask) {
  Scratch s;
  const std::string file = s.path() + "/.quorl/node-state.json";
  writeText(file, "{\"port\":1}");
  ::chmod(file.c_str(), 0600);
  const mode_t old = ::umask(077);
  NodeState st;
  st.Port = 5;
  auto written = WriteNodeStateFull(s.path(), st);
  ::umask(old);
  ASSERT_TRUE(written);
  struct stat sb {};
  ASSERT_EQ(::stat(file.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
}

TEST(HostresNodeState, ReplacedWholeUnderAnotherName) {
  Scratch s;
  const std::string file = s.path() + "/.quorl/node-state.json";
  NodeState st;
  st.Port = 1;
  ASSERT_TRUE(WriteNodeStateFull(s.path(), st));
  // A reader holding the old file keeps reading the old content: the new one
  // arrives by rename, never by rewriting in place.
  int oldFd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(oldFd, 0);
  st.Port = 2;
  st.NatError = "no answer from any server";
  ASSERT_TRUE(WriteNodeStateFull(s.path(), st));
  char buf[256] = {};
  ASSERT_GT(::pread(oldFd, buf, sizeof buf - 1, 0), 0);
  ::close(oldFd);
  EXPECT_NE(std::string(buf).find("\"port\":1,"), std::string::npos) << buf;
  EXPECT_EQ(ReadNodeState(s.path())->Port, 2);
  // Nothing but the file itself is left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(s.path() + "/.quorl")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"node-state.json"});
}

// A reader never sees a half-written file while a writer replaces it again
// and again.
TEST(HostresNodeState, ReadersNeverSeeAPartialFile) {
  Scratch s;
  NodeState st;
  st.Port = 1;
  st.NatError = std::string(3000, 'x');  // several writes' worth if written in place
  ASSERT_TRUE(WriteNodeStateFull(s.path(), st));
  std::atomic<bool> done{false};
  std::jthread writer([&] {
    NodeState w = st;
    for (int i = 1; i <= 60; ++i) {
      w.Port = i;
      if (!WriteNodeStateFull(s.path(), w)) break;
    }
    done = true;
  });
  int reads = 0;
  int64_t lastPort = 0;
  while (!done.load() || reads == 0) {
    auto got = ReadNodeState(s.path());
    ASSERT_TRUE(got) << "read " << reads;
    ASSERT_EQ(got->NatError.size(), 3000u);
    ASSERT_GE(got->Port, lastPort);
    lastPort = got->Port;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(ReadNodeState(s.path())->Port, 60);
}

TEST(HostresNodeState, WriteFailsWithoutAStore) {
  Scratch s;
  fs::remove_all(s.path() + "/.quorl");
  NodeState st;
  st.Port = 1;
  auto r = WriteNodeStateFull(s.path(), st);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::IsNotExist(r.error())) << r.error().Message();
  EXPECT_FALSE(fs::exists(s.path() + "/.quorl"));
}

TEST(HostresNodeState, WhatReadsAsAbsent) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
  };
  const Case cases[] = {
      {"no file", nullptr},
      {"port 0", "{\"pid\":1,\"port\":0,\"ts\":5,\"public\":\"1.2.3.4:5\"}"},
      {"no port", "{\"pid\":1,\"ts\":5}"},
      {"negative port", "{\"port\":-3}"},
      {"not JSON", "{\"port\":"},
      {"not an object", "[1,2]"},
      {"port as text", "{\"port\":\"27930\"}"},
      {"port with a fraction", "{\"port\":1.5}"},
      {"list of the wrong kind", "{\"port\":1,\"dht\":\"a:1\"}"},
  };
  for (const auto& c : cases) {
    Scratch s;
    if (c.content) writeText(s.path() + "/.quorl/node-state.json", c.content);
    EXPECT_FALSE(ReadNodeState(s.path())) << c.name;
  }
  Scratch s;
  writeText(s.path() + "/.quorl/node-state.json", "{\"port\":7,\"unknown\":{\"x\":1},\"ui\":null}");
  auto st = ReadNodeState(s.path());
  ASSERT_TRUE(st) << "unknown keys and nulls are ignored";
  EXPECT_EQ(st->Port, 7);
}

TEST(HostresNodeState, UpdateKeepsWhatTheChangeLeaves) {
  Scratch s;
  NodeState st;
  st.Port = 4000;
  st.Public = "203.0.113.7:4000";
  st.Rendezvous = "rv.example:443";
  ASSERT_TRUE(WriteNodeStateFull(s.path(), st));
  ASSERT_TRUE(UpdateNodeState(s.path(), [](NodeState& n) { n.UI = "http://127.0.0.1:9000"; }));
  auto got = ReadNodeState(s.path());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Port, 4000);
  EXPECT_EQ(got->Public, "203.0.113.7:4000");
  EXPECT_EQ(got->Rendezvous, "rv.example:443");
  EXPECT_EQ(got->UI, "http://127.0.0.1:9000");
}

TEST(HostresNodeState, UpdateOfAPortlessFileStartsEmpty) {
  Scratch s;
  writeText(s.path() + "/.quorl/node-state.json", "{\"pid\":1,\"port\":0,\"ts\":5,\"public\":\"1.2.3.4:5\"}");
  ASSERT_TRUE(UpdateNodeState(s.path(), [](NodeState& n) {
    EXPECT_EQ(n.Public, "");
    n.Port = 9;
  }));
  auto got = ReadNodeState(s.path());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Public, "");
  EXPECT_EQ(got->Port, 9);
}

TEST(HostresNodeState, UpdatesFromOneProcessAreNotLost) {
  Scratch s;
  NodeState st;
  st.Port = 1;
  ASSERT_TRUE(WriteNodeStateFull(s.path(), st));
  constexpr int kThreads = 4, kEach = 10;
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          EXPECT_TRUE(UpdateNodeState(s.path(), [&](NodeState& n) {
            n.DHT.push_back(std::to_string(t) + ":" + std::to_string(i));
          }));
      });
  }
  auto got = ReadNodeState(s.path());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->DHT.size(), static_cast<size_t>(kThreads * kEach));
}

// ------------------------------------------------------------ serve state

std::string serveJSON(int64_t ts, bool stopped = false) {
  return base::Sprintf(
      "{\"pid\":42,\"slots\":6,\"free\":2,\"ts\":%d,\"holds\":{\"gpu\":1.5,\"bad name\":2},"
      "\"pipelines\":["
      "{\"name\":\"ingest\",\"status\":\"running\",\"lastPass\":1700000000000,\"inRate\":12.34,\"outRate\":5,"
      "\"p50Ms\":250.9,\"backlog\":3,\"rows\":100,\"cpuCores\":0.5,\"cpuMsPerDoc\":1.25,"
      "\"cpuHist\":[{\"at\":1700000000000,\"cores\":0.5,\"msPerDoc\":1.25}],"
      "\"steps\":{\"s1\":{\"docs\":10,\"usPerDoc\":3.5}},\"maint\":{\"folding\":\"m1\",\"lastFolded\":4},"
      "\"passes\":7,\"priority\":\"high\"},"
      "{\"name\":\"tail\",\"status\":\"streaming\",\"lastPass\":5,\"p50Ms\":-3.7},"
      "{\"name\":\"idle\",\"status\":\"paused\",\"lastPass\":9}],"
      "\"workloadCpu\":{\"w\":[{\"at\":1,\"cores\":2,\"msPerDoc\":3}]},"
      "\"caps\":[\"gpu\",\"embed\"],"
      "\"scorers\":[{\"model\":\"m\",\"hash\":\"h\",\"pid\":7,\"busy\":true,\"rssBytes\":1024}],"
      "\"stopped\":%t,\"future\":\"ignored\"}",
      ts, stopped);
}

TEST(HostresServeState, Freshness) {
  const int64_t now = 1'800'000'000'000;
  struct Case {
    const char* name;
    int64_t ts;
    bool stopped;
    bool fresh;
  };
  const Case cases[] = {
      {"written now", now, false, true},
      {"exactly 30 s old", now - 30'000, false, true},
      {"just past 30 s", now - 30'001, false, false},
      {"a second older", now - 31'000, false, false},
      {"in the future", now + 3'600'000, false, true},
      {"stopped and new", now, true, false},
      {"stamp at the bottom of the range", INT64_MIN, false, false},
  };
  for (const auto& c : cases) {
    Scratch s;
    writeText(s.path() + "/serve-state.json", serveJSON(c.ts, c.stopped));
    auto [st, fresh] = internal::ReadServeStateAt(s.path(), now);
    EXPECT_EQ(fresh, c.fresh) << c.name;
    EXPECT_EQ(st.TS, c.ts) << c.name << ": a stale state still comes back decoded";
    EXPECT_EQ(st.Slots, 6) << c.name;
  }
}

TEST(HostresServeState, Decoding) {
  Scratch s;
  writeText(s.path() + "/serve-state.json", serveJSON(base::NowMillis()));
  auto [st, fresh] = ReadServeState(s.path());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(st.Pid, 42);
  EXPECT_EQ(st.Free, 2);
  EXPECT_DOUBLE_EQ(st.Holds.at("gpu"), 1.5);
  ASSERT_EQ(st.Pipelines.size(), 3u);
  const PipelineState& p = st.Pipelines[0];
  EXPECT_EQ(p.Name, "ingest");
  EXPECT_EQ(p.Priority, "high");
  EXPECT_EQ(p.Passes, 7);
  ASSERT_TRUE(p.Maint);
  EXPECT_EQ(p.Maint->Folding, "m1");
  EXPECT_EQ(p.Maint->LastFolded, 4);
  EXPECT_FALSE(st.Pipelines[1].Maint);
  EXPECT_EQ(st.WorkloadCpu.at("w").at(0).MsPerDoc, 3);
  ASSERT_EQ(st.Scorers.size(), 1u);
  EXPECT_TRUE(st.Scorers[0].Busy);
  EXPECT_EQ(st.Scorers[0].RSSBytes, 1024);
  EXPECT_EQ(st.Caps, (std::vector<std::string>{"gpu", "embed"}));
  EXPECT_FALSE(fs::exists(s.path() + "/.quorl/serve-state.json"));
}

TEST(HostresServeState, WhatReadsAsAbsent) {
  const char* const cases[] = {nullptr, "", "{", "[]", "{\"ts\":\"now\"}", "{\"slots\":1.5}",
                               "{\"pipelines\":{}}", "{\"pipelines\":[{\"name\":3}]}", "{\"stopped\":1}",
                               "{\"holds\":{\"a\":\"x\"}}"};
  for (const char* c : cases) {
    Scratch s;
    if (c) writeText(s.path() + "/serve-state.json", c);
    auto [st, fresh] = internal::ReadServeStateAt(s.path(), 0);
    EXPECT_FALSE(fresh) << (c ? c : "no file");
    EXPECT_EQ(st.Pid, 0) << (c ? c : "no file");
    EXPECT_EQ(st.Slots, 0) << (c ? c : "no file");
  }
  // Under .quorl it is not looked for.
  Scratch s;
  writeText(s.path() + "/.quorl/serve-state.json", serveJSON(base::NowMillis()));
  EXPECT_FALSE(ReadServeState(s.path()).second);
}

// -------------------------------------------------------------- sampling

// A host whose readings the test sets; its clock moves only when told.
class FakeHost final : public Host {
 public:
  std::mutex mu;
  int64_t cores = 4;
  std::optional<CPUTimes> times;
  int64_t mem = 1000;
  int64_t disk = 2000;
  std::string name = "build-17";
  std::string diskAskedFor;

  void At(std::chrono::nanoseconds since, uint64_t idle, uint64_t busy) {
    std::lock_guard lk(mu);
    times = CPUTimes{base::SteadyTime(since), idle, busy};
  }
  void Broken() {
    std::lock_guard lk(mu);
    times.reset();
  }

  int64_t Cores() override { return cores; }
  std::optional<CPUTimes> Times() override {
    std::lock_guard lk(mu);
    return times;
  }
  int64_t MemAvailable() override { return mem; }
  int64_t DiskFree(const std::string& dir) override {
    std::lock_guard lk(mu);
    diskAskedFor = dir;
    return disk;
  }
  std::string HostName() override { return name; }
};

TEST(HostresSample, LoadFromSamplesASecondApart) {
  using namespace std::chrono_literals;
  auto host = std::make_shared<FakeHost>();
  Sampler sm(host);
  Scratch s;
  struct Step {
    const char* name;
    std::chrono::nanoseconds at;
    uint64_t idle, busy;
    bool broken;
    double want;
  };
  const Step steps[] = {
      {"first call: nothing to compare with", 10s, 1000, 1000, false, -1},
      {"half a second later: still nothing", 10s + 500ms, 1000, 9000, false, -1},
      {"one nanosecond short of a second", 11s - 1ns, 1000, 9000, false, -1},
      {"a full second: 1 busy of 4 => a quarter of 4 cores", 11s, 1300, 1100, false, 4.0 * 100 / 400},
      {"half a second on: the same load", 11s + 500ms, 9999, 1, false, 1.0},
      {"unreadable times: -1, memory untouched", 12s, 0, 0, true, -1},
      {"a second after the stored sample: all busy", 12s, 1300, 1500, false, 4.0},
      {"no growth at all: the load stays", 14s, 1300, 1500, false, 4.0},
      {"counters stepping back count as nothing", 16s, 1000, 1600, false, 4.0},
      {"half idle after that", 18s, 1100, 1700, false, 2.0},
  };
  for (const auto& st : steps) {
    if (st.broken) host->Broken();
    else host->At(st.at, st.idle, st.busy);
    EXPECT_DOUBLE_EQ(sm.Sample(s.path()).Load1, st.want) << st.name;
  }
}

TEST(HostresSample, ReadingsOfTheHost) {
  auto host = std::make_shared<FakeHost>();
  Sampler sm(host);
  Scratch s;
  Report r = sm.Sample(s.path());
  EXPECT_EQ(r.Cores, 4);
  EXPECT_EQ(r.MemFree, 1000);
  EXPECT_EQ(r.DiskFree, 2000);
  EXPECT_EQ(host->diskAskedFor, s.path());
  EXPECT_EQ(r.Slots, -1);
  EXPECT_EQ(r.MHz, 0);
  EXPECT_EQ(r.Machine, base::Sha256Hex("build-17").substr(0, 8));
  EXPECT_EQ(r.String(), "c=4;l=-1.00;m=1000;d=2000;s=-1;b=" + r.Machine);

  host->name = "";
  host->mem = -1;
  host->disk = -1;
  EXPECT_EQ(sm.Sample(s.path()).String(), "c=4;l=-1.00;m=-1;d=-1;s=-1");
}

TEST(HostresSample, FreshServeStateJoinsTheReport) {
  auto host = std::make_shared<FakeHost>();
  Sampler sm(host);
  Scratch s;
  writeText(s.path() + "/serve-state.json", serveJSON(base::NowMillis()));
  Report r = sm.Sample(s.path());
  EXPECT_EQ(r.Slots, 6);
  EXPECT_DOUBLE_EQ(r.Holds.at("gpu"), 1.5);
  EXPECT_EQ(r.Caps, (std::vector<std::string>{"gpu", "embed"}));
  ASSERT_EQ(r.Pipes.size(), 2u) << "only running and streaming pipelines";
  const PipeGossip& p = r.Pipes.at("ingest");
  EXPECT_EQ(p.LagMs, 250);
  EXPECT_EQ(r.Pipes.at("tail").LagMs, -3);
  EXPECT_EQ(r.String(), base::Sprintf("c=4;l=-1.00;m=1000;d=2000;s=6;b=%s;h=gpu:1.500;k=embed|gpu;"
                                      "p=ingest:r:1700000000000:12.3:5.0:250:3:100:0.500:1.250:"
                                      "1700000000000,0.5000,1.250:s1@10.0,3.5"
                                      "|tail:s:5:0.0:0.0:-3:0:0:0.000:0.000::",
                                      r.Machine));

  writeText(s.path() + "/serve-state.json", serveJSON(base::NowMillis() - 60'000));
  Report stale = sm.Sample(s.path());
  EXPECT_EQ(stale.Slots, -1);
  EXPECT_TRUE(stale.Pipes.empty());
  EXPECT_TRUE(stale.Holds.empty());
}

TEST(HostresSample, ConcurrentSamplers) {
  using namespace std::chrono_literals;
  auto host = std::make_shared<FakeHost>();
  Sampler sm(host);
  Scratch s;
  std::atomic<bool> stop{false};
  std::jthread clock([&] {
    for (uint64_t i = 1; i <= 2000; ++i) host->At(std::chrono::seconds(i), i * 3, i);
    stop = true;
  });
  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        const double l = sm.Sample(s.path()).Load1;
        EXPECT_TRUE(l == -1 || (l >= 0 && l <= 4)) << l;
      }
    });
}

// ----------------------------------------------------------- this machine

TEST(HostresLinux, ProcStat) {
  const base::SteadyTime at{std::chrono::seconds(5)};
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    uint64_t idle, busy;
  };
  const Case cases[] = {
      {"full line", "cpu  10 20 30 400 50 6 7 8 90 100\ncpu0 1 1 1 1 1 1 1 1 1 1\n", true, 450, 81},
      {"old kernel, four fields", "cpu 1 2 3 4\n", true, 4, 6},
      {"too few fields", "cpu 1 2 3\n", false, 0, 0},
      {"not a number", "cpu 1 2 x 4 5 6 7 8\n", false, 0, 0},
      {"only per-processor lines", "cpu0 1 2 3 4 5 6 7 8\n", false, 0, 0},
      {"empty", "", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = internal::ParseProcStat(c.text, at);
    ASSERT_EQ(t.has_value(), c.ok) << c.name;
    if (!t) continue;
    EXPECT_EQ(t->Idle, c.idle) << c.name;
    EXPECT_EQ(t->Busy, c.busy) << c.name;
    EXPECT_EQ(t->At, at) << c.name;
  }
}

TEST(HostresLinux, MemInfo) {
  struct Case {
    const char* text;
    int64_t want;
  };
  const Case cases[] = {
      {"MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:    8000000 kB\n", 8000000LL * 1024},
      {"MemTotal: 1 kB\nMemFree: 1 kB\n", -1},
      {"MemAvailable: lots kB\n", -1},
      {"MemAvailable: 5 MB\n", -1},
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::ParseMemAvailable(c.text), c.want) << c.text;
}

TEST(HostresLinux, ReadsThisMachine) {
  auto host = SystemHost();
  EXPECT_GE(host->Cores(), 1);
  auto t = host->Times();
  ASSERT_TRUE(t);
  EXPECT_GT(t->Idle + t->Busy, 0u);
  EXPECT_GT(host->MemAvailable(), 0);
  EXPECT_GT(host->DiskFree("."), 0);
  EXPECT_EQ(host->DiskFree("./no/such/folder"), -1);
  EXPECT_FALSE(host->HostName().empty());

  Report r = Sample(".");
  EXPECT_EQ(r.Cores, host->Cores());
  EXPECT_EQ(r.Machine.size(), 8u);
  EXPECT_TRUE(SafeName(r.Machine));
  EXPECT_GT(r.MemFree, 0);
  auto [back, ok] = Parse(r.String());
  EXPECT_TRUE(ok);
  EXPECT_EQ(back.String(), r.String());
}

}  // namespace
}  // namespace quorl::hostres
