// The full-text index and search over real catalogues: ranking, prefixes and
// user text full of FTS5 syntax, the content cap and control characters,
// which files give content, tombstones, late blobs, the tag and version
// filters, and concurrent refreshes of one file.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "engine/json/json.h"
#include "engine/repo/internal.h"
#include "engine/repo/repo.h"
#include "engine/repo/repo_test_util.h"

namespace quorl::repo {
namespace {

namespace b = quorl::base;
using namespace testing;

std::shared_ptr<Repo> newStore() { return Repo::Init(TempDir(), "lib", "node").value(); }

std::string hashOf(const std::string& head) { return head + std::string(64 - head.size(), '0'); }

// A source file holding `content`.
std::string sourceFile(const std::string& content) {
  std::string path = TempDir("src") + "/data";
  EXPECT_TRUE(b::WriteFileAtomic(path, content));
  return path;
}

std::string add(Repo& r, const std::string& name, const std::string& content, AddOpts opts = {}) {
  opts.Name = name;
  auto res = r.AddFileFull(sourceFile(content), opts);
  EXPECT_TRUE(res) << res.error().Message();
  return res ? res->Hash : std::string();
}

std::vector<std::string> names(const std::vector<FileRec>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.Name);
  return out;
}

std::vector<std::string> found(Repo& r, std::string_view query) {
  auto got = r.Search(query, "", true, 0);
  EXPECT_TRUE(got) << query << ": " << got.error().Message();
  auto out = got ? names(*got) : std::vector<std::string>();
  std::sort(out.begin(), out.end());
  return out;
}

int64_t ftsRows(Repo& r, const std::string& hash) {
  return r.DB->QueryRow("SELECT COUNT(*) FROM fts WHERE hash = ?", {hash})->Int(0);
}

// ------------------------------------------------------------ ranking

TEST(FtsSearch, RanksByBm25OverALargerCorpus) {
  auto r = newStore();
  const char* vocab[] = {"river", "stone", "cloud", "lamp", "paper", "orbit", "maple", "harbor", "violet", "copper"};
  for (int i = 0; i < 60; ++i) {
    std::string text = b::Sprintf("common id%d", i);
    for (int w = 0; w < 18; ++w) text += std::string(" ") + vocab[(i * 7 + w * 3) % 10];
    add(*r, b::Sprintf("filler-%02d.txt", i), text);
  }
  // Three documents of equal length that differ only in how often the word
  // occurs.
  auto doc = [](int times) {
    std::string text = "common";
    for (int w = 0; w < 19; ++w) text += w < times ? " zebra" : " river";
    return text;
  };
  add(*r, "once.txt", doc(1));
  add(*r, "thrice.txt", doc(3));
  add(*r, "nine.txt", doc(9));

  auto got = r->Search("zebra", "", false, 10);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(names(*got), (std::vector<std::string>{"nine.txt", "thrice.txt", "once.txt"}));
  got = r->Search("zeb", "", false, 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(names(*got), (std::vector<std::string>{"nine.txt", "thrice.txt"}));

  // A limit of 0 means 50.
  got = r->Search("common", "", false, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 50u);
  for (const char* blank : {"", "   \t\n"}) {
    got = r->Search(blank, "", false, 5);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
  }
}

// ------------------------------------------------------------ words, prefixes and syntax

TEST(FtsSearch, WordsPrefixesAndUserSyntax) {
  auto r = newStore();
  add(*r, "fruit.txt", "red apple and green pear");
  add(*r, "colors.txt", "red blue green");
  add(*r, "quote.txt", "he said \"hello\" to bob's cat");
  add(*r, "ops.txt", "NEAR AND OR NOT words");

  using V = std::vector<std::string>;
  struct Case {
    std::string query;
    V want;
  };
  const Case cases[] = {
      {"app", {"fruit.txt"}},  // the last word is a prefix
      {"apple pe", {"fruit.txt"}},
      {"app pear", {}},  // earlier words match whole words only
      {"red", {"colors.txt", "fruit.txt"}},
      {"  RED   apple ", {"fruit.txt"}},
      {"\"red apple\"", {"fruit.txt"}},  // the user's quotes are characters, never syntax
      {"\"hello\"", {"quote.txt"}},
      {"bob's", {"quote.txt"}},
      {"apple*", {"fruit.txt"}},
      {"apple OR blue", {}},  // no operators: every word must match
      {"NOT apple", {}},
      {"red NOT", {}},
      {"and", {"fruit.txt", "ops.txt"}},
      {"NEAR(red green)", {}},
      {"name:fruit", {}},  // no column filters
      {"content:red", {}},
      {"{name}:red", {}},
      {"^red", {"colors.txt", "fruit.txt"}},
      {"(red", {"colors.txt", "fruit.txt"}},
      {"-red +green", {"colors.txt", "fruit.txt"}},
      {"red \"", {"colors.txt", "fruit.txt"}},
      {"\"", {}},
      {"*", {}},
      {"'; DROP TABLE files; --", {}},
      {std::string("red\0x", 5), {}},
      {std::string("apple\0", 6), {"fruit.txt"}},
      {std::string("gre\0", 4), {"colors.txt", "fruit.txt"}},
      {"txt", {"colors.txt", "fruit.txt", "ops.txt", "quote.txt"}},  // names are indexed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(found(*r, c.query), c.want);
  }
  auto files = r->ListFiles(true);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 4u);
}

TEST(FtsSearch, TagAndVersionFilters) {
  auto r = newStore();
  add(*r, "a.txt", "mango tagged", {.Tags = {"work"}});
  add(*r, "b.txt", "mango untagged", {.Tags = {"workshop"}});
  const std::string v1 = add(*r, "doc.txt", "kiwi first");
  const std::string v2 = add(*r, "doc.txt", "kiwi second", {.Update = v1});

  auto got = r->Search("mango", "work", false, 10);
  ASSERT_TRUE(got);
  EXPECT_EQ(names(*got), (std::vector<std::string>{"a.txt"}));
  got = r->Search("kiwi", "", false, 10);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Hash, v2);
  got = r->Search("kiwi", "", true, 10);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);
}

