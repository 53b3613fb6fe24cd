#include "engine/base/base.h"
#include "engine/base/child.h"
#include "engine/base/gunzip.h"
#include "engine/base/heap_test_util.h"
#include "engine/base/processors.h"
#include "engine/base/tempdir_test_util.h"
#include "engine/base/threads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace quorl::base {
namespace {

using namespace std::chrono_literals;

struct Named {
  std::string String() const { return "named!"; }
};

TEST(Format, VerbsProduceTheQuotedTexts) {
  std::vector<uint8_t> bytes = {0xde, 0xad, 0x01};
  Error err = Error::New("disk full");
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Sprintf("node %s of library %q is up", "ab12", "brindlock-x"), "node ab12 of library \"brindlock-x\" is up"},
      {Sprintf("%d pieces, %d bytes", 3, int64_t(-42)), "3 pieces, -42 bytes"},
      {Sprintf("%v|%v|%v", 3.0, 2.5, 1e6), "3|2.5|1e+06"},
      {Sprintf("%v %v %v", 123456.0, 1.5e-5, 0.0001), "123456 1.5e-05 0.0001"},
      {Sprintf("%v %v", true, uint64_t(18446744073709551615ull)), "true 18446744073709551615"},
      {Sprintf("%x %X %02x %08X", 255, 255, 5, 0xbeef), "ff FF 05 0000BEEF"},
      {Sprintf("%x", bytes), "dead01"},
      {Sprintf("%x", std::string("AB")), "4142"},
      {Sprintf("%.10s", "0123456789abcdef"), "0123456789"},
      {Sprintf("%.2f %.1f %.0f", 3.14159, 2.25, 2.5), "3.14 2.2 2"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%q", "tab\there \"q\" \\ \x01 é \xff"), "\"tab\\there \\\"q\\\" \\\\ \\x01 é \\xff\""},
      {Sprintf("%q", "line\nnext\u2028"), "\"line\\nnext\\u2028\""},
      {Sprintf("%+q", "é"), "\"\\u00e9\""},
      {Sprintf("%v", err), "disk full"},
      {Sprintf("%s", Named{}), "named!"},
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Sprintf("%v", std::vector<int>{1, 2}), "[1 2]"},
      {Sprintf("%T %T %T", std::string("x"), 1, 2.0), "string int float64"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("a", 1), "a%!(EXTRA int=1)"},
      {Sprintf("%v %v", 2min, 1500ms), "2m0s 1.5s"},
      {Sprintf("%v %v %v", 12ms, 0s, 90s), "12ms 0s 1m30s"},
      {Sprintf("%v %v", 3h + 2min + 100ms, 1500ns), "3h2m0.1s 1.5\u00b5s"},
      {Sprintf("%v", -2500ms), "-2.5s"},
      {Sprintf("%c%c", 'o', 0x4e16), "o\u4e16"},
      {Sprintf("%8.3f|", 3.14159), "   3.142|"},
      {FormatFloat(12345678901234567168.0, 'f', -1) + " " + FormatFloat(-0.00125, 'f', -1) + " " +
           FormatFloat(0.0, 'f', -1),
       "12345678901234567000 -0.00125 0"},
      {Sprintf("%v %v %.1f", std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
               std::numeric_limits<double>::quiet_NaN()),
       "+Inf -Inf NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, ParseDurationAcceptsTheWrittenForms) {
  EXPECT_EQ(ParseDuration("1.5s"), Duration(1500ms));
  EXPECT_EQ(ParseDuration("2m0s"), Duration(120s));
  EXPECT_EQ(ParseDuration("1h2m3.5s"), Duration(3723500ms));
  EXPECT_EQ(ParseDuration("300ms"), Duration(300ms));
  EXPECT_EQ(ParseDuration("0"), Duration(0));
  for (auto bad : {"", "abc", "12", "1.2.3s", "5parsecs", "s"}) EXPECT_FALSE(ParseDuration(bad)) << bad;
}

