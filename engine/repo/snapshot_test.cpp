// The library snapshot: an image of one node's catalogue starts another,
// empty, node; damaged or oversized images change nothing; a library with a
// history refuses; a rebuild of the catalogue starts from the kept image.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "engine/json/json.h"
#include "engine/repo/internal.h"
#include "engine/repo/repo.h"
#include "engine/repo/repo_test_util.h"

namespace quorl::repo {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using testing::Author;
using testing::Dump;
using testing::TempDir;

// Compared against the complete error message, so the wording here must match the repository's
// text exactly.
constexpr std::string_view kHistory = "this library already has a history; a snapshot only starts an empty one";

std::shared_ptr<Repo> newRepo(const std::string& name) { return Repo::Init(TempDir(name), "lib", name).value(); }

// Repeats one character 64 times, so a hash can be recognised by its first four characters, which
// is all that holders() prints.
std::string hashOf(char c) { return std::string(64, c); }

json::Value fileBody(const std::string& hash, const std::string& name, int64_t length) {
  return {{"hash", hash}, {"name", name}, {"length", length}, {"piece_length", 16384}, {"mime", "text/plain"}};
}

// A failed ASSERT leaves only this helper, not the test that called it, so the caller runs on with
// the failure recorded.
void putBlob(Repo& r, const std::string& hash) {
  const std::string path = r.BlobPath(hash);
  ASSERT_FALSE(path.empty());
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(b::WriteFileAtomic(path, "content"));
}

std::string image(std::span<const uint8_t> gz) { return Gunzip(gz, kSnapshotLimit).value(); }

b::Bytes gz(std::string_view text) { return Gzip(b::AsBytes(text), 1).value(); }

// Reads the first column of the first row. An aggregate yields a row even over an empty table, and
// a NULL sum reads as 0, but a plain column query needs a matching row, or QueryRow fails with
// ErrNoRows.
int64_t count(Repo& r, const std::string& sql) { return r.DB->QueryRow(sql).value().Int(0); }

// The derived catalogue without the holder rows (which differ by design:
// the receiver learns that the producer holds its own blobs).
std::string dumpRows(Repo& r) {
  std::string d = Dump(*r.DB);
  // Cuts the dump at the heading of the peer_blobs section. If that heading is not found, find
  // gives npos and the whole dump is kept, so the query text here must stay the same as in Dump.
  return d.substr(0, d.find("SELECT node_id, hash FROM peer_blobs"));
}

std::vector<std::string> holders(Repo& r) {
  std::vector<std::string> out;
  const auto rows = r.DB->Query("SELECT node_id, hash FROM peer_blobs ORDER BY 1, 2").value();
  for (const auto& row : rows)
    out.push_back(row.Text(0) + " " + row.Text(1).substr(0, 4));
  return out;
}

// A library with live and tombstoned files, NULL and text meta, tags and
// their removals, a relation, a piece layer, a blob on disk and a blob held
// by another node.
struct Source {
  std::shared_ptr<Repo> r = newRepo("src");
  Author other{7};
  std::string a = hashOf('a'), gone = hashOf('b'), theirs = hashOf('c');

