// The piece fetcher: connects to holders over the peer wire (plain or
// secure), fetches a single-piece blob whole or a larger blob piece by piece
// on parallel streams, verifies each piece against the merkle piece layer,
// and keeps the resume state (.part file and the pieces recorded) across failed
// attempts.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "engine/merkle/merkle.h"
#include "engine/ratelimit/ratelimit.h"
#include "engine/repo/repo.h"
#include "engine/repo/sql.h"
#include "engine/secure/secure.h"
#include "engine/wire/wire.h"
#include "engine/xfer/internal.h"
#include "engine/xfer/xfer.h"

namespace quorl::xfer {

namespace b = quorl::base;
using stream::ConnPtr;

int64_t envInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(v, &end, 10);
  // strtoll skips leading blanks; the value must begin with the number.
  if (end == v || std::isspace(static_cast<unsigned char>(*v)) || errno == ERANGE || n <= 0) return def;
  return n;
}

int FetchStreams = static_cast<int>(std::min<int64_t>(envInt("QUORL_FETCH_STREAMS", 8), INT_MAX));

std::function<ssize_t(int, const iovec*, int, off_t)> PieceWriteAt;

std::string Endpoint::String() const { return stream::JoinHostPort(Host, Port); }

namespace {

constexpr int64_t kBlock = 16384;

void putBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

b::Duration connectTimeout(b::Duration timeout) {
  return timeout > b::Duration::zero() && timeout <= ConnectTimeout ? timeout : ConnectTimeout;
}

// A connection read through one buffer: a fetch receives a stream of
// small frames (a length, an id, a 16 KiB block), and one receive call per
// buffer instead of three per block keeps the system calls off the path.
class bufferedConn final : public stream::Conn {
 public:
  static constexpr size_t kSize = 256 << 10;
  // Read into, never zeroed: a fetch that ends after a few small messages
  // touches little of it.
  explicit bufferedConn(ConnPtr c) : c_(std::move(c)), buf_(std::make_unique_for_overwrite<uint8_t[]>(kSize)) {}

