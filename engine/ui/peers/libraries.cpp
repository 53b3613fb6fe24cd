// The libraries panel: a list of other libraries kept as documents of
// "_quorl_libraries" (so every node of the circle shares it), the public
// directory of the node's rendezvous service (engine/directory), a guest's
// look at another library without downloading it (a peek over the secure
// wire, with an optional summary of its catalogue), and a second node on
// this machine that joins one of them, started as a child program and
// followed as the job "join:<library>".
//
// The second node's directory lies beside this node's library directory and
// is named after the library, so the name must be a plain directory name.
// The child is started from an argument vector (no shell), and its output
// is kept only as a bounded tail.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <re2/re2.h>

#include "engine/base/child.h"
#include "engine/directory/directory.h"
#include "engine/docstore/docstore.h"
#include "engine/hostres/hostres.h"
#include "engine/invite/invite.h"
#include "engine/sync/requests.h"
#include "engine/ui/peers/peers.h"
#include "engine/ui/reading/reading.h"

namespace quorl::ui {

namespace b = quorl::base;
namespace ds = quorl::docstore;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLibraries = "_quorl_libraries";
// The find stops at this many records, so the list the page gets is never longer than 500 entries.
constexpr int64_t kListMax = 500;
constexpr size_t kTopFiles = 50;
// Tail lets its buffer grow to twice this before cutting it, and runChild passes the same number
// as the cap on the output it collects.
constexpr size_t kOutputTail = 1500;
constexpr size_t kHostMax = 253;
constexpr size_t kNoteMax = 1000;
// A peer's catalogue image is decompressed up to this much per peek.
constexpr size_t kCatalogLimit = size_t{256} << 20;
// A peek that also fetches the catalogue gets the longer of these two limits, because an image of
// the whole file list has to cross the wire as well.
constexpr auto kPeekTimeout = std::chrono::seconds(20);
constexpr auto kPeekCatalogTimeout = std::chrono::seconds(90);

const char* const kNoRendezvousList =
    "this node runs with no rendezvous service, so there is no public directory to read";
const char* const kNoRendezvousPublish =
    "this node runs with no rendezvous service, so there is nowhere to publish";
const char* const kJoinNote =
    "the new node's page appears when the join finishes; a join without an invite link is a guest that the "
    "library's nodes serve no bytes to";

// A text field of a body, trimmed; any other JSON type reads as empty.
std::string field(const json::Value& body, std::string_view key) { return TrimSpace(StrField(body, key)); }

// host:port split the standard way: an IPv6 host in brackets, exactly one
// colon otherwise. The port text is not checked.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view s) {
  // In the bracketed form the first ']' ends the host and a ':' must follow it at once. "[a:b]:80"
  // gives the host "a:b" without its brackets and the port "80"; "[a:b]" alone gives nothing.
  if (s.starts_with('[')) {
    const size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':') return std::nullopt;
    std::string_view host = s.substr(1, end - 1), port = s.substr(end + 2);
    if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return std::pair{std::string(host), std::string(port)};
  }
  // Splitting at the last colon and then refusing a colon left in the host is what enforces
  // exactly one. "a:b:80" splits into "a:b" and "80" and is refused, since it could be an IPv6
  // host without brackets. "name:" passes with an empty port, which portOf turns into 0.
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon), port = s.substr(colon + 1);
  if (host.find_first_of(":[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos)
    return std::nullopt;
  return std::pair{std::string(host), std::string(port)};
}

// Expects a bare host, as splitHostPort returns it: a colon in it can only mean IPv6, which needs
// brackets before a port can follow. A host that already had brackets would get a second pair.
std::string bracketed(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

std::string joinHostPort(const std::string& host, const std::string& port) { return bracketed(host) + ":" + port; }

// A decimal port text, 0 when it is not one.
int portOf(const std::string& text) {
  // Nine digits at most keep the sum below within an int, since 999999999 fits in 32 bits. The
  // port range is not checked here: "70000" returns 70000, so a caller that needs a real port has
  // to compare against 65535 itself.
  if (text.empty() || text.size() > 9) return 0;
  int v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return 0;
    v = v * 10 + (ch - '0');
  }
  return v;
}

// ------------------------------------------------------------ the list

json::Value libraryList(Server& s) {
  ds::FindOpts opts;
  opts.Limit = kListMax;
  // An empty query object selects by nothing but the limit. A find that fails leaves the rows
  // empty, and the answer is then an empty array.
  auto found = ds::docFindCore(*s.Repo, kLibraries, json::Value::object(), opts, false);
  std::vector<std::pair<std::string, json::Value>> rows;
  if (found)
    for (const auto& text : found->Docs) {
      auto rec = json::Parse(text);
      // Text that does not parse, or parses to something other than an object, is left out and
      // does not fail the whole list.
      if (!rec || !rec->is_object()) continue;
      auto id = rec->find("_id");
      // The id is copied into its own string before the record is moved: std::move is only a cast,
      // and the move itself happens inside emplace_back once both arguments are evaluated. A
      // record without a string _id gets an empty key and so sorts first.
      rows.emplace_back(id != rec->end() && id->is_string() ? id->get<std::string>() : std::string(),
                        std::move(*rec));
    }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  json::Value out = json::Value::array();
  for (auto& r : rows) out.push_back(std::move(r.second));
  return out;
}

const re2::RE2& libraryNameRe();

void librariesAdd(Call& c) {
  auto rec = LibraryRecord(c.Srv, c.JSONBodyLoose());
  if (!rec) return c.Error(400, rec.error().Message());
  // The id must be copied out before the record is moved into the put below, because the answer
  // still needs it.
  const std::string id = (*rec)["_id"].get<std::string>();
  auto put = ds::DocPutTS(*c.Srv.Repo, kLibraries, {std::move(*rec)});
  if (!put) return c.Error(500, put.error().Message());
  c.JSON(200, json::Value{{"id", id}, {"ok", true}});
}

void librariesRemove(Call& c) {
  const std::string id = field(c.JSONBodyLoose(), "id");
  int64_t removed = 0;
  // An empty or missing id never reaches the delete; the answer is then ok with removed 0, the
  // same as for an id that matches no record.
  if (!id.empty()) {
    auto n = ds::DocDelete(*c.Srv.Repo, kLibraries, json::Value{{"_id", id}});
    if (!n) return c.Error(500, n.error().Message());
    removed = *n;
  }
  c.JSON(200, json::Value{{"ok", true}, {"removed", removed}});
}

// ------------------------------------------------------ the directory

// The node's key pair from its configuration; a key that does not decode
// is empty, and the directory client refuses it.
std::pair<b::Bytes, b::Bytes> nodeKeys(Server& s) {
  auto seed = b::HexDecode(s.Repo->Config.PrivateKey);
  auto pub = b::HexDecode(s.Repo->Config.PublicKey);
  return {seed ? std::move(*seed) : b::Bytes(), pub ? std::move(*pub) : b::Bytes()};
}

void publicList(Call& c) {
  Server& s = c.Srv;
  // Having no rendezvous service is a normal way to run, so the answer is a 200 with an empty list
  // and a note, where a directory that cannot be read gives a 502.
  if (s.Rendezvous.empty())
    return c.JSON(200, json::Value{{"entries", json::Value::array()}, {"note", kNoRendezvousList}});
  auto listed = directory::List(s.Rendezvous);
  if (!listed) return c.Error(502, "the directory could not be read: " + listed.error().Message());
  json::Value entries = json::Value::array();
  for (const auto& l : *listed) entries.push_back(json::Raw(directory::ListedJSON(l)));
  c.JSON(200, json::Value{{"directory", s.Rendezvous}, {"entries", std::move(entries)}, {"self", s.Repo->Config.NodeID}});
}

void publish(Call& c) {
  Server& s = c.Srv;
  const json::Value body = c.JSONBodyLoose();
  if (s.Rendezvous.empty()) return c.Error(400, kNoRendezvousPublish);
  auto [seed, pub] = nodeKeys(s);
  // Withdrawing comes before the address is looked for, so a node that has no reachable address
  // any more can still take its entry down.
  if (BoolField(body, "unpublish")) {
    if (auto st = directory::Unpublish(s.Rendezvous, seed, pub); !st) return c.Error(502, st.error().Message());
    return c.JSON(200, json::Value{{"ok", true}, {"published", false}});
  }
  std::string address = field(body, "address");
  if (address.empty()) {
    // The state file of the node that runs this library, wherever the
    // process was started from.
    const std::string libDir = fs::path(s.Repo->Root).parent_path().string();
    // An address in the body wins over the one in the node's state file. When neither gives one,
    // nothing is published.
    if (auto ns = hostres::ReadNodeState(libDir)) address = ns->Public;
  }
  if (address.empty())
    return c.Error(400, "no address to publish: give host:port a guest can reach, or run the node with --nat so it "
                        "has one");
  directory::Entry e;
  e.NodeID = s.Repo->Config.NodeID;
  e.Library = s.Repo->Config.Library;
  e.Description = field(body, "description");
  e.Address = address;
  auto peers = s.Repo->KnownPeers(0);
  // The extra one is this node. With four known peers the entry says 5; when the peer list cannot
  // be read it says 1, and publishing goes on.
  e.Nodes = (peers ? static_cast<int64_t>(peers->size()) : 0) + 1;
  e.PublishedAt = b::NowMillis();
  if (auto st = directory::Publish(s.Rendezvous, seed, pub, e); !st) return c.Error(502, st.error().Message());
  c.JSON(200, json::Value{{"entry", json::Raw(directory::EntryJSON(e))}, {"ok", true}, {"published", true}});
}

// --------------------------------------------------------------- peeks

struct Target {
  std::string library, host;
  int port = 0;
  std::string nodeID;  // the node that must answer; empty: any
};

b::Result<Target> libraryTarget(const json::Value& body) {
  Target t;
  // A link decides all four fields by itself: library, address and node_id in the body are ignored
  // when one is given, and a link that does not parse is an error even if those fields are filled
  // in.
  if (const std::string link = field(body, "link"); !link.empty()) {
    auto inv = invite::Parse(link);
    if (!inv) return b::Failf("that is not an invite link: %v", inv.error());
    t.library = inv->Library;
    t.host = inv->Host;
    t.port = inv->Port;
    t.nodeID = inv->NodeID;
    return t;
  }
  t.library = field(body, "library");
  auto hp = splitHostPort(field(body, "address"));
  if (t.library.empty() || !hp) return b::Failf("a library name and an address (host:port) are needed");
  t.host = hp->first;
  // A port that is not a decimal number becomes 0 here without an error; only the host:port shape
  // is required.
  t.port = portOf(hp->second);
  t.nodeID = field(body, "node_id");
  return t;
}

b::Result<sync::PeekResult> peek(Server& s, Target t, bool withCatalog) {
  const repo::Config& cfg = s.Repo->Config;
  // A peek at this very node and library goes over the loopback to its own wire port, so it does
  // not depend on the published address being reachable from inside. Both the node id and the
  // library must match.
  if (!t.nodeID.empty() && t.nodeID == cfg.NodeID && t.library == cfg.Library) {
    t.host = "127.0.0.1";
    t.port = static_cast<int>(s.WirePort);
  } else if (!t.nodeID.empty()) {
    // When the wanted node is a known peer, the host and port known for it replace the ones given,
    // which may be out of date. Entries without a host or a positive port are passed over, and
    // with no match the given address stays. The target is a copy, so the caller still holds the
    // original address.
    if (auto peers = s.Repo->KnownPeers(0))
      for (const auto& p : *peers)
        if (p.NodeID == t.nodeID && !p.Host.empty() && p.Port > 0) {
          t.host = p.Host;
          t.port = static_cast<int>(p.Port);
          break;
        }
  }
  auto [seed, pub] = nodeKeys(s);
  // The expected node id goes into the security settings along with the keys, so changing the
  // address above does not change which node has to answer. An empty id accepts any node.
  sync::SecCfg sec{std::move(seed), std::move(pub), t.nodeID};
  sync::Identity id;
  id.NodeID = cfg.NodeID;
  id.NodeName = cfg.NodeName;
  const b::Duration timeout = withCatalog ? b::Duration(kPeekCatalogTimeout) : b::Duration(kPeekTimeout);
  return sync::Peek(t.host, t.port, t.library, id, timeout, sec, withCatalog);
}

json::Ordered fromBencode(const bencode::Value& v) {
  // Each accessor returns a pointer that is null unless the value holds that type, so the first
  // non-null one decides the JSON type. Lists and dictionaries recurse, and a value of none of
  // these types becomes JSON null.
  if (const int64_t* i = v.Int()) return *i;
  if (const double* d = v.Float()) return *d;
  if (const std::string* str = v.Str()) return *str;
  if (const bencode::List* l = v.AsList()) {
    json::Ordered out = json::Ordered::array();
    for (const auto& item : *l) out.push_back(fromBencode(item));
    return out;
  }
  if (const bencode::Dict* d = v.AsDict()) {
    json::Ordered out = json::Ordered::object();
    for (const auto& [k, item] : *d) out[k] = fromBencode(item);
    return out;
  }
  return nullptr;
}

json::Ordered groupJSON(const std::string& name, int64_t members, int64_t bytes) {
  json::Ordered g = json::Ordered::object();
  g["name"] = name;
  g["members"] = members;
  g["bytes"] = bytes;
  return g;
}

const re2::RE2& deltaRe() {
  // The captured part is the name of the collection the file belongs to:
  // "logs.collection.delta.parquet" yields "logs.collection". The expression is compiled once, on
  // first use.
  static const re2::RE2 re(R"(^(.+\.collection)\.delta\.parquet$)");
  return re;
}

}  // namespace

