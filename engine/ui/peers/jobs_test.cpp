// Push and fetch jobs, invite links and joins through the console of
// in-process nodes on 127.0.0.1 that know each other.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/hostres/hostres.h"
#include "engine/invite/invite.h"
#include "engine/node/node.h"
#include "engine/peersync/peersync.h"
#include "engine/ui/peers/peers.h"
#include "engine/ui/ui_test_util.h"
#include "engine/xfer/xfer.h"

namespace quorl::ui {
namespace {

namespace b = quorl::base;
using namespace std::chrono_literals;
using testing::Curl;
using testing::Got;
using testing::closedPort;
using testing::parse;

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251 + size_t(seed)) % 26);
  return s;
}

// A node with its console on 127.0.0.1 and no loops; `tune` adjusts its
// sync server the way an embedder would.
struct Peer {
  std::unique_ptr<node::Node> n;
  // Set once started: the pull hook reads the store through it.
  std::shared_ptr<std::weak_ptr<repo::Repo>> store = std::make_shared<std::weak_ptr<repo::Repo>>();

  Peer(const std::string& name, const std::function<void(sync::Server&, Peer&)>& tune = {},
       const std::function<void(ui::Server&)>& tuneAPI = {}) {
    node::Config cfg;
    cfg.Dir = repo::testing::TempDir(name);
    cfg.Library = "lib";
    cfg.TuneAPI = tuneAPI;
    cfg.Name = name;
    cfg.SyncEvery = b::Duration(-1);
    cfg.FollowEvery = b::Duration(-1);
    cfg.NoChannels = true;
    if (tune) cfg.Tune = [this, tune](sync::Server& s) { tune(s, *this); };
    auto started = node::Node::Start(cfg);
    EXPECT_TRUE(started) << started.error().Message();
    if (!started) return;
    n = std::move(*started);
    *store = n->Repo();
  }
  repo::Repo& R() { return *n->Repo(); }
  int Port() { return static_cast<int>(n->Port()); }
  std::string URL(const std::string& path) { return n->Addr() + path; }
  Got Post(const std::string& path, const std::string& body) {
    return Curl({"-H", "Content-Type: application/json", "--data-binary", body, URL(path)});
  }
  // The job under `key` from the job listing; null when there is none.
  json::Value JobAt(const std::string& key) {
    Answer a = n->API()(InRequest{"GET", "/api/jobs"});
    json::Value all = parse(a.Body);
    return all.contains(key) ? all[key] : json::Value();
  }
  // The job once it is no longer running (the deadline only ends a stuck
  // test).
  json::Value Finished(const std::string& key) {
    const auto until = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      json::Value j = JobAt(key);
      if (!j.is_null() && j["status"] != "running") return j;
      if (std::chrono::steady_clock::now() > until) return j;
      std::this_thread::sleep_for(20ms);
    }
  }
  // Adds a file of `data` to this node's store; its hash.
  std::string Add(const std::string& name, const std::string& data) {
    const std::string path = repo::testing::TempDir("src") + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    auto h = R().AddFile(path, {}, {});
    EXPECT_TRUE(h) << h.error().Message();
    return h ? *h : std::string();
  }
  // Catches up with `other`'s catalogue (and records it as a known peer).
  void SyncWith(Peer& other) {
    auto [res, err] = peersync::Converge(n->Repo(), "127.0.0.1", other.Port());
    ASSERT_FALSE(err) << err.Message();
  }
};

// Takes every pushed blob by fetching it from the pusher's seed server;
// `gate`, when given, runs first (a test holds a push there).
void acceptPushes(sync::Server& s, Peer& self, std::function<void()> gate = {}) {
  s.OnPull = [store = self.store, gate](const std::string& hash, const std::string& host, int64_t port) -> b::Status {
    if (gate) gate();
    auto r = store->lock();
    if (!r) return b::Failf("store gone");
    return xfer::FetchBlob(*r, "", hash, {xfer::Endpoint{host, static_cast<int>(port), std::nullopt}}, {}, 0);
  };
}

// The digest of the blob's bytes here; "<none>" when it is not held.
std::string blobText(repo::Repo& r, const std::string& hash) {
  auto bytes = r.ReadBlob(hash);
  return bytes ? b::Sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))
               : std::string("<none>");
}

