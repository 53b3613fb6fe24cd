#include "engine/s3lite/s3lite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <filesystem>
#include <map>

#include "engine/s3lite/testserver.h"

namespace quorl::s3lite {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Reply;
using testing::ScriptedServer;
using testing::SeenRequest;

constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

CredentialsSource Static(Credentials c) {
  return [c](const base::Context&) -> Result<Credentials> { return c; };
}

Credentials TestCreds(std::string token = {}) { return {"AKIDTEST", "test-secret", std::move(token), {}}; }

Client MakeClient(const std::string& endpoint, Credentials creds = TestCreds(),
                  base::Duration unit = std::chrono::milliseconds(1)) {
  Options o;
  o.Endpoint = endpoint;
  o.Region = "us-east-1";
  o.Creds = Static(std::move(creds));
  o.RetryUnit = unit;
  auto c = New("bkt", o);
  EXPECT_TRUE(c) << c.error().Message();
  return std::move(*c);
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t e = s.find(sep, start);
    out.emplace_back(s.substr(start, e == std::string_view::npos ? std::string_view::npos : e - start));
    if (e == std::string_view::npos) return out;
    start = e + 1;
  }
}

// Signs again what actually arrived on the wire: the path, query and headers
// the server saw, under the names the request says it signed.
std::string Resign(const SeenRequest& r, const Credentials& creds, const std::string& region) {
  std::string auth = r.Header("authorization");
  size_t a = auth.find("SignedHeaders=") + 14;
  std::string names = auth.substr(a, auth.find(',', a) - a);
  SigningRequest s;
  s.Method = r.method;
  s.Path = r.path;
  s.Region = region;
  s.PayloadHash = r.Header("x-amz-content-sha256");
  for (const auto& name : Split(names, ';')) s.Headers.emplace_back(name, r.Header(name));
  if (!r.query.empty()) {
    for (const auto& pair : Split(r.query, '&')) {
      size_t eq = pair.find('=');
      s.Query.emplace_back(PercentDecode(pair.substr(0, eq)),
                           eq == std::string::npos ? "" : PercentDecode(pair.substr(eq + 1)));
    }
  }
  std::tm tm{};
  strptime(r.Header("x-amz-date").c_str(), "%Y%m%dT%H%M%SZ", &tm);
  s.Time = std::chrono::system_clock::from_time_t(timegm(&tm));
  return sign(s, creds);
}