// The summary of a catalogue image: live files by kind, the tables and
// collections with their members, the largest plain files, and how many
// nodes hold blobs or appear in its version vector. Keys in byte order.
b::Result<json::Ordered> SummarizeCatalog(std::span<const uint8_t> gz) {
  // The limit applies to the decompressed size, so a small image that expands past 256 MiB is
  // meant to end in an error and not in memory use without bound.
  auto text = repo::Gunzip(gz, kCatalogLimit);
  if (!text) return b::Fail(text.error());
  auto snap = repo::DecodeSnapshot(*text);
  if (!snap) return b::Fail(snap.error());

  // A node holding many blobs has many holder rows; the set reduces them to distinct nodes, and
  // only its size is reported.
  std::set<std::string> holders;
  for (const auto& h : snap->Holders) holders.insert(h.NodeID);
  struct Group {
    int64_t members = 0, bytes = 0;
  };
  std::map<std::string, Group> tables, collections;
  std::map<std::string, int64_t> kinds, bytesByKind;
  struct Top {
    std::string name, mime, hash;
    int64_t length = 0;
  };
  std::vector<Top> top;
  int64_t live = 0, total = 0;
  for (const auto& f : snap->Files) {
    // Deleted files stay in the snapshot as entries with a non-zero mark. They count in no total,
    // group or kind.
    if (f.Deleted != 0) continue;
    std::string kind, coll;
    // The order of these tests decides the kind, as a name can fit several. A release name is
    // tested before the underscore prefix, so "_x.table" is "engine" and not "table" unless it is
    // a release name, and the delta pattern must come before the plain ".parquet" ending, which
    // would otherwise swallow it.
    if (IsReleaseName(f.Name)) {
      kind = "release";
    } else if (f.Name.starts_with("_")) {
      kind = "engine";
    } else if (f.Name.ends_with(".table")) {
      kind = "table";
      tables.try_emplace(f.Name);
    } else if (f.Name.ends_with(".collection")) {
      kind = "collection";
      // try_emplace leaves an existing group alone. The member file may come earlier in the
      // snapshot than its collection and will then have made the group already, with counts that
      // must not be reset.
      collections.try_emplace(f.Name);
    } else if (re2::RE2::FullMatch(f.Name, deltaRe(), &coll)) {
      kind = "member";
      // Operator [] makes the group if the collection itself has not been seen. A live
      // "logs.collection.delta.parquet" of 700 bytes adds one member and 700 bytes to
      // "logs.collection", and the same 700 bytes to the kind "member" below.
      Group& g = collections[coll];
      ++g.members;
      g.bytes += f.Length;
    } else if (f.Name.ends_with(".parquet")) {
      kind = "member";
    } else {
      kind = "file";
      top.push_back({f.Name, f.Mime, f.Hash, f.Length});
    }
    ++kinds[kind];
    bytesByKind[kind] += f.Length;
    total += f.Length;
    ++live;
  }
  // Largest first, with files of equal length kept in snapshot order. The sort must come before
  // the cut: of 60 plain files the 50 largest remain, while the totals above still count all 60.
  std::stable_sort(top.begin(), top.end(), [](const Top& x, const Top& y) { return x.length > y.length; });
  if (top.size() > kTopFiles) top.resize(kTopFiles);

  auto groups = [](const std::map<std::string, Group>& m) {
    json::Ordered out = json::Ordered::array();
    for (const auto& [name, g] : m) out.push_back(groupJSON(name, g.members, g.bytes));
    return out;
  };
  json::Ordered tops = json::Ordered::array();
  for (const auto& t : top) {
    json::Ordered f = json::Ordered::object();
    f["name"] = t.name;
    f["length"] = t.length;
    f["mime"] = t.mime;
    f["hash"] = t.hash;
    tops.push_back(std::move(f));
  }
  // The keys are set in alphabetical order by hand, so a new one belongs at its sorted place.
  json::Ordered sum = json::Ordered::object();
  sum["bytes"] = total;
  sum["bytes_by_kind"] = bytesByKind;
  sum["collections"] = groups(collections);
  sum["files"] = live;
  sum["holders"] = static_cast<int64_t>(holders.size());
  sum["kinds"] = kinds;
  sum["nodes_in_vector"] = static_cast<int64_t>(snap->Vector.size());
  sum["tables"] = groups(tables);
  sum["top_files"] = std::move(tops);
  return sum;
}

