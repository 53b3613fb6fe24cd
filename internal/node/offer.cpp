// The pairing offer: the new device's listener that waits for one sealed
// link, and the vault device's push of a link to it.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <thread>

#include "engine/base/threads.h"
#include "engine/stream/stream.h"
#include "internal/node/internal.h"

namespace brindlock::node {

namespace b = quorl::base;
namespace st = quorl::stream;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kOfferPrefix = "brindlock-pair:";
constexpr std::string_view kLinkScheme = "quorl://";
constexpr size_t kKeyLen = 32;
// Also the shortest frame that receive tries to open. Anything below 24 bytes is dropped without
// an answer.
constexpr size_t kNonceLen = 24;
// Applies to each address in turn, so a code with three dead addresses can cost 9 s before
// SendLink gives up.
constexpr b::Duration kDial = 3s;
// One deadline for the whole push: making the link, sealing it, writing it and waiting for the
// answer byte.
constexpr b::Duration kExchange = 15s;
constexpr b::Duration kReceive = 10s;
// Connections an offer reads at once.
constexpr size_t kMaxReaders = 16;
// 26 bytes; both sides of an offer use the same.
constexpr std::string_view kAAD = "brindlock pairing offer v1";
// Pins the length but not the wording. An edit of equal length still compiles, yet a device with
// the old text can then no longer open what this one seals.
static_assert(kAAD.size() == 26);

// The casts matter: isspace is undefined for a negative char, which a byte above 127 can be.
std::string_view trimView(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Go's query escaping: unreserved characters stay, a space is "+", the rest
// "%XX".
std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Taking the bytes as unsigned keeps c >> 4 within 0 to 15. A comma, 0x2C, gives the digits 2
  // and 12 and so becomes "%2C".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

b::Result<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both hex digits must lie inside the text, and the length test comes first so that neither
      // index runs past the end. The error quotes at most three characters, fewer when the text
      // stops early.
      if (i + 2 >= s.size() + 0 || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return b::Failf("invalid URL escape %q", bad);
      }
      // For "%2C" this is 2 * 16 + 12 = 44, the comma. The loop's own step then skips the percent
      // sign, and the line below skips the two digits.
      out += char(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// An IP address as text, IPv4 or IPv6, nothing around it.
bool isIP(const std::string& s) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

// In host byte order, so that the masks in overlay and near read from the first octet down. IPv6
// and anything else that is not dotted IPv4 gives none.
std::optional<uint32_t> v4(const std::string& s) {
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

bool overlay(uint32_t a) { return (a & 0xFFC00000u) == 0x64400000u; }

// Near means sharing a /24 with one of our own addresses, or both lying in the overlay range,
// where the /24 says nothing about reachability. IPv6 on either side never matches.
bool near(const std::string& addr, const std::vector<std::string>& own) {
  auto a = v4(addr);
  if (!a) return false;
  for (const auto& o : own) {
    auto m = v4(o);
    if (!m) continue;
    if (overlay(*a) && overlay(*m)) return true;
    if ((*a & 0xFFFFFF00u) == (*m & 0xFFFFFF00u)) return true;
  }
  return false;
}

void zero(std::vector<uint8_t>& k) { vault::Wipe(std::span<uint8_t>(k)); }

b::Status writeFrame(st::Conn& c, std::span<const uint8_t> payload) {
  // The payload follows a four-byte length, highest byte first: 300 bytes are announced as 0, 0,
  // 1, 44. readFrame undoes exactly this.
  b::Bytes frame(4 + payload.size());
  const uint32_t n = static_cast<uint32_t>(payload.size());
  frame[0] = uint8_t(n >> 24), frame[1] = uint8_t(n >> 16), frame[2] = uint8_t(n >> 8), frame[3] = uint8_t(n);
  std::copy(payload.begin(), payload.end(), frame.begin() + 4);
  return st::WriteAll(c, frame);
}

b::Result<b::Bytes> readFrame(st::Conn& c) {
  uint8_t len[4];
  if (auto s = st::ReadFull(c, len); !s) return b::Fail(s.error());
  const uint32_t n = uint32_t(len[0]) << 24 | uint32_t(len[1]) << 16 | uint32_t(len[2]) << 8 | uint32_t(len[3]);
  // The length comes from the peer before anything is proven, so it is bounded before memory is
  // set aside for it.
  if (n > maxOfferFrame) return b::Failf("too long");
  b::Bytes out(n);
  if (auto s = st::ReadFull(c, out); !s) return b::Fail(s.error());
  return out;
}

// Used both for a refusal and for a connection that ends without an answer, since the sender
// cannot tell why the link was not taken.
const b::Error errNotTaken =
    b::Error::New("the other device did not take the link: it may be showing a newer code; scan that one");

b::Status sendTo(st::Conn& c, std::span<const uint8_t> key, const InviteFn& invite) {
  (void)c.SetDeadline(st::After(kExchange));
  // Our own end of the connection is an address the other device can evidently reach, so the link
  // is made for that host rather than for a guessed one.
  auto local = st::SplitHostPort(c.LocalAddr());
  std::string host = local ? local->first : c.LocalAddr();
  auto link = invite(host);
  if (!link) return b::Fail(link.error());
  auto sealed = vault::Seal(key, offerAAD(), b::AsBytes(*link));
  // Wiped before the seal's result is looked at, so the plain link is cleared on the failure path
  // too.
  vault::Wipe(*link);
  if (!sealed) return b::Fail(sealed.error());
  if (auto s = writeFrame(c, *sealed); !s) return s;
  uint8_t answer = 0;
  if (auto s = st::ReadFull(c, std::span<uint8_t>(&answer, 1)); !s || answer != 1) return b::Fail(errNotTaken);
  return b::Ok();
}

}  // namespace

std::span<const uint8_t> offerAAD() { return b::AsBytes(kAAD); }

bool IsOffer(std::string_view text) { return trimView(text).starts_with(kOfferPrefix); }

// The address list is escaped because of its commas. The key needs no escaping, as unpadded
// base64url uses only characters that queryEscape would leave alone.
std::string offerCode(const std::vector<std::string>& addrs, int port, std::span<const uint8_t> key) {
  std::string joined;
  for (size_t i = 0; i < addrs.size(); ++i) joined += (i ? "," : "") + addrs[i];
  return std::string(kOfferPrefix) + "?a=" + queryEscape(joined) + "&k=" + b::Base64URLEncode(key, false) +
         "&p=" + std::to_string(port);
}

// Pairs keep their order and duplicates, which lets parseOffer take the first of each. One bad
// part fails the whole query with the first error met, though the loop still runs through the
// rest.
b::Result<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  b::Error first;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (part.find(';') != std::string_view::npos) {
      if (!first) first = b::Errorf("invalid semicolon separator in query");
      continue;
    }
    if (part.empty()) continue;
    // Without "=" the whole part is the name and the value is empty.
    size_t eq = part.find('=');
    auto k = queryUnescape(part.substr(0, eq));
    if (!k) {
      if (!first) first = k.error();
      continue;
    }
    auto v = queryUnescape(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1));
    if (!v) {
      if (!first) first = v.error();
      continue;
    }
    out.emplace_back(std::move(*k), std::move(*v));
  }
  if (first) return b::Fail(first);
  return out;
}