TEST(Errors, SentinelIsFoundThroughThreeWrappings) {
  static const Error ErrStale = Error::New("stale base");
  Error e1 = Errorf("commit %q: %w", "t1", ErrStale);
  Error e2 = Errorf("lake: %w", e1);
  Error e3 = Errorf("node.Start: joining %q: %w", "lib", e2);
  EXPECT_EQ(e3.Message(), "node.Start: joining \"lib\": lake: commit \"t1\": stale base");
  EXPECT_TRUE(Is(e3, ErrStale));
  EXPECT_TRUE(Is(e3, e1));
  // The same text is not the same error.
  EXPECT_FALSE(Is(e3, Error::New("stale base")));
  // %v keeps the text but does not wrap.
  EXPECT_FALSE(Is(Errorf("x: %v", ErrStale), ErrStale));
}

TEST(Errors, TypedDetailIsFoundAlongTheChain) {
  struct QueryError {
    bool retryable;
  };
  Error inner = Error::WithDetail("peer busy", QueryError{true});
  Error outer = Errorf("query: %w", inner);
  const QueryError* q = As<QueryError>(outer);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(q->retryable);
  EXPECT_EQ(As<SysErrno>(outer), nullptr);
  EXPECT_TRUE(IsNotExist(Errorf("reading: %w", SysError("open", "/nope", ENOENT))));
}

TEST(Settings, InvalidOrMissingValuesFallBack) {
  ::setenv("QUORL_TEST_KNOB", "abc", 1);
  EXPECT_EQ(EnvInt("QUORL_TEST_KNOB", 7), 7);
  EXPECT_EQ(EnvSeconds("QUORL_TEST_KNOB", 15s), 15s);
  EXPECT_EQ(EnvDuration("QUORL_TEST_KNOB", 2s), Duration(2s));
  EXPECT_TRUE(EnvBool("QUORL_TEST_KNOB", true));
  ::setenv("QUORL_TEST_KNOB", "0", 1);
  EXPECT_EQ(EnvInt("QUORL_TEST_KNOB", 7), 0);
  EXPECT_FALSE(EnvBool("QUORL_TEST_KNOB", true));
  ::setenv("QUORL_TEST_KNOB", " 250 ", 1);
  EXPECT_EQ(EnvMillis("QUORL_TEST_KNOB", 1ms), 250ms);
  ::setenv("QUORL_TEST_KNOB", "1.5s", 1);
  EXPECT_EQ(EnvDuration("QUORL_TEST_KNOB", 2s), Duration(1500ms));
  ::unsetenv("QUORL_TEST_KNOB");
  EXPECT_EQ(EnvInt("QUORL_TEST_KNOB", -3), -3);
  EXPECT_EQ(EnvString("QUORL_TEST_KNOB", "def"), "def");
}

TEST(Log, EmptyLogDropsAndSinkReceivesFormattedLines) {
  Log none;
  none("never %s", "formatted");
  std::vector<std::string> lines;
  Log log([&](std::string_view l) { lines.emplace_back(l); });
  log("node %s up", ShortID("0123456789abcdef"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "node 0123456789\u2026 up");
}

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithTimeout(parent, 1h);
  int called = 0;
  auto reg = child.OnDone([&] { ++called; });
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_EQ(called, 1);
  cancelChild();  // cancelling twice changes nothing
  EXPECT_EQ(called, 1);
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineEndsSleepersAndRunsCallbacks) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnDone([&] { fired = true; });
  EXPECT_FALSE(ctx.Sleep(10s));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  // Callbacks run on the task that ended the context, just after waiters
  // are woken.
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired);
  // A registration made after the end runs at once.
  bool late = false;
  auto reg2 = ctx.OnDone([&] { late = true; });
  EXPECT_TRUE(late);
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool ran = false;
  { auto reg = ctx.OnDone([&] { ran = true; }); }
  cancel();
  EXPECT_FALSE(ran);
}

// A context ended before its deadline lets go of its memory then: the
// timer's entry kept it until the deadline, and a peer's session makes many
// contexts of long deadlines that end early.
TEST(Context, OneEndedEarlyHoldsNoMemoryUntilItsDeadline) {
  using testing::HeapPeak;
  if (!HeapPeak::Available()) GTEST_SKIP() << "needs the sanitizer's count of live bytes";
  auto make = [] {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h);
    cancel();
  };
  make();  // the timer's thread is there
  HeapPeak::Reset();
  const int64_t before = HeapPeak::Live();
  for (int i = 0; i < 20000; ++i) make();
  EXPECT_LT(HeapPeak::Live() - before, 64 << 10);
  // A deadline that passes still ends its context.
  auto [soon, cancel] = Context::WithTimeout(Context::Background(), 10ms);
  soon.WaitDone();
  EXPECT_TRUE(Is(soon.Err(), ErrDeadlineExceeded));
  cancel();
}