// ------------------------------------------------------------ what an entry holds

TEST(FtsIndex, NameTagsAndFlattenedMeta) {
  auto r = newStore();
  const std::string h = add(*r, "Quarterly-Report.txt", "body",
                            {.Tags = {"urgent", "finance"}, .Meta = {{"status", "pending"}, {"doc", R"({"rev":7})"}}});
  auto row = r->DB->QueryRow("SELECT name, tags, meta FROM fts WHERE hash = ?", {h});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "Quarterly-Report.txt");
  std::string tags = row->Text(1);
  EXPECT_TRUE(tags == "urgent finance" || tags == "finance urgent") << tags;
  std::string meta = row->Text(2);
  EXPECT_TRUE(meta == "status pending doc.rev 7" || meta == "doc.rev 7 status pending") << meta;
  EXPECT_EQ(found(*r, "status pend"), (std::vector<std::string>{"Quarterly-Report.txt"}));
  EXPECT_EQ(found(*r, "quarterly urgent rev"), (std::vector<std::string>{"Quarterly-Report.txt"}));

  ASSERT_TRUE(r->AppendOp("tag_rm", json::Value{{"hash", h}, {"tag", "urgent"}}));
  EXPECT_TRUE(found(*r, "urgent").empty());
  ASSERT_TRUE(r->RenameFile(h, "annual.txt"));
  EXPECT_EQ(found(*r, "annual"), (std::vector<std::string>{"annual.txt"}));
  EXPECT_TRUE(found(*r, "quarterly").empty());
  EXPECT_EQ(ftsRows(*r, h), 1);
}

TEST(FtsIndex, ContentCapAndControlCharacters) {
  auto r = newStore();
  // 1 MiB of text: a word ending just inside the first 256 KiB, one starting
  // right at the cap and one far beyond it.
  std::string big(1 << 20, ' ');
  auto put = [&](size_t at, std::string_view word) { big.replace(at, word.size(), word); };
  put(0, "firstword");
  put(kFtsContentCap - 10, "insidecap");  // its last letter is byte cap - 2
  put(kFtsContentCap, "beyondcap");
  put(700000, "farword");
  const std::string h = add(*r, "big.txt", big);
  EXPECT_EQ(r->DB->QueryRow("SELECT length(content) FROM fts WHERE hash = ?", {h})->Int(0), kFtsContentCap);
  EXPECT_EQ(found(*r, "firstword"), (std::vector<std::string>{"big.txt"}));
  EXPECT_EQ(found(*r, "insidecap"), (std::vector<std::string>{"big.txt"}));
  EXPECT_TRUE(found(*r, "beyondcap").empty());
  EXPECT_TRUE(found(*r, "farword").empty());

  const std::string c = add(*r, "ctrl.txt", std::string("alpha\r\nbeta\x01\x02\x1f" "gamma\tdelta\x7f\0end", 30));
  EXPECT_EQ(r->DB->QueryRow("SELECT content FROM fts WHERE hash = ?", {c})->Text(0),
            std::string("alpha \nbeta gamma\tdelta\x7f end"));
  EXPECT_EQ(found(*r, "beta gamma"), (std::vector<std::string>{"ctrl.txt"}));
}

