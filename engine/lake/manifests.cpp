// Manifests and the table listing: parsing, the listing cap, the miss cache,
// fetching manifests from peers, and the small name helpers of the catalogue.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>
#include <set>
#include <unordered_set>

#include "engine/base/processors.h"
#include "engine/json/json.h"
#include "engine/lake/catalog.h"
#include "engine/lake/lake.h"
#include "engine/lake/settings.h"
#include "engine/peersync/peersync.h"
#include "engine/xfer/xfer.h"

namespace quorl::lake {

namespace b = quorl::base;

FetchManifestFn fetchManifestFn = fetchManifestFromPeers;

namespace {

bool isTableFile(std::string_view name) {
  for (std::string_view s : repo::TypeSuffixes)
    if (name.ends_with(s)) return true;
  return false;
}

// ---------------------------------------------------------------- decoding
// A field of the wrong type makes the whole manifest undecodable; null
// leaves a field at its zero value.

bool getString(const json::Value& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}

bool getStrings(const json::Value& v, std::vector<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) return false;
    out.push_back(e.get_ref<const std::string&>());
  }
  return true;
}

bool getBool(const json::Value& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

// A [minimum, maximum] pair: missing values stay zero, extra ones are
// ignored, as a fixed pair decodes.
bool getNumPair(const json::Value& v, std::vector<double>& out) {
  out.assign(2, 0.0);
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    const auto& e = v[i];
    if (e.is_null()) continue;
    if (!e.is_number()) return false;
    if (i < 2) out[i] = e.get<double>();
  }
  return true;
}

bool getStrPair(const json::Value& v, std::vector<std::string>& out) {
  out.assign(2, std::string());
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    const auto& e = v[i];
    if (e.is_null()) continue;
    if (!e.is_string()) return false;
    if (i < 2) out[i] = e.get_ref<const std::string&>();
  }
  return true;
}

template <class Inner, class Pair>
bool getStats(const json::Value& v, std::map<std::string, Inner>& out, Pair pair) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& [member, cols] : v.items()) {
    Inner& m = out[member];
    if (cols.is_null()) continue;
    if (!cols.is_object()) return false;
    for (const auto& [col, mm] : cols.items())
      if (!pair(mm, m[col])) return false;
  }
  return true;
}

bool getSchema(const json::Value& v, std::vector<repo::SchemaCol>& out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  for (const auto& e : v) {
    repo::SchemaCol c;
    if (e.is_null()) {
      out.push_back(std::move(c));
      continue;
    }
    if (!e.is_object()) return false;
    if (auto it = e.find("name"); it != e.end() && !getString(*it, c.Name)) return false;
    if (auto it = e.find("type"); it != e.end() && !getString(*it, c.Type)) return false;
    out.push_back(std::move(c));
  }
  return true;
}

bool decode(const json::Value& j, Manifest& m) {
  if (!j.is_object()) return false;
  for (const auto& [key, v] : j.items()) {
    bool ok = true;
    if (key == "quorlTable") {
      if (v.is_null()) continue;
      if (!v.is_number_integer()) return false;
      m.QuorlTable = v.get<int64_t>();
    } else if (key == "name") {
      ok = getString(v, m.Name);
    } else if (key == "members") {
      ok = getStrings(v, m.Members);
    } else if (key == "stats") {
      ok = getStats(v, m.Stats, getNumPair);
    } else if (key == "strStats") {
      ok = getStats(v, m.StrStats, getStrPair);
    } else if (key == "schema") {
      ok = getSchema(v, m.Schema);
    } else if (key == "compacted") {
      ok = getBool(v, m.Compacted);
    } else if (key == "indexes") {
      ok = getStrings(v, m.Indexes);
    } else if (key == "textIndex") {
      ok = getStrings(v, m.TextIndex);
    } else if (key == "encrypted") {
      auto text = json::Write(v, {.indent = "", .escapeHTML = false});
      if (!text) return false;
      m.Encrypted = *text;
    } else if (key == "aliasFor") {
      ok = getString(v, m.AliasFor);
    } else if (key == "unionOf") {
      ok = getString(v, m.UnionOf);
    }
    if (!ok) return false;
  }
  return true;
}

// ------------------------------------------------------------ listing cap

std::mutex overCapMu;
std::unordered_set<std::string> overCapWarned;

// Whether this caller is the first to warn about the manifest.
bool firstOverCapWarning(const std::string& hash) {
  std::lock_guard lk(overCapMu);
  return overCapWarned.insert(hash).second;
}