std::string ReadAll(BodyStream& b) {
  std::string out;
  uint8_t buf[4096];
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

std::string TempDir() {
  std::string tmpl = (std::filesystem::current_path() / "s3lite-XXXXXX").string();
  char* d = mkdtemp(tmpl.data());
  EXPECT_NE(d, nullptr);
  return tmpl;
}

// ------------------------------------------------------------ locations

TEST(S3Locations, ParseURI) {
  struct Case {
    std::string in, bucket, prefix, err;
  } cases[] = {
      {"s3://bkt", "bkt", "", ""},
      {"s3://bkt/", "bkt", "", ""},
      {"s3://bkt//a/b/", "bkt", "a/b", ""},
      {"s3://bkt/tier/blobs", "bkt", "tier/blobs", ""},
      {"s3:///prefix", "", "", "no bucket in \"s3:///prefix\""},
      {"s3://", "", "", "no bucket in \"s3://\""},
      {"S3://bkt/p", "", "", "not an s3:// URI: \"S3://bkt/p\""},
      {"gs://bkt/p", "", "", "not an s3:// URI: \"gs://bkt/p\""},
      {"bkt/p", "", "", "not an s3:// URI: \"bkt/p\""},
  };
  for (const auto& c : cases) {
    auto r = ParseURI(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(r->first, c.bucket) << c.in;
      EXPECT_EQ(r->second, c.prefix) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(S3Locations, NewChoosesEndpointAndStyle) {
  struct Case {
    std::string endpoint;
    bool pathStyle;
    std::string wantEndpoint;
    bool wantPath;
    std::string wantURL;  // of key "a/b"
  } cases[] = {
      {"http://127.0.0.1:4568/", false, "http://127.0.0.1:4568", true, "http://127.0.0.1:4568/bkt/a/b"},
      {"https://minio.local/s3", false, "https://minio.local/s3", true, "https://minio.local/s3/bkt/a/b"},
      {"", true, "https://s3.eu-west-1.amazonaws.com", true, "https://s3.eu-west-1.amazonaws.com/bkt/a/b"},
      {"", false, "https://bkt.s3.eu-west-1.amazonaws.com", false, "https://bkt.s3.eu-west-1.amazonaws.com/a/b"},
  };
  for (const auto& c : cases) {
    Options o;
    o.Endpoint = c.endpoint;
    o.PathStyle = c.pathStyle;
    o.Region = "eu-west-1";
    o.Creds = Static(TestCreds());
    auto cl = New("bkt", o);
    ASSERT_TRUE(cl) << cl.error().Message();
    EXPECT_EQ(cl->Endpoint(), c.wantEndpoint);
    EXPECT_EQ(cl->PathStyle(), c.wantPath);
    EXPECT_EQ(cl->objectURL("a/b"), c.wantURL);
  }

  auto empty = New("", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "s3lite: empty bucket");
  // A bucket name must not be able to move the request to another host.
  auto bad = New("evil.com?x", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "s3lite: bad bucket name \"evil.com?x\"");
  Options noScheme;
  noScheme.Endpoint = "127.0.0.1:4568";
  auto ns = New("bkt", noScheme);
  ASSERT_FALSE(ns);
  EXPECT_THAT(ns.error().Message(), HasSubstr("must begin with http:// or https://"));
}

TEST(S3Locations, RegionComesFromOptionsThenEnvironment) {
  struct Case {
    const char *opt, *awsRegion, *awsDefault, *want;
  } cases[] = {
      {"ap-south-1", "eu-west-1", "eu-west-2", "ap-south-1"},
      {"", "eu-west-1", "eu-west-2", "eu-west-1"},
      {"", nullptr, "eu-west-2", "eu-west-2"},
      {"", nullptr, nullptr, "us-east-1"},
  };
  for (const auto& c : cases) {
    c.awsRegion ? setenv("AWS_REGION", c.awsRegion, 1) : unsetenv("AWS_REGION");
    c.awsDefault ? setenv("AWS_DEFAULT_REGION", c.awsDefault, 1) : unsetenv("AWS_DEFAULT_REGION");
    Options o;
    o.Region = c.opt;
    o.Creds = Static(TestCreds());
    auto cl = New("bkt", o);
    ASSERT_TRUE(cl);
    EXPECT_EQ(cl->Region, c.want);
  }
  unsetenv("AWS_REGION");
  unsetenv("AWS_DEFAULT_REGION");
}

TEST(S3Locations, KeysAreEscapedSegmentBySegment) {
  Client c = MakeClient("http://127.0.0.1:9");
  EXPECT_EQ(c.objectURL("dir one/a+b"), "http://127.0.0.1:9/bkt/dir%20one/a%2Bb");
  EXPECT_EQ(c.objectURL("x~y-z_.w"), "http://127.0.0.1:9/bkt/x~y-z_.w");
  EXPECT_EQ(c.objectURL("caf\xc3\xa9/%/?#"), "http://127.0.0.1:9/bkt/caf%C3%A9/%25/%3F%23");
  EXPECT_EQ(awsEscape("a/b c"), "a%2Fb%20c");
}

// ------------------------------------------------------------- signing

// The worked examples of the S3 Signature Version 4 documentation.
TEST(S3Signing, MatchesPublishedExamples) {
  const Credentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "", {}};
  std::tm tm{};
  strptime("20130524T000000Z", "%Y%m%dT%H%M%SZ", &tm);
  const auto when = std::chrono::system_clock::from_time_t(timegm(&tm));
  const std::vector<std::pair<std::string, std::string>> plain = {
      {"Host", "examplebucket.s3.amazonaws.com"},
      {"x-amz-content-sha256", kEmptySha},
      {"x-amz-date", "20130524T000000Z"}};
  struct Case {
    std::string name, path;
    std::vector<std::pair<std::string, std::string>> query, extra;
    std::string signedHeaders, signature;
  } cases[] = {
      {"GET object",
       "/test.txt",
       {},
       {{"Range", "bytes=0-9"}},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"GET bucket lifecycle",
       "/",
       {{"lifecycle", ""}},
       {},
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"list objects",
       "/",
       {{"prefix", "J"}, {"max-keys", "2"}},
       {},
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    SigningRequest s;
    s.Method = "GET";
    s.Path = c.path;
    s.Query = c.query;
    s.Headers = plain;
    for (const auto& h : c.extra) s.Headers.push_back(h);
    s.PayloadHash = kEmptySha;
    s.Region = "us-east-1";
    s.Time = when;
    EXPECT_EQ(sign(s, creds),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, SignedHeaders=" +
                  c.signedHeaders + ", Signature=" + c.signature)
        << c.name;
  }
}

TEST(S3Signing, RequestsCarryTheSignedHeadersOnTheWire) {
  ScriptedServer srv([](const SeenRequest& r) {
    if (r.query.starts_with("list-type=2")) return Reply{200, {}, "<ListBucketResult></ListBucketResult>"};
    return Reply{200, {}, "ok"};
  });
  for (std::string token : {"", "session-token-1"}) {
    Client c = MakeClient(srv.URL(), TestCreds(token));
    ASSERT_TRUE(c.Put({}, "dir one/a+b.txt", base::AsBytes(std::string_view("hello")), "text/plain"));
    ASSERT_TRUE(c.Get({}, "a/../b"));
    ASSERT_TRUE(c.List({}, "p q", [](const std::string&, int64_t) { return Status(); }));
  }
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 6u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    const auto& r = reqs[i];
    const bool withToken = i >= 3;
    const Credentials creds = TestCreds(withToken ? "session-token-1" : "");
    std::string auth = r.Header("authorization");
    EXPECT_THAT(auth, StartsWith("AWS4-HMAC-SHA256 Credential=AKIDTEST/"));
    EXPECT_THAT(auth, HasSubstr("/us-east-1/s3/aws4_request, SignedHeaders="));
    EXPECT_EQ(Resign(r, creds, "us-east-1"), auth) << r.method << " " << r.target;
    EXPECT_EQ(r.Header("x-amz-security-token"), withToken ? "session-token-1" : "");
    EXPECT_EQ(auth.find("x-amz-security-token") != std::string::npos, withToken);
  }
  // Put: the body's hash, its type and length signed; the key escaped.
  EXPECT_EQ(reqs[0].path, "/bkt/dir%20one/a%2Bb.txt");
  EXPECT_EQ(reqs[0].body, "hello");
  EXPECT_EQ(reqs[0].Header("x-amz-content-sha256"), hexSHA(std::string_view("hello")));
  EXPECT_THAT(reqs[0].Header("authorization"),
              HasSubstr("SignedHeaders=content-length;content-type;host;x-amz-content-sha256;x-amz-date,"));
  // Get: dot segments reach the server untouched; the payload is unsigned.
  EXPECT_EQ(reqs[1].path, "/bkt/a/../b");
  EXPECT_EQ(reqs[1].Header("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
  EXPECT_EQ(reqs[2].target, "/bkt/?list-type=2&prefix=p%20q");
}

// ---------------------------------------------------------------- errors

TEST(S3Errors, MessageNamesTheCodeOrTheBody) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>no</Message></Error>",
       "s3 GET a/b: HTTP 403 AccessDenied"},
      {"  \n plain words \n", "s3 GET a/b: HTTP 403 plain words"},
      {std::string(300, 'x'), "s3 GET a/b: HTTP 403 " + std::string(200, 'x')},
      {"", "s3 GET a/b: HTTP 403 "},
  };
  for (const auto& c : cases) {
    ScriptedServer srv([&](const SeenRequest&) { return Reply{403, {}, c.body}; });
    auto r = MakeClient(srv.URL()).Get({}, "a/b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    const Error* e = base::As<Error>(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, 403);
    EXPECT_EQ(e->Body, c.body);
  }
  Error missing{"HEAD", "k", 404, "", ""};
  auto wrapped = base::Errorf("fetching: %w", base::Error::WithDetail(missing.String(), missing));
  EXPECT_TRUE(NotFound(wrapped));
  EXPECT_FALSE(NotFound(base::Errorf("plain")));
}

// --------------------------------------------------------------- retries

TEST(S3Retries, ServerBusyIsRetriedToFourAttemptsOtherFailuresOnce) {
  struct Case {
    int status;
    std::string code;
    size_t attempts;
  } cases[] = {
      {503, "SlowDown", 4}, {500, "InternalError", 4}, {429, "TooManyRequests", 4},
      {403, "AccessDenied", 1}, {404, "NoSuchKey", 1}, {400, "InvalidArgument", 1},
  };
  for (const auto& c : cases) {
    ScriptedServer srv([&](const SeenRequest&) {
      return Reply{c.status, {}, "<Error><Code>" + c.code + "</Code></Error>"};
    });
    auto r = MakeClient(srv.URL()).Get({}, "k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "s3 GET k: HTTP " + std::to_string(c.status) + " " + c.code);
    EXPECT_EQ(srv.Count(), c.attempts) << c.status;
  }
}

TEST(S3Retries, TransportFailuresAreRetriedAndTheBodyResent) {
  int calls = 0;
  ScriptedServer srv([&](const SeenRequest&) {
    ++calls;
    if (calls == 1) return Reply{0, {}, "", true};
    if (calls == 2) return Reply{503, {}, ""};
    return Reply{200, {}, ""};
  });
  Client c = MakeClient(srv.URL());
  const std::string data(100000, 'z');
  ASSERT_TRUE(c.Put({}, "big", base::AsBytes(data)));
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.body, data);
    EXPECT_EQ(r.Header("x-amz-content-sha256"), hexSHA(data));
  }

  // A file body is opened again for each attempt.
  std::string dir = TempDir();
  std::string path = dir + "/blob";
  ASSERT_TRUE(base::WriteFileAtomic(path, "file body"));
  calls = 1;
  ASSERT_TRUE(c.PutFile({}, "f", path));
  reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[3].body, "file body");
  EXPECT_EQ(reqs[4].body, "file body");
  EXPECT_EQ(reqs[4].Header("x-amz-content-sha256"), hexSHA(std::string_view("file body")));
  std::filesystem::remove_all(dir);

  // Nobody listening: four attempts, then the transport's failure.
  auto closed = MakeClient("http://127.0.0.1:1").Head({}, "k");
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().Message(), StartsWith("HEAD http://127.0.0.1:1/bkt/k: "));
}

