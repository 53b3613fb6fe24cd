// Object-store client: just enough of the S3 REST interface for a blob tier.
// It parses s3://bucket/prefix locations, finds credentials the way the AWS
// tools do (environment, shared credentials file, instance metadata with
// IMDSv2 tokens), signs every request with Signature Version 4 and puts,
// gets, heads, deletes and lists objects with bounded retries.
//
// HTTP goes through libcurl and XML through pugixml. The signer is written
// here over OpenSSL's HMAC and SHA-256: curl's own SigV4 support does not
// add x-amz-content-sha256, which S3 requires, and no Debian package offers
// a standalone signer.
//
// All failures come back as values; nothing is logged. Credentials never
// appear in an error text.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/base.h"

namespace quorl::s3lite {

using base::Result;
using base::Status;

// ------------------------------------------------------------ credentials

struct Credentials {
  std::string AccessKey;
  std::string SecretKey;
  std::string SessionToken;  // may be empty
  // The zero time point means the credentials do not expire.
  std::chrono::system_clock::time_point Expiry{};
};

// A source of credentials; called before every signed attempt.
using CredentialsSource = std::function<Result<Credentials>(const base::Context&)>;

// Where the default chain looks. Getenv reads the process environment unless
// replaced (tests give each case its own environment). The home directory is
// HOME from the same lookup.
struct ChainOptions {
  std::function<std::string(const char* name)> Getenv;
};

// The default credentials chain: environment (AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN), then the shared credentials file
// (AWS_SHARED_CREDENTIALS_FILE or ~/.aws/credentials, profile AWS_PROFILE or
// "default"), then the instance metadata service (AWS_EC2_METADATA_SERVICE_
// ENDPOINT or the link-local address) with an IMDSv2 token. Credentials found
// are reused until five minutes before they expire. One lookup at a time.
CredentialsSource DefaultChain();
CredentialsSource DefaultChain(ChainOptions opts);

// The profile's keys in a shared credentials file's text; found only when
// both the access key and the secret key are non-empty.
struct SharedFileCredentials {
  Credentials Creds;
  bool Found = false;
};
SharedFileCredentials ParseSharedCredentials(std::string_view text, std::string_view profile);

// ------------------------------------------------------------------ HTTP

// The transport: libcurl, one transfer per request, connections kept and
// reused between requests of one client. The time-out covers a whole
// request, reading of the response body included.
class HTTPClient {
 public:
  // `direct`: never go through a proxy named by the environment.
  explicit HTTPClient(base::Duration timeout, bool direct = false);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  struct Impl;
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// A response body being received. Read returns 0 at its end; a transfer that
// breaks off early is an error, never a short body. Close may be called at
// any time (also implicitly by the destructor).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual void Close() = 0;
};

// --------------------------------------------------------------- errors

// A request that the service answered with a failing status. Carried as the
// typed detail of the returned error (base::As<s3lite::Error>).
struct Error {
  std::string Op;   // "PUT", "GET", "HEAD", "DELETE", "LIST" or "PUT-BUCKET"
  std::string Key;  // object key; prefix of a listing; bucket for creation
  int Status = 0;
  std::string Code;  // the service's error code, when its body names one
  std::string Body;  // the first 4096 bytes of the response body
  std::string String() const;
};

// Whether the error is, or wraps, an Error with status 404.
bool NotFound(const base::Error& err);

// -------------------------------------------------------------- signing

// One request to sign with Signature Version 4 for the service "s3".
struct SigningRequest {
  std::string Method;
  std::string Path;  // the escaped path, "/" when empty
  // Query parameters, unescaped; several values of one name are allowed.
  std::vector<std::pair<std::string, std::string>> Query;
  // Every header to sign (names in any case); the Host header included.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string PayloadHash;
  std::string Region;
  std::chrono::system_clock::time_point Time;
};

// The Authorization header value for the request.
std::string sign(const SigningRequest& req, const Credentials& creds);

// S3's escaping: letters, digits and - . _ ~ stay, every other byte becomes
// %XX with upper-case hex digits.
std::string awsEscape(std::string_view s);
// Lower-case hex SHA-256.
std::string hexSHA(std::span<const uint8_t> data);
inline std::string hexSHA(std::string_view s) { return hexSHA(base::AsBytes(s)); }
// HMAC-SHA256 of `text` under `key`.
std::array<uint8_t, 32> hmacSHA(std::span<const uint8_t> key, std::string_view text);

// ------------------------------------------------------------------ client

// Parses "s3://bucket/prefix" into the bucket and the prefix without leading
// or trailing "/".
Result<std::pair<std::string, std::string>> ParseURI(std::string_view location);

struct Options {
  // Empty: the provider's regional endpoint. Set: that base URL (with its
  // scheme), path style.
  std::string Endpoint;
  // Empty: AWS_REGION, else AWS_DEFAULT_REGION, else "us-east-1".
  std::string Region;
  bool PathStyle = false;
  // None: the default chain, one per client.
  CredentialsSource Creds;
  // None: a client with a 10-minute time-out per request.
  std::shared_ptr<HTTPClient> HTTP;
  // The unit of the back-off between attempts: attempt k waits k² units.
  base::Duration RetryUnit = std::chrono::milliseconds(500);
  // Keys asked for per listing page; 0 leaves it to the service (1,000).
  int ListPageSize = 0;
};

// The engine's object-store settings, read at each call: QUORL_S3_ENDPOINT
// (the base URL of an S3-compatible server; when set, requests use path
// style) and QUORL_S3_REGION. Unset ones leave the client's defaults.
Options EnvOptions();

class Client {
 public:
  std::string Bucket;
  std::string Region;