// What a listing makes of a blob that does not carry a table's name: absent
// (neither on local disk nor in the blob tier), certainly no manifest (its
// first significant byte does not open a JSON object), or worth reading
// whole. One open of the local file answers both questions for the many
// Parquet members of a library, which are never read past their first bytes.
enum class Peek { Absent, NotManifest, Read };

Peek peekBlob(repo::Repo& r, std::string_view hash) {
  const std::string path = r.BlobPath(hash);
  if (path.empty()) return Peek::Absent;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return r.HasBlob(hash) ? Peek::Read : Peek::Absent;  // tiered: read it as a held blob
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  for (ssize_t i = 0; i < n; ++i) {
    const char c = buf[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{' ? Peek::Read : Peek::NotManifest;
  }
  return n == sizeof buf ? Peek::Read : Peek::NotManifest;  // all white space so far: read the rest
}

// peekBlob for every blob in `hashes`, on several threads when there are
// many: a library's listing peeks at each of its Parquet members, and the
// opens are independent of one another.
std::vector<Peek> peekBlobs(repo::Repo& r, const std::vector<std::string_view>& hashes) {
  std::vector<Peek> out(hashes.size(), Peek::Absent);
  constexpr size_t kPerThread = 2048;
  const size_t threads =
      std::min<size_t>(size_t(b::Processors()), (hashes.size() + kPerThread - 1) / kPerThread);
  auto run = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) out[i] = peekBlob(r, hashes[i]);
  };
  if (threads <= 1) {
    run(0, hashes.size());
    return out;
  }
  std::vector<std::jthread> pool;
  const size_t step = (hashes.size() + threads - 1) / threads;
  for (size_t from = 0; from < hashes.size(); from += step)
    pool.emplace_back(run, from, std::min(hashes.size(), from + step));
  pool.clear();  // joins every thread before `out` is handed back
  return out;
}

// ------------------------------------------------------------ resolution

void resolveAliases(std::vector<Table>& tables) {
  std::map<std::string, const Manifest*, std::less<>> plain;
  for (const auto& t : tables)
    if (t.Manifest.AliasFor.empty()) plain[t.Name] = &t.Manifest;
  // Aliases copy from the entries as they were listed, so an alias never
  // sees another alias's resolution.
  std::vector<std::pair<size_t, Manifest>> resolved;
  for (size_t i = 0; i < tables.size(); ++i) {
    Table& t = tables[i];
    if (t.Manifest.AliasFor.empty()) continue;
    t.Alias = t.Manifest.AliasFor;
    auto it = plain.find(t.Alias);
    if (it == plain.end()) continue;
    Manifest m = *it->second;
    m.AliasFor.clear();
    m.Name = t.Manifest.Name;
    resolved.emplace_back(i, std::move(m));
  }
  for (auto& [i, m] : resolved) tables[i].Manifest = std::move(m);
}

// The stripes of a union among `tables`: the names that match, each once
// with its heads merged, in byte order.
std::pair<std::vector<std::string>, std::map<std::string, std::vector<const Manifest*>>> stripesOf(
    const std::vector<Table>& tables, std::string_view pattern, const Table* self) {
  std::map<std::string, std::vector<const Manifest*>> groups;
  for (const auto& t : tables) {
    if (&t == self || !t.Alias.empty() || !t.Union.empty()) continue;
    if (!t.Manifest.UnionOf.empty() || !t.Manifest.AliasFor.empty()) continue;
    if (!NameMatches(pattern, t.Name)) continue;
    groups[t.Name].push_back(&t.Manifest);
  }
  std::vector<std::string> names;
  for (const auto& [name, _] : groups) names.push_back(name);  // std::map: byte order
  return {std::move(names), std::move(groups)};
}

Manifest unionOver(const Manifest& u, const std::vector<std::string>& names,
                   const std::map<std::string, std::vector<const Manifest*>>& groups) {
  return unionManifest(u, names, [&](const std::string& name) -> std::optional<Manifest> {
    auto it = groups.find(name);
    if (it == groups.end()) return std::nullopt;
    if (it->second.size() == 1) return *it->second.front();
    std::vector<Manifest> heads;
    for (const Manifest* m : it->second) heads.push_back(*m);
    return mergedHeads(heads);
  });
}

