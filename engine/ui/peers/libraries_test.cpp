// The libraries panel, the public directory (against the loopback fake of
// the directory service), peeks and second-node joins between a node in
// this process and console-harness nodes, the guard's panel through a
// harness node with a guard, and the SQL server probe.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "engine/directory/directory_test_util.h"
#include "engine/docstore/docstore.h"
#include "engine/hostres/hostres.h"
#include "engine/lake/lake_test_util.h"
#include "engine/node/node.h"
#include "engine/stream/stream.h"
#include "engine/ui/peers/peers.h"
#include "engine/ui/ui_test_util.h"
#include "tools/console-harness/harness_test_util.h"

namespace quorl::ui {
namespace {

namespace fs = std::filesystem;
using namespace quorl::ui::testing;
using directory::testing::FakeDirectory;
using namespace std::chrono_literals;

// Registers the DuckDB test environment with GoogleTest from a constructor, so it happens during
// static initialisation, before any test starts. GoogleTest takes ownership of the pointer and
// deletes the environment itself, so nothing here frees it.
class DuckEnvironment {
 public:
  DuckEnvironment() { ::testing::AddGlobalTestEnvironment(new quorl::lake::testing::DuckEnv(QUORL_DUCKDB_PROGRAM)); }
};
// Nothing reads this object; constructing it is what does the registration. Removing it as unused
// would leave the tests without the DuckDB environment.
const DuckEnvironment duckEnv;

// Gives an empty string for a missing key and for a value that is not a string. An expectation of
// "" therefore holds for an absent field as well as an empty one, while any other expected text
// also proves that the field is a string.
std::string text(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A console over a fresh library, answering in process.
struct Local {
  ui::Server srv;
  // The default empty rendezvous stands for a node without a directory service; the directory
  // tests pass the fake's base URL instead.
  explicit Local(const std::string& rendezvous = "") {
    // "libraries" is not the library's name: the directory tests below read this store's library
    // back as "lib".
    srv.Repo = NewStore("libraries");
    srv.Rendezvous = rendezvous;
  }
  Answer Post(const std::string& path, const std::string& body) { return post(srv, path, body); }
  Answer Get(const std::string& path) { return get(srv, path); }
};

// A console-harness process; it stops when its input closes.
struct Harness : harness::testing::HarnessProcess {
  explicit Harness(std::vector<std::string> args) : HarnessProcess(QUORL_CONSOLE_HARNESS, std::move(args)) {}
  Got Post(const std::string& path, const std::string& body) const {
    // The body goes to curl as one argument and is sent byte for byte. Curl reads a leading @ as a
    // file name, so a body passed here must not begin with one.
    return Curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body, URL(path)});
  }
  Got Get(const std::string& path) const { return Curl({URL(path)}); }
};

// ---------------------------------------------------------------- the list

TEST(Libraries, AddListAndRemove) {
  Local l;
  // Node ids in these tests are 64 characters long; one repeated hex digit makes an id that
  // belongs to no running node.
  const std::string node = std::string(64, 'c');
  // A link wins over a name and address given with it; an IPv6 host is
  // bracketed in the address and so in the id.
  auto a = l.Post("/api/libraries", json::Value{{"link", " quorl://[fe80::1]:47910/lab#" + node + " "},
                                                {"library", "other"},
                                                {"address", "10.0.0.1:1"},
                                                {"note", "  the lab  "}}
                                        .dump());
  ASSERT_EQ(a.Status, 200) << a.Body;
  EXPECT_EQ(text(parse(a.Body), "id"), "lab@[fe80::1]:47910");
  auto z = l.Post("/api/libraries", R"({"library": "zoo", "address": "zoo.example:47910", "note": "first"})");
  ASSERT_EQ(z.Status, 200) << z.Body;
  // The same library at the same address again is a newer record, not a
  // second one.
  z = l.Post("/api/libraries", R"({"library": "zoo", "address": "zoo.example:47910", "note": "second"})");
  ASSERT_EQ(z.Status, 200) << z.Body;

  // Two records after three adds, because the second zoo replaced the first. Lab comes before zoo
  // both by name and by time of adding, so this does not settle which of the two orders the list
  // follows.
  auto list = parse(l.Get("/api/libraries").Body);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(text(list[0], "_id"), "lab@[fe80::1]:47910");
  EXPECT_EQ(text(list[0], "library"), "lab");
  EXPECT_EQ(text(list[0], "address"), "[fe80::1]:47910");
  EXPECT_EQ(text(list[0], "node_id"), node);
  // The link is returned without the spaces it was sent with, and it carries the same library,
  // address and node id as the separate fields.
  EXPECT_EQ(text(list[0], "link"), "quorl://[fe80::1]:47910/lab#" + node);
  EXPECT_EQ(text(list[0], "note"), "the lab");
  EXPECT_EQ(text(list[0], "added_by"), "n");
  // The default of 0 makes a missing added_at fail here too.
  EXPECT_GT(list[0].value("added_at", int64_t{0}), 0);
  EXPECT_EQ(text(list[1], "_id"), "zoo@zoo.example:47910");
  EXPECT_EQ(text(list[1], "note"), "second");
  EXPECT_EQ(text(list[1], "link"), "");
  EXPECT_EQ(text(list[1], "node_id"), "");

  // Removing an id that is not in the list is a success with a count of 0, so a repeated removal
  // does no harm and the caller can still tell the two cases apart.
  auto gone = parse(l.Post("/api/libraries/remove", R"({"id": "nobody@nowhere:1"})").Body);
  EXPECT_EQ(gone, (json::Value{{"ok", true}, {"removed", 0}}));
  gone = parse(l.Post("/api/libraries/remove", R"({"id": "zoo@zoo.example:47910"})").Body);
  EXPECT_EQ(gone, (json::Value{{"ok", true}, {"removed", 1}}));
  EXPECT_EQ(parse(l.Get("/api/libraries").Body).size(), 1u);
}

// Each bad body must get a 400 with its exact message. The bare IPv6 case is refused because the
// last group of fe80::1:47910 could be a port or part of the address; 65536 is one more than the
// largest TCP port.
TEST(Libraries, RefusedAdds) {
  Local l;
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"not JSON", "not json", "a library name and an address (host:port), or an invite link"},
      {"no address", R"({"library": "lab"})", "a library name and an address (host:port), or an invite link"},
      {"address of the wrong type", R"({"library": "lab", "address": 47910})",
       "a library name and an address (host:port), or an invite link"},
      {"no port", R"({"library": "lab", "address": "lab.example"})", "address must be host:port"},
      {"unbracketed IPv6", R"({"library": "lab", "address": "fe80::1:47910"})", "address must be host:port"},
      {"not a link", R"({"link": "http://x/y"})", "that is not an invite link: not a quorl:// link"},
      {"a name that climbs out", R"({"library": "../../home", "address": "h:1"})",
       "the library name is not usable as a directory name"},
      {"port out of range", R"({"library": "lab", "address": "h:65536"})", "address must be host:port"},
  };
  for (const auto& c : cases) {
    auto a = l.Post("/api/libraries", c.body);
    EXPECT_EQ(a.Status, 400) << c.name;
    EXPECT_EQ(text(parse(a.Body), "error"), c.want) << c.name;
  }
  // After all the refusals the list is still empty, so none of them stored a record before
  // failing.
  EXPECT_EQ(parse(l.Get("/api/libraries").Body), json::Value::array());
  // Other methods and paths under the prefix are not the panel's.
  EXPECT_EQ(l.Post("/api/libraries/other", "{}").Status, 404);
  // Peeking is done by POST, as the peek tests do it; a GET of the same path is not found.
  EXPECT_EQ(l.Get("/api/library/peek").Status, 404);
}