TEST(FtsIndex, OnlyTextFilesGiveContent) {
  auto r = newStore();
  // Each body differs a little, so that each file is its own blob.
  const std::string body = "hiddenword visible";
  add(*r, "manual.pdf", body + " 1", {.Tags = {"docs"}, .Meta = {{"kind", "handbook"}}});
  add(*r, "page.html", body + " 2");
  add(*r, "data.json", body + " 3");
  add(*r, "pic.svg", body + " 4");
  add(*r, "notes.md", body + " 5");
  add(*r, "blob.bin", body + " 6");
  // An engine table file keeps its name, tags and meta in the index but
  // never its content, whatever its type says.
  const std::string table = hashOf("7ab1e");
  ASSERT_TRUE(r->ImportBlob(table, sourceFile(body)));
  ASSERT_TRUE(r->AppendOp("file_add", json::Value{{"hash", table},
                                                 {"name", "orders.table"},
                                                 {"length", int64_t(body.size())},
                                                 {"mime", "application/json"}}));

  EXPECT_EQ(found(*r, "hiddenword"),
            (std::vector<std::string>{"data.json", "notes.md", "page.html", "pic.svg"}));
  EXPECT_EQ(found(*r, "manual docs handbook"), (std::vector<std::string>{"manual.pdf"}));
  EXPECT_EQ(found(*r, "orders"), (std::vector<std::string>{"orders.table"}));
}

// ------------------------------------------------------------ lifecycle of an entry

TEST(FtsIndex, TombstonedFilesLeaveTheIndex) {
  auto r = newStore();
  const std::string keep = add(*r, "keep.txt", "shared word one");
  const std::string gone = add(*r, "gone.txt", "shared word two");
  EXPECT_EQ(found(*r, "shared"), (std::vector<std::string>{"gone.txt", "keep.txt"}));
  ASSERT_TRUE(r->TombstoneFiles({gone}));
  EXPECT_EQ(found(*r, "shared"), (std::vector<std::string>{"keep.txt"}));
  EXPECT_EQ(ftsRows(*r, gone), 0);
  EXPECT_FALSE(r->DB->QueryRow("SELECT 1 FROM fts_map WHERE hash = ?", {gone}));
  // Refreshing a removed file keeps it out; a replay rebuilds the same index.
  ASSERT_TRUE(r->RefreshFts(gone));
  EXPECT_EQ(ftsRows(*r, gone), 0);
  ASSERT_TRUE(r->ReplayOps());
  EXPECT_EQ(found(*r, "shared"), (std::vector<std::string>{"keep.txt"}));
  EXPECT_EQ(ftsRows(*r, keep), 1);
}