TEST(S3Retries, ContextEndsTheBackOff) {
  ScriptedServer srv([](const SeenRequest&) { return Reply{503, {}, ""}; });
  Client c = MakeClient(srv.URL(), TestCreds(), std::chrono::seconds(30));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancel once the first attempt has been answered, i.e. during the 30 s back-off.
  base::Task canceller([&, cancel = cancel] {
    while (srv.Count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  auto r = c.Get(ctx, "k");
  canceller.Join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Message();
  EXPECT_EQ(srv.Count(), 1u);
}

TEST(S3Retries, ContextEndsATransferInFlight) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  ScriptedServer srv([&](const SeenRequest&) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    return Reply{200, {}, ""};
  });
  Client c = MakeClient(srv.URL(), TestCreds(), std::chrono::seconds(30));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::Task canceller([&, cancel = cancel] {
    while (srv.Count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  auto r = c.Get(ctx, "k");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Message();
  canceller.Join();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
}

TEST(S3Retries, CredentialFailuresAndForgedHeadersStopBeforeSending) {
  ScriptedServer srv([](const SeenRequest&) { return Reply{200, {}, ""}; });
  Options o;
  o.Endpoint = srv.URL();
  o.Creds = [](const base::Context&) -> Result<Credentials> { return base::Failf("boom"); };
  auto c = New("bkt", o);
  ASSERT_TRUE(c);
  auto r = c->Head({}, "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "s3 credentials: boom");

  auto forged = MakeClient(srv.URL(), TestCreds("tok\r\nX-Extra: 1")).Head({}, "k");
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().Message(), "s3 HEAD k: the X-Amz-Security-Token header holds a line break");
  EXPECT_EQ(srv.Count(), 0u);
}

// ------------------------------------------------------------ operations

TEST(S3Operations, GetStreamsTheBodyAndRefusesATruncatedOne) {
  std::string big(300000, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ScriptedServer srv([&](const SeenRequest& r) {
    if (r.path == "/bkt/short") return Reply{200, {{"Content-Length", "1000"}}, "only ten b"};
    return Reply{200, {}, big};
  });
  Client c = MakeClient(srv.URL());
  auto g = c.Get({}, "big");
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->Length, 300000);
  EXPECT_EQ(ReadAll(*g->Body), big);
  g->Body->Close();

  auto s = c.Get({}, "short");
  ASSERT_TRUE(s);
  uint8_t buf[4096];
  base::Error failed;
  for (int i = 0; i < 100 && !failed; ++i) {
    auto n = s->Body->Read(buf);
    if (!n) failed = n.error();
    else if (*n == 0) break;
  }
  EXPECT_TRUE(failed) << "a body shorter than declared must not end cleanly";
}

TEST(S3Operations, HeadAndDeleteTreatMissingObjectsAsAnswers) {
  ScriptedServer srv([](const SeenRequest& r) {
    if (r.path == "/bkt/there") return Reply{200, {{"Content-Length", "1234"}}, ""};
    if (r.method == "DELETE" && r.path == "/bkt/there") return Reply{204, {}, ""};
    return Reply{404, {}, ""};
  });
  Client c = MakeClient(srv.URL());
  auto h = c.Head({}, "there");
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_TRUE(h->Exists);
  EXPECT_EQ(h->Size, 1234);
  auto m = c.Head({}, "missing");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Exists);
  EXPECT_EQ(m->Size, 0);
  EXPECT_TRUE(c.Delete({}, "missing"));
  auto g = c.Get({}, "missing");
  ASSERT_FALSE(g);
  EXPECT_TRUE(NotFound(g.error()));
}

std::string Page(std::vector<std::pair<std::string, int>> keys, std::string next) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (auto& [k, n] : keys) x += "<Contents><Key>" + k + "</Key><Size>" + std::to_string(n) + "</Size></Contents>";
  x += "<IsTruncated>" + std::string(next.empty() ? "false" : "true") + "</IsTruncated>";
  if (!next.empty()) x += "<NextContinuationToken>" + next + "</NextContinuationToken>";
  return x + "</ListBucketResult>";
}

TEST(S3Operations, ListFollowsContinuationTokens) {
  ScriptedServer srv([](const SeenRequest& r) {
    if (r.query.find("continuation-token=t%201%2F%2B") != std::string::npos)
      return Reply{200, {}, Page({{"p/c", 3}}, "t2")};
    if (r.query.find("continuation-token=t2") != std::string::npos) return Reply{200, {}, Page({{"p/d&amp;e", 4}}, "")};
    return Reply{200, {}, Page({{"p/a", 1}, {"p/b", 2}}, "t 1/+")};
  });
  Client c = MakeClient(srv.URL());
  std::vector<std::pair<std::string, int64_t>> seen;
  ASSERT_TRUE(c.List({}, "p/", [&](const std::string& k, int64_t n) {
    seen.emplace_back(k, n);
    return Status();
  }));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int64_t>>{{"p/a", 1}, {"p/b", 2}, {"p/c", 3}, {"p/d&e", 4}}));
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/bkt/?list-type=2&prefix=p%2F");

  // The callback's error ends the listing.
  const base::Error stop = base::Error::New("stop");
  auto st = c.List({}, "p/", [&](const std::string&, int64_t) { return Status(base::Fail(stop)); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), stop));
  EXPECT_EQ(srv.Count(), 4u);
}

