// Torrent files and the transfer program, against real stores: the torrent
// of a blob, the seed manifest, the exact command lines handed to a
// stand-in program that records its arguments, the check of what the
// program wrote before it is adopted, the search for the program, and the
// in-process seeder and fetcher that serve when it is missing or fails.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "engine/bencode/bencode.h"
#include "engine/merkle/merkle.h"
#include "engine/xfer/xfer_test_util.h"

namespace quorl::xfer::testing {
namespace {

namespace fs = std::filesystem;
using sync::testing::TempDir;

std::string readAll(const std::string& path) {
  auto r = b::ReadFile(path);
  return r ? *r : std::string("<missing>");
}

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A stand-in for the transfer program: records its arguments one a line in
// $XFER_STANDIN_DIR/args. "seed" keeps a copy of the manifest and waits to
// be killed; "fetch" keeps a copy of the roots file, copies
// $XFER_STANDIN_FILE (when set) to the partial path and exits with
// $XFER_STANDIN_EXIT (default 0).
struct StandIn {
  std::string dir = TempDir("standin");
  std::string path = dir + "/orvantis-xfer";
  StandIn() {
    std::ofstream(path) << "#!/bin/sh\n"
                           "printf '%s\\n' \"$@\" > \"$XFER_STANDIN_DIR/args\"\n"
                           "case \"$1\" in\n"
                           "fetch)\n"
                           "  cp \"${10}\" \"$XFER_STANDIN_DIR/roots\"\n"
                           "  [ -n \"$XFER_STANDIN_FILE\" ] && cp \"$XFER_STANDIN_FILE\" \"$9\"\n"
                           "  exit \"${XFER_STANDIN_EXIT:-0}\";;\n"
                           "seed)\n"
                           "  cp \"$3\" \"$XFER_STANDIN_DIR/manifest\"\n"
                           "  exec sleep 30;;\n"
                           "esac\n";
    ::chmod(path.c_str(), 0755);
    ::setenv("XFER_STANDIN_DIR", dir.c_str(), 1);
    ::unsetenv("XFER_STANDIN_FILE");
    ::unsetenv("XFER_STANDIN_EXIT");
  }
  ~StandIn() {
    ::unsetenv("XFER_STANDIN_FILE");
    ::unsetenv("XFER_STANDIN_EXIT");
  }
  std::vector<std::string> Args() const { return splitLines(readAll(dir + "/args")); }
  // Waits for the seeding stand-in to have copied its manifest.
  std::string Manifest() const {
    for (int i = 0; i < 500 && !fs::exists(dir + "/manifest"); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(20ms);
    return readAll(dir + "/manifest");
  }
};

struct Blob {
  std::string hash, src;
  repo::FileRec rec;
};

Blob AddBlob(Store& s, int64_t size, const std::string& name = "blob.bin") {
  Blob bl;
  bl.src = RandomFile(TempDir("src"), name, size);
  auto h = s.R->AddFile(bl.src, {}, {});
  EXPECT_TRUE(h) << h.error().Message();
  bl.hash = h.value_or("");
  bl.rec = s.R->FileRecord(bl.hash).value();
  return bl;
}

std::string ihHex(const repo::FileRec& rec) {
  auto ih = InfohashV2(rec.Name, rec.Length, rec.PieceLength, mustHex(rec.Hash)).value();
  return b::HexEncode(std::span<const uint8_t>(ih.data(), 20));
}

// ------------------------------------------------------------ torrent files

TEST(TorrentFile, CarriesTheInfoDictionaryAndOnlyTheKeysGiven) {
  const b::Bytes root = b::RandomBytes(32), layer = b::RandomBytes(64);
  struct Case {
    const char* what;
    b::Bytes layer;
    std::vector<TorrentNode> nodes;
    std::vector<std::string> keys;
  } cases[] = {
      {"bare", {}, {}, {"info"}},
      {"layer", layer, {}, {"info", "piece layers"}},
      {"nodes", {}, {{"10.0.0.7", 6881}, {"::1", 7000}}, {"info", "nodes"}},
      {"both", layer, {{"h", 1}}, {"info", "nodes", "piece layers"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto enc = TorrentFile("report.pdf", 2 << 20, 1 << 20, root, c.layer, c.nodes);
    ASSERT_TRUE(enc) << enc.error().Message();
    auto v = bencode::Decode(*enc).value();
    std::vector<std::string> keys;
    for (const auto& [k, _] : *v.AsDict()) keys.push_back(k);
    EXPECT_EQ(keys, c.keys);

    // The info dictionary is the seeder's, byte for byte: its digest is the
    // blob's info hash.
    auto info = bencode::Encode(*v.Get("info")).value();
    EXPECT_EQ(b::Sha256(info), InfohashV2("report.pdf", 2 << 20, 1 << 20, root).value());

    if (const auto* pl = v.Get("piece layers")) {
      ASSERT_EQ(pl->AsDict()->size(), 1u);
      EXPECT_EQ(pl->AsDict()->begin()->first, std::string(b::AsText(root)));
      EXPECT_EQ(*pl->AsDict()->begin()->second.Str(), std::string(b::AsText(c.layer)));
    }
    if (const auto* n = v.Get("nodes")) {
      ASSERT_EQ(n->AsList()->size(), c.nodes.size());
      for (size_t i = 0; i < c.nodes.size(); ++i) {
        const auto& pair = *(*n->AsList())[i].AsList();
        ASSERT_EQ(pair.size(), 2u);
        EXPECT_EQ(*pair[0].Str(), c.nodes[i].Host);
        EXPECT_EQ(*pair[1].Int(), c.nodes[i].Port);
      }
    }
  }
}

// ----------------------------------------------------------- seed manifest

TEST(XferProgramManifest, ListsOnlyUndeletedBlobsHeldHere) {
  Store s = Store::New("manifest");
  Store other = Store::New("manifest-other");
  const Blob big = AddBlob(s, (5 << 20) / 2);  // 3 pieces
  const Blob small = AddBlob(s, 1000, "note.txt");
  const Blob gone = AddBlob(s, 2000, "gone.txt");
  ASSERT_TRUE(s.R->TombstoneFiles({gone.hash}));
  ASSERT_TRUE(s.R->HasBlobLocal(gone.hash));  // its file stays, its row is a tombstone
  AddBlob(other, 3000, "elsewhere.txt");
  Learn(s, other);  // described here, held only there

  const std::string path = TempDir("mf") + "/xfer-manifest.txt";
  auto n = WriteManifest(*s.R, path);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);
  std::vector<std::string> want;
  for (const Blob* bl : {&big, &small})
    want.push_back(ihHex(bl->rec) + " " + std::to_string(bl->rec.PieceLength) + " " +
                   std::to_string(bl->rec.Length) + " " + s.R->BlobPath(bl->hash));
  auto got = splitLines(readAll(path));
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(readAll(path).back(), '\n');
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// ------------------------------------------------------------------ seeding

TEST(XferProgramSeed, StartsTheProgramWithTheManifestOfTheStore) {
  StandIn prog;
  Store s = Store::New("seed");
  const Blob bl = AddBlob(s, 4000);

  ::testing::internal::CaptureStderr();
  auto sc = StartSeeder(*s.R, prog.path, 41234);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sc) << sc.error().Message();
  const std::string manifest = s.R->Root + "/xfer-manifest.txt";
  EXPECT_EQ(prog.Manifest(), readAll(manifest));
  EXPECT_EQ(prog.Args(), (std::vector<std::string>{"seed", "41234", manifest}));
  EXPECT_NE(err.find("sidecar seeding 1 blob(s) on port 41234\n"), std::string::npos) << err;

  // The caller stops it by killing it; the handle reaps it.
  const int pid = (*sc)->Pid();
  (*sc)->Kill();
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(XferProgramSeed, AnEmptyStoreSeedsNothingAndAMissingProgramFailsToStart) {
  StandIn prog;
  Store s = Store::New("seed-empty");
  ::testing::internal::CaptureStderr();
  auto sc = StartSeeder(*s.R, prog.path, 41235);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sc) << sc.error().Message();
  EXPECT_EQ(prog.Manifest(), "");
  EXPECT_NE(err.find("sidecar seeding 0 blob(s) on port 41235\n"), std::string::npos) << err;

  auto missing = StartSeeder(*s.R, prog.dir + "/no-such-program", 41236);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("no-such-program"), std::string::npos);
}

// ----------------------------------------------------------------- fetching

// A store that describes a blob of `holder` without holding it.
struct FetchSetup {
  Store holder = Store::New("holder");
  Store st = Store::New("fetcher");
  Blob bl;
  explicit FetchSetup(int64_t size) {
    bl = AddBlob(holder, size);
    Learn(st, holder);
  }
  std::string Part() const { return st.R->PartPath(bl.hash); }
  std::string Roots() const { return Part() + ".roots"; }
};

TEST(XferProgramFetch, HandsTheExactArgumentsAndAdoptsAVerifiedFile) {
  StandIn prog;
  FetchSetup f((5 << 20) / 2);  // 3 pieces of 1 MiB
  ::setenv("XFER_STANDIN_FILE", f.bl.src.c_str(), 1);

  auto st = Fetch(*f.st.R, prog.path, f.bl.hash, {"10.0.0.1", "10.0.0.2:7000"}, 6881, 0);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(prog.Args(), (std::vector<std::string>{"fetch", "10.0.0.1,10.0.0.2:7000", "6881", ihHex(f.bl.rec),
                                                   std::to_string(f.bl.rec.PieceLength),
                                                   std::to_string(f.bl.rec.Length), "3", "131072", f.Part(),
                                                   f.Roots()}));
  // The roots file held the piece layer while the program ran, and is gone.
  EXPECT_EQ(readAll(prog.dir + "/roots"), std::string(b::AsText(f.st.R->PieceLayer(f.bl.hash).value())));
  EXPECT_FALSE(fs::exists(f.Roots()));
  EXPECT_FALSE(fs::exists(f.Part()));
  ASSERT_TRUE(f.st.R->HasBlobLocal(f.bl.hash));
  EXPECT_EQ(readAll(f.st.R->BlobPath(f.bl.hash)), readAll(f.bl.src));
}

TEST(XferProgramFetch, AFileThatDoesNotHashToTheBlobIsRefusedAndRemoved) {
  StandIn prog;
  FetchSetup f((5 << 20) / 2);
  struct Case {
    const char* what;
    std::function<void(std::string&)> spoil;
  } cases[] = {
      {"one byte flipped", [](std::string& d) { d[d.size() / 2] ^= 1; }},
      {"one byte short", [](std::string& d) { d.pop_back(); }},
      {"one byte long", [](std::string& d) { d.push_back('x'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string data = readAll(f.bl.src);
    c.spoil(data);
    const std::string wrong = TempDir("wrong") + "/wrong.bin";
    std::ofstream(wrong, std::ios::binary) << data;
    ::setenv("XFER_STANDIN_FILE", wrong.c_str(), 1);

    auto st = Fetch(*f.st.R, prog.path, f.bl.hash, {"10.0.0.1"}, 6881, 2);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(f.bl.hash.substr(0, 10)), std::string::npos) << st.error().Message();
    EXPECT_FALSE(f.st.R->HasBlobLocal(f.bl.hash));
    EXPECT_FALSE(fs::exists(f.Part()));
    EXPECT_FALSE(fs::exists(f.Roots()));
  }
}

TEST(XferProgramFetch, AFailedProgramKeepsItsPartialFileAndRemovesTheRoots) {
  StandIn prog;
  FetchSetup f((5 << 20) / 2);
  const std::string half = TempDir("half") + "/half.bin";
  std::ofstream(half, std::ios::binary) << readAll(f.bl.src).substr(0, 1 << 20);
  ::setenv("XFER_STANDIN_FILE", half.c_str(), 1);
  ::setenv("XFER_STANDIN_EXIT", "3", 1);

  auto st = Fetch(*f.st.R, prog.path, f.bl.hash, {"10.0.0.1"}, 6881, 4);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "sidecar fetch failed: exit status 3");
  EXPECT_TRUE(fs::exists(f.Part()));  // the next attempt may resume it
  EXPECT_FALSE(fs::exists(f.Roots()));
  EXPECT_FALSE(f.st.R->HasBlobLocal(f.bl.hash));

  auto none = Fetch(*f.st.R, prog.dir + "/no-such-program", f.bl.hash, {"10.0.0.1"}, 6881, 4);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with("sidecar fetch failed: ")) << none.error().Message();
  EXPECT_FALSE(fs::exists(f.Roots()));
}

TEST(XferProgramFetch, RefusesWhatTheProgramCannotFetchBeforeTouchingAFile) {
  StandIn prog;
  FetchSetup f(4000);  // one piece

  // A three-piece blob described without a piece layer.
  const std::string bare = b::Sha256Hex(std::string("bare"));
  ASSERT_TRUE(f.st.R->AppendOp("file_add", {{"hash", bare},
                                            {"name", "bare.bin"},
                                            {"length", 3 * 16384},
                                            {"mime", "application/octet-stream"},
                                            {"piece_length", 16384}}));
  struct Case {
    const char* what;
    std::string hash;
    std::vector<std::string> endpoints;
    std::string want;
  } cases[] = {
      {"one piece", f.bl.hash, {"h"}, "single-piece"},
      {"no piece layer", bare, {"h"}, "missing piece layer for " + bare.substr(0, 10)},
      {"unknown", std::string(64, 'a'), {"h"}, "unknown file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = Fetch(*f.st.R, prog.path, c.hash, c.endpoints, 6881, 0);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
    EXPECT_FALSE(fs::exists(fs::path(f.st.R->PartPath(c.hash)).parent_path()));
    EXPECT_FALSE(fs::exists(prog.dir + "/args"));
  }

  // A comma would split one endpoint into two the caller never named.
  FetchSetup g((5 << 20) / 2);
  auto st = Fetch(*g.st.R, prog.path, g.bl.hash, {"10.0.0.1", "evil,10.6.6.6"}, 6881, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "bad endpoint \"evil,10.6.6.6\"");
  EXPECT_FALSE(fs::exists(prog.dir + "/args"));
}

TEST(XferProgramFetch, AutomaticParallelism) {
  struct Case {
    int procs;
    int64_t pieces;
    int want;
  } cases[] = {{4, 100, 4}, {64, 100, 16}, {40, 3, 3}, {1, 100, 4}, {12, 100, 6}, {12, 2, 2}};
  for (const auto& c : cases)
    EXPECT_EQ(AutoParallelFor(c.procs, c.pieces), c.want) << c.procs << " processors, " << c.pieces << " pieces";
}

// -------------------------------------------------------- finding the program

TEST(XferProgramFind, LooksInBinFoldersFromTheWorkingDirectory) {
  const fs::path cwd = fs::current_path();
  const fs::path top = TempDir("find");
  fs::create_directories(top / "a" / "b");
  fs::current_path(top / "a" / "b");
  EXPECT_EQ(XferSidecar(), "");

  fs::create_directories(top / "bin");
  std::ofstream(top / "bin" / "orvantis-xfer") << "x";
  EXPECT_EQ(XferSidecar(), "../../bin/orvantis-xfer");

  fs::create_directories(top / "a" / "b" / "bin" / "orvantis-xfer");  // a folder is not the program
  EXPECT_EQ(XferSidecar(), "../../bin/orvantis-xfer");

  fs::create_directories(top / "a" / "bin");
  std::ofstream(top / "a" / "bin" / "orvantis-xfer") << "x";
  EXPECT_EQ(XferSidecar(), "../bin/orvantis-xfer");
  fs::current_path(cwd);
}

// ------------------------------------------ without the program, in process

TEST(XferProgramFallback, TheInProcessSeederServesTheGivenBlobs) {
  Store s = Store::New("fb-seed");
  const Blob bl = AddBlob(s, (5 << 20) / 2);
  const Blob other = AddBlob(s, 3000, "other.txt");

  auto none = StartBlobSeeder(s.R, "", {std::string(64, 'b')}, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "nothing seedable");

  auto seeder = StartBlobSeeder(s.R, "", {bl.hash}, 0);
  ASSERT_TRUE(seeder) << seeder.error().Message();
  ASSERT_GT((*seeder)->Port(), 0);

  Store st = Store::New("fb-fetch");
  Learn(st, s);
  const Endpoint at{"127.0.0.1", (*seeder)->Port(), std::nullopt};
  ASSERT_TRUE(WireFetchSwarm(*st.R, bl.hash, {at}, 20s));
  EXPECT_EQ(readAll(st.R->BlobPath(bl.hash)), readAll(bl.src));
  // A blob not handed to the seeder is not served.
  EXPECT_FALSE(WireFetchEndpoint(*st.R, other.hash, at, 5s));
  (*seeder)->Stop();
}

TEST(XferProgramFallback, AGivenProgramSeedsInsteadOfTheServer) {
  StandIn prog;
  Store s = Store::New("fb-prog");
  const Blob bl = AddBlob(s, 3000);
  auto seeder = StartBlobSeeder(s.R, prog.path, {bl.hash}, 41237);
  ASSERT_TRUE(seeder) << seeder.error().Message();
  EXPECT_EQ((*seeder)->Port(), 41237);
  EXPECT_EQ(prog.Args(), (std::vector<std::string>{"seed", "41237", s.R->Root + "/xfer-manifest.txt"}));
  (*seeder)->Stop();
}

TEST(XferProgramFallback, AFailingProgramFallsBackToTheWireFetch) {
  StandIn prog;
  ::setenv("XFER_STANDIN_EXIT", "1", 1);
  Seeder a("fb-holder");
  const std::string src = RandomFile(TempDir("src"), "big.bin", (5 << 20) / 2);
  const std::string hash = a.st.R->AddFile(src, {}, {}).value();
  const std::string small = a.st.R->AddFile(RandomFile(TempDir("src"), "small.bin", 5000), {}, {}).value();

  Store st = Store::New("fb-fetcher");
  Learn(st, a.st);
  const Endpoint dead{"127.0.0.1", 1, std::nullopt};
  auto ok = FetchBlob(*st.R, prog.path, hash, {a.At()}, {"127.0.0.1"}, 1);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(prog.Args().front(), "fetch");  // the program was tried first
  EXPECT_EQ(readAll(st.R->BlobPath(hash)), readAll(src));

  // One piece: each endpoint in turn, the first that answers wins.
  auto one = FetchBlob(*st.R, prog.path, small, {dead, a.At()}, {"127.0.0.1"}, 1);
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_TRUE(st.R->HasBlobLocal(small));

  auto nobody = FetchBlob(*st.R, prog.path, hash, {}, {}, 0);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().Message(), "no peer known to fetch from");
}

}  // namespace
}  // namespace quorl::xfer::testing
