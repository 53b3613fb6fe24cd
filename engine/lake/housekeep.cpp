// Freeing a node's disk: offloading old table members that other nodes
// serve, and collecting blob files nothing names any more.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>

#include "engine/lake/catalog.h"
#include "engine/lake/lake.h"
#include "engine/lake/tables.h"
#include "engine/peersync/peersync.h"
#include "engine/secure/secure.h"
#include "engine/wire/wire.h"
#include "engine/xfer/xfer.h"

namespace quorl::lake {

namespace b = quorl::base;
namespace fs = std::filesystem;

// Frees disk space in two ways. An offload takes members from the front of one table's manifest,
// renames each local blob aside, asks its recently recorded holders for a complete copy over the
// wire, then unlinks the blob or renames it back. A collection builds the set of hashes that file
// rows and readable manifests name, then walks the blob folder and counts or deletes old files
// outside that set. The two share the aside suffix, which the collection strips so that a waiting
// blob is still matched by its hash. The offload reaches holders through this replaceable
// function, so a caller can answer without a network.
HolderServesFn holderServesFn = [](repo::Repo& r, const repo::Holder& h, std::string_view hash) {
  return holderServes(r, h, hash);
};

namespace {

// A member being offloaded waits under this name while its holders are
// asked: this node does not serve it meanwhile, so two nodes offloading the
// same blob at once cannot each see the other as the holder and both delete.
constexpr std::string_view kAsideSuffix = ".offload";

std::string asidePath(const std::string& blobPath) { return blobPath + std::string(kAsideSuffix); }

// Asks one address for the blob: the seeder answers a blob's handshake only
// when it holds the blob, then announces the pieces it has.
bool askServes(const xfer::Endpoint& ep, const b::Hash32& ih, int64_t pieces) {
  auto dialed = sync::Dial(ep.Host, ep.Port, xfer::ConnectTimeout, false);
  if (!dialed) return false;
  stream::ConnPtr c = *dialed;
  // One guard closes the dialed connection and a second one the connection used after the secure
  // step, so each early return ends both. Without ep.Sec they hold the same pointer, and Close
  // runs on it twice.
  struct Closer {
    stream::ConnPtr c;
    ~Closer() { (void)c->Close(); }
  } raw{c};
  (void)c->SetDeadline(stream::After(xfer::ConnectTimeout));
  if (ep.Sec) {
    auto s = secure::Client(c, ep.Sec->PrivSeed, ep.Sec->Pub, ep.Sec->ExpectNodeID);
    if (!s) return false;
    c = s->conn;
    (void)c->SetDeadline(stream::After(xfer::ConnectTimeout));
  }
  Closer wrapped{c};
  wire::Conn w(c);
  // The handshake carries 20 bytes, so the 32-byte hash is cut to its first 20, and the check of
  // the reply compares that prefix.
  auto hs = w.Handshake(std::span(ih).first(20), wire::MakePeerID());
  if (!hs) return false;
  const auto got = wire::InfoHashOf(*hs);
  if (!std::equal(got.begin(), got.end(), ih.begin())) return false;
  // The bitfield comes first; anything else before it means no full copy.
  auto m = w.ReadMessage();
  if (!m || m->id != wire::MsgBitfield) return false;
  // One bit per piece, rounded up to whole bytes: 10 pieces need (10 + 7) / 8 = 2 bytes. A shorter
  // payload must be turned away before the loop indexes into it.
  if (int64_t(m->payload.size()) < (pieces + 7) / 8) return false;
  // Pieces count from the high bit of each byte: piece 9 is byte 1 under mask 0x80 >> 1 = 0x40. A
  // single clear bit means a partial copy, which is no reason to delete ours.
  for (int64_t i = 0; i < pieces; ++i)
    if (!(m->payload[size_t(i / 8)] & uint8_t(0x80 >> (i % 8)))) return false;
  return true;
}

}  // namespace

bool holderServes(repo::Repo& r, const repo::Holder& h, std::string_view hash) {
  // The hash to ask for is rebuilt from this node's own file record, so without a usable record no
  // holder can be confirmed and the blob stays.
  auto rec = r.FileRecord(hash);
  if (!rec || rec->PieceLength <= 0 || rec->Length < 0) return false;
  auto ih = xfer::InfohashV2(rec->Name, rec->Length, rec->PieceLength, xfer::mustHex(hash));
  if (!ih) return false;
  // A record kept from before the limits may be any shape: counted without
  // overflow.
  const int64_t pieces = repo::PieceCount(rec->Length, rec->PieceLength);

  std::vector<xfer::Endpoint> eps;
  std::optional<repo::PeerInfo> known;
  if (auto peers = r.KnownPeers(0))
    for (auto& p : *peers)
      if (p.NodeID == h.NodeID) known = std::move(p);
  // A known peer is tried at its candidate addresses only. The address in the holder record is
  // used just when the node is not among the known peers, or when listing them failed.
  if (known) {
    const auto sec = xfer::SecFor(r, *known);
    for (const auto& a : peersync::candidateAddrs(r, *known))
      if (!a.Host.empty() && a.Port > 0 && a.Port <= 65535) eps.push_back({a.Host, int(a.Port), sec});
  } else if (!h.Host.empty() && h.Port > 0 && h.Port <= 65535) {
    eps.push_back({h.Host, int(h.Port), xfer::SecForNodeID(r, h.NodeID)});
  }
  for (const auto& ep : eps)
    if (askServes(ep, *ih, pieces)) return true;
  return false;
}

std::pair<OffloadReport, b::Error> Offload(repo::Repo& r, std::string_view name, int64_t keep) {
  // The clock is read once, so the holders of each member are judged against the same moment
  // however long the network checks take.
  return offloadAt(r, name, keep, b::NowMillis());
}

std::pair<OffloadReport, b::Error> offloadAt(repo::Repo& r, std::string_view name, int64_t keep, int64_t nowMs) {
  // The report goes back beside an error too: members evicted before the failure stay evicted, and
  // the counts say so.
  OffloadReport rep;
  auto ts = localTables(r, true);
  if (!ts) return {rep, ts.error()};
  const std::string n(name), tn = n + ".table", cn = n + ".collection";
  const Table* t = nullptr;
  for (const auto& x : *ts)
    if (x.Name == n || x.Name == tn || x.Name == cn) {
      t = &x;
      break;
    }
  if (!t) return {rep, b::Errorf("no table named %q here", name)};

  const auto& members = t->Manifest.Members;
  rep.Members = int64_t(members.size());
  // A negative keep must become 0 first: with 4 members, -3 would make 7 eligible and the loop
  // would index past the list. With keep 1, 3 are eligible and 1 is kept; with keep 9, none are
  // eligible and 4 are kept.
  keep = std::max<int64_t>(keep, 0);
  const int64_t eligible = std::max<int64_t>(rep.Members - keep, 0);
  rep.Kept = rep.Members - eligible;

  for (int64_t i = 0; i < eligible; ++i) {
    const std::string& h = members[size_t(i)];
    const std::string path = r.BlobPath(h);
    if (path.empty()) continue;
    const std::string aside = asidePath(path);
    std::error_code ec;
    // A copy an interrupted offload left aside is put back first.
    if (!fs::exists(path, ec) && fs::exists(aside, ec)) fs::rename(aside, path, ec);
    // A member not held here adds to neither count, so Evicted plus Unverified can be less than
    // the eligible number.
    if (!r.HasBlobLocal(h)) continue;

    std::vector<repo::Holder> fresh;
    for (const auto& holder : r.BlobHolders(h))
      if (nowMs - holder.Ts <= holderFreshMs) fresh.push_back(holder);
    // With nobody to ask, the blob is never renamed, so this node goes on serving it.
    if (fresh.empty()) {
      ++rep.Unverified;
      continue;
    }
    int64_t size = 0;
    // The size is read while the blob still has its own name. A failed stat leaves 0, which lowers
    // BytesFreed but does not stop the eviction.
    if (struct stat st{}; ::stat(path.c_str(), &st) == 0) size = st.st_size;
    bool moved = false;
    {
      // The lock covers the rename alone and is released before holders are asked, since a dial or
      // handshake may wait for its timeout.
      std::lock_guard lk(r.blobMu);
      moved = ::rename(path.c_str(), aside.c_str()) == 0;
    }
    if (!moved) {
      if (errno == ENOENT) {  // gone meanwhile: nothing left to free here
        rep.BytesFreed += size;
        ++rep.Evicted;
        continue;
      }
      return {rep, b::Errorf("evict %s: %w", h.substr(0, 10), b::SysError("rename", path, errno))};
    }
    bool served = false;
    for (const auto& holder : fresh)
      if (holderServesFn(r, holder, h)) {
        served = true;
        break;
      }
    if (!served) {
      std::lock_guard lk(r.blobMu);
      // If this rename fails, the blob stays under its aside name, and a later offload that
      // reaches the member puts it back.
      if (::rename(aside.c_str(), path.c_str()) != 0)
        return {rep, b::Errorf("evict %s: %w", h.substr(0, 10), b::SysError("rename", aside, errno))};
      ++rep.Unverified;
      continue;
    }
    if (::unlink(aside.c_str()) != 0 && errno != ENOENT)
      return {rep, b::Errorf("evict %s: %w", h.substr(0, 10), b::SysError("remove", aside, errno))};
    rep.BytesFreed += size;
    ++rep.Evicted;
  }
  return {rep, {}};
}

// --------------------------------------------------------------- collection

b::Result<LiveSet> liveHashes(repo::Repo& r) {
  // A failed listing must end the collection: with a set that lacks its hashes, catalogued blobs
  // would look like orphans.
  auto files = r.ListFiles(true);
  if (!files) return b::Fail(files.error());
  LiveSet live;
  // File hashes all go in before the members, so Protected counts only hashes that a manifest
  // alone names, each once. In a single loop, a member whose own row came later would be counted
  // too.
  for (const auto& f : *files) live.Hashes.insert(f.Hash);
  for (const auto& f : *files) {
    if (f.Length > kListingCap && f.Mime != "application/json") continue;
    if (!r.HasBlob(f.Hash)) continue;
    auto bytes = r.ReadBlob(f.Hash);
    if (!bytes) continue;
    auto m = ParseManifest(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!m) continue;
    for (const auto& h : m->Members)
      if (live.Hashes.insert(h).second) ++live.Protected;
  }
  return live;
}

std::pair<GCReport, b::Error> GCBlobs(repo::Repo& r, bool apply) {
  return gcBlobsBefore(r, apply, fs::file_time_type::clock::now() - GCMinAge);
}

std::pair<GCReport, b::Error> gcBlobsBefore(repo::Repo& r, bool apply, fs::file_time_type cutoff) {
  GCReport rep;
  auto live = liveHashes(r);
  if (!live) return {rep, live.error()};
  rep.Protected = live->Protected;

  // Paths are gathered before the first removal, so the folders do not change under the iterator.
  // A missing blob folder sets ec, which leaves the list empty and the report without an error.
  std::vector<fs::path> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(r.Root + "/blobs", fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    if (it->is_directory(fe) || fe) continue;
    files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());

  b::Error err;
  for (const auto& p : files) {
    std::error_code fe;
    const auto mtime = fs::last_write_time(p, fe);
    if (fe) continue;
    // The folder name and file name join into the key: ab/cdef gives abcdef. A suffix other than
    // the aside one stays on, so such a file matches no plain hash and goes by age.
    const std::string key = p.parent_path().filename().string() + p.filename().string();
    ++rep.OnDisk;
    std::string_view asHash = key;
    // A member an offload set aside is still that member.
    if (asHash.ends_with(kAsideSuffix)) asHash.remove_suffix(kAsideSuffix.size());
    if (live->Hashes.contains(std::string(asHash))) {
      ++rep.Live;
      continue;
    }
    if (mtime > cutoff) {
      ++rep.Young;
      continue;
    }
    ++rep.Orphans;
    const auto size = fs::file_size(p, fe);
    if (!fe) rep.Bytes += int64_t(size);
    if (rep.SampleNames.size() < 5) rep.SampleNames.push_back(key.substr(0, 12));
    // A dry run leaves here with Orphans and Bytes already counted, so it reports what an apply
    // would find.
    if (!apply) continue;
    // False without an error means that the file was already gone, which still counts as removed.
    // A real error stops the loop, and the counts so far are returned with it.
    if (!fs::remove(p, fe) || fe) {
      if (fe) {
        err = b::Errorf("removing %s: %w", key.substr(0, 12), b::SysError("remove", p.string(), fe.value()));
        break;
      }
    }
    ++rep.Removed;
  }
  std::sort(rep.SampleNames.begin(), rep.SampleNames.end());
  return {rep, err};
}

}  // namespace quorl::lake
