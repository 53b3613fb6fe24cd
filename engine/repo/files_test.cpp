// Adding files and the blob directory: import, versions, bad input, adoption
// of downloads and concurrent imports, against real store directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstring>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "engine/base/proc_test_util.h"
#include "engine/base/processors.h"
#include "engine/json/json.h"
#include "engine/repo/internal.h"
#include "engine/repo/repo.h"
#include "engine/repo/repo_test_util.h"

namespace quorl::repo {
namespace {

namespace b = quorl::base;
namespace fs = std::filesystem;
using namespace testing;

std::shared_ptr<Repo> newStore(b::Log log = {}) { return Repo::Init(TempDir(), "lib", "node", std::move(log)).value(); }

// Writes `content` to a fresh file named `name` in its own directory.
std::string writeSource(const std::string& name, std::string_view content) {
  std::string path = TempDir("src") + "/" + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

std::string text1(Dbq& q, const std::string& sql, std::initializer_list<Arg> args = {}) {
  auto r = q.QueryRow(sql, args);
  if (!r) return "<" + r.error().Message() + ">";
  return r->IsNull(0) ? "NULL" : r->Text(0);
}

// Every regular file under the blob directory, relative to it.
std::vector<std::string> blobFiles(const Repo& r) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(r.Root + "/blobs"))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), r.Root + "/blobs").string());
  std::sort(out.begin(), out.end());
  return out;
}

// The sub-op types of the newest local op.
std::vector<std::string> lastTxnTypes(Repo& r) {
  auto ops = r.LocalOpsSince(r.LocalOpsHigh() - 1).value();
  std::vector<std::string> out;
  const json::Value body = json::Parse(ops.at(0).Body).value();
  for (const auto& sub : body["ops"]) out.push_back(sub["type"]);
  return out;
}

TEST(Files, AddStoresTheBlobAndOneTxn) {
  auto r = newStore();
  // One block: the pieces root is the block's SHA-256.
  const std::string abcHash = b::Sha256Hex("abc");
  auto res = r->AddFileFull(writeSource("notes.MD", "abc"), {.Tags = {"b", "a"}, .Meta = {{"z", "1"}, {"k", "v"}}});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Hash, abcHash);
  EXPECT_EQ(res->Name, "notes.MD");
  EXPECT_EQ(res->Prev, "");
  EXPECT_EQ(res->Length, 3);

  EXPECT_EQ(blobFiles(*r), std::vector<std::string>{abcHash.substr(0, 2) + "/" + abcHash.substr(2)});
  EXPECT_EQ(r->BlobPath(abcHash), r->Root + "/blobs/" + abcHash.substr(0, 2) + "/" + abcHash.substr(2));
  EXPECT_EQ(r->PartPath(abcHash), r->BlobPath(abcHash) + ".part");
  EXPECT_EQ(b::AsText(r->ReadBlob(abcHash).value()), "abc");

  auto ops = r->LocalOpsSince(0).value();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Type, "txn");
  EXPECT_EQ(ops[0].Body, R"({"ops":[{"body":{"hash":")" + abcHash +
                             R"(","length":3,"mime":"text/markdown","name":"notes.MD","piece_length":1048576},)"
                             R"("type":"file_add"},)"
                             R"({"body":{"hash":")" + abcHash + R"(","tag":"b"},"type":"tag_add"},)"
                             R"({"body":{"hash":")" + abcHash + R"(","tag":"a"},"type":"tag_add"},)"
                             R"({"body":{"hash":")" + abcHash + R"(","key":"k","value":"v"},"type":"meta_set"},)"
                             R"({"body":{"hash":")" + abcHash + R"(","key":"z","value":"1"},"type":"meta_set"}]})");

  auto rec = r->FileRecord(abcHash).value();
  EXPECT_EQ(rec.Name, "notes.MD");
  EXPECT_EQ(rec.Mime, "text/markdown");
  EXPECT_EQ(rec.Length, 3);
  EXPECT_EQ(rec.PieceLength, 1048576);
  EXPECT_EQ(rec.Ts, ops[0].TS);
  EXPECT_FALSE(rec.Deleted);
  EXPECT_EQ(r->GetTags(abcHash), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->GetMeta(abcHash), (std::map<std::string, std::string>{{"k", "v"}, {"z", "1"}}));
  // One piece: no layer in the op, none stored.
  EXPECT_TRUE(b::Is(r->PieceLayer(abcHash).error(), ErrNoRows));

  // AddFile records the base name and returns the hash alone.
  EXPECT_EQ(r->AddFile(writeSource("plain", "xyz"), {}, {}).value(), b::Sha256Hex("xyz"));
  EXPECT_EQ(r->FileRecord(b::Sha256Hex("xyz"))->Name, "plain");
}

