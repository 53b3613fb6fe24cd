// The channel routes: in process over a hub of a temporary store (the
// refusals, the listing, a long poll whose client goes away, senders at
// once over sockets), and on console-harness nodes with channels on (a
// message with an attachment from one to the other, its download, repeats
// and the receive cursor; a node killed while it is sent mail).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "engine/channels/channels.h"
#include "engine/docstore/docstore.h"
#include "engine/lake/lake_test_util.h"
#include "engine/ui/ui_test_util.h"
#include "tools/console-harness/harness_test_util.h"

namespace quorl::ui {
namespace {

namespace b = quorl::base;
namespace ch = quorl::channels;
using testing::Console;
using testing::Curl;
using testing::eventually;
using testing::Got;
using testing::get;
using testing::parse;
using testing::post;

const auto* const duckEnv =
    ::testing::AddGlobalTestEnvironment(new quorl::lake::testing::DuckEnv(QUORL_DUCKDB_PROGRAM));

constexpr std::string_view kNoHub =
    "this node has no channels: they need the secure wire, and this library has no keys (or QUORL_WIRE_TLS=0)";

std::string errorOf(const Answer& a) { return parse(a.Body).value("error", ""); }

TEST(Channels, WithoutAHubEveryCallSaysSo) {
  Server s;
  s.Repo = testing::NewStore("nochan");
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/channels"}, {"POST", "/api/channel/open"}, {"DELETE", "/api/channel/x"}}) {
    InRequest in;
    in.Method = method;
    in.Target = path;
    const Answer a = s.Handler()(in);
    EXPECT_EQ(a.Status, 200) << path;
    EXPECT_EQ(errorOf(a), kNoHub) << method << " " << path;
  }
}

struct HubBox {
  Server srv;
  std::shared_ptr<ch::Hub> hub;
  explicit HubBox(const std::string& name) {
    srv.Repo = testing::NewStore(name);
    hub = ch::Hub::New(srv.Repo);
    srv.Channels = hub;
  }
  ~HubBox() { hub->Stop(); }
  Answer Post(const std::string& path, const std::string& body) { return post(srv, path, body); }
};

TEST(Channels, CallsAndRefusals) {
  HubBox box("chan-calls");
  const std::string self = box.srv.Repo->Config.NodeID;
  const std::string other(64, 'e');
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"open by GET", "GET", "/api/channel/open", "", 404, "no such channel call"},
           {"listing by POST", "POST", "/api/channels", "{}", 404, "no such channel call"},
           {"unknown call", "POST", "/api/channel/nothing", "{}", 404, "no such channel call"},
           {"bad name", "POST", "/api/channel/open", R"({"channel":"Mail","from":"any"})", 200,
            "channel name \"Mail\": lower-case letters, digits, - and _, at most 48"},
           {"no senders", "POST", "/api/channel/open", R"({"channel":"mail","from":[" ", 7]})", 200,
            "say who may send here: node ids or names, or 'any'"},
           {"unknown before any", "POST", "/api/channel/open", R"({"channel":"mail","from":"zzzzzzzz, any"})", 200,
            "no peer called \"zzzzzzzz\" in this node's peer table (a node id, its first 8+ characters, or a name)"},
           {"send on a closed channel", "POST", "/api/channel/send", R"({"channel":"shut","to":")" + other + R"("})",
            200, "channel \"shut\" is not open on this node: orvantis channel open shut --from <node|any>"},
           {"send not JSON", "POST", "/api/channel/send", "{nope", 200,
            "the message is not JSON, or is larger than a message may be: invalid JSON body (or larger than the "
            "24466773-byte limit)"},
           {"attachments not a list", "POST", "/api/channel/send", R"({"channel":"mail","attachments":{}})", 200,
            "attachments: a list of {name, type, data}, data in base64: want a list, not object"},
           {"wait on a closed channel", "GET", "/api/channel/wait?channel=shut&timeout=0", "", 200,
            "channel \"shut\" is not open on this node"},
           {"file of 63 digits", "GET", "/api/channel/file?sha256=" + std::string(63, 'a'), "", 404,
            "this node holds no attachment with that sha256"},
       }) {
    InRequest in;
    in.Method = c.method;
    in.Target = c.path;
    in.Body = c.body;
    if (!c.body.empty()) in.Headers = {{"Content-Type", "application/json"}};
    const Answer a = box.srv.Handler()(in);
    EXPECT_EQ(a.Status, c.status) << c.name << ": " << a.Body;
    EXPECT_EQ(errorOf(a), c.error) << c.name;
  }

  // "any" ends the list: what follows it is not looked at.
  const json::Value opened = parse(box.Post("/api/channel/open", R"({"channel":"mail","from":"any, zzzzzzzz"})").Body);
  EXPECT_EQ(opened, json::Value::parse(R"({"channel":"mail","ok":true,"opened":{"from":["any"]}})"));
  const json::Value sent = parse(box.Post("/api/channel/send", R"({"channel":"mail","to":")" + self + R"("})").Body);
  EXPECT_EQ(sent["error"], "that is this node: a message goes to another node");
  EXPECT_EQ(parse(box.Post("/api/channel/send", R"({"channel":"mail","to":")" + other +
                                                   R"(","attachments":[{"name":"a.bin","data":"!!"}]})")
                      .Body)["error"]
                .get<std::string>()
                .rfind("attachment \"a.bin\": data is not base64", 0),
            0u);

  const json::Value queued =
      parse(box.Post("/api/channel/send", R"({"channel":"mail","to":")" + other + R"(","body":[1,2],"id":"k1"})").Body);
  EXPECT_EQ(queued["id"], "k1");
  EXPECT_EQ(queued["seq"], 1);
  EXPECT_EQ(queued["to"], other);
  EXPECT_EQ(queued["status"], "queued");
  EXPECT_EQ(queued["attachments"], json::Value::array());
  // The same id again: the stored message, nothing queued twice.
  EXPECT_EQ(parse(box.Post("/api/channel/send", R"({"channel":"mail","to":")" + other + R"(","id":"k1"})").Body),
            queued);

  const json::Value list = parse(get(box.srv, "/api/channels").Body);
  EXPECT_EQ(list["node"], self);
  EXPECT_EQ(list["name"], box.srv.Repo->Config.NodeName);
  const json::Value& mail = list["channels"]["mail"];
  EXPECT_EQ(mail["from"], json::Value::parse(R"(["any"])"));
  EXPECT_TRUE(mail["collect_from"].is_null());
  EXPECT_EQ(mail["queued"][other], 1);
  EXPECT_EQ(mail["inbox"], "channel.mail.in_" + self.substr(0, 12));
  EXPECT_EQ(mail["outbox"], "channel.mail.out_" + self.substr(0, 12));

  // Nothing arrived: a look without waiting, and the current mark.
  EXPECT_EQ(get(box.srv, "/api/channel/wait?channel=mail&after=7&timeout=0").Body, R"({"cursor":7,"messages":[]})");
  EXPECT_EQ(get(box.srv, "/api/channel/wait?channel=mail&after=-1&timeout=0").Body, R"({"cursor":0,"messages":[]})");

  EXPECT_EQ(box.Post("/api/channel/close", R"({"channel":"mail"})").Body, R"({"ok":true})");
  EXPECT_EQ(box.Post("/api/channel/close", R"({"channel":"never"})").Body, R"({"ok":true})");
  EXPECT_EQ(parse(get(box.srv, "/api/channels").Body)["channels"], json::Value::object());
}

