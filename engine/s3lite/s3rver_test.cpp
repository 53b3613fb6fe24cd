// The client against a real S3-compatible server (s3rver, pinned in
// tools/s3rver), started here on a free port of 127.0.0.1 with a scratch
// directory and its fixed credentials.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "engine/s3lite/s3lite.h"

namespace quorl::s3lite {
namespace {

namespace fs = std::filesystem;

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

class S3rver : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string script = std::string(QUORL_S3RVER_DIR) + "/node_modules/s3rver/bin/s3rver.js";
    ASSERT_TRUE(fs::exists(script)) << script << " is missing: run scripts/install-deps.sh";
    const std::string node = FindOnPath("node");
    ASSERT_FALSE(node.empty()) << "node is not on PATH";

    std::string tmpl = (fs::current_path() / "s3rver-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;

    // Its output goes to a file beside the data directory: nobody has to keep
    // reading a pipe, and the log is there when a test fails.
    log_ = dir_ + ".log";
    int logfd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(logfd, 0);
    // Its continuation tokens are DES-encrypted, which OpenSSL 3 keeps in the
    // legacy provider.
    std::vector<std::string> args = {node,       "--openssl-legacy-provider", script, "-d", dir_, "-a", "127.0.0.1",
                                     "-p",       "0",                         "-s"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // The server must not outlive a test that crashes.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(logfd, 1);
      dup2(logfd, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(logfd);

    // "S3rver listening on 127.0.0.1:<port>" once it serves.
    std::string seen;
    const std::string marker = "listening on 127.0.0.1:";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      seen = base::ReadFile(log_).value_or("");
      if (auto at = seen.find(marker); at != std::string::npos && seen.find('\n', at) != std::string::npos)
        port_ = std::atoi(seen.c_str() + at + marker.size());
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
    }
    ASSERT_GT(port_, 0) << "s3rver did not start: " << seen;
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
    if (!log_.empty() && !HasFailure()) fs::remove(log_);
  }

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  Client MakeClient(const std::string& bucket, int pageSize = 0) {
    Options o;
    o.Endpoint = Endpoint();
    o.Region = "us-east-1";
    o.Creds = [](const base::Context&) -> Result<Credentials> {
      return Credentials{"S3RVER", "S3RVER", "", {}};
    };
    o.RetryUnit = std::chrono::milliseconds(5);
    o.ListPageSize = pageSize;
    auto c = New(bucket, o);
    EXPECT_TRUE(c) << c.error().Message();
    return std::move(*c);
  }

  static std::string ReadAll(BodyStream& b) {
    std::string out;
    uint8_t buf[8192];
    for (;;) {
      auto n = b.Read(buf);
      if (!n) {
        ADD_FAILURE() << n.error().Message();
        return out;
      }
      if (*n == 0) return out;
      out.append(reinterpret_cast<char*>(buf), *n);
    }
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
  std::string log_;
};

TEST_F(S3rver, BucketCreationIsIdempotent) {
  Client c = MakeClient("tier-bucket");
  auto missing = c.Put({}, "k", base::AsBytes(std::string_view("x")));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("s3 PUT k: HTTP 404 NoSuchBucket"));

  ASSERT_TRUE(c.PutBucketForTest({}));
  ASSERT_TRUE(c.PutBucketForTest({})) << "an existing bucket counts as created";
  EXPECT_TRUE(c.Put({}, "k", base::AsBytes(std::string_view("x"))));
}

TEST_F(S3rver, ObjectsRoundTrip) {
  Client c = MakeClient("objects");
  ASSERT_TRUE(c.PutBucketForTest({}));
  const base::Context ctx;

  std::string data(200000, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
  const std::vector<std::string> keys = {"plain", "dir one/a+b~c-d", "caf\xc3\xa9/x.bin", "blobs/" + std::string(64, 'a')};
  for (const auto& key : keys) {
    ASSERT_TRUE(c.Put(ctx, key, base::AsBytes(data), "application/octet-stream")) << key;
    auto h = c.Head(ctx, key);
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_TRUE(h->Exists) << key;
    EXPECT_EQ(h->Size, static_cast<int64_t>(data.size())) << key;
    auto g = c.Get(ctx, key);
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(g->Length, static_cast<int64_t>(data.size()));
    EXPECT_EQ(ReadAll(*g->Body), data) << key;
    g->Body->Close();
  }

  // One client shared by several tasks.
  {
    std::atomic<int> failures{0};
    std::vector<base::Task> tasks;
    for (int t = 0; t < 4; ++t) {
      tasks.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          std::string key = "shared/" + std::to_string(t) + "/" + std::to_string(i);
          std::string body = key + std::string(1000 * i, 'q');
          if (!c.Put(ctx, key, base::AsBytes(body))) ++failures;
          auto got = c.Get(ctx, key);
          if (!got || ReadAll(*got->Body) != body) ++failures;
        }
      });
    }
    for (auto& t : tasks) t.Join();
    EXPECT_EQ(failures.load(), 0);
  }

