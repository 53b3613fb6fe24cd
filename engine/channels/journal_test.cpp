// The mailbox journal on real files: a process killed after its mail was
// acknowledged and before the collections were written loses nothing and
// doubles nothing when the stores open again, and the hub's readers see
// journaled mail before it is written.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "engine/channels/channels_test_util.h"

namespace ch = quorl::channels;
namespace ds = quorl::docstore;
namespace b = quorl::base;
namespace fs = std::filesystem;
using ch::testing::Node;
using ch::testing::Wire;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> JournalFiles(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(root) / "channel-journal", ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The journal file that holds records, and where they end: files are
// written ahead as zeros, and an append overwrites them.
std::pair<std::string, size_t> Written(const std::string& root) {
  for (const auto& path : JournalFiles(root)) {
    std::ifstream in(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t last = data.find_last_not_of('\0');
    if (last != std::string::npos) return {path, last + 1};
  }
  return {"", 0};
}

std::vector<int64_t> Field(const std::vector<json>& docs, const std::string& key) {
  std::vector<int64_t> out;
  for (const auto& d : docs) out.push_back(d.value(key, int64_t(-1)));
  std::sort(out.begin(), out.end());
  return out;
}

// Alpha sends three messages to bravo, bravo accepts them, and the process
// is killed before either journal reaches its collections.
void crashingSession(const std::string& aDir, const std::string& bDir, int ready) {
  auto fail = [](const char* what) {
    (void)!::write(2, what, strlen(what));
    ::_exit(3);
  };
  auto ra = quorl::repo::Repo::Init(aDir, "lib", "alpha");
  auto rb = quorl::repo::Repo::Init(bDir, "lib", "bravo");
  if (!ra || !rb) fail("init\n");
  auto A = ch::Hub::New(*ra), B = ch::Hub::New(*rb);
  ch::HubTesting::HoldJournal(*A);
  ch::HubTesting::HoldJournal(*B);
  for (auto [self, other] : {std::pair{*ra, *rb}, std::pair{*rb, *ra}}) {
    quorl::repo::PeerInfo p;
    p.NodeID = other->Config.NodeID;
    p.Name = other->Config.NodeName;
    p.Host = "127.0.0.1";
    p.Port = 1;
    if (!self->RememberPeer(p)) fail("peer\n");
  }
  if (!A->Open("mail", {"bravo"}, {}) || !B->Open("mail", {"alpha"}, {})) fail("open\n");
  for (int i = 1; i <= 3; ++i)
    if (!A->Send("mail", "bravo", std::to_string(i), "", "", "", {})) fail("send\n");
  auto batch = A->load("mail", A->pendingFor("mail", (*rb)->Config.NodeID, 0));
  auto acked = B->Accept((*ra)->Config.NodeID, "mail", batch);
  if (!acked || acked->size() != 3) fail("accept\n");
  if (ch::HubTesting::Journaled(*A) != 3 || ch::HubTesting::Journaled(*B) != 1) fail("written too early\n");
  const char one = 1;
  (void)!::write(ready, &one, 1);
  for (;;) ::pause();
}

struct Reopened {
  std::shared_ptr<quorl::repo::Repo> r;
  std::shared_ptr<ch::Hub> h;
  explicit Reopened(const std::string& dir, b::Log log = {}) {
    auto o = quorl::repo::Repo::Open(dir);
    EXPECT_TRUE(o) << o.error().Message();
    if (!o) return;
    r = *o;
    h = ch::Hub::New(r, std::move(log));
  }
  ~Reopened() {
    h.reset();
    if (r) { EXPECT_TRUE(r->Close()); }
  }
};

}  // namespace

TEST(ChannelJournal, KilledBeforeTheBatchLosesNothingAndDoublesNothing) {
  const std::string aDir = b::testing::TempDir("alpha"), bDir = b::testing::TempDir("bravo");
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipefd[0]);
    crashingSession(aDir, bDir, pipefd[1]);
  }
  ::close(pipefd[1]);
  char got = 0;
  const ssize_t n = ::read(pipefd[0], &got, 1);
  ::close(pipefd[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(n, 1) << "the child failed before its mail was acknowledged";
  ASSERT_TRUE(WIFSIGNALED(status));

  std::string outbox, inbox, rootA, rootB;
  {
    // Acknowledged, and only in the journals: the collections never saw it.
    auto ra = quorl::repo::Repo::Open(aDir);
    auto rb = quorl::repo::Repo::Open(bDir);
    ASSERT_TRUE(ra && rb);
    outbox = "channel.mail.out_" + (*ra)->Config.NodeID.substr(0, 12);
    inbox = "channel.mail.in_" + (*rb)->Config.NodeID.substr(0, 12);
    rootA = (*ra)->Root;
    rootB = (*rb)->Root;
    EXPECT_TRUE(ds::DocFind(**ra, outbox, json::object(), 0).value_or(std::vector<std::string>{"?"}).empty());
    EXPECT_TRUE(ds::DocFind(**rb, inbox, json::object(), 0).value_or(std::vector<std::string>{"?"}).empty());
    EXPECT_TRUE((*ra)->Close());
    EXPECT_TRUE((*rb)->Close());
  }
  ASSERT_NE(Written(rootB).first, "");
  // A fourth send torn by the kill: half a record after the last one.
  {
    const auto [path, end] = Written(rootA);
    ASSERT_NE(path, "");
    std::fstream torn(path, std::ios::in | std::ios::out | std::ios::binary);
    torn.seekp(static_cast<std::streamoff>(end));
    torn << std::string("\x40\x00\x00\x00" "abcdefgh" "{\"c\":\"chan", 22);
  }
  const fs::path savedA = fs::path(aDir).parent_path() / (fs::path(aDir).filename().string() + "-journal");
  const fs::path savedB = fs::path(bDir).parent_path() / (fs::path(bDir).filename().string() + "-journal");
  fs::copy(fs::path(rootA) / "channel-journal", savedA);
  fs::copy(fs::path(rootB) / "channel-journal", savedB);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "replayed once" : "replayed again, as after a crash before the files went");
    Reopened a(aDir), bo(bDir);
    ASSERT_TRUE(a.h && bo.h);
    EXPECT_EQ(Written(rootA).first, "");  // replayed and removed; a spare written ahead may stand
    EXPECT_EQ(Written(rootB).first, "");
    const auto out = ds::DocFind(*a.r, outbox, json::object(), 0).value_or(std::vector<std::string>{});
    const auto in = ds::DocFind(*bo.r, inbox, json::object(), 0).value_or(std::vector<std::string>{});
    std::vector<json> outDocs, inDocs;
    for (const auto& t : out) outDocs.push_back(json::parse(t));
    for (const auto& t : in) inDocs.push_back(json::parse(t));
    EXPECT_EQ(Field(outDocs, "seq"), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(Field(inDocs, "rseq"), (std::vector<int64_t>{1, 2, 3}));
    // The hubs go on from there: the three still queued at alpha, bravo's
    // reader finds them, and a repeat of the batch stores nothing twice.
    const auto queued = a.h->Queued("mail")[bo.r->Config.NodeID];
    ASSERT_EQ(queued.size(), 3u);
    auto w = bo.h->Wait(b::Context::Background(), "mail", 0, 0s);
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_EQ(w->Msgs.size(), 3u);
    EXPECT_EQ(w->Cursor, 3);
    auto again = bo.h->Accept(a.r->Config.NodeID, "mail", a.h->load("mail", queued));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->size(), 3u);
    ch::HubTesting::Drain(*bo.h);
    EXPECT_EQ(ds::DocFind(*bo.r, inbox, json::object(), 0).value_or(std::vector<std::string>{}).size(), 3u);
    if (round == 0) {
      // The files as they were: a crash after the batch was written and
      // before its files were removed.
      a.h.reset();
      bo.h.reset();
      fs::remove_all(fs::path(rootA) / "channel-journal");
      fs::remove_all(fs::path(rootB) / "channel-journal");
      fs::copy(savedA, fs::path(rootA) / "channel-journal");
      fs::copy(savedB, fs::path(rootB) / "channel-journal");
    }
  }
  fs::remove_all(savedA);
  fs::remove_all(savedB);
}

