// A blob's info dictionary and info hash, the lenient hex reader and the
// resolver over a real store.
#include "engine/bencode/bencode.h"
#include "engine/repo/rows_test_util.h"
#include "engine/repo/sql.h"
#include "engine/xfer/xfer_test_util.h"

namespace quorl::xfer::testing {
namespace {

using sync::testing::TempDir;

TEST(SeedInfo, InfoDictionaryAndHashAreTheBencodedV2Layout) {
  const base::Bytes root(32, 0xab);
  const std::string want = "d9:file treed7:a b.txtd0:d6:lengthi40000e11:pieces root32:" + std::string(32, '\xab') +
                           "eee12:meta versioni2e4:name7:a b.txt12:piece lengthi16384ee";
  auto ih = InfohashV2("a b.txt", 40000, 16384, root);
  ASSERT_TRUE(ih);
  EXPECT_EQ(*ih, base::Sha256(want));

  sync::SeedFile f = SeedFile("a b.txt", "/x/y", 40000, 16384, base::HexEncode(root));
  EXPECT_EQ(std::string(base::AsText(f.Info)), want);
  EXPECT_EQ(f.Path, "/x/y");
  EXPECT_EQ(f.Length, 40000);
  EXPECT_EQ(f.PieceLength, 16384);
  EXPECT_TRUE(SeedFile("a", "/p", 1, 16384, "abcd").Info.empty());
  EXPECT_TRUE(SeedFile("a", "/p", 1, 16384, std::string(64, 'z')).Info.empty());
}

TEST(SeedInfo, MustHexDecodesWhatItCan) {
  const struct {
    std::string in;
    base::Bytes want;
  } cases[] = {
      {"", {}},
      {"00ff", {0x00, 0xff}},
      {"ABcd", {0xab, 0xcd}},
      {"abz1", {0xab}},            // stops where no pair begins
      {"abcz", {0x00, 0x00}},      // a malformed pair gives zeros
      {"abc", {0xab}},
  };
  for (const auto& c : cases) EXPECT_EQ(mustHex(c.in), c.want) << c.in;
}

TEST(SeedResolver, FindsHeldBlobsByInfoHashAndCatchesUp) {
  Store s = Store::New("s");
  auto res = NewSeedResolver(s.R);
  const std::string dir = TempDir("src");
  auto h1 = s.R->AddFile(RandomFile(dir, "one.bin", 50000), {}, {});
  ASSERT_TRUE(h1);
  auto rec = s.R->FileRecord(*h1);
  ASSERT_TRUE(rec);
  auto ih = InfohashV2("one.bin", rec->Length, rec->PieceLength, *base::HexDecode(*h1));
  ASSERT_TRUE(ih);

  auto f = res->Resolve(*ih);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Name, "one.bin");
  EXPECT_EQ(f->Path, s.R->BlobPath(*h1));
  EXPECT_EQ(f->Length, 50000);
  EXPECT_EQ(base::Sha256(f->Info), *ih);
  EXPECT_FALSE(res->Resolve(std::span(*ih).first(19)));

  // A file added after the first lookup is found too.
  auto h2 = s.R->AddFile(RandomFile(dir, "two.bin", 1000), {}, {});
  ASSERT_TRUE(h2);
  auto ih2 = InfohashV2("two.bin", 1000, s.R->FileRecord(*h2)->PieceLength, *base::HexDecode(*h2));
  EXPECT_TRUE(res->Resolve(*ih2));

  // A blob whose file is gone is not served.
  std::filesystem::remove(s.R->BlobPath(*h2));
  EXPECT_FALSE(res->Resolve(*ih2));
}

TEST(SeedResolver, NeverServesInternalFilesOrRowsThatNameNoBlob) {
  Store s = Store::New("s");
  auto res = NewSeedResolver(s.R);
  const std::string dir = TempDir("src");
  auto h = s.R->AddFile(RandomFile(dir, "_quorl_stores.m1", 2000), {}, {});
  ASSERT_TRUE(h);
  auto ih = InfohashV2("_quorl_stores.m1", 2000, s.R->FileRecord(*h)->PieceLength, *base::HexDecode(*h));
  EXPECT_FALSE(res->Resolve(*ih));

  // A row whose hash is hex but not a blob hash never becomes a path.
  ASSERT_TRUE(repo::testing::PlantFile(*s.R, "abcd", "x", 1, 16384));
  auto bad = InfohashV2("x", 1, 16384, *base::HexDecode("abcd"));
  EXPECT_FALSE(res->Resolve(*bad));
}

}  // namespace
}  // namespace quorl::xfer::testing