namespace {

void peekRoute(Call& c) {
  Server& s = c.Srv;
  const json::Value body = c.JSONBodyLoose();
  auto t = libraryTarget(body);
  if (!t) return c.Error(400, t.error().Message());
  const bool withCatalog = BoolField(body, "catalog");
  auto r = peek(s, *t, withCatalog);
  if (!r) return c.Error(502, r.error().Message());

  json::Ordered nodes = json::Ordered::array();
  for (const auto& n : r->Nodes) {
    json::Ordered o = json::Ordered::object();
    o["node_id"] = n.NodeID;
    o["name"] = n.Name;
    o["version"] = n.Version;
    o["last_seen"] = n.LastSeen;
    o["self"] = n.Self;
    o["cores"] = n.Cores;
    o["spare"] = n.Spare;
    o["mem_free"] = n.MemFree;
    o["disk_free"] = n.DiskFree;
    o["slots"] = n.Slots;
    o["has_res"] = n.HasRes;
    // The key is left out when the node reported no machine, so a reader has to allow for its
    // absence.
    if (!n.Machine.empty()) o["machine"] = n.Machine;
    nodes.push_back(std::move(o));
  }
  json::Ordered pipelines = json::Ordered::array();
  for (const auto& p : r->Pipelines)
    pipelines.push_back(json::Ordered{{"name", p.Name}, {"state", p.State}, {"mode", p.Mode}, {"priority", p.Priority}});
  json::Ordered notebooks = json::Ordered::array();
  for (const auto& n : r->Notebooks)
    notebooks.push_back(json::Ordered{{"name", n.Name}, {"cells", n.Cells}, {"ts", n.TS}});
  json::Ordered stores = json::Ordered::array();
  for (const auto& st : r->Stores) stores.push_back(json::Ordered{{"root", st.Root}, {"by", st.By}});

  json::Ordered out = json::Ordered::object();
  // A catalogue that cannot be summarised does not fail the peek: the nodes, pipelines and the
  // rest are still sent, with catalog_error in place of catalog. If no image came back, neither
  // key is present.
  if (withCatalog && !r->Snapshot.empty()) {
    if (auto sum = SummarizeCatalog(r->Snapshot)) out["catalog"] = std::move(*sum);
    else out["catalog_error"] = sum.error().Message();
  }
  out["library"] = r->Library;
  out["nodes"] = std::move(nodes);
  out["notebooks"] = std::move(notebooks);
  out["peer_name"] = r->PeerName;
  out["peer_node"] = r->PeerNode;
  out["peer_version"] = r->PeerVer;
  out["pipelines"] = std::move(pipelines);
  out["shape"] = fromBencode(bencode::Value(r->Shape));
  out["stores"] = std::move(stores);
  c.JSON(200, out);
}

// ---------------------------------------------------------------- joins

const re2::RE2& libraryNameRe() {
  // One letter or digit, then up to 63 more characters, so 64 at most. There is no slash in the
  // set and the first character cannot be a dot, which rules out "..", hidden names and paths that
  // lead elsewhere.
  static const re2::RE2 re(R"(^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$)");
  return re;
}

// Whether a TCP listener and a UDP socket both open on the port on every
// local address.
bool portFree(int64_t port) {
  if (port <= 0 || port > 65535) return false;
  // TCP and UDP ports are separate spaces, so a port can be free in one and taken in the other;
  // the first failure of either ends the test.
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // As the joined node's own listeners bind: reusing the address, a port
    // a closed connection left in TIME_WAIT is theirs to take (a busy
    // machine holds many for a minute); one in use is not.
    if (type == SOCK_STREAM) {
      const int one = 1;
      (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Binding to the wildcard address conflicts with a socket on any single local IPv4 address, so
    // one bind covers them all. Both test sockets are closed again, so a true result reserves
    // nothing.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok && type == SOCK_STREAM) ok = ::listen(fd, 1) == 0;
    ::close(fd);
    if (!ok) return false;
  }
  return true;
}

// The path of the running program.
b::Result<std::string> ownProgram() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return b::Fail(b::SysError("readlink", "/proc/self/exe", ec.value()));
  return p.string();
}

// The tail of a child's output: the last kOutputTail bytes seen.
struct Tail {
  std::string buf;
  void Add(std::string_view chunk) {
    buf.append(chunk);
    // Cutting only past twice the tail avoids moving the bytes on each small chunk. With 2900
    // bytes held, a chunk of 200 makes 3100, and the first 1600 are dropped to leave the last
    // 1500. Between cuts the buffer may hold up to 3000 bytes, which is why Text cuts again.
    if (buf.size() > 2 * kOutputTail) buf.erase(0, buf.size() - kOutputTail);
  }
  std::string Text() const {
    return TrimSpace(buf.size() > kOutputTail ? std::string_view(buf).substr(buf.size() - kOutputTail) : buf);
  }
};

// Runs the program in `dir` with `args`, its output and errors into `tail`,
// until it ends; an error unless it exited with status 0. The wait ends
// with the process, even when something it left behind still holds the
// output pipe.
b::Status runChild(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                   Tail& tail) {
  b::ChildSpec spec;
  // The program's own path comes first as argv[0], and the caller's arguments follow as separate
  // elements, so spaces or quotes in a link or name need no escaping.
  spec.argv = {program};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.dir = dir;
  spec.err = b::kChildAsOut;
  auto run = b::RunChild(spec, {b::Duration(0), kOutputTail, b::RunLimits::Over::KeepTail});
  if (!run) {
    // A failure that carries a system error number is reworded to name the program; any other
    // error passes through as it is.
    const auto* sys = b::As<b::SysErrno>(run.error());
    return b::Fail(sys ? b::SysError("fork/exec", program, sys->code) : run.error());
  }
  tail.Add(run->output);
  const int status = run->status;
  // The status is the raw wait status and has to be decoded: on Linux an exit with code 1 arrives
  // as 256, and WEXITSTATUS turns it back into 1.
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return b::Ok();
    return b::Failf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return b::Failf("signal %d", WTERMSIG(status));
  return b::Failf("wait status %d", status);
}

struct JoinPlan {
  // The task gets its own copy of this plan, so it needs nothing from the request, which has been
  // answered by the time the join runs.
  std::string program, link, dir, bindHost, nodeName, rendezvous;
  int64_t wirePort = 0, consolePort = 0;
};

void joinTask(Server& s, const std::shared_ptr<Job>& job, const JoinPlan& p) {
  std::error_code ec;
  fs::create_directories(p.dir, ec);
  if (ec) {
    const std::string why = b::SysError("mkdir", p.dir, ec.value()).Message();
    return UpdateJob(s, job, [&](Job& j) {
      j.Status = "error";
      j.Error = why;
    });
  }
  ::chmod(p.dir.c_str(), 0755);
  std::vector<std::string> args{"join",        p.link,     "--port",   std::to_string(p.wirePort), "--ui-port",
                                std::to_string(p.consolePort), "--bind", p.bindHost, "--node-name", p.nodeName,
                                "--detach"};
  // The option is passed only when this node has a rendezvous service; otherwise the child gets no
  // such argument and uses its own default.
  if (!p.rendezvous.empty()) {
    args.push_back("--rendezvous");
    args.push_back(p.rendezvous);
  }
  Tail tail;
  const b::Status st = runChild(p.program, args, p.dir, tail);
  const std::string out = tail.Text();
  // The output goes into the note on success and on failure alike, so a failed join shows what the
  // program printed beside the exit status in the error. Status "done" is set only after exit
  // status 0, and Code then carries the address of the new console.
  UpdateJob(s, job, [&](Job& j) {
    j.Note = out;
    if (!st) {
      j.Status = "error";
      j.Error = "join failed: " + st.error().Message();
      return;
    }
    j.Status = "done";
    j.Code = "http://" + bracketed(p.bindHost) + ":" + std::to_string(p.consolePort) + "/";
  });
}

void joinLibrary(Call& c) {
  Server& s = c.Srv;
  const json::Value body = c.JSONBodyLoose();
  auto t = libraryTarget(body);
  if (!t) return c.Error(400, t.error().Message());
  std::string link = field(body, "link");
  // An invite link names the node to join through, so without one the node id has to come from the
  // body or from a peek. The peek also shows that the library can be reached before a directory is
  // made.
  if (link.empty()) {
    std::string nodeID = t->nodeID;
    if (nodeID.empty()) {
      Target any = *t;
      any.nodeID.clear();
      auto r = peek(s, any, false);
      if (!r) return c.Error(502, "cannot reach the library to join it: " + r.error().Message());
      nodeID = r->PeerNode;
    }
    // The link is built from the address the caller gave, not from one that peek may have
    // substituted in its own copy.
    link = invite::Format(t->host, t->port, t->library, nodeID);
  }
  const std::string& library = t->library;
  if (!re2::RE2::FullMatch(library, libraryNameRe()))
    return c.Error(400, "the library name is not usable as a directory name");
  if (library == s.Repo->Config.Library) return c.Error(400, "this node is already in " + library);

  // A join of this library that runs already is the answer, before its
  // directory (made by that join) reads as taken.
  const std::string key = "join:" + library;
  {
    Impl& st = s.State();
    std::lock_guard lk(st.mu);
    // The jobs map is shared with running tasks, so both the lookup and the rendering of the job
    // happen under the lock.
    if (auto it = st.jobs.find(key); it != st.jobs.end() && it->second->Status == "running")
      return c.JSON(200, JobJSON(*it->second));
  }

  // Two levels up from the repository root is the directory that holds this node's library
  // directory. With a root of /data/alpha/store, joining "beta" gives /data/beta.
  const fs::path dir = fs::path(s.Repo->Root).parent_path().parent_path() / library;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as a taken name too. An error
  // other than "no such file" also refuses the join, since it leaves open whether something is
  // there.
  if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found || (ec && ec != std::errc::no_such_file_or_directory))
    return c.Error(400, "a directory named " + library + " already exists beside this node's; join it from there, "
                        "or remove it");
  auto ports = FreePorts(s);
  if (!ports) return c.Error(500, ports.error().Message());
  std::string program = s.JoinProgram;
  if (program.empty()) {
    auto own = ownProgram();
    if (!own) return c.Error(500, own.error().Message());
    program = *own;
  }