namespace {

// Alpha sends three messages with attachments of their own, says so after
// each acknowledgement, then sends 16 MiB ones until it is killed.
void crashingKeeper(const std::string& aDir, const std::string& bDir, int acks) {
  auto fail = [](const char* what) {
    (void)!::write(2, what, strlen(what));
    ::_exit(3);
  };
  auto ra = quorl::repo::Repo::Init(aDir, "lib", "alpha");
  auto rb = quorl::repo::Repo::Init(bDir, "lib", "bravo");
  if (!ra || !rb) fail("init\n");
  quorl::repo::PeerInfo p;
  p.NodeID = (*rb)->Config.NodeID;
  p.Name = "bravo";
  p.Host = "127.0.0.1";
  p.Port = 1;
  if (!(*ra)->RememberPeer(p)) fail("peer\n");
  auto A = ch::Hub::New(*ra);
  ch::HubTesting::HoldJournal(*A);
  if (!A->Open("mail", {"bravo"}, {})) fail("open\n");
  const char one = 1;
  for (int i = 1;; ++i) {
    const size_t n = i <= 3 ? size_t(256) << 10 : size_t(16) << 20;
    if (!A->Send("mail", "bravo", std::to_string(i), "", "", "", {ch::testing::Bytes("f.bin", n, char('a' + i % 26))}))
      fail("send\n");
    if (i <= 3) (void)!::write(acks, &one, 1);
  }
}

}  // namespace