TEST(TransferJobs, HumanBytes) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {-5, "-5 B"},         {0, "0 B"},          {1023, "1023 B"},          {1024, "1 KB"},
      {1048575, "1024 KB"}, {1048576, "1.0 MB"}, {1073741824, "1.0 GB"}, {1610612736, "1.5 GB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(HumanBytes(n), want) << n;
}

// ------------------------------------------------------------------ fetch

TEST(TransferJobs, FetchBringsTheBytesFromTheHolders) {
  Peer a("a"), bn("b");
  ASSERT_TRUE(a.n && bn.n);
  const std::string big = pattern((5 << 20) / 2, 1), small = pattern(3000, 2);
  const std::string bigHash = a.Add("big.bin", big), smallHash = a.Add("small.txt", small);
  const std::string own = bn.Add("own.txt", "b's own");
  bn.SyncWith(a);

  for (const auto& [hash, data, name] :
       {std::tuple{bigHash, big, "3 pieces"}, std::tuple{smallHash, small, "1 piece"}}) {
    SCOPED_TRACE(name);
    Got g = bn.Post("/api/fetch", R"({"hash": ")" + hash + R"("})");
    ASSERT_EQ(g.status, 200) << g.body;
    EXPECT_EQ(parse(g.body)["done"], 0);
    json::Value job = bn.Finished(hash);
    ASSERT_EQ(job["status"], "done") << job.dump();
    EXPECT_EQ(job["error"], nullptr);
    EXPECT_EQ(job["note"], "asking a at 127.0.0.1:" + std::to_string(a.Port()));
    Got served = Curl({bn.URL("/api/blob/" + hash)});
    ASSERT_EQ(served.status, 200);
    EXPECT_EQ(b::Sha256Hex(served.body), b::Sha256Hex(data));
    bool local = false;
    for (const auto& row : parse(Curl({bn.URL("/api/files")}).body))
      if (row["hash"] == hash) local = row["local"].get<bool>();
    EXPECT_TRUE(local);
  }

  // Bytes already here: no job at all.
  Got held = bn.Post("/api/fetch", R"({"hash": ")" + own + R"("})");
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(held.body, R"({"status":"done"})");
  EXPECT_TRUE(bn.JobAt(own).is_null());
  EXPECT_EQ(bn.Post("/api/fetch", R"({"hash": ")" + std::string(64, 'e') + R"("})").body,
            R"({"error":"unknown file"})");
  EXPECT_EQ(Curl({bn.URL("/api/transfers")}).body, "[]");
}

TEST(TransferJobs, NothingToReachEndsInError) {
  Peer a("alone");
  ASSERT_TRUE(a.n);
  const std::string hash = a.Add("gone.txt", "bytes that went away");
  ASSERT_TRUE(std::filesystem::remove(a.R().BlobPath(hash)));
  Got g = a.Post("/api/fetch", R"({"hash": ")" + hash + R"("})");
  ASSERT_EQ(g.status, 200) << g.body;
  json::Value job = a.Finished(hash);
  EXPECT_EQ(job["status"], "error");
  EXPECT_EQ(job["error"], "no peer known to fetch from");
  EXPECT_EQ(job["note"], "no path to  from here; the holder can push it instead");

  // A push whose every peer fails.
  const std::string kept = a.Add("kept.txt", "still here");
  ASSERT_TRUE(
      a.R().RememberPeer({.NodeID = std::string(64, 'r'), .Host = "127.0.0.1", .Name = "r", .Port = closedPort()}));
  ASSERT_EQ(a.Post("/api/push", R"({"hash": ")" + kept + R"("})").status, 200);
  json::Value push = a.Finished("push:" + kept);
  EXPECT_EQ(push["status"], "error");
  EXPECT_EQ(push["done"], 0);
  EXPECT_EQ(push["total"], 1);
  EXPECT_TRUE(push["error"].get<std::string>().starts_with("127.0.0.1: ")) << push.dump();
}