// ------------------------------------------------------- the directory

TEST(LibrariesDirectory, WithoutARendezvousThereIsNoDirectory) {
  Local l;
  // Reading the directory without a rendezvous is an ordinary answer, a 200 with no entries and a
  // note to show. Publishing and withdrawing, tried below, are requests that cannot be carried out
  // and get a 400.
  auto a = l.Get("/api/libraries/public");
  ASSERT_EQ(a.Status, 200);
  EXPECT_EQ(parse(a.Body),
            (json::Value{{"entries", json::Value::array()},
                         {"note", "this node runs with no rendezvous service, so there is no public directory to "
                                  "read"}}));
  for (const char* body : {R"({"address": "a:1"})", R"({"unpublish": true})"}) {
    auto p = l.Post("/api/library/publish", body);
    EXPECT_EQ(p.Status, 400) << body;
    EXPECT_EQ(text(parse(p.Body), "error"),
              "this node runs with no rendezvous service, so there is nowhere to publish");
  }
}

TEST(LibrariesDirectory, PublishListAndWithdraw) {
  // Declared before the console, so the fake is already listening when its address is handed over
  // and is destroyed only after the console is gone.
  FakeDirectory dir;
  Local l(dir.Base());
  const repo::Config& cfg = l.srv.Repo->Config;

  // No address given and no node state: nothing to publish.
  auto p = l.Post("/api/library/publish", R"({"description": "ours"})");
  EXPECT_EQ(p.Status, 400);
  EXPECT_EQ(text(parse(p.Body), "error"),
            "no address to publish: give host:port a guest can reach, or run the node with --nat so it has one");
  // The refusal comes before any traffic: the directory has not been contacted at all.
  EXPECT_EQ(dir.Requests(), 0);

  // The node state of the library's own directory offers its public address.
  const std::string libDir = fs::path(l.srv.Repo->Root).parent_path().string();
  // Stands in for a running node that has learnt its public address. The next publish gives no
  // address of its own and must fall back on this one.
  ASSERT_TRUE(hostres::UpdateNodeState(libDir, [](hostres::NodeState& ns) {
    ns.Port = 47910;
    ns.Public = "203.0.113.9:47910";
  }));
  // "unpublish" that is not JSON true publishes.
  p = l.Post("/api/library/publish", R"({"description": " a <b>shared</b> lab ", "unpublish": "yes"})");
  ASSERT_EQ(p.Status, 200) << p.Body;
  auto v = parse(p.Body);
  EXPECT_EQ(v["published"], true);
  EXPECT_EQ(text(v["entry"], "address"), "203.0.113.9:47910");
  EXPECT_EQ(text(v["entry"], "description"), "a <b>shared</b> lab");
  EXPECT_EQ(v["entry"]["nodes"], 1);
  // Replies are HTML-safe and keep the record's field order.
  EXPECT_NE(p.Body.find("{\"node_id\":\"" + cfg.NodeID + "\",\"library\":\"lib\",\"description\":\"a \\u003cb\\u003e"),
            std::string::npos)
      << p.Body;

  // A listing given an address of its own, read back verified.
  p = l.Post("/api/library/publish", R"({"description": "ours", "address": "lab.example:47910"})");
  ASSERT_EQ(p.Status, 200) << p.Body;
  auto a = l.Get("/api/libraries/public");
  ASSERT_EQ(a.Status, 200) << a.Body;
  v = parse(a.Body);
  EXPECT_EQ(text(v, "directory"), dir.Base());
  EXPECT_EQ(text(v, "self"), cfg.NodeID);
  // Still one entry after two publishes by the same node: the later listing, with lab.example,
  // took the place of the one with the public address.
  ASSERT_EQ(v["entries"].size(), 1u) << a.Body;
  EXPECT_EQ(v["entries"][0]["verified"], true);
  EXPECT_FALSE(v["entries"][0].contains("problem"));
  EXPECT_EQ(text(v["entries"][0]["entry"], "address"), "lab.example:47910");
  EXPECT_EQ(text(v["entries"][0]["entry"], "library"), "lib");

  // A listing changed behind its signature is shown, marked.
  dir.Tamper(cfg.NodeID, "free downloads");
  v = parse(l.Get("/api/libraries/public").Body);
  ASSERT_EQ(v["entries"].size(), 1u);
  EXPECT_EQ(v["entries"][0]["verified"], false);
  EXPECT_EQ(text(v["entries"][0], "problem"), "signature does not verify");

  // Withdrawing works although the stored listing no longer verifies, and the list read afterwards
  // is empty.
  p = l.Post("/api/library/publish", R"({"unpublish": true})");
  ASSERT_EQ(p.Status, 200) << p.Body << dir.LastRefusal();
  EXPECT_EQ(parse(p.Body), (json::Value{{"ok", true}, {"published", false}}));
  EXPECT_EQ(parse(l.Get("/api/libraries/public").Body)["entries"], json::Value::array());
}