TEST(Files, AFileLongerThanOnePieceCarriesItsLayer) {
  auto r = newStore();
  std::string content(1048576 + 1, 'q');
  auto res = r->AddFileFull(writeSource("big.bin", content), {.Name = "stored.json"}).value();
  EXPECT_EQ(res.Name, "stored.json");
  auto body = json::Parse(r->LocalOpsSince(0).value().at(0).Body).value()["ops"][0]["body"];
  EXPECT_EQ(body["mime"], "application/json");
  auto layer = r->PieceLayer(res.Hash).value();
  ASSERT_EQ(layer.size(), 64u);  // two pieces
  EXPECT_EQ(body["layer_b64"], b::Base64Encode(layer));
  EXPECT_EQ(r->ReadBlob(res.Hash).value().size(), content.size());
  EXPECT_EQ(b::AsText(r->ReadBlobHere(res.Hash).value()), content) << "read whole, past one read's buffer";
}

TEST(Files, AnImportOfManySlicesLeavesEveryThreadWhereItWas) {
  // A file long enough to be hashed on many threads beside the copy, whose
  // thread holds a processor of its own for as long as it copies: neither
  // the caller nor the shared pool may be left pinned or beneath, and the
  // hash must be the one the hashing on every processor finds.
  auto r = newStore();
  std::string content(size_t(20) << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string src = writeSource("slices.bin", content);
  b::ParallelFor(64, 64, [](size_t) {});
  const auto before = b::testing::ThreadPlaces();
  json::Value body;
  auto imported = r->ImportFile(src, "slices.bin", body);
  ASSERT_TRUE(imported) << imported.error().Message();
  b::ParallelFor(64, 64, [](size_t) {});
  EXPECT_EQ(b::testing::ThreadsMoved(before), "");
  json::Value described;
  EXPECT_EQ(imported->Hash, r->DescribeFile(src, "slices.bin", described).value().Hash);
  EXPECT_EQ(body, described);
  std::ifstream placed(r->BlobPath(imported->Hash), std::ios::binary);
  EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(placed)), {}) == content);
}

// `length` bytes that differ from page to page and within each page, so a
// page written at the wrong offset, twice, or not at all shows.
std::string patterned(size_t length) {
  std::string out(length, '\0');
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<char>((i * 2654435761u) >> 11 ^ (i >> 12));
  return out;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(Files, ALongImportIsStoredByteForByteAtEveryLengthAndPlace) {
  // A long file's whole pages are written to the disk from the source's
  // own pages and the rest is copied after them; a short one is copied
  // whole. Around each edge, on the disk and in memory (tmpfs), with the
  // source in the page cache or read from the disk as it is copied, the
  // stored blob is the source, byte for byte.
  const size_t kMiB = size_t(1) << 20;
  struct Case {
    const char* what;
    size_t length;
  };
  const Case cases[] = {
      {"one byte short of the long way", 4 * kMiB - 1},
      {"whole pages only", 4 * kMiB},
      {"one byte after the pages", 4 * kMiB + 1},
      {"a page's worth but one after them", 9 * kMiB + 4095},
  };
  std::vector<std::string> places = {""};
  if (struct stat st {}; ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) places.push_back("/dev/shm");
  for (const auto& place : places)
    for (const bool cold : {false, true})
      for (const auto& c : cases) {
        // Memory has no disk to read a dropped page back from.
        if (cold && !place.empty()) continue;
        SCOPED_TRACE(std::string(c.what) + (place.empty() ? " on the disk" : " in " + place) +
                     (cold ? ", source read from the disk" : ", source in the page cache"));
        std::string dir = (place.empty() ? fs::temp_directory_path().string() : place) + "/quorl-test-long-XXXXXX";
        ASSERT_NE(::mkdtemp(dir.data()), nullptr) << dir;
        struct Gone {
          std::string dir;
          ~Gone() {
            std::error_code ec;
            fs::remove_all(dir, ec);
          }
        } gone{dir};
        auto r = Repo::Init(dir + "/lib", "lib", "node").value();
        const std::string content = patterned(c.length);
        const std::string src = dir + "/source.bin";
        std::ofstream(src, std::ios::binary) << content;
        if (cold) {
          const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
          ASSERT_GE(fd, 0);
          ::fdatasync(fd);
          (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
          ::close(fd);
        }
        auto res = r->AddFileFull(src, {});
        ASSERT_TRUE(res) << res.error().Message();
        json::Value described;
        EXPECT_EQ(res->Hash, r->DescribeFile(src, "source.bin", described).value().Hash);
        EXPECT_EQ(res->Length, int64_t(c.length));
        EXPECT_EQ(blobFiles(*r), std::vector<std::string>{res->Hash.substr(0, 2) + "/" + res->Hash.substr(2)});
        EXPECT_TRUE(readAll(r->BlobPath(res->Hash)) == content) << "the stored blob differs from its source";
        ASSERT_TRUE(r->Close());
      }
}

TEST(Files, AnImportCutOffMidCopyStoresNothing) {
  // The file size limit lets the copy write its first 6 MiB of 12 and then
  // refuses the rest: the add fails, and no blob, copy, record or op is
  // left of it, nor a blob of the first part under the whole file's hash.
  auto r = newStore();
  const std::string content = patterned(size_t(12) << 20);
  const std::string src = writeSource("cut.bin", content);
  json::Value described;
  const std::string hash = r->DescribeFile(src, "cut.bin", described).value().Hash;
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  const auto sigWas = std::signal(SIGXFSZ, SIG_IGN);
  rlimit cut = was;
  cut.rlim_cur = rlim_t(6) << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cut), 0);
  auto res = r->AddFileFull(src, {});
  ::setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, sigWas);
  ASSERT_FALSE(res) << "stored " << res->Hash;
  EXPECT_NE(res.error().Message().find("file too large"), std::string::npos) << res.error().Message();
  EXPECT_EQ(blobFiles(*r), std::vector<std::string>{});
  EXPECT_FALSE(r->HasBlobLocal(hash));
  EXPECT_FALSE(r->FileRecord(hash));
  EXPECT_EQ(r->LocalOpsHigh(), 0);

  // The same file, once nothing cuts it off, is stored whole.
  auto again = r->AddFileFull(src, {});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Hash, hash);
  EXPECT_TRUE(readAll(r->BlobPath(hash)) == content);
}

