// Request sessions (one secure connection carrying many requests to a peer)
// and the server side of channel-only sessions on a node's channels topic.
#include <chrono>

#include "engine/secure/secure.h"
#include "engine/sync/internal.h"

namespace quorl::sync {

namespace b = quorl::base;
using namespace std::chrono_literals;

namespace {

// Follows the library topic's label; the same on every node.
constexpr std::string_view kChannelsLabel = "quorl-channels-of:";
// A label of another length fails to compile. The label is hashed into the topic, so two nodes
// with different labels would compute different topics for the same node id.
static_assert(kChannelsLabel.size() == 18);

// Bounds the dial alone; the handshakes after it run under the caller's timeout.
constexpr b::Duration kSessionDial = 15s;
constexpr b::Duration kGoodbye = 2s;
// Added to the wait itself, so a ChanWait of 10 s has 40 s in all to send, wait and receive.
constexpr b::Duration kWaitSlack = 30s;

// Closes the dialled connection on every way out until the session is made.
struct CloseUnlessKept {
  stream::ConnPtr c;
  bool keep = false;
  ~CloseUnlessKept() {
    if (!keep) (void)c->Close();
  }
};

}  // namespace

InfoHash ChannelsTopic(std::string_view nodeID) {
  // TopicInfohash prefixes its own label: label, channels label, node id.
  std::string in(kChannelsLabel);
  in += nodeID;
  return TopicInfohash(in);
}

// ------------------------------------------------------------ the client

SecureSession::SecureSession(stream::ConnPtr s, wire::Conn w, uint8_t id)
    : sock(std::move(s)), c(std::move(w)), ext(id), used(std::chrono::steady_clock::now()) {}

// The steps run in a fixed order: dial, secure handshake, topic handshake, extension handshake,
// hello. Those after the dial share one deadline, and a failure in them returns through the guard,
// which closes the connection.
b::Result<SecureSession> openSecure(std::string_view host, int port, const InfoHash& topic, bool channelOnly,
                                    const sync::Identity& id, const std::optional<SecCfg>& sec,
                                    b::Duration timeout, const b::Context& ctx) {
  // Checked before the dial, so a node without keys opens no connection.
  if (!sec) return b::Failf("the secure wire needs this node's keys (QUORL_WIRE_TLS=0, or a library with none)");
  auto dialed = Dial(host, port, kSessionDial, true, ctx);
  if (!dialed) return b::Fail(dialed.error());
  CloseUnlessKept guard{*dialed};
  (void)guard.c->SetDeadline(stream::After(timeout));
  // A stopping caller does not wait out the handshakes' deadline.
  auto ending = ctx.OnDone([c = guard.c] { (void)c->Close(); });

  // The expected node id goes in here, so a wrong peer fails before our topic or hello is sent.
  auto s = secure::Client(guard.c, sec->PrivSeed, sec->Pub, sec->ExpectNodeID);
  if (!s) return b::Failf("secure: %w", s.error());
  wire::Conn w(s->conn);
  if (auto st = w.WriteHandshake(topic, wire::MakePeerID()); !st) return b::Failf("handshake: %w", st.error());
  if (auto hs = w.ReadHandshake(); !hs) return b::Failf("handshake: %w", hs.error());
  // This announces the id we take messages on. The peer's own id comes from AwaitExtHandshake and
  // is the one the session writes to.
  if (auto st = w.ExtHandshake({{std::string(kExtName), kExtID}}); !st) return b::Fail(st.error());
  auto ext = internal::AwaitExtHandshake(w);
  if (!ext) return b::Fail(ext.error());

  bencode::Dict hello;
  if (channelOnly) {
    hello = {{"t", "hello"}, {"node", id.NodeID}, {"name", id.NodeName}, {"ver", id.version()}};
  } else {
    const Settings st = CurrentSettings();
    hello = {{"t", "hello"},
             {"node", id.NodeID},
             {"name", id.NodeName},
             {"port", 0},
             {"xp", 0},
             {"kh", id.KeyHolder ? 1 : 0},
             {"tls", 1},
             {"ver", id.version()},
             {"dht", st.DhtPort},
             {"res", st.ResourceReport ? st.ResourceReport() : std::string()}};
  }
  // The peer's hello is not awaited here; answer() skips it later unless the caller asks for that
  // kind.
  if (auto st = w.WriteExt(*ext, hello); !st) return b::Fail(st.error());
  // The callback is dropped before the check. The other way round, a stop arriving between the two
  // could close the connection and still hand it out as a good session.
  ending = {};
  if (ctx.Done()) return b::Fail(ctx.Err());
  guard.keep = true;
  // The opening deadline is still set on the connection; each request replaces it with its own
  // before writing.
  return SecureSession(guard.c, std::move(w), *ext);
}

b::Result<SecureSession> OpenSecureSession(std::string_view host, int port, std::string_view library,
                                           const sync::Identity& id, const std::optional<SecCfg>& sec,
                                           b::Duration timeout, const b::Context& ctx) {
  return openSecure(host, port, TopicInfohash(library), false, id, sec, timeout, ctx);
}

b::Result<bencode::Dict> SecureSession::Do(const bencode::Dict& request, std::string_view wanted,
                                           b::Duration timeout) {
  if (auto st = ask(request, timeout); !st) return b::Fail(st.error());
  return answer(wanted);
}

// The deadline set here also covers the answer() that follows, which sets none itself.
b::Status SecureSession::ask(const bencode::Dict& request, b::Duration timeout) {
  (void)sock->SetDeadline(stream::After(timeout));
  return c.WriteExt(ext, request);
}

// Answers are matched by kind alone, as messages carry no request number, so requests of one kind
// must be read back in the order sent. Messages of other kinds are dropped, and the deadline still
// running ends the loop if the wanted one never comes.
b::Result<bencode::Dict> SecureSession::answer(std::string_view wanted) {
  for (;;) {
    auto e = c.ReadExt();
    if (!e) return b::Fail(e.error());
    if (TextOf(e->Dict, "t") != wanted) continue;
    // Only a wanted answer restarts the idle clock; skipped messages do not.
    used = std::chrono::steady_clock::now();
    return std::move(e->Dict);
  }
}

namespace {

b::Error refused(std::string msg) {
  // The detail lets callers tell a refusal from a broken connection with b::As. It copies the text
  // before the next line moves it away.
  ChanRefused r{msg};
  return b::Error::WithDetail(std::move(msg), std::move(r));
}

}  // namespace

// A refusal comes back as a value with Err set; the error result is left for a failed send or
// read.
b::Result<ChanPutAnswer> SecureSession::ChanPutAnswered(std::string_view channel, std::string_view msgs,
                                                        b::Duration timeout) {
  if (auto st = AskChanPut(channel, msgs, timeout); !st) return b::Fail(st.error());
  return ChanPutResult();
}

// Sends without reading, so the caller must follow with ChanPutResult to take the answer off the
// connection.
b::Status SecureSession::AskChanPut(std::string_view channel, std::string_view msgs, b::Duration timeout) {
  // The batch goes out from where it is: with attachments it is megabytes.
  (void)sock->SetDeadline(stream::After(timeout));
  return c.WriteExtWith(ext, {{"t", "chan-put"}, {"channel", std::string(channel)}}, "msgs", msgs);
}

b::Result<ChanPutAnswer> SecureSession::ChanPutResult() {
  auto a = answer("chan-put-result");
  if (!a) return b::Fail(a.error());
  return ChanPutAnswer{TextOf(*a, "acked"), TextOf(*a, "err"), TextOf(*a, "refused")};
}

b::Result<std::string> SecureSession::ChanPut(std::string_view channel, std::string_view msgs,
                                              b::Duration timeout) {
  auto a = ChanPutAnswered(channel, msgs, timeout);
  if (!a) return b::Fail(a.error());
  // Here the hub's Err text becomes an error carrying ChanRefused, unlike in ChanPutAnswered. The
  // session stays open.
  if (!a->Err.empty()) return b::Fail(refused(std::move(a->Err)));
  return std::move(a->Acked);
}

b::Result<std::string> SecureSession::ChanWait(std::string_view channel, int64_t after, b::Duration wait,
                                               std::string_view refusedIDs) {
  // The cast cuts towards zero: 1500 microseconds are sent as 1 ms.
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  bencode::Dict ask{{"t", "chan-wait"}, {"channel", std::string(channel)}, {"after", after}, {"wait", ms}};
  if (!refusedIDs.empty()) ask.insert_or_assign("refused", std::string(refusedIDs));
  auto a = Do(ask, "chan-wait-result", wait + kWaitSlack);
  if (!a) return b::Fail(a.error());
  if (std::string err = TextOf(*a, "err"); !err.empty()) return b::Fail(refused(std::move(err)));
  // Taken, not copied: held mail with attachments is megabytes.
  if (auto it = a->find("msgs"); it != a->end())
    if (std::string* text = it->second.Str()) return std::move(*text);
  // An answer without a text under "msgs" counts as success with no mail.
  return std::string();
}

// The closure holds its own copy of the connection pointer, so it does not depend on the session
// object staying where it is.
std::function<void()> SecureSession::Aborter() const {
  return [c = sock] { (void)c->Close(); };
}

b::Duration SecureSession::Idle() const { return std::chrono::steady_clock::now() - used; }

// The goodbye is best effort: its result is ignored and its write limited to 2 s, so a stuck peer
// cannot keep the socket from being closed.
void SecureSession::Close() {
  (void)sock->SetDeadline(stream::After(kGoodbye));
  (void)c.WriteExt(ext, {{"t", "bye"}});
  (void)sock->Close();
}

// ------------------------------------------------------------ the server

void Server::Impl::serveChannelsOnly(wire::Conn& c, const stream::ConnPtr& sock, const std::string& nodeID) {
  // An empty id means the peer proved no node, so it is turned away before anything is written to
  // it.
  if (nodeID.empty()) {
    internal::Logf(srv.Log, "channels-only connection from %s without the secure wire: refused", sock->RemoteAddr());
    return;
  }
  if (!c.WriteHandshake(ChannelsTopic(srv.Identity.NodeID), wire::MakePeerID())) return;
  if (!c.ExtHandshake({{std::string(kExtName), kExtID}})) return;

  // The channel kinds are answered exactly as on a full session.
  // The proven node id is this session's admission.
  internal::Session s(srv, *this, sock, nodeID, dynamic_cast<secure::Conn*>(sock.get()));
  s.admit();
  for (;;) {
    auto e = s.readExt();
    if (!e) return;
    // Id 0 is the extension handshake, which tells us where the peer takes messages. Our hello can
    // go out only once that is known; a later handshake without an id keeps the earlier one.
    if (e->ID == 0) {
      if (const uint8_t id = internal::PeerExtID(e->Dict); id != 0) s.peerID = id;
      if (s.peerID != 0)
        (void)s.send({{"t", "hello"}, {"node", srv.Identity.NodeID}, {"name", srv.Identity.NodeName}, {"chan", 1}});
      continue;
    }
    // Without the peer's id there is nowhere to send an answer, so a request before the handshake
    // ends the session.
    if (s.peerID == 0) return;
    const std::string kind = TextOf(e->Dict, "t");
    if (kind == "bye") return;
    // Our hello already went out on the extension handshake, and the peer's node id comes from the
    // connection, so nothing in this message is used.
    if (kind == "hello") continue;
    if (kind == "chan-put" || kind == "chan-wait") {
      if (internal::HandleRequest(s, kind, e->Dict) == internal::Next::End) return;
      continue;
    }
    s.logf("%s asked a channels-only connection for %q: closed", b::ShortID(nodeID), kind);
    return;
  }
}

}  // namespace quorl::sync