TEST(LibrariesDirectory, AFailingDirectoryIs502) {
  FakeDirectory dir;
  Local l(dir.Base() + "/");
  // The body is 21 characters of text and 400 dots. The publish error quotes only its first 200
  // characters, which is why 179 dots are expected: 21 + 179 = 200.
  dir.AnswerAll(500, "down for maintenance " + std::string(400, '.'));
  auto p = l.Post("/api/library/publish", R"({"address": "lab.example:47910"})");
  EXPECT_EQ(p.Status, 502);
  EXPECT_EQ(text(parse(p.Body), "error"),
            "the directory answered 500 Internal Server Error: down for maintenance " + std::string(179, '.'));
  // The read path reports the status line alone, without the quoted body that the publish error
  // carries.
  auto a = l.Get("/api/libraries/public");
  EXPECT_EQ(a.Status, 502);
  EXPECT_EQ(text(parse(a.Body), "error"),
            "the directory could not be read: the directory answered 500 Internal Server Error");
  // Answer code 0 lifts the forced 500, so the list request gets through to the next failure, a
  // list one byte over the limit. It surfaces as a JSON error and is still a 502.
  dir.AnswerAll(0);
  dir.OversizeList(directory::ListLimit + 1);
  a = l.Get("/api/libraries/public");
  EXPECT_EQ(a.Status, 502);
  EXPECT_TRUE(text(parse(a.Body), "error").starts_with("the directory could not be read: json: ")) << a.Body;
}

// ------------------------------------------------------------- catalogues

repo::snapFile file(const std::string& name, int64_t length, int64_t deleted = 0) {
  repo::snapFile f;
  f.Name = name;
  f.Length = length;
  f.Deleted = deleted;
  f.Hash = b::Sha256Hex(name);
  f.Mime = "application/octet-stream";
  return f;
}

// Feeds a hand-made snapshot through encoding, compression and the summary, then checks each
// total. The snapshot has 67 rows, one of them deleted.
TEST(LibrariesCatalog, Summary) {
  repo::Snapshot snap;
  snap.Vector = {{"n1", 4}, {"n2", 9}, {"n3", 1}};
  // Three rows but a holder count of 2: repeated values are counted once. Both the first and the
  // second column have two distinct values here.
  snap.Holders = {{"n1", "h1", 1}, {"n2", "h1", 1}, {"n1", "h2", 2}};
  snap.Files.push_back(file("orders.table", 10));
  snap.Files.push_back(file("people.collection.delta.parquet", 100));  // no manifest row
  snap.Files.push_back(file("people.collection.delta.parquet", 50));
  // Counted as a member by its kind, though it belongs to no named collection: the member total is
  // 100 + 50 + 7 = 157, while people.collection has only 150.
  snap.Files.push_back(file("x.parquet", 7));
  snap.Files.push_back(file("_quorl_notes", 3));
  snap.Files.push_back(file("quorl-release-v1.2.3.json", 5));
  // The deleted row is the longest by far, so if it were counted it would show at once in the byte
  // total and at the head of the top files.
  snap.Files.push_back(file("gone.txt", 1000000, 1));
  for (int i = 0; i < 60; ++i) snap.Files.push_back(file("f" + std::to_string(i) + ".txt", 1000 + i));
  // This local hides the text() helper for the rest of the test, so fields below are compared
  // directly.
  auto text = repo::EncodeSnapshot(snap);
  ASSERT_TRUE(text);
  auto gz = repo::Gzip(b::AsBytes(*text), 1);
  ASSERT_TRUE(gz);
  auto sum = SummarizeCatalog(*gz);
  ASSERT_TRUE(sum) << sum.error().Message();
  const json::Ordered& s = *sum;
  int64_t plain = 0;
  for (int i = 0; i < 60; ++i) plain += 1000 + i;
  // 60 plain files, 3 members, and one each of table, engine and release make 66; gone.txt is left
  // out.
  EXPECT_EQ(s["files"], 66);
  // The plain files add up to 61770 bytes and the others to 175, so 61945 in all.
  EXPECT_EQ(s["bytes"], plain + 10 + 150 + 7 + 3 + 5);
  EXPECT_EQ(s["kinds"]["file"], 60);
  EXPECT_EQ(s["kinds"]["member"], 3);
  EXPECT_EQ(s["kinds"]["table"], 1);
  EXPECT_EQ(s["kinds"]["engine"], 1);
  EXPECT_EQ(s["kinds"]["release"], 1);
  // No row is the collection itself, so the kind is absent, yet the collection is still listed
  // below because its two members name it.
  EXPECT_FALSE(s["kinds"].contains("collection"));
  EXPECT_EQ(s["bytes_by_kind"]["member"], 157);
  EXPECT_EQ(s["holders"], 2);
  EXPECT_EQ(s["nodes_in_vector"], 3);
  EXPECT_EQ(s["collections"].dump(), R"([{"name":"people.collection","members":2,"bytes":150}])");
  // The table's own row is 10 bytes, but members and bytes here cover its member files, of which
  // there are none.
  EXPECT_EQ(s["tables"].dump(), R"([{"name":"orders.table","members":0,"bytes":0}])");
  ASSERT_EQ(s["top_files"].size(), 50u);
  // Longest first and cut at 50 of the 66 live files. Lengths fall by one from f59 at 1059, so
  // index 49 is f10 at 1010; f0 to f9 and the small special files drop off the end.
  EXPECT_EQ(s["top_files"][0]["name"], "f59.txt");
  EXPECT_EQ(s["top_files"][0]["length"], 1059);
  EXPECT_EQ(s["top_files"][49]["name"], "f10.txt");
  std::string keys;
  for (const auto& [k, _] : s.items()) keys += k + " ";
  // The summary is an ordered object, so this fixes the order of the keys in the reply as well as
  // their names.
  EXPECT_EQ(keys, "bytes bytes_by_kind collections files holders kinds nodes_in_vector tables top_files ");
}