// A sender killed while it keeps attachments leaves each message whole or
// not at all: every message the store replays has every file it names,
// with the bytes it names; the record of one whose file's name did not
// last is left out.
// A child running `run`, which writes a byte on the pipe it is given for
// each thing it has done; killed once it wrote `acks` of them (or left
// running when `kill` is false). Returns the child, -1 when it ended first.
pid_t childAfter(int acks, const std::function<void(int)>& run, bool kill = true) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return -1;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::close(pipefd[0]);
    run(pipefd[1]);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  int n = 0;
  for (char c; n < acks && ::read(pipefd[0], &c, 1) == 1;) ++n;
  ::close(pipefd[0]);
  if (n == acks && !kill) return child;
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return n == acks && WIFSIGNALED(status) ? child : -1;
}

// Kills the child once its first three messages were acknowledged.
bool killedKeeper(const std::string& aDir, const std::string& bDir) {
  return childAfter(3, [&](int acks) { crashingKeeper(aDir, bDir, acks); }) > 0;
}

std::string rootOf(const std::string& dir) {
  auto r = quorl::repo::Repo::Open(dir);
  if (!r) return "";
  const std::string root = (*r)->Root;
  EXPECT_TRUE((*r)->Close());
  return root;
}

TEST(ChannelJournal, KilledWhileKeepingAttachmentsLeavesWholeMessagesOrNone) {
  const std::string aDir = b::testing::TempDir("alpha"), bDir = b::testing::TempDir("bravo");
  ASSERT_TRUE(killedKeeper(aDir, bDir)) << "the child failed before its mail was acknowledged";
  const std::string root = rootOf(aDir);
  ASSERT_FALSE(root.empty());
  // The third as a crash between its record's sync and its folder's
  // leaves it: the record on disk, the file's name gone with the crash.
  const std::string third = b::Sha256Hex(std::string(size_t(256) << 10, char('a' + 3)));
  ASSERT_TRUE(fs::remove(fs::path(root) / "channel-files" / third));

  Reopened a(aDir);
  ASSERT_TRUE(a.h);
  ch::HubTesting::Drain(*a.h);
  const auto docs = ch::testing::Docs(*a.r, a.h->Outbox("mail"));
  std::vector<int64_t> seqs;
  for (const auto& d : docs) {
    SCOPED_TRACE(d.dump().substr(0, 200));
    seqs.push_back(d.value("seq", int64_t(-1)));
    ASSERT_TRUE(d.contains("attachments"));
    for (const auto& x : d["attachments"]) {
      const std::string sha = x.value("sha256", "");
      auto bytes = b::ReadFile((fs::path(root) / "channel-files" / sha).string());
      ASSERT_TRUE(bytes) << bytes.error().Message();
      EXPECT_EQ(b::Sha256Hex(*bytes), sha);
      EXPECT_EQ(int64_t(bytes->size()), x.value("size", int64_t(-1)));
    }
  }
  std::sort(seqs.begin(), seqs.end());
  ASSERT_GE(seqs.size(), 2u);
  EXPECT_EQ(seqs[0], 1);
  EXPECT_EQ(seqs[1], 2);
  for (size_t i = 2; i < seqs.size(); ++i) EXPECT_GE(seqs[i], 4);  // the third is left out; a later one is whole
  size_t queued = 0;
  for (const auto& [to, msgs] : a.h->Queued("mail")) queued += msgs.size();
  EXPECT_EQ(queued, seqs.size());
}

