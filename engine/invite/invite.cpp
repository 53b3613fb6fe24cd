// The link and reply-code grammar, and the punch tokens derived from an
// invitation.
#include <algorithm>
#include <map>

#include "engine/invite/internal.h"
#include "engine/invite/invite.h"

namespace quorl::invite {

namespace b = quorl::base;

namespace {

// ------------------------------------------------------------- escaping

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void putEscaped(std::string& out, unsigned char c) {
  static const char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

// One path segment: sub-delimiters that cannot cut a segment stay as they
// are; "/", ";", "," and "?" are escaped with everything else.
std::string escapeSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || c == '@' || c == ':' || c == '&' || c == '=' || c == '+' || c == '$')
      out += static_cast<char>(c);
    else
      putEscaped(out, c);
  }
  return out;
}

// A form value: space as "+", every byte but the unreserved ones escaped.
std::string escapeForm(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c))
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      putEscaped(out, c);
  }
  return out;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `plusSpace` for form values. The bad escape on failure.
b::Result<std::string> unescape(std::string_view s, bool plusSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0)
        return b::Failf("invalid URL escape %q", s.substr(i, std::min<size_t>(3, s.size() - i)));
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && plusSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// ---------------------------------------------------------------- URLs

// The parts of a URL this package reads, decoded.
struct URL {
  std::string Scheme;  // lower case
  std::string Host;    // the authority less any user information, as written
  std::string Path;
  std::string Fragment;
  std::map<std::string, std::vector<std::string>> Query;

  std::string First(const std::string& key) const {
    auto it = Query.find(key);
    return it == Query.end() || it->second.empty() ? std::string() : it->second.front();
  }
};

// Form-encoded pairs joined by "&"; pairs that do not decode (or hold a
// ";") are skipped.
void parseQuery(std::string_view q, URL& u) {
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    auto val = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !val) continue;
    u.Query[*key].push_back(std::move(*val));
  }
}

b::Result<URL> parseURL(std::string_view raw) {
  auto fail = [&](const b::Error& why) { return b::Failf("parse %q: %s", raw, why.Message()); };
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return fail(b::Error::New("net/url: invalid control character in URL"));

  URL u;
  std::string_view rest = raw;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = unescape(rest.substr(hash + 1), false);
    if (!frag) return fail(frag.error());
    u.Fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }

  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(b::Error::New("missing protocol scheme"));
      for (char s : rest.substr(0, i)) u.Scheme += static_cast<char>(s >= 'A' && s <= 'Z' ? s - 'A' + 'a' : s);
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    parseQuery(rest.substr(q + 1), u);
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.starts_with('[') && authority.find(']') == std::string_view::npos)
      return fail(b::Error::New("missing ']' in host"));
    auto host = unescape(authority, false);
    if (!host) return fail(host.error());
    u.Host = std::move(*host);
  } else if (!u.Scheme.empty() && !rest.starts_with('/')) {
    return u;  // an opaque URL: no host, no path
  }
  auto path = unescape(rest, false);
  if (!path) return fail(path.error());
  u.Path = std::move(*path);
  return u;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view dropSlash(std::string_view p) { return p.starts_with('/') ? p.substr(1) : p; }

}  // namespace

// ------------------------------------------------------- host and port

b::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  auto bad = [&](std::string_view why) { return b::Failf("address %s: %s", addr, why); };
  std::string_view host, port;
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  size_t j = 0, k = 0;
  if (addr.starts_with('[')) {
    const size_t end = addr.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    if (end + 1 == addr.size()) return bad("missing port in address");
    if (end + 1 != colon) return bad(addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = addr.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
  }
  if (addr.find('[', j) != std::string_view::npos) return bad("unexpected '[' in address");
  if (addr.find(']', k) != std::string_view::npos) return bad("unexpected ']' in address");
  port = addr.substr(colon + 1);
  return std::pair{std::string(host), std::string(port)};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

std::optional<int> portNumber(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int p = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + (c - '0');
  }
  if (p < 1 || p > 65535) return std::nullopt;
  return p;
}

// ---------------------------------------------------------------- links

std::string Format(std::string_view host, int port, std::string_view library, std::string_view nodeID) {
  return FormatMeet(host, port, library, nodeID, "", "", {});
}