// The store's syncs, through its seam: the one of `gFailing` (that path,
// or every path it begins when it ends in a dot) answers EIO, and every
// path synced is noted.
std::mutex gSyncMu;
std::string gFailing;
std::vector<std::string> gSynced;

int seamSync(int fd) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  const std::string path = n > 0 ? std::string(buf, size_t(n)) : std::string();
  {
    std::lock_guard lk(gSyncMu);
    gSynced.push_back(path);
    const bool prefix = !gFailing.empty() && gFailing.back() == '.';
    if (!gFailing.empty() && (prefix ? path.starts_with(gFailing) : path == gFailing)) {
      errno = EIO;
      return -1;
    }
  }
  return ::fsync(fd);
}

struct SyncSeam {
  SyncSeam() { detail::syncFD = &seamSync; }
  ~SyncSeam() {
    detail::syncFD = &::fsync;
    std::lock_guard lk(gSyncMu);
    gFailing.clear();
    gSynced.clear();
  }
  static void failing(std::string path) {
    std::lock_guard lk(gSyncMu);
    gFailing = std::move(path);
    gSynced.clear();
  }
  static bool synced(const std::string& path) {
    std::lock_guard lk(gSyncMu);
    return std::find(gSynced.begin(), gSynced.end(), path) != gSynced.end();
  }
};