// A holder nobody can dial keeps a reverse channel open to this node; the
// fetch fails at its recorded address and takes the bytes over the channel.
TEST(TransferJobs, FetchFallsBackToTheReverseChannelOfAHolder) {
  auto hub = std::make_shared<sync::ReverseHub>();
  auto reach = std::make_shared<sync::Reachback>();
  Peer a("a", [&](sync::Server& s, Peer&) {
    s.Reachback = reach;
    s.Reverse = hub;
  }, [&](ui::Server& s) { s.Reverse = hub; });
  ASSERT_TRUE(a.n);

  auto h = repo::Repo::Init(repo::testing::TempDir("h"), "lib", "h");
  ASSERT_TRUE(h) << h.error().Message();
  std::shared_ptr<repo::Repo> hr = *h;
  const std::string data = pattern(300 * 1024, 5);
  const std::string path = repo::testing::TempDir("src") + "/behind-nat.bin";
  std::ofstream(path, std::ios::binary) << data;
  auto hash = hr->AddFile(path, {}, {});
  ASSERT_TRUE(hash) << hash.error().Message();
  ASSERT_TRUE(hr->RememberPeer({.NodeID = a.R().Config.NodeID, .Host = "127.0.0.1", .Name = "a", .Port = a.Port(),
                                .WireTls = 1}));

  auto keeper = std::make_shared<sync::ReverseKeeper>();
  keeper->Library = "lib";
  keeper->ID.NodeID = hr->Config.NodeID;
  keeper->ID.NodeName = hr->Config.NodeName;
  keeper->Secure = [hr](const std::string& host, int port) { return peersync::SecureAt(*hr, host, port); };
  keeper->Handler = [hr](const bencode::Dict& req,
                         const sync::ReverseSend& send) -> b::Result<std::optional<bencode::Dict>> {
    if (sync::TextOf(req, "t") != "blob") return b::Failf("unknown request");
    auto bytes = hr->ReadBlob(sync::TextOf(req, "hash"));
    if (!bytes) return bencode::Dict{{"t", "blob-result"}, {"ok", 0}, {"error", bytes.error().Message()}};
    constexpr size_t part = 64 * 1024;
    for (size_t off = 0; off < bytes->size(); off += part) {
      const size_t n = std::min(part, bytes->size() - off);
      auto st = send({{"t", "blob-part"},
                      {"data", std::string_view(reinterpret_cast<const char*>(bytes->data() + off), n)}});
      if (!st) return b::Fail(st.error());
    }
    return bencode::Dict{{"t", "blob-result"}, {"ok", 1}};
  };
  peersync::Reverse = keeper;
  struct Reset {
    ~Reset() { peersync::Reverse.reset(); }
  } reset;
  auto [res, err] = peersync::Converge(hr, "127.0.0.1", a.Port());
  ASSERT_FALSE(err) << err.Message();
  // The channel opens on a task of the keeper's.
  for (int i = 0; i < 3000 && !hub->Has(hr->Config.NodeID); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(hub->Has(hr->Config.NodeID));
  // A knows the holder only at an address where nothing answers.
  ASSERT_TRUE(
      a.R().RememberPeer({.NodeID = hr->Config.NodeID, .Host = "127.0.0.1", .Name = "h", .Port = closedPort()}));

  ASSERT_EQ(a.Post("/api/fetch", R"({"hash": ")" + *hash + R"("})").status, 200);
  json::Value job = a.Finished(*hash);
  EXPECT_EQ(job["status"], "done") << job.dump();
  EXPECT_EQ(job["note"], "over the reverse channel from h");
  EXPECT_EQ(blobText(a.R(), *hash), b::Sha256Hex(data));
}

// ------------------------------------------------------------------- push

TEST(TransferJobs, PushReachesEveryKnownPeerAndCountsTheRest) {
  // B holds its pulls until the test lets them go, so that the push is
  // still running when it is asked for again.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int pullsB = 0;
  auto gate = [&] {
    std::unique_lock lk(mu);
    ++pullsB;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  };
  Peer a("a"), bn("b", [&](sync::Server& s, Peer& self) { acceptPushes(s, self, gate); }),
      c("c", [](sync::Server& s, Peer& self) { acceptPushes(s, self); });
  ASSERT_TRUE(a.n && bn.n && c.n);
  const std::string data = pattern(300000, 3);
  const std::string hash = a.Add("pushed.bin", data);
  a.SyncWith(bn);
  a.SyncWith(c);
  // A peer that refuses, and one without a port.
  repo::PeerInfo refusing{.NodeID = std::string(64, 'r'), .Host = "127.0.0.2", .Name = "r", .Port = closedPort()};
  repo::PeerInfo portless{.NodeID = std::string(64, 'z'), .Host = "127.0.0.3", .Name = "z"};
  ASSERT_TRUE(a.R().RememberPeer(refusing));
  ASSERT_TRUE(a.R().RememberPeer(portless));

  Got first = a.Post("/api/push", R"({"hash": ")" + hash + R"("})");
  ASSERT_EQ(first.status, 200) << first.body;
  const json::Value made = parse(first.body);
  EXPECT_EQ(made["status"], "running");
  EXPECT_EQ(made["total"], 4);
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return pullsB > 0; });
  }
  Got again = a.Post("/api/push", R"({"hash": ")" + hash + R"("})");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(parse(again.body)["startedAt"], made["startedAt"]);
  EXPECT_EQ(parse(again.body)["status"], "running");
  {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  json::Value job = a.Finished("push:" + hash);
  EXPECT_EQ(job["status"], "done") << job.dump();
  EXPECT_EQ(job["done"], 2);
  EXPECT_EQ(job["total"], 4);
  ASSERT_TRUE(job["error"].is_string()) << job.dump();
  const std::string err = job["error"];
  EXPECT_TRUE(err.starts_with("127.0.0.2: ")) << err;
  EXPECT_EQ(err.find("127.0.0.3"), std::string::npos) << err;
  EXPECT_EQ(blobText(bn.R(), hash), b::Sha256Hex(data));
  EXPECT_EQ(blobText(c.R(), hash), b::Sha256Hex(data));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(pullsB, 1) << "one push task ran";
  }

  // Once it has ended, the same request starts a new one.
  Got third = a.Post("/api/push", R"({"hash": ")" + hash + R"("})");
  EXPECT_EQ(parse(third.body)["status"], "running");
  EXPECT_EQ(a.Finished("push:" + hash)["done"], 2);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(pullsB, 2);
  }

  struct Refusal {
    std::string body;
    int status;
    std::string error;
  };
  const std::string unheld = bn.Add("b only.txt", "not on a");
  a.SyncWith(bn);
  for (const auto& [body, status, error] : std::vector<Refusal>{
           {R"({"hash": ")" + std::string(64, 'e') + R"("})", 404, "unknown file"},
           {R"({"hash": 7})", 404, "unknown file"},
           {R"({"hash": ")" + unheld + R"("})", 400, "bytes not local"},
       }) {
    Got g = a.Post("/api/push", body);
    EXPECT_EQ(g.status, status) << body;
    EXPECT_EQ(parse(g.body)["error"], error) << body;
  }
  Peer lonely("lonely");
  const std::string mine = lonely.Add("mine.txt", "nobody to send it to");
  EXPECT_EQ(parse(lonely.Post("/api/push", R"({"hash": ")" + mine + R"("})").body)["error"], "no peers known");
}