  JoinPlan plan;
  plan.program = program;
  plan.link = link;
  plan.dir = dir.string();
  plan.bindHost = s.UIBind.empty() ? "127.0.0.1" : s.UIBind;
  plan.nodeName = s.Repo->Config.NodeName + "-" + library;
  plan.rendezvous = s.Rendezvous;
  plan.wirePort = ports->first;
  plan.consolePort = ports->second;
  auto [shown, job] =
      StartJob(s, key, [&](Job& j) { j.Note = "starting a node for " + library + " in " + plan.dir; });
  // No job comes back when one under this key is already running, which can happen if a second
  // request got past the earlier check at the same moment. That job is then the answer and no
  // second child is started.
  if (!job) return c.JSON(200, JobJSON(shown));
  // The plan and the job pointer are copied into the task, but the server is held by plain pointer
  // and so must outlive it. The answer below goes out without waiting for the join.
  RunJobTask(s, job, [sp = &s, job = job, plan = plan] { joinTask(*sp, job, plan); });
  c.JSON(200, json::Value{{"dir", plan.dir},
                          {"job", key},
                          {"note", kJoinNote},
                          {"port", plan.wirePort},
                          {"ui", "http://" + bracketed(plan.bindHost) + ":" + std::to_string(plan.consolePort) + "/"}});
}

}  // namespace

