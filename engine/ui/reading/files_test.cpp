// The catalogue through the console: rows and their classification, the
// listings, one file's detail, its bytes (window, download, torrent), the
// upload, the edits, and edits reaching another node by sync.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "engine/base/env_test_util.h"
#include "engine/bencode/bencode.h"
#include "engine/lake/catalog.h"
#include "engine/node/node.h"
#include "engine/peersync/peersync.h"
#include "engine/repo/rows_test_util.h"
#include "engine/repo/sql.h"
#include "engine/ui/reading/reading.h"
#include "engine/ui/ui_test_util.h"
#include "engine/xfer/xfer.h"

namespace quorl::ui {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Console;
using testing::Curl;
using testing::Got;
using testing::parse;

// Falls back to the whole body when the reply is not a JSON object or its "error" is not a string,
// so a failed comparison prints what the server really sent.
std::string errorOf(const Got& g) {
  auto v = json::Parse(g.body);
  return v && v->is_object() && (*v)["error"].is_string() ? (*v)["error"].get<std::string>() : g.body;
}

// A file holding `data`, for curl to upload.
std::string sourceFile(const std::string& data) {
  // The counter goes up by one per call within the process, giving f0, f1 and so on, so two
  // sources in one test cannot share a file name. It is atomic, so calls from several threads
  // would still get different numbers.
  static std::atomic<int> n{0};
  const std::string path = repo::testing::TempDir("src") + "/f" + std::to_string(n++);
  // The stream is a temporary that dies at the end of this statement, which flushes and closes the
  // file before the path is handed to curl. Binary mode keeps the bytes exactly as given.
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

// Uploads `data` through the console; the reply.
Got upload(const Console& c, const std::string& data, const std::string& query) {
  // The leading "@" makes curl read the body from the file instead of sending the path as text,
  // and --data-binary keeps line ends intact. The query is pasted into the URL as it stands, so
  // callers must percent-encode it.
  return Curl({"--data-binary", "@" + sourceFile(data), "-H", "Content-Type: application/octet-stream",
               c.URL("/api/add?" + query)});
}

// Uploads and returns the new file's hash.
std::string added(const Console& c, const std::string& data, const std::string& name) {
  // The name goes into the query unescaped, so a caller with blanks or quotes in it passes the
  // encoded form. A failed upload records a failure but does not stop the test. The result is then
  // an empty string unless the reply still carries a hash.
  Got g = upload(c, data, "name=" + name);
  EXPECT_EQ(g.status, 200) << g.body;
  auto v = json::Parse(g.body);
  return v && (*v)["hash"].is_string() ? (*v)["hash"].get<std::string>() : std::string();
}

// Without the explicit header curl would label the body as a form, and the edit routes answer 415
// to a body that is not declared as JSON. The body must not start with "@", which curl would take
// as a file name.
Got postJSON(const Console& c, const std::string& path, const std::string& body) {
  return Curl({"-H", "Content-Type: application/json", "--data-binary", body, c.URL(path)});
}

// Steps of 7 run through all 26 letters, and the i / 251 term shifts the run by one letter every
// 251 bytes. At i = 251 the sum is 1757 + 1, which is 16 modulo 26, so 'q' where the plain cycle
// has 'p'. Bytes taken from a wrong offset therefore nearly always differ. The whole text repeats
// after 26 * 251 = 6526 bytes, so a shift by exactly that much goes unnoticed.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// The row of `name` in a reply's array; null when absent.
json::Value rowNamed(const json::Value& rows, const std::string& name) {
  // The first match wins, which matters in listings with all versions, where several rows share a
  // name. Callers that go on to read fields should first check that the result is not null.
  for (const auto& r : rows)
    if (r["name"] == name) return r;
  return nullptr;
}

// Order and duplicates are kept, so comparing the result with a list also checks the order of the
// reply.
std::vector<std::string> namesOf(const json::Value& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r["name"].get<std::string>());
  return out;
}

// ------------------------------------------------------------ rows

TEST(CatalogRows, ClassifyInRuleOrder) {
  Console c(testing::NewStore());
  repo::Repo& r = *c.srv.Repo;
  // The server reads its time from this variable through the lambda, so the test ages the cached
  // parents map by changing `now` instead of sleeping.
  b::SteadyTime now = std::chrono::steady_clock::now();
  c.srv.Clock = [&] { return now; };
  // A member that only a manifest makes one: no ".parquet" in its name.
  auto listed = r.AddFile(sourceFile("rows"), {}, {});
  ASSERT_TRUE(listed);
  repo::TableEntry e;
  e.Name = "orders.table";
  e.Members = std::vector<std::string>{*listed};
  ASSERT_TRUE(r.CommitTables({e}));

  struct Case {
    std::string name, hash, kind, parent, release;
    // Expected answer of InternalFile, which sees the name alone and not the hash. It defaults to
    // false so that just the two internal rows have to spell it out.
    bool internal = false;
  };
  // A hash that no manifest lists, so rows using it are decided by their name. Rows using *listed
  // also have a manifest that claims them as a member of orders.table.
  const std::string other(64, 'e');
  // The rows pin down which rule wins. A release name needs three numbers, so v2.0 is a plain
  // file. The manifest beats the member name pattern, but a ".table" name stays a table even when
  // a manifest lists its hash. A leading underscore beats the ".table" ending. The internal prefix
  // must be followed by a dot: "_quorl_storesx" is an engine file yet not internal.
  const Case cases[] = {
      {"quorl-release-v2.0.1.json", other, "release", "", "v2.0.1"},
      {"quorl-release-v2.0.json", other, "file", "", ""},
      {"orvantis-v1.4.12-windows-amd64.zip", other, "release", "", "v1.4.12"},
      {"quorl-linux-v0.9.0-amd64.tar.gz", other, "release", "", "v0.9.0"},
      {"quorl-mac-v0.9.0-amd64.tar.gz", other, "file", "", ""},
      {"orders.collection.delta.parquet", other, "member", "orders.collection", ""},
      {"scores.parquet", other, "member", "", ""},
      {"rows.bin", *listed, "member", "orders.table", ""},
      // A manifest's word beats a name that would say otherwise.
      {"orders.collection.delta.parquet", *listed, "member", "orders.table", ""},
      {"_scratch.table", other, "engine", "", ""},
      {"_quorl_stores.orders.json", other, "engine", "", "", true},
      {"_quorl_kafka_offsets.x", other, "engine", "", "", true},
      {"_quorl_storesx", other, "engine", "", ""},
      {"sales.orders.table", *listed, "table", "", ""},
      {"docs.collection", other, "collection", "", ""},
      {"notes.txt", other, "file", "", ""},
  };
  for (const auto& k : cases) {
    repo::FileRec f;
    f.Name = k.name;
    f.Hash = k.hash;
    const FileClass got = Classify(c.srv, f);
    EXPECT_EQ(got.Kind, k.kind) << k.name;
    EXPECT_EQ(got.Parent, k.parent) << k.name;
    EXPECT_EQ(got.Release, k.release) << k.name;
    EXPECT_EQ(InternalFile(k.name), k.internal) << k.name;
  }

  // The map is built once per five seconds: a table committed meanwhile is
  // seen after that.
  auto later = r.AddFile(sourceFile("later"), {}, {});
  ASSERT_TRUE(later);
  repo::TableEntry e2;
  e2.Name = "later.table";
  e2.Members = std::vector<std::string>{*later};
  ASSERT_TRUE(r.CommitTables({e2}));
  repo::FileRec f;
  f.Name = "later.bin";
  f.Hash = *later;
  // The clock has not moved since the loop above had the map built, so the old map still answers
  // and the new membership is not seen.
  EXPECT_EQ(Classify(c.srv, f).Kind, "file");
  // Moving the clock by exactly kParentsFor is enough: a map of that age already counts as expired
  // and is built again on the next call.
  now += kParentsFor;
  EXPECT_EQ(Classify(c.srv, f).Parent, "later.table");
}

// The listings write their rows as text: every reply must be what the JSON
// writer makes of the same value (keys in byte order, its escapes), for
// rows with every part filled in and texts that need escaping.
TEST(CatalogRows, RowsAreWrittenAsTheJSONWriterWritesThem) {
  Console c(testing::NewStore());
  repo::Repo& r = *c.srv.Repo;
  // Mixes a quote, a backslash, HTML characters, a raw control byte, a tab, U+2028, and a two-byte
  // and a four-byte UTF-8 character, because an escaping rule could go wrong for one kind and not
  // for the others.
  const std::string odd = "q\"uote\\back <b>&amp; \x01\t\u2028 \xc3\xa9 \xf0\x9f\x98\x80.txt";
  // No blob is stored under this hash. The file exists through its ops alone, so its row is not
  // local and can show a partial download.
  const std::string h = b::Sha256Hex("odd");
  ASSERT_TRUE(r.AppendOp("file_add", json::Value{{"hash", h},
                                                 {"name", odd},
                                                 {"length", 10},
                                                 {"mime", "text/<plain>"},
                                                 {"piece_length", 16384}}));
  // Added out of byte order on purpose: the row must list them as "a" (0x61), "t&<>" (0x74) and
  // then 0x7f.
  for (const std::string tag : {"t&<>", "a", "\x7f"})
    ASSERT_TRUE(r.AppendOp("tag_add", json::Value{{"hash", h}, {"tag", tag}}));
  ASSERT_TRUE(r.AppendOp("meta_set", json::Value{{"hash", h}, {"key", "k\"1"}, {"value", "v\n</script>"}}));
  ASSERT_TRUE(r.AppendOp("meta_set", json::Value{{"hash", h}, {"key", "a"}, {"value", ""}}));
  ASSERT_TRUE(r.NotePartialPieces(h, std::vector<int64_t>{0}, repo::Durability::Synced));
  repo::PeerInfo p;
  p.NodeID = std::string(64, 'a');
  p.Host = "127.0.0.1";
  p.Port = 1;
  p.Name = "peer \"<a>\"";
  ASSERT_TRUE(r.RememberPeer(p));
  // Both nodes are stored as holders, but just the first was remembered as a peer. The second must
  // therefore come out with a null name.
  ASSERT_TRUE(r.StorePeerBlobs(p.NodeID, {h}));
  ASSERT_TRUE(r.StorePeerBlobs(std::string(64, 'b'), {h}));
  const std::string plain = added(c, "plain", "plain.txt");
  ASSERT_TRUE(r.AppendOp("rel_add", json::Value{{"from", plain}, {"to", h}, {"rel", "cites"}}));
  // Columns left NULL, bytes that are not UTF-8 and a length past 2^53, as
  // an older or damaged store may hold them: written straight to the tables.
  const std::string raw = b::Sha256Hex("raw");
  // The length is 2^53 + 1, which a double cannot hold: a writer going through floating point
  // would print ...992. In the name, 0xff can never occur in UTF-8 and 0xc3 lacks its second byte
  // before "(", so each of the two must become one U+FFFD.
  ASSERT_TRUE(repo::testing::PlantBareFile(r, raw, "raw \xff\xc3(.txt", 9007199254740993));
  ASSERT_TRUE(repo::testing::PlantTag(r, raw, "t\xfe"));
  ASSERT_TRUE(repo::testing::PlantBareMeta(r, raw, "k"));

  for (const std::string path : {"/api/files", "/api/files?all=1", "/api/search?tag=a", "/api/search?q=plain",
                                 "/api/graph"}) {
    SCOPED_TRACE(path);
    Got g = Curl({c.URL(path)});
    ASSERT_EQ(g.status, 200);
    auto v = json::Parse(g.body);
    ASSERT_TRUE(v) << g.body;
    // Parsing the reply and writing it again must give the same bytes. Comparing parsed values
    // would not notice keys in another order, stray blanks or a different but equivalent escape.
    EXPECT_EQ(g.body, json::Write(*v).value());
  }
  const json::Value row = rowNamed(parse(Curl({c.URL("/api/files")}).body), odd);
  ASSERT_FALSE(row.is_null());
  EXPECT_EQ(row["tags"], json::Value({"a", "t&<>", "\x7f"}));
  EXPECT_EQ(row["meta"], json::Value({{"a", ""}, {"k\"1", "v\n</script>"}}));
  EXPECT_EQ(row["mime"], "text/<plain>");
  // Ten bytes in pieces of 16384 make one piece, and piece 0 was noted above, so the row says 1 of
  // 1 although the blob itself is not here.
  EXPECT_EQ(row["partial"], json::Value({{"have", 1}, {"total", 1}}));
  ASSERT_EQ(row["holders"].size(), 2u);
  EXPECT_EQ(row["holders"][0]["name"].is_null(), row["holders"][0]["nodeId"] == std::string(64, 'b'));
  // Every key of the raw row, as the JSON writer wrote the row as a value.
  const json::Value rawRow = rowNamed(parse(Curl({c.URL("/api/files")}).body), "raw \ufffd\ufffd(.txt");
  // Comparing the whole object means that a missing or an extra key fails too. The NULL columns
  // must read as an empty string or 0, while partial stays a real null.
  EXPECT_EQ(rawRow, json::Value({{"hash", raw},
                                 {"head", true},
                                 {"holders", json::Value::array()},
                                 {"internal", false},
                                 {"kind", "file"},
                                 {"length", int64_t(9007199254740993)},
                                 {"local", false},
                                 {"meta", {{"k", ""}}},
                                 {"mime", ""},
                                 {"name", "raw \ufffd\ufffd(.txt"},
                                 {"parent", ""},
                                 {"partial", nullptr},
                                 {"release", ""},
                                 {"tags", {"t\ufffd"}},
                                 {"ts", 0}}))
      << rawRow.dump();
  // The detail is built from the same text.
  const json::Value detail = parse(Curl({c.URL("/api/file/" + h)}).body);
  for (const char* key : {"hash", "name", "tags", "meta", "holders", "partial", "kind", "head", "local"})
    EXPECT_EQ(detail[key], row[key]) << key;
}

// Long listings learn which blobs are here by reading the blob folders
// once: the answer must be the one a look-up of each file gives.
TEST(CatalogRows, LongListingsSeeTheBlobsOnDisk) {
  Console c(testing::NewStore());
  repo::Repo& r = *c.srv.Repo;
  std::vector<std::string> hashes;
  // Two txn ops of 550 files make 1100 rows. A much smaller count could leave the listing on the
  // file-by-file path and no longer test the folder reading.
  for (int at = 0; at < 1100; at += 550) {
    json::Value list = json::Value::array();
    for (int i = at; i < at + 550; ++i) {
      hashes.push_back(b::Sha256Hex("long " + std::to_string(i)));
      list.push_back({{"type", "file_add"},
                      {"body",
                       {{"hash", hashes.back()},
                        {"name", b::Sprintf("f%04d.bin", i)},
                        {"length", 1},
                        {"mime", "application/octet-stream"},
                        {"piece_length", 16384}}}});
    }
    // One transaction carries 550 file_add ops, so the catalogue is filled with two appends
    // instead of 1100.
    ASSERT_TRUE(r.AppendOp("txn", json::Value{{"ops", std::move(list)}}));
  }
  // The folder is created first because an output stream does not create missing folders. The
  // single byte does not hash to the file's name, which is fine here: presence is what is tested,
  // not content.
  auto place = [&](const std::string& hash) {
    fs::create_directories(fs::path(r.BlobPath(hash)).parent_path());
    std::ofstream(r.BlobPath(hash)) << "x";
  };
  // One blob from each of the two transactions, so both halves of the listing have a row that is
  // local.
  place(hashes[3]);
  place(hashes[700]);
  const std::string target = sourceFile("y");
  fs::create_directories(fs::path(r.BlobPath(hashes[5])).parent_path());
  fs::create_symlink(target, r.BlobPath(hashes[5]));  // a link to bytes that are there
  fs::create_directories(fs::path(r.BlobPath(hashes[9])).parent_path());
  fs::create_symlink(target + ".gone", r.BlobPath(hashes[9]));  // a link to nothing
  fs::create_directories(fs::path(r.BlobPath(hashes[11])).parent_path());
  std::ofstream(r.BlobPath(hashes[11]) + ".part") << "x";  // an unfinished download

  const json::Value rows = parse(Curl({c.URL("/api/files")}).body);
  // The listing has to return all 1100 rows, with no cap like the one on text searches.
  ASSERT_EQ(rows.size(), hashes.size());
  std::set<std::string> local;
  for (const auto& row : rows)
    if (row["local"] == true) local.insert(row["hash"]);
  // An exact set also catches files wrongly reported as here: the dangling link at 9 and the
  // ".part" file at 11 must both be left out.
  EXPECT_EQ(local, (std::set<std::string>{hashes[3], hashes[5], hashes[700]}));
  // Ties the two ways of asking together on the odd cases: HasBlobLocal must say yes for 3 and 5
  // and no for 9 and 11, just as the listing did.
  for (int i : {3, 5, 9, 11})
    EXPECT_EQ(r.HasBlobLocal(hashes[size_t(i)]), local.contains(hashes[size_t(i)])) << i;
}

TEST(CatalogRows, ListingsSearchAndGraph) {
  Console c(testing::NewStore());
  repo::Repo& r = *c.srv.Repo;
  const std::string v1 = added(c, "first report", "report.txt");
  ASSERT_FALSE(v1.empty());
  // Tagged before the second version is uploaded, because the checks below expect the tag to be
  // carried over from this version to the next.
  ASSERT_EQ(postJSON(c, "/api/file/" + v1 + "/tags", R"({"add": ["archive"]})").status, 200);
  Got up = upload(c, "second report", "name=report.txt&update=report.txt");
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string v2 = parse(up.body)["hash"];
  const std::string other = added(c, "other", "other.txt");

  // Heads only unless "all" is exactly "1".
  for (const std::string q : {"", "?all=true", "?all=0", "?all=1"}) {
    Got g = Curl({c.URL("/api/files" + q)});
    ASSERT_EQ(g.status, 200) << q;
    const json::Value rows = parse(g.body);
    // Three files are stored: both versions of report.txt and other.txt. Values such as "true" and
    // "0" must behave like no parameter at all and leave out the superseded version.
    EXPECT_EQ(rows.size(), q == "?all=1" ? 3u : 2u) << q;
    for (const auto& row : rows) {
      // A changed number of keys in a row fails here, so a new column has to be added to this
      // count and to the full row compared in RowsAreWrittenAsTheJSONWriterWritesThem.
      EXPECT_EQ(row.size(), 15u) << row.dump();
      EXPECT_EQ(row["head"], row["hash"] != v1) << row.dump();
      EXPECT_EQ(row["local"], true);
      EXPECT_EQ(row["kind"], "file");
      EXPECT_TRUE(row["partial"].is_null());
      EXPECT_EQ(row["holders"], json::Value::array());
    }
  }
  const json::Value heads = parse(Curl({c.URL("/api/files")}).body);
  EXPECT_EQ(rowNamed(heads, "report.txt")["tags"], json::Value({"archive"}));  // carried to the new version
  EXPECT_EQ(rowNamed(heads, "other.txt")["tags"], json::Value::array());
  EXPECT_EQ(rowNamed(heads, "other.txt")["meta"], json::Value::object());

  // A blank query with a tag is a tag listing: every version carrying it.
  Got tagged = Curl({c.URL("/api/search?q=%20%20&tag=archive")});
  ASSERT_EQ(tagged.status, 200);
  // Both versions carry the tag and both are returned although "all" is not given. The %20%20 in
  // the query decodes to two blanks, which must not be taken as search text.
  EXPECT_EQ(parse(tagged.body).size(), 2u);
  Got text = Curl({c.URL("/api/search?q=repo")});
  EXPECT_EQ(namesOf(parse(text.body)), std::vector<std::string>{"report.txt"});
  // A text search, unlike the tag listing, keeps to heads unless all=1 is given, so the same word
  // finds one row above and two here.
  EXPECT_EQ(parse(Curl({c.URL("/api/search?q=repo&all=1")}).body).size(), 2u);
  // With neither text nor tag the search answers like the plain listing: the two heads.
  EXPECT_EQ(parse(Curl({c.URL("/api/search")}).body).size(), 2u);
  for (int i = 0; i < 55; ++i) ASSERT_TRUE(r.AddFile(sourceFile("many " + std::to_string(i)), {"bulk"}, {}));
  // All 55 files just added match, yet 50 rows come back: a text search is capped. The tag listing
  // below returns the full 55.
  EXPECT_EQ(parse(Curl({c.URL("/api/search?q=f")}).body).size(), 50u);
  EXPECT_EQ(parse(Curl({c.URL("/api/search?tag=bulk")}).body).size(), 55u);

  // Edges as the relations table holds them, even to a removed file.
  ASSERT_EQ(postJSON(c, "/api/link", R"({"from": ")" + v2 + R"(", "to": ")" + other + R"(", "type": "cites"})").status,
            200);
  // The file is removed after it was linked, so the graph must drop its node and still report the
  // edge that points to it.
  ASSERT_EQ(postJSON(c, "/api/rm", R"({"hash": ")" + other + R"("})").status, 200);
  const json::Value graph = parse(Curl({c.URL("/api/graph")}).body);
  EXPECT_TRUE(rowNamed(graph["nodes"], "other.txt").is_null());
  EXPECT_FALSE(rowNamed(graph["nodes"], "report.txt").is_null());
  // Hashes are cut to four characters to keep a failure readable. The " v" mark tells version
  // edges from those made by a link, and a version edge runs from the newer file to the older one.
  std::set<std::string> edges;
  for (const auto& e : graph["edges"])
    edges.insert(e["from"].get<std::string>().substr(0, 4) + ">" + e["to"].get<std::string>().substr(0, 4) + " " +
                 e["type"].get<std::string>() + (e["version"].get<bool>() ? " v" : ""));
  EXPECT_EQ(edges, (std::set<std::string>{v2.substr(0, 4) + ">" + v1.substr(0, 4) + " prev-version v",
                                          v2.substr(0, 4) + ">" + other.substr(0, 4) + " cites"}));

  // Not a route of this name.
  Got post = postJSON(c, "/api/files", "{}");
  // The path exists for GET, but a POST to it is answered as an unknown endpoint with 404, not
  // with 405.
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(errorOf(post), "no such endpoint");
}

TEST(CatalogRows, PartialDownloadsAndHolders) {
  Console c(testing::NewStore());
  repo::Repo& r = *c.srv.Repo;
  const std::string gone = added(c, "ten bytes!", "gone.txt");
  const std::string held = added(c, "held here", "held.txt");
  const std::string tiered = added(c, "in the tier", "tiered.txt");
  // Deletes the bytes and leaves the catalogue entry, which is how a file known but not held looks
  // to the console.
  ASSERT_TRUE(fs::remove(r.BlobPath(gone)));
  // Held only by the blob tier: local all the same; one not yet uploaded
  // there is not.
  ASSERT_TRUE(fs::remove(r.BlobPath(tiered)));
  ASSERT_TRUE(repo::testing::PlantTierObject(r, tiered, 11, true));
  ASSERT_TRUE(repo::testing::PlantTierObject(r, gone, 10, false));
  // Progress is noted for held.txt as well, although its blob is complete. The check further down
  // shows that such a leftover note is ignored once the file is local.
  for (const auto& h : {gone, held})
    ASSERT_TRUE(r.NotePartialPieces(h, std::vector<int64_t>{0}, repo::Durability::Synced));
  repo::PeerInfo p;
  p.NodeID = std::string(64, 'a');
  p.Host = "127.0.0.1";
  p.Port = 1;
  p.Name = "peer a";
  ASSERT_TRUE(r.RememberPeer(p));
  ASSERT_TRUE(r.StorePeerBlobs(p.NodeID, {gone}));
  ASSERT_TRUE(r.StorePeerBlobs(std::string(64, 'b'), {gone}));

  // Once with the listing index, once one file at a time (the detail).
  const json::Value rows = parse(Curl({c.URL("/api/files")}).body);
  const json::Value detail = parse(Curl({c.URL("/api/file/" + gone)}).body);
  // The same checks run on the listing's row and on the detail, so the two ways of gathering
  // partial state and holders cannot drift apart.
  for (const json::Value& row : {rowNamed(rows, "gone.txt"), detail}) {
    EXPECT_EQ(row["local"], false);
    EXPECT_EQ(row["partial"], json::Value({{"have", 1}, {"total", 1}}));
    ASSERT_EQ(row["holders"].size(), 2u) << row["holders"].dump();
    for (const auto& h : row["holders"]) {
      EXPECT_EQ(h.size(), 3u);
      // A node that is no known peer has no name.
      EXPECT_EQ(h["name"].is_null(), h["nodeId"] == std::string(64, 'b')) << h.dump();
    }
  }
  EXPECT_TRUE(rowNamed(rows, "held.txt")["partial"].is_null());
  // The blob is gone from disk, but its tier object is marked as uploaded, and that alone makes
  // the file local. The object planted for gone.txt is not marked so, and that file stays
  // non-local above.
  EXPECT_EQ(rowNamed(rows, "tiered.txt")["local"], true);
  EXPECT_EQ(parse(Curl({c.URL("/api/file/" + tiered)}).body)["local"], true);
}

// ------------------------------------------------------------ uploads

TEST(FileContent, UploadsVersionsAndRefusals) {
  // Uploads go through a private temporary folder: every outcome leaves it
  // empty.
  const std::string tmp = repo::testing::TempDir("tmp");
  // Set before the console is created so that the server starts with this folder. Locals are
  // destroyed in reverse order, so the variable also stays in place until the console is gone.
  base::testing::ScopedEnv env("TMPDIR", tmp.c_str());
  Console c(testing::NewStore());

  Got first = upload(c, "version one", "name=a/b/c.txt");
  ASSERT_EQ(first.status, 200) << first.body;
  const json::Value one = parse(first.body);
  // Only the last part of the path given as name is kept, so a client cannot bring folders into
  // the catalogue.
  EXPECT_EQ(one["name"], "c.txt");
  EXPECT_EQ(one["length"], 11);
  EXPECT_TRUE(one["prev"].is_null());
  const std::string h1 = one["hash"];
  // Tag and meta are put on the first version so that the checks after the update can see both
  // carried to the second.
  ASSERT_EQ(postJSON(c, "/api/file/" + h1 + "/tags", R"({"add": ["keep"]})").status, 200);
  ASSERT_EQ(postJSON(c, "/api/file/" + h1 + "/meta", R"({"set": {"owner": "ann"}})").status, 200);

  Got second = upload(c, "version two", "name=c.txt&update=c.txt");
  ASSERT_EQ(second.status, 200) << second.body;
  const json::Value two = parse(second.body);
  EXPECT_EQ(two["prev"], h1);
  const json::Value d = parse(Curl({c.URL("/api/file/" + two["hash"].get<std::string>())}).body);
  // Versions are listed newest first: index 0 is the head and index 1 the file it replaced, which
  // keeps its bytes.
  ASSERT_EQ(d["versions"].size(), 2u);
  EXPECT_EQ(d["versions"][0]["hash"], two["hash"]);
  EXPECT_EQ(d["versions"][0]["head"], true);
  EXPECT_EQ(d["versions"][1]["hash"], h1);
  EXPECT_EQ(d["versions"][1]["head"], false);
  EXPECT_EQ(d["versions"][1]["local"], true);
  EXPECT_EQ(d["tags"], json::Value({"keep"}));
  EXPECT_EQ(d["meta"], json::Value({{"owner", "ann"}}));
  EXPECT_EQ(d["relations"], json::Value::array());  // versions are not relations

  struct Refusal {
    std::string name, query, data;
    int status;
    std::string error;
  };
  // An empty name is treated like a missing one. "a/.." is reduced to its last part, "..", and is
  // refused, and %2F%2F decodes to two slashes that leave no name. An update of an unknown file is
  // answered with 500 and the store's own message, not with 400.
  const Refusal refusals[] = {
      {"no name", "update=c.txt", "x", 400, "name query param required"},
      {"empty name", "name=", "x", 400, "name query param required"},
      {"empty body", "name=e.txt", "", 400, "empty file"},
      {"unknown update", "name=n.txt&update=nope", "x", 500, "update ref: no file matching \"nope\""},
      {"dot-dot", "name=a/..", "x", 400, "bad name"},
      {"separators only", "name=%2F%2F", "x", 400, "bad name"},
  };
  for (const auto& k : refusals) {
    Got g = upload(c, k.data, k.query);
    EXPECT_EQ(g.status, k.status) << k.name << ": " << g.body;
    EXPECT_EQ(errorOf(g), k.error) << k.name;
  }

  // More than the upload limit, said up front: refused before a byte is
  // read, and nothing stored.
  const size_t before = parse(Curl({c.URL("/api/files?all=1")}).body).size();
  // A raw socket is used because curl would send the true size. The header claims 1073741825
  // bytes, one more than the limit of 2^30, while just 64 KiB follow. The server thus has body
  // bytes waiting when it refuses, and its reply must still get through.
  const int fd = testing::Dial(c.srv.Port());
  ASSERT_GE(fd, 0);
  const std::string head =
      "POST /api/add?name=big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: 1073741825\r\n\r\n" +
      std::string(65536, 'x');
  ASSERT_TRUE(b::WriteAllFD(fd, head));
  std::string reply;
  char buf[4096];
  // Reads until the server closes the connection. If the server kept it open after refusing, this
  // loop would wait for more and the test would hang.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply;
  EXPECT_NE(reply.find("body larger than 1073741824 bytes"), std::string::npos) << reply;
  EXPECT_EQ(parse(Curl({c.URL("/api/files?all=1")}).body).size(), before);

  // Upper-case hex is no file path at all.
  std::string upper = h1;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Got miss = Curl({c.URL("/api/file/" + upper)});
  EXPECT_EQ(miss.status, 404);
  // The message differs from the one for a well-formed but unknown hash below: an upper-case hash
  // is turned away by the routing and does not reach a file lookup.
  EXPECT_EQ(errorOf(miss), "no such endpoint");
  Got unknown = Curl({c.URL("/api/file/" + std::string(64, 'd'))});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(errorOf(unknown), "unknown file");

  // Runs after accepted, refused and oversized uploads, so a leftover from one of them shows up
  // here. Just the upload prefix is checked, since other temporary files may share the folder.
  for (const auto& e : fs::directory_iterator(tmp))
    EXPECT_FALSE(e.path().filename().string().starts_with("quorl-up-")) << e.path();
}

// ------------------------------------------------------------ bytes

TEST(FileContent, PreviewWindows) {
  Console c(testing::NewStore());
  const std::string data = pattern(100000);
  const std::string h = added(c, data, "win.html");
  struct Case {
    std::string query;
    size_t off, len;
  };
  // The offset is held between 0 and the file's length and the window between 1 and 65536, with
  // 16384 when len is missing or empty. "abc" reads as 0 and is raised to 1. " 12x" reads as 12:
  // the leading blank and the trailing text are ignored. Near the end the window is cut: from
  // 99990, ten of the 100 bytes asked for are left.
  const Case cases[] = {
      {"", 0, 16384},          {"?off=-5", 0, 16384},        {"?off=200000", 100000, 0},
      {"?len=0", 0, 1},        {"?len=999999", 0, 65536},    {"?len=abc", 0, 1},
      {"?len=", 0, 16384},     {"?off=99990&len=100", 99990, 10}, {"?off=%2012x&len=3", 12, 3},
  };
  for (const auto& k : cases) {
    Got g = Curl({c.URL("/api/preview/" + h + k.query)});
    EXPECT_EQ(g.status, 200) << k.query;
    EXPECT_EQ(g.body, data.substr(k.off, k.len)) << k.query;
    // The header gives the size of the whole file, not of the window, so a reader knows how far it
    // can page.
    EXPECT_EQ(g.Header("x-file-length"), "100000") << k.query;
    EXPECT_EQ(g.Header("x-mime"), "text/html") << k.query;
    // The file's own type travels in x-mime. The reply itself is declared as plain bytes, so a
    // browser opening the link does not show the HTML as a page.
    EXPECT_EQ(g.Header("content-type"), "application/octet-stream") << k.query;
    EXPECT_EQ(g.Header("x-content-type-options"), "nosniff") << k.query;
    EXPECT_EQ(g.Header("content-security-policy"), "sandbox") << k.query;
  }

  // A blob shorter on disk than the catalogue says: the bytes that are
  // there, or 500 when none are; never made-up zeros.
  const std::string path = c.srv.Repo->BlobPath(h);
  fs::resize_file(path, 10);
  Got part = Curl({c.URL("/api/preview/" + h + "?len=100")});
  EXPECT_EQ(part.status, 200);
  EXPECT_EQ(part.body, data.substr(0, 10));
  // Offset 500 lies inside the 100000 bytes of the catalogue but past the 10 left on disk, so
  // there is nothing true to return.
  Got none = Curl({c.URL("/api/preview/" + h + "?off=500")});
  EXPECT_EQ(none.status, 500) << none.body;
  fs::remove(path);
  Got gone = Curl({c.URL("/api/preview/" + h)});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(errorOf(gone), "bytes not local");
}

TEST(FileContent, DownloadsAreStreamedAndNeverRunAsPages) {
  Console c(testing::NewStore());
  const std::string big = pattern(3 * 1024 * 1024 + 5);
  struct Case {
    std::string name, data, query, type, disposition;
  };
  // The PNG without dl=1 is the one row shown in place; an absent header reads as "". HTML and SVG
  // can carry scripts, so they are sent as attachments even when no download was asked for. dl=0
  // does not ask for one either, yet plain bytes still come as an attachment.
  const Case cases[] = {
      {"Q3 report (final).pdf", "%PDF", "?dl=1", "application/pdf",
       "attachment; filename*=UTF-8''Q3%20report%20%28final%29.pdf"},
      {"page.html", "<script>alert(1)</script>", "", "text/html", "attachment; filename*=UTF-8''page.html"},
      {"pic.svg", "<svg onload='x()'/>", "", "image/svg+xml", "attachment; filename*=UTF-8''pic.svg"},
      {"photo.png", "\x89PNG", "", "image/png", ""},
      {"photo2.png", "\x89PNG2", "?dl=1", "image/png", "attachment; filename*=UTF-8''photo2.png"},
      {"big.bin", big, "?dl=0", "application/octet-stream", "attachment; filename*=UTF-8''big.bin"},
  };
  for (const auto& k : cases) {
    // The PDF's name is the one with characters that must be encoded in the upload's URL. The
    // header expected for it shows that blanks and parentheses are encoded again on the way out.
    const std::string h = added(c, k.data, b::Sprintf("%s", k.name == "Q3 report (final).pdf"
                                                                 ? "Q3%20report%20%28final%29.pdf"
                                                                 : k.name));
    Got g = Curl({c.URL("/api/blob/" + h + k.query)});
    EXPECT_EQ(g.status, 200) << k.name;
    // Compared inside EXPECT_TRUE so that a mismatch in the 3 MiB file prints its size and not
    // both bodies.
    EXPECT_TRUE(g.body == k.data) << k.name << ": " << g.body.size() << " bytes";
    EXPECT_EQ(g.Header("content-type"), k.type) << k.name;
    EXPECT_EQ(g.Header("content-length"), std::to_string(k.data.size())) << k.name;
    EXPECT_EQ(g.Header("content-disposition"), k.disposition) << k.name;
    EXPECT_EQ(g.Header("x-content-type-options"), "nosniff") << k.name;
    EXPECT_EQ(g.Header("content-security-policy"), "sandbox") << k.name;
    // The length is known before the first byte is sent, so a streamed reply must carry
    // content-length and must not be chunked.
    EXPECT_EQ(g.Header("transfer-encoding"), "") << k.name;
  }
  // GET only.
  Got head = Curl({"-I", c.URL("/api/blob/" + std::string(64, 'a'))});
  EXPECT_EQ(head.status, 404);
  Got miss = Curl({c.URL("/api/blob/" + std::string(64, 'a'))});
  // The blob route gives a hash the catalogue has never seen the same answer as a known file whose
  // bytes are missing.
  EXPECT_EQ(errorOf(miss), "bytes not local");
}

TEST(FileContent, TorrentsDecodeBack) {
  Console c(testing::NewStore(), [](Server& s) { s.WirePort = 47123; });
  repo::Repo& r = *c.srv.Repo;
  struct Case {
    std::string name, query, data;
    int64_t pieces;
  };
  // One file fits a single piece and one does not: 2 MiB + 100 bytes need three pieces of 1 MiB,
  // the last holding 100 bytes. The two take different paths, since piece layers exist just for
  // files longer than one piece.
  const Case cases[] = {
      {"one \"quoted\".txt", "one%20%22quoted%22.txt", "one piece", 1},
      {"three.bin", "three.bin", pattern(2 * 1024 * 1024 + 100), 3},
  };
  for (const auto& k : cases) {
    const std::string h = added(c, k.data, k.query);
    Got g = Curl({c.URL("/api/file/" + h + "/torrent")});
    ASSERT_EQ(g.status, 200) << g.body;
    EXPECT_EQ(g.Header("content-type"), "application/x-bittorrent");
    std::string plain = k.name;
    // Quotes would end the quoted filename in the header early, so they are dropped there. The
    // name inside the torrent keeps them, as the check on "name" shows.
    std::erase(plain, '"');
    EXPECT_EQ(g.Header("content-disposition"), "attachment; filename=\"" + plain + ".torrent\"");
    auto t = bencode::Decode(g.body);
    ASSERT_TRUE(t) << t.error().Message();
    const bencode::Value* info = t->Get("info");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(*info->Get("name")->Str(), k.name);
    EXPECT_EQ(*info->Get("meta version")->Int(), 2);
    const int64_t pl = *info->Get("piece length")->Int();
    // In a version 2 torrent a file's properties sit under an empty key below its name, which is
    // why the lookup ends with Get("").
    const bencode::Value* entry = info->Get("file tree")->Get(k.name)->Get("");
    EXPECT_EQ(*entry->Get("length")->Int(), static_cast<int64_t>(k.data.size()));
    const std::string root = *entry->Get("pieces root")->Str();
    // The pieces root is 32 raw bytes, and in hex it equals the catalogue's hash: a file is named
    // by its BitTorrent v2 root, not by a plain SHA-256 of its bytes.
    EXPECT_EQ(b::HexEncode(root), h);
    const bencode::Value* layers = t->Get("piece layers");
    if (k.pieces == 1) {
      EXPECT_EQ(layers, nullptr);
    } else {
      ASSERT_NE(layers, nullptr);
      // The layer holds one 32-byte hash per piece, so three pieces give 96 bytes. The next check
      // derives the same count from the length, rounding up.
      EXPECT_EQ(layers->Get(root)->Str()->size(), static_cast<size_t>(32 * k.pieces));
      EXPECT_EQ((static_cast<int64_t>(k.data.size()) + pl - 1) / pl, k.pieces);
    }
    EXPECT_EQ(*t->Get("nodes"), bencode::Value(bencode::List{bencode::List{"127.0.0.1", 47123}}));
    // The detail's info hash and magnet name the same torrent.
    const json::Value d = parse(Curl({c.URL("/api/file/" + h)}).body);
    // Bencoding has one form for a given value, so encoding the decoded info again restores the
    // bytes that the info hash was taken over. In the magnet, 1220 is the multihash prefix for a
    // SHA-256 of 32 bytes.
    auto enc = bencode::Encode(*info);
    ASSERT_TRUE(enc);
    EXPECT_EQ(d["infohash"], b::Sha256Hex(*enc));
    EXPECT_EQ(d["magnet"], "magnet:?xt=urn:btmh:1220" + b::Sha256Hex(*enc) + "&dn=" +
                               (k.pieces == 1 ? "one%20%22quoted%22.txt" : "three.bin") +
                               "&xl=" + std::to_string(k.data.size()));
    EXPECT_EQ(d["pieceLength"], pl);
  }
  Got unknown = Curl({c.URL("/api/file/" + std::string(64, 'c') + "/torrent")});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(errorOf(unknown), "no such file");
  const std::string lost = added(c, "not kept", "lost.txt");
  ASSERT_TRUE(fs::remove(r.BlobPath(lost)));
  Got notHeld = Curl({c.URL("/api/file/" + lost + "/torrent")});
  // The file is known but its bytes are missing, which is a conflict with this node's state (409)
  // and not an unknown file (404).
  EXPECT_EQ(notHeld.status, 409);
  EXPECT_EQ(errorOf(notHeld),
            "this node does not hold lost.txt \u2014 a torrent for bytes nobody here can serve would fail at the client");
  // Bytes on disk that are not what the catalogue names.
  const std::string bent = added(c, "honest bytes", "bent.txt");
  // Adds write permission for the owner so that the overwrite below works even if the stored blob
  // is read-only.
  fs::permissions(r.BlobPath(bent), fs::perms::owner_write, fs::perm_options::add);
  // The new text is 12 bytes long, like the one it replaces, so a check of the length would pass
  // and only hashing the content can tell them apart.
  std::ofstream(r.BlobPath(bent), std::ios::binary) << "bent bytes!!";
  Got mismatch = Curl({c.URL("/api/file/" + bent + "/torrent")});
  EXPECT_EQ(mismatch.status, 500);
  EXPECT_EQ(errorOf(mismatch),
            "the blob on disk does not hash to its catalog name; refusing to publish a torrent for it");
}

// ------------------------------------------------------------ edits

TEST(FileEdits, MetaTagsLinksRenameRemove) {
  Console c(testing::NewStore());
  repo::Repo& r = *c.srv.Repo;
  const std::string a = added(c, "file a", "a.txt");
  const std::string bh = added(c, "file b", "b.txt");
  const std::string unknown(64, 'f');

  // Values that are not strings are stored as their JSON text, so 5 becomes "5" and the object its
  // compact form. Deletes are applied after sets: "gone" is set and deleted in the same request
  // and does not survive. The number 7 in "del" matches the key "7".
  Got meta = postJSON(c, "/api/file/" + a + "/meta",
                      R"({"set": {"n": 5, "s": "x", "o": {"k": [1, true]}, "gone": "soon", "7": "seven"},
                          "del": ["gone", 7]})");
  ASSERT_EQ(meta.status, 200) << meta.body;
  EXPECT_EQ(parse(meta.body), json::Value({{"meta", {{"n", "5"}, {"s", "x"}, {"o", R"({"k":[1,true]})"}}}}));
  // Numbers become text here as well, and removals win over additions, so "a" is gone at once. The
  // reply lists the tags in byte order: "1.5", "3", "b".
  Got tags = postJSON(c, "/api/file/" + a + "/tags", R"({"add": ["b", "a", 3, 1.5], "rm": ["a"]})");
  EXPECT_EQ(parse(tags.body), json::Value({{"tags", {"1.5", "3", "b"}}}));
  // An empty edit is accepted, changes nothing and returns the current tags.
  EXPECT_EQ(parse(postJSON(c, "/api/file/" + a + "/tags", "{}").body), json::Value({{"tags", {"1.5", "3", "b"}}}));

