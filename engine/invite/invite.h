// Invitations: how one node invites another into the circle of nodes that
// replicates its library.
//
// An invite link ("quorl://host:port/library?dht=…&inv=…&udp=…#nodeid")
// names the inviting node's sync address, the library and the node id the
// joining side pins in the secure handshake; it may carry the inviting
// node's public UDP mapping, a one-time invitation secret and DHT contacts.
// A reply code ("quorl-reply://host:port/nodeid#token") travels the other
// way: a joiner that cannot reach the inviting node shows it, and the
// inviting side hands it to its own node, which punches toward the joiner.
//
// The inviting node records every secret it hands out in
// <library directory>/.quorl/invites.json (a JSON array of
// {"secret","at","used"} records, mode 0600). The file is only ever replaced
// whole (temporary name, fsync, rename), under an exclusive lock on
// invites.json.lock beside it, so concurrent issuers in one or several
// processes never lose a record and a crash never leaves it half written.
// Records older than InviteTTL are shed whenever the file is rewritten.
//
// Joining: Join makes (or reopens) a store for the link's library in a
// directory and runs secure sync rounds with the inviting node, its node id
// pinned, until a round moves nothing. JoinRunning brings the store of a
// node that already runs into contact with the inviting node, directly when
// it can and otherwise by hole punching through both routers, showing a
// reply code for the inviting side and announcing itself at a rendezvous;
// Accept, on the inviting side, hands that code to the local node, which
// punches toward the joiner.
//
// Files: invite.cpp (link and reply-code grammar, punch tokens),
// running.cpp (invites.json, Issue, Redeem, Link, credentials), join.cpp
// (Join, JoinRunning, Accept and what they report), rendezvous.cpp (the
// rendezvous of joins over a DHT client).
//
// Every call here is safe to call from several threads at once, except
// that joins share the sync layer's process-wide QUIC and port settings
// (see Join).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base.h"
#include "engine/bencode/bencode.h"
#include "engine/sync/sync.h"

namespace quorl::repo {
class Repo;
}

namespace quorl::invite {

// ================================================================ records

// A parsed invite link.
struct Invite {
  std::string Host;     // the inviting node's host; an IPv6 address without brackets
  int Port = 0;         // its sync port, 1 to 65535
  std::string Library;  // never empty, never holds "/"
  std::string NodeID;   // the node that must answer; at least 16 characters
  std::string UDP;      // its public UDP mapping "host:port"; empty: none
  std::string Secret;   // the invitation secret (a secret: never logged); empty: none
  std::vector<std::string> DHT;  // DHT contacts "host:port"; empty: none

  bool operator==(const Invite&) const = default;
};

// A parsed reply code.
struct Reply {
  std::string Addr;    // the joiner's public UDP mapping as written (IPv6 host still bracketed)
  std::string NodeID;  // the joiner's node id
  uint32_t Token = 0;  // the punch token