TEST(Files, ASyncTheDiskFailsLeavesNoOpAndTheAddAgainStoresItWhole) {
  // An add is recorded only once its content and then its name are on the
  // disk. Whichever of the syncs fails (the copy's, the blob folder's, or
  // the blob directory's as the first blob makes its folders), the add
  // fails with it and no op or record is left; a blob whose folder sync
  // failed is whole under its name. The same add again, once the disk
  // syncs, syncs the folder even for a blob already there (and the blob
  // directory, for folders whose names may have been lost), and stores the
  // content byte for byte under one op.
  struct Source {
    const char* what;
    size_t length;
    bool fromMemory;
  };
  const Source sources[] = {
      {"a record saved from memory", 5000, true},
      {"a short file", 5000, false},
      {"a long file, copied beside its hashing", (size_t(6) << 20) + 77, false},
  };
  struct Failure {
    const char* what;
    std::function<std::string(const Repo&, const std::string& hash)> path;
    bool named;  // the blob is left under its name
    bool folders;  // the add again syncs the blob directory too (it makes the folders again)
  };
  const Failure failures[] = {
      {"the copy's sync", [](const Repo& r, const std::string&) { return r.Root + "/blobs/import."; }, false, false},
      {"the blob folder's sync",
       [](const Repo& r, const std::string& hash) { return detail::dirOf(r.BlobPath(hash)); }, true, false},
      {"the blob directory's sync as its folders are made",
       [](const Repo& r, const std::string&) { return r.Root + "/blobs"; }, false, true},
  };
  for (const auto& src : sources)
    for (const auto& failure : failures) {
      SCOPED_TRACE(std::string(src.what) + ", " + failure.what + " failing");
      SyncSeam seam;
      auto r = newStore();
      const std::string content = patterned(src.length);
      const std::string file = writeSource("added.bin", content);
      json::Value described;
      const std::string hash = r->DescribeFile(file, "added.bin", described).value().Hash;
      auto add = [&] {
        return src.fromMemory ? r->AddContentFull(b::AsBytes(content), {.Name = "added.bin"})
                              : r->AddFileFull(file, {});
      };
      // The blob directory is made with the store, the rest as it fills.
      const std::string root = fs::canonical(r->Root).string();
      std::string failingPath = failure.path(*r, hash);
      failingPath = root + failingPath.substr(r->Root.size());
      SyncSeam::failing(failingPath);
      auto res = add();
      ASSERT_FALSE(res) << "recorded " << res->Hash;
      EXPECT_NE(res.error().Message().find("sync"), std::string::npos) << res.error().Message();
      EXPECT_EQ(r->LocalOpsHigh(), 0);
      EXPECT_FALSE(r->FileRecord(hash));
      if (failure.named) {
        EXPECT_EQ(blobFiles(*r), std::vector<std::string>{hash.substr(0, 2) + "/" + hash.substr(2)});
        EXPECT_TRUE(readAll(r->BlobPath(hash)) == content) << "a named blob that is not whole";
      } else {
        EXPECT_EQ(blobFiles(*r), std::vector<std::string>{});
      }

      SyncSeam::failing("");
      auto again = add();
      ASSERT_TRUE(again) << again.error().Message();
      EXPECT_EQ(again->Hash, hash);
      EXPECT_TRUE(SyncSeam::synced(root + detail::dirOf(r->BlobPath(hash)).substr(r->Root.size())))
          << "recorded without syncing the blob's folder";
      if (failure.folders) {
        EXPECT_TRUE(SyncSeam::synced(root + "/blobs")) << "folders left whose names may be lost";
      }
      EXPECT_EQ(blobFiles(*r), std::vector<std::string>{hash.substr(0, 2) + "/" + hash.substr(2)});
      EXPECT_TRUE(readAll(r->BlobPath(hash)) == content) << "the stored blob differs from its source";
      EXPECT_EQ(r->LocalOpsHigh(), 1);
      EXPECT_EQ(r->FileRecord(hash).value().Length, int64_t(src.length));
      ASSERT_TRUE(r->Close());
    }
}

