// The blob push against a real sync server on 127.0.0.1 that pulls the blob
// from the pusher's temporary seed server.
#include <filesystem>
#include <fstream>

#include "engine/xfer/xfer_test_util.h"

namespace quorl::xfer {
namespace {

using namespace testing;
using sync::testing::Node;
using sync::testing::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PushBlob, PeerPullsTheBlobFromTheTemporarySeedServer) {
  Store src = Store::New("push-src");
  const std::string file = RandomFile(TempDir("push-files"), "vault.bin", (5 << 20) / 2);
  auto hash = src.R->AddFile(file, {}, {});
  ASSERT_TRUE(hash) << hash.error().Message();

  std::mutex mu;
  std::string pullErr = "not asked";
  std::shared_ptr<repo::Repo> dstRepo;
  Node dst("push-dst", false, [&](sync::Server& s) {
    s.OnPull = [&](const std::string& h, const std::string& host, int64_t port) -> b::Status {
      // The push synced the ops first: the catalogue here now describes the blob.
      auto st = WireFetchSwarm(*dstRepo, h, {Endpoint{host, int(port), std::nullopt}}, 30s);
      std::lock_guard lk(mu);
      pullErr = st ? "" : st.error().Message();
      return st;
    };
  });
  dstRepo = dst.st.R;

  std::vector<int64_t> totals;
  auto st = PushBlobWith(src.R, "lib", *hash, "127.0.0.1", dst.Port(),
                         [&](int64_t, int64_t total) { totals.push_back(total); }, src.Identity());
  ASSERT_TRUE(st) << st.error().Message();
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(pullErr, "");
  }
  EXPECT_TRUE(totals.empty());  // pulled over the seeding wire, not streamed
  EXPECT_TRUE(slurp(dst.st.R->BlobPath(*hash)) == slurp(file));
}

TEST(PushBlob, UnknownFileFailsBeforeAnyServerStarts) {
  Store src = Store::New("push-unknown");
  const std::string h(64, 'a');
  auto st = PushBlobWith(src.R, "lib", h, "127.0.0.1", 1, nullptr, src.Identity());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("unknown file"), std::string::npos) << st.error().Message();
}

}  // namespace
}  // namespace quorl::xfer