TEST(Tasks, StopCancelsAndJoinsEveryTask) {
  std::atomic<int> finished{0};
  {
    TaskGroup g;
    for (int i = 0; i < 4; ++i)
      g.Go([&](const Context& ctx) {
        ctx.WaitDone();
        ++finished;
      });
  }  // destructor stops
  EXPECT_EQ(finished, 4);
}

// A thread's last act: a thread-local's destructor, run after its work has
// returned and so after any count the work lowered. It is slowed, so that
// a wait that ends on such a count returns while it still runs.
std::atomic<int> endsRun{0};
std::string endsFile;  // set: each end also appends a line to it
struct SlowEnd {
  bool armed = false;
  ~SlowEnd() {
    if (!armed) return;
    for (int i = 0; i < 20000; ++i) std::this_thread::yield();
    ++endsRun;
    if (!endsFile.empty()) std::ofstream(endsFile, std::ios::app) << "thread ended\n";
  }
};
thread_local SlowEnd slowEnd;

// Join returns once each thread is wholly gone, its own end included, for
// threads still running, threads already ended, and threads started after
// an earlier Join; the destructor joins too.
TEST(Tasks, ThreadSetJoinWaitsForEachThreadsOwnEnd) {
  endsRun = 0;
  {
    ThreadSet set;
    std::atomic<int> counted{0};
    for (int i = 0; i < 8; ++i)
      set.Go([&] {
        slowEnd.armed = true;
        ++counted;
      });
    set.Join();
    EXPECT_EQ(counted.load(), 8);
    EXPECT_EQ(endsRun.load(), 8) << "Join returned while a thread was still at its end";
    EXPECT_EQ(set.Running(), 0u);
    set.Go([] { slowEnd.armed = true; });
  }
  EXPECT_EQ(endsRun.load(), 9) << "the destructor did not join";
}

// Whether thread `tid` has left the process (its task gone from the
// system's list), waiting up to 30 s for it.
bool leftProcess(int64_t tid) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  const auto alive = [tid] {
    for (const auto& t : Threads())
      if (t.Tid == tid) return true;
    return false;
  };
  while (alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  return !alive();
}

// An owner whose last holder is one of its own threads ends from that
// thread: the set's Join there does not wait for the thread it runs on.
// A forked copy holds its parent's handles of threads that ended but were
// not joined yet: starting and joining in the copy must not wait on them
// (the copy's own threads reuse their memory, so such a join never ends).
TEST(Tasks, AForkedCopyStartsAndJoinsWithoutItsParentsThreads) {
  ThreadSet set;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  set.Go([released] { released.wait(); });  // still running at the fork
  std::promise<int64_t> went;
  set.Go([&] { went.set_value(int64_t(::syscall(SYS_gettid))); });
  const int64_t tid = went.get_future().get();
  while (set.Running() != 1) std::this_thread::yield();  // ended, not yet joined
  // Ended in the set's books is not yet gone from the process: a thread
  // still on its way out (in the sanitizer's thread exit, say) may hold a
  // lock the copy's first thread then waits on for ever. Fork once the
  // system has let it go.
  ASSERT_TRUE(leftProcess(tid));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (set.Running() != 0) ::_exit(2);  // none of the parent's is the copy's
    std::atomic<bool> ran{false};
    set.Go([&] { ran = true; });
    set.Join();
    ::_exit(ran ? 0 : 1);
  }
  release.set_value();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Tasks, ThreadSetEndedFromItsOwnThreadDoesNotWaitForItself) {
  struct Owner {
    ThreadSet threads;
  };
  auto owner = std::make_shared<Owner>();
  std::promise<int64_t> ended;
  std::atomic<bool> otherDone{false};
  owner->threads.Go([&] { otherDone = true; });
  struct Last {
    std::shared_ptr<Owner> o;
    std::promise<int64_t>* ended;
    ~Last() {
      if (!o) return;
      o.reset();  // ~ThreadSet on its own thread
      ended->set_value(int64_t(::syscall(SYS_gettid)));
    }
  };
  Owner& o = *owner;
  o.threads.Go([last = std::shared_ptr<Last>(new Last{std::move(owner), &ended})] {});
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready) << "the owner's end waited for its own thread";
  EXPECT_TRUE(otherDone.load());
  // That thread then ends on its own; the test waits until it has.
  EXPECT_TRUE(leftProcess(f.get()));
}