TEST(S3Operations, ListStopsAtARepeatedContinuationToken) {
  // Page a leads to b, b back to a: followed blindly, a loop without end.
  ScriptedServer srv([](const SeenRequest& r) {
    if (r.query.find("continuation-token=b") != std::string::npos) return Reply{200, {}, Page({{"p/2", 2}}, "a")};
    if (r.query.find("continuation-token=a") != std::string::npos) return Reply{200, {}, Page({{"p/1", 1}}, "b")};
    return Reply{200, {}, Page({{"p/0", 0}}, "a")};
  });
  std::vector<std::string> seen;
  auto st = MakeClient(srv.URL()).List({}, "p/", [&](const std::string& k, int64_t) {
    seen.push_back(k);
    return Status();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "s3 LIST p/: the listing repeats its continuation token \"a\"");
  EXPECT_EQ(seen, (std::vector<std::string>{"p/0", "p/1", "p/2"}));
  EXPECT_EQ(srv.Count(), 3u);
}

TEST(S3Operations, ListRefusesAnUndecodableListing) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"<ListBucketResult><Contents>", "s3 LIST p: xml: "},
      {"", "s3 LIST p: xml: "},
      {"<ListBucketResult><Contents><Key>k</Key><Size>ten</Size></Contents></ListBucketResult>",
       "s3 LIST p: size \"ten\" of \"k\" is not a number"},
  };
  for (const auto& c : cases) {
    ScriptedServer srv([&](const SeenRequest&) { return Reply{200, {}, c.body}; });
    auto st = MakeClient(srv.URL()).List({}, "p", [](const std::string&, int64_t) { return Status(); });
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), StartsWith(c.want));
  }
}