void resolveUnions(std::vector<Table>& tables) {
  std::vector<std::pair<size_t, Manifest>> resolved;
  for (size_t i = 0; i < tables.size(); ++i) {
    if (!tables[i].Manifest.UnionOf.empty()) tables[i].Union = tables[i].Manifest.UnionOf;
  }
  for (size_t i = 0; i < tables.size(); ++i) {
    Table& t = tables[i];
    if (t.Union.empty()) continue;
    auto [names, groups] = stripesOf(tables, t.Union, &t);
    resolved.emplace_back(i, unionOver(t.Manifest, names, groups));
    t.Stripes = std::move(names);
  }
  for (auto& [i, m] : resolved) tables[i].Manifest = std::move(m);
}

}  // namespace

// ================================================================ manifests

bool Manifest::IsEncrypted() const { return !Encrypted.empty() && Encrypted != "null" && Encrypted != "false"; }

std::optional<Manifest> ParseManifest(std::string_view bytes) {
  auto j = json::ParseOrDiscarded(bytes);
  if (j.is_discarded()) return std::nullopt;
  Manifest m;
  if (!decode(j, m)) return std::nullopt;
  if (m.QuorlTable != 1) return std::nullopt;
  if (m.Members.empty() && m.AliasFor.empty() && m.UnionOf.empty()) return std::nullopt;
  return m;
}

std::optional<std::map<std::string, std::string>> RawManifest(std::string_view bytes) {
  auto j = json::ParseOrDiscarded(bytes);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [key, v] : j.items()) {
    auto text = json::Write(v, {.indent = "", .escapeHTML = false});
    if (text) out.emplace(key, std::move(*text));
  }
  return out;
}

// ================================================================== listing

b::Result<std::vector<Table>> LocalTables(repo::Repo& r) { return localTables(r, true); }

b::Result<std::vector<Table>> localTables(repo::Repo& r, bool fetch) {
  auto files = r.ListFiles(false);
  if (!files) return b::Fail(files.error());
  std::vector<std::string_view> unnamed;
  for (const repo::FileRec& f : *files)
    if (f.Length <= kListingCap && !isTableFile(f.Name)) unnamed.push_back(f.Hash);
  const std::vector<Peek> peeks = peekBlobs(r, unnamed);
  size_t nextPeek = 0;
  std::vector<Table> out;
  for (const repo::FileRec& f : *files) {
    const bool tableFile = isTableFile(f.Name);
    if (f.Length > kListingCap) {
      if (tableFile && firstOverCapWarning(f.Hash)) {
        const std::string line = b::Sprintf(
            "tables: %s manifest is %d bytes, over the 1 MiB listing cap — not listed until folded (doc compact)\n",
            f.Name, f.Length);
        std::fputs(line.c_str(), stderr);
      }
      continue;
    }
    if (!tableFile) {
      // Any held blob may be a manifest; only table names are fetched.
      if (peeks[nextPeek++] != Peek::Read) continue;
    } else if (!r.HasBlob(f.Hash)) {
      if (!fetch || missedManifest(f.Hash) || !fetchManifestFn(r, f.Hash)) continue;
      clearManifestMiss(f.Hash);
    }
    auto bytes = r.ReadBlob(f.Hash);
    if (!bytes) continue;
    auto m = ParseManifest(b::AsText(*bytes));
    if (!m) continue;
    Table t;
    t.Name = f.Name;
    t.Hash = f.Hash;
    t.Manifest = std::move(*m);
    out.push_back(std::move(t));
  }
  resolveAliases(out);
  resolveUnions(out);
  return out;
}

std::vector<OversizedTable> OversizedTables(repo::Repo& r) {
  auto files = r.ListFiles(false);
  if (!files) return {};
  std::vector<OversizedTable> out;
  for (const auto& f : *files)
    if (f.Length > kListingCap && isTableFile(f.Name)) out.push_back({f.Name, f.Length});
  return out;
}

// ------------------------------------------------------------- miss cache

bool missedManifest(std::string_view hash) {
  const auto now = std::chrono::steady_clock::now();
  return manifestMiss().With([&](auto& m) {
    auto it = m.find(hash);
    if (it != m.end() && now - it->second < kManifestMissWindow) return true;
    m[std::string(hash)] = now;
    return false;
  });
}

void clearManifestMiss(std::string_view hash) { manifestMiss().Erase(std::string(hash)); }

// ---------------------------------------------------------------- fetching