// The input is small when compressed but unpacks to 257 MiB, so a check on the compressed size
// alone would not catch it. Bytes that are not gzip must come back as an error too.
TEST(LibrariesCatalog, AnImageBeyondTheLimitIsRefused) {
  // Gzip members read one after another: 257 of a MiB of zeros each.
  auto member = repo::Gzip(b::AsBytes(std::string(size_t{1} << 20, '\0')), 1);
  ASSERT_TRUE(member);
  b::Bytes gz;
  for (int i = 0; i < 257; ++i) gz.insert(gz.end(), member->begin(), member->end());
  auto sum = SummarizeCatalog(gz);
  ASSERT_FALSE(sum);
  auto damaged = SummarizeCatalog(b::AsBytes(std::string_view("not gzip")));
  EXPECT_FALSE(damaged);
}

// ------------------------------------------------------ peeks and joins

// A library made here and served by a console harness.
struct Other {
  std::string dir;
  std::string nodeID;
  std::unique_ptr<Harness> h;
  // Builds the library in this process, then hands its directory to a harness. Checks are EXPECT
  // because the ASSERT macros return from the function and cannot be used in a constructor.
  explicit Other(const std::string& library) {
    dir = repo::testing::TempDir("other") + "/" + library;
    auto r = repo::Repo::Init(dir, library, "other");
    EXPECT_TRUE(r) << r.error().Message();
    nodeID = (*r)->Config.NodeID;
    // Files of 100, 200 and 300 bytes; the tests below rely on the total of 600 and on f2.txt
    // being the largest.
    for (int i = 0; i < 3; ++i) {
      const std::string path = repo::testing::TempDir("files") + "/f" + std::to_string(i) + ".txt";
      std::ofstream(path) << std::string(100 * (i + 1), 'x');
      repo::AddOpts o;
      EXPECT_TRUE((*r)->AddFileFull(path, o));
    }
    // The library is closed before the harness starts, so that two processes do not have the same
    // directory open.
    EXPECT_TRUE((*r)->Close());
    h = std::make_unique<Harness>(std::vector<std::string>{"--dir", dir});
  }
  // This is the wire port that nodes talk to each other on, not the harness's console port.
  std::string Address() const { return "127.0.0.1:" + std::to_string(h->wire); }
};

// A node of library "lib" in this process, its console answering in process.
struct Here {
  std::unique_ptr<node::Node> n;
  explicit Here(const std::function<void(ui::Server&)>& tune = {}) {
    node::Config c;
    // The library sits one level down in its own temporary directory. Joined libraries are created
    // beside it, so they also land inside that temporary directory and not among other tests'
    // files.
    c.Dir = repo::testing::TempDir("here") + "/lib";
    c.Library = "lib";
    c.Name = "here";
    c.API = node::Off;
    c.SyncEvery = b::Duration(-1);
    c.FollowEvery = b::Duration(-1);
    c.NoChannels = true;
    // The tune callback is how a test sets the join program, the rendezvous and the port ranges on
    // a server that the node creates itself.
    c.TuneAPI = tune;
    auto started = node::Node::Start(c);
    EXPECT_TRUE(started) << started.error().Message();
    n = std::move(*started);
  }
  ui::Server& Srv() { return n->APIServer(); }
  Answer Post(const std::string& path, const std::string& body) { return post(Srv(), path, body); }
};