// Checks run in a fixed order: prefix, query, port, key, address. A code with several faults
// reports the first of these.
b::Result<OfferCode> parseOffer(std::string_view code) {
  code = trimView(code);
  if (!code.starts_with(kOfferPrefix)) return b::Failf("that is not a Brindlock pairing code");
  code.remove_prefix(kOfferPrefix.size());
  if (code.starts_with('?')) code.remove_prefix(1);
  auto q = parseQuery(code);
  if (!q) return b::Fail(q.error());
  auto first = [&](std::string_view key) -> std::optional<std::string> {
    for (const auto& [k, v] : *q)
      if (k == key) return v;
    return std::nullopt;
  };
  OfferCode out;
  {
    auto p = first("p");
    int64_t port = 0;
    // At most five characters, all digits, keeps stoll from throwing: the largest value it can
    // meet is 99999, which the range check then refuses.
    bool ok = p && !p->empty() && p->size() <= 5;
    for (char c : p.value_or("")) ok = ok && c >= '0' && c <= '9';
    if (ok) port = std::stoll(*p);
    if (!ok || port < 1 || port > 65535) return b::Failf("the pairing code has no port");
    out.Port = int(port);
  }
  {
    auto k = first("k");
    b::Result<b::Bytes> key = b::Failf("missing");
    // Unpadded base64url only.
    if (k && k->find('=') == std::string::npos) key = b::Base64URLDecode(*k);
    if (!key || key->size() != kKeyLen) {
      // A key of the wrong length is still key material, so it is wiped before the error goes
      // back.
      if (key) zero(*key);
      return b::Failf("the pairing code has no key");
    }
    out.Key = std::move(*key);
  }
  std::string a = first("a").value_or("");
  size_t at = 0;
  // Runs at least once, so an absent list yields one empty piece, which isIP refuses. Pieces are
  // not trimmed: one with a leading space is dropped like a word.
  for (;;) {
    size_t comma = a.find(',', at);
    std::string piece = a.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (isIP(piece)) out.Addrs.push_back(piece);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  if (out.Addrs.empty()) {
    zero(out.Key);
    return b::Failf("the pairing code has no address");
  }
  return out;
}

std::vector<std::string> preferNear(const std::vector<std::string>& addrs, const std::vector<std::string>& own) {
  std::vector<std::string> out(addrs);
  // Stable, so the order given in the code survives within the near group and within the rest.
  std::stable_sort(out.begin(), out.end(),
                   [&](const std::string& x, const std::string& y) { return near(x, own) && !near(y, own); });
  return out;
}

// Only a failed dial moves on to the next address. Once a connection stands, its result is final,
// so invite is called at most once per push.
b::Status SendLink(std::string_view code, const InviteFn& invite, AddressFn own) {
  auto parsed = parseOffer(code);
  if (!parsed) return b::Fail(parsed.error());
  // Clears the key on each way out below. It is declared after parsed and so is destroyed first,
  // while the key it refers to still exists.
  struct Zero {
    std::vector<uint8_t>& k;
    ~Zero() { zero(k); }
  } zeroing{parsed->Key};
  const auto mine = own ? own() : Addresses();
  b::Error last;
  for (const auto& addr : preferNear(parsed->Addrs, mine)) {
    auto c = st::DialTCP(addr, parsed->Port, kDial);
    if (!c) {
      last = c.error();
      continue;
    }
    auto sent = sendTo(**c, parsed->Key, invite);
    (void)(*c)->Close();
    return sent;
  }
  std::string tried;
  for (size_t i = 0; i < parsed->Addrs.size(); ++i) tried += (i ? ", " : "") + parsed->Addrs[i];
  return b::Failf("could not reach the other device (at %s): are both on the same network, with Brindlock open there? (%v)",
                  tried, last);
}

// -------------------------------------------------------------- offer

struct Offer::State {
  // The code, the port and the listener are set before the accept task starts. The first two do
  // not change afterwards, which is why Code and Port read them without the lock.
  std::string code;
  int port = 0;
  std::unique_ptr<st::Listener> ln;

  std::mutex mu;  // everything below
  std::condition_variable cv;
  std::vector<uint8_t> key;
  bool ended = false;
  std::optional<std::string> link;  // the link, until Link takes it
  std::set<st::ConnPtr> serving;  // the connections being read, each by a task of its own
  std::thread task;

  // Ends the offer once: with a link, or without (Close).
  void end(std::optional<std::string> got) {
    std::set<st::ConnPtr> open;
    {
      std::lock_guard lk(mu);
      // The first end wins. A later one leaves the stored link alone and wipes the one it brought.
      if (ended) {
        if (got) vault::Wipe(*got);
        return;
      }
      ended = true;
      link = std::move(got);
      zero(key);
      // Copied under the lock and closed after it is released, because the readers need the same
      // lock to take themselves off the set.
      open = serving;
      cv.notify_all();
    }
    (void)ln->Close();
    for (const auto& c : open) (void)c->Close();
  }

  // One connection: the link when it delivered one that opens under the
  // key; none (and the connection closed) otherwise.
  std::optional<std::string> receive(const st::ConnPtr& c) {
    struct Closer {
      const st::ConnPtr& c;
      ~Closer() { (void)c->Close(); }
    } closing{c};
    (void)c->SetDeadline(st::After(kReceive));
    auto frame = readFrame(*c);
    if (!frame || frame->size() < kNonceLen) return std::nullopt;
    std::optional<vault::Secret> opened;
    {
      // The key is used under the lock because end wipes it under the same lock. The answers below
      // are written outside it, so a slow peer does not block the other readers.
      std::lock_guard lk(mu);
      if (ended) return std::nullopt;
      if (auto o = vault::Open(key, offerAAD(), *frame)) opened = std::move(*o);
    }
    const uint8_t no = 0, yes = 1;
    std::string_view text = opened ? std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size())
                                   : std::string_view{};
    if (!opened || !text.starts_with(kLinkScheme)) {
      (void)st::WriteAll(*c, std::span<const uint8_t>(&no, 1));
      return std::nullopt;
    }
    (void)st::WriteAll(*c, std::span<const uint8_t>(&yes, 1));
    return std::string(text);
  }

  // Connections are served side by side, each under its own deadline, so
  // that a silent or slow one never holds up the device that pushes the
  // link. Beyond kMaxReaders at once a new connection is closed unread.
  static void accept(const std::shared_ptr<State>& self) {
    State& s = *self;
    for (;;) {
      auto c = s.ln->Accept();
      if (!c) return;
      // Held from the check of ended to the insert. Either end finds this connection in serving
      // and closes it, or this check sees that the offer has ended; no connection slips between.
      std::lock_guard lk(s.mu);
      if (s.ended) {
        (void)(*c)->Close();
        return;
      }
      if (s.serving.size() >= kMaxReaders) {
        (void)(*c)->Close();
        continue;
      }
      s.serving.insert(*c);
      // The close waits for the connections served; the threads' own
      // ends are joined with the process's.
      b::ProcessThreads().Go([self, conn = *c] {
        // receive has answered and closed its connection before end runs, so end cannot cut off
        // the "yes". end takes the lock itself, so it must also come before lk2.
        if (auto got = self->receive(conn)) self->end(std::move(got));
        std::lock_guard lk2(self->mu);
        // Erased only after end has returned, so once the destructor sees an empty set no reader
        // is still storing a link.
        self->serving.erase(conn);
        self->cv.notify_all();
      });
    }
  }
};