// ----------------------------------------------------------- credentials

// A scripted instance metadata service speaking IMDSv2.
struct Metadata {
  std::string token = "imds-token-1";
  int listStatus = 200;
  std::string roles = "role-a\nrole-b\n";
  std::string code = "Success";
  std::string expiration = "";
  std::unique_ptr<ScriptedServer> srv;

  Metadata() {
    srv = std::make_unique<ScriptedServer>([this](const SeenRequest& r) {
      const std::string base = "/latest/meta-data/iam/security-credentials/";
      if (r.method == "PUT" && r.path == "/latest/api/token") {
        if (r.Header("x-aws-ec2-metadata-token-ttl-seconds") != "300") return Reply{400, {}, ""};
        return Reply{200, {}, token};
      }
      if (r.Header("x-aws-ec2-metadata-token") != token) return Reply{401, {}, ""};
      if (r.method == "GET" && r.path == base) return Reply{listStatus, {}, roles};
      if (r.method == "GET" && r.path == base + "role-a")
        return Reply{200, {}, "{\"Code\":\"" + code + "\",\"AccessKeyId\":\"ASIAROLE\",\"SecretAccessKey\":\"role-secret\","
                              "\"Token\":\"role-token\",\"Expiration\":\"" + expiration + "\"}"};
      return Reply{404, {}, ""};
    });
  }
  size_t TokenRequests() const {
    size_t n = 0;
    for (const auto& r : srv->Requests()) n += r.path == "/latest/api/token";
    return n;
  }
};