  // The setup uses EXPECT throughout because gtest's ASSERT macros return from the function and
  // cannot be used in a constructor.
  Source() {
    // The length 7 matches the seven bytes of "content" that putBlob writes for this hash.
    auto body = fileBody(a, "notes.txt", 7);
    body["layer_b64"] = b::Base64Encode(b::AsBytes("LAYER"));
    EXPECT_TRUE(r->AppendOp("file_add", body));
    EXPECT_TRUE(r->AppendOp("file_add", fileBody(gone, "old.txt", 3)));
    // Removal keeps the row and marks it deleted, which is what gives the image a tombstone to
    // carry.
    EXPECT_TRUE(r->AppendOp("file_rm", {{"hash", gone}}));
    // The "empty" key has no value and so is stored as NULL, while tag "y" is removed without
    // having been added. Both are rows that a copy of live data alone would lose.
    EXPECT_TRUE(r->AppendOp("txn", {{"ops",
                                     {{{"type", "meta_set"}, {"body", {{"hash", a}, {"key", "empty"}}}},
                                      {{"type", "meta_set"}, {"body", {{"hash", a}, {"key", "note"}, {"value", "hi"}}}},
                                      {{"type", "tag_add"}, {"body", {{"hash", a}, {"tag", "x"}}}},
                                      {{"type", "tag_rm"}, {"body", {{"hash", a}, {"tag", "y"}}}},
                                      {{"type", "rel_add"},
                                       {"body", {{"from", a}, {"to", gone}, {"rel", "prev-version"}}}}}}}));
    putBlob(*r, a);
    // This op comes from a different author, so the file it adds is recorded as held by that node
    // and not by the library producing the image.
    auto res = r->IngestOps({other.Make(1, 1000, "file_add", json::Write(fileBody(theirs, "theirs.bin", 9)).value())});
    EXPECT_FALSE(res.Err);
    EXPECT_EQ(res.Added, 1);
  }
};

TEST(SnapshotRoundTrip, CarriesTombstonesNullMetaLayersAndHolders) {
  Source src;
  auto img = src.r->Snapshot();
  ASSERT_TRUE(img) << img.error().Message();

  auto dst = newRepo("dst");
  ASSERT_TRUE(dst->NeedsSnapshot());
  auto live = dst->ApplySnapshot(*img);
  ASSERT_TRUE(live) << live.error().Message();
  EXPECT_EQ(*live, 2);  // the tombstone travels but is not counted

  EXPECT_EQ(dumpRows(*dst), dumpRows(*src.r));
  EXPECT_EQ(count(*dst, "SELECT COUNT(*) FROM meta WHERE key = 'empty' AND value IS NULL"), 1);
  EXPECT_EQ(count(*dst, "SELECT deleted FROM files WHERE hash = '" + src.gone + "'"), 1);
  EXPECT_EQ(dst->DB->QueryRow("SELECT layer FROM piece_layers").value().Text(0), "LAYER");
  // The producer holds its own blob; the other node holds the one it added.
  std::vector<std::string> want{src.other.id + " cccc", src.r->Config.NodeID + " aaaa"};
  // Node ids have no order known in advance, while holders() returns rows sorted by id. Sorting
  // the expected strings makes the two lists comparable.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(holders(*dst), want);

  EXPECT_EQ(dst->Vector().value(), src.r->Vector().value());
  EXPECT_FALSE(dst->NeedsSnapshot());
  // The image brought the receiver up to the source's vector, so it has nothing to offer beyond
  // that point.
  EXPECT_TRUE(dst->OpsSince(src.r->Vector().value()).value().empty());

  // Once started, the library refuses every further image.
  auto again = dst->ApplySnapshot(*img);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), kHistory);
  // The rule is about the receiver's history, not the image's origin, so even the library that
  // produced the image refuses it.
  auto onSource = src.r->ApplySnapshot(*img);
  ASSERT_FALSE(onSource);
  EXPECT_EQ(onSource.error().Message(), kHistory);
}

TEST(SnapshotRoundTrip, RebuildStartsFromTheKeptImageAndLaterOpsStillWin) {
  Source src;
  auto dst = newRepo("dst");
  ASSERT_TRUE(dst->ApplySnapshot(src.r->Snapshot().value()));
  const std::string started = Dump(*dst->DB);

  // The receiver got an image and none of the source's ops, so a rebuild can recover these rows
  // only from the kept image. The full dump is compared here, holder rows included.
  ASSERT_TRUE(dst->ReplayOps());
  EXPECT_EQ(Dump(*dst->DB), started);

  // An op written after the image reaches the new member and survives a
  // rebuild, winning over the image's older row.
  ASSERT_TRUE(src.r->AppendOp("meta_set", {{"hash", src.a}, {"key", "note"}, {"value", "bye"}}));
  // Asking with the receiver's vector skips what the image already covers, leaving just the one op
  // appended above.
  auto later = src.r->OpsSince(dst->Vector().value()).value();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(dst->IngestOps(later).Added, 1);
  // The rebuild has to put back the image's "hi" and still end with the ingested "bye".
  ASSERT_TRUE(dst->ReplayOps());
  EXPECT_EQ(dst->DB->QueryRow("SELECT value FROM meta WHERE key = 'note'").value().Text(0), "bye");
  EXPECT_EQ(dumpRows(*dst), dumpRows(*src.r));
}

TEST(SnapshotImage, EmptyLibraryGivesAnEmptyImageThatLeavesTheReceiverEmpty) {
  auto src = newRepo("src");
  auto img = src->Snapshot().value();
  // Empty lists are written as null rather than [], while an empty vector is written as {}.
  EXPECT_EQ(image(img),
            R"({"vector":{},"files":null,"meta":null,"tags":null,"relations":null,"piece_layers":null,"holders":null})");
  auto dst = newRepo("dst");
  EXPECT_EQ(dst->ApplySnapshot(img).value(), 0);
  // An empty image gives the receiver no history, so it still counts as unstarted and accepts
  // another image, unlike the receiver in the round trip test.
  EXPECT_TRUE(dst->NeedsSnapshot());
  EXPECT_TRUE(dst->ApplySnapshot(img));  // still accepted
}