  struct Case {
    std::string name, path, body;
    int status;
    std::string error;
  };
  // The parts are pasted in without escaping, which is enough for hashes and simple type names.
  auto rel = [](const std::string& from, const std::string& to, const std::string& type) {
    return R"({"from": ")" + from + R"(", "to": ")" + to + R"(", "type": ")" + type + R"("})";
  };
  // The rows run in order on the same two files. "rename" trims its blanks to "new.txt", and
  // "rename unchanged" relies on that having happened. prev-version belongs to the version chain
  // and cannot be linked or unlinked by hand. A hash that is a number and not a string counts as
  // an unknown file.
  const Case cases[] = {
      {"meta of unknown", "/api/file/" + unknown + "/meta", "{}", 404, "unknown file"},
      {"tags of unknown", "/api/file/" + unknown + "/tags", "{}", 404, "unknown file"},
      {"link from unknown", "/api/link", rel(unknown, bh, "cites"), 404, "unknown file"},
      {"link to unknown", "/api/link", rel(a, unknown, "cites"), 404, "unknown file"},
      {"link prev-version", "/api/link", rel(a, bh, "prev-version"), 400, "bad relation type"},
      {"link no type", "/api/link", rel(a, bh, ""), 400, "bad relation type"},
      {"unlink prev-version", "/api/unlink", rel(a, bh, "prev-version"), 400, "bad relation type"},
      {"rename spaces", "/api/rename", R"({"hash": ")" + a + R"(", "name": "   "})", 400, "bad name"},
      {"rename slash", "/api/rename", R"({"hash": ")" + a + R"(", "name": "a/b"})", 400, "bad name"},
      {"rename dot-dot", "/api/rename", R"({"hash": ")" + a + R"(", "name": ".."})", 400, "bad name"},
      {"rename unknown", "/api/rename", R"({"hash": ")" + unknown + R"(", "name": "x"})", 404, "unknown file"},
      {"rm unknown", "/api/rm", R"({"hash": 5})", 404, "unknown file"},
      {"link", "/api/link", rel(a, bh, "cites"), 200, ""},
      {"link again", "/api/link", rel(bh, a, "answers"), 200, ""},
      {"rename", "/api/rename", R"({"hash": ")" + a + R"(", "name": "  new.txt "})", 200, ""},
      {"rename unchanged", "/api/rename", R"({"hash": ")" + a + R"(", "name": "new.txt"})", 200, ""},
  };
  for (const auto& k : cases) {
    Got g = postJSON(c, k.path, k.body);
    EXPECT_EQ(g.status, k.status) << k.name << ": " << g.body;
    if (k.status == 200)
      EXPECT_EQ(parse(g.body), json::Value({{"ok", true}})) << k.name;
    else
      EXPECT_EQ(errorOf(g), k.error) << k.name;
  }
  // A JSON body still says it is JSON.
  Got plain = Curl({"--data-binary", "{}", "-H", "Content-Type: text/plain", c.URL("/api/rm")});
  EXPECT_EQ(plain.status, 415);