b::Result<json::Value> LibraryRecord(Server& s, const json::Value& body) {
  std::string library, address, nodeID;
  const std::string link = field(body, "link");
  if (!link.empty()) {
    auto inv = invite::Parse(link);
    if (!inv) return b::Failf("that is not an invite link: %v", inv.error());
    library = inv->Library;
    // The address is put together again from the parsed link so that it passes through the same
    // checks below as a typed one; joinHostPort restores the brackets of an IPv6 host.
    address = joinHostPort(inv->Host, std::to_string(inv->Port));
    nodeID = inv->NodeID;
  } else {
    library = field(body, "library");
    address = field(body, "address");
  }
  if (library.empty() || address.empty())
    return b::Failf("a library name and an address (host:port), or an invite link");
  auto hp = splitHostPort(address);
  if (!hp) return b::Failf("address must be host:port");
  // The name becomes a directory beside this node's when the library is
  // joined, so it may name no other place.
  if (!re2::RE2::FullMatch(library, libraryNameRe()))
    return b::Failf("the library name is not usable as a directory name");
  // portOf returns 0 for text that is not a number and can return values far above a real port, so
  // both ends of the range are tested.
  if (hp->first.empty() || hp->first.size() > kHostMax || portOf(hp->second) <= 0 || portOf(hp->second) > 65535)
    return b::Failf("address must be host:port");
  const std::string note = field(body, "note");
  if (note.size() > kNoteMax) return b::Failf("the note is longer than %d bytes", kNoteMax);
  // The id is made of the library and the address, so adding the same pair again yields the same
  // id, while one library at two addresses gives two records.
  return json::Value{{"_id", library + "@" + address},
                     {"library", library},
                     {"address", address},
                     {"link", link},
                     {"note", note},
                     {"node_id", nodeID},
                     {"added_by", s.Repo->Config.NodeName},
                     {"added_at", b::NowMillis()}};
}