TEST(LibrariesPeek, AGuestLookWithoutDownloading) {
  Other b("blib");
  Here a;
  // No node id is given, so whichever node answers is accepted and its id is reported back as
  // peer_node.
  auto p = a.Post("/api/library/peek", json::Value{{"library", "blib"}, {"address", b.Address()}}.dump());
  ASSERT_EQ(p.Status, 200) << p.Body;
  auto v = parse(p.Body);
  EXPECT_EQ(text(v, "library"), "blib");
  EXPECT_EQ(text(v, "peer_node"), b.nodeID);
  EXPECT_EQ(text(v, "peer_name"), "other");
  EXPECT_EQ(v["shape"]["files"], 3);
  EXPECT_EQ(v["shape"]["bytes"], 600);
  EXPECT_TRUE(v["nodes"].is_array());
  EXPECT_TRUE(v["pipelines"].is_array());
  // The catalogue comes only when asked for; a plain peek gives the shape, nodes and pipelines.
  EXPECT_FALSE(v.contains("catalog"));

  p = a.Post("/api/library/peek",
             json::Value{{"library", "blib"}, {"address", b.Address()}, {"node_id", b.nodeID}, {"catalog", true}}.dump());
  ASSERT_EQ(p.Status, 200) << p.Body;
  v = parse(p.Body);
  ASSERT_TRUE(v.contains("catalog")) << p.Body;
  EXPECT_EQ(v["catalog"]["files"], 3);
  EXPECT_EQ(v["catalog"]["bytes"], 600);
  ASSERT_EQ(v["catalog"]["top_files"].size(), 3u);
  EXPECT_EQ(v["catalog"]["top_files"][0]["name"], "f2.txt");

  // Expecting another node: the secure channel refuses the one that answers.
  p = a.Post("/api/library/peek",
             json::Value{{"library", "blib"}, {"address", b.Address()}, {"node_id", std::string(64, 'e')}}.dump());
  // A 502 rather than a 400: the request was well formed and it is the far side that failed to be
  // the expected node.
  EXPECT_EQ(p.Status, 502);
  EXPECT_NE(text(parse(p.Body), "error").find("server identity mismatch"), std::string::npos) << p.Body;

  // This node's own id and library: its own wire port, whatever the address.
  const repo::Config& own = a.n->Repo()->Config;
  // The address is a port nobody listens on, so this can succeed only if the address is ignored.
  p = a.Post("/api/library/peek", json::Value{{"library", "lib"},
                                              {"address", "127.0.0.1:" + std::to_string(closedPort())},
                                              {"node_id", own.NodeID}}
                                      .dump());
  ASSERT_EQ(p.Status, 200) << p.Body;
  EXPECT_EQ(text(parse(p.Body), "peer_node"), own.NodeID);

  struct Case {
    const char* name;
    // An empty want means that just the opening of the message is checked, since the rest comes
    // from the link parser.
    std::string body, want;
  } refused[] = {
      {"not JSON", "[", "a library name and an address (host:port) are needed"},
      {"no address", R"({"library": "blib"})", "a library name and an address (host:port) are needed"},
      {"bad link", R"({"link": "quorl://"})", ""},
  };
  for (const auto& c : refused) {
    auto r = a.Post("/api/library/peek", c.body);
    EXPECT_EQ(r.Status, 400) << c.name;
    if (!c.want.empty()) EXPECT_EQ(text(parse(r.Body), "error"), c.want) << c.name;
    else EXPECT_TRUE(text(parse(r.Body), "error").starts_with("that is not an invite link: ")) << r.Body;
  }
}

TEST(LibrariesPeek, AKnownPeerIsAskedWhereItWasSeen) {
  Other b("blib");
  Here a;
  repo::PeerInfo p;
  p.NodeID = b.nodeID;
  p.Host = "127.0.0.1";
  p.Port = b.h->wire;
  p.Name = "other";
  // Records where B was seen, with its real wire port. The request below names a closed port for
  // the same node id, so a 200 can only come by way of this record.
  ASSERT_TRUE(a.n->Repo()->RememberPeer(p));
  auto r = a.Post("/api/library/peek", json::Value{{"library", "blib"},
                                                   {"address", "127.0.0.1:" + std::to_string(closedPort())},
                                                   {"node_id", b.nodeID}}
                                           .dump());
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(text(parse(r.Body), "peer_node"), b.nodeID);
}

// Ports for a join test: a first wire port whose eight candidates and their
// neighbours are free, and a console range, below the ephemeral ports.
std::pair<int64_t, int64_t> quietRanges() {
  // Binds on every interface without asking for address reuse, so a port with a connection left in
  // TIME_WAIT counts as taken. That is stricter than the join's own check. The socket is closed
  // again at once, so a free answer is not a reservation.
  auto freePort = [](int64_t p) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  };
  for (int attempt = 0; attempt < 200; ++attempt) {
    // The largest base is 20000 + 255 * 40 + 39 = 30239, and the highest port tried is 109 above
    // it, at 30348. Linux starts its ephemeral ports at 32768 by default, so outgoing connections
    // do not normally land in the range.
    const int64_t base = 20000 + static_cast<int64_t>(b::RandomBytes(2)[0]) * 40 + attempt % 40;
    bool ok = true;
    for (int64_t p = base; p < base + 80 && ok; p += 10) ok = freePort(p) && freePort(p + 1);
    for (int64_t p = base + 100; p < base + 110 && ok; ++p) ok = freePort(p);
    if (ok) return {base, base + 100};
  }
  // Marks the test as failed but does not stop it; the caller carries on with two zeros.
  ADD_FAILURE() << "no quiet port range";
  return {0, 0};
}

// A listener on 0.0.0.0:port, closed at the end of the scope.
struct Taken {
  int fd = -1;
  explicit Taken(int64_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
    ::listen(fd, 1);
  }
  // Closing here means a copy would close the same descriptor twice, so a Taken must not be
  // copied.
  ~Taken() { ::close(fd); }
};

TEST(LibrariesJoin, FreePortsSkipATakenNeighbour) {
  Local l;
  const auto [wire, console] = quietRanges();
  // Moves the search to the quiet range, so that nodes or other programs on the usual ports cannot
  // change the result.
  l.srv.State().peers->joinWireFirst = wire;
  l.srv.State().peers->joinConsoleFirst = console;
  {
    // The first wire port itself is free; only the port after it is taken. A candidate needs both,
    // so the search goes on to the next one, ten higher. The console search moves by one port at a
    // time.
    Taken neighbour(wire + 1);
    Taken firstConsole(console);
    auto got = FreePorts(l.srv);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->first, wire + 10);
    EXPECT_EQ(got->second, console + 1);
  }
  // Pointers, because a growing vector of Taken would copy its elements and close their ports.
  std::vector<std::unique_ptr<Taken>> all;
  for (int64_t p = wire; p < wire + 80; p += 10) all.push_back(std::make_unique<Taken>(p));
  auto got = FreePorts(l.srv);
  ASSERT_FALSE(got);
  // The message names the usual ranges even though this test has moved the search elsewhere.
  EXPECT_EQ(got.error().Message(), "no free ports in the 479x0 / 75xx ranges");
}

// Whether a TCP socket of local port `port` is in TIME_WAIT, from the
// kernel's own table.
bool inTimeWait(int64_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  // The table writes ports as four upper-case hex digits after the address, so 20125 is looked for
  // as :4E9D. The colon keeps the match from starting in the middle of the address.
  const std::string local = b::Sprintf(":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    // The first four columns are the slot, the local address, the remote address and the state,
    // where 06 is TIME_WAIT. The heading line also splits into four words, but matches neither
    // test.
    std::string slot, here, there, state;
    if (!(f >> slot >> here >> there >> state)) continue;
    if (here.ends_with(local) && state == "06") return true;
  }
  return false;
}