  json::Value d = parse(Curl({c.URL("/api/file/" + a)}).body);
  EXPECT_EQ(d["name"], "new.txt");
  // The array is compared as a whole, so the outgoing relation must come before the incoming one.
  // Both name the other file, whichever side the link was made from.
  EXPECT_EQ(d["relations"], json::Value::parse(R"([
      {"dir": "out", "type": "cites", "hash": ")" + bh + R"(", "name": "b.txt"},
      {"dir": "in", "type": "answers", "hash": ")" + bh + R"(", "name": "b.txt"}])"));
  // Takes away the outgoing link alone; the "answers" link in the other direction must remain,
  // leaving one relation.
  ASSERT_EQ(postJSON(c, "/api/unlink", rel(a, bh, "cites")).status, 200);
  d = parse(Curl({c.URL("/api/file/" + a)}).body);
  EXPECT_EQ(d["relations"].size(), 1u);

  // Removing twice is fine, and a removed file keeps its detail.
  for (int i = 0; i < 2; ++i) {
    Got rm = postJSON(c, "/api/rm", R"({"hash": ")" + bh + R"("})");
    EXPECT_EQ(rm.status, 200) << rm.body;
  }
  Got removed = Curl({c.URL("/api/file/" + bh)});
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(parse(removed.body)["name"], "b.txt");
  EXPECT_TRUE(rowNamed(parse(Curl({c.URL("/api/files")}).body), "b.txt").is_null());