b::Result<std::pair<int64_t, int64_t>> FreePorts(Server& s) {
  const PeersState& st = *s.State().peers;
  int64_t wire = 0, console = 0;
  // Wire ports are tried in steps of ten, eight candidates in all, and each needs the port after
  // it free as well. If the first were 1000 and 1001 were busy, 1000 would be rejected and 1010
  // tried next. Only the lower port of the pair is returned.
  for (int64_t p = st.joinWireFirst; p < st.joinWireFirst + 80 && wire == 0; p += 10)
    if (portFree(p) && portFree(p + 1)) wire = p;
  for (int64_t p = st.joinConsoleFirst; p < st.joinConsoleFirst + 100 && console == 0; ++p)
    if (portFree(p)) console = p;
  if (wire == 0 || console == 0) return b::Failf("no free ports in the 479x0 / 75xx ranges");
  return std::pair{wire, console};
}

bool handleLibraries(Call& c) {
  const std::string& p = c.Path;
  if (c.GET() && p == "/api/libraries") {
    c.JSON(200, libraryList(c.Srv));
    return true;
  }
  // Past this line a GET can only be the public directory, so the next line need not look at the
  // path again. The result says whether the request was answered here; a POST to an unknown path
  // returns false with nothing sent.
  if (!c.POST() && !(c.GET() && p == "/api/libraries/public")) return false;
  if (c.GET()) publicList(c);
  else if (p == "/api/libraries") librariesAdd(c);
  else if (p == "/api/libraries/remove") librariesRemove(c);
  else if (p == "/api/library/publish") publish(c);
  else if (p == "/api/library/peek") peekRoute(c);
  else if (p == "/api/library/join") joinLibrary(c);
  else return false;
  return true;
}

}  // namespace quorl::ui