// A busy machine's connections leave ports in TIME_WAIT for a minute; the
// node's own listeners take such a port (they reuse the address), so the
// join counts it free rather than running out of ports.
TEST(LibrariesJoin, FreePortsCountAPortLeftInTimeWaitFree) {
  Local l;
  const auto [wire, console] = quietRanges();
  l.srv.State().peers->joinWireFirst = wire;
  l.srv.State().peers->joinConsoleFirst = console;
  for (const int64_t port : {wire, console}) {
    // The side that closes first keeps the port in TIME_WAIT: here the
    // listener's.
    auto ln = stream::ListenTCP(b::Sprintf("127.0.0.1:%d", port));
    ASSERT_TRUE(ln) << ln.error().Message();
    auto c = stream::Dial(b::Sprintf("127.0.0.1:%d", port), 5s);
    ASSERT_TRUE(c) << c.error().Message();
    auto served = (*ln)->Accept();
    ASSERT_TRUE(served) << served.error().Message();
    (void)(*served)->Close();
    uint8_t one[1];
    // Waiting for the failed read proves that the listener's side closed first. If the client
    // closed earlier, its own ephemeral port would be the one left in TIME_WAIT and the test would
    // prove nothing.
    EXPECT_FALSE((*c)->Read(one));  // the listener's side has closed
    (void)(*c)->Close();
    (void)(*ln)->Close();
    // The kernel enters the state only once the client's close has reached it, which may be a
    // moment after Close returns, so the table is polled for up to ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!inTimeWait(port) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(inTimeWait(port)) << port;
  }
  auto got = FreePorts(l.srv);
  ASSERT_TRUE(got) << got.error().Message();
  // The first candidates of both ranges are returned, so neither was skipped for its old
  // connection.
  EXPECT_EQ(got->first, wire);
  EXPECT_EQ(got->second, console);
}

TEST(LibrariesJoin, RefusedJoins) {
  Here a;
  // Giving a node id spares the join its preliminary peek, so these refusals rest on the library
  // name alone and nothing has to listen at the address.
  const std::string node = std::string(64, 'd');
  struct Case {
    const char* name;
    std::string library, want;
  } cases[] = {
      {"own library", "lib", "this node is already in lib"},
      {"leading dot", ".hidden", "the library name is not usable as a directory name"},
      {"slash", "a/b", "the library name is not usable as a directory name"},
      {"65 characters", std::string(65, 'a'), "the library name is not usable as a directory name"},
  };
  for (const auto& c : cases) {
    auto r = a.Post("/api/library/join",
                    json::Value{{"library", c.library}, {"address", "127.0.0.1:1"}, {"node_id", node}}.dump());
    EXPECT_EQ(r.Status, 400) << c.name;
    EXPECT_EQ(text(parse(r.Body), "error"), c.want) << c.name;
  }
  // A directory of that name beside this node's library.
  const fs::path beside = fs::path(a.n->Repo()->Root).parent_path().parent_path() / "taken";
  // An empty directory is enough for the join to be refused.
  fs::create_directories(beside);
  auto r = a.Post("/api/library/join",
                  json::Value{{"library", "taken"}, {"address", "127.0.0.1:1"}, {"node_id", node}}.dump());
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(text(parse(r.Body), "error"),
            "a directory named taken already exists beside this node's; join it from there, or remove it");
  // Without a node id the library must answer a peek first.
  r = a.Post("/api/library/join",
             json::Value{{"library", "far"}, {"address", "127.0.0.1:" + std::to_string(closedPort())}}.dump());
  EXPECT_EQ(r.Status, 502);
  EXPECT_TRUE(text(parse(r.Body), "error").starts_with("cannot reach the library to join it: ")) << r.Body;
  // None of the refused joins left a job behind.
  EXPECT_TRUE(JobsCopy(a.Srv()).empty());
}