// A file's content arriving after its record: a text file's words become
// findable; any other file's entry does not read its content, so it stays
// as it was and the arrival writes no commit (a synced one, on the path of
// every record a peer sends).
TEST(FtsIndex, ContentArrivingAfterTheRecord) {
  struct Case {
    const char* name;
    const char* file;
    const char* mime;
    bool indexed;
  } cases[] = {
      {"text", "late.txt", "text/plain", true},
      {"binary", "late.entry", "application/octet-stream", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = newStore();
    Author other(9);
    const std::string text = "latecomer arrives";
    const std::string h = hashOf("1a7e");
    auto res = r->IngestOps({other.Make(1, 1000, "file_add",
                                        json::Write(json::Value{{"hash", h},
                                                                {"name", c.file},
                                                                {"length", int64_t(text.size())},
                                                                {"mime", c.mime}})
                                            .value())});
    ASSERT_FALSE(res.Err) << res.Err.Message();
    ASSERT_EQ(res.Added, 1);
    EXPECT_EQ(found(*r, "late"), (std::vector<std::string>{c.file}));
    EXPECT_TRUE(found(*r, "latecomer").empty());  // no blob here yet

    std::string download = TempDir("dl") + "/late.part";
    ASSERT_TRUE(b::WriteFileAtomic(download, text));
    const uint64_t before = CatalogueCommits();
    ASSERT_TRUE(r->AdoptBlob(h, download));
    EXPECT_EQ(CatalogueCommits() > before, c.indexed);
    EXPECT_EQ(found(*r, "latecomer"), c.indexed ? std::vector<std::string>{c.file} : std::vector<std::string>{});
    EXPECT_EQ(found(*r, "late"), (std::vector<std::string>{c.file}));
    EXPECT_EQ(ftsRows(*r, h), 1);
  }
}

// An ingest of many files at once indexes the content of exactly the blobs
// held here, as refreshing each file on its own does: files whose blob is
// held, files whose blob is missing from a folder that holds others, and
// files whose folder is missing altogether.
TEST(FtsIndex, AnIngestOfManyFilesIndexesTheBlobsHeldHere) {
  auto r = newStore();
  std::vector<std::string> held;
  for (int i = 0; i < 4; ++i) held.push_back(add(*r, b::Sprintf("own-%d.txt", i), b::Sprintf("heldword%d here", i)));
  auto withFolder = [&](const std::string& folder, int i) { return folder + b::Sprintf("%062x", i + 1); };
  std::string absentFolder = "00";
  for (int f = 0; f < 256; ++f) {
    absentFolder = b::Sprintf("%02x", f);
    if (std::none_of(held.begin(), held.end(), [&](const std::string& h) { return h.starts_with(absentFolder); }))
      break;
  }
  std::vector<std::string> hashes = held;
  for (int i = 0; i < 8; ++i) hashes.push_back(withFolder(held[0].substr(0, 2), i));  // folder there, blob not
  for (int i = 0; i < 8; ++i) hashes.push_back(withFolder(absentFolder, i));
  ASSERT_GE(hashes.size(), 16u);  // the many-files path

  Author other(7);
  std::vector<ops::Op> list;
  for (size_t i = 0; i < hashes.size(); ++i)
    list.push_back(other.Make(int64_t(i) + 1, b::NowMillis() + 1000000, "file_add",
                              json::Write(json::Value{{"hash", hashes[i]},
                                                      {"name", b::Sprintf("theirs-%d.txt", int(i))},
                                                      {"length", int64_t(14)},
                                                      {"mime", "text/plain"}})
                                  .value()));
  auto res = r->IngestOps(list);
  ASSERT_FALSE(res.Err) << res.Err.Message();
  ASSERT_EQ(res.Added, int64_t(list.size()));

  auto contents = [&] {
    std::vector<std::string> out;
    for (const auto& h : hashes) {
      auto row = r->DB->QueryRow("SELECT content FROM fts WHERE hash = ?", {h});
      out.push_back(row ? row->Text(0) : "(no entry)");
    }
    return out;
  };
  const auto batched = contents();
  for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(batched[i], b::Sprintf("heldword%d here", int(i)));
  EXPECT_EQ(found(*r, "heldword2"), (std::vector<std::string>{"theirs-2.txt"}));
  for (const auto& h : hashes) ASSERT_TRUE(r->RefreshFts(h));
  EXPECT_EQ(contents(), batched);
}

// An ingest reads many files' rows in one statement: each file still gets
// the entry a refresh of that file alone builds (its own tags and meta, in
// key order, whatever order they came in), across full and short runs of
// files, and a removed file none.
TEST(FtsIndex, AnIngestOfManyFilesGivesEachTheEntryARefreshOfItAloneGives) {
  auto r = newStore();
  Author other(8);
  std::vector<ops::Op> list;
  std::vector<std::string> hashes;
  int64_t seq = 0;
  auto op = [&](const std::string& type, const json::Value& body) {
    ++seq;
    list.push_back(other.Make(seq, 1000 + seq, type, json::Write(body).value()));
  };
  for (int i = 0; i < 70; ++i) {
    const std::string h = hashOf(b::Sprintf("%04x", i * 977 % 65536));
    hashes.push_back(h);
    op("file_add", {{"hash", h}, {"name", b::Sprintf("file-%d.txt", i)}, {"length", 5}, {"mime", "text/plain"}});
    op("tag_add", {{"hash", h}, {"tag", b::Sprintf("zeta%d", i)}});
    op("tag_add", {{"hash", h}, {"tag", b::Sprintf("alpha%d", i % 3)}});
    if (i % 4 == 0) op("meta_set", {{"hash", h}, {"key", "owner"}, {"value", b::Sprintf("n%d", i)}});
    if (i % 5 == 0) op("meta_set", {{"hash", h}, {"key", "a"}, {"value", i}});
    if (i % 7 == 0) op("file_rm", {{"hash", h}});
  }
  auto res = r->IngestOps(list);
  ASSERT_FALSE(res.Err) << res.Err.Message();
  ASSERT_EQ(res.Added, int64_t(list.size()));

  auto entries = [&] {
    std::vector<std::string> out;
    for (const auto& h : hashes) {
      auto row = r->DB->QueryRow("SELECT name, tags, meta FROM fts WHERE hash = ?", {h});
      out.push_back(row ? row->Text(0) + " | " + row->Text(1) + " | " + row->Text(2) : "(no entry)");
    }
    return out;
  };
  const auto ingested = entries();
  EXPECT_EQ(ingested[1], "file-1.txt | alpha1 zeta1 | ");
  EXPECT_EQ(ingested[20], "file-20.txt | alpha2 zeta20 | a 20 owner n20");
  EXPECT_EQ(ingested[21], "(no entry)");
  for (const auto& h : hashes) ASSERT_TRUE(r->RefreshFts(h));
  EXPECT_EQ(entries(), ingested);

  // A second ingest that changes every file replaces each entry, leaving
  // one per live file, as refreshing each alone would.
  list.clear();
  for (size_t i = 0; i < hashes.size(); ++i) op("tag_add", {{"hash", hashes[i]}, {"tag", b::Sprintf("again%d", i)}});
  res = r->IngestOps(list);
  ASSERT_FALSE(res.Err) << res.Err.Message();
  ASSERT_EQ(res.Added, int64_t(list.size()));
  const auto again = entries();
  EXPECT_EQ(again[1], "file-1.txt | again1 alpha1 zeta1 | ");
  EXPECT_EQ(again[21], "(no entry)");
  for (const auto& h : hashes) {
    auto n = r->DB->QueryRow("SELECT (SELECT COUNT(*) FROM fts WHERE hash = ?1), "
                             "(SELECT COUNT(*) FROM fts_map m JOIN fts f ON f.rowid = m.fts_rowid WHERE m.hash = ?1 "
                             "AND f.hash = ?1)",
                             {h});
    ASSERT_TRUE(n);
    const int64_t want = again[&h - hashes.data()] == "(no entry)" ? 0 : 1;
    EXPECT_EQ(n->Int(0), want) << h;
    EXPECT_EQ(n->Int(1), want) << h;
  }
  for (const auto& h : hashes) ASSERT_TRUE(r->RefreshFts(h));
  EXPECT_EQ(entries(), again);
}

// ------------------------------------------------------------ concurrency

TEST(FtsIndex, ConcurrentRefreshesLeaveOneEntry) {
  auto r = newStore();
  const std::string h = add(*r, "busy.txt", "contended words", {.Tags = {"start"}});
  const std::string blob = r->BlobPath(h);
  const std::string spare = TempDir("spare");

  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  // Bare-handle refreshes from several tasks at once ...
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i)
        if (!r->RefreshFts(h)) failed = true;
    });
  // ... a blob arriving again (its refresh also runs on the bare handle) ...
  threads.emplace_back([&] {
    auto content = b::ReadFile(blob);
    if (!content) {
      failed = true;
      return;
    }
    for (int i = 0; i < 15; ++i) {
      std::string dl = spare + b::Sprintf("/dl-%d", i);
      if (!b::WriteFileAtomic(dl, *content) || !r->AdoptBlob(h, dl)) failed = true;
    }
  });
  // ... and ops on the file, refreshed inside their own transactions.
  threads.emplace_back([&] {
    for (int i = 0; i < 15; ++i)
      if (!r->AppendOp("tag_add", json::Value{{"hash", h}, {"tag", b::Sprintf("tag%d", i)}})) failed = true;
  });
  for (auto& t : threads) t.join();
  ASSERT_FALSE(failed);

  EXPECT_EQ(ftsRows(*r, h), 1);
  auto mapped = r->DB->QueryRow("SELECT COUNT(*) FROM fts_map m JOIN fts f ON f.rowid = m.fts_rowid WHERE m.hash = ?",
                                {h});
  EXPECT_EQ(mapped->Int(0), 1);
  auto hits = r->Search("contended tag14", "", true, 10);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 1u);
}

}  // namespace
}  // namespace quorl::repo
