// Signature Version 4 over OpenSSL's HMAC-SHA256.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>

#include "engine/s3lite/s3lite.h"

namespace quorl::s3lite {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "20130524T000000Z" in UTC.
std::string AmzDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

std::string awsEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string hexSHA(std::span<const uint8_t> data) { return base::Sha256Hex(data); }

std::array<uint8_t, 32> hmacSHA(std::span<const uint8_t> key, std::string_view text) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), out.data(), &len);
  return out;
}

std::string sign(const SigningRequest& req, const Credentials& creds) {
  const std::string amzDate = AmzDate(req.Time);
  const std::string date = amzDate.substr(0, 8);
  const std::string scope = date + "/" + req.Region + "/s3/aws4_request";

  // Canonical query: sorted by name, values of one name sorted too.
  std::vector<std::pair<std::string, std::string>> query;
  query.reserve(req.Query.size());
  for (const auto& [name, value] : req.Query) query.emplace_back(awsEscape(name), awsEscape(value));
  std::sort(query.begin(), query.end());
  std::string canonicalQuery;
  for (const auto& [name, value] : query) {
    if (!canonicalQuery.empty()) canonicalQuery += '&';
    canonicalQuery += name + "=" + value;
  }

  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(req.Headers.size());
  for (const auto& [name, value] : req.Headers) headers.emplace_back(Lower(name), std::string(Trim(value)));
  std::sort(headers.begin(), headers.end());
  std::string canonicalHeaders, signedHeaders;
  for (const auto& [name, value] : headers) {
    canonicalHeaders += name + ":" + value + "\n";
    if (!signedHeaders.empty()) signedHeaders += ';';
    signedHeaders += name;
  }

  const std::string canonicalRequest = req.Method + "\n" + (req.Path.empty() ? "/" : req.Path) + "\n" +
                                       canonicalQuery + "\n" + canonicalHeaders + "\n" + signedHeaders + "\n" +
                                       req.PayloadHash;
  const std::string stringToSign =
      "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + hexSHA(canonicalRequest);

  std::string secret = "AWS4" + creds.SecretKey;
  auto kDate = hmacSHA(base::AsBytes(secret), date);
  OPENSSL_cleanse(secret.data(), secret.size());
  auto kRegion = hmacSHA(kDate, req.Region);
  auto kService = hmacSHA(kRegion, "s3");
  auto kSigning = hmacSHA(kService, "aws4_request");
  auto signature = hmacSHA(kSigning, stringToSign);
  for (auto* k : {&kDate, &kRegion, &kService, &kSigning}) OPENSSL_cleanse(k->data(), k->size());

  return "AWS4-HMAC-SHA256 Credential=" + creds.AccessKey + "/" + scope + ", SignedHeaders=" + signedHeaders +
         ", Signature=" + base::HexEncode(signature);
}

}  // namespace quorl::s3lite