TEST(Files, AFullDiskStopsAnAddWithNoOpAndTheAddAgainStoresItWhole) {
  // The store on a small file system of its own (a tmpfs of 6 MiB, in a
  // mount namespace of one thread, so nothing outside sees it): a 12 MiB
  // add runs out of room mid-copy and leaves no blob, copy, record or op.
  // Given room, the same add stores it byte for byte under one op.
  const std::string content = patterned((size_t(12) << 20) + 4095);
  const std::string src = writeSource("full.bin", content);
  const std::string mnt = TempDir("full");
  std::string skipped, hash;
  std::thread own([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=6m") != 0) {
      skipped = std::string("no mount namespace of our own: ") + std::strerror(errno);
      return;
    }
    struct Unmount {
      std::string at;
      ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mnt};
    auto r = Repo::Init(mnt + "/lib", "lib", "node").value();
    json::Value described;
    hash = r->DescribeFile(src, "full.bin", described).value().Hash;
    auto res = r->AddFileFull(src, {});
    ASSERT_FALSE(res) << "stored " << res->Hash;
    EXPECT_NE(res.error().Message().find("no space left on device"), std::string::npos) << res.error().Message();
    EXPECT_EQ(blobFiles(*r), std::vector<std::string>{});
    EXPECT_FALSE(r->FileRecord(hash));
    EXPECT_EQ(r->LocalOpsHigh(), 0);

    ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0) << std::strerror(errno);
    auto again = r->AddFileFull(src, {});
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->Hash, hash);
    EXPECT_EQ(blobFiles(*r), std::vector<std::string>{hash.substr(0, 2) + "/" + hash.substr(2)});
    EXPECT_TRUE(readAll(r->BlobPath(hash)) == content) << "the stored blob differs from its source";
    EXPECT_EQ(r->LocalOpsHigh(), 1);
    ASSERT_TRUE(r->Close());
  });
  own.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(Files, UpdateChainHeadsAndReferences) {
  auto r = newStore();
  auto v1 = r->AddFileFull(writeSource("entry", "version one"),
                           {.Tags = {"vault"}, .Meta = {{"owner", "ann"}, {"kind", "login"}}})
                .value();
  // The update names the replaced version by its name; its own meta value
  // for "owner" loses to the copied one (same stamp, same node, later in the txn).
  auto v2 =
      r->AddFileFull(writeSource("entry", "version two"), {.Update = "entry", .Tags = {"fresh"}, .Meta = {{"owner", "bob"}}})
          .value();
  EXPECT_EQ(v2.Prev, v1.Hash);
  EXPECT_EQ(lastTxnTypes(*r),
            (std::vector<std::string>{"file_add", "rel_add", "tag_add", "meta_set", "meta_set", "tag_add", "meta_set"}));
  EXPECT_EQ(r->GetTags(v2.Hash), (std::vector<std::string>{"fresh", "vault"}));
  EXPECT_EQ(r->GetMeta(v2.Hash), (std::map<std::string, std::string>{{"kind", "login"}, {"owner", "ann"}}));

  // A third version named by a hash prefix of the second.
  ASSERT_NE(v1.Hash.substr(0, 8), v2.Hash.substr(0, 8));
  auto v3 = r->AddFileFull(writeSource("entry", "version three"), {.Update = v2.Hash.substr(0, 8)}).value();
  EXPECT_EQ(v3.Prev, v2.Hash);

  EXPECT_FALSE(r->IsHead(v1.Hash));
  EXPECT_FALSE(r->IsHead(v2.Hash));
  EXPECT_TRUE(r->IsHead(v3.Hash));
  auto heads = r->ListFiles(false).value();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].Hash, v3.Hash);
  auto all = r->ListFiles(true).value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Hash, v3.Hash);
  EXPECT_EQ(all[2].Hash, v1.Hash);

  EXPECT_EQ(r->ResolveRef("entry").value(), v3.Hash);
  EXPECT_EQ(r->ResolveRef(v1.Hash).value(), v1.Hash);
  EXPECT_EQ(r->ResolveRef(v1.Hash.substr(0, 6)).value(), v1.Hash);

  // The head is removed while its link stays live: the name falls back to
  // the newest live version.
  ASSERT_TRUE(r->TombstoneFiles({v3.Hash}));
  EXPECT_EQ(r->ResolveRef("entry").value(), v2.Hash);
  EXPECT_EQ(r->ResolveRef(v3.Hash).value(), v3.Hash);  // a full hash finds tombstones too
  // With the link removed as well, v2 is a head again.
  ASSERT_TRUE(r->AppendOp("rel_rm", json::Value{{"from", v3.Hash}, {"to", v2.Hash}, {"rel", "prev-version"}}));
  EXPECT_TRUE(r->IsHead(v2.Hash));
  EXPECT_EQ(r->ResolveRef("entry").value(), v2.Hash);
  EXPECT_EQ(r->ListFiles(false).value().at(0).Hash, v2.Hash);
}