// A client that gives up on a long poll frees its task and its connection
// at once, long before the poll's own time is up.
TEST(Channels, WaitEndsWhenItsClientGoesAway) {
  auto r = testing::NewStore("chan-gone");
  auto hub = ch::Hub::New(r);
  Console c(r, [&](Server& s) { s.Channels = hub; });
  ASSERT_TRUE(hub->Open("mail", {"any"}, {}));
  const int fd = testing::Dial(c.srv.Port());
  ASSERT_GE(fd, 0);
  const std::string req = "GET /api/channel/wait?channel=mail&timeout=300 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  ASSERT_TRUE(eventually([&] { return RunningRequests(c.srv) == 1; }));
  EXPECT_EQ(OpenConnections(c.srv), 1);
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return RunningRequests(c.srv) == 0 && OpenConnections(c.srv) == 0; }))
      << RunningRequests(c.srv) << " running, " << OpenConnections(c.srv) << " open";
  hub->Stop();
}

// One request on a kept-alive connection; the reply's body, or "" when
// the connection failed.
std::string roundTrip(int fd, const std::string& wire) {
  if (::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(wire.size())) return "";
  std::string got;
  char buf[4096];
  size_t head = std::string::npos, want = 0;
  for (;;) {
    if (head == std::string::npos && (head = got.find("\r\n\r\n")) != std::string::npos) {
      const size_t at = got.find("Content-Length: ");
      if (at == std::string::npos || at > head) return "";
      want = head + 4 + std::stoul(got.substr(at + 16));
    }
    if (head != std::string::npos && got.size() >= want) return got.substr(head + 4, want - head - 4);
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    got.append(buf, static_cast<size_t>(n));
  }
}