TEST(LibrariesJoin, ASecondNodeJoinsAndServesItsConsole) {
  FakeDirectory directory;
  Other b("blib");
  const std::string scratch = repo::testing::TempDir("gate");
  // The join program waits at a gate the test opens, so that a second join
  // request surely finds the first still running.
  const std::string gate = scratch + "/gate", program = scratch + "/join.sh";
  // A shell that opens a named pipe for reading blocks until somebody opens it for writing, and
  // this holds the join program at its first command.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // The exec replaces the shell with the harness, passing the arguments on unchanged, so the job
  // sees the harness's own output and exit status. The stream is a temporary and is closed at the
  // end of the statement, before the script can be run.
  std::ofstream(program) << "#!/bin/sh\nread line < '" << gate << "'\nexec '" << QUORL_CONSOLE_HARNESS
                         << "' \"$@\"\n";
  ::chmod(program.c_str(), 0755);
  const auto [wire, console] = quietRanges();
  // The ports are copied by name because they are structured bindings, which not every compiler
  // lets a lambda capture by reference.
  Here a([&, wire = wire, console = console](ui::Server& s) {
    s.JoinProgram = program;
    s.Rendezvous = directory.Base();
    s.State().peers->joinWireFirst = wire;
    s.State().peers->joinConsoleFirst = console;
  });

  // No node id, so the join first peeks at B to learn which node it is joining.
  const std::string body = json::Value{{"library", "blib"}, {"address", b.Address()}}.dump();
  auto r = a.Post("/api/library/join", body);
  ASSERT_EQ(r.Status, 200) << r.Body;
  auto v = parse(r.Body);
  const std::string newDir = (fs::path(a.n->Repo()->Root).parent_path().parent_path() / "blib").string();
  EXPECT_EQ(text(v, "job"), "join:blib");
  EXPECT_EQ(text(v, "dir"), newDir);
  EXPECT_EQ(v["port"], wire);
  EXPECT_EQ(text(v, "ui"), "http://127.0.0.1:" + std::to_string(console) + "/");
  EXPECT_TRUE(text(v, "note").starts_with("the new node's page appears when the join finishes")) << r.Body;

  // The same request while the job runs returns that job and starts no second node. Without the
  // gate the first could finish before this line.
  auto again = a.Post("/api/library/join", body);
  ASSERT_EQ(again.Status, 200) << again.Body;
  v = parse(again.Body);
  EXPECT_EQ(text(v, "status"), "running") << again.Body;
  EXPECT_EQ(text(v, "note"), "starting a node for blib in " + newDir);

  // Open the gate; the descriptor stays open until the job ends, so the
  // line waits in the pipe for the script's read.
  const int g = ::open(gate.c_str(), O_RDWR);
  ASSERT_GE(g, 0);
  ASSERT_EQ(::write(g, "go\n", 3), 3);
  WaitJobTasks(a.Srv());
  ::close(g);

  const Job job = JobsCopy(a.Srv()).at("join:blib");
  const std::string out = job.Note;
  std::smatch m;
  // The joined node runs on by itself after the join program ends, so its process id has to be
  // read from the output; -1 means none was found.
  pid_t detached = -1;
  if (std::regex_search(out, m, std::regex("as process ([0-9]+)"))) detached = std::stoi(m[1].str());
  // Set up before the first ASSERT on the job, since a failing ASSERT returns early and would
  // otherwise leave the detached node running. The check for a positive id matters: kill with -1
  // would signal every process this user may signal.
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid > 0) ::kill(pid, SIGTERM);
    }
  } reap{detached};
  ASSERT_EQ(job.Status, "done") << (job.Error ? *job.Error : "") << "\n" << out;
  EXPECT_EQ(job.Code, "http://127.0.0.1:" + std::to_string(console) + "/");
  EXPECT_GT(detached, 0) << out;
  EXPECT_NE(out.find("joined library blib"), std::string::npos) << out;

  // The job's code is the new console's URL and already ends in a slash, so the path is added
  // without one.
  auto status = Curl({job.Code + "api/status"});
  ASSERT_EQ(status.status, 200) << status.body;
  auto st = parse(status.body);
  EXPECT_EQ(text(st, "library"), "blib");
  // The new node is named after the one that started it and the library: here, a dash, blib.
  EXPECT_EQ(text(st, "nodeName"), "here-blib");
  EXPECT_EQ(text(st, "dir"), newDir);
  // The new node's copy of the catalogue came from B.
  EXPECT_EQ(st["files"], 3) << status.body;
}

TEST(LibrariesJoin, AFailedJoinKeepsItsOutput) {
  const std::string scratch = repo::testing::TempDir("noisy");
  const std::string program = scratch + "/noisy.sh";
  // Prints 2000 numbered bytes, then fails.
  std::ofstream(program) << "#!/bin/sh\ni=0\nwhile [ $i -lt 200 ]; do printf '%09d\\n' $i; i=$((i+1)); done\n"
                            "echo \"args: $*\" >&2\nexit 3\n";
  ::chmod(program.c_str(), 0755);
  const auto [wire, console] = quietRanges();
  Here a([&, wire = wire, console = console](ui::Server& s) {
    s.JoinProgram = program;
    s.State().peers->joinWireFirst = wire;
    s.State().peers->joinConsoleFirst = console;
  });
  // With the node id given there is no peek, so the join gets as far as running the program
  // although no such library exists.
  const std::string node = std::string(64, 'f');
  auto r = a.Post("/api/library/join",
                  json::Value{{"library", "elsewhere"}, {"address", "127.0.0.1:9"}, {"node_id", node}}.dump());
  ASSERT_EQ(r.Status, 200) << r.Body;
  WaitJobTasks(a.Srv());
  const Job job = JobsCopy(a.Srv()).at("join:elsewhere");
  EXPECT_EQ(job.Status, "error");
  EXPECT_EQ(job.Error.value_or(""), "join failed: exit status 3");
  EXPECT_EQ(job.Code, "");
  EXPECT_LE(job.Note.size(), 1500u);
  // The script writes this line to standard error and the numbers to standard output, so finding
  // it after them shows that the job's note gathers both streams.
  const std::string args = "args: join quorl://127.0.0.1:9/elsewhere#" + node + " --port " + std::to_string(wire) +
                           " --ui-port " + std::to_string(console) + " --bind 127.0.0.1 --node-name here-elsewhere "
                           "--detach";
  EXPECT_TRUE(job.Note.ends_with(args)) << job.Note;
  // Of the 1500 bytes kept, trimming removes the last newline and, if the cut falls just before
  // one, a newline at the start: at least 1498 remain.
  EXPECT_GE(job.Note.size(), 1498u) << "the last 1500 bytes, trimmed";
  EXPECT_EQ(job.Note.find("000000000\n"), std::string::npos) << "the start is cut";
  // The directory made for the new library is still there after the failure.
  EXPECT_TRUE(fs::is_directory(fs::path(a.n->Repo()->Root).parent_path().parent_path() / "elsewhere"));
}

// -------------------------------------------------------------- the guard

TEST(LibrariesGuard, NoGuardAnswersForEveryPath) {
  Local l;
  for (const auto& a : {l.Get("/api/access"), l.Post("/api/access/anything", "{}")}) {
    // The missing guard is reported in the body with a 200, for the panel's own path and for an
    // unknown path under it.
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(parse(a.Body), (json::Value{{"error", "this node has no access guard"}}));
  }
}

