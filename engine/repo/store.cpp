// Creating, opening and closing a store, and the two-priority write lock.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "engine/json/json.h"
#include "engine/keys/keys.h"
#include "engine/repo/internal.h"
#include "engine/repo/repo.h"

namespace quorl::repo {

namespace b = quorl::base;
namespace fs = std::filesystem;

using namespace detail;

namespace {

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr auto kPollStep = std::chrono::milliseconds(1);

}  // namespace

detail::WritePacing& detail::writePacing() {
  static WritePacing p;
  return p;
}

// Defined in config.cpp.
b::Status writeConfigFile(const std::string& root, const std::map<std::string, std::string>& raw);
b::Result<Config> readConfigFile(const std::string& root);

b::Result<std::shared_ptr<Repo>> Repo::Init(const std::string& dir, const std::string& library,
                                            const std::string& nodeName, b::Log log) {
  std::string root = (fs::path(dir) / ".quorl").string();
  if (exists(root + "/config.json")) return b::Failf("repository already exists at %s", root);
  if (auto st = mkdirAll(root + "/blobs", 0755); !st) return b::Fail(st.error());

  b::Bytes seed = b::RandomBytes(keys::kSeedSize);
  auto kp = keys::KeypairFromSeed(seed);
  if (!kp) return b::Fail(kp.error());
  std::map<std::string, std::string> raw;
  raw["nodeId"] = json::QuoteString(keys::Fingerprint(kp->pub));
  raw["publicKey"] = json::QuoteString(b::HexEncode(kp->pub));
  raw["privateKey"] = json::QuoteString(b::HexEncode(seed));
  raw["nodeName"] = json::QuoteString(nodeName);
  raw["library"] = json::QuoteString(library);
  raw["appliedOpsVersion"] = std::to_string(kAppliedOpsVersion);
  std::fill(seed.begin(), seed.end(), 0);
  if (auto st = writeConfigFile(root, raw); !st) return b::Fail(st.error());
  return Open(dir, std::move(log));
}

b::Result<std::shared_ptr<Repo>> Repo::Open(const std::string& dir, b::Log log) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return b::Failf("%s: %s", dir, ec.message());
  abs = abs.lexically_normal();
  if (abs.has_filename() == false && abs.has_parent_path() && abs != abs.root_path()) abs = abs.parent_path();
  std::string root;
  for (fs::path d = abs;;) {
    if (exists((d / ".quorl" / "config.json").string())) {
      root = (d / ".quorl").string();
      break;
    }
    fs::path parent = d.parent_path();
    if (parent == d || parent.empty()) return b::Failf("not inside a quorl repository");
    d = parent;
  }

  auto cfg = readConfigFile(root);
  if (!cfg) return b::Fail(cfg.error());
  auto db = openDB(root);
  if (!db) return b::Fail(db.error());

  std::shared_ptr<Repo> r(new Repo());
  r->Root = root;
  r->Config = std::move(*cfg);
  r->DB = std::move(*db);
  r->Log = std::move(log);
  // Here, on the opener's thread: the pool's threads take its priority as
  // they start, whichever thread ingests first.
  r->s_->checkPool = AcquireCheckPool();
  r->s_->removeTempBlobs();

  if (r->Config.AppliedOpsVersion != kAppliedOpsVersion) {
    r->Log("repo: rebuilding the catalogue from the op log (applied ops version %d)", r->Config.AppliedOpsVersion);
    b::Status st = r->ReplayOps();
    if (st) st = r->s_->saveConfigField("appliedOpsVersion", json::Value(kAppliedOpsVersion));
    if (!st) {
      r->s_->closed = true;
      r->DB->Close();
      return b::Fail(st.error());
    }
    r->Config.AppliedOpsVersion = kAppliedOpsVersion;
  }
  // A crash between placing a blob and recording it leaves a blob no record
  // names; nothing else ever removes it. Only those past the grace period
  // go, so an import another process runs now keeps its blob.
  if (auto swept = r->RemoveOrphanBlobs(); !swept) r->Log("repo: %v", swept.error());
  return r;
}