TEST(SnapshotImage, MembersAreWrittenInFieldOrder) {
  repo::Snapshot s;
  // Given with n2 first, but the expected text has n1 first: the keys are written in sorted order.
  s.Vector = {{"n2", 4}, {"n1", 9}};
  // These rows are filled by position, so reordering a struct's fields changes what each value
  // means. Files end with TS then Deleted, whereas the other rows that carry both have Deleted
  // before TS.
  s.Files = {{"h", "name", "mime", "o", 5, 16384, 77, 1}};
  s.Meta = {{"h", "k", "o", std::nullopt, 0, 78}};
  s.Tags = {{"h", "t", "o", 1, 79}};
  s.Relations = {{"f", "t", "prev-version", "o", 0, 80}};
  s.PieceLayers = {{"h", "TEFZRVI="}};
  s.Holders = {{"n1", "h", 81}};
  const std::string text = EncodeSnapshot(s).value();
  EXPECT_EQ(text,
            R"({"vector":{"n1":9,"n2":4},)"
            R"("files":[{"Hash":"h","Name":"name","Mime":"mime","Origin":"o","Length":5,"PieceLength":16384,"TS":77,"Deleted":1}],)"
            R"("meta":[{"Hash":"h","Key":"k","Origin":"o","Value":null,"Deleted":0,"TS":78}],)"
            R"("tags":[{"Hash":"h","Tag":"t","Origin":"o","Deleted":1,"TS":79}],)"
            R"("relations":[{"From":"f","To":"t","Type":"prev-version","Origin":"o","Deleted":0,"TS":80}],)"
            R"("piece_layers":[{"Hash":"h","Layer":"TEFZRVI="}],)"
            R"("holders":[{"NodeID":"n1","Hash":"h","TS":81}]})");
  // Decoding and encoding again must reproduce the text, which catches a member that the decoder
  // drops or misreads.
  EXPECT_EQ(EncodeSnapshot(DecodeSnapshot(text).value()).value(), text);
}

TEST(SnapshotInstall, HoldersAndLayersFromTheImage) {
  auto dst = newRepo("dst");
  const std::string h1 = hashOf('1'), h2 = hashOf('2');
  // Noting a peer's blob does not count as history, since the image below is still accepted.
  ASSERT_TRUE(dst->NotePeerBlob("peer", h1));  // the receiver's own record stays
  const int64_t known = count(*dst, "SELECT ts FROM peer_blobs");
  repo::Snapshot s;
  s.Files = {{h1, "one", "", "peer", 1, 1, 5, 0}, {h2, "two", "", "peer", 1, 1, 6, 0}};
  // A layer that does not decode is left out without failing the image, so one of the two layers
  // is stored.
  s.PieceLayers = {{h1, "not base64!"}, {h2, b::Base64Encode(b::AsBytes("L2"))}};
  // Three outcomes are covered: a holder already known keeps the receiver's own time, a new one
  // takes the image's time of 2, and a row naming the receiver itself is dropped, because an image
  // cannot say which blobs are on this node's disk.
  s.Holders = {{"peer", h1, 1}, {"peer", h2, 2}, {dst->Config.NodeID, h2, 3}};
  ASSERT_EQ(dst->ApplySnapshot(gz(EncodeSnapshot(s).value())).value(), 2);
  EXPECT_EQ(count(*dst, "SELECT COUNT(*) FROM piece_layers"), 1);
  EXPECT_EQ(count(*dst, "SELECT COUNT(*) FROM peer_blobs WHERE node_id = '" + dst->Config.NodeID + "'"), 0);
  EXPECT_EQ(count(*dst, "SELECT ts FROM peer_blobs WHERE hash = '" + h1 + "'"), known);
  EXPECT_EQ(count(*dst, "SELECT ts FROM peer_blobs WHERE hash = '" + h2 + "'"), 2);
}

TEST(SnapshotInstall, DamagedImagesChangeNothing) {
  auto dst = newRepo("dst");
  repo::Snapshot s;
  s.Vector = {{"n1", 3}};
  s.Files = {{hashOf('1'), "one", "", "n1", 1, 1, 5, 0}};
  const b::Bytes good = gz(EncodeSnapshot(s).value());
  b::Bytes cut(good.begin(), good.begin() + good.size() / 2);
  b::Bytes trailing = good;
  trailing.push_back('x');
  trailing.push_back('y');

  // The first four inputs fail while unpacking. The other six are valid gzip, so they get as far
  // as the JSON and type checks.
  const std::pair<const char*, b::Bytes> cases[] = {
      {"not gzip", b::Bytes{'h', 'e', 'l', 'l', 'o'}},
      {"empty", {}},
      {"cut short", cut},
      {"trailing bytes", trailing},
      {"not json", gz("{\"vector\":")},
      {"not an object", gz("[1,2]")},
      {"mistyped vector", gz(R"({"vector":{"n1":"3"}})")},
      {"fractional integer", gz(R"({"files":[{"Hash":"h","Length":1.5}]})")},
      {"mistyped meta value", gz(R"({"meta":[{"Hash":"h","Key":"k","Value":7}]})")},
      {"list that is no list", gz(R"({"tags":{"Hash":"h"}})")},
  };
  for (const auto& [name, bytes] : cases) {
    // All cases share one receiver, so anything left behind by a refused image would also show in
    // the cases after it and in the good image at the end.
    auto res = dst->ApplySnapshot(bytes);
    ASSERT_FALSE(res) << name;
    EXPECT_TRUE(res.error().Message().starts_with("snapshot: ")) << name << ": " << res.error().Message();
    EXPECT_TRUE(dst->NeedsSnapshot()) << name;
    EXPECT_EQ(count(*dst, "SELECT COUNT(*) FROM files"), 0) << name;
    EXPECT_EQ(count(*dst, "SELECT COUNT(*) FROM snapshot"), 0) << name;
  }
  EXPECT_EQ(dst->ApplySnapshot(good).value(), 1);
}