std::string sendWire(const std::string& body) {
  return "POST /api/channel/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

int threadsNamed(std::string_view name) {
  int n = 0;
  for (const auto& t : b::Threads()) n += t.Name == name;
  return n;
}

// Senders on connections of their own, all at once, and a reader parked
// on the inbox: every message gets its own number, each sender's in the
// order it sent them, and the outbox queue holds them in that order. Each
// send and each woken wait is run by the thread that read it: no worker of
// the request lane is started for mail.
TEST(Channels, SendsAtOnceKeepEachSendersOrderOnTheThreadsThatReadThem) {
  auto r = testing::NewStore("chan-order");
  auto hub = ch::Hub::New(r);
  // Room for every turn this test can hold at once, so that none falls
  // back to a worker for want of one.
  Console c(r, [&](Server& s) {
    s.Channels = hub;
    s.State().lanes.Main = 32;
  });
  ASSERT_TRUE(hub->Open("mail", {"any"}, {}));
  const std::string other(64, 'e');
  constexpr int kSenders = 4, kEach = 25;
  const int waitFD = testing::Dial(c.srv.Port());
  ASSERT_GE(waitFD, 0);
  // A long poll parked before the first message, then woken by it.
  std::string woke;
  std::thread waiter([&] {
    woke = roundTrip(waitFD, "GET /api/channel/wait?channel=mail&after=0&timeout=20 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  });
  ASSERT_TRUE(eventually([&] { return RunningRequests(c.srv) == 1; }));

  std::vector<std::vector<int64_t>> seqs(kSenders);
  std::vector<std::thread> senders;
  for (int k = 0; k < kSenders; ++k)
    senders.emplace_back([&, k] {
      const int fd = testing::Dial(c.srv.Port());
      if (fd < 0) return;
      for (int i = 0; i < kEach; ++i) {
        const json::Value sent = parse(roundTrip(
            fd, sendWire(json::Value{{"channel", "mail"}, {"to", other}, {"body", {{"k", k}, {"i", i}}}}.dump())));
        if (!sent.contains("seq")) break;
        seqs[k].push_back(sent["seq"].get<int64_t>());
      }
      ::close(fd);
    });
  for (auto& t : senders) t.join();
  // A message from a peer wakes the parked reader.
  ch::Message in;
  in.ID = "from-peer-1";
  in.Channel = "mail";
  in.From = other;
  in.To = r->Config.NodeID;
  in.Seq = 1;
  in.Body = R"({"hello":1})";
  auto acked = hub->Accept(other, "mail", {in});
  ASSERT_TRUE(acked) << acked.error().Message();
  waiter.join();
  ::close(waitFD);

  std::set<int64_t> all;
  for (int k = 0; k < kSenders; ++k) {
    ASSERT_EQ(seqs[k].size(), size_t(kEach)) << "sender " << k;
    EXPECT_TRUE(std::is_sorted(seqs[k].begin(), seqs[k].end())) << "sender " << k;
    all.insert(seqs[k].begin(), seqs[k].end());
  }
  EXPECT_EQ(all.size(), size_t(kSenders * kEach));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kSenders * kEach);

  // The queue in the order of the numbers, each sender's messages in the
  // order it sent them.
  const auto queued = hub->Queued("mail");
  ASSERT_EQ(queued.count(other), 1u);
  const auto& q = queued.at(other);
  ASSERT_EQ(q.size(), size_t(kSenders * kEach));
  std::vector<int> next(kSenders, 0);
  for (size_t n = 0; n < q.size(); ++n) {
    EXPECT_EQ(q[n].Seq, int64_t(n + 1));
    const json::Value body = json::Value::parse(q[n].Body);
    const int k = body["k"].get<int>();
    ASSERT_TRUE(k >= 0 && k < kSenders) << q[n].Body;
    EXPECT_EQ(body["i"].get<int>(), next[k]++) << "sender " << k;
  }

  const json::Value arrived = parse(woke);
  ASSERT_EQ(arrived["messages"].size(), 1u) << woke;
  EXPECT_EQ(arrived["messages"][0]["_id"], "from-peer-1");
  EXPECT_EQ(arrived["cursor"], 1);
  EXPECT_EQ(threadsNamed("console request"), 0) << "mail went to a worker woken for it";
  hub->Stop();
}

// The send route's gate over a socket, as the thread that read the request
// runs it: another site's Host or Origin, a body that is not JSON and one
// over the send limit are refused, and nothing is queued.
TEST(Channels, SendRefusalsOverASocketQueueNothing) {
  auto r = testing::NewStore("chan-gate");
  auto hub = ch::Hub::New(r);
  Console c(r, [&](Server& s) { s.Channels = hub; });
  ASSERT_TRUE(hub->Open("mail", {"any"}, {}));
  const std::string port = std::to_string(c.srv.Port());
  const std::string body = json::Value{{"channel", "mail"}, {"to", std::string(64, 'e')}}.dump();
  // A body one byte over the limit, valid JSON but for its cut end.
  const std::string overFile = repo::testing::TempDir("chan-gate-body") + "/over.json";
  {
    std::ofstream out(overFile, std::ios::binary);
    out << "{\"channel\":\"mail\",\"pad\":\"" << std::string(24'466'773 - 26, 'x') << "\"}";
  }
  ASSERT_EQ(std::filesystem::file_size(overFile), 24'466'774u);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  for (const Case& k : std::vector<Case>{
           {"another site's Host",
            {"-H", "Host: evil.example:" + port, "-H", "Content-Type: application/json", "--data-binary", body},
            403,
            "refused: the Host \"evil.example:" + port +
                "\" is not this console's address; open it through 127.0.0.1 or localhost"},
           {"another site's Origin",
            {"-H", "Origin: http://evil.example", "-H", "Content-Type: application/json", "--data-binary", body},
            403,
            "refused: a request from \"http://evil.example\" may not change this console"},
           {"not JSON by its type", {"-H", "Content-Type: text/plain", "--data-binary", body}, 415,
            "a JSON body needs Content-Type: application/json"},
           {"over the send limit", {"-H", "Content-Type: application/json", "--data-binary", "@" + overFile}, 200,
            "the message is not JSON, or is larger than a message may be: invalid JSON body (or larger than the "
            "24466773-byte limit)"},
       }) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> args = k.args;
    args.push_back(c.URL("/api/channel/send"));
    const Got got = Curl(args);
    EXPECT_EQ(got.status, k.status) << got.body;
    EXPECT_EQ(parse(got.body).value("error", ""), k.error);
  }
  EXPECT_TRUE(hub->Queued("mail").empty());
  // The same request with its own Host and type is taken.
  const Got sent = Curl({"-H", "Content-Type: application/json", "--data-binary", body, c.URL("/api/channel/send")});
  EXPECT_EQ(parse(sent.body)["seq"], 1) << sent.body;
  hub->Stop();
}

// A thread of this process as the kernel accounts for it: whether it
// sleeps, and how often it has gone to sleep.
struct ThreadState {
  char state = '?';
  int64_t sleeps = -1;
};

ThreadState threadState(pid_t tid) {
  ThreadState out;
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("State:"))
      if (const size_t at = line.find_first_not_of(" \t", 6); at != std::string::npos) out.state = line[at];
    if (line.starts_with("voluntary_ctxt_switches:")) out.sleeps = std::stoll(line.substr(24));
  }
  return out;
}