// ------------------------------------------------------------ secure wire

// Records the node ids the secure wire proved; admits everyone.
class ProvenIDs final : public sync::AccessGuard {
 public:
  Admission Admit(const std::string&) override { return {nullptr, true, ""}; }
  std::unique_ptr<stream::Listener> Listener(std::unique_ptr<stream::Listener> ln) override { return ln; }
  Verdict NodeOK(const std::string& id) override {
    std::lock_guard lk(mu);
    ids.push_back(id);
    return {true, ""};
  }
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu);
    return ids;
  }

 private:
  std::mutex mu;
  std::vector<std::string> ids;
};

TEST(TransferJobs, BytesTravelOverTheSecureWireToPeersThatSpeakIt) {
  // A seeds to nobody over the plain wire; C serves sync sessions only to
  // nodes that prove themselves on the secure wire.
  auto guard = std::make_shared<ProvenIDs>();
  Peer a("a", [](sync::Server& s, Peer&) { s.SeedAllowed = [](const std::string&) { return false; }; }), bn("b"),
      c("c", [&](sync::Server& s, Peer& self) {
        s.Access = guard;
        acceptPushes(s, self);
      });
  ASSERT_TRUE(a.n && bn.n && c.n);
  const std::string data = pattern(5000, 4);
  const std::string hash = a.Add("secret.txt", data);
  bn.Add("own.txt", "b's own");  // a history of its own: B takes ops, not a snapshot
  bn.SyncWith(a);
  a.SyncWith(bn);  // A seeds to the nodes it knows

  // The plain wire gets nothing from A; the console's fetch asks over the
  // secure wire (B knows A speaks it) and gets the bytes.
  EXPECT_FALSE(xfer::WireFetchEndpoint(bn.R(), hash, xfer::Endpoint{"127.0.0.1", a.Port(), std::nullopt}, 20s));
  ASSERT_FALSE(bn.R().HasBlob(hash));
  ASSERT_EQ(bn.Post("/api/fetch", R"({"hash": ")" + hash + R"("})").status, 200);
  json::Value fetched = bn.Finished(hash);
  EXPECT_EQ(fetched["status"], "done") << fetched.dump();
  EXPECT_EQ(blobText(bn.R(), hash), b::Sha256Hex(data));

  // C refuses a plain push; A's console pushes over the secure wire.
  repo::PeerInfo knownC{.NodeID = c.R().Config.NodeID, .Host = "127.0.0.1", .Name = "c", .Port = c.Port(),
                        .WireTls = 1};
  ASSERT_TRUE(a.R().RememberPeer(knownC));
  auto plain = xfer::PushBlobWith(a.n->Repo(), "lib", hash, "127.0.0.1", c.Port(), nullptr,
                                  a.n->APIServer().Identity);
  EXPECT_FALSE(plain);
  ASSERT_FALSE(c.R().HasBlob(hash));
  (void)a.R().ForgetPeer(bn.R().Config.NodeID);
  ASSERT_EQ(a.Post("/api/push", R"({"hash": ")" + hash + R"("})").status, 200);
  json::Value pushed = a.Finished("push:" + hash);
  EXPECT_EQ(pushed["status"], "done") << pushed.dump();
  EXPECT_EQ(pushed["done"], 1);
  EXPECT_EQ(blobText(c.R(), hash), b::Sha256Hex(data));
  const auto seen = guard->Seen();
  EXPECT_NE(std::find(seen.begin(), seen.end(), a.R().Config.NodeID), seen.end());
}