TEST(Files, SameContentAgainCopiesNothingAndRewritesTheRecord) {
  auto r = newStore();
  auto first = r->AddFileFull(writeSource("a.txt", "same"), {}).value();
  struct stat before;
  ASSERT_EQ(::stat(r->BlobPath(first.Hash).c_str(), &before), 0);
  ASSERT_TRUE(r->TombstoneFiles({first.Hash}));

  // Updating a file with its own content links nothing and copies nothing.
  auto again = r->AddFileFull(writeSource("b.csv", "same"), {.Update = first.Hash}).value();
  EXPECT_EQ(again.Hash, first.Hash);
  EXPECT_EQ(again.Prev, first.Hash);
  EXPECT_EQ(lastTxnTypes(*r), std::vector<std::string>{"file_add"});
  struct stat after;
  ASSERT_EQ(::stat(r->BlobPath(first.Hash).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  auto rec = r->FileRecord(first.Hash).value();
  EXPECT_EQ(rec.Name, "b.csv");
  EXPECT_EQ(rec.Mime, "text/csv");
  EXPECT_FALSE(rec.Deleted);
  EXPECT_EQ(r->LocalOpsHigh(), 3);
}

TEST(Files, BadInputIsRefusedWithClearErrors) {
  auto r = newStore();
  auto kept = r->AddFileFull(writeSource("kept", "kept"), {}).value();
  const std::string emptySrc = writeSource("empty", "");
  const std::string dirSrc = TempDir("dir");
  const std::string absent(64, 'e');
  struct Case {
    std::string what, src;
    AddOpts opts;
    std::string want;  // whole message, or a part of it when `part`
    bool part = false;
  };
  const Case cases[] = {
      {"empty file", emptySrc, {}, "refusing to add an empty file"},
      {"missing source", dirSrc + "/nothing", {}, dirSrc + "/nothing", true},
      {"directory", dirSrc, {}, dirSrc, true},
      {"unknown name", writeSource("x", "x"), {.Update = "no such \"entry\""},
       R"(update ref: no file matching "no such \"entry\"")"},
      {"unknown hash", writeSource("x", "x"), {.Update = absent}, "update ref: no file with hash " + absent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = r->AddFileFull(c.src, c.opts);
    ASSERT_FALSE(res);
    if (c.part)
      EXPECT_NE(res.error().Message().find(c.want), std::string::npos) << res.error().Message();
    else
      EXPECT_EQ(res.error().Message(), c.want);
  }
  EXPECT_EQ(r->LocalOpsHigh(), 1);
  EXPECT_EQ(blobFiles(*r).size(), 1u);

  // A blob that nobody holds.
  auto missing = r->ReadBlob(absent);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "blob is not held locally and no blob tier has it: eeeeeeeeee");
  EXPECT_TRUE(b::Is(missing.error(), ErrNoBlob));
  EXPECT_TRUE(b::Is(r->ReadBlobHere(absent).error(), ErrNoBlob));
  EXPECT_EQ(r->FileRecord(absent).error().Message(), "unknown file " + absent);

  // Texts that are not blob hashes never become paths.
  const std::string download = writeSource("download", "kept");
  const std::string badHashes[] = {
      "",
      "ab",
      kept.Hash.substr(1),
      kept.Hash + "0",
      "../../../../../../../../../../../../../../../../../../../../../../../../../../../../../../etc",
      "ab/" + kept.Hash.substr(3),
      std::string("ab\0", 3) + kept.Hash.substr(3),
      "AB" + kept.Hash.substr(2),
      "zz" + kept.Hash.substr(2),
  };
  for (const auto& h : badHashes) {
    SCOPED_TRACE(b::Quote(h));
    EXPECT_EQ(r->BlobPath(h), "");
    EXPECT_EQ(r->PartPath(h), "");
    EXPECT_EQ(r->BlobPathEnsured(h), "");
    EXPECT_FALSE(r->HasBlobLocal(h));
    EXPECT_FALSE(r->HasBlob(h));
    auto imp = r->ImportBlob(h, download);
    ASSERT_FALSE(imp);
    EXPECT_TRUE(b::Is(imp.error(), ErrBadBlobHash));
    EXPECT_EQ(imp.error().Message(), "not a blob hash: " + b::Quote(h) + " is not 64 lower-case hexadecimal digits");
    EXPECT_TRUE(b::Is(r->AdoptBlob(h, download).error(), ErrBadBlobHash));
    EXPECT_TRUE(b::Is(r->ReadBlob(h).error(), ErrBadBlobHash));
    EXPECT_TRUE(b::Is(r->ReadBlobHere(h).error(), ErrBadBlobHash));
  }
  EXPECT_TRUE(fs::exists(download));
  EXPECT_EQ(blobFiles(*r).size(), 1u);
}

TEST(Files, FailedImportsLeaveNothingBehind) {
  auto r = newStore();
  const std::string src = writeSource("f", "content");
  const std::string hash = b::Sha256Hex("content");

  // An admission test refuses: nothing is written, nothing appended.
  BlobAdmission = [&](const std::string& root, int64_t size) -> b::Status {
    EXPECT_EQ(root, r->Root);
    return b::Failf("store full (%d bytes offered)", size);
  };
  auto res = r->AddFileFull(src, {});
  BlobAdmission = nullptr;
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "store full (7 bytes offered)");

  // The blob's directory cannot be made: the error comes back, no copy stays.
  std::ofstream(r->Root + "/blobs/" + hash.substr(0, 2)) << "in the way";
  auto blocked = r->AddFileFull(src, {});
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().Message().find("mkdir"), std::string::npos) << blocked.error().Message();
  EXPECT_EQ(blobFiles(*r), std::vector<std::string>{hash.substr(0, 2)});
  EXPECT_EQ(r->LocalOpsHigh(), 0);
}