TEST(LibrariesGuard, PolicyThroughTheConsole) {
  const std::string policy = repo::testing::TempDir("guard") + "/policy.json";
  Harness h({"--guard", policy});
  auto g = h.Get("/api/access");
  ASSERT_EQ(g.status, 200) << g.body;
  auto v = parse(g.body);
  EXPECT_EQ(text(v, "path"), policy);
  // The defaults are reported apart from the policy: a policy that leaves out ratePerMinute reads
  // back below as 0, not as 120.
  EXPECT_EQ(v["defaults"], (json::Value{{"banMinutes", 10}, {"maxConnsPerIP", 64}, {"ratePerMinute", 120}}));

  // Each post replaces the whole policy, so the second case, which names no allow list, ends with
  // an empty one. In the first case the 5 and the empty string are dropped and LAN falls together
  // with lan; 2.9 becomes 2.
  struct Case {
    const char* name;
    std::string body;
    json::Value allow;
    int64_t maxConns;
    std::string note;
  } cases[] = {
      {"strings of at least one character", R"({"allow": ["lan", 5, "", "LAN"], "note": "home"})",
       json::Value::array({"lan"}), 0, "home"},
      {"numbers truncated", R"({"maxConnsPerIP": 2.9})", json::Value::array(), 2, ""},
      {"text numbers are 0", R"({"maxConnsPerIP": "8"})", json::Value::array(), 0, ""},
      {"empty body", "", json::Value::array(), 0, ""},
      {"empty object", "{}", json::Value::array(), 0, ""},
  };
  for (const auto& c : cases) {
    auto s = h.Post("/api/access", c.body);
    ASSERT_EQ(s.status, 200) << c.name << ": " << s.body;
    auto p = parse(s.body)["policy"];
    EXPECT_EQ(p["allow"], c.allow) << c.name;
    EXPECT_EQ(p["deny"], json::Value::array()) << c.name;
    EXPECT_EQ(p["maxConnsPerIP"], c.maxConns) << c.name;
    EXPECT_EQ(p["ratePerMinute"], 0) << c.name;
    EXPECT_EQ(p.value("note", ""), c.note) << c.name;
    // Reads the file as well as the reply, to show that the policy was saved and not only echoed.
    auto onDisk = b::ReadFile(policy);
    ASSERT_TRUE(onDisk) << c.name;
    EXPECT_EQ(parse(*onDisk)["maxConnsPerIP"], c.maxConns) << c.name;
  }

  ASSERT_EQ(h.Post("/api/access", R"({"deny": ["10.0.0.0/8"], "banMinutes": 3})").status, 200);
  const auto before = b::ReadFile(policy);
  ASSERT_TRUE(before);
  // A refused entry, a body that is not a JSON object, and one that is no
  // JSON: the policy file stays as it was.
  auto bad = h.Post("/api/access", R"({"allow": ["lan", "bogus"]})");
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(text(parse(bad.body), "error"),
            "not an address, CIDR, alias (loopback, lan, tailscale) or node:<id>: \"bogus\"");
  for (const char* body : {"{\"allow\": [", "[\"lan\"]"}) {
    bad = h.Post("/api/access", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_TRUE(parse(bad.body).contains("error")) << body;
  }
  // Compared byte for byte, so even a rewrite with the same meaning would fail.
  EXPECT_EQ(*b::ReadFile(policy), *before);
  EXPECT_EQ(parse(h.Get("/api/access").body)["policy"]["deny"], json::Value::array({"10.0.0.0/8"}));

  // This host was never banned; lifting its ban still succeeds and returns the bans and the
  // policy, which shows that the policy posted earlier is in force.
  auto u = h.Post("/api/access/unban", R"({"host": "192.0.2.7"})");
  ASSERT_EQ(u.status, 200) << u.body;
  EXPECT_EQ(parse(u.body)["bans"], json::Value::object());
  EXPECT_EQ(parse(u.body)["policy"]["banMinutes"], 3);

  // A known path with the wrong method is answered just like an unknown path.
  for (const auto& [method, path] : {std::pair{"GET", "/api/access/unban"}, std::pair{"DELETE", "/api/access"},
                                     std::pair{"POST", "/api/access/other"}}) {
    auto n = Curl({"-X", method, "-H", "Content-Type: application/json", h.URL(path)});
    EXPECT_EQ(n.status, 404) << method << " " << path;
    EXPECT_EQ(parse(n.body), (json::Value{{"error", "unknown access endpoint"}})) << method << " " << path;
  }
}

// -------------------------------------------------------- the SQL server

TEST(LibrariesSQLServe, ProbesTheLoopbackPorts) {
  Local l;
  // Points both probes at closed ports, so a SQL server that happens to run on this machine cannot
  // turn the answer to true.
  l.srv.State().peers->sqlPgPort = closedPort();
  l.srv.State().peers->sqlFlightPort = closedPort();
  auto a = l.Get("/api/sqlserve");
  ASSERT_EQ(a.Status, 200);
  EXPECT_EQ(parse(a.Body), (json::Value{{"flight", false},
                                        {"flightPort", l.srv.State().peers->sqlFlightPort},
                                        {"pg", false},
                                        {"pgPort", l.srv.State().peers->sqlPgPort}}));

  // Binding with port 0 lets the kernel pick a free port, which is then read back and given to the
  // probe.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening is enough: the kernel completes connections into the queue by itself, so the probe
  // succeeds though nothing here calls accept.
  ASSERT_EQ(::listen(fd, 4), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  l.srv.State().peers->sqlPgPort = ntohs(addr.sin_port);
  a = l.Get("/api/sqlserve");
  auto v = parse(a.Body);
  EXPECT_EQ(v["pg"], true);
  // Only the PostgreSQL port was opened, so the two probes are shown to be independent.
  EXPECT_EQ(v["flight"], false);
  ::close(fd);

  auto p = l.Post("/api/sqlserve", "{}");
  EXPECT_EQ(p.Status, 404);
  EXPECT_EQ(parse(p.Body), (json::Value{{"error", "no such endpoint"}}));
}

}  // namespace
}  // namespace quorl::ui
