// Torrent files for blobs and the maker's separate transfer program: the
// seed manifest and the program's "seed" and "fetch" command lines, with
// the in-process seeder and fetcher standing in when it is missing.
//
// The program is started from an argument vector (the base layer's child
// start); no shell ever sees a path, a hash or an endpoint.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "engine/base/processors.h"
#include "engine/bencode/bencode.h"
#include "engine/merkle/merkle.h"
#include "engine/repo/repo.h"
#include "engine/xfer/xfer.h"

namespace quorl::xfer {

namespace b = quorl::base;
namespace fs = std::filesystem;

namespace {

// The start of this component's lines on standard error.
constexpr std::string_view kTag = "xfer: ";

constexpr std::string_view kProgramName = "orvantis-xfer";

// Where the program's standard output goes.
enum class Out { Discard, ToStderr };

// Starts `argv[0]` with `argv`; its standard error is ours.
b::Result<b::Child> spawn(const std::vector<std::string>& argv, Out out) {
  b::ChildSpec spec;
  spec.argv = argv;
  spec.out = out == Out::Discard ? b::kChildNull : 2;
  spec.err = 2;
  return b::StartChild(spec);
}

// Waits for the child; an error unless it exited with status 0.
b::Status waitOK(b::Child& c) {
  const int status = c.Wait();
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return b::Failf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return b::Failf("killed by signal %d", WTERMSIG(status));
  return b::Failf("wait status %d", status);
}

b::Status mkdirAll(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return b::Fail(b::SysError("mkdir", dir, ec.value()));
  ::chmod(dir.c_str(), 0755);
  return {};
}

// The hash's first 10 characters, as messages name a blob.
std::string_view short10(std::string_view hash) { return hash.substr(0, 10); }

// Whether the file at `path` is the blob `hash` of `length` bytes: the
// program's exit status is its own claim, and a wrong file adopted into the
// store would be served to every other node under a name it does not have.
b::Status verifyDownload(const std::string& path, std::string_view hash, int64_t length, int64_t pieceLength) {
  auto blocks = merkle::HashBlocksFile(path);
  if (!blocks) return b::Fail(blocks.error());
  if (blocks->Length != length)
    return b::Failf("sidecar fetch wrote %d byte(s) for %s, want %d", blocks->Length, short10(hash), length);
  auto tree = merkle::FileTree(blocks->Blocks, blocks->Length, pieceLength);
  if (!tree) return b::Fail(tree.error());
  if (b::HexEncode(tree->PiecesRoot) != hash)
    return b::Failf("sidecar fetch wrote a file that does not hash to %s", short10(hash));
  return {};
}

}  // namespace

// --------------------------------------------------------------- torrents

b::Result<std::string> TorrentFile(std::string_view name, int64_t length, int64_t pieceLength,
                                   std::span<const uint8_t> piecesRoot, std::span<const uint8_t> pieceLayer,
                                   const std::vector<TorrentNode>& nodes) {
  auto info = InfoDict(name, length, pieceLength, piecesRoot);
  if (!info) return b::Fail(info.error());
  auto infoVal = bencode::Decode(*info);
  if (!infoVal) return b::Fail(infoVal.error());
  bencode::Dict t{{"info", std::move(*infoVal)}};
  if (!pieceLayer.empty())
    t.emplace("piece layers", bencode::Dict{{std::string(b::AsText(piecesRoot)), bencode::Value(pieceLayer)}});
  if (!nodes.empty()) {
    bencode::List list;
    for (const auto& n : nodes) list.push_back(bencode::List{n.Host, n.Port});
    t.emplace("nodes", std::move(list));
  }
  return bencode::Encode(bencode::Value(std::move(t)));
}

// ---------------------------------------------------------- seed manifest

namespace {

// The manifest of every undeleted local blob, or of those in `only` when given.
b::Result<int64_t> writeManifest(repo::Repo& r, const std::string& path, const std::set<std::string>* only) {
  std::string out;
  int64_t lines = 0;
  std::set<std::string> listed;
  auto each = r.EachFileRow(0, [&](int64_t, const repo::FileRec& f) -> b::Status {
    if (f.Deleted) return {};
    const std::string& hash = f.Hash;
    if (only && (!only->contains(hash) || !listed.insert(hash).second)) return {};
    // HasBlobLocal is false for any text that is not a blob hash, so only
    // well-formed store paths reach the manifest.
    if (!r.HasBlobLocal(hash)) return {};
    auto ih = InfohashV2(f.Name, f.Length, f.PieceLength, mustHex(hash));
    if (!ih) return b::Fail(ih.error());
    out += b::Sprintf("%x %d %d %s\n", std::span<const uint8_t>(ih->data(), 20), f.PieceLength, f.Length,
                      r.BlobPath(hash));
    ++lines;
    return {};
  });
  if (!each) return b::Fail(each.error());
  if (auto st = b::WriteFileAtomic(path, out, 0644); !st) return b::Fail(st.error());
  return lines;
}

}  // namespace

b::Result<int64_t> WriteManifest(repo::Repo& r, const std::string& path) { return writeManifest(r, path, nullptr); }

b::Result<int64_t> WriteManifestOf(repo::Repo& r, const std::string& path, const std::vector<std::string>& hashes) {
  const std::set<std::string> only(hashes.begin(), hashes.end());
  return writeManifest(r, path, &only);
}

// ---------------------------------------------------------------- program

Sidecar::~Sidecar() { Kill(); }

void Sidecar::Kill() { child_.Stop(b::Duration::zero()); }

b::Result<std::unique_ptr<Sidecar>> StartSeeder(repo::Repo& r, const std::string& program, int port) {
  const std::string manifest = (fs::path(r.Root) / "xfer-manifest.txt").string();
  auto lines = WriteManifest(r, manifest);
  if (!lines) return b::Fail(lines.error());
  auto sc = StartSeederWith(program, port, manifest);
  if (sc) std::fputs(b::Sprintf("%ssidecar seeding %d blob(s) on port %d\n", kTag, *lines, port).c_str(), stderr);
  return sc;
}

b::Result<std::unique_ptr<Sidecar>> StartSeederWith(const std::string& program, int port,
                                                    const std::string& manifest) {
  auto c = spawn({program, "seed", std::to_string(port), manifest}, Out::Discard);
  if (!c) return b::Fail(c.error());
  return std::make_unique<Sidecar>(std::move(*c));
}

int AutoParallelFor(int processors, int64_t pieces) {
  int64_t p = std::clamp(processors / 2, 4, 16);
  return int(std::max<int64_t>(std::min(p, pieces), 1));
}

int AutoParallel(int64_t pieces) { return AutoParallelFor(b::Processors(), pieces); }

b::Status Fetch(repo::Repo& r, const std::string& program, std::string_view hash,
                const std::vector<std::string>& endpoints, int defaultPort, int parallelism) {
  auto rec = r.FileRecord(hash);
  if (!rec) return b::Fail(rec.error());
  // The row may have come from another node: a piece length of 0 would
  // divide by zero, and a text that is not a blob hash names no path.
  if (!merkle::ValidPieceLength(rec->PieceLength))
    return b::Failf("bad piece length %d for %s", rec->PieceLength, short10(hash));
  if (!repo::ValidBlobHash(hash)) return b::Failf("not a blob hash: %q", hash);
  const int64_t pieces = (rec->Length + rec->PieceLength - 1) / rec->PieceLength;
  if (pieces <= 1)
    return b::Failf("%s has %d piece(s): single-piece blobs are not fetched through the transfer program",
                    short10(hash), pieces);
  auto layer = r.PieceLayer(hash);
  if (!layer || layer->empty()) return b::Failf("missing piece layer for %s", short10(hash));
  auto ih = InfohashV2(rec->Name, rec->Length, rec->PieceLength, mustHex(hash));
  if (!ih) return b::Fail(ih.error());
  if (parallelism <= 0) parallelism = AutoParallel(pieces);
  // The endpoints travel as one comma-separated argument: a comma inside
  // one would hand the program endpoints nobody named.
  std::string joined;
  for (const auto& ep : endpoints) {
    if (ep.find(',') != std::string::npos) return b::Failf("bad endpoint %q", ep);
    if (!joined.empty()) joined += ',';
    joined += ep;
  }

  const std::string part = r.PartPath(hash);
  const std::string roots = part + ".roots";
  if (auto st = mkdirAll(fs::path(part).parent_path().string()); !st) return st;
  if (auto st = b::WriteFileAtomic(roots, b::AsText(*layer), 0644); !st) return st;
  struct RemoveRoots {
    const std::string& path;
    ~RemoveRoots() { ::unlink(path.c_str()); }
  } removeRoots{roots};

  auto pid = spawn({program, "fetch", joined, std::to_string(defaultPort),
                    b::HexEncode(std::span<const uint8_t>(ih->data(), 20)), std::to_string(rec->PieceLength),
                    std::to_string(rec->Length), std::to_string(parallelism), std::to_string(xferBlock), part, roots},
                   Out::ToStderr);
  if (!pid) return b::Failf("sidecar fetch failed: %w", pid.error());
  if (auto st = waitOK(*pid); !st) return b::Failf("sidecar fetch failed: %w", st.error());

  if (auto st = verifyDownload(part, hash, rec->Length, rec->PieceLength); !st) {
    ::unlink(part.c_str());
    return st;
  }
  return r.AdoptBlob(hash, part);
}

std::string XferSidecar() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) exe = fs::path(program_invocation_name);
  const fs::path dir = exe.parent_path();
  const fs::path candidates[] = {dir / "bin" / kProgramName, dir / kProgramName, fs::path("bin") / kProgramName,
                                 fs::path("../bin") / kProgramName, fs::path("../../bin") / kProgramName};
  for (const auto& c : candidates) {
    struct stat st;
    if (::stat(c.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return c.string();
  }
  return {};
}

// ------------------------------------------------------ seeding one transfer

namespace {

class ProgramSeeder final : public BlobSeeder {
 public:
  ProgramSeeder(std::unique_ptr<Sidecar> s, int port) : s_(std::move(s)), port_(port) {}
  int Port() const override { return port_; }
  void Stop() override { s_->Kill(); }

 private:
  std::unique_ptr<Sidecar> s_;
  int port_;
};

class ServerSeeder final : public BlobSeeder {
 public:
  ~ServerSeeder() override { Stop(); }
  int Port() const override { return srv.Port; }
  void Stop() override {
    srv.Close();
    serving.Join();
  }
  sync::Server srv;
  b::Task serving;
};

struct Seedable {
  sync::InfoHash ih{};
  std::string hash, name;
  int64_t length = 0, pieceLength = 0;
};

}  // namespace

b::Result<std::unique_ptr<BlobSeeder>> StartBlobSeeder(const std::shared_ptr<repo::Repo>& r,
                                                       const std::string& program,
                                                       const std::vector<std::string>& hashes, int port) {
  if (!program.empty() && port > 0) {
    if (auto sc = StartSeeder(*r, program, port)) {
      // Time for the program to open its port before peers are sent there.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return std::unique_ptr<BlobSeeder>(std::make_unique<ProgramSeeder>(std::move(*sc), port));
    }
  }

  std::vector<Seedable> seedable;
  for (const auto& hash : hashes) {
    auto rec = r->FileRecord(hash);
    if (!rec) continue;
    auto root = b::HexDecode(hash);
    if (!root) continue;
    auto ih = InfohashV2(rec->Name, rec->Length, rec->PieceLength, *root);
    if (!ih) continue;
    Seedable s{{}, hash, rec->Name, rec->Length, rec->PieceLength};
    std::copy(ih->begin(), ih->begin() + 20, s.ih.begin());
    seedable.push_back(std::move(s));
  }
  if (seedable.empty()) return b::Failf("nothing seedable");

  auto s = std::make_unique<ServerSeeder>();
  s->srv.Library = r->Config.Library;
  s->srv.Identity.NodeID = r->Config.NodeID;
  s->srv.Identity.NodeName = r->Config.NodeName;
  s->srv.Local = sync::WrapPeer(repo::Peer{r});
  s->srv.Port = port;
  s->srv.ResolveFile = [r, seedable](const sync::InfoHash& asked) -> std::optional<sync::SeedFile> {
    for (const auto& f : seedable) {
      if (f.ih != asked) continue;
      sync::SeedFile sf;
      sf.Name = f.name;
      sf.Path = r->BlobPathEnsured(f.hash);
      sf.Length = f.length;
      sf.PieceLength = f.pieceLength;
      return sf;
    }
    return std::nullopt;
  };
  if (auto st = s->srv.Listen(); !st) return b::Fail(st.error());
  s->serving = b::Task([srv = &s->srv] { (void)srv->Serve(); });
  return std::unique_ptr<BlobSeeder>(std::move(s));
}

// ------------------------------------------------------------- fetching

b::Status FetchBlob(repo::Repo& r, const std::string& program, std::string_view hash,
                    const std::vector<Endpoint>& endpoints, const std::vector<std::string>& xferHosts,
                    int xferPort) {
  if (endpoints.empty()) return b::Failf("no peer known to fetch from");
  auto rec = r.FileRecord(hash);
  if (!rec) return b::Fail(rec.error());
  if (rec->PieceLength <= 0) return b::Failf("bad piece length %d for %s", rec->PieceLength, short10(hash));
  const int64_t pieces = (rec->Length + rec->PieceLength - 1) / rec->PieceLength;
  if (pieces >= 2) {
    if (!program.empty() && !xferHosts.empty() && Fetch(r, program, hash, xferHosts, xferPort, 0)) return {};
    return WireFetchSwarm(r, hash, endpoints, std::chrono::seconds(120));
  }
  b::Status last;
  for (const auto& ep : endpoints) {
    // A holder known to speak the secure wire is asked over it, so the
    // bytes travel encrypted and come from that node alone.
    last = WireFetchEndpoint(r, hash, ep, std::chrono::seconds(60));
    if (last) return {};
  }
  return last;
}

}  // namespace quorl::xfer