// The process's side of the test below: with QUORL_TEST_PROCESS_END
// naming a file, it leaves a thread in ProcessThreads waiting for the
// process's end and a stop that ends it, and returns.
TEST(Tasks, ProcessEndSide) {
  const char* file = std::getenv("QUORL_TEST_PROCESS_END");
  if (!file) GTEST_SKIP() << "run by ProcessEndStopsThenJoinsBeforeExit";
  endsFile = file;
  static std::mutex mu;
  static std::condition_variable cv;
  static bool ending = false;
  AtProcessEnd([file = std::string(file)] {
    std::ofstream(file, std::ios::app) << "stop\n";
    std::lock_guard lk(mu);
    ending = true;
    cv.notify_all();
  });
  ProcessThreads().Go([] {
    slowEnd.armed = true;
    std::unique_lock lk(mu);
    cv.wait(lk, [] { return ending; });
  });
}

// After main returns, the stops run, then every thread of ProcessThreads
// is joined, its own end included, before the process (and its leak
// check) ends.
TEST(Tasks, ProcessEndStopsThenJoinsBeforeExit) {
  testing::ScopedTempDir dir;
  const std::string file = dir.path() + "/ends";
  ChildSpec spec;
  spec.argv = {"/proc/self/exe", "--gtest_filter=Tasks.ProcessEndSide"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("QUORL_TEST_PROCESS_END=" + file);
  spec.env = env;
  auto run = RunChild(spec, {});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_TRUE(WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0)
      << WaitStatusText(run->status) << "\n" << run->output;
  std::ifstream in(file);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "stop\nthread ended\n");
}

// Every index runs exactly once and its work is seen when the call returns,
// whatever the split: more threads than indices, calls from several threads
// at once, and a call made from inside another one's work.
TEST(Tasks, ParallelForRunsEveryIndexOnce) {
  struct Case {
    const char* name;
    size_t n, threads;
  };
  const Case cases[] = {{"none", 0, 4}, {"one thread", 100, 1}, {"more threads than work", 3, 16},
                        {"many indices", 5000, 8}};
  for (const auto& c : cases) {
    std::vector<int> seen(c.n);
    ParallelFor(c.n, c.threads, [&](size_t i) { ++seen[i]; });
    EXPECT_EQ(seen, std::vector<int>(c.n, 1)) << c.name;
  }

  constexpr size_t kOuter = 16, kInner = 200;
  std::vector<std::vector<int>> nested(kOuter, std::vector<int>(kInner));
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t)
    callers.emplace_back([&, t] {
      if (t == 0) {
        ParallelFor(kOuter, 4, [&](size_t i) { ParallelFor(kInner, 4, [&](size_t k) { ++nested[i][k]; }); });
        return;
      }
      for (int round = 0; round < 50; ++round) {
        std::vector<int> seen(64);
        ParallelFor(seen.size(), 6, [&](size_t i) { ++seen[i]; });
        EXPECT_EQ(seen, std::vector<int>(64, 1)) << "caller " << t << " round " << round;
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(nested, std::vector<std::vector<int>>(kOuter, std::vector<int>(kInner, 1)));
}

TEST(Codecs, HexAndBase64RoundTripAndRefuseBadInput) {
  std::string_view raw("\x00\xffhello\x10", 8);
  EXPECT_EQ(HexEncode(raw), "00ff68656c6c6f10");
  auto back = HexDecode("00FF68656c6C6f10");
  ASSERT_TRUE(back);
  EXPECT_EQ(AsText(*back), raw);
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));

  const std::pair<std::string, std::string> b64[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& [in, want] : b64) {
    EXPECT_EQ(Base64Encode(AsBytes(in)), want);
    auto dec = Base64Decode(want);
    ASSERT_TRUE(dec);
    EXPECT_EQ(AsText(*dec), in);
  }
  EXPECT_FALSE(Base64Decode("Zg"));     // standard form needs its padding
  EXPECT_FALSE(Base64Decode("Z!=="));
  EXPECT_FALSE(Base64Decode("Zh=="));   // non-zero trailing bits
  std::string_view url("\xfb\xff", 2);
  EXPECT_EQ(Base64URLEncode(AsBytes(url)), "-_8");
  auto u = Base64URLDecode("-_8");
  ASSERT_TRUE(u);
  EXPECT_EQ(AsText(*u), url);

  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(IsHash64(std::string(64, 'A')));
  EXPECT_FALSE(IsHash64("../../etc/passwd"));
  EXPECT_FALSE(IsHash64(std::string(63, 'a')));
  EXPECT_EQ(RandomHex(16).size(), 32u);
  EXPECT_NE(RandomHex(16), RandomHex(16));
}

