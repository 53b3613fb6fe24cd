// The default credentials chain: environment, shared credentials file,
// instance metadata service (IMDSv2).
#include <cstdlib>
#include <mutex>
#include <optional>

#include "engine/json/json.h"
#include "engine/s3lite/s3lite.h"
#include "engine/s3lite/transport.h"

namespace quorl::s3lite {

namespace {

using Clock = std::chrono::system_clock;

constexpr auto kRefreshMargin = std::chrono::seconds(300);
constexpr auto kMetadataTimeout = std::chrono::seconds(3);
constexpr const char* kMetadataDefault = "http://169.254.169.254";
constexpr const char* kRolePath = "/latest/meta-data/iam/security-credentials/";
constexpr int64_t kMetadataBodyLimit = 1 << 20;

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// RFC 3339: 2006-01-02T15:04:05[.999999999](Z|+07:00).
std::optional<Clock::time_point> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec))
    return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  size_t i = 19;
  nanoseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    ++i;
    int64_t scale = 100000000, n = 0;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (scale > 0) n += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
    frac = nanoseconds(n);
  }
  seconds offset{0};
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, om))
      return std::nullopt;
    offset = hours(oh) + minutes(om);
    if (s[i] == '-') offset = -offset;
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - offset;
  return time_point_cast<Clock::duration>(t + frac);
}

struct Chain {
  std::mutex mu;
  ChainOptions opts;
  std::optional<Credentials> found;
  std::shared_ptr<HTTPClient> metadata;

  std::string Env(const char* name) const { return opts.Getenv(name); }

  Result<Credentials> Lookup(const base::Context& ctx) {
    std::lock_guard lock(mu);
    if (found && !found->AccessKey.empty() &&
        (found->Expiry == Clock::time_point{} || found->Expiry - Clock::now() > kRefreshMargin))
      return *found;

    if (std::string id = Env("AWS_ACCESS_KEY_ID"); !id.empty()) {
      found = Credentials{id, Env("AWS_SECRET_ACCESS_KEY"), Env("AWS_SESSION_TOKEN"), {}};
      return *found;
    }

    std::string path = Env("AWS_SHARED_CREDENTIALS_FILE");
    if (path.empty()) {
      if (std::string home = Env("HOME"); !home.empty()) path = home + "/.aws/credentials";
    }
    if (!path.empty()) {
      if (auto text = base::ReadFile(path)) {
        std::string profile = Env("AWS_PROFILE");
        if (profile.empty()) profile = "default";
        auto shared = ParseSharedCredentials(*text, profile);
        if (shared.Found) {
          found = shared.Creds;
          return *found;
        }
      }
    }

    auto role = FromMetadata(ctx);
    if (!role) {
      return base::Fail(base::Error::Wrap(
          base::Sprintf("no AWS credentials: not in the environment, no ~/.aws/credentials, and no instance role (%v)",
                        role.error()),
          role.error()));
    }
    found = *role;
    return *found;
  }

  // One GET or PUT to the metadata service; gives the status and the body.
  Result<std::pair<int, std::string>> Call(const base::Context& ctx, const std::string& method, const std::string& url,
                                           std::vector<std::pair<std::string, std::string>> headers) {
    internal::HTTPRequest req{method, url, std::move(headers)};
    std::unique_ptr<internal::Upload> upload;
    if (method == "PUT") upload = internal::BytesUpload({});
    auto resp = internal::Send(*metadata, ctx, req, std::move(upload));
    if (!resp) return base::Fail(resp.error());
    auto body = internal::ReadBody(*resp->body, kMetadataBodyLimit);
    resp->body->Close();
    if (!body) return base::Fail(body.error());
    return std::pair<int, std::string>(resp->status, std::move(*body));
  }

  Result<Credentials> FromMetadata(const base::Context& ctx) {
    std::string base = Env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    if (base.empty()) base = kMetadataDefault;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!metadata) metadata = std::make_shared<HTTPClient>(kMetadataTimeout, /*direct=*/true);

    auto tok = Call(ctx, "PUT", base + "/latest/api/token", {{"X-aws-ec2-metadata-token-ttl-seconds", "300"}});
    if (!tok) return base::Fail(tok.error());
    // Whatever the status, the body is the token; it goes into a header, so
    // it must not be able to add lines of its own.
    std::string token(Trim(tok->second));
    if (token.find_first_of("\r\n") != std::string::npos)
      return base::Failf("IMDS token: the answer holds a line break");

    auto list = Call(ctx, "GET", base + kRolePath, {{"X-aws-ec2-metadata-token", token}});
    if (!list) return base::Fail(list.error());
    if (list->first != 200) return base::Failf("IMDS %s: HTTP %d", kRolePath, list->first);
    std::string_view first = list->second;
    first = first.substr(0, first.find('\n'));
    std::string role(Trim(first));
    if (role.empty()) return base::Failf("no role attached");

    std::string rolePath = kRolePath + role;
    auto doc = Call(ctx, "GET", base + rolePath, {{"X-aws-ec2-metadata-token", token}});
    if (!doc) return base::Fail(doc.error());
    if (doc->first != 200) return base::Failf("IMDS %s: HTTP %d", rolePath, doc->first);
    auto parsed = json::Parse(doc->second);
    if (!parsed || !parsed->is_object()) {
      if (!parsed) return base::Failf("IMDS %s: %w", rolePath, parsed.error());
      return base::Failf("IMDS %s: not a JSON object", rolePath);
    }
    auto text = [&](const char* key) -> std::string {
      auto it = parsed->find(key);
      return it != parsed->end() && it->is_string() ? it->template get<std::string>() : std::string();
    };
    if (std::string code = text("Code"); code != "Success") return base::Failf("role %s: %s", role, code);
    Credentials c{text("AccessKeyId"), text("SecretAccessKey"), text("Token"), {}};
    if (auto exp = ParseRFC3339(text("Expiration"))) c.Expiry = *exp;
    return c;
  }
};

}  // namespace

SharedFileCredentials ParseSharedCredentials(std::string_view text, std::string_view profile) {
  SharedFileCredentials out;
  const std::string header = "[" + std::string(profile) + "]";
  bool inside = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.starts_with("[")) {
      inside = line == header;
      continue;
    }
    if (!inside) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    if (name == "aws_access_key_id") out.Creds.AccessKey = value;
    else if (name == "aws_secret_access_key") out.Creds.SecretKey = value;
    else if (name == "aws_session_token") out.Creds.SessionToken = value;
  }
  out.Found = !out.Creds.AccessKey.empty() && !out.Creds.SecretKey.empty();
  return out;
}

CredentialsSource DefaultChain() { return DefaultChain(ChainOptions{}); }

CredentialsSource DefaultChain(ChainOptions opts) {
  auto chain = std::make_shared<Chain>();
  if (!opts.Getenv) {
    opts.Getenv = [](const char* name) {
      const char* v = std::getenv(name);
      return v ? std::string(v) : std::string();
    };
  }
  chain->opts = std::move(opts);
  return [chain](const base::Context& ctx) { return chain->Lookup(ctx); };
}

}  // namespace quorl::s3lite