Repo::Repo() : s_(std::make_unique<State>(*this)) {}

Repo::State& StateOf(Repo& r) { return *r.s_; }

Repo::~Repo() { Close(); }

b::Status Repo::Close() {
  {
    std::lock_guard lk(s_->closeMu);
    if (s_->closed) return {};
    s_->closed = true;
  }
  // Hooks run while the catalogue is still open: they may flush into it,
  // and a flush may start what registers a hook of its own, which runs too.
  for (;;) {
    std::vector<std::function<void()>> hooks;
    {
      std::lock_guard lk(s_->closeMu);
      hooks.swap(s_->closeHooks);
      s_->hooksRun = hooks.empty();
    }
    if (hooks.empty()) break;
    for (auto& h : hooks) h();
  }
  {
    std::lock_guard lk(s_->ingestMu);
    s_->checkPool.reset();
  }
  return DB ? DB->Close() : b::Status();
}

bool Repo::OnClose(std::function<void()> fn) {
  std::lock_guard lk(s_->closeMu);
  if (s_->hooksRun) return false;
  s_->closeHooks.push_back(std::move(fn));
  return true;
}

b::Result<std::unique_ptr<Database>> openDB(const std::string& root) {
  Database::Options opts;
  opts.MaxConns = kMaxConns;
  opts.BusyTimeoutMs = kBusyTimeoutMs;
  opts.Synchronous = commitSyncPragma();
  // A large ingest touches pages all over the catalogue's tables:
  // checkpointed every 32 MiB rather than every 4 MiB, a page rewritten by
  // many chunks reaches the database file once. (No memory mapping: a read
  // error of the disk would end the process instead of failing the call.)
  opts.CheckpointPages = kCheckpointPages;
  // A save's commit is a few pages: synced into blocks the log already
  // holds, it waits on the data alone, not on the file's growth as well.
  opts.LogAhead = kLogAheadBytes;
  auto db = Database::Open(root + std::string(kCatalogueFile), opts);
  if (!db) return b::Fail(db.error());
  auto v = (*db)->QueryRow("PRAGMA user_version");
  if (!v) {
    (*db)->Close();
    return b::Fail(v.error());
  }
  if (v->Int(0) < kSchemaVersion) {
    if (auto st = upgradeSchema(**db, v->Int(0)); !st) {
      (*db)->Close();
      return b::Fail(st.error());
    }
  }
  return db;
}

std::string commitSyncPragma() {
  std::string v = b::EnvString("QUORL_COMMIT_SYNC");
  size_t s = v.find_first_not_of(" \t\r\n\v\f");
  size_t e = v.find_last_not_of(" \t\r\n\v\f");
  v = s == std::string::npos ? "" : v.substr(s, e - s + 1);
  for (auto& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (v == "OFF" || v == "NORMAL" || v == "FULL") return v;
  return {};
}

// ------------------------------------------------------------ write lock

std::unique_lock<std::mutex> Repo::State::lockWriteHigh() {
  writersWaiting.fetch_add(1);
  std::unique_lock lk(writeMu);
  writersWaiting.fetch_sub(1);
  lastAppend.store(steadyNanos());
  return lk;
}

std::unique_lock<std::mutex> Repo::State::lockWriteLow() {
  detail::WritePacing& pace = detail::writePacing();
  const int64_t now = steadyNanos();
  if (now - lastAppend.load() < pace.activeWindowNs.load()) {
    // Local appends are active: low-priority writers follow each other at
    // least one pacing interval apart.
    int64_t slot = nextLowSlot.load();
    int64_t start;
    do {
      start = std::max(now, slot);
    } while (!nextLowSlot.compare_exchange_weak(slot, start + pace.intervalNs.load()));
    if (start > now) std::this_thread::sleep_for(std::chrono::nanoseconds(start - now));
  }
  if (writersWaiting.load() > 0) {
    pace.yields.fetch_add(1);
    auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(pace.yieldNs.load());
    while (writersWaiting.load() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(kPollStep);
  }
  return std::unique_lock(writeMu);
}

}  // namespace quorl::repo