// What a crash among the attachments leaves: a file cut short under its
// temporary name (killed before the rename), and a whole file no message
// names (killed after the rename, before the message's record).
struct Strays {
  fs::path temp, whole;
  explicit Strays(const std::string& root) {
    const fs::path files = fs::path(root) / "channel-files";
    fs::create_directories(files);
    const std::string cut(4096, 'x'), kept(8192, 'y');
    temp = files / (b::Sha256Hex(std::string(16 << 10, 'x')) + ".tmp-0a1b2c");
    whole = files / b::Sha256Hex(kept);
    EXPECT_TRUE(b::WriteFileAtomic(temp.string(), cut, 0600));
    EXPECT_TRUE(b::WriteFileAtomic(whole.string(), kept, 0600));
  }
  size_t left() const { return size_t(fs::exists(temp)) + size_t(fs::exists(whole)); }
};

// The files of the attachments' folder.
std::set<std::string> filesOf(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(root) / "channel-files", ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

// A store whose sender was killed while it kept attachments holds, once a
// hub opens it alone, only files its messages name, each whole: what the
// kill left (a temporary file, a file whose message never came) is gone.
TEST(ChannelJournal, AHubOpeningAfterAKillRemovesTheFilesNoMessageNames) {
  const std::string aDir = b::testing::TempDir("alpha"), bDir = b::testing::TempDir("bravo");
  ASSERT_TRUE(killedKeeper(aDir, bDir)) << "the child failed before its mail was acknowledged";
  const std::string root = rootOf(aDir);
  ASSERT_FALSE(root.empty());
  Strays strays(root);
  ASSERT_EQ(strays.left(), 2u);

  Reopened a(aDir);
  ASSERT_TRUE(a.h);
  EXPECT_EQ(strays.left(), 0u);
  std::set<std::string> named;
  std::vector<int64_t> seqs;
  for (const auto& d : ch::testing::Docs(*a.r, a.h->Outbox("mail"))) {
    seqs.push_back(d.value("seq", int64_t(-1)));
    for (const auto& x : d.value("attachments", json::array())) {
      const std::string sha = x.value("sha256", "");
      named.insert(sha);
      auto bytes = b::ReadFile((fs::path(root) / "channel-files" / sha).string());
      ASSERT_TRUE(bytes) << bytes.error().Message();
      EXPECT_EQ(b::Sha256Hex(*bytes), sha);
    }
  }
  std::sort(seqs.begin(), seqs.end());
  ASSERT_GE(seqs.size(), 3u);
  EXPECT_EQ(std::vector<int64_t>(seqs.begin(), seqs.begin() + 3), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(filesOf(root), named);
}

// While another hub of the store runs (here in another process), a hub
// opening removes nothing: the other may be keeping those very files. Once
// that one was killed, the next hub to open alone removes them.
TEST(ChannelJournal, FilesAreLeftAloneWhileAnotherHubOfTheStoreRuns) {
  const std::string dir = b::testing::TempDir("alpha");
  const pid_t other = childAfter(
      1,
      [&](int ready) {
        auto r = quorl::repo::Repo::Init(dir, "lib", "alpha");
        if (!r) ::_exit(3);
        auto h = ch::Hub::New(*r);
        const char one = 1;
        (void)!::write(ready, &one, 1);
        for (;;) ::pause();
      },
      false);
  ASSERT_GT(other, 0);
  const std::string root = rootOf(dir);
  ASSERT_FALSE(root.empty());
  Strays strays(root);
  {
    Reopened beside(dir);
    ASSERT_TRUE(beside.h);
    EXPECT_EQ(strays.left(), 2u);
  }
  ::kill(other, SIGKILL);
  ASSERT_EQ(::waitpid(other, nullptr, 0), other);
  EXPECT_EQ(strays.left(), 2u);
  Reopened alone(dir);
  ASSERT_TRUE(alone.h);
  EXPECT_EQ(strays.left(), 0u);
}

// A message its outbox refuses after its bytes were written leaves no file
// of them, named or not: its files take their names only beside its
// record. A stored message's file stays across a reopen, though its record
// is still in the journal (the outbox refuses it too).
TEST(ChannelJournal, ARefusedMessageLeavesNoFileAndAStoredOnesStays) {
  const std::string aDir = b::testing::TempDir("alpha"), bDir = b::testing::TempDir("bravo");
  std::string root, sentFile, refusedFile;
  {
    auto ra = quorl::repo::Repo::Init(aDir, "lib", "alpha");
    auto rb = quorl::repo::Repo::Init(bDir, "lib", "bravo");
    ASSERT_TRUE(ra && rb);
    root = (*ra)->Root;
    quorl::repo::PeerInfo p;
    p.NodeID = (*rb)->Config.NodeID, p.Name = "bravo", p.Host = "127.0.0.1", p.Port = 1;
    ASSERT_TRUE((*ra)->RememberPeer(p));
    auto A = ch::Hub::New(*ra);
    ch::HubTesting::HoldJournal(*A);
    ASSERT_TRUE(A->Open("mail", {"bravo"}, {}));
    auto sent = A->Send("mail", "bravo", "1", "", "", "", {ch::testing::Bytes("sent.bin", 1000, 's')});
    ASSERT_TRUE(sent) << sent.error().Message();
    sentFile = A->FilePath(sent->Attachments[0]);
    ch::testing::SetPrimary(**ra, A->Outbox("mail"), std::string(64, '9'));
    ASSERT_FALSE(A->Send("mail", "bravo", "2", "", "", "", {ch::testing::Bytes("refused.bin", 1000, 'r')}));
    refusedFile = (fs::path(root) / "channel-files" / b::Sha256Hex(std::string(1000, 'r'))).string();
    EXPECT_EQ(ch::testing::FilesIn((fs::path(root) / "channel-files").string()), 1u);
    A.reset();
    EXPECT_TRUE((*ra)->Close());
    EXPECT_TRUE((*rb)->Close());
  }
  Reopened a(aDir);
  ASSERT_TRUE(a.h);
  EXPECT_FALSE(fs::exists(refusedFile));
  auto bytes = b::ReadFile(sentFile);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  EXPECT_EQ(*bytes, std::string(1000, 's'));
}

// Alpha and bravo, each with "mail" open to the other, whose journals keep
// what they gather until drained.
struct Held {
  Node a{"alpha"}, bo{"bravo"};
  Held() {
    a.Knows(bo);
    bo.Knows(a);
    EXPECT_TRUE(a.H().Open("mail", {"bravo"}, {}));
    EXPECT_TRUE(bo.H().Open("mail", {"alpha"}, {}));
    ch::HubTesting::HoldJournal(a.H());
    ch::HubTesting::HoldJournal(bo.H());
  }
};

TEST(ChannelJournal, ReadersSeeJournaledMailAtOnce) {
  Held h;
  Node &a = h.a, &bo = h.bo;
  auto m = a.H().Send("mail", "bravo", "1", "", "", "mine", {});
  ASSERT_TRUE(m) << m.error().Message();
  // A caller repeating its id finds the journaled message, not a second.
  auto again = a.H().Send("mail", "bravo", "2", "", "", "mine", {});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Seq, 1);
  EXPECT_EQ(a.H().Queued("mail")[bo.ID()].size(), 1u);

  // More than the ring holds arrive: a reader from the start reads the
  // inbox itself, which the journal is drained into first.
  for (int i = 0; i < int(ch::kRing) + 10; ++i) {
    auto s = a.H().Send("mail", "bravo", std::to_string(i), "", "", "", {});
    ASSERT_TRUE(s);
  }
  auto acked = bo.H().Accept(a.ID(), "mail", Wire(a, bo, "mail"));
  ASSERT_TRUE(acked) << acked.error().Message();
  EXPECT_EQ(acked->size(), ch::kRing + 11);
  EXPECT_GT(ch::HubTesting::Journaled(bo.H()), 0u);
  auto w = bo.H().Wait(b::Context::Background(), "mail", 0, 0s);
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_EQ(w->Msgs.size(), ch::kRecentMax);
  EXPECT_EQ(w->Msgs.front().RSeq, 1);
  EXPECT_EQ(ch::HubTesting::Journaled(bo.H()), 0u);
}

// Readers outside the hub (the console, queries, replication) read the
// collections: after a Flush they hold every message acknowledged, in the
// outbox and in the inbox.
TEST(ChannelJournal, FlushPutsJournaledMailIntoBothMailboxes) {
  Held h;
  Node &a = h.a, &bo = h.bo;
  auto m = a.H().Send("mail", "bravo", "1", "", "", "", {});
  ASSERT_TRUE(m) << m.error().Message();
  auto acked = bo.H().Accept(a.ID(), "mail", Wire(a, bo, "mail"));
  ASSERT_TRUE(acked) << acked.error().Message();
  a.H().Flush();
  bo.H().Flush();
  EXPECT_EQ(ch::HubTesting::Journaled(a.H()) + ch::HubTesting::Journaled(bo.H()), 0u);
  const auto out = ch::testing::Docs(a.R(), a.H().Outbox("mail"));
  const auto in = ch::testing::Docs(bo.R(), bo.H().Inbox("mail"));
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(out[0]["_id"], m->ID);
  EXPECT_EQ(in[0]["_id"], m->ID);
}

// An append that grows its file waits for a commit of the file system's own
// journal: every record goes into a file written ahead, the first one and
// those after a file filled up included; only a record larger than such a
// file grows one of its own, and the next goes into a written file again.
TEST(ChannelJournal, RecordsGoIntoFilesWrittenAhead) {
  const std::string dir = b::testing::TempDir("journal");
  std::vector<json> put;
  struct Case {
    const char* what;
    size_t pad, count;
  };
  const Case cases[] = {
      {"the first record", 100, 1},
      {"records past the end of a file", 4000, size_t(ch::kJournalFile / 4000) + 20},
      {"a record larger than a file", ch::kJournalFile + 1000, 1},
      {"the record after it", 100, 1},
  };
  size_t appended = 0;
  {
    ch::Journal j(
        (fs::path(dir) / "channel-journal").string(),
        [&](const std::string&, std::vector<json> docs) -> b::Status {
          put.insert(put.end(), docs.begin(), docs.end());
          return {};
        },
        b::Log([](std::string_view) {}));
    j.Hold(1h, 1h);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      for (size_t i = 0; i < c.count; ++i, ++appended)
        ASSERT_TRUE(j.Append("c", {json{{"_id", std::to_string(appended)}, {"pad", std::string(c.pad, 'x')}}}));
      // A file holding records is one written ahead, unless its one record
      // is larger than that. (A spare the writer is still writing holds
      // only zeros.)
      size_t grown = 0;
      for (const auto& path : JournalFiles(dir)) {
        std::ifstream in(path, std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (data.find_first_not_of('\0') == std::string::npos || data.size() == ch::kJournalFile) continue;
        ++grown;
        size_t records = 0;
        for (size_t at = data.find("\"_id\""); at != std::string::npos; at = data.find("\"_id\"", at + 1)) ++records;
        EXPECT_EQ(records, 1u) << path << " grew, and holds records that fit a file written ahead";
      }
      EXPECT_EQ(grown, &c - cases >= 2 ? 1u : 0u);
    }
  }
  // Stopped, the journal wrote every record, in order, and removed its files.
  ASSERT_EQ(put.size(), appended);
  for (size_t i = 0; i < put.size(); ++i) EXPECT_EQ(put[i].value("_id", ""), std::to_string(i));
  EXPECT_TRUE(JournalFiles(dir).empty());
}
