/*
 * Exercises a store on disk from creation to close: its config file, the search for it from
 * subfolders, catalogue upgrades, encryption keys, close hooks and the write lock's two
 * priorities. Tests that need a store make one in a temporary folder with Repo::Init, and where
 * persistence matters they drop the pointer, which closes the store, and open the folder again.
 * The config is mostly checked by parsing the file itself, so a value held only in memory does not
 * pass. Catalogues of earlier schema versions are written with plain sqlite3 calls, so openDB
 * meets them unupgraded. The lock's pacing and the environment belong to the whole process, so
 * tests that change them put them back.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "engine/json/json.h"
#include "engine/repo/internal.h"
#include "engine/repo/repo.h"
#include "engine/repo/repo_test_util.h"

namespace quorl::repo {
namespace {

namespace b = quorl::base;
using namespace testing;
using namespace std::chrono_literals;

unsigned modeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits, so the result compares directly with a mode such as 0600.
  return st.st_mode & 0777;
}

std::string readText(const std::string& p) { return b::ReadFile(p).value(); }

// Parses the file anew on each call, so it shows what a save put on disk, not what Repo::Config
// holds in memory.
json::Value readConfig(const std::string& root) { return json::Parse(readText(root + "/config.json")).value(); }

TEST(Store, InitCreatesAWorkingStore) {
  std::string dir = TempDir();
  auto r = Repo::Init(dir, "brindlock-test", "laptop");
  ASSERT_TRUE(r) << r.error().Message();
  Repo& repo = **r;
  const std::string root = dir + "/.quorl";
  EXPECT_EQ(repo.Root, root);
  // The config holds the private key in hex, so only its owner may read or write it.
  EXPECT_EQ(modeOf(root + "/config.json"), 0600u);
  EXPECT_EQ(modeOf(root + "/blobs"), 0755u);

  json::Value cfg = readConfig(root);
  EXPECT_EQ(cfg["library"], "brindlock-test");
  EXPECT_EQ(cfg["nodeName"], "laptop");
  EXPECT_EQ(cfg["appliedOpsVersion"], 3);
  // The three identity fields must agree: nodeId is the fingerprint of the public key, and
  // privateKey holds the seed, from which the same public key has to come out again.
  auto pub = b::HexDecode(cfg["publicKey"].get<std::string>()).value();
  EXPECT_EQ(cfg["nodeId"], keys::Fingerprint(pub));
  auto seed = b::HexDecode(cfg["privateKey"].get<std::string>()).value();
  EXPECT_EQ(keys::KeypairFromSeed(seed)->pub, pub);
  EXPECT_EQ(repo.Config.NodeID, cfg["nodeId"]);

  // The file form: keys in byte order, two-space indent, no final line feed.
  std::string text = readText(root + "/config.json");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("{\n  \"appliedOpsVersion\": 3,\n  \"library\": ", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');

  EXPECT_EQ(repo.DB->QueryRow("PRAGMA user_version")->Int(0), kSchemaVersion);
  EXPECT_EQ(repo.DB->QueryRow("PRAGMA journal_mode")->Text(0), "wal");
  // sqlite_master lists tables and indexes alike, so one count covers both kinds: six means every
  // name is there.
  EXPECT_EQ(repo.DB->QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                              "('ops','files','fts','fts_map','idx_rel_to','idx_files_name')")
                ->Int(0),
            6);
}

TEST(Store, InitRefusesAnExistingStore) {
  std::string dir = TempDir();
  ASSERT_TRUE(Repo::Init(dir, "lib", "a"));
  // Init refuses before it generates a seed. A rewritten file would carry a new identity, so the
  // text must stay the same to the byte.
  std::string before = readText(dir + "/.quorl/config.json");
  auto again = Repo::Init(dir, "lib", "b");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "repository already exists at " + dir + "/.quorl");
  EXPECT_EQ(readText(dir + "/.quorl/config.json"), before);
}

TEST(Store, OpenWalksUpToTheNearestStore) {
  std::string dir = TempDir();
  // The Repo is a temporary here: it closes at the end of the statement, and only the id is kept
  // for comparison.
  std::string id = (*Repo::Init(dir, "lib", "a"))->Config.NodeID;
  std::filesystem::create_directories(dir + "/x/y/z");
  // With the trailing slash the normalised path has no file name, so Open first steps to its
  // parent; "x/../x/y" becomes "x/y" before the walk begins.
  for (std::string from : {dir, dir + "/x/y/z", dir + "/x/y/z/", dir + "/x/../x/y"}) {
    auto r = Repo::Open(from);
    ASSERT_TRUE(r) << from << ": " << r.error().Message();
    EXPECT_EQ((*r)->Root, dir + "/.quorl");
    EXPECT_EQ((*r)->Config.NodeID, id);
  }
  // The walk goes up to the root directory, so this case needs a folder with no store in any of
  // its parents, /tmp included.
  char tmpl[] = "/tmp/nostore-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  auto none = Repo::Open(tmpl);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "not inside a quorl repository");
  std::filesystem::remove_all(tmpl);
}

TEST(Store, ReopenDoesNotReplayButAVersionChangeDoesAndKeepsUnknownKeys) {
  std::string dir = TempDir();
  std::vector<std::string> lines;
  b::Log log([&](std::string_view l) { lines.emplace_back(l); });
  {
    auto r = Repo::Init(dir, "lib", "a", log).value();
    ASSERT_TRUE(r->AppendOp("file_add", json::Value{{"hash", "h1"}, {"name", "one.txt"}, {"length", 5}}));
    ASSERT_TRUE(r->AppendOp("meta_set", json::Value{{"hash", "h1"}, {"key", "k"}, {"value", "v"}}));
    // A key the store itself does not use; it has to survive each later rewrite of the config.
    ASSERT_TRUE(StateOf(*r).saveConfigField("custom", json::Value{{"z", 1}, {"a", {true, nullptr}}}));
  }
  ASSERT_TRUE(Repo::Open(dir, log));
  // The saved version equals kAppliedOpsVersion, so Open skips the replay and its log line.
  EXPECT_TRUE(lines.empty());

  // Damage the derived catalogue, then ask for a rebuild by version.
  for (int64_t version : {2, -1}) {
    {
      // Opened without the log, so that only the rebuilding opens below add to lines. The saved
      // version is current at this point in both rounds, so nothing is replayed yet.
      auto r = Repo::Open(dir).value();
      // These statements bypass the op log, so only a replay of the ops can bring the name and the
      // meta row back.
      ASSERT_TRUE(r->DB->Exec("UPDATE files SET name = 'wrong'"));
      ASSERT_TRUE(r->DB->Exec("DELETE FROM meta"));
      // -1 stands for a config with no version at all: the key is taken out of Raw, and saving an
      // unrelated field writes the file without it.
      if (version < 0) {
        r->Config.Raw.erase("appliedOpsVersion");
        ASSERT_TRUE(StateOf(*r).saveConfigField("nodeName", json::Value("a")));
      } else {
        ASSERT_TRUE(StateOf(*r).saveConfigField("appliedOpsVersion", json::Value(version)));
      }
    }
    auto r = Repo::Open(dir, log).value();
    EXPECT_EQ(r->Config.AppliedOpsVersion, 3);
    EXPECT_EQ(r->DB->QueryRow("SELECT name FROM files WHERE hash = 'h1'")->Text(0), "one.txt");
    EXPECT_EQ(r->DB->QueryRow("SELECT value FROM meta WHERE hash = 'h1' AND key = 'k'")->Text(0), "v");
    json::Value cfg = readConfig(dir + "/.quorl");
    EXPECT_EQ(cfg["appliedOpsVersion"], 3);
    EXPECT_EQ(cfg["custom"], (json::Value{{"a", {true, nullptr}}, {"z", 1}}));
    EXPECT_EQ(cfg["library"], "lib");
    EXPECT_EQ(cfg["nodeId"], r->Config.NodeID);
  }
  // One line for each rebuild: one for version 2, one for the absent version.
  EXPECT_EQ(lines.size(), 2u);
}

TEST(Store, ConfigIsReplacedWholeNeverRewrittenInPlace) {
  std::string dir = TempDir();
  auto r = Repo::Init(dir, "lib", "a").value();
  const std::string path = dir + "/.quorl/config.json";
  // A second name for the old file keeps the old content: the new file is a
  // different one renamed over it, so a crash mid-write cannot damage it.
  ASSERT_EQ(::link(path.c_str(), (dir + "/old-config").c_str()), 0);
  std::string before = readText(path);
  ASSERT_TRUE(StateOf(*r).saveConfigField("extra", json::Value("x")));
  EXPECT_EQ(readText(dir + "/old-config"), before);
  EXPECT_NE(readText(path), before);
  // The renamed file brings its own mode with it, so it must be created as 0600 too; the old
  // file's mode does not carry over.
  EXPECT_EQ(modeOf(path), 0600u);
  for (const auto& e : std::filesystem::directory_iterator(dir + "/.quorl"))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(Store, EncryptionKeys) {
  std::string dir = TempDir();
  auto r = Repo::Init(dir, "lib", "a").value();
  EXPECT_EQ(r->EncryptionKey(), "");
  auto k1 = r->MintEncryptionKey();
  ASSERT_TRUE(k1);
  EXPECT_EQ(k1->size(), 32u);
  // 24 bytes make 24 / 3 * 4 = 32 base64 characters, with no padding.
  EXPECT_EQ(b::Base64Decode(*k1)->size(), 24u);
  // Minting again returns the key already set; a fresh one would cut off whoever holds the first.
  EXPECT_EQ(r->MintEncryptionKey().value(), *k1);
  EXPECT_EQ(readConfig(r->Root)["encryptionKey"], *k1);
  EXPECT_EQ(r->EncryptionKey(), *k1);

  // With nullopt for the history, only the key changes and no history appears in the file.
  ASSERT_TRUE(r->SetEncryptionKey("new", std::nullopt));
  EXPECT_TRUE(readConfig(r->Root)["encryptionKeyHistory"].is_null());
  ASSERT_TRUE(r->SetEncryptionKey("newer", std::vector<std::string>{*k1, "new"}));
  auto reopened = Repo::Open(dir).value();
  EXPECT_EQ(reopened->EncryptionKey(), "newer");
  EXPECT_EQ(reopened->EncryptionKeyHistory(), (std::vector<std::string>{*k1, "new"}));
  EXPECT_EQ(StateOf(*reopened).rawString("library"), "lib");
  // rawString yields text only for a JSON string; the version is stored as a number, so it comes
  // back empty.
  EXPECT_EQ(StateOf(*reopened).rawString("appliedOpsVersion"), "");
}

TEST(Store, ABadPrivateKeyIsRefusedBeforeSigning) {
  std::string dir = TempDir();
  std::string root;
  {
    auto r = Repo::Init(dir, "lib", "a").value();
    root = r->Root;
    std::string seed = r->Config.PrivateKey;
    // The 32-byte seed is 64 hex digits; the first 62 still decode, but to 31 bytes. Open does not
    // check this, so the error appears only when an op is to be signed.
    ASSERT_TRUE(StateOf(*r).saveConfigField("privateKey", json::Value(seed.substr(0, 62))));
  }
  auto r = Repo::Open(dir).value();
  auto op = r->AppendOp("meta_set", json::Value{{"hash", "h"}, {"key", "k"}});
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().Message(), "private key decodes to 31 bytes, want 32");
  EXPECT_EQ(r->OpsHigh(), 0);
  // Not hex at all, so this fails in decoding rather than on the length. In both cases no op may
  // be recorded.
  r->Config.PrivateKey = "zz";
  EXPECT_FALSE(r->AppendOp("meta_set", json::Value{{"hash", "h"}, {"key", "k"}}));
  EXPECT_EQ(r->OpsHigh(), 0);
}

TEST(Store, CloseRunsHooksInOrderWhileTheCatalogueIsOpen) {
  auto r = Repo::Init(TempDir(), "lib", "a").value();
  std::vector<std::string> seen;
  // The query inside the hook succeeds only if Close runs hooks before it closes the database.
  r->OnClose([&] { seen.push_back("first:" + std::to_string(r->DB->QueryRow("SELECT 7")->Int(0))); });
  r->OnClose([&] { seen.push_back("second"); });
  ASSERT_TRUE(r->Close());
  EXPECT_EQ(seen, (std::vector<std::string>{"first:7", "second"}));
  EXPECT_FALSE(r->DB->QueryRow("SELECT 1"));
  // A second Close returns at the closed flag, so the hooks do not run again.
  ASSERT_TRUE(r->Close());
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Store, CommitSyncPragma) {
  struct Case {
    const char* value;
    // Blanks around the value are trimmed and case is ignored. An unknown word gives the empty
    // string, the same as no setting, rather than an error.
    const char* want;
  } cases[] = {{" normal ", "NORMAL"}, {"off", "OFF"}, {"FULL", "FULL"}, {"safe", ""}, {"", ""}};
  for (const auto& c : cases) {
    ::setenv("QUORL_COMMIT_SYNC", c.value, 1);
    EXPECT_EQ(commitSyncPragma(), c.want) << c.value;
  }
  ::setenv("QUORL_COMMIT_SYNC", "normal", 1);
  // openDB reads the variable as it opens the database, so it has to be set before Init.
  auto r = Repo::Init(TempDir(), "lib", "a").value();
  EXPECT_EQ(r->DB->QueryRow("PRAGMA synchronous")->Int(0), 1);  // NORMAL
  ::unsetenv("QUORL_COMMIT_SYNC");
}

// A catalogue as an older version of the store left it.
void makeOldCatalogue(const std::string& path, int version) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The names probe which rows an upgrade picks out. In SQL's LIKE an underscore matches any one
  // character, so h4 would be taken for h3 by a pattern that leaves it unescaped; h5 has its
  // extension in mixed case.
  std::string sql =
      "CREATE TABLE known_peers (node_id TEXT PRIMARY KEY, host TEXT, port INTEGER, name TEXT, "
      "last_seen INTEGER, xfer_port INTEGER, key_holder INTEGER, wire_tls INTEGER);"
      "CREATE TABLE files (hash TEXT PRIMARY KEY, name TEXT, length INTEGER, piece_length INTEGER, mime TEXT, "
      "deleted INTEGER DEFAULT 0, ts INTEGER, origin TEXT);"
      "CREATE VIRTUAL TABLE fts USING fts5(hash UNINDEXED, name, tags, meta, content);"
      "INSERT INTO files (hash, name) VALUES ('h1', 'sales.table'), ('h2', 'notes.txt'), "
      "('h3', '_quorl_stores.json'), ('h4', 'xquorlxstores.json'), ('h5', 'Big.PARQUET');"
      "INSERT INTO fts (hash, name, tags, meta, content) VALUES "
      "('h1', 'sales.table', '', '', 'c1'), ('h2', 'notes.txt', '', '', 'c2'), "
      "('h3', '_quorl_stores.json', '', '', 'c3'), ('h4', 'xquorlxstores.json', '', '', 'c4'), "
      "('h5', 'Big.PARQUET', '', '', 'c5');"
      "PRAGMA user_version = " + std::to_string(version) + ";";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Gives "hash=content " for each row in hash order. The trailing space is part of the result, and
// cleared content shows as "h1= ".
std::string ftsContent(Dbq& q) {
  std::string out;
  (void)q.Each("SELECT hash, content FROM fts ORDER BY hash", {}, [&](const Row& r) -> b::Status {
    out += r.Text(0) + "=" + r.Text(1) + " ";
    return {};
  });
  return out;
}

TEST(Store, OldCataloguesAreUpgraded) {
  std::string root = TempDir("root");
  makeOldCatalogue(root + "/db.sqlite", 1);
  auto db = openDB(root);
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_EQ((*db)->QueryRow("PRAGMA user_version")->Int(0), kSchemaVersion);
  EXPECT_EQ((*db)->QueryRow("SELECT COUNT(*) FROM fts_map")->Int(0), 5);
  // Each map entry must lead to the index row of its own hash; the count alone would not notice
  // crossed rowids.
  EXPECT_EQ((*db)->QueryRow("SELECT COUNT(*) FROM fts_map m JOIN fts f ON f.rowid = m.fts_rowid "
                            "WHERE f.hash = m.hash")
                ->Int(0),
            5);
  // From version 1 the upgrade empties the indexed content of h1, h3 and h5 but keeps their rows;
  // h2 and h4 keep theirs.
  EXPECT_EQ(ftsContent(**db), "h1= h2=c2 h3= h4=c4 h5= ");
  std::vector<std::string> cols;
  (void)(*db)->Each("PRAGMA table_info(known_peers)", {}, [&](const Row& r) -> b::Status {
    cols.push_back(r.Text(1));
    return {};
  });
  // Added columns go after the eight the table began with, so the order is checked as well as the
  // names.
  EXPECT_EQ(cols, (std::vector<std::string>{"node_id", "host", "port", "name", "last_seen", "xfer_port",
                                            "key_holder", "wire_tls", "version", "dht_port", "quic_host",
                                            "quic_port", "quic_pub", "quic_n", "res"}));
  (*db)->Close();

  // A catalogue at version 4 gains what came later and keeps its index
  // content; one at the current version is left alone.
  std::string root4 = TempDir("root");
  makeOldCatalogue(root4 + "/db.sqlite", 4);
  auto db4 = openDB(root4);
  ASSERT_TRUE(db4);
  EXPECT_EQ(ftsContent(**db4), "h1=c1 h2=c2 h3=c3 h4=c4 h5=c5 ");
  EXPECT_EQ((*db4)->QueryRow("PRAGMA user_version")->Int(0), kSchemaVersion);
  (*db4)->Close();
  std::string rootNow = TempDir("root");
  makeOldCatalogue(rootNow + "/db.sqlite", kSchemaVersion);
  auto dbNow = openDB(rootNow);
  ASSERT_TRUE(dbNow);
  // The table was made without this column but stamped as current, so its absence shows that
  // openDB went by user_version and ran no upgrade.
  EXPECT_FALSE(hasColumn(**dbNow, "known_peers", "res").value());
}

// A name's head is found by walking its versions newest first and stopping
// at the first head, not by reading and sorting them all: on a catalogue
// made new and on ones earlier versions left, which gain the index (the
// last of them also kept a second index, on the name alone, that every
// written file paid for: it is gone).
TEST(Store, ANamesHeadIsFoundWithoutSortingItsHistory) {
  // 0 means a catalogue made new by Init; the others are built by makeOldCatalogue and upgraded by
  // openDB.
  for (const int version : {0, 4, 5}) {
    SCOPED_TRACE(version);
    std::string root = TempDir("root");
    if (version > 0) makeOldCatalogue(root + "/db.sqlite", version);
    if (version == 5) {
      sqlite3* old = nullptr;
      ASSERT_EQ(sqlite3_open((root + "/db.sqlite").c_str(), &old), SQLITE_OK);
      // The first index already bears the final name but covers only one column, so an upgrade
      // that merely creates a missing index would leave it as it is.
      ASSERT_EQ(sqlite3_exec(old,
                             "CREATE INDEX idx_files_name ON files (name);"
                             "CREATE INDEX idx_files_name_ts ON files (name, ts);",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(old);
    }
    // The temporary Repo lives until the end of the statement, so its Root stays valid while
    // openDB reads it.
    auto db = version > 0 ? openDB(root) : openDB(Repo::Init(root, "lib", "a").value()->Root);
    ASSERT_TRUE(db) << db.error().Message();
    std::string plan;
    // EXPLAIN QUERY PLAN describes the query without running it, so the bound values need not
    // match any row. Column 3 holds the text of each step.
    auto st = (*db)->Each("EXPLAIN QUERY PLAN " + std::string(kHeadOfName), {"c.collection", "prev-version"},
                          [&](const Row& r) -> b::Status {
                            plan += r.Text(3) + "\n";
                            return {};
                          });
    ASSERT_TRUE(st) << st.error().Message();
    // The space after the name keeps idx_files_name_ts from matching. SQLite reports a separate
    // sort as a "TEMP B-TREE".
    EXPECT_NE(plan.find("USING INDEX idx_files_name "), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    std::string indexes;
    // The index SQLite makes by itself for the primary key has no sql text, so this condition
    // leaves it out.
    st = (*db)->Each("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'files' AND sql IS NOT NULL",
                     {}, [&](const Row& r) -> b::Status {
                       indexes += r.Text(0) + ";";
                       return {};
                     });
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(indexes, "idx_files_name;");
    std::string cols;
    st = (*db)->Each("PRAGMA index_info(idx_files_name)", {}, [&](const Row& r) -> b::Status {
      cols += r.Text(2) + ";";
      return {};
    });
    ASSERT_TRUE(st) << st.error().Message();
    // The order matters: with name first, the versions of one name lie together, sorted by ts, and
    // can be walked from the newest.
    EXPECT_EQ(cols, "name;ts;");
  }
}

// Sets the write lock's pacing for one test and restores it.
struct Pacing {
  detail::WritePacing& p = detail::writePacing();
  // The settings are saved as the object is built, so it must be declared before the test changes
  // any of them.
  int64_t window = p.activeWindowNs.load(), interval = p.intervalNs.load(), yield = p.yieldNs.load();
  // A destructor also runs when a failed ASSERT leaves the test early, so later tests do not
  // inherit an hour-long window.
  ~Pacing() {
    p.activeWindowNs = window;
    p.intervalNs = interval;
    p.yieldNs = yield;
  }
};

TEST(Store, WriteLockPriorities) {
  auto r = Repo::Init(TempDir(), "lib", "a").value();
  using clock = std::chrono::steady_clock;
  Pacing pacing;

  // Long after the last local append, a low-priority writer reserves no slot.
  pacing.p.activeWindowNs = 1'000'000;
  { auto hi = StateOf(*r).lockWriteHigh(); }
  std::this_thread::sleep_for(5ms);  // the window, 1 ms, has passed
  const int64_t slot = StateOf(*r).nextLowSlot.load();
  { auto lo = StateOf(*r).lockWriteLow(); }
  EXPECT_EQ(StateOf(*r).nextLowSlot.load(), slot);

  // Shortly after one, low-priority writers start at least 20 ms apart. An
  // hour counts as shortly after, however slowly this test is run.
  pacing.p.activeWindowNs = int64_t(3600) * 1'000'000'000;
  { auto hi = StateOf(*r).lockWriteHigh(); }
  auto t0 = clock::now();
  { auto lo = StateOf(*r).lockWriteLow(); }
  { auto lo = StateOf(*r).lockWriteLow(); }
  // If the first writer starts at t, it moves nextLowSlot to t + 20 ms and the second sleeps until
  // then. t0 is taken before both, so the pair cannot finish sooner; 19 leaves a little slack.
  EXPECT_GE(clock::now() - t0, 19ms);

  // A low-priority writer gives way to a waiting local append for up to
  // 25 ms, then queues for the lock.
  pacing.p.activeWindowNs = 1'000'000;
  // Lets the window lapse again, so that the wait measured below comes from giving way alone, not
  // from pacing.
  std::this_thread::sleep_for(5ms);
  // No thread stands behind this count, so it never falls and the low-priority writer waits out
  // its full time. It must return to 0 afterwards, or the loop below that waits for the real
  // writer would end at once.
  StateOf(*r).writersWaiting.store(1);
  t0 = clock::now();
  { auto lo = StateOf(*r).lockWriteLow(); }
  auto waited = clock::now() - t0;
  StateOf(*r).writersWaiting.store(0);
  EXPECT_GE(waited, 24ms);
  EXPECT_LT(waited, 2s);

  // A low-priority writer that finds a local append waiting lets it go
  // first. It gives way for an hour here, and the lock is let go once it
  // has begun to: what is checked is the order, not the machine's speed.
  pacing.p.yieldNs = int64_t(3600) * 1'000'000'000;
  std::vector<std::string> order;
  std::mutex orderMu;
  auto held = StateOf(*r).lockWriteHigh();
  std::thread high([&] {
    // The count of waiting writers drops only once this thread owns the lock, and "high" is
    // recorded before it lets go. The low-priority writer, which stops yielding when the count is
    // 0, therefore finds the lock taken and comes second.
    auto hi = StateOf(*r).lockWriteHigh();
    std::lock_guard lk(orderMu);
    order.push_back("high");
  });
  while (StateOf(*r).writersWaiting.load() == 0) std::this_thread::sleep_for(1ms);
  // Read before the low-priority thread starts; read later, it could already include that thread's
  // yield, and the loop below would wait forever.
  const int64_t yields = pacing.p.yields.load();
  std::thread low([&] {
    auto lo = StateOf(*r).lockWriteLow();
    std::lock_guard lk(orderMu);
    order.push_back("low");
  });
  while (pacing.p.yields.load() == yields) std::this_thread::sleep_for(1ms);
  // Released only now, with one writer queued on the lock and the other already giving way, so the
  // order does not depend on which thread started faster.
  held.unlock();
  low.join();
  high.join();
  EXPECT_EQ(order, (std::vector<std::string>{"high", "low"}));
}

}  // namespace
}  // namespace quorl::repo