bool fetchManifestFromPeers(repo::Repo& r, std::string_view hash) {
  std::vector<xfer::Endpoint> eps;
  for (const auto& p : ReachablePeers(r)) {
    if (p.Host.empty() || p.Port <= 0 || p.Port > 65535) continue;
    eps.push_back(xfer::Endpoint{p.Host, int(p.Port), xfer::SecFor(r, p)});
  }
  if (eps.empty()) return false;
  if (!xfer::WireFetchSwarm(r, hash, eps, kManifestFetchTimeout)) return false;
  return r.HasBlob(hash);
}

std::vector<std::string> manifestHashes(repo::Repo& r) {
  auto hashes = r.HashesWithMeta("members");
  return hashes ? std::move(*hashes) : std::vector<std::string>{};
}

namespace {

// One try of one manifest from one peer.
b::Status hydrateFrom(repo::Repo& r, const repo::PeerInfo& p, const std::string& hash) {
  const std::shared_ptr<ReverseChannels> hub = Reverse;
  if (hub && hub->Has(p.NodeID)) {
    const std::string part = r.PartPath(hash);
    if (part.empty()) return b::Failf("%q: %w", hash, repo::ErrBadBlobHash);
    // Beside the swarm's partial file, which a member fetch may be writing.
    const std::string dest = part + ".reverse";
    auto got = hub->FetchReverse(p.NodeID, hash, dest, kHydrateFetchTimeout);
    if (!got) return b::Fail(got.error());
    return r.AdoptBlob(hash, dest);
  }
  // A manifest names a table's members and keys: it travels authenticated
  // and encrypted whenever the peer takes the secure wire.
  const auto sec = xfer::SecFor(r, p);
  return peersync::WithRankedDial(r, p, [&](const std::string& host, int port) {
    return xfer::WireFetchEndpoint(r, hash, xfer::Endpoint{host, port, sec}, kHydrateFetchTimeout);
  });
}

}  // namespace

int64_t hydrateManifests(repo::Repo& r, const b::Log& log) {
  struct want {
    std::string hash, name;
  };
  std::vector<want> wanted;
  for (auto& hash : manifestHashes(r)) {
    if (r.HasBlob(hash)) continue;
    auto rec = r.FileRecord(hash);
    if (!rec || rec->Deleted || rec->Length > kListingCap) continue;
    if (missedManifest(hash)) continue;
    wanted.push_back({hash, rec->Name});
  }
  if (wanted.empty()) return 0;

  auto known = r.KnownPeers(0);
  if (!known) return 0;
  std::vector<repo::PeerInfo> live;
  for (auto& p : *known) {
    if (p.Host.empty() || p.Port <= 0) continue;
    if (peerDown(peersync::candidateAddrs(r, p).front())) continue;
    live.push_back(std::move(p));
  }
  if (live.empty()) {
    log("catalog: %d manifest(s) named but not held, and no known peer to ask", wanted.size());
    return 0;
  }

  std::map<std::string, std::set<std::string>> holders;
  (void)r.EachPeerBlob([&](const std::string& node, const std::string& hash) { holders[hash].insert(node); });

  int64_t fetched = 0;
  for (const auto& w : wanted) {
    const auto& held = holders[w.hash];
    std::vector<const repo::PeerInfo*> order;
    for (const auto& p : live)
      if (held.contains(p.NodeID)) order.push_back(&p);
    for (const auto& p : live)
      if (!held.contains(p.NodeID)) order.push_back(&p);
    for (const repo::PeerInfo* p : order) {
      if (!hydrateFrom(r, *p, w.hash)) continue;
      log("catalog: fetched manifest %s from %s", w.name, p->Name.empty() ? p->Host : p->Name);
      clearManifestMiss(w.hash);
      ++fetched;
      break;
    }
  }
  if (fetched < int64_t(wanted.size()))
    log("catalog: %d of %d missing manifest(s) could not be fetched — those tables stay invisible to the planner",
        int64_t(wanted.size()) - fetched, wanted.size());
  return fetched;
}

// ==================================================================== names

std::string TableName(std::string_view name) {
  std::string n(name);
  if (!isTableFile(n)) n += ".table";
  return repo::NormalizeName(n);
}

bool TableExists(repo::Repo& r, std::string_view name) { return currentTable(r, TableName(name)).has_value(); }

std::string lastIdent(std::string_view qualified) {
  const size_t dot = qualified.rfind('.');
  std::string_view last = dot == std::string_view::npos ? qualified : qualified.substr(dot + 1);
  while (!last.empty() && last.front() == '"') last.remove_prefix(1);
  while (!last.empty() && last.back() == '"') last.remove_suffix(1);
  return std::string(last);
}

}  // namespace quorl::lake