  struct HeadResult {
    int64_t Size = 0;
    bool Exists = false;
  };
  struct GetResult {
    std::unique_ptr<BodyStream> Body;
    int64_t Length = -1;  // as the response declares; -1 when it does not
  };
  using ListFn = std::function<Status(const std::string& key, int64_t size)>;

  // Uploads a file, streaming it; `sha256Hex` empty: hashed here first.
  Status PutFile(const base::Context& ctx, const std::string& key, const std::string& path,
                 std::string_view sha256Hex = {}, std::string_view contentType = {}) const;
  Status Put(const base::Context& ctx, const std::string& key, std::span<const uint8_t> data,
             std::string_view contentType = {}) const;
  // The caller reads and closes the body.
  Result<GetResult> Get(const base::Context& ctx, const std::string& key) const;
  // A missing object is {0, false} without error.
  Result<HeadResult> Head(const base::Context& ctx, const std::string& key) const;
  // A missing object is no error.
  Status Delete(const base::Context& ctx, const std::string& key) const;
  // Calls fn for every key under the prefix, in the listing's order; an
  // error from fn ends the listing and is returned. A continuation token the
  // server already gave once ends the listing with an error.
  Status List(const base::Context& ctx, const std::string& prefix, const ListFn& fn) const;
  // Creates the bucket; one that exists already counts as success.
  Status PutBucketForTest(const base::Context& ctx) const;

  // The object's URL: each "/"-separated segment of the key escaped.
  std::string objectURL(std::string_view key) const;
  const std::string& Endpoint() const { return endpoint_; }
  bool PathStyle() const { return pathStyle_; }

 private:
  friend Result<Client> New(const std::string& bucket, Options opts);
  Client() = default;
  struct Request;
  struct Response;
  Result<Response> do_(const base::Context& ctx, std::string_view op, std::string_view key,
                       Request& req, std::initializer_list<int> success) const;
  // Every header to send: the request's own, the signing ones and the
  // Authorization header.
  std::vector<std::pair<std::string, std::string>> signRequest(
      const Request& req, const Credentials& creds, std::chrono::system_clock::time_point now) const;
  std::string bucketPath() const;

  std::string endpoint_;  // base URL without a trailing "/"
  std::string origin_;    // scheme and authority of the endpoint
  std::string basePath_;  // the endpoint's own path, usually empty
  std::string host_;      // the Host header: host, and port when given
  bool pathStyle_ = false;
  CredentialsSource creds_;
  std::shared_ptr<HTTPClient> http_;
  base::Duration retryUnit_{};
  int listPageSize_ = 0;
};

Result<Client> New(const std::string& bucket, Options opts = {});
// ParseURI, then New with the bucket; gives the client and the prefix.
Result<std::pair<Client, std::string>> Open(std::string_view location, Options opts = {});

}  // namespace quorl::s3lite