  // An append the store refuses is a failure, not {"ok": true}.
  ASSERT_TRUE(repo::testing::RefuseOpAppends(r));
  // Each of these edits would change something: the tag is new, "n" still exists, the link was
  // removed above, the name differs and the file is still listed. An edit with nothing to change
  // might not reach the refused append, and then the 500 would not be tested.
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/file/" + a + "/tags", R"({"add": ["z"]})"},
           {"/api/file/" + a + "/meta", R"({"del": ["n"]})"},
           {"/api/link", rel(a, bh, "cites")},
           {"/api/rename", R"({"hash": ")" + a + R"(", "name": "newer.txt"})"},
           {"/api/rm", R"({"hash": ")" + a + R"("})"}}) {
    Got g = postJSON(c, path, body);
    EXPECT_EQ(g.status, 500) << path << ": " << g.body;
    // The store's own message has to reach the client, which shows that the failure came from the
    // refused append and not from an earlier check.
    EXPECT_NE(errorOf(g).find("ops refused"), std::string::npos) << path << ": " << g.body;
  }
}

// ------------------------------------------------------------ two nodes

TEST(FileEdits, ReachAnotherNodeBySync) {
  auto start = [](const std::string& name) {
    node::Config cfg;
    cfg.Dir = repo::testing::TempDir(name);
    cfg.Library = "lib";
    cfg.Name = name;
    // The checks below count on ops reaching the second node through syncB alone. A sync running
    // in the background could change the listing between two requests.
    cfg.SyncEvery = b::Duration(-1);
    cfg.FollowEvery = b::Duration(-1);
    cfg.NoChannels = true;
    auto n = node::Node::Start(cfg);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns a
    // node. A failed start yields null, which the ASSERT after both starts catches.
    EXPECT_TRUE(n) << n.error().Message();
    return n ? std::move(*n) : nullptr;
  };
  auto a = start("a"), bn = start("b");
  ASSERT_TRUE(a && bn);
  auto url = [](node::Node& n, const std::string& path) { return n.Addr() + path; };
  auto post = [&](node::Node& n, const std::string& path, const std::string& body) {
    return Curl({"-H", "Content-Type: application/json", "--data-binary", body, url(n, path)});
  };
  // B has a history of its own, so it takes A's ops rather than a snapshot.
  ASSERT_EQ(Curl({"--data-binary", "@" + sourceFile("b's own"), url(*bn, "/api/add?name=own.txt")}).status, 200);
  Got up = Curl({"--data-binary", "@" + sourceFile("from a"), url(*a, "/api/add?name=shared.txt")});
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string h = parse(up.body)["hash"];
  ASSERT_EQ(post(*a, "/api/file/" + h + "/tags", R"({"add": ["red"]})").status, 200);
  ASSERT_EQ(post(*a, "/api/file/" + h + "/meta", R"({"set": {"k": "v"}})").status, 200);
  ASSERT_EQ(post(*a, "/api/rename", R"({"hash": ")" + h + R"(", "name": "renamed.txt"})").status, 200);

  auto syncB = [&] {
    // The second node dials the first and takes over its ops. A failing ASSERT in this lambda
    // leaves the lambda alone, so the test goes on and the later checks fail as well.
    auto [res, err] = peersync::Converge(bn->Repo(), "127.0.0.1", static_cast<int>(a->Port()));
    ASSERT_FALSE(err) << err.Message();
  };
  syncB();
  const json::Value row = rowNamed(parse(Curl({url(*bn, "/api/files")}).body), "renamed.txt");
  ASSERT_FALSE(row.is_null());
  EXPECT_EQ(row["hash"], h);
  EXPECT_EQ(row["tags"], json::Value({"red"}));
  EXPECT_EQ(row["meta"], json::Value({{"k", "v"}}));
  // Sync brings the catalogue entry and word of who holds the bytes, but not the bytes themselves,
  // so the blob request below is answered with 404.
  EXPECT_EQ(row["local"], false);
  ASSERT_EQ(row["holders"].size(), 1u) << row.dump();
  EXPECT_EQ(row["holders"][0]["nodeId"], a->Repo()->Config.NodeID);
  // The holder has a name here because the sync made the first node a known peer; a node that is
  // no known peer would show null.
  EXPECT_EQ(row["holders"][0]["name"], "a");
  EXPECT_GT(row["holders"][0]["lastSeen"].get<int64_t>(), 0);
  Got bytes = Curl({url(*bn, "/api/blob/" + h)});
  EXPECT_EQ(bytes.status, 404);

  ASSERT_EQ(post(*a, "/api/rm", R"({"hash": ")" + h + R"("})").status, 200);
  syncB();
  EXPECT_TRUE(rowNamed(parse(Curl({url(*bn, "/api/files")}).body), "renamed.txt").is_null());
  // After the removal has synced, the file is gone from the listing, yet its detail still answers
  // under the last name it had.
  EXPECT_EQ(parse(Curl({url(*bn, "/api/file/" + h)}).body)["name"], "renamed.txt");
}

}  // namespace
}  // namespace quorl::ui