  bool operator==(const Reply&) const = default;
};

// What the caller of Link knows about the node running in the library's
// directory.
struct Reach {
  bool Running = false;
  int Port = 0;             // that node's sync port
  std::string Public;       // "host:port" reachable from outside (a forwarded port); empty: none
  std::string UDP;          // its public UDP mapping learned by STUN; empty: none
  std::string NatError;     // why it could not open a port on the router; empty: nothing failed
  std::vector<std::string> DHT;  // DHT contacts of the circle
  std::string Rendezvous;   // the rendezvous service it announces at; only emptiness matters
};

// One record of invites.json.
struct issued {
  std::string Secret;  // "secret": 32 lower-case hex digits
  int64_t At = 0;      // "at": Unix milliseconds when issued
  bool Used = false;   // "used": left out of the file while false
};

// Records older than this are shed when invites.json is next rewritten, and
// Redeem refuses them.
inline constexpr std::chrono::hours InviteTTL{24};

// ================================================================ links

// A link without query: FormatMeet with no UDP mapping, secret or contacts.
std::string Format(std::string_view host, int port, std::string_view library, std::string_view nodeID);
// A link: "quorl://" host:port (an IPv6 host in brackets) "/" the library
// escaped as one path segment, "?" the form-encoded keys "dht" (contacts
// joined by ","), "inv", "udp" that have a value, "#" the node id as given.
std::string FormatMeet(std::string_view host, int port, std::string_view library, std::string_view nodeID,
                       std::string_view udp, std::string_view secret, const std::vector<std::string>& dht);

// Parses a link (surrounding white space ignored, the scheme in any case).
// On failure the error says what is wrong, the link's own URL syntax error
// ("parse …") included: "not a quorl:// link", "the link has no host:port:
// %v", "bad port %q", "the link names no library", "the link carries no
// node id", "the link's udp mapping is not host:port: %v", "the link's dht
// contact %q is not host:port".
base::Result<Invite> Parse(std::string_view text);

// "quorl-reply://" host:port "/" node id "#" token in decimal. An address
// that does not split into host and port is written as given.
std::string FormatReply(const Reply& r);
// Parses a reply code: "not a quorl-reply:// code", "the code has no
// host:port: %v", "the code carries no node id", "the code carries no
// token" (anything but an unsigned decimal of at most 32 bits), or the
// code's URL syntax error.
base::Result<Reply> ParseReply(std::string_view text);

// ========================================================= punch tokens

// FNV-1a (32-bit) over a fixed 19-byte label and the secret's bytes: every
// node that knows the secret computes the same token.
uint32_t RendezvousToken(std::string_view secret);
// RendezvousToken of the invitation's secret, or a fresh random token when
// the link carries none.
uint32_t punchToken(const Invite& inv);

// ======================================================== invites.json

// <dir>/.quorl/invites.json, dir being the library directory.
std::string invitesPath(std::string_view dir);

// The records of invites.json younger than InviteTTL, in file order. A
// missing, unreadable or corrupt file reads as no records (never an error);
// an entry that is not a record is skipped.
std::vector<issued> readIssued(std::string_view dir);

// Draws a fresh secret (16 random bytes as 32 lower-case hex digits),
// records it in invites.json and returns it. Concurrent calls, from any
// thread or process, each keep their record. A failure to draw, lock or
// write is returned unchanged, and then the secret was not recorded and must
// not be handed out.
base::Result<std::string> Issue(std::string_view dir);

// ----------------------------------------------------------- admission
//
// Redeem admits a joining device exactly once per secret. It checks the
// presented secret against invites.json and, when a record matches that is
// younger than InviteTTL and not used, marks that record used; the check
// and the mark are one read-modify-write under the file's lock, so two
// devices presenting the same secret at once are never both admitted.
// Secrets are compared in constant time.
//
// Returns success when admitted (the record is then written back as used,
// expired records shed). Otherwise one of the sentinels below, compared by
// identity with base::Is, or the error of the lock or the write (then the
// secret was not consumed and the device must not be admitted).
extern const base::Error ErrInviteUnknown;  // "no such invitation": empty, never issued, or shed
extern const base::Error ErrInviteExpired;  // "the invitation has expired": recorded, InviteTTL old or more
extern const base::Error ErrInviteUsed;     // "the invitation has already been used"
base::Status Redeem(std::string_view dir, std::string_view secret);

// ================================================================ Link

struct Made {
  std::string Link;
  std::string Note;  // for the user; empty when there is nothing to say
};

// Makes an invite link for the library in `dir`, naming `publicAddr` when
// given ("host:port", e.g. a forwarded port) or else what `reach` offers,
// and records a fresh secret for it (Issue). Fails without recording
// anything when no address can be named: "no node is running here — …",
// "the node is running without --nat and has no public UDP address yet; …",
// "the node could not open a port on the router (%s) and has no public UDP
// address either …", "not a host:port: %q" (also for a port that is not a
// number from 1 to 65535). An Issue failure is "recording the invitation: %w".
base::Result<Made> Link(std::string_view dir, std::string_view publicAddr, std::string_view library,
                        std::string_view nodeID, const Reach& reach);

// ========================================================== credentials

// What a joining node presents to the inviting one.
struct Credentials {
  // The store's key pair, and the invitation's node id pinned: the
  // handshake fails unless that node answers. PrivSeed is a secret.
  sync::SecCfg Sec;
  // The store's sync adapter.
  sync::PeerPtr Local;
  // The store's node id and name, the invitation's secret as "inv", whether
  // the store holds the library encryption key; no version.
  sync::Identity ID;
};
// Never fails: a key that does not decode from hex gives empty bytes (and
// the secure handshake then fails).
Credentials credentials(const std::shared_ptr<repo::Repo>& store, const Invite& inv);

// ============================================================ rendezvous
//
// A meeting place for a join that can only work by hole punching: the
// joining node announces its public UDP mapping under the invitation
// secret, and the inviting node, which issued that secret, looks up what
// was announced under it and punches toward it on its own.

namespace dht {
// A DHT node to start from.
struct Contact {
  std::string Host;
  int Port = 0;
  bool operator==(const Contact&) const = default;
};
// A node found under a key: where it announced itself, and its DHT node id.
struct Peer {
  std::string Host;
  int Port = 0;
  std::string NID;
};
}  // namespace dht

// A DHT client; nothing in this build implements one. Bootstrap joins the
// DHT through the contacts. Lookup with a port above 0 finds the peers
// stored under the key and stores this node under it at that port (its host
// being the address the DHT sees it at); with port 0 it only finds them.
class Meet {
 public:
  virtual ~Meet() = default;
  virtual base::Status Bootstrap(const std::vector<dht::Contact>& contacts) = 0;
  virtual std::vector<dht::Peer> Lookup(const std::array<uint8_t, 20>& key, int port) = 0;
};

class Rendezvous {
 public:
  virtual ~Rendezvous() = default;
  // Makes "host:port" findable under the secret.
  virtual base::Status Announce(std::string_view secret, std::string_view addr) = 0;
  // The addresses announced under the secret.
  virtual base::Result<std::vector<std::string>> Lookup(std::string_view secret) = 0;
  // What the user is told the announcement went to.
  virtual std::string Name() const = 0;
};

// The failure of a DHTMeet without a client.
extern const base::Error ErrNoDHT;  // "no DHT"
// The failure of announcing at a Multi without members.
extern const base::Error ErrNoRendezvous;  // "no rendezvous"

// A rendezvous over the circle's DHT. A caller serving several joins gives
// each its own DHTMeet (over one shared client) with that link's contacts:
// the bootstrap runs once per DHTMeet. Safe from several threads.
class DHTMeet final : public Rendezvous {
 public:
  std::shared_ptr<Meet> D;            // none: every call fails with ErrNoDHT
  std::vector<std::string> Contacts;  // "host:port" of DHT nodes to bootstrap from