b::Result<std::shared_ptr<Offer>> ListenOffer(int64_t port, AddressFn addresses) {
  const auto addrs = addresses ? addresses() : Addresses();
  if (addrs.empty()) return b::Failf("this device is not on a network: join the same Wi-Fi as your phone");
  // Zero means the fixed OfferPort, while AnyPort becomes 0 for the system to choose. The real
  // number is therefore read back from the listener before the code is written.
  const int64_t p = port == 0 ? OfferPort : port == AnyPort ? 0 : port;
  auto ln = st::ListenTCP(":" + std::to_string(p));
  if (!ln) return b::Fail(ln.error());
  auto s = std::make_shared<Offer::State>();
  s->ln = std::move(*ln);
  s->port = s->ln->Port();
  s->key = b::RandomBytes(kKeyLen);
  s->code = offerCode(addrs, s->port, s->key);
  // The thread holds its own reference to the state and starts last, when the key and the code are
  // in place.
  s->task = std::thread([s] { Offer::State::accept(s); });
  return std::shared_ptr<Offer>(new Offer(s));
}

Offer::Offer(std::shared_ptr<State> s) : s_(std::move(s)) {}

Offer::~Offer() {
  Close();
  if (s_->task.joinable()) s_->task.join();
  // The accept task has ended, so no reader starts any more; Close closed
  // the connections being read, so those still running end at once.
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->serving.empty(); });
  // A link that nobody fetched is wiped here; one that was fetched belongs to the caller.
  if (s_->link) vault::Wipe(*s_->link);
}

const std::string& Offer::Code() const { return s_->code; }
int Offer::Port() const { return s_->port; }

// Blocks until a link arrives or the offer is closed. The exchange hands the link out once, so
// later calls return none at once.
std::optional<std::string> Offer::Link() {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->ended; });
  return std::exchange(s_->link, std::nullopt);
}

bool Offer::Ended() const {
  std::lock_guard lk(s_->mu);
  return s_->ended;
}

// May be called repeatedly and after a link has arrived: end then returns without touching the
// link still waiting to be fetched.
void Offer::Close() { s_->end(std::nullopt); }

}  // namespace brindlock::node