using Env = std::map<std::string, std::string>;
ChainOptions WithEnv(const Env& env) {
  return {[env](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  }};
}

std::string RFC3339(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

TEST(S3Credentials, SourcesAreTriedInOrder) {
  Metadata imds;
  std::string dir = TempDir();
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/named", "[default]\naws_access_key_id = FILEAK\naws_secret_access_key=FILESK\n"));
  std::filesystem::create_directories(dir + "/home/.aws");
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/home/.aws/credentials",
                                    "[default]\naws_access_key_id=DEFAK\naws_secret_access_key=DEFSK\n"
                                    "[work]\n  aws_access_key_id = WORKAK  \naws_secret_access_key=WORKSK\n"
                                    "aws_session_token=WORKTOK\nregion=eu-west-1\n"
                                    "[profile keyword]\naws_access_key_id=KWAK\naws_secret_access_key=KWSK\n"
                                    "[halfway]\naws_access_key_id=HALFAK\n"));
  const std::string home = dir + "/home", named = dir + "/named";
  struct Case {
    std::string name;
    Env env;
    std::string key, secret, token;
    size_t metadataCalls;
  } cases[] = {
      {"environment first",
       {{"AWS_ACCESS_KEY_ID", "ENVAK"}, {"AWS_SECRET_ACCESS_KEY", "ENVSK"}, {"AWS_SESSION_TOKEN", "ENVTOK"},
        {"AWS_SHARED_CREDENTIALS_FILE", named}, {"HOME", home}},
       "ENVAK", "ENVSK", "ENVTOK", 0},
      {"environment wins even without a secret",
       {{"AWS_ACCESS_KEY_ID", "ENVAK"}, {"AWS_SHARED_CREDENTIALS_FILE", named}},
       "ENVAK", "", "", 0},
      {"file named by the variable", {{"AWS_SHARED_CREDENTIALS_FILE", named}, {"HOME", home}}, "FILEAK", "FILESK", "", 0},
      {"home file, default profile", {{"HOME", home}}, "DEFAK", "DEFSK", "", 0},
      {"home file, chosen profile", {{"HOME", home}, {"AWS_PROFILE", "work"}}, "WORKAK", "WORKSK", "WORKTOK", 0},
      {"profile keyword in the header is not that profile",
       {{"HOME", home}, {"AWS_PROFILE", "keyword"}},
       "ASIAROLE", "role-secret", "role-token", 1},
      {"profile without a secret falls through",
       {{"HOME", home}, {"AWS_PROFILE", "halfway"}},
       "ASIAROLE", "role-secret", "role-token", 1},
      {"instance role last", {{"HOME", dir + "/nowhere"}}, "ASIAROLE", "role-secret", "role-token", 1},
  };
  for (auto& c : cases) {
    c.env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = imds.srv->URL() + "/";
    const size_t before = imds.TokenRequests();
    auto r = DefaultChain(WithEnv(c.env))({});
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->AccessKey, c.key) << c.name;
    EXPECT_EQ(r->SecretKey, c.secret) << c.name;
    EXPECT_EQ(r->SessionToken, c.token) << c.name;
    EXPECT_EQ(imds.TokenRequests() - before, c.metadataCalls) << c.name;
  }

  auto none = DefaultChain(WithEnv({{"HOME", dir + "/nowhere"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1"}}))({});
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Message(),
              StartsWith("no AWS credentials: not in the environment, no ~/.aws/credentials, and no instance role ("));
  EXPECT_THAT(none.error().Message(), HasSubstr("127.0.0.1:1"));
  std::filesystem::remove_all(dir);
}

TEST(S3Credentials, InstanceMetadataUsesATokenThenTheRole) {
  Metadata imds;
  imds.expiration = "2030-01-02T03:04:05.5+01:00";
  auto r = DefaultChain(WithEnv({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.srv->URL()}}))({});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->AccessKey, "ASIAROLE");
  EXPECT_EQ(r->SessionToken, "role-token");
  std::tm tm{};
  strptime("2030-01-02T02:04:05", "%Y-%m-%dT%H:%M:%S", &tm);
  EXPECT_EQ(r->Expiry, std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(500));

  auto reqs = imds.srv->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "PUT /latest/api/token");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].path, "GET /latest/meta-data/iam/security-credentials/");
  EXPECT_EQ(reqs[2].method + " " + reqs[2].path, "GET /latest/meta-data/iam/security-credentials/role-a");
  EXPECT_EQ(reqs[2].Header("x-aws-ec2-metadata-token"), "imds-token-1");

  struct Case {
    std::function<void(Metadata&)> setup;
    std::string want;
  } failures[] = {
      {[](Metadata& m) { m.listStatus = 404; }, "IMDS /latest/meta-data/iam/security-credentials/: HTTP 404"},
      {[](Metadata& m) { m.roles = "  \nrole-b"; }, "no role attached"},
      {[](Metadata& m) { m.code = "AssumeRoleUnauthorizedAccess"; }, "role role-a: AssumeRoleUnauthorizedAccess"},
      {[](Metadata& m) { m.token = "bad\r\ntoken"; }, "IMDS token: the answer holds a line break"},
  };
  for (const auto& f : failures) {
    Metadata m;
    f.setup(m);
    auto bad = DefaultChain(WithEnv({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", m.srv->URL()}}))({});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(),
              "no AWS credentials: not in the environment, no ~/.aws/credentials, and no instance role (" + f.want + ")");
  }
}

TEST(S3Credentials, ReusedUntilFiveMinutesBeforeExpiry) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::string expiration;
    size_t fetches;
  } cases[] = {
      {RFC3339(now + std::chrono::minutes(4)), 2},
      {RFC3339(now + std::chrono::hours(1)), 1},
      {"", 1},
      {"not a time", 1},
  };
  for (const auto& c : cases) {
    Metadata imds;
    imds.expiration = c.expiration;
    auto source = DefaultChain(WithEnv({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.srv->URL()}}));
    ASSERT_TRUE(source({}));
    ASSERT_TRUE(source({}));
    EXPECT_EQ(imds.TokenRequests(), c.fetches) << c.expiration;
  }

  // Credentials without expiry stay for the source's life.
  Env env{{"AWS_ACCESS_KEY_ID", "FIRST"}};
  auto source = DefaultChain({[&env](const char* n) { return env.count(n) ? env[n] : std::string(); }});
  ASSERT_EQ(source({})->AccessKey, "FIRST");
  env["AWS_ACCESS_KEY_ID"] = "SECOND";
  EXPECT_EQ(source({})->AccessKey, "FIRST");
}

TEST(S3Credentials, SharedFileParsing) {
  struct Case {
    std::string text, profile;
    bool found;
    std::string key, secret;
  } cases[] = {
      {"[default]\naws_access_key_id=A\naws_secret_access_key=S\n", "default", true, "A", "S"},
      {"\r\n  [default]  \r\n aws_access_key_id = A = B \r\n aws_secret_access_key=S\r\n", "default", true, "A = B", "S"},
      {"[other]\naws_access_key_id=A\naws_secret_access_key=S\n", "default", false, "", ""},
      {"[default]\naws_access_key_id=A\n[x]\naws_secret_access_key=S\n", "default", false, "A", ""},
      {"[profile dev]\naws_access_key_id=A\naws_secret_access_key=S\n", "dev", false, "", ""},
      {"aws_access_key_id=A\naws_secret_access_key=S\n", "default", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseSharedCredentials(c.text, c.profile);
    EXPECT_EQ(r.Found, c.found) << c.text;
    EXPECT_EQ(r.Creds.AccessKey, c.key) << c.text;
    EXPECT_EQ(r.Creds.SecretKey, c.secret) << c.text;
  }
}

}  // namespace
}  // namespace quorl::s3lite