// Every length's tail (0, 1, 2 bytes past a whole group) against OpenSSL's
// encoder, both alphabets, with and without padding, and back.
TEST(Codecs, Base64OfEveryLengthMatchesOpenSSLAndComesBack) {
  uint32_t x = 12345;
  for (size_t n = 0; n <= 300; ++n) {
    SCOPED_TRACE(n);
    Bytes in(n);
    for (auto& c : in) c = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    std::string want((n + 2) / 3 * 4 + 1, '\0');
    want.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(want.data()), in.data(),
                                                    static_cast<int>(n))));
    ASSERT_EQ(Base64Encode(in), want);
    std::string url = want;
    for (auto& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_EQ(Base64URLEncode(in, true), url);
    const std::string bare = url.substr(0, url.find('='));
    EXPECT_EQ(Base64URLEncode(in), bare);
    EXPECT_EQ(Base64Decode(want).value(), in);
    EXPECT_EQ(Base64URLDecode(url).value(), in);
    EXPECT_EQ(Base64URLDecode(bare).value(), in);
  }
}

// Hostile texts are refused at the byte a careful reader would name: the
// length, a character outside the alphabet (white space, the other
// alphabet's, a padding sign inside, a high or NUL byte), bits left over.
TEST(Codecs, Base64RefusesHostileTextsWhereTheyGoWrong) {
  struct Case {
    std::string text;
    bool url;
    int64_t at;  // -1: decodes to want
    std::string want;
  };
  const Case cases[] = {
      {"Zg", false, 2, ""},          // the standard form needs its padding
      {"Zg", true, -1, "f"},
      {"Zm8=", false, -1, "fo"},
      {"Zg=", true, 3, ""},          // padded, then padded whole
      {"Z", true, 1, ""},            // one character carries no byte
      {"Zm9vZ", true, 5, ""},
      {"Z!==", false, 1, ""},
      {"Zh==", false, 1, ""},        // bits left over
      {"Zm9=", false, 2, ""},
      {" Zm9v", false, 5, ""},       // white space is no part of it
      {"Zm\n9", false, 2, ""},
      {"Zm9vZm9 ", false, 7, ""},
      {"Zm9v====", false, 4, ""},    // two padding signs at most
      {"====", false, 0, ""},
      {"A===", false, 1, ""},
      {"=", false, 1, ""},
      {"Zm-_", false, 2, ""},        // the other alphabet
      {"Zm-_", true, -1, "fo\xbf"},
      {"Zm+/", true, 2, ""},
      {"Zm9vZ*9v", false, 5, ""},    // in a later group
      {"\xffZm9", false, 0, ""},
      {std::string("Zm9v\0Zm8", 8), false, 4, ""},
      {"", false, -1, ""},
      {"", true, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + (c.url ? " (url)" : ""));
    auto got = c.url ? Base64URLDecode(c.text) : Base64Decode(c.text);
    if (c.at < 0) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(AsText(*got), c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), Sprintf("illegal base64 data at input byte %d", c.at));
    }
  }
}