// ------------------------------------------------------------ invites

TEST(InviteRoutes, LinksRepliesAndJoins) {
  // The node punches toward a joiner when its embedder installed the punch.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<sync::Introduction> punched;
  Peer a("a", [&](sync::Server& s, Peer&) {
    s.OnConnect = [&](const sync::Introduction& in) -> b::Status {
      std::lock_guard lk(mu);
      punched.push_back(in);
      cv.notify_all();
      return b::Ok();
    };
  }),
      c("c");
  ASSERT_TRUE(a.n && c.n);
  const std::string hash = a.Add("shared.txt", "from the inviting node");
  const std::string wire = "127.0.0.1:" + std::to_string(a.Port());

  Got made = a.Post("/api/invite", R"({"host": "  )" + wire + R"( "})");
  ASSERT_EQ(made.status, 200) << made.body;
  const json::Value m = parse(made.body);
  EXPECT_EQ(m["note"], "");
  auto inv = invite::Parse(m["link"].get<std::string>());
  ASSERT_TRUE(inv) << inv.error().Message();
  EXPECT_EQ(inv->Host, "127.0.0.1");
  EXPECT_EQ(inv->Port, a.Port());
  EXPECT_EQ(inv->Library, "lib");
  EXPECT_EQ(inv->NodeID, a.R().Config.NodeID);
  EXPECT_FALSE(inv->Secret.empty());

  struct Refusal {
    std::string path, body, errorPrefix;
  };
  for (const auto& [path, body, prefix] : std::vector<Refusal>{
           {"/api/invite", "{}", "no node is running here"},
           {"/api/invite", R"({"host": "nowhere"})", "not a host:port: "},
           {"/api/invite/accept", R"({"code": "https://example.com/x#1"})", "that is not a reply code: "},
           {"/api/invite/accept", R"({"code": 5})", "that is not a reply code: "},
           {"/api/join", R"({"link": "http://x/y#z"})", "that is not an invite link: "},
       }) {
    Got g = a.Post(path, body);
    EXPECT_EQ(g.status, 400) << path << " " << body;
    const std::string err = parse(g.body)["error"];
    EXPECT_TRUE(err.starts_with(prefix)) << path << " " << body << ": " << err;
  }

  // A reply code of a joiner: this node is asked to punch toward it.
  const std::string joiner(64, 'd');
  Got accepted = a.Post("/api/invite/accept",
                        R"({"code": " )" + invite::FormatReply({"198.51.100.7:4000", joiner, 42}) + R"( "})");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(parse(accepted.body)["msg"],
            "punching toward 198.51.100.7:4000 for dddddddddd\u2026 \u2014 their join should connect within a minute");
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return !punched.empty(); }));
    EXPECT_EQ(punched[0].NodeID, joiner);
    EXPECT_EQ(punched[0].Addr(), "198.51.100.7:4000");
    EXPECT_EQ(punched[0].Token, 42u);
  }

  // What the node-state file in the library's directory says reaches the
  // link, wherever the process runs.
  ASSERT_TRUE(hostres::UpdateNodeState(std::filesystem::path(a.R().Root).parent_path().string(),
                                       [&](hostres::NodeState& ns) {
                                         ns.Port = a.Port();
                                         ns.Public = "203.0.113.5:4000";
                                       }));
  const json::Value pub = parse(a.Post("/api/invite", "{}").body);
  EXPECT_EQ(pub["note"], "");
  auto viaState = invite::Parse(pub["link"].is_string() ? pub["link"].get<std::string>() : "");
  ASSERT_TRUE(viaState) << pub.dump();
  EXPECT_EQ(viaState->Host, "203.0.113.5");
  EXPECT_EQ(viaState->Port, 4000);

  // C joins A's library from the link.
  Got started = c.Post("/api/join", R"({"link": ")" + m["link"].get<std::string>() + R"("})");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(parse(started.body)["note"], "connecting to 127.0.0.1");
  json::Value joined = c.Finished("join");
  ASSERT_EQ(joined["status"], "done") << joined.dump();
  const std::string note = joined["note"];
  EXPECT_TRUE(note.starts_with("joined a (" + a.R().Config.NodeID.substr(0, 10) + "\u2026): sent ")) << note;
  EXPECT_FALSE(joined.contains("code"));
  auto files = c.R().ListFiles(false);
  ASSERT_TRUE(files);
  bool listed = false;
  for (const auto& f : *files) listed = listed || f.Hash == hash;
  EXPECT_TRUE(listed);

  // A link of the node itself.
  ASSERT_EQ(a.Post("/api/join", R"({"link": ")" + m["link"].get<std::string>() + R"("})").status, 200);
  json::Value own = a.Finished("join");
  EXPECT_EQ(own["status"], "error");
  EXPECT_EQ(own["error"], "that link is this node's own");
}