TEST(Files, EightConcurrentImportsOfTheSameContentLeaveOneBlob) {
  auto r = newStore();
  const std::string content(300000, 'c');
  std::vector<std::string> sources;
  for (int i = 0; i < 8; ++i) sources.push_back(writeSource("copy" + std::to_string(i), content));
  std::barrier start(8);
  std::vector<b::Result<AddResult>> results(8);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = r->AddFileFull(sources[i], {});
      });
  }
  for (const auto& res : results) {
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Hash, results[0]->Hash);
  }
  EXPECT_EQ(blobFiles(*r), std::vector<std::string>{results[0]->Hash.substr(0, 2) + "/" + results[0]->Hash.substr(2)});
  EXPECT_EQ(b::AsText(r->ReadBlob(results[0]->Hash).value()), content);
  EXPECT_EQ(r->LocalOpsHigh(), 8);
}

TEST(Blobs, AdoptionMovesTheDownloadInAndClearsItsPieces) {
  auto r = newStore();
  const std::string hash = b::Sha256Hex("fetched");
  ASSERT_TRUE(r->DB->Exec("INSERT INTO partial_pieces (hash, idx) VALUES (?, 0), (?, 1), ('other', 0)", {hash, hash}));
  ASSERT_TRUE(fs::create_directories(fs::path(r->PartPath(hash)).parent_path()));
  std::ofstream(r->PartPath(hash)) << "fetched";
  ASSERT_TRUE(r->AdoptBlob(hash, r->PartPath(hash)));
  EXPECT_FALSE(fs::exists(r->PartPath(hash)));
  EXPECT_TRUE(r->HasBlobLocal(hash));
  EXPECT_EQ(text1(*r->DB, "SELECT COUNT(*) FROM partial_pieces"), "1");

  // A second download of a blob already here leaves the one blob, no download.
  ASSERT_TRUE(r->DB->Exec("INSERT INTO partial_pieces (hash, idx) VALUES (?, 3)", {hash}));
  const std::string second = writeSource("second", "fetched");
  ASSERT_TRUE(r->AdoptBlob(hash, second));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(text1(*r->DB, "SELECT COUNT(*) FROM partial_pieces"), "1");
  EXPECT_EQ(blobFiles(*r).size(), 1u);
  EXPECT_EQ(b::AsText(r->ReadBlob(hash).value()), "fetched");

  // A download that is not there, for a blob that is not either.
  const std::string other = b::Sha256Hex("other");
  auto st = r->AdoptBlob(other, r->Root + "/nowhere.part");
  ASSERT_FALSE(st);
  EXPECT_TRUE(b::IsNotExist(st.error())) << st.error().Message();
  EXPECT_FALSE(r->HasBlobLocal(other));
}

// The folders directly under the blob directory.
std::set<std::string> fanOutFolders(const Repo& r) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(r.Root + "/blobs"))
    if (e.is_directory()) out.insert(e.path().filename().string());
  return out;
}