  // ErrNoDHT without a client; the split failure ("address %s: …") of an
  // address that is not host:port. A port that is not a number counts as 0,
  // and a port of 0 announces nothing but succeeds. The first announcement
  // with contacts bootstraps first; a failed bootstrap is not reported and
  // not tried again.
  base::Status Announce(std::string_view secret, std::string_view addr) override;
  // ErrNoDHT without a client; otherwise MeetLookup, never failing. Never
  // bootstraps.
  base::Result<std::vector<std::string>> Lookup(std::string_view secret) override;
  // "the circle's DHT".
  std::string Name() const override;

 private:
  std::mutex mu_;
  bool booted_ = false;
};

// Several rendezvous used together, in member order.
class Multi final : public Rendezvous {
 public:
  std::vector<std::shared_ptr<Rendezvous>> Members;

  // Success when any member succeeded; otherwise the last member's failure,
  // or ErrNoRendezvous without members.
  base::Status Announce(std::string_view secret, std::string_view addr) override;
  // Every member's addresses, each once, in the order first seen. The last
  // failing member's failure only when no address at all was found; without
  // members an empty list.
  base::Result<std::vector<std::string>> Lookup(std::string_view secret) override;
  // The members' names joined with " and ".
  std::string Name() const override;
};

// SHA-1 over a fixed 13-byte label and the secret's bytes: nodes that share
// a secret meet under the same key.
std::array<uint8_t, 20> RendezvousKey(std::string_view secret);
// The entries that split into a host and a port above 0, in order; the
// others are dropped.
std::vector<dht::Contact> Contacts(const std::vector<std::string>& addrs);
// With a client, a non-empty secret and a port above 0: the client's Lookup
// under RendezvousKey(secret) at that port, which announces this node; its
// answer is not used. Otherwise nothing.
void MeetAnnounce(Meet* d, std::string_view secret, int port);
// The addresses found under the secret's key (a Lookup at port 0): every
// peer with a host and a port above 0 as "host:port" (an IPv6 host in
// brackets), each once, in answer order. Empty without a client or secret.
std::vector<std::string> MeetLookup(Meet* d, std::string_view secret);

// ================================================================= joins

// What a join reports, also beside an error, as far as it got.
struct JoinResult {
  bool Initialised = false;   // the join created the store
  int64_t Rounds = 0;         // sync rounds run
  int64_t Sent = 0;           // ops sent, over all rounds
  int64_t Recv = 0;           // ops received, over all rounds
  std::string PeerName;       // the inviting node's name, from the last round
  std::string PeerNode;       // its node id, from the last round
  bencode::Dict Shape;        // the library's shape as first reported
  int64_t SnapshotFiles = 0;  // files of the catalogue snapshot taken, as first reported
};

// The joins' settings, adjustable at run time; read once per join.
struct JoinSettings {
  int64_t MaxRounds = 50;  // sync rounds of one join at most
  // UDP port tried first for Join's QUIC endpoint (another when it is
  // taken).
  int ListenPort = 47800;
  base::Duration DialTimeout = std::chrono::seconds(10);  // each round of Join, the first of JoinRunning
  base::Duration PunchWindow = std::chrono::minutes(5);   // how long JoinRunning keeps punching
};
void SetJoinSettings(JoinSettings s);
JoinSettings CurrentJoinSettings();

// Joins the library of `inv` into `dir`.
//
// When `dir` holds a store (`dir/.quorl` exists) it is reopened; a store of
// another library is closed again and refused, the directory untouched:
// "this directory holds library %q; the link is for %q — run join in a
// fresh directory (one library per circle)". Otherwise a store is made with
// the link's library and `nodeName` (empty: the host name), logging
// "initialised library %q here as node %s"; its failure is "initialising
// the library here: %w".
//
// Then a QUIC endpoint is opened on ListenPort (else any port), installed as
// the sync layer's QUIC dialler, and its public mapping learned by STUN
// (4 s per default server) and announced in hellos; when no
// endpoint opens the join goes on over TCP. Rounds with the link's host and
// port follow (each within DialTimeout, the inviting node's id pinned, the
// invitation secret presented) until one moves nothing or MaxRounds ran.
// The first round's failure is "reaching %s:%d: %w", a later one's is
// returned unchanged; a round whose hello names another node than the link
// fails with "the node that answered is not the one in the link". The
// inviting node is recorded as a known peer after the first round.
//
// Whatever the outcome, the endpoint is closed, the store closed, and the
// sync layer's QUIC dialler, QuicPort, QuicHost, QuicPubPort and ListenPort
// are what they were before the call. A failed join that made the store
// removes its `.quorl` again, so no empty, never-joined library is left to
// open. Runs on the caller's task; two joins at once in one process would
// overwrite each other's sync-layer settings.
//
// The hellos of its rounds announce `wirePort` as the TCP port this node
// will listen on, so that the inviting node records where to dial it (0:
// none is announced; ListenPort is a UDP port and never is). The join's
// UDP endpoint dials the rounds but is never announced: it closes with the
// join, and a record of it would name an address where nothing answers.
std::pair<JoinResult, base::Error> Join(const std::string& dir, const std::string& nodeName, const base::Log& log,
                                        const Invite& inv, int64_t wirePort = 0);

// Receives the reply code a JoinRunning shows.
using ReplyFn = std::function<void(const std::string& code)>;

// Brings `store`, open in a running node whose sync server listens on
// `wirePort`, into contact with the inviting node of `inv`, using the QUIC
// dialler and public mapping (QuicHost, QuicPubPort) that node installed.
//
// Fails at once with "this node holds library %q; the link is for %q — one
// library per circle, so join from a node in that library" or "that link
// is this node's own". The first round (within DialTimeout) that reaches
// the inviting node logs "reached %s"; without the link's UDP mapping its
// failure is "reaching %s: %w". With one, and with a public mapping of its
// own ("this node has no public UDP address to punch from (…) — …"
// otherwise), the join hands `onReply` (may be empty) the reply code,
// announces itself at `rv` (may be null) under the secret (again every
// 45 s), and for PunchWindow repeats: ask the local node over 127.0.0.1 to
// punch toward the inviting node, pause 6 s, try a round (10 s). The first
// round through logs "punched through to %s". Then rounds (15 s each) run
// as in Join until one moves nothing. Gives up with "gave up after %s: no
// punch came back — did your friend accept the reply code while this was
// waiting?". Blocks the caller for up to PunchWindow and more.
std::pair<JoinResult, base::Error> JoinRunning(const std::shared_ptr<repo::Repo>& store, int wirePort,
                                               const base::Log& log, const ReplyFn& onReply, Rendezvous* rv,
                                               const Invite& inv);

// On the inviting side: asks the node whose sync server listens on
// `wirePort` of 127.0.0.1 (library `library`) to punch toward the joiner
// of the reply code (one "connect" request, 15 s). Failures: "that is not
// a reply code: %w", "no node is running here to punch with" (wire port 0
// or less), "asking the node to punch: %w", "the node refused to punch:
// %s". The parsed code comes back whenever it parsed. `id` is who asks;
// the request itself names no one (it travels before any hello).
std::pair<Reply, base::Error> Accept(std::string_view code, int wirePort, std::string_view library,
                                     const sync::Identity& id);

// One line describing a library's shape: "%d files (%s of data, fetched
// only on request), %d tables, %d collections; catalog %d ops (%s)"; empty
// for an empty shape. Missing or non-integer values count as 0.
std::string ShapeLine(const bencode::Dict& shape);

}  // namespace quorl::invite