  b::Result<size_t> Read(std::span<uint8_t> out) override {
    if (out.empty()) return size_t(0);
    if (at_ == end_) {
      // A read as large as the buffer gains nothing from it.
      if (out.size() >= kSize) return c_->Read(out);
      auto n = c_->Read(std::span(buf_.get(), kSize));
      if (!n) return n;
      at_ = 0, end_ = *n;
    }
    const size_t n = std::min(out.size(), end_ - at_);
    std::memcpy(out.data(), buf_.get() + at_, n);
    at_ += n;
    return n;
  }
  b::Result<size_t> Write(std::span<const uint8_t> in) override { return c_->Write(in); }
  b::Status Close() override { return c_->Close(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  b::Status SetDeadline(stream::Time t) override { return c_->SetDeadline(t); }
  b::Status SetReadDeadline(stream::Time t) override { return c_->SetReadDeadline(t); }
  b::Status SetWriteDeadline(stream::Time t) override { return c_->SetWriteDeadline(t); }

 private:
  ConnPtr c_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t at_ = 0, end_ = 0;
};

// A bulk connection to a holder, spread over its QUIC ports when this node
// has a bulk dialler, else the ordinary dial with punching allowed.
b::Result<ConnPtr> dialBulk(const std::string& host, int port, b::Duration timeout) {
  return sync::DialPeerBulk(host, port, timeout);
}

// Opens the connection to a holder: dial, the secure wire when the endpoint
// has settings for it, the fetch-direction byte limit.
b::Result<ConnPtr> connectTo(const Endpoint& ep, b::Duration timeout) {
  const b::Duration ct = connectTimeout(timeout);
  auto dialed = dialBulk(ep.Host, ep.Port, ct);
  if (!dialed) return b::Fail(dialed.error());
  ConnPtr c = *dialed;
  if (ep.Sec) {
    (void)c->SetDeadline(stream::After(ct));
    auto s = secure::Client(c, ep.Sec->PrivSeed, ep.Sec->Pub, ep.Sec->ExpectNodeID);
    if (!s) {
      (void)c->Close();
      return b::Failf("secure: %w", s.error());
    }
    (void)c->SetDeadline({});
    c = s->conn;
  }
  if (auto bucket = ratelimit::FetchBucket()) c = ratelimit::Conn(c, bucket, nullptr);
  return ConnPtr(std::make_shared<bufferedConn>(std::move(c)));
}

// Sends one request per 16 KiB block of a piece, in one write.
b::Status requestBlocks(wire::Conn& w, uint32_t index, int64_t length) {
  b::Bytes all;
  all.reserve(size_t((length + kBlock - 1) / kBlock) * 17);
  for (int64_t off = 0; off < length; off += kBlock) {
    uint8_t msg[17];
    putBE32(msg, 13);
    msg[4] = wire::MsgRequest;
    putBE32(msg + 5, index);
    putBE32(msg + 9, uint32_t(off));
    putBE32(msg + 13, uint32_t(std::min(kBlock, length - off)));
    all.insert(all.end(), msg, msg + 17);
  }
  return stream::WriteAll(*w.Sock(), all);
}

b::Status mkdirAll(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return b::Fail(b::SysError("mkdir", dir, ec.value()));
  ::chmod(dir.c_str(), 0755);
  return {};
}

std::string dirOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

b::Status pwriteAll(int fd, std::span<const uint8_t> buf, int64_t off, const std::string& path) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pwrite(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(off + int64_t(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return b::Fail(b::SysError("write", path, errno));
    done += size_t(n);
  }
  return {};
}

// A file record the fetch can work with: the hash names a blob path, and
// the piece length is usable (it came from another node's operation and
// sizes the buffers here).
// Records a node wrote before the limits, or that came in a snapshot image,
// are checked here again: the fetch is where their numbers size memory.
b::Status checkRecord(repo::Repo& r, std::string_view hash, const repo::FileRec& rec) {
  if (r.PartPath(hash).empty()) return b::Failf("%q: %w", hash, repo::ErrBadBlobHash);
  if (rec.PieceLength <= 0) return b::Failf("file %s has no usable piece length (%d)", b::ShortID(hash), rec.PieceLength);
  if (auto st = repo::CheckFileShape(rec.Length, rec.PieceLength); !st)
    return b::Failf("file %s has an unusable shape: %w", b::ShortID(hash), st.error());
  if (!merkle::ValidPieceLength(rec.PieceLength))
    return b::Failf("file %s has an unusable piece length %d: not a power-of-two multiple of %d bytes",
                    b::ShortID(hash), rec.PieceLength, merkle::BlockSize);
  return {};
}

int64_t pieceCount(const repo::FileRec& rec) { return repo::PieceCount(rec.Length, rec.PieceLength); }

}  // namespace

// ------------------------------------------------------ secure settings

std::optional<sync::SecCfg> SecFor(repo::Repo& r, const repo::PeerInfo& p) {
  if (b::EnvString("QUORL_WIRE_TLS") == "0") return std::nullopt;
  if (p.WireTls != 1) return std::nullopt;
  auto seed = b::HexDecode(r.Config.PrivateKey);
  auto pub = b::HexDecode(r.Config.PublicKey);
  if (!seed || !pub) return std::nullopt;
  return sync::SecCfg{std::move(*seed), std::move(*pub), p.NodeID};
}

std::optional<sync::SecCfg> SecForNodeID(repo::Repo& r, std::string_view nodeID) {
  auto peers = r.KnownPeers(0);
  if (!peers) return std::nullopt;
  for (const auto& p : *peers)
    if (p.NodeID == nodeID) return SecFor(r, p);
  return std::nullopt;
}

// ---------------------------------------------------- single-piece fetch

b::Status WireFetchEndpoint(repo::Repo& r, std::string_view hash, const Endpoint& ep, b::Duration timeout) {
  auto rec = r.FileRecord(hash);
  if (!rec) return b::Fail(rec.error());
  if (auto st = checkRecord(r, hash, *rec); !st) return st;
  if (pieceCount(*rec) > 1) return b::Failf("multi-piece file: use the sidecar fetch");
  const b::Bytes root = mustHex(hash);
  auto ih = InfohashV2(rec->Name, rec->Length, rec->PieceLength, root);
  if (!ih) return b::Fail(ih.error());

  auto conn = connectTo(ep, timeout);
  if (!conn) {
    sync::DialFailed("fetch", b::Sprintf("%s:%d", ep.Host, ep.Port), conn.error());
    return b::Fail(conn.error());
  }
  struct Closer {
    ConnPtr c;
    ~Closer() { (void)c->Close(); }
  } closer{*conn};
  (void)(*conn)->SetDeadline(stream::After(timeout));
  wire::Conn w(*conn);
  if (auto hs = w.Handshake(std::span(*ih).first(20), wire::MakePeerID()); !hs)
    return b::Failf("handshake: %w", hs.error());
  if (auto st = w.WriteMessage(wire::MsgInterested, {}); !st) return b::Fail(st.error());

  b::Bytes buf(static_cast<size_t>(rec->Length));
  int64_t received = 0;
  bool unchoked = false;
  while (received < rec->Length) {
    auto m = w.ReadMessage();
    if (!m) return b::Failf("mid-fetch: %w", m.error());
    switch (m->id) {
      case wire::MsgChoke:
        return b::Failf("choked mid-download");
      case wire::MsgUnchoke:
        if (unchoked) break;
        unchoked = true;
        if (auto st = requestBlocks(w, 0, rec->Length); !st) return b::Fail(st.error());
        break;
      case wire::MsgPiece: {
        if (m->payload.size() < 8) return b::Failf("short piece message");
        const int64_t begin = be32(m->payload.data() + 4);
        const int64_t n = int64_t(m->payload.size()) - 8;
        if (begin + n > rec->Length) return b::Failf("piece overruns file");
        std::memcpy(buf.data() + begin, m->payload.data() + 8, size_t(n));
        received += n;
        break;
      }
      default:
        break;
    }
  }

  const auto blocks = merkle::BlockHashes(buf);
  const merkle::Hash got = merkle::PlainRoot(blocks);
  if (root.size() != 32 || !std::equal(got.begin(), got.end(), root.begin()))
    return b::Failf("verification failed: root mismatch");
  const std::string part = r.PartPath(hash);
  if (auto st = mkdirAll(dirOf(part)); !st) return st;
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return b::Fail(b::SysError("open", part, errno));
  auto st = pwriteAll(fd, buf, 0, part);
  if (::close(fd) != 0 && st) st = b::Fail(b::SysError("close", part, errno));
  if (!st) return st;
  return r.AdoptBlob(hash, part);
}

// ------------------------------------------------------------ swarm fetch

namespace {

// The work list of one swarm fetch.
class pieceQueue {
 public:
  pieceQueue(std::vector<int64_t> pending, int64_t left) : pending_(std::move(pending)), left_(left) {}

  std::optional<int64_t> next() {
    std::lock_guard lk(mu_);
    if (left_ == 0) return std::nullopt;
    if (!pending_.empty()) {
      const int64_t i = pending_.back();
      pending_.pop_back();
      ++inflight_[i];
      return i;
    }
    // End game: duplicate the least-duplicated piece still in flight.
    std::optional<int64_t> best;
    int64_t bestN = INT64_MAX;
    for (const auto& [i, n] : inflight_) {
      if (done_.contains(i) || n >= bestN) continue;
      best = i, bestN = n;
    }
    if (best) ++inflight_[*best];
    return best;
  }

  void giveBack(int64_t i) {
    std::lock_guard lk(mu_);
    if (done_.contains(i)) return;
    auto it = inflight_.find(i);
    if (it != inflight_.end() && it->second > 1) {
      --it->second;
      return;
    }
    if (it != inflight_.end()) inflight_.erase(it);
    pending_.push_back(i);
  }

  bool complete(int64_t i) {
    std::lock_guard lk(mu_);
    if (done_.contains(i)) return false;
    done_.insert(i);
    --left_;
    return true;
  }

  int64_t left() {
    std::lock_guard lk(mu_);
    return left_;
  }

 private:
  std::mutex mu_;
  std::vector<int64_t> pending_;
  std::unordered_map<int64_t, int64_t> inflight_;
  std::set<int64_t> done_;
  int64_t left_;
};

// One piece's buffer, on a page boundary and a whole number of pages
// long, so that the writer can hand a verified piece to the disk straight
// from it (see pieceWriter). Buffers are cut from chunks of whole huge
// pages (2 MiB, where the kernel gives them): a direct write is split into
// one device request per few hundred pieces of memory that lie apart, so
// from 4 KiB pages the device got requests of a MiB at most, where the
// page cache's write-back hands it up to its limit of several; from huge
// pages a run of pieces goes in as few requests as the device takes, and
// direct writes ran at twice the rate here (1 writer: 233 and 251 MiB/s
// from small pages, 482 and 534 from huge ones).
class pieceBuf {
 public:
  static constexpr size_t kAlign = 4096;
  static constexpr size_t kChunk = size_t(2) << 20;
  pieceBuf() = default;
  // Buffers of n bytes, as many as one chunk of whole huge pages holds:
  // one for n of a chunk or more.
  static std::vector<pieceBuf> Cut(size_t n) {
    const size_t each = (std::max<size_t>(n, 1) + kAlign - 1) / kAlign * kAlign;
    const size_t bytes = (each + kChunk - 1) / kChunk * kChunk;
    void* p = std::aligned_alloc(kChunk, bytes);
    if (!p) throw std::bad_alloc();
    // A hint: where huge pages are off, the chunk is small pages as before.
    (void)::madvise(p, bytes, MADV_HUGEPAGE);
    const std::shared_ptr<uint8_t> chunk(static_cast<uint8_t*>(p), [](uint8_t* q) { std::free(q); });
    std::vector<pieceBuf> out;
    out.reserve(bytes / each);
    for (size_t at = 0; at + each <= bytes; at += each) out.push_back(pieceBuf(chunk, chunk.get() + at, n));
    return out;
  }
  uint8_t* data() const { return p_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  uint8_t* begin() const { return p_; }
  uint8_t* end() const { return p_ + n_; }

 private:
  pieceBuf(std::shared_ptr<uint8_t> chunk, uint8_t* p, size_t n) : chunk_(std::move(chunk)), p_(p), n_(n) {}
  std::shared_ptr<uint8_t> chunk_;  // freed with the last buffer cut from it
  uint8_t* p_ = nullptr;
  size_t n_ = 0;
};

// Piece buffers kept from one fetch for the next, all of one size and
// kShelfBytes in all. Made fresh, a fetch's dozen buffers of a MiB are
// mapped, faulted in page by page and unmapped again every time (a pull a
// peer asks for runs on a new connection thread, whose heap holds nothing
// yet): a few milliseconds of a 64 MiB fetch.
class bufferShelf {
 public:
  static constexpr size_t kShelfBytes = size_t(16) << 20;

  // A buffer of n bytes whose contents are whatever it held last. The rest
  // of a chunk cut for it waits here for the next to ask.
  pieceBuf Take(size_t n) {
    {
      std::lock_guard lk(mu_);
      if (!kept_.empty() && kept_.back().size() == n) {
        pieceBuf buf = std::move(kept_.back());
        kept_.pop_back();
        return buf;
      }
    }
    std::vector<pieceBuf> cut = pieceBuf::Cut(n);
    pieceBuf buf = std::move(cut.back());
    cut.pop_back();
    std::vector<pieceBuf> dropped;
    if (!cut.empty()) {
      std::lock_guard lk(mu_);
      if (!kept_.empty() && kept_.back().size() != n) dropped.swap(kept_);
      for (auto& rest : cut) kept_.push_back(std::move(rest));
    }
    // What another size left is freed here, outside the lock.
    return buf;
  }
  // Keeps what fits; a buffer of another size than those kept replaces
  // them, the newest fetch's piece length being the likeliest next.
  void Give(std::vector<pieceBuf> bufs) {
    std::vector<pieceBuf> dropped;
    {
      std::lock_guard lk(mu_);
      for (auto& buf : bufs) {
        if (buf.empty() || buf.size() > kShelfBytes) continue;
        if (!kept_.empty() && kept_.back().size() != buf.size()) dropped.swap(kept_);
        if ((kept_.size() + 1) * buf.size() > kShelfBytes) continue;
        kept_.push_back(std::move(buf));
      }
    }
    // The rest are freed here, outside the lock, with what `bufs` still holds.
  }

 private:
  std::mutex mu_;
  std::vector<pieceBuf> kept_;
};

bufferShelf& shelf() {
  static bufferShelf s;
  return s;
}

// Verified pieces on their way to the partial file. A few threads write
// them, each a run of neighbouring pieces at a time, and record what they
// wrote in the catalogue in batches, so the streams neither take turns on
// the file nor wait for a commit; the piece buffers circulate between the
// streams and the writers, more than there are streams, so a stream rarely
// waits for the disk either.
//
// Whole pieces go to the disk straight from their buffers (O_DIRECT),
// neighbours in one call. Copied into the page cache instead, every byte
// cost the processor its copy there and the kernel's write-back of it
// later, the largest share of a fetch's own processor time; and the blob's
// pages, dirty, pushed out whatever else the machine held. A direct write
// returns only once the device has the bytes, so one writer left the disk
// idle between its writes and never gave it more than one to work on:
// several writers keep several in flight, as a device's queue wants. A
// piece that is not a whole number of pages long (a blob's last), and
// every piece where the file system refuses direct writes, goes through
// the page cache as before, with a flusher thread starting those pages on
// their way to the disk.
class pieceWriter {
 public:
  static constexpr size_t kRecordEvery = 64;  // pieces per catalogue commit
  // Buffers beyond those the streams have in flight: at least kSpare, and
  // as many as kSpareBytes hold, so that writers held up for a moment (a
  // processor busy elsewhere, the device's queue full) do not stop every
  // stream at once; and beside them a run for each writer.
  static constexpr size_t kSpare = 4;
  static constexpr int64_t kSpareBytes = int64_t{16} << 20;
  // Bytes written through the page cache between two hand-overs to the
  // disk: larger runs than a piece, in fewer calls.
  static constexpr int64_t kFlushEvery = int64_t{4} << 20;
  // Writes in flight at once, and the most one takes: together about what
  // the disk's own best ways keep queued (fio's 16 of 1 MiB), in calls
  // large enough that the device's time per call is spread over several
  // pieces.
  static constexpr int64_t kWriters = 4;
  static constexpr int64_t kRunBytes = int64_t{4} << 20;

  // The buffers are made as the streams first ask for them, not here: made
  // up front, by one thread before any stream started, their first touch
  // (a fault and a page zeroed per 4 KiB) took tens of milliseconds of a
  // fetch; made on demand, each stream pays for its own, beside the others,
  // and a fetch that needs few never makes the rest. `pieces` is how many
  // the fetch is to write: no more writers than that.
  pieceWriter(repo::Repo& r, std::string hash, int fd, std::string part, int64_t pieceLength, int64_t inFlight,
              int64_t pieces)
      : r_(r), hash_(std::move(hash)), fd_(fd), part_(std::move(part)), pieceLength_(pieceLength),
        most_(size_t(std::max<int64_t>(1, kRunBytes / std::max<int64_t>(pieceLength, 1)))),
        direct_(::open(part_.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC)),
        buffers_(size_t(inFlight) + std::max(kSpare, size_t((kSpareBytes + kWriters * kRunBytes) /
                                                             std::max<int64_t>(pieceLength, 1)))) {
    try {
      flusher_ = b::Task([this] { flush(); });
      const int64_t n = std::clamp<int64_t>(pieces, 1, kWriters);
      writers_.reserve(size_t(n));
      for (int64_t i = 0; i < n; ++i) writers_.emplace_back([this] { run(); });
    } catch (...) {
      // The threads already started end before their state goes.
      (void)Finish();
      if (direct_ >= 0) ::close(direct_);
      throw;
    }
  }
  ~pieceWriter() {
    (void)Finish();
    if (direct_ >= 0) ::close(direct_);
    shelf().Give(std::move(free_));
  }

  // A free buffer of one piece length; none once the writer has failed or
  // finished.
  std::optional<pieceBuf> Take() {
    std::unique_lock lk(mu_);
    room_.wait(lk, [&] { return !free_.empty() || made_ < buffers_ || failed_ || closing_; });
    if (failed_ || closing_) return std::nullopt;
    if (free_.empty()) {
      ++made_;
      lk.unlock();
      return shelf().Take(size_t(pieceLength_));
    }
    pieceBuf buf = std::move(free_.back());
    free_.pop_back();
    return buf;
  }
  // Hands over a verified piece: its first `len` bytes go to `index`.
  void Put(int64_t index, pieceBuf buf, size_t len) {
    {
      std::lock_guard lk(mu_);
      queue_.emplace(index, item{index, std::move(buf), len});
    }
    work_.notify_one();
  }
  // Gives back a buffer that holds no piece to write.
  void Return(pieceBuf buf) {
    {
      std::lock_guard lk(mu_);
      free_.push_back(std::move(buf));
    }
    room_.notify_one();
  }
  // Writes and records everything handed over, then stops. The first error
  // of writing or recording; pieces written are counted either way. The
  // last pieces are recorded with a synced commit unless `whole`: every
  // piece is in, and the blob's adoption follows at once and drops the
  // records.
  b::Status Finish(bool whole = false) {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
    }
    work_.notify_all();
    room_.notify_all();
    for (b::Task& w : writers_) w.Join();
    {
      std::lock_guard lk(flushMu_);
      flushStop_ = true;
    }
    flushCv_.notify_one();
    flusher_.Join();
    // What was written is recorded even after a failure: the next attempt
    // resumes from it. This last commit is synced and carries the deferred
    // ones before it to the disk; with none left to record they go with
    // the store's next synced commit, and with the whole blob in they need
    // no sync at all (the adoption drops them). A power loss before it
    // costs only pieces fetched again: recorded pieces are read back and
    // verified before a fetch resumes.
    b::Status last;
    {
      std::lock_guard lk(recMu_);
      last = record(unrecorded_, whole ? repo::Durability::Deferred : repo::Durability::Synced);
    }
    std::lock_guard lk(mu_);
    if (!last && !err_) err_ = last.error(), failed_ = true;
    if (err_) return b::Fail(err_);
    return {};
  }
  int64_t Written() const { return written_.load(); }
  // The write or record error as soon as there is one.
  b::Error Err() {
    std::lock_guard lk(mu_);
    return err_;
  }

 private:
  struct item {
    int64_t index;
    pieceBuf buf;
    size_t len;
  };

  // One writer: takes the lowest run waiting, writes it, records it, until
  // the writer is closed and nothing waits.
  void run() {
    std::vector<item> run;
    run.reserve(most_);
    std::unique_lock lk(mu_);
    for (;;) {
      work_.wait(lk, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      if (failed_) {
        // Nothing more is written once a write failed; the pieces waiting
        // are fetched again by the next attempt.
        for (auto& [index, it] : queue_) free_.push_back(std::move(it.buf));
        queue_.clear();
        room_.notify_all();
        continue;
      }
      const bool direct = takeRun(run);
      if (!queue_.empty()) work_.notify_one();  // more for another writer
      lk.unlock();
      b::Status st = writeRun(run, direct);
      if (st) st = noteWritten(run);
      lk.lock();
      for (item& it : run) free_.push_back(std::move(it.buf));
      const size_t freed = run.size();
      run.clear();
      if (!st && !failed_) {
        failed_ = true;
        err_ = st.error();
        room_.notify_all();  // every waiting stream is to stop
        work_.notify_all();  // and every writer
      } else if (freed > 1) {
        room_.notify_all();
      } else {
        room_.notify_one();
      }
    }
  }

  // Moves the lowest piece waiting into `run`, and its neighbours after it
  // while they go direct too, up to a run's length. Whether the run goes
  // direct. Under mu_.
  bool takeRun(std::vector<item>& run) {
    auto it = queue_.begin();
    const bool direct = goesDirect(it->second);
    int64_t last = it->first;
    run.push_back(std::move(it->second));
    it = queue_.erase(it);
    while (direct && run.size() < most_ && it != queue_.end() && it->first == last + 1 && goesDirect(it->second)) {
      last = it->first;
      run.push_back(std::move(it->second));
      it = queue_.erase(it);
    }
    return direct;
  }

  // Whether a piece may go to the disk straight from its buffer: the file
  // takes direct writes, and the piece is whole pages at a page's offset.
  bool goesDirect(const item& it) const {
    return direct_ >= 0 && directWorks_.load() && it.len % pieceBuf::kAlign == 0 &&
           (it.index * pieceLength_) % int64_t(pieceBuf::kAlign) == 0;
  }

  // Counts and notes the pieces of a run wholly in the file, and records
  // them once enough are noted.
  b::Status noteWritten(std::span<const item> run) {
    std::lock_guard lk(recMu_);
    for (const item& it : run) unrecorded_.push_back(it.index);
    written_ += int64_t(run.size());
    if (unrecorded_.size() >= kRecordEvery) return record(unrecorded_, repo::Durability::Deferred);
    return {};
  }

  // Writes neighbouring pieces from their buffers, in one direct call where
  // `direct` (more where the kernel takes less at once). Where the file
  // system refuses a direct write after all, the rest goes through the
  // page cache, and so does every later piece.
  b::Status writeRun(std::span<const item> run, bool direct) {
    std::vector<iovec> iov;
    iov.reserve(run.size());
    for (const item& it : run) iov.push_back({it.buf.data(), it.len});
    int64_t off = run.front().index * pieceLength_;
    size_t at = 0;
    while (at < iov.size()) {
      if (direct && directWorks_.load()) {
        const ssize_t n = writeAt(direct_, iov.data() + at, int(std::min<size_t>(iov.size() - at, IOV_MAX)), off_t(off));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EINVAL) {
          directWorks_.store(false);
          continue;
        }
        if (n < 0) return b::Fail(b::SysError("write", part_, errno));
        if (n == 0) return b::Fail(b::SysError("write", part_, EIO));
        off += n;
        for (size_t left = size_t(n); left > 0;) {
          const size_t take = std::min(left, iov[at].iov_len);
          iov[at].iov_base = static_cast<uint8_t*>(iov[at].iov_base) + take;
          iov[at].iov_len -= take;
          left -= take;
          if (iov[at].iov_len == 0) ++at;
        }
        continue;
      }
      for (size_t done = 0; done < iov[at].iov_len;) {
        const iovec rest{static_cast<uint8_t*>(iov[at].iov_base) + done, iov[at].iov_len - done};
        const ssize_t n = writeAt(fd_, &rest, 1, off_t(off + int64_t(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return b::Fail(b::SysError("write", part_, errno));
        if (n == 0) return b::Fail(b::SysError("write", part_, EIO));
        done += size_t(n);
      }
      wrote(int64_t(iov[at].iov_len));
      off += int64_t(iov[at].iov_len);
      ++at;
    }
    return {};
  }

  static ssize_t writeAt(int fd, const iovec* iov, int n, off_t off) {
    return PieceWriteAt ? PieceWriteAt(fd, iov, n, off) : ::pwritev(fd, iov, n, off);
  }

  // Counts bytes written through the page cache; past kFlushEvery since
  // the last hand-over, wakes the flusher.
  void wrote(int64_t n) {
    bool wake;
    {
      std::lock_guard lk(flushMu_);
      unflushed_ += n;
      wake = unflushed_ >= kFlushEvery;
    }
    if (wake) flushCv_.notify_one();
  }

  // Starts what the writers wrote through the page cache on its way to the
  // disk now, so that the sync before the blob is adopted finds little
  // left to wait for. The whole file in one call: only its dirty pages not
  // yet under writeback are sent, whatever order the pieces came in. A
  // hint only: the final fsync makes the file durable, so nothing is left
  // to do once stopped.
  void flush() {
    std::unique_lock lk(flushMu_);
    for (;;) {
      flushCv_.wait(lk, [&] { return flushStop_ || unflushed_ >= kFlushEvery; });
      if (flushStop_) return;
      unflushed_ = 0;
      lk.unlock();
      (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
      lk.lock();
    }
  }

  // Records the written pieces in one transaction; on success the list
  // empties. The commits along the way are deferred: a synced commit
  // forces a journal commit of the file system, which waits for the
  // pieces already on their way to the disk, and so would stall a writer
  // (and the streams behind it) once every batch. A batch a power loss
  // takes back only costs its pieces being fetched again. Under recMu_.
  b::Status record(std::vector<int64_t>& pieces, repo::Durability d) {
    if (pieces.empty()) return {};
    if (auto st = r_.NotePartialPieces(hash_, pieces, d); !st) return st;
    pieces.clear();
    return {};
  }

  repo::Repo& r_;
  const std::string hash_;
  const int fd_;
  const std::string part_;
  const int64_t pieceLength_;
  const size_t most_;  // pieces a run takes at most
  // The partial file opened for direct writes, or -1 where it cannot be;
  // directWorks_ falls once a direct write is refused.
  const int direct_;
  std::atomic<bool> directWorks_{true};
  std::mutex mu_;
  // Apart, so that a piece handed over wakes only a writer and a buffer
  // coming free only one stream: one broadcast per piece woke every
  // stream, for one of them to take the buffer.
  std::condition_variable work_, room_;
  std::vector<pieceBuf> free_;
  const size_t buffers_;  // the most there may be
  size_t made_ = 0;       // taken from the shelf so far
  std::map<int64_t, item> queue_;  // by index: a writer takes the lowest run
  bool closing_ = false, failed_ = false;
  b::Error err_;
  std::atomic<int64_t> written_{0};
  std::mutex recMu_;  // unrecorded_, and one commit of it at a time
  std::vector<int64_t> unrecorded_;
  std::mutex flushMu_;  // unflushed_, flushStop_
  std::condition_variable flushCv_;
  int64_t unflushed_ = 0;  // bytes written since the flusher last ran
  bool flushStop_ = false;
  b::Task flusher_;
  std::vector<b::Task> writers_;
};

// State one swarm fetch shares between its workers.
struct swarm {
  repo::Repo& r;
  std::string hash;
  const std::vector<Endpoint>& eps;
  b::Duration timeout;
  b::Hash32 ih{};
  int64_t pieceLength = 0, length = 0;
  b::Bytes layer;
  int fd = -1;
  std::string part;
  pieceQueue q;
  int workers = 0;

  pieceWriter* out = nullptr;

  std::atomic<int> dead{0};
  std::mutex errMu{};
  b::Error first{};
  std::atomic<bool> stop{false};

  // Holders dropped for serving a piece that failed verification, with the
  // error that dropped them; their other workers retire with it.
  std::mutex dropMu{};
  std::vector<b::Error> dropped{};

  void fail(const b::Error& e) {
    std::lock_guard lk(errMu);
    if (!first) first = e;
    stop.store(true);
  }
  void retire(const b::Error& e) {
    sync::DialFailed("fetch", "", e);
    if (++dead >= workers) fail(e);
  }
  void drop(size_t ep, const b::Error& e) {
    std::lock_guard lk(dropMu);
    if (!dropped[ep]) dropped[ep] = e;
  }
  b::Error droppedErr(size_t ep) {
    std::lock_guard lk(dropMu);
    return dropped[ep];
  }
  b::Error firstErr() {
    std::lock_guard lk(errMu);
    return first;
  }
};

}  // namespace

// Pieces one connection has requested and not yet received whole. A
// worker that asked for the next piece only once the last one was in and
// verified left its connection idle for a round trip and a verification
// per piece, longer over a transport whose round trip crosses several
// tasks; with the next request already sent, the holder is serving it
// meanwhile. Large pieces keep fewer in flight: their buffers are a
// piece long, and the round trip is a smaller part of each.
constexpr int64_t kPiecesInFlight = 2;
constexpr int64_t kBytesInFlight = int64_t{8} << 20;

int64_t piecesInFlight(int64_t pieceLength) {
  return std::clamp<int64_t>(kBytesInFlight / std::max<int64_t>(pieceLength, 1), 1, kPiecesInFlight);
}

namespace {

struct pieceInFlight {
  int64_t index = 0, length = 0, accepted = 0;
  pieceBuf buf;
};

// The window of one worker. On any way out, the pieces still in it go back
// to the queue for another worker and their buffers back to the writer.
struct pieceWindow {
  swarm& s;
  std::deque<pieceInFlight> pieces;
  ~pieceWindow() {
    for (auto& p : pieces) {
      s.q.giveBack(p.index);
      s.out->Return(std::move(p.buf));
    }
  }
  bool holds(int64_t index) const {
    return std::any_of(pieces.begin(), pieces.end(), [&](const pieceInFlight& p) { return p.index == index; });
  }
};

// Reads up to the holder's unchoke on a connection whose interest was sent.
b::Status awaitUnchoke(wire::Conn& w, const ConnPtr& sock, wire::Message& msg, b::Duration timeout) {
  for (;;) {
    if (auto st = w.ReadMessage(msg); !st) return st;
    (void)sock->SetDeadline(stream::After(timeout));
    if (msg.id == wire::MsgChoke) return b::Failf("choked before any request");
    if (msg.id == wire::MsgUnchoke) return {};
  }
}

// Where a block's bytes go: straight into the piece of the window it
// belongs to, past the index and begin at the head of its message, so that
// each byte is copied once between the socket and the piece. Only a block
// as it was asked for is placed (at a block's start, of a block's length);
// blocks of pieces not in the window (one given up meanwhile) and any
// other length or place go to the message, to be passed over. `placed` is
// the position of the piece a block went into, if it did.
struct blockPlacer {
  pieceWindow& win;
  std::optional<size_t> placed;
  size_t rest = 0;
  std::span<uint8_t> operator()(const wire::Message& m, size_t rest) {
    if (m.id != wire::MsgPiece || m.payload.size() != kBlockHead) return {};
    const int64_t index = be32(m.payload.data()), begin = be32(m.payload.data() + 4);
    for (size_t k = 0; k < win.pieces.size(); ++k) {
      pieceInFlight& p = win.pieces[k];
      if (p.index != index) continue;
      if (begin % kBlock != 0 || begin >= p.length || int64_t(rest) != std::min(kBlock, p.length - begin)) return {};
      placed = k;
      this->rest = rest;
      return std::span(p.buf).subspan(size_t(begin), rest);
    }
    return {};
  }
  static constexpr size_t kBlockHead = 8;
};

// Counts one block message read through `placer`; the position of its
// piece once that piece is whole, else none.
b::Result<std::optional<size_t>> acceptBlock(pieceWindow& win, const wire::Message& m, const blockPlacer& placer) {
  if (m.id == wire::MsgChoke) return b::Failf("choked mid-download");
  if (m.id != wire::MsgPiece) return std::optional<size_t>{};
  if (m.payload.size() < blockPlacer::kBlockHead) return b::Failf("short piece message");
  if (!placer.placed) return std::optional<size_t>{};
  pieceInFlight& p = win.pieces[*placer.placed];
  p.accepted += placer.rest;
  if (p.accepted >= p.length) return placer.placed;
  return std::optional<size_t>{};
}

void runWorker(swarm& s, size_t epIdx) {
  const Endpoint& ep = s.eps[epIdx];
  const std::string epText = ep.String();
  auto conn = connectTo(ep, s.timeout);
  if (!conn) {
    sync::DialFailed("fetch", epText, conn.error());
    if (++s.dead >= s.workers) s.fail(conn.error());
    return;
  }
  struct Closer {
    ConnPtr c;
    ~Closer() { (void)c->Close(); }
  } closer{*conn};
  const ConnPtr& sock = *conn;
  (void)sock->SetDeadline(stream::After(s.timeout));
  wire::Conn w(sock);
  // Each stream is a peer of its own: a client that keeps one connection
  // per peer id would drop all streams but one under a shared id.
  if (auto hs = w.Handshake(std::span(s.ih).first(20), wire::MakePeerID()); !hs)
    return s.retire(b::Errorf("%s: handshake: %w", epText, hs.error()));
  if (auto st = w.WriteMessage(wire::MsgInterested, {}); !st) return s.retire(b::Errorf("%s: %w", epText, st.error()));

  wire::Message msg;  // every message's head, and whatever is not a block of the window
  pieceWindow win{s, {}};
  blockPlacer placer{win, {}};
  const size_t window = size_t(piecesInFlight(s.pieceLength));
  bool unchoked = false;
  // Whether to look at the queue and the fetch's state again: at the start
  // and after each piece that came in, not after every block.
  bool refill = true;
  // Once this holder is dropped, no more requests go to it: the pieces in
  // flight still come in, then the worker retires.
  b::Error dropped;
  for (;;) {
    if (s.stop.load()) return;
    if (refill) {
      if (b::Error e = s.out->Err()) return s.fail(e);
      if (!dropped) dropped = s.droppedErr(epIdx);
      if (dropped && win.pieces.empty()) return s.retire(dropped);
    }
    while (refill && !dropped && win.pieces.size() < window) {
      auto idx = s.q.next();
      // In the end game the queue may hand out a piece this connection
      // already has in flight: asking for it twice gains nothing.
      if (idx && win.holds(*idx)) {
        s.q.giveBack(*idx);
        idx.reset();
      }
      if (!idx) break;
      auto buf = s.out->Take();
      if (!buf) {
        s.q.giveBack(*idx);
        if (b::Error e = s.out->Err()) s.fail(e);
        return;
      }
      const int64_t i = *idx;
      const int64_t len = std::min(s.pieceLength, s.length - i * s.pieceLength);
      win.pieces.push_back({.index = i, .length = len, .accepted = 0, .buf = std::move(*buf)});
      b::Status st;
      if (!unchoked) {
        st = awaitUnchoke(w, sock, msg, s.timeout);
        unchoked = bool(st);
      }
      if (st) st = requestBlocks(w, uint32_t(i), len);
      if (!st) return s.retire(b::Errorf("%s: piece %d: %w", epText, i, st.error()));
    }
    refill = false;
    if (win.pieces.empty()) return;

    placer.placed.reset();
    if (auto st = w.ReadMessage(msg, blockPlacer::kBlockHead, std::ref(placer)); !st)
      return s.retire(b::Errorf("%s: piece %d: %w", epText, win.pieces.front().index, st.error()));
    (void)sock->SetDeadline(stream::After(s.timeout));
    auto whole = acceptBlock(win, msg, placer);
    if (!whole) return s.retire(b::Errorf("%s: piece %d: %w", epText, win.pieces.front().index, whole.error()));
    if (!*whole) continue;
    refill = true;

    pieceInFlight p = std::move(win.pieces[**whole]);
    win.pieces.erase(win.pieces.begin() + std::ptrdiff_t(**whole));
    const auto piece = std::span(p.buf).first(size_t(p.length));
    const merkle::Hash got = merkle::PieceRootOf(piece, s.pieceLength);
    if (!std::equal(got.begin(), got.end(), s.layer.begin() + p.index * 32)) {
      // One holder's bad copy: drop that holder and let another stream take
      // the piece; the fetch fails only when no worker is left.
      b::Error e = b::Errorf("piece %d from %s failed verification", p.index, epText);
      s.drop(epIdx, e);
      s.q.giveBack(p.index);
      s.out->Return(std::move(p.buf));
      return s.retire(e);
    }
    if (!s.q.complete(p.index)) {
      s.out->Return(std::move(p.buf));
      continue;
    }
    s.out->Put(p.index, std::move(p.buf), size_t(p.length));
  }
}

// Fills out from fd at off; false on a read error or a file that ends first.
bool readAt(int fd, std::span<uint8_t> out, int64_t off) {
  for (size_t got = 0; got < out.size();) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, off_t(off + int64_t(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

}  // namespace

b::Status WireFetchSwarm(repo::Repo& r, std::string_view hash, const std::vector<Endpoint>& endpoints,
                         b::Duration timeout) {
  if (endpoints.empty()) return b::Failf("no holder to fetch from");
  auto rec = r.FileRecord(hash);
  if (!rec) return b::Fail(rec.error());
  if (auto st = checkRecord(r, hash, *rec); !st) return st;
  const int64_t pieces = pieceCount(*rec);

  if (pieces <= 1) {
    std::string joined;
    for (const Endpoint& ep : endpoints) {
      auto st = WireFetchEndpoint(r, hash, ep, timeout);
      if (st) return {};
      if (!joined.empty()) joined += "; ";
      joined += b::Sprintf("%s:%d: %v", ep.Host, ep.Port, st.error());
    }
    return b::Fail(b::Error::New(std::move(joined)));
  }

  auto layer = r.PieceLayer(hash);
  if (!layer || int64_t(layer->size()) != 32 * pieces)
    return b::Failf("no piece layer for %s \u2014 sync metadata first", hash.substr(0, 10));
  const b::Bytes root = mustHex(hash);
  auto ih = InfohashV2(rec->Name, rec->Length, rec->PieceLength, root);
  if (!ih) return b::Fail(ih.error());

  const std::string part = r.PartPath(hash);
  if (auto st = mkdirAll(dirOf(part)); !st) return st;
  const int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return b::Fail(b::SysError("open", part, errno));
  struct FdCloser {
    int fd;
    ~FdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } fdCloser{fd};

  // Resume: recorded pieces are kept, but only those the partial file still
  // holds. A record whose bytes lie beyond the file's end (a partial file
  // removed or cut short) would otherwise adopt zeros as the blob; and a
  // record may reach the disk before its piece does (records are committed
  // without waiting for the disk, the pieces are written back on their
  // own), so after a power cut the file can hold zeros where a record says
  // a piece is: each recorded piece is read back and verified again.
  struct stat fst {};
  const int64_t partSize = ::fstat(fd, &fst) == 0 ? int64_t(fst.st_size) : 0;
  std::set<int64_t> done;
  if (auto recorded = r.PartialPieces(hash)) {
    b::Bytes piece;
    for (const int64_t i : *recorded) {
      if (i < 0 || i >= pieces) continue;
      const int64_t end = std::min(rec->Length, (i + 1) * rec->PieceLength);
      if (end > partSize) continue;
      piece.resize(size_t(end - i * rec->PieceLength));
      if (!readAt(fd, piece, i * rec->PieceLength)) continue;
      const merkle::Hash got = merkle::PieceRootOf(piece, rec->PieceLength);
      if (!std::equal(got.begin(), got.end(), layer->begin() + i * 32)) continue;
      done.insert(i);
    }
  }
  const int64_t needed = pieces - int64_t(done.size());
  if (needed == 0) {
    ::close(fd);
    fdCloser.fd = -1;
    return r.AdoptBlob(hash, part);
  }

  // Handed out from the back, first piece first: the file fills from its
  // start, as a sequential writer fills it, and the pages the flusher hands
  // on lie in a run after those before them.
  std::vector<int64_t> pending;
  pending.reserve(size_t(needed));
  for (int64_t i = pieces - 1; i >= 0; --i)
    if (!done.contains(i)) pending.push_back(i);
  swarm s{.r = r,
          .hash = std::string(hash),
          .eps = endpoints,
          .timeout = timeout,
          .ih = *ih,
          .pieceLength = rec->PieceLength,
          .length = rec->Length,
          .layer = std::move(*layer),
          .fd = fd,
          .part = part,
          .q = pieceQueue(std::move(pending), needed)};
  s.workers = int(std::min<int64_t>(needed, std::max(FetchStreams, 1)));
  s.dropped.resize(endpoints.size());
  // The file at its whole length, its blocks taken now: a direct write
  // past a file's end or into a hole has the file's lock to itself on
  // ext4 and waits for the device inside it, so the writers' writes would
  // go to the disk one at a time; into blocks already taken they run side
  // by side. Where the file system cannot, the writes still land, one
  // after another; anything else that stands in the way the writes meet
  // and report themselves. The space is the blob's in any case.
  (void)::fallocate(fd, 0, 0, off_t(rec->Length));
  pieceWriter out(r, std::string(hash), fd, part, rec->PieceLength, s.workers * piecesInFlight(rec->PieceLength),
                  needed);
  s.out = &out;
  {
    std::vector<b::Task> tasks;
    tasks.reserve(size_t(s.workers));
    for (int w = 0; w < s.workers; ++w) tasks.emplace_back([&s, w] { runWorker(s, size_t(w) % s.eps.size()); });
  }
  if (auto st = out.Finish(!s.firstErr() && s.q.left() == 0); !st) s.fail(st.error());

  const int64_t have = pieces - needed + out.Written();
  b::Error err = s.firstErr();
  // Workers end without an error only once every piece is in; anything
  // else must not pass for a finished download.
  if (!err && s.q.left() > 0) err = b::Errorf("fetch ended with %d piece(s) missing", s.q.left());
  if (err) return b::Failf("mid-fetch (%d/%d pieces, partial kept for resume): %w", have, pieces, err);

  // The adoption syncs the file before it names it the blob: a sync here
  // as well cost the disk a flush with nothing left to write.
  ::close(fd);
  fdCloser.fd = -1;
  return r.AdoptBlob(hash, part);
}

}  // namespace quorl::xfer