// A join that has dialled and waits for its answer is the job every
// further join request gets back.
TEST(InviteRoutes, ASecondJoinWhileOneRunsGetsTheSameJob) {
  Peer c("c");
  ASSERT_TRUE(c.n);
  const int ln = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(ln, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(ln, 4), 0);
  ASSERT_EQ(::getsockname(ln, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  const std::string link = invite::Format("127.0.0.1", ntohs(addr.sin_port), "lib", std::string(64, 'f'));

  Got first = c.Post("/api/join", R"({"link": ")" + link + R"("})");
  ASSERT_EQ(first.status, 200) << first.body;
  const int conn = ::accept(ln, nullptr, nullptr);  // the join has dialled
  ASSERT_GE(conn, 0);
  Got second = c.Post("/api/join", R"({"link": "quorl://127.0.0.2:9/lib#)" + std::string(64, 'e') + R"("})");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(parse(second.body)["startedAt"], parse(first.body)["startedAt"]);
  EXPECT_EQ(parse(second.body)["status"], "running");
  EXPECT_EQ(parse(second.body)["note"], "connecting to 127.0.0.1");
  ::close(conn);
  ::close(ln);
  json::Value job = c.Finished("join");
  EXPECT_EQ(job["status"], "error");
  const std::string err = job["error"];
  EXPECT_TRUE(err.starts_with("reaching 127.0.0.1:" + port + ": ")) << err;
}

}  // namespace
}  // namespace quorl::ui