TEST(SnapshotInstall, CatalogueFailureRollsBackToAnEmptyLibrary) {
  auto dst = newRepo("dst");
  // Makes the catalogue write fail partway: the trigger aborts the insert into vector_floor. The
  // image therefore needs a vector entry, or there would be no such insert to refuse.
  ASSERT_TRUE(dst->DB->Exec("CREATE TRIGGER refuse BEFORE INSERT ON vector_floor BEGIN SELECT RAISE(ABORT, 'no'); END"));
  repo::Snapshot s;
  s.Vector = {{"n1", 3}};
  s.Files = {{hashOf('1'), "one", "", "n1", 1, 1, 5, 0}};
  auto res = dst->ApplySnapshot(gz(EncodeSnapshot(s).value()));
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Message().find("no"), std::string::npos);
  EXPECT_TRUE(dst->NeedsSnapshot());
  EXPECT_EQ(count(*dst, "SELECT COUNT(*) FROM files"), 0);
  // The write lock was released: the store still writes.
  EXPECT_TRUE(dst->AppendOp("tag_add", {{"hash", hashOf('1')}, {"tag", "t"}}));
}

TEST(SnapshotShape, CountsLiveFilesBytesOpsAndTables) {
  auto r = newRepo("src");
  auto sh = r->Shape().value();
  EXPECT_EQ(std::vector<int64_t>({sh.Files, sh.Bytes, sh.Ops, sh.CatalogBytes, sh.Tables, sh.Collections}),
            std::vector<int64_t>(6, 0));

  ASSERT_TRUE(r->AppendOp("file_add", fileBody(hashOf('1'), "a.txt", 10)));
  // The endings .table and .collection are what Shape counts as tables and collections.
  ASSERT_TRUE(r->AppendOp("file_add", fileBody(hashOf('2'), "sales.table", 20)));
  ASSERT_TRUE(r->AppendOp("file_add", fileBody(hashOf('3'), "docs.collection", 30)));
  ASSERT_TRUE(r->AppendOp("file_add", fileBody(hashOf('4'), "old.table", 40)));
  ASSERT_TRUE(r->AppendOp("file_rm", {{"hash", hashOf('4')}}));
  sh = r->Shape().value();
  EXPECT_EQ(sh.Files, 3);
  // Only live files add up: 10 + 20 + 30 = 60, without the 40 bytes of the removed one.
  EXPECT_EQ(sh.Bytes, 60);
  // Ops count history rather than live rows: four additions and one removal make 5.
  EXPECT_EQ(sh.Ops, 5);
  EXPECT_EQ(sh.CatalogBytes, count(*r, "SELECT SUM(LENGTH(body)) FROM ops"));
  EXPECT_GT(sh.CatalogBytes, 0);
  // Two names end in .table, but old.table was removed, so 1 remains.
  EXPECT_EQ(sh.Tables, 1);
  EXPECT_EQ(sh.Collections, 1);
}

TEST(SnapshotGzip, DecompressionIsBounded) {
  const std::string data(100 * 1024, 'z');
  const b::Bytes packed = gz(data);
  EXPECT_LT(packed.size(), 1024u);
  // The limit is inclusive: 102400 bytes fit a limit of 102400, and one byte less is refused.
  EXPECT_EQ(Gunzip(packed, data.size()).value(), data);
  auto over = Gunzip(packed, data.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().Message().find("exceeds"), std::string::npos) << over.error().Message();

  // Members in a row read as one text.
  b::Bytes two = gz("ab");
  const b::Bytes second = gz("cd");
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_EQ(Gunzip(two, 4).value(), "abcd");
  // The limit covers the joined output. Each member unpacks to 2 bytes and would fit within 3
  // alone, but together they make 4.
  EXPECT_FALSE(Gunzip(two, 3));
}

}  // namespace
}  // namespace quorl::repo