// Each thread hashes with a context of its own, kept between digests: texts
// hashed one after another and on many threads at once give the digests of
// texts hashed alone.
TEST(Codecs, Sha256OnManyThreadsAtOnce) {
  const std::pair<std::string, std::string> known[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (size_t t = 0; t < wrong.size(); ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round)
        for (const auto& [text, want] : known) wrong[t] += Sha256Hex(text) != want;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("base_test_" + RandomHex(6));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(Files, InterruptedWholeFileWriteLeavesTheOldFile) {
  std::string path = (dir_ / "state.json").string();
  ASSERT_TRUE(WriteFileAtomic(path, "old contents", 0600));
  auto st = WriteFileAtomicWith(path, 0600, [](int fd) -> Status {
    if (auto w = WriteAllFD(fd, "new con"); !w) return w;
    return Failf("power cut");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "power cut");
  EXPECT_EQ(ReadFile(path).value(), "old contents");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);

  ASSERT_TRUE(WriteFileAtomic(path, "new contents", 0600));
  EXPECT_EQ(ReadFile(path).value(), "new contents");
  struct stat sb;
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST_F(Files, InPlaceWriteTruncatesWithPrivateMode) {
  std::string path = (dir_ / "settings.json").string();
  ASSERT_TRUE(WriteFileInPlace(path, "a much longer first text"));
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(WriteFileInPlace(path, "{}"));
  EXPECT_EQ(ReadFile(path).value(), "{}");
  struct stat sb;
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  auto missing = ReadFile((dir_ / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
}

// A file's text is made as it is read, in pieces that must join: lengths
// around the piece, and a file that is longer than it said.
TEST_F(Files, Base64OfAFileIsTheTextOfItsBytes) {
  uint32_t x = 777;
  for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(10), size_t(20), size_t(98303), size_t(98304), size_t(98305),
                   size_t(3 * 98304 + 2)}) {
    SCOPED_TRACE(n);
    std::string bytes(n, '\0');
    for (auto& c : bytes) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    const std::string path = (dir_ / ("f" + std::to_string(n))).string();
    ASSERT_TRUE(WriteFileAtomic(path, bytes, 0600));
    auto text = Base64OfFile(path);
    ASSERT_TRUE(text) << text.error().Message();
    std::string want((n + 2) / 3 * 4 + 1, '\0');
    want.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(want.data()),
                                                    reinterpret_cast<const unsigned char*>(bytes.data()),
                                                    static_cast<int>(n))));
    EXPECT_TRUE(*text == want) << text->size() << " " << want.size();
  }
  auto missing = Base64OfFile((dir_ / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  // A pipe says it holds nothing, then gives bytes.
  const std::string fifo = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(WriteAllFD(fd, "abc"));
    ::close(fd);
  });
  auto grown = Base64OfFile(fifo);
  writer.join();
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().Message(), fifo + " changed while it was read");
}

}  // namespace
// A budgeted gunzip pays for the text before it writes it: a frame of a few
// hundred KiB that inflates to 32 MiB is refused once the allowance is
// spent, having paid for little more than it granted; text within the
// allowance comes out whole, paid for about its own size.
TEST(GunzipAllowance, PaysForWhatItInflatesBeforeWritingIt) {
  struct Case {
    const char* name;
    size_t inflated, allowance;
    bool ok;
  } const cases[] = {
      {"a bomb past a 1 MiB allowance", size_t(32) << 20, 1 << 20, false},
      {"text within a 1 MiB allowance", 700 << 10, 1 << 20, true},
      {"a bomb with no limit on the allowance but the text's", size_t(40) << 20, 0, false},
  };
  for (const auto& c : cases) {
    const std::string plain(c.inflated, 'z');
    const auto gz = Gzip(AsBytes(plain), 9).value();
    Allowance allow = c.allowance ? Allowance(c.allowance) : Allowance();
    auto out = Gunzip(gz, size_t(32) << 20, allow);
    EXPECT_EQ(bool(out), c.ok) << c.name;
    if (!c.allowance) {
      EXPECT_NE(out.error().Message().find("exceeds"), std::string::npos) << c.name;
      continue;
    }
    EXPECT_LE(allow.Spent(), c.allowance + (64 << 10)) << c.name;
    if (out) {
      EXPECT_EQ(*out, plain) << c.name;
      EXPECT_GE(allow.Spent(), plain.size()) << c.name;
    } else {
      EXPECT_NE(out.error().Message().find("gzip: decompressed data over its budget"), std::string::npos)
          << c.name << ": " << out.error().Message();
    }
  }
}

}  // namespace quorl::base