  // Files: with a hash given, and hashed by the client.
  const std::string path = dir_ + "-upload";
  ASSERT_TRUE(base::WriteFileAtomic(path, "file contents"));
  ASSERT_TRUE(c.PutFile(ctx, "f1", path, hexSHA(std::string_view("file contents")), "text/plain"));
  ASSERT_TRUE(c.PutFile(ctx, "f2", path));
  for (const char* key : {"f1", "f2"}) {
    auto g = c.Get(ctx, key);
    ASSERT_TRUE(g);
    EXPECT_EQ(ReadAll(*g->Body), "file contents");
  }
  fs::remove(path);

  // Missing objects.
  ASSERT_TRUE(c.Delete(ctx, "plain"));
  auto gone = c.Head(ctx, "plain");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->Exists);
  EXPECT_EQ(gone->Size, 0);
  EXPECT_TRUE(c.Delete(ctx, "plain")) << "deleting a missing object is no error";
  auto g = c.Get(ctx, "plain");
  ASSERT_FALSE(g);
  EXPECT_TRUE(NotFound(g.error())) << g.error().Message();
  EXPECT_EQ(base::As<Error>(g.error())->Code, "NoSuchKey");
}

TEST_F(S3rver, ListingFollowsContinuation) {
  Client c = MakeClient("listing", /*pageSize=*/2);
  ASSERT_TRUE(c.PutBucketForTest({}));
  std::vector<std::pair<std::string, int64_t>> want;
  for (int i = 0; i < 7; ++i) {
    std::string key = "tier/blobs/" + std::string(1, static_cast<char>('a' + i)) + " " + std::to_string(i);
    std::string body(i * 10, 'x');
    ASSERT_TRUE(c.Put({}, key, base::AsBytes(body)));
    want.emplace_back(key, i * 10);
  }
  ASSERT_TRUE(c.Put({}, "tier/other", base::AsBytes(std::string_view("o"))));
  ASSERT_TRUE(c.Put({}, "elsewhere", base::AsBytes(std::string_view("e"))));

  std::vector<std::pair<std::string, int64_t>> seen;
  auto listed = c.List({}, "tier/blobs/", [&](const std::string& k, int64_t n) {
    seen.emplace_back(k, n);
    return Status();
  });
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(seen, want);

  int calls = 0;
  const base::Error stop = base::Error::New("enough");
  auto st = c.List({}, "", [&](const std::string&, int64_t) -> Status {
    if (++calls == 3) return base::Fail(stop);
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), stop));
  EXPECT_EQ(calls, 3);
}

// The way the engine opens its tier: a location, the QUORL_S3_ settings and
// the default credentials chain (here the environment).
TEST_F(S3rver, OpenTakesTheLocationAndSettings) {
  setenv("QUORL_S3_ENDPOINT", (Endpoint() + "/").c_str(), 1);
  setenv("QUORL_S3_REGION", "eu-central-1", 1);
  setenv("AWS_ACCESS_KEY_ID", "S3RVER", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "S3RVER", 1);
  Options o = EnvOptions();
  unsetenv("QUORL_S3_ENDPOINT");
  unsetenv("QUORL_S3_REGION");
  o.RetryUnit = std::chrono::milliseconds(5);
  auto opened = Open("s3://located//tier/prefix/", o);
  ASSERT_TRUE(opened) << opened.error().Message();
  auto& [c, prefix] = *opened;
  EXPECT_EQ(c.Bucket, "located");
  EXPECT_EQ(c.Region, "eu-central-1");
  EXPECT_TRUE(c.PathStyle());
  EXPECT_EQ(prefix, "tier/prefix");
  ASSERT_TRUE(c.PutBucketForTest({}));
  ASSERT_TRUE(c.Put({}, prefix + "/blobs/x", base::AsBytes(std::string_view("1"))));
  auto h = c.Head({}, "tier/prefix/blobs/x");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->Exists);
  unsetenv("AWS_ACCESS_KEY_ID");
  unsetenv("AWS_SECRET_ACCESS_KEY");
}

}  // namespace
}  // namespace quorl::s3lite