// A save makes no folder of its own (a folder made costs a sync of the
// blob directory besides the save's own): the first blob placed that needs
// one makes all 256 fan-out folders, in a new store and in one whose
// folders were made one by one as blobs came (an older build), by a save,
// an import, a member's blob or an adoption alike; after that, saves make
// none.
TEST(Blobs, TheFirstBlobThatNeedsAFolderMakesThemAll) {
  struct Case {
    const char* name;
    bool older;  // only the folders its blobs needed, as an older build left them
    std::function<b::Status(Repo&, const std::string& content)> place;
  };
  const std::vector<Case> cases = {
      {"a save into a new store", false,
       [](Repo& r, const std::string& c) -> b::Status {
         if (auto a = r.AddContentFull(b::AsBytes(c), {.Name = "rec"}); !a) return b::Fail(a.error());
         return {};
       }},
      {"an import into an older store", true,
       [](Repo& r, const std::string& c) -> b::Status {
         if (auto a = r.AddFile(writeSource("imported", c), {}, {}); !a) return b::Fail(a.error());
         return {};
       }},
      {"a member's blob into an older store", true,
       [](Repo& r, const std::string& c) { return r.ImportBlob(b::Sha256Hex(c), writeSource("member", c)); }},
      {"an adoption into an older store", true,
       [](Repo& r, const std::string& c) { return r.AdoptBlob(b::Sha256Hex(c), writeSource("fetched", c)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = TempDir();
    std::string kept;
    {
      auto r = Repo::Init(dir, "lib", "node").value();
      EXPECT_TRUE(fanOutFolders(*r).empty()) << "a folder before the first blob";
      kept = r->AddContentFull(b::AsBytes(std::string("kept")), {.Name = "kept"}).value().Hash;
      ASSERT_TRUE(r->Close());
    }
    const std::string blobs = dir + "/.quorl/blobs";
    if (c.older)
      for (const auto& e : std::vector<fs::directory_entry>(fs::directory_iterator(blobs), {}))
        if (e.is_directory() && fs::is_empty(e.path())) fs::remove(e.path());
    auto r = Repo::Open(dir).value();
    ASSERT_EQ(fanOutFolders(*r).size(), c.older ? 1u : 256u);
    std::string content;
    for (int i = 0; content.empty(); ++i)
      if (const std::string t = "content " + std::to_string(i); b::Sha256Hex(t).substr(0, 2) != kept.substr(0, 2))
        content = t;
    const b::Status st = c.place(*r, content);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(b::AsText(r->ReadBlob(b::Sha256Hex(content)).value()), content);
    EXPECT_EQ(b::AsText(r->ReadBlob(kept).value()), "kept");
    const auto folders = fanOutFolders(*r);
    ASSERT_EQ(folders.size(), 256u);
    EXPECT_EQ(*folders.begin(), "00");
    EXPECT_EQ(*folders.rbegin(), "ff");
    for (int i = 0; i < 40; ++i) {
      const std::string more = "record " + std::to_string(i);
      ASSERT_TRUE(r->AddContentFull(b::AsBytes(more), {.Name = "rec" + std::to_string(i)}));
    }
    EXPECT_EQ(fanOutFolders(*r), folders);
  }

  // One gone behind the store's back is made again by the save that needs it.
  auto r = newStore();
  ASSERT_TRUE(r->AddContentFull(b::AsBytes(std::string("first")), {.Name = "first"}));
  const std::string content = "saved after its folder went";
  const std::string hash = b::Sha256Hex(content);
  fs::remove_all(r->Root + "/blobs/" + hash.substr(0, 2));
  auto added = r->AddContentFull(b::AsBytes(content), {.Name = "late"});
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(b::AsText(r->ReadBlob(hash).value()), content);
  EXPECT_EQ(fanOutFolders(*r).size(), 256u);
}

TEST(Blobs, HeldMeansLocalOrUploadedToTheTier) {
  auto r = newStore();
  const std::string up(64, 'a'), pending(64, 'b');
  ASSERT_TRUE(r->DB->Exec("INSERT INTO blob_tier_objects (hash, size, uploaded) VALUES (?, 5, 1700000000000), (?, 5, 0)",
                          {up, pending}));
  EXPECT_TRUE(r->HasBlob(up));
  EXPECT_FALSE(r->HasBlobLocal(up));
  EXPECT_FALSE(r->HasBlob(pending));
  // Counted as held, yet there is no tier to bring it back from.
  EXPECT_TRUE(b::Is(r->ReadBlob(up).error(), ErrNoBlob));
}

TEST(Blobs, BlobPathEnsuredReportsAMissingBlobOnce) {
  std::vector<std::string> lines;
  auto r = newStore(b::Log([&](std::string_view l) { lines.emplace_back(l); }));
  const std::string hash(64, 'd');
  EXPECT_EQ(r->BlobPathEnsured(hash), r->BlobPath(hash));
  EXPECT_EQ(r->BlobPathEnsured(hash), r->BlobPath(hash));
  EXPECT_EQ(lines, std::vector<std::string>{"blob tier: blob is not held locally and no blob tier has it: dddddddddd"});

  const std::string src = writeSource("here", "here");
  ASSERT_TRUE(r->ImportBlob(b::Sha256Hex("here"), src));
  EXPECT_EQ(r->BlobPathEnsured(b::Sha256Hex("here")), r->BlobPath(b::Sha256Hex("here")));
  EXPECT_EQ(lines.size(), 1u);
}

TEST(Files, GuessMimeByTheLastPiece) {
  const std::pair<const char*, const char*> cases[] = {
      {"report.PDF", "application/pdf"}, {"archive.tar.gz", "application/octet-stream"},
      {"md", "text/markdown"},           {"README", "application/octet-stream"},
      {"photo.JpEg", "image/jpeg"},      {"", "application/octet-stream"},
      {"trailing.", "application/octet-stream"}, {"a.b.svg", "image/svg+xml"},
      {"x.mp4", "video/mp4"},            {"data.xml", "application/xml"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(guessMime(name), want) << name;
}

}  // namespace
}  // namespace quorl::repo