// A request wakes the threads that serve it and no other: the thread
// that waits for serving to end sleeps through every request on every
// connection.
TEST(Channels, RequestsWakeNoThreadThatDoesNotServeThem) {
  auto r = testing::NewStore("chan-quiet");
  auto hub = ch::Hub::New(r);
  Server s;
  s.Repo = r;
  s.Channels = hub;
  ASSERT_TRUE(hub->Open("mail", {"any"}, {}));
  ASSERT_TRUE(s.Bind("127.0.0.1", 0));
  std::atomic<pid_t> tid{0};
  std::thread serving([&] {
    tid = ::gettid();
    (void)s.Serve();
  });
  struct Ends {
    Server& s;
    std::thread& t;
    ~Ends() {
      s.Shutdown();
      if (t.joinable()) t.join();
    }
  } ends{s, serving};
  ASSERT_TRUE(eventually([&] { return tid != 0 && threadState(tid).state == 'S'; }));
  const std::string to(64, 'e');
  constexpr int kConns = 4, kEach = 10;
  // One request first, so that what starts with the first one (the
  // threads standing by) has started.
  {
    const int fd = testing::Dial(s.Port());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(parse(roundTrip(fd, sendWire(json::Value{{"channel", "mail"}, {"to", to}}.dump())))["seq"], 1);
    ::close(fd);
  }
  ASSERT_TRUE(eventually([&] { return RunningRequests(s) == 0 && OpenConnections(s) == 0; }));
  ASSERT_TRUE(eventually([&] { return threadState(tid).state == 'S'; }));
  const int64_t before = threadState(tid).sleeps;
  ASSERT_GE(before, 0);
  for (int k = 0; k < kConns; ++k) {
    const int fd = testing::Dial(s.Port());
    ASSERT_GE(fd, 0);
    for (int i = 0; i < kEach; ++i)
      ASSERT_TRUE(parse(roundTrip(fd, sendWire(json::Value{{"channel", "mail"}, {"to", to}}.dump()))).contains("seq"));
    ::close(fd);
  }
  ASSERT_TRUE(eventually([&] { return RunningRequests(s) == 0 && OpenConnections(s) == 0; }));
  EXPECT_EQ(threadState(tid).sleeps, before) << "the thread waiting for serving to end was woken by requests";
  hub->Stop();
}