std::string FormatMeet(std::string_view host, int port, std::string_view library, std::string_view nodeID,
                       std::string_view udp, std::string_view secret, const std::vector<std::string>& dht) {
  std::string out = "quorl://" + joinHostPort(host, std::to_string(port)) + "/" + escapeSegment(library);
  std::vector<std::pair<std::string_view, std::string>> query;
  std::string contacts;
  for (size_t i = 0; i < dht.size(); ++i) contacts += (i ? "," : "") + dht[i];
  if (!dht.empty()) query.emplace_back("dht", contacts);
  if (!secret.empty()) query.emplace_back("inv", std::string(secret));
  if (!udp.empty()) query.emplace_back("udp", std::string(udp));
  for (size_t i = 0; i < query.size(); ++i) {
    out += i ? '&' : '?';
    out += query[i].first;
    out += '=';
    out += escapeForm(query[i].second);
  }
  out += '#';
  out += nodeID;
  return out;
}

b::Result<Invite> Parse(std::string_view text) {
  auto u = parseURL(trimSpace(text));
  if (!u) return b::Fail(u.error());
  if (u->Scheme != "quorl") return b::Failf("not a quorl:// link");
  auto hp = splitHostPort(u->Host);
  if (!hp) return b::Failf("the link has no host:port: %v", hp.error());
  const auto port = portNumber(hp->second);
  if (!port) return b::Failf("bad port %q", hp->second);

  // The path was decoded once when the URL was read; the library is that
  // one segment. Decoding it again would misread names that hold "%".
  Invite inv;
  inv.Library = std::string(dropSlash(u->Path));
  if (inv.Library.empty() || inv.Library.find('/') != std::string::npos)
    return b::Failf("the link names no library");
  if (u->Fragment.size() < 16) return b::Failf("the link carries no node id");
  inv.NodeID = u->Fragment;

  inv.UDP = u->First("udp");
  if (!inv.UDP.empty())
    if (auto s = splitHostPort(inv.UDP); !s) return b::Failf("the link's udp mapping is not host:port: %v", s.error());
  if (const std::string dht = u->First("dht"); !dht.empty()) {
    size_t from = 0;
    for (;;) {
      const size_t comma = dht.find(',', from);
      std::string piece = dht.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
      if (!splitHostPort(piece)) return b::Failf("the link's dht contact %q is not host:port", piece);
      inv.DHT.push_back(std::move(piece));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  inv.Secret = u->First("inv");
  inv.Host = hp->first;
  inv.Port = *port;
  return inv;
}

// ---------------------------------------------------------- reply codes

namespace {

// The bytes of an authority that would end it or be read as an escape,
// escaped: the address reads back as it was (an IPv6 zone's "%" included).
std::string escapeHost(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f || c == '%' || c == '/' || c == '?' || c == '#' || c == '@')
      putEscaped(out, c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

bool hasControlOrSpace(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

}  // namespace

std::string FormatReply(const Reply& r) {
  std::string addr = r.Addr;
  if (auto hp = splitHostPort(r.Addr)) addr = joinHostPort(hp->first, hp->second);
  return "quorl-reply://" + escapeHost(addr) + "/" + escapeSegment(r.NodeID) + "#" + std::to_string(r.Token);
}

b::Result<Reply> ParseReply(std::string_view text) {
  auto u = parseURL(trimSpace(text));
  if (!u) return b::Fail(u.error());
  if (u->Scheme != "quorl-reply") return b::Failf("not a quorl-reply:// code");
  if (auto hp = splitHostPort(u->Host); !hp) return b::Failf("the code has no host:port: %v", hp.error());
  // Escapes decode to any byte: an address or id holding a control
  // character or a space was never written by a node.
  if (hasControlOrSpace(u->Host)) return b::Failf("the code's address %q is not an address", u->Host);
  Reply r;
  r.Addr = u->Host;
  r.NodeID = std::string(dropSlash(u->Path));
  if (r.NodeID.size() < 16 || hasControlOrSpace(r.NodeID)) return b::Failf("the code carries no node id");
  const std::string& tok = u->Fragment;
  uint64_t v = 0;
  bool ok = !tok.empty() && tok.size() <= 20;
  for (char c : tok) {
    if (c < '0' || c > '9' || v > UINT32_MAX) {
      ok = false;
      break;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!ok || v > UINT32_MAX) return b::Failf("the code carries no token");
  r.Token = static_cast<uint32_t>(v);
  return r;
}

// --------------------------------------------------------- punch tokens

namespace {
// Mixed into every rendezvous token; all nodes of a deployment share it.
constexpr std::string_view kTokenLabel = "quorl-invite-punch1";
static_assert(kTokenLabel.size() == 19);
}  // namespace

uint32_t RendezvousToken(std::string_view secret) {
  uint32_t h = 2166136261u;
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 16777619u;
    }
  };
  mix(kTokenLabel);
  mix(secret);
  return h;
}

uint32_t punchToken(const Invite& inv) {
  return inv.Secret.empty() ? sync::NewPunchToken() : RendezvousToken(inv.Secret);
}

}  // namespace quorl::invite