// What a client of the send route sees whatever it does with its
// connection: sends written in one piece are each answered, in order; a
// client that goes in the middle of a body leaves nothing queued and the
// connection ended; one that goes as soon as its whole request is written
// has its message taken, once.
TEST(Channels, SendsPipelinedOrLeftMidwayAreAnsweredInOrderOrNotAtAll) {
  auto r = testing::NewStore("chan-pipe");
  auto hub = ch::Hub::New(r);
  Console c(r, [&](Server& s) { s.Channels = hub; });
  ASSERT_TRUE(hub->Open("mail", {"any"}, {}));
  const std::string to(64, 'e');
  auto wire = [&](int n) { return sendWire(json::Value{{"channel", "mail"}, {"to", to}, {"body", {{"n", n}}}}.dump()); };

  // Three sends in one write, then a fourth on the same connection.
  const int fd = testing::Dial(c.srv.Port());
  ASSERT_GE(fd, 0);
  const std::string three = wire(1) + wire(2) + wire(3);
  ASSERT_EQ(::send(fd, three.data(), three.size(), MSG_NOSIGNAL), static_cast<ssize_t>(three.size()));
  // The replies, read as they come, however the socket splits them.
  std::string in;
  auto next = [&]() -> std::string {
    char buf[4096];
    for (;;) {
      if (const size_t head = in.find("\r\n\r\n"); head != std::string::npos) {
        const size_t at = in.find("Content-Length: ");
        if (at == std::string::npos || at > head) return "";
        const size_t end = head + 4 + std::stoul(in.substr(at + 16));
        if (in.size() >= end) {
          std::string body = in.substr(head + 4, end - head - 4);
          in.erase(0, end);
          return body;
        }
      }
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return "";
      in.append(buf, static_cast<size_t>(n));
    }
  };
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    if (n == 4) {
      const std::string fourth = wire(4);
      ASSERT_EQ(::send(fd, fourth.data(), fourth.size(), MSG_NOSIGNAL), static_cast<ssize_t>(fourth.size()));
    }
    const json::Value got = parse(next());
    EXPECT_EQ(got["seq"], n);
    EXPECT_EQ(got["status"], "queued");
  }
  ::close(fd);

  // A body cut short by its client's going.
  {
    const int half = testing::Dial(c.srv.Port());
    ASSERT_GE(half, 0);
    const std::string whole = wire(99);
    const std::string part = whole.substr(0, whole.size() - 5);
    ASSERT_EQ(::send(half, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    ::close(half);
  }
  // A whole request whose client does not stay for the answer.
  {
    const int gone = testing::Dial(c.srv.Port());
    ASSERT_GE(gone, 0);
    const std::string whole = wire(5);
    ASSERT_EQ(::send(gone, whole.data(), whole.size(), MSG_NOSIGNAL), static_cast<ssize_t>(whole.size()));
    ::close(gone);
  }
  ASSERT_TRUE(eventually([&] {
    const auto q = hub->Queued("mail");
    return q.count(to) && q.at(to).size() == 5 && RunningRequests(c.srv) == 0 && OpenConnections(c.srv) == 0;
  })) << RunningRequests(c.srv) << " running, " << OpenConnections(c.srv) << " open";
  const auto q = hub->Queued("mail").at(to);
  for (size_t i = 0; i < q.size(); ++i) {
    EXPECT_EQ(q[i].Seq, int64_t(i + 1));
    EXPECT_EQ(json::Value::parse(q[i].Body)["n"], int(i + 1));
  }
  // The console still serves after all of it.
  const int after = testing::Dial(c.srv.Port());
  ASSERT_GE(after, 0);
  EXPECT_EQ(parse(roundTrip(after, wire(6)))["seq"], 6);
  ::close(after);
  hub->Stop();
}

// ---------------------------------------------------------------- two nodes

// A console-harness node with channels on, until the fixture ends.
struct Harness : harness::testing::HarnessProcess {
  explicit Harness(const std::string& name, std::vector<std::string> extra = {})
      : Harness(std::move(extra), repo::testing::TempDir(name) + "/library") {}
  Harness(std::vector<std::string> extra, const std::string& library)
      : HarnessProcess(QUORL_CONSOLE_HARNESS, withExtra({"--dir", library, "--channels"}, std::move(extra))),
        dir(library) {}
  const std::string dir;
  static std::vector<std::string> withExtra(std::vector<std::string> args, std::vector<std::string> extra) {
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  Got Get(const std::string& path) const { return Curl({URL(path)}); }
  Got Post(const std::string& path, const std::string& body) const {
    return Curl({"-H", "Content-Type: application/json", "--data-binary", body, URL(path)});
  }
  std::string ID() const { return parse(Get("/api/channels").body).value("node", ""); }
};

TEST(Channels, BetweenTwoHarnessNodes) {
  // B knows where A is and collects the channel's mail from it; A has never
  // heard of B and holds the message until B asks.
  Harness a("chan-a");
  ASSERT_GT(a.api, 0);
  const std::string idA = a.ID();
  ASSERT_EQ(idA.size(), 64u);
  Harness b("chan-b", {"--peer", idA + "@127.0.0.1:" + std::to_string(a.wire)});
  ASSERT_GT(b.api, 0);
  const std::string idB = b.ID();
  ASSERT_EQ(idB.size(), 64u);

  EXPECT_EQ(parse(a.Post("/api/channel/open", R"({"channel":"mail","from":"any"})").body)["ok"], true);
  const json::Value openB = parse(
      b.Post("/api/channel/open",
             json::Value{{"channel", "mail"}, {"from", json::Value::array({idA})}, {"collect_from", idA.substr(0, 8)}}
                 .dump())
          .body);
  EXPECT_EQ(openB["opened"]["from"], json::Value::array({idA})) << openB.dump();
  EXPECT_EQ(openB["opened"]["collect_from"], json::Value::array({idA})) << openB.dump();
  EXPECT_EQ(b.Get("/api/channel/open").status, 404);

  const std::string payload = "hello from a";
  const std::string sha = b::Sha256Hex(payload);
  json::Value att = json::Value::object();
  att["name"] = "dir/note.txt";
  att["data"] = b::Base64Encode(b::AsBytes(payload));
  json::Value msg = json::Value::object();
  msg["channel"] = "mail";
  msg["to"] = idB;
  msg["id"] = "m1";
  msg["body"] = json::Value::parse(R"({"hi":1})");
  msg["attachments"] = json::Value::array({att});
  const std::string send = msg.dump();
  const Got first = a.Post("/api/channel/send", send);
  ASSERT_EQ(first.status, 200) << first.body;
  const json::Value sent = parse(first.body);
  EXPECT_EQ(sent["id"], "m1");
  EXPECT_EQ(sent["seq"], 1);
  EXPECT_EQ(sent["to"], idB);
  EXPECT_EQ(sent["status"], "queued");
  EXPECT_EQ(sent["attachments"],
            json::Value::parse(R"([{"name":"note.txt","sha256":")" + sha + R"(","size":12,"type":"text/plain"}])"));
  EXPECT_EQ(a.Post("/api/channel/send", send).body, first.body);

  // Long polls until it is there.
  json::Value got;
  int64_t cursor = 0;
  ASSERT_TRUE(eventually([&] {
    const Got w = b.Get("/api/channel/wait?channel=mail&after=0&timeout=20");
    got = parse(w.body);
    cursor = got.value("cursor", int64_t{0});
    return got["messages"].is_array() && !got["messages"].empty();
  })) << got.dump();
  ASSERT_EQ(got["messages"].size(), 1u) << got.dump();
  const json::Value& m = got["messages"][0];
  EXPECT_EQ(m["_id"], "m1");
  EXPECT_EQ(m["from"], idA);
  EXPECT_EQ(m["body"], json::Value::parse(R"({"hi":1})"));
  EXPECT_EQ(cursor, m["rseq"].get<int64_t>());
  ASSERT_EQ(m["attachments"].size(), 1u);
  EXPECT_EQ(m["attachments"][0]["sha256"], sha);
  EXPECT_FALSE(m["attachments"][0].value("path", "").empty()) << m.dump();

  // Nothing more came: the repeat was one message.
  EXPECT_EQ(b.Get("/api/channel/wait?channel=mail&after=" + std::to_string(cursor) + "&timeout=0").body,
            json::Value({{"cursor", cursor}, {"messages", json::Value::array()}}).dump());
  EXPECT_EQ(parse(b.Get("/api/channel/wait?channel=mail&after=-1&timeout=0").body)["cursor"], cursor);

  const Got file = b.Get("/api/channel/file?sha256=" + sha);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, payload);
  EXPECT_EQ(file.Header("content-type"), "text/plain");
  EXPECT_EQ(file.Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(file.Header("content-security-policy"), "sandbox");
  EXPECT_TRUE(file.Header("content-disposition").starts_with("attachment")) << file.Header("content-disposition");
  const Got part = Curl({"-H", "Range: bytes=6-9", b.URL("/api/channel/file?sha256=" + sha)});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "from");
  std::string shaUpper = sha;
  for (char& ch : shaUpper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Got upper = b.Get("/api/channel/file?sha256=" + shaUpper);
  EXPECT_EQ(upper.status, 404);
  EXPECT_EQ(parse(upper.body)["error"], "this node holds no attachment with that sha256");
}

// A node killed while senders keep sending through its console: every
// message the send route acknowledged is in the outbox queue when the store
// opens again, with the number it was answered with, each sender's in the
// order it sent them; one still on its way when the node died may be there
// too, never more.
TEST(Channels, EverySendAcknowledgedOutlivesTheNodesKill) {
  Harness a("chan-kill");
  ASSERT_GT(a.api, 0);
  ASSERT_EQ(parse(a.Post("/api/channel/open", R"({"channel":"mail","from":"any"})").body)["ok"], true);
  const std::string other(64, 'e');
  constexpr int kSenders = 4;
  std::atomic<int> acked{0};
  std::vector<std::vector<std::pair<std::string, int64_t>>> got(kSenders);
  std::vector<std::thread> senders;
  for (int k = 0; k < kSenders; ++k)
    senders.emplace_back([&, k] {
      const int fd = testing::Dial(a.api);
      if (fd < 0) return;
      for (int i = 0; i < 500; ++i) {
        const std::string reply = roundTrip(
            fd, sendWire(json::Value{{"channel", "mail"}, {"to", other}, {"body", {{"k", k}, {"i", i}}}}.dump()));
        if (reply.empty()) break;  // the node is gone
        const json::Value sent = parse(reply);
        if (!sent.contains("seq")) break;
        got[k].emplace_back(sent["id"].get<std::string>(), sent["seq"].get<int64_t>());
        ++acked;
      }
      ::close(fd);
    });
  ASSERT_TRUE(eventually([&] { return acked.load() >= 40; }));
  ASSERT_EQ(::kill(a.pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(a.pid, &status, 0), a.pid);
  a.pid = -1;
  for (auto& t : senders) t.join();

  auto opened = repo::Repo::Open(a.dir);
  ASSERT_TRUE(opened) << opened.error().Message();
  std::map<std::string, ch::Message> kept;
  {
    auto hub = ch::Hub::New(*opened);
    auto queued = hub->Queued("mail");
    for (const auto& m : queued[other]) kept[m.ID] = m;
    hub->Stop();
  }
  EXPECT_TRUE((*opened)->Close());
  size_t answered = 0;
  for (int k = 0; k < kSenders; ++k) {
    answered += got[k].size();
    int64_t last = 0;
    for (size_t i = 0; i < got[k].size(); ++i) {
      const auto& [id, seq] = got[k][i];
      auto it = kept.find(id);
      ASSERT_NE(it, kept.end()) << "sender " << k << "'s message " << i << " was acknowledged and is gone";
      EXPECT_EQ(it->second.Seq, seq);
      EXPECT_EQ(json::Value::parse(it->second.Body), json::Value({{"k", k}, {"i", int(i)}}));
      EXPECT_GT(seq, last) << "sender " << k;
      last = seq;
    }
  }
  EXPECT_GE(kept.size(), answered);
  EXPECT_LE(kept.size(), answered + kSenders);
}

}  // namespace
}  // namespace quorl::ui
