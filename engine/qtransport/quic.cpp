// The QUIC transport over the endpoint's socket, on ngtcp2 with its GnuTLS
// crypto helper. ngtcp2 has no tasks or sockets of its own and a
// connection of it is not safe from several tasks. The connections are
// spread over shards (up to four, by the processors the process may use):
// each shard's reading task feeds its connections their packets, runs
// their timers and writes what they have to send, and every call into
// ngtcp2 for them, from that task or from a stream's Read/Write, happens
// under the shard's lock, so shards seal and open packets side by side.
// Each shard reads and sends on a socket of its own, all of them sharing
// the endpoint's port; the kernel steers each datagram to the socket of the
// shard its connection id names, and a shard hands one that reached it
// otherwise to the right shard. Streams keep their bytes in plain queues:
// writers append and wake the shard; ngtcp2 takes them from there and lets
// go of them once the peer acknowledged them. What needs no ngtcp2 call
// stays off the lock: the socket calls (datagrams are read and sent in
// batches), the writers' and readers' copies, and waking the streams'
// tasks, which happens once per batch.
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <linux/filter.h>
#include <sys/eventfd.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "engine/base/processors.h"
#include "engine/base/threads.h"
#include "engine/qtransport/internal.h"

namespace quorl::qtransport {

namespace b = quorl::base;

const b::Error ErrClosed = b::Error::New("closed");

namespace detail {

namespace {

constexpr size_t kCidLen = 18;
constexpr size_t kChunk = 64 * 1024;
// Unacknowledged bytes a stream holds before its writer waits.
constexpr size_t kSendBuffer = 8 * 1024 * 1024;
constexpr size_t kAcceptQueue = 32;
// Bytes a reader takes before it wakes the reading task to send the
// window they free, unless it emptied its queue first.
constexpr size_t kWakeAfterRead = 256 * 1024;
// How long a dialled connection's Close waits for its written bytes to be
// acknowledged before it closes the connection anyway.
constexpr auto kLinger = std::chrono::seconds(10);
// Packets on a route with a large MTU: a few to one segmented send.
constexpr size_t kLargestPayload = 16 * 1024;
constexpr int kIPv4UDPHeaders = 28;
// AES-128-GCM offered first (TLS 1.3's one cipher every peer has): ten AES
// rounds a block against AES-256's fourteen, on every packet both ways.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM";

uint64_t nowTs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}
b::SteadyTime fromTs(uint64_t ts) { return b::SteadyTime(std::chrono::nanoseconds(ts)); }

sockaddr_in toSockaddr(const stream::UDPAddr& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.Port);
  std::memcpy(&sa.sin_addr, a.IP.data(), 4);
  return sa;
}
stream::UDPAddr fromSockaddr(const sockaddr_in& sa) {
  stream::UDPAddr a;
  a.Port = ntohs(sa.sin_port);
  std::memcpy(a.IP.data(), &sa.sin_addr, 4);
  return a;
}

std::string cidKey(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

b::Error appError(uint64_t code, std::string reason, bool remote) {
  std::string text = b::Sprintf("Application error %#x (%s)", code, remote ? "remote" : "local");
  if (!reason.empty()) text += ": " + reason;
  return b::Error::WithDetail(std::move(text), AppError{code, std::move(reason), remote});
}

b::Error libError(std::string_view what, int rv) { return b::Errorf("quic: %s: %s", what, ngtcp2_strerror(rv)); }

}  // namespace

// Buffers of one size kept for reuse. A stream's bytes pass through one on
// each side; a buffer freed to the allocator and then taken afresh costs
// its pages' faults and clearing again, as much as the copy into it.
class BufferPool {
 public:
  BufferPool(size_t size, size_t kept) : size_(size), kept_(kept) {}
  size_t Size() const { return size_; }
  std::unique_ptr<uint8_t[]> Get() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        auto buf = std::move(free_.back());
        free_.pop_back();
        return buf;
      }
    }
    return std::make_unique_for_overwrite<uint8_t[]>(size_);
  }
  void Put(std::unique_ptr<uint8_t[]> buf) {
    std::lock_guard lk(mu_);
    if (free_.size() < kept_) free_.push_back(std::move(buf));
  }

 private:
  const size_t size_, kept_;
  std::mutex mu_;
  std::vector<std::unique_ptr<uint8_t[]>> free_;
};
using BufferPoolPtr = std::shared_ptr<BufferPool>;

// Bytes of a stream in one buffer: kChunk from the pool, or a larger piece
// of its own. Filled only within its room, so its bytes never move.
class Chunk {
 public:
  Chunk(const BufferPoolPtr& pool, size_t need)
      : pool_(need <= pool->Size() ? pool : nullptr),
        buf_(pool_ ? pool_->Get() : std::make_unique_for_overwrite<uint8_t[]>(need)),
        cap_(pool_ ? pool_->Size() : need) {}
  ~Chunk() {
    if (pool_ && buf_) pool_->Put(std::move(buf_));
  }
  Chunk(Chunk&&) = default;
  Chunk& operator=(Chunk&&) = delete;

  uint8_t* data() const { return buf_.get(); }
  size_t size() const { return size_; }
  size_t room() const { return cap_ - size_; }
  void append(const uint8_t* p, size_t n) {
    std::memcpy(buf_.get() + size_, p, n);
    size_ += n;
  }

 private:
  BufferPoolPtr pool_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0, size_ = 0;
};

class CoreImpl;
class Shard;
struct Stream;

class QConn {
 public:
  ~QConn() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }
  enum class State { Handshaking, Open, Closing, Closed };

  std::shared_ptr<CoreImpl> core;
  Shard* shard = nullptr;  // owned by `core`
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  bool server = false;
  sockaddr_in remote{};
  State state = State::Handshaking;
  b::Error err;  // why it ended
  std::map<int64_t, std::shared_ptr<Stream>> streams;
  std::deque<std::shared_ptr<Stream>> incoming;
  std::vector<std::string> cids;
  // A dialled connection's Close: close once every byte is acknowledged.
  bool closeWhenFlushed = false;
  b::SteadyTime lingerUntil{};
  // The closing period: the close packet, sent again to a peer that still
  // sends, until the period ends.
  std::vector<uint8_t> closePkt;
  b::SteadyTime closingUntil{};
  bool accepted = false;  // handed to Accept
};

struct Stream {
  int64_t id = -1;
  std::condition_variable cv;
  // Receiving side: chunks in order, the read position in the front one.
  // A chunk is filled only within the room it was made with, so its bytes
  // never move: a reader copies the ones it took after letting go of the
  // lock, holding the chunk.
  std::deque<std::shared_ptr<Chunk>> rq;
  size_t rqOff = 0;
  bool finRecv = false;
  b::Error recvErr;
  // Sending side: chunks from the oldest unacknowledged byte, which is at
  // stream offset `base`; `sent` is how far ngtcp2 has taken them and
  // `written` how far the writer has put them.
  std::deque<Chunk> sq;
  uint64_t base = 0, sent = 0, written = 0;
  bool fin = false, finSent = false;
  b::Error sendErr;
  bool blocked = false;  // flow control, for one write round
  bool closedLocal = false;
  bool gone = false;  // ngtcp2 closed it
  bool wakeQueued = false;  // in the core's toWake
  size_t readSinceWake = 0;  // bytes read since the reader last woke the reading task
  b::SteadyTime rdl{}, wdl{};

  bool pending() const { return !sendErr && (sent < written || (fin && !finSent)); }
  bool flushed() const { return sq.empty() && (!fin || finSent); }
};

class StreamConn;

class CoreImpl;

// One reading task's share of the endpoint's connections. A connection
// lives on one shard for its life; the shard's ngtcp2 calls, its
// connections' streams and its timers are under the shard's own lock, so
// the shards' packet crypto runs side by side. Every connection id a shard
// issues carries the shard's number in its first byte: the kernel steers
// datagrams to the shard's own socket by it, and a shard hands one that
// reached it otherwise to the shard it names.
class Shard {
 public:
  Shard(CoreImpl& core, uint8_t index);
  ~Shard() {
    if (wakeFd >= 0) ::close(wakeFd);
  }
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  // --- under mu, for streams and callbacks
  void wake() {
    uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }
  void closeLocal(const QConnPtr& c, uint64_t code, std::string_view reason);
  void ended(const QConnPtr& c, b::Error why);
  void forget(const QConnPtr& c);
  QConnPtr find(QConn* raw) {
    for (const auto& c : conns)
      if (c.get() == raw) return c;
    return nullptr;
  }
  b::Result<QConnPtr> newConn(bool server, const ngtcp2_cid& dcid, const ngtcp2_cid* ocid, uint32_t version,
                              const sockaddr_in& remote);
  // A fresh connection id of this shard's.
  void ownCid(uint8_t* p, size_t n);
  void wakeLater(QConn* c, int64_t id, Stream* s);
  bool holds(const uint8_t* id, size_t n) {
    return byCid.find(std::string_view(reinterpret_cast<const char*>(id), n)) != byCid.end();
  }

  // --- from another shard's task
  // Copies one QUIC datagram into the inbox; false when the inbox is full
  // (the datagram is dropped, as a full socket buffer would).
  bool hand(const uint8_t* data, size_t n, const sockaddr_in& from, uint64_t ts);

  void run();

  CoreImpl& core;
  const uint8_t index;
  int sock = -1;  // this shard's socket at the endpoint's port, owned by `core`
  std::mutex mu;
  std::condition_variable cv;  // handshakes, stream limits, incoming streams
  int wakeFd = -1;
  bool closed = false;
  std::thread loop;
  std::map<std::string, QConnPtr, std::less<>> byCid;
  std::set<QConnPtr> conns;
  std::vector<uint8_t> txbuf = std::vector<uint8_t>(65536);
  // Streams whose reader or writer has something new, woken once the lock
  // is let go: a packet at a time would wake a task that then only waits for
  // the lock the reading task holds.
  std::vector<std::shared_ptr<Stream>> toWake;

 private:
  // Datagrams handed over and not yet read: their bytes one after the
  // other, and where each one is.
  struct Handed {
    size_t off, len;
    sockaddr_in from;
    uint64_t ts;
  };
  static constexpr size_t kInbox = 8u << 20;
  std::mutex inMu;
  std::vector<uint8_t> inBytes;
  std::vector<Handed> inList;

  void onDatagram(const uint8_t* data, size_t n, const sockaddr_in& from, uint64_t ts);
  void readPkt(const QConnPtr& c, const uint8_t* data, size_t n, const sockaddr_in& from, uint64_t ts);
  QConnPtr newServerConn(const ngtcp2_pkt_hd& hd, const sockaddr_in& from);
  void writeConn(const QConnPtr& c, uint64_t ts);
  // Packets written under the lock and sent after it, equal-sized runs to
  // one address as one segmented send.
  struct Burst {
    sockaddr_in to{};
    size_t seg = 0;
    std::vector<uint8_t> data;
  };
  std::vector<Burst> bursts;
  std::vector<uint8_t> spare;
  bool gso = true;
  void queuePkt(const uint8_t* p, size_t n, const sockaddr_in& to) {
    if (!bursts.empty()) {
      Burst& last = bursts.back();
      const bool sameTo = last.to.sin_port == to.sin_port && last.to.sin_addr.s_addr == to.sin_addr.s_addr;
      // A run ends with a shorter packet, and stays within one datagram's 64 KiB.
      if (sameTo && n <= last.seg && last.data.size() % last.seg == 0 && last.data.size() + n <= 60000 &&
          last.data.size() / last.seg < 40) {
        last.data.insert(last.data.end(), p, p + n);
        return;
      }
    }
    Burst bu;
    bu.to = to;
    bu.seg = n;
    bu.data = std::move(spare);
    spare.clear();
    bu.data.assign(p, p + n);
    bursts.push_back(std::move(bu));
  }
  void sendBurst(const Burst& bu);
  void sendBursts(const std::vector<Burst>& list);
  // Room for the segment size a segmented send carries.
  struct SegCtrl {
    alignas(cmsghdr) char b[CMSG_SPACE(sizeof(uint16_t))];
  };
  // Fills `m` to send the burst as one datagram, segmented into its
  // packets by the kernel when `segmented`.
  static void burstMsg(const Burst& bu, msghdr& m, iovec& iov, SegCtrl& ctrl, bool segmented);
  void closeWith(const QConnPtr& c, const ngtcp2_connection_close_error& ccerr, b::Error why);
  void sendPkt(const uint8_t* p, size_t n, const sockaddr_in& to);
  void timers(uint64_t ts);
  int64_t nextTimeout(uint64_t ts);
};

class CoreImpl : public Core, public std::enable_shared_from_this<CoreImpl> {
 public:
  ~CoreImpl() override {
    (void)Close();
    if (serverCred) gnutls_certificate_free_credentials(serverCred);
    if (clientCred) gnutls_certificate_free_credentials(clientCred);
  }

  b::Status init(int port);

  int Port() const override { return ntohs(local.sin_port); }
  int FD() const override { return fd; }
  b::Result<size_t> Send(std::span<const uint8_t> d, const stream::UDPAddr& to) override;
  b::Result<std::pair<size_t, stream::UDPAddr>> ReadNonQUIC(const b::Context& ctx, std::span<uint8_t> buf) override;
  b::Result<QConnPtr> Accept(const b::Context& ctx) override;
  b::Result<stream::ConnPtr> AcceptStream(const b::Context& ctx, const QConnPtr& c) override;
  std::string Remote(const QConnPtr& c) override { return fromSockaddr(c->remote).String(); }
  bool Ended(const QConnPtr& c) override;
  void CloseConn(const QConnPtr& c, uint64_t code, std::string_view reason) override;
  b::Result<stream::ConnPtr> Dial(const b::Context& ctx, const stream::UDPAddr& to) override;
  b::Status Close() override;

  // A handshake the accepting side completed, for Accept; false when the
  // queue is full. Under the connection's shard lock.
  bool queueAccepted(const QConnPtr& c);
  Shard& shardOf(const uint8_t* cid, size_t n) { return *shards[n ? cid[0] & shardMask : 0]; }

  std::mutex mu;
  std::condition_variable cv;  // accept queue, non-QUIC queue
  int fd = -1;  // the first shard's socket: what the endpoint sends outside QUIC from
  sockaddr_in local{};
  bool closed = false;
  bool closeDone = false;
  std::vector<std::unique_ptr<Shard>> shards;
  uint8_t shardMask = 0;
  std::atomic<unsigned> nextShard{0};
  std::atomic<unsigned> nextDial{0};
  // A stream's send buffer and as much again received.
  BufferPoolPtr chunks = std::make_shared<BufferPool>(kChunk, 2 * kSendBuffer / kChunk);
  gnutls_certificate_credentials_t serverCred = nullptr, clientCred = nullptr;
  std::deque<QConnPtr> acceptQ;
  struct Datagram {
    std::vector<uint8_t> data;
    stream::UDPAddr from;
  };
  std::deque<Datagram> nonQuic;

  // The shard one datagram is for, by the connection id it is addressed
  // to; none when it went to the non-QUIC queue or was dropped.
  Shard* route(const uint8_t* data, size_t n, const sockaddr_in& from);
};

// -------------------------------------------------------------- callbacks

namespace {

QConn* qc(void* user) { return static_cast<QConn*>(user); }

ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QConn*>(ref->user_data)->conn; }

void randCb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { b::RandomFill(std::span(dest, len)); }

int newCidCb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
  QConn* c = qc(user);
  c->shard->ownCid(cid->data, cidlen);
  cid->datalen = cidlen;
  b::RandomFill(std::span(token, NGTCP2_STATELESS_RESET_TOKENLEN));
  auto self = c->shard->find(c);
  if (!self) return NGTCP2_ERR_CALLBACK_FAILURE;
  std::string key = cidKey(cid->data, cidlen);
  c->shard->byCid[key] = self;
  c->cids.push_back(std::move(key));
  return 0;
}

int removeCidCb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  QConn* c = qc(user);
  const std::string key = cidKey(cid->data, cid->datalen);
  auto it = c->shard->byCid.find(key);
  if (it != c->shard->byCid.end() && it->second.get() == c) c->shard->byCid.erase(it);
  return 0;
}

int handshakeDoneCb(ngtcp2_conn*, void* user) {
  QConn* c = qc(user);
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c->tls, &proto) != 0 ||
      std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != ALPN)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  c->state = QConn::State::Open;
  if (c->server) {
    auto self = c->shard->find(c);
    if (self && c->core->queueAccepted(self)) c->accepted = true;
  }
  c->shard->cv.notify_all();
  return 0;
}

int recvStreamDataCb(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                     void* user, void* sud) {
  auto* s = static_cast<Stream*>(sud);
  if (!s) return 0;
  if (s->closedLocal) {
    // Nobody reads any more: give the peer its window back.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
  } else if (len > 0) {
    // Packets fill chunks of kChunk rather than one allocation each.
    if (s->rq.empty() || s->rq.back()->room() < len)
      s->rq.push_back(std::make_shared<Chunk>(qc(user)->core->chunks, len));
    s->rq.back()->append(data, len);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->finRecv = true;
  qc(user)->shard->wakeLater(qc(user), id, s);
  return 0;
}

int ackedCb(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void* sud) {
  auto* s = static_cast<Stream*>(sud);
  if (!s) return 0;
  const uint64_t acked = offset + len;
  bool freed = false;
  while (!s->sq.empty() && s->base + s->sq.front().size() <= acked) {
    s->base += s->sq.front().size();
    s->sq.pop_front();
    freed = true;
  }
  if (freed) qc(user)->shard->wakeLater(qc(user), id, s);
  return 0;
}

}  // namespace

void Shard::wakeLater(QConn* c, int64_t id, Stream* s) {
  if (s->wakeQueued) return;
  auto it = c->streams.find(id);
  if (it == c->streams.end() || it->second.get() != s) {
    s->cv.notify_all();
    return;
  }
  s->wakeQueued = true;
  toWake.push_back(it->second);
}

namespace {

int streamOpenCb(ngtcp2_conn* conn, int64_t id, void* user) {
  QConn* c = qc(user);
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto s = std::make_shared<Stream>();
  s->id = id;
  c->streams[id] = s;
  ngtcp2_conn_set_stream_user_data(conn, id, s.get());
  c->incoming.push_back(s);
  c->shard->cv.notify_all();
  return 0;
}

int streamCloseCb(ngtcp2_conn*, uint32_t, int64_t id, uint64_t code, void* user, void* sud) {
  QConn* c = qc(user);
  if (auto* s = static_cast<Stream*>(sud)) {
    s->gone = true;
    if (!s->finRecv && !s->recvErr) s->recvErr = b::Errorf("stream %d closed with error code %d", id, code);
    if (!s->flushed() && !s->sendErr) s->sendErr = b::Errorf("stream %d closed with error code %d", id, code);
    s->sq.clear();
    s->cv.notify_all();
  }
  c->streams.erase(id);
  return 0;
}

int streamResetCb(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void*, void* sud) {
  if (auto* s = static_cast<Stream*>(sud)) {
    if (!s->recvErr) s->recvErr = b::Errorf("stream %d was reset with error code %d", id, code);
    s->cv.notify_all();
  }
  return 0;
}

int stopSendingCb(ngtcp2_conn*, int64_t id, uint64_t code, void*, void* sud) {
  if (auto* s = static_cast<Stream*>(sud)) {
    if (!s->sendErr) s->sendErr = b::Errorf("stream %d canceled by remote with error code %d", id, code);
    s->cv.notify_all();
  }
  return 0;
}

int extendStreamsCb(ngtcp2_conn*, uint64_t, void* user) {
  qc(user)->shard->cv.notify_all();
  return 0;
}

int extendStreamDataCb(ngtcp2_conn*, int64_t, uint64_t, void*, void* sud) {
  if (auto* s = static_cast<Stream*>(sud)) s->blocked = false;
  return 0;
}

ngtcp2_callbacks callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = randCb;
  cb.get_new_connection_id = newCidCb;
  cb.remove_connection_id = removeCidCb;
  cb.handshake_completed = handshakeDoneCb;
  cb.recv_stream_data = recvStreamDataCb;
  cb.acked_stream_data_offset = ackedCb;
  cb.stream_open = streamOpenCb;
  cb.stream_close = streamCloseCb;
  cb.stream_reset = streamResetCb;
  cb.stream_stop_sending = stopSendingCb;
  cb.extend_max_local_streams_bidi = extendStreamsCb;
  cb.extend_max_stream_data = extendStreamDataCb;
  return cb;
}

// The certificate every Listen makes afresh: ECDSA P-256, a random 128-bit
// serial, common name "quorl", issued by itself, valid from an hour ago for
// 87,600 hours.
b::Result<gnutls_certificate_credentials_t> selfSigned() {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  auto fail = [&](const char* what, int rv) {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
    if (cred) gnutls_certificate_free_credentials(cred);
    return b::Failf("server certificate: %s: %s", what, gnutls_strerror(rv));
  };
  int rv = gnutls_x509_privkey_init(&key);
  if (rv == 0) rv = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv != 0) return fail("key", rv);
  if ((rv = gnutls_x509_crt_init(&crt)) != 0) return fail("certificate", rv);
  // A leading zero keeps the 128 random bits a positive integer.
  uint8_t serial[17] = {0};
  b::RandomFill(std::span(serial + 1, 16));
  const time_t now = time(nullptr);
  const char cn[] = "quorl";
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) != 0 || (rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) != 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt, now - 3600)) != 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt, now + time_t(87600) * 3600)) != 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn, sizeof cn - 1)) != 0 ||
      (rv = gnutls_x509_crt_set_key(crt, key)) != 0 || (rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0)) != 0)
    return fail("certificate", rv);
  if ((rv = gnutls_certificate_allocate_credentials(&cred)) != 0) return fail("credentials", rv);
  if ((rv = gnutls_certificate_set_x509_key(cred, &crt, 1, key)) != 0) return fail("credentials", rv);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return cred;
}

// The largest UDP payload the kernel's route to `to` carries without
// fragments (its interface's MTU, or a path MTU it has learnt), less the
// IPv4 and UDP headers; none when it cannot tell.
std::optional<size_t> routePayload(const sockaddr_in& to) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::nullopt;
  int mtu = 0;
  socklen_t len = sizeof mtu;
  const bool ok = ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
                  ::getsockopt(s, IPPROTO_IP, IP_MTU, &mtu, &len) == 0;
  ::close(s);
  if (!ok || mtu <= kIPv4UDPHeaders) return std::nullopt;
  return static_cast<size_t>(mtu - kIPv4UDPHeaders);
}

void quicSettings(ngtcp2_settings& s, ngtcp2_transport_params& p, bool server, const sockaddr_in& remote) {
  ngtcp2_settings_default(&s);
  s.initial_ts = nowTs();
  // Where the route carries larger datagrams than the 1,452 bytes that suit
  // any Internet path (the loopback, a LAN of jumbo frames), packets take
  // that size, as TCP's segments do there: a packet costs the reading
  // tasks much the same whatever it carries. Path MTU discovery only probes
  // sizes below 1,500, so it would never find these.
  if (const auto route = routePayload(remote); route && *route > s.max_tx_udp_payload_size) {
    s.max_tx_udp_payload_size = std::min(*route, kLargestPayload);
    s.no_tx_udp_payload_size_shaping = 1;
  }
  s.max_window = 32 * 1024 * 1024;
  s.max_stream_window = 16 * 1024 * 1024;
  s.handshake_timeout = 10 * NGTCP2_SECONDS;
  // Sending paced at the delivery rate measured, not a window grown by
  // acknowledgements: on a fast path the round trip is mostly the two
  // ends' own tasks taking their turn, and a window sized by it held each
  // connection well under what the path carries.
  s.cc_algo = NGTCP2_CC_ALGO_BBR;
  // Fewer acknowledgement packets on a fast path; the delay bound stays.
  s.ack_thresh = 8;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = 2 * 1024 * 1024;
  p.initial_max_stream_data_bidi_remote = 2 * 1024 * 1024;
  p.initial_max_data = 4 * 1024 * 1024;
  // Only the dialling side opens streams.
  p.initial_max_streams_bidi = server ? 100 : 0;
  p.initial_max_streams_uni = 0;
  // Packets to us keep QUIC's fixed bit, so that the kernel can tell them
  // from STUN's when it steers them to their shard's socket.
  p.grease_quic_bit = 0;
  p.max_idle_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(idleTimeout).count();
}

}  // namespace

// ------------------------------------------------------------- the streams

class StreamConn : public stream::Conn {
 public:
  StreamConn(std::shared_ptr<CoreImpl> core, QConnPtr c, std::shared_ptr<Stream> s, bool owns)
      : core_(std::move(core)), sh_(*c->shard), c_(std::move(c)), s_(std::move(s)), owns_(owns) {
    localText_ = fromSockaddr(core_->local).String();
    remoteText_ = fromSockaddr(c_->remote).String();
  }
  ~StreamConn() override { (void)Close(); }

  b::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(sh_.mu);
    Stream& s = *s_;
    for (;;) {
      if (s.closedLocal) return b::Fail(stream::ErrClosed);
      if (!s.rq.empty()) break;
      if (s.finRecv) return b::Fail(stream::ErrEOF);
      if (s.recvErr) return b::Fail(s.recvErr);
      if (c_->err) return b::Fail(c_->err);
      if (sh_.closed) return b::Fail(ErrClosed);
      if (!waitUntil(lk, s.rdl)) return b::Fail(stream::ErrTimeout);
    }
    // The bytes are taken here and copied once the lock is let go: the
    // reading task needs it for every packet.
    struct piece {
      std::shared_ptr<Chunk> chunk;
      size_t off, len;
    };
    std::vector<piece> taken;
    size_t n = 0;
    while (n < buf.size() && !s.rq.empty()) {
      auto& front = s.rq.front();
      const size_t take = std::min(buf.size() - n, front->size() - s.rqOff);
      taken.push_back({front, s.rqOff, take});
      n += take;
      s.rqOff += take;
      if (s.rqOff == front->size()) {
        s.rq.pop_front();
        s.rqOff = 0;
      }
    }
    if (!s.gone && c_->state == QConn::State::Open) {
      ngtcp2_conn_extend_max_stream_offset(c_->conn, s.id, n);
      ngtcp2_conn_extend_max_offset(c_->conn, n);
      // The reading task sends the larger window. Woken only when this
      // reader has taken everything (the sender may be waiting for room)
      // or a good part of a window since: not once per small read.
      s.readSinceWake += n;
      if (s.rq.empty() || s.readSinceWake >= kWakeAfterRead) {
        s.readSinceWake = 0;
        sh_.wake();
      }
    }
    lk.unlock();
    size_t at = 0;
    for (const auto& p : taken) {
      std::memcpy(buf.data() + at, p.chunk->data() + p.off, p.len);
      at += p.len;
    }
    return n;
  }

  b::Result<size_t> Write(std::span<const uint8_t> buf) override {
    // The bytes are copied into chunks before the lock is taken, which the
    // reading task needs for every packet.
    std::deque<Chunk> chunks;
    for (size_t off = 0; off < buf.size(); off += kChunk) {
      chunks.emplace_back(core_->chunks, kChunk);
      chunks.back().append(buf.data() + off, std::min(kChunk, buf.size() - off));
    }
    std::unique_lock lk(sh_.mu);
    Stream& s = *s_;
    size_t done = 0;
    while (!chunks.empty()) {
      for (;;) {
        if (s.closedLocal || s.fin) return b::Fail(stream::ErrClosed);
        if (s.sendErr) return b::Fail(s.sendErr);
        if (c_->err) return b::Fail(c_->err);
        if (sh_.closed) return b::Fail(ErrClosed);
        if (s.written - s.base < kSendBuffer) break;
        if (!waitUntil(lk, s.wdl)) return b::Fail(stream::ErrTimeout);
      }
      // A stream with bytes not yet sent is the reading task's already: an
      // acknowledgement, a larger window or its pacing timer brings it
      // back to them, so only a stream that had nothing to send wakes it.
      const bool idle = s.sent == s.written;
      // Whole chunks while there is room: the buffer may run over by less
      // than one.
      while (!chunks.empty() && s.written - s.base < kSendBuffer) {
        const size_t piece = chunks.front().size();
        s.sq.push_back(std::move(chunks.front()));
        chunks.pop_front();
        s.written += piece;
        done += piece;
      }
      if (idle) sh_.wake();
    }
    return done;
  }

  b::Status Close() override {
    std::lock_guard lk(sh_.mu);
    Stream& s = *s_;
    if (s.closedLocal) return {};
    s.closedLocal = true;
    s.fin = true;
    // What was read into the queue but not taken goes back to the window.
    size_t unread = 0;
    for (auto& ch : s.rq) unread += ch->size();
    unread -= s.rqOff;
    s.rq.clear();
    s.rqOff = 0;
    if (!s.gone && c_->conn && c_->state == QConn::State::Open && unread) {
      ngtcp2_conn_extend_max_stream_offset(c_->conn, s.id, unread);
      ngtcp2_conn_extend_max_offset(c_->conn, unread);
    }
    if (owns_ && (c_->state == QConn::State::Open || c_->state == QConn::State::Handshaking)) {
      c_->closeWhenFlushed = true;
      c_->lingerUntil = std::chrono::steady_clock::now() + kLinger;
    }
    s.cv.notify_all();
    sh_.wake();
    return {};
  }

  std::string LocalAddr() const override { return localText_; }
  std::string RemoteAddr() const override { return remoteText_; }
  b::Status SetDeadline(stream::Time t) override {
    std::lock_guard lk(sh_.mu);
    s_->rdl = s_->wdl = t;
    s_->cv.notify_all();
    return {};
  }
  b::Status SetReadDeadline(stream::Time t) override {
    std::lock_guard lk(sh_.mu);
    s_->rdl = t;
    s_->cv.notify_all();
    return {};
  }
  b::Status SetWriteDeadline(stream::Time t) override {
    std::lock_guard lk(sh_.mu);
    s_->wdl = t;
    s_->cv.notify_all();
    return {};
  }

 private:
  // Waits for a change; false once the deadline (re-read after each wake,
  // as another task may move it) has passed.
  bool waitUntil(std::unique_lock<std::mutex>& lk, const b::SteadyTime& deadline) {
    if (deadline == b::SteadyTime{}) {
      s_->cv.wait(lk);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    s_->cv.wait_until(lk, deadline);
    return true;
  }

  std::shared_ptr<CoreImpl> core_;
  Shard& sh_;
  QConnPtr c_;
  std::shared_ptr<Stream> s_;
  bool owns_;
  std::string localText_, remoteText_;
};

// --------------------------------------------------------------- the core

b::Result<std::shared_ptr<Core>> Core::Open(int port) {
  auto c = std::make_shared<CoreImpl>();
  if (auto st = c->init(port); !st) return b::Fail(st.error());
  return std::shared_ptr<Core>(c);
}

namespace {

// Shards for the processors this task may run on: a power of two, up to
// four. A shard reads its own socket, so no task stands between it and the
// kernel: on four processors four shards open packets side by side where
// two left the streams waiting on their locks.
size_t shardCount() { return std::bit_floor(static_cast<size_t>(std::clamp(b::Processors(), 1, 4))); }

}  // namespace

Shard::Shard(CoreImpl& c, uint8_t i) : core(c), index(i) { wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void Shard::ownCid(uint8_t* p, size_t n) {
  b::RandomFill(std::span(p, n));
  if (n) p[0] = static_cast<uint8_t>((p[0] & ~core.shardMask) | index);
}

void Shard::sendPkt(const uint8_t* p, size_t n, const sockaddr_in& to) {
  (void)::sendto(sock, p, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

namespace {

// The kernel's choice among the shards' sockets: the shard number in the
// first byte of the destination connection id (after the first byte of a
// short header; after the version and the id's length in a long one).
// Datagrams without QUIC's fixed bit (STUN, probes) all go to the first
// socket, in the order they came, as does one too short to name a shard.
b::Status steerByConnectionID(int fd, uint8_t mask) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x40, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80, 0, 2),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),
      BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 1),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) != 0)
    return b::Fail(b::SysError("steer udp", "", errno));
  return {};
}

// A UDP socket bound to `port` on every IPv4 interface, shared with the
// other sockets bound there with `share`.
b::Result<int> udpSocket(int port, bool share) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return b::Fail(b::SysError("listen udp", "", errno));
  int on = 1;
  if (share) (void)setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const int e = errno;
    ::close(fd);
    return b::Fail(b::SysError("listen udp", b::Sprintf("0.0.0.0:%d", port), e));
  }
  return fd;
}

}  // namespace

b::Status CoreImpl::init(int port) {
  const size_t n = shardCount();
  shardMask = static_cast<uint8_t>(n - 1);
  for (size_t i = 0; i < n; ++i) shards.push_back(std::make_unique<Shard>(*this, static_cast<uint8_t>(i)));
  auto closeAll = [&] {
    for (auto& sh : shards)
      if (sh->sock >= 0) ::close(sh->sock), sh->sock = -1;
    fd = -1;
  };
  // The port is claimed first by a socket that shares nothing, and let go
  // just before the shards' sockets take it: a sharing socket left to pick
  // a port of its own, or given one in use, could join another endpoint's
  // sockets there. A port taken meanwhile is tried again, unless it was
  // asked for.
  for (int attempt = 0;; ++attempt) {
    auto claim = udpSocket(port, false);
    if (!claim) return b::Fail(claim.error());
    socklen_t len = sizeof local;
    getsockname(*claim, reinterpret_cast<sockaddr*>(&local), &len);
    ::close(*claim);
    b::Status st;
    for (auto& sh : shards) {
      auto s = udpSocket(ntohs(local.sin_port), true);
      if (!s) {
        st = b::Fail(s.error());
        break;
      }
      sh->sock = *s;
    }
    if (st) break;
    closeAll();
    if (port != 0 || attempt >= 8) return st;
  }
  fd = shards[0]->sock;
  for (auto& sh : shards) {
    // Room for a burst of a fast peer while the shard is busy.
    int size = 8 * 1024 * 1024;
    (void)setsockopt(sh->sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    (void)setsockopt(sh->sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    int on = 1;
    (void)setsockopt(sh->sock, SOL_UDP, UDP_GRO, &on, sizeof on);  // where the kernel has none, plain reads
  }
  // Without the steering the kernel spreads datagrams by their addresses,
  // and the shards hand on those that are not theirs.
  if (n > 1) (void)steerByConnectionID(fd, shardMask);
  auto cred = selfSigned();
  if (!cred) {
    closeAll();
    return b::Fail(cred.error());
  }
  serverCred = *cred;
  if (int rv = gnutls_certificate_allocate_credentials(&clientCred); rv != 0) {
    closeAll();
    return b::Failf("client credentials: %s", gnutls_strerror(rv));
  }
  for (auto& sh : shards)
    sh->loop = std::thread([s = sh.get()] {
      b::NameThread("quic endpoint");
      s->run();
    });
  return {};
}

b::Status CoreImpl::Close() {
  {
    std::unique_lock lk(mu);
    if (closed) {
      cv.wait(lk, [&] { return closeDone; });
      return {};
    }
    closed = true;
    cv.notify_all();
  }
  for (auto& sh : shards) {
    std::lock_guard lk(sh->mu);
    sh->closed = true;
    std::vector<QConnPtr> all(sh->conns.begin(), sh->conns.end());
    for (const auto& c : all) sh->closeLocal(c, 0, "");
    for (const auto& c : all) sh->ended(c, ErrClosed);
    sh->cv.notify_all();
    sh->wake();
  }
  for (auto& sh : shards)
    if (sh->loop.joinable()) sh->loop.join();
  for (auto& sh : shards) {
    std::lock_guard lk(sh->mu);
    sh->conns.clear();
    sh->byCid.clear();
  }
  std::lock_guard lk(mu);
  acceptQ.clear();
  b::Status st;
  for (auto& sh : shards) {
    if (sh->sock >= 0 && ::close(sh->sock) != 0 && st) st = b::Fail(b::SysError("close", "", errno));
    sh->sock = -1;
  }
  fd = -1;
  closeDone = true;
  cv.notify_all();
  return st;
}

b::Result<size_t> CoreImpl::Send(std::span<const uint8_t> d, const stream::UDPAddr& to) {
  std::lock_guard lk(mu);
  if (closed) return b::Fail(ErrClosed);
  const sockaddr_in sa = toSockaddr(to);
  const ssize_t n = ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (n < 0) return b::Fail(b::SysError("write udp", to.String(), errno));
  return static_cast<size_t>(n);
}

b::Result<std::pair<size_t, stream::UDPAddr>> CoreImpl::ReadNonQUIC(const b::Context& ctx, std::span<uint8_t> buf) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lk(mu);
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return closed || !nonQuic.empty() || ctx.Done(); });
  if (!nonQuic.empty()) {
    Datagram d = std::move(nonQuic.front());
    nonQuic.pop_front();
    const size_t n = std::min(buf.size(), d.data.size());
    std::memcpy(buf.data(), d.data.data(), n);
    return std::pair{n, d.from};
  }
  if (closed) return b::Fail(ErrClosed);
  return b::Fail(ctx.Err());
}

bool CoreImpl::queueAccepted(const QConnPtr& c) {
  std::lock_guard lk(mu);
  if (closed || acceptQ.size() >= kAcceptQueue) return false;
  acceptQ.push_back(c);
  cv.notify_all();
  return true;
}

b::Result<QConnPtr> CoreImpl::Accept(const b::Context& ctx) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lk(mu);
    cv.notify_all();
  });
  for (;;) {
    QConnPtr c;
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return closed || !acceptQ.empty() || ctx.Done(); });
      if (closed) return b::Fail(ErrClosed);
      if (ctx.Done()) return b::Fail(ctx.Err());
      c = std::move(acceptQ.front());
      acceptQ.pop_front();
    }
    // One that ended before it was taken still hands over the streams
    // its peer opened: their bytes arrived, and the peer may have closed
    // once we acknowledged them.
    std::lock_guard lk(c->shard->mu);
    if (c->state == QConn::State::Open || !c->incoming.empty()) return c;
  }
}

bool CoreImpl::Ended(const QConnPtr& c) {
  std::lock_guard lk(c->shard->mu);
  return c->state == QConn::State::Closing || c->state == QConn::State::Closed;
}

void CoreImpl::CloseConn(const QConnPtr& c, uint64_t code, std::string_view reason) {
  Shard& sh = *c->shard;
  std::lock_guard lk(sh.mu);
  sh.closeLocal(c, code, reason);
  sh.wake();
}

b::Result<stream::ConnPtr> CoreImpl::AcceptStream(const b::Context& ctx, const QConnPtr& c) {
  Shard& sh = *c->shard;
  auto reg = ctx.OnDone([&sh] {
    std::lock_guard lk(sh.mu);
    sh.cv.notify_all();
  });
  std::unique_lock lk(sh.mu);
  sh.cv.wait(lk, [&] { return sh.closed || !c->incoming.empty() || c->state != QConn::State::Open || ctx.Done(); });
  if (!c->incoming.empty() && !sh.closed && !ctx.Done()) {
    auto s = std::move(c->incoming.front());
    c->incoming.pop_front();
    return stream::ConnPtr(std::make_shared<StreamConn>(shared_from_this(), c, std::move(s), false));
  }
  if (sh.closed) return b::Fail(ErrClosed);
  if (ctx.Done()) return b::Fail(ctx.Err());
  return b::Fail(c->err ? c->err : ErrClosed);
}

b::Result<QConnPtr> Shard::newConn(bool server, const ngtcp2_cid& dcid, const ngtcp2_cid* ocid, uint32_t version,
                                   const sockaddr_in& remote) {
  auto c = std::make_shared<QConn>();
  c->core = core.shared_from_this();
  c->shard = this;
  c->server = server;
  c->remote = remote;
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  ownCid(scid.data, kCidLen);
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&core.local);
  path.local.addrlen = sizeof core.local;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c->remote);
  path.remote.addrlen = sizeof c->remote;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  quicSettings(settings, params, server, c->remote);
  const ngtcp2_callbacks cb = callbacks(server);
  int rv;
  if (server) {
    params.original_dcid = *ocid;
    rv = ngtcp2_conn_server_new(&c->conn, &dcid, &scid, &path, version, &cb, &settings, &params, nullptr, c.get());
  } else {
    rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, version, &cb, &settings, &params, nullptr, c.get());
  }
  if (rv != 0) return b::Fail(libError("new connection", rv));

  rv = gnutls_init(&c->tls, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv == 0)
    rv = server ? ngtcp2_crypto_gnutls_configure_server_session(c->tls)
                : ngtcp2_crypto_gnutls_configure_client_session(c->tls);
  if (rv == 0) rv = gnutls_priority_set_direct(c->tls, kPriority, nullptr);
  if (rv == 0) rv = gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, server ? core.serverCred : core.clientCred);
  if (rv == 0) {
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(ALPN.data())),
                         static_cast<unsigned>(ALPN.size())};
    rv = gnutls_alpn_set_protocols(c->tls, &proto, 1, GNUTLS_ALPN_MANDATORY);
  }
  if (rv != 0) return b::Failf("quic: tls session: %s", gnutls_strerror(rv));
  c->ref.get_conn = getConn;
  c->ref.user_data = c.get();
  gnutls_session_set_ptr(c->tls, &c->ref);
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
  ngtcp2_conn_set_keep_alive_timeout(c->conn, std::chrono::duration_cast<std::chrono::nanoseconds>(keepAlive).count());

  conns.insert(c);
  std::string key = cidKey(scid.data, scid.datalen);
  byCid[key] = c;
  c->cids.push_back(std::move(key));
  return c;
}

QConnPtr Shard::newServerConn(const ngtcp2_pkt_hd& hd, const sockaddr_in& from) {
  auto c = newConn(true, hd.scid, &hd.dcid, hd.version, from);
  if (!c) return nullptr;
  // The client keeps addressing its first packets to the id it chose.
  std::string key = cidKey(hd.dcid.data, hd.dcid.datalen);
  byCid[key] = *c;
  (*c)->cids.push_back(std::move(key));
  return *c;
}

b::Result<stream::ConnPtr> CoreImpl::Dial(const b::Context& ctx, const stream::UDPAddr& to) {
  // Dialled connections take the shards in turn.
  Shard& sh = *shards[nextShard++ & shardMask];
  auto reg = ctx.OnDone([&sh] {
    std::lock_guard lk(sh.mu);
    sh.cv.notify_all();
  });
  std::unique_lock lk(sh.mu);
  if (sh.closed) return b::Fail(ErrClosed);
  ngtcp2_cid dcid;
  dcid.datalen = kCidLen;
  b::RandomFill(std::span(dcid.data, kCidLen));
  // The accepting endpoint keeps a connection on the shard its first
  // byte names: dials in turn spread over its shards, whatever their number.
  dcid.data[0] = static_cast<uint8_t>(nextDial++);
  auto made = sh.newConn(false, dcid, nullptr, NGTCP2_PROTO_VER_V1, toSockaddr(to));
  if (!made) return b::Fail(made.error());
  QConnPtr c = *made;
  sh.wake();
  sh.cv.wait(lk, [&] { return sh.closed || c->state != QConn::State::Handshaking || ctx.Done(); });
  if (c->state != QConn::State::Open) {
    b::Error why = sh.closed ? ErrClosed : c->err ? c->err : ctx.Err();
    sh.closeLocal(c, 0, "");
    sh.wake();
    return b::Fail(why);
  }
  auto s = std::make_shared<Stream>();
  for (;;) {
    int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(c->conn, &id, s.get());
    if (rv == 0) {
      s->id = id;
      c->streams[id] = s;
      break;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED || sh.closed || c->state != QConn::State::Open || ctx.Done()) {
      b::Error why = rv != NGTCP2_ERR_STREAM_ID_BLOCKED ? libError("open stream", rv)
                     : sh.closed                      ? ErrClosed
                     : c->err                         ? c->err
                                                      : ctx.Err();
      sh.closeLocal(c, 0, "no stream");
      sh.wake();
      return b::Fail(why);
    }
    sh.cv.wait(lk);
  }
  return stream::ConnPtr(std::make_shared<StreamConn>(shared_from_this(), c, std::move(s), true));
}

// ------------------------------------------------------- ending connections

void Shard::ended(const QConnPtr& c, b::Error why) {
  if (!c->err) c->err = std::move(why);
  if (c->state != QConn::State::Closing) c->state = QConn::State::Closed;
  for (auto& [id, s] : c->streams) s->cv.notify_all();
  cv.notify_all();
  if (c->state == QConn::State::Closed) forget(c);
}

void Shard::forget(const QConnPtr& conn) {
  const QConnPtr c = conn;  // `conn` may be the set's own element
  for (const auto& k : c->cids) {
    auto it = byCid.find(k);
    if (it != byCid.end() && it->second == c) byCid.erase(it);
  }
  c->cids.clear();
  conns.erase(c);
}

void Shard::closeWith(const QConnPtr& c, const ngtcp2_connection_close_error& ccerr, b::Error why) {
  if (c->state == QConn::State::Closing || c->state == QConn::State::Closed) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, txbuf.data(), txbuf.size(), &ccerr, nowTs());
  if (n > 0) {
    c->closePkt.assign(txbuf.begin(), txbuf.begin() + n);
    sendPkt(c->closePkt.data(), c->closePkt.size(), c->remote);
    c->state = QConn::State::Closing;
    c->closingUntil = std::chrono::steady_clock::now() + 3 * std::chrono::nanoseconds(ngtcp2_conn_get_pto(c->conn));
  }
  ended(c, std::move(why));
}

void Shard::closeLocal(const QConnPtr& c, uint64_t code, std::string_view reason) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                      reason.size());
  closeWith(c, ccerr, appError(code, std::string(reason), false));
}

// ----------------------------------------------------------- the reading tasks

Shard* CoreImpl::route(const uint8_t* data, size_t n, const sockaddr_in& from) {
  if (n == 0) return nullptr;
  // ngtcp2 always offers to take packets with a cleared fixed bit (RFC 9287),
  // so a peer may send short-header packets whose first byte looks like
  // STUN's or a probe's: one that names a connection of ours is QUIC.
  if ((data[0] & 0xC0) == 0) {
    bool quic = false;
    if (n >= 1 + kCidLen) {
      Shard& sh = shardOf(data + 1, kCidLen);
      std::lock_guard lk(sh.mu);
      quic = sh.holds(data + 1, kCidLen);
    }
    if (!quic) {
      std::lock_guard lk(mu);
      if (nonQuic.size() < nonQUICQueue) {
        nonQuic.push_back({std::vector<uint8_t>(data, data + n), fromSockaddr(from)});
        cv.notify_all();
      }
      return nullptr;
    }
  }
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen) != 0) return nullptr;
  return &shardOf(vc.dcid, vc.dcidlen);
}

bool Shard::hand(const uint8_t* data, size_t n, const sockaddr_in& from, uint64_t ts) {
  std::lock_guard lk(inMu);
  if (inBytes.size() + n > kInbox) return false;
  inList.push_back({inBytes.size(), n, from, ts});
  inBytes.insert(inBytes.end(), data, data + n);
  return true;
}

void Shard::run() {
  // Datagrams are read kRxBatch at a time with one call and without the
  // lock (each up to 64 KiB where the kernel joins a sender's datagrams).
  // Those of this shard's connections are fed to them from where they were
  // read; any other goes to its own shard, each woken once per batch.
  constexpr size_t kRxBatch = 32, kRxSize = 65536;
  std::vector<uint8_t> rx(kRxBatch * kRxSize);
  std::vector<sockaddr_in> rxFrom(kRxBatch);
  std::vector<iovec> iov(kRxBatch);
  std::vector<mmsghdr> msgs(kRxBatch);
  struct Ctrl {
    alignas(cmsghdr) char b[CMSG_SPACE(sizeof(int))];
  };
  std::vector<Ctrl> ctrl(kRxBatch);
  std::vector<bool> touched(core.shards.size());
  std::vector<Handed> own;  // offsets into `rx`
  bool more = false;  // the last read filled the batch: read on before waiting

  std::vector<uint8_t> bytes;
  std::vector<Handed> list;
  std::vector<Burst> out;
  std::vector<std::shared_ptr<Stream>> woken;
  for (;;) {
    int64_t waitNs;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      waitNs = nextTimeout(nowTs());
    }
    bool handed;
    {
      std::lock_guard lk(inMu);
      handed = !inList.empty();
    }
    if (!more && !handed && waitNs != 0) {
      pollfd pfd[2] = {{wakeFd, POLLIN, 0}, {sock, POLLIN, 0}};
      timespec ts{};
      if (waitNs > 0) {
        ts.tv_sec = waitNs / 1000000000;
        ts.tv_nsec = waitNs % 1000000000;
      }
      (void)::ppoll(pfd, 2, waitNs >= 0 ? &ts : nullptr, nullptr);
    }
    uint64_t v;
    (void)!::read(wakeFd, &v, sizeof v);

    for (size_t i = 0; i < kRxBatch; ++i) {
      iov[i] = {rx.data() + i * kRxSize, kRxSize};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &rxFrom[i];
      msgs[i].msg_hdr.msg_namelen = sizeof rxFrom[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = ctrl[i].b;
      msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i].b;
    }
    const int got = ::recvmmsg(sock, msgs.data(), kRxBatch, MSG_DONTWAIT, nullptr);
    more = got == static_cast<int>(kRxBatch);
    const uint64_t rxTs = nowTs();
    for (int m = 0; m < got; ++m) {
      const msghdr& msg = msgs[size_t(m)].msg_hdr;
      const size_t n = msgs[size_t(m)].msg_len;
      const sockaddr_in& from = rxFrom[size_t(m)];
      if (from.sin_family != AF_INET) continue;
      // With receive offload on, one read may hold several datagrams of
      // one sender, each `seg` long but the last.
      size_t seg = n;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&msg), cm))
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int g = 0;
          std::memcpy(&g, CMSG_DATA(cm), sizeof g);
          if (g > 0) seg = static_cast<size_t>(g);
        }
      const size_t at = size_t(m) * kRxSize;
      for (size_t off = 0; off < n; off += seg) {
        const size_t len = std::min(seg, n - off);
        Shard* to = core.route(rx.data() + at + off, len, from);
        if (to == this)
          own.push_back({at + off, len, from, rxTs});
        else if (to && to->hand(rx.data() + at + off, len, from, rxTs))
          touched[to->index] = true;
      }
    }
    for (size_t i = 0; i < touched.size(); ++i)
      if (touched[i]) {
        touched[i] = false;
        core.shards[i]->wake();
      }

    {
      std::lock_guard lk(inMu);
      bytes.swap(inBytes);
      list.swap(inList);
    }
    std::unique_lock lk(mu);
    if (closed) return;
    for (const Handed& h : own) onDatagram(rx.data() + h.off, h.len, h.from, h.ts);
    own.clear();
    for (const Handed& h : list) onDatagram(bytes.data() + h.off, h.len, h.from, h.ts);
    // A burst that grew the inbox gives its room back once the traffic is
    // small again.
    if (bytes.capacity() > kInbox / 8 && bytes.size() < kInbox / 64) bytes = {};
    bytes.clear();
    list.clear();
    const uint64_t now = nowTs();
    timers(now);
    std::vector<QConnPtr> all(conns.begin(), conns.end());
    for (const auto& c : all) writeConn(c, now);
    // The packets leave and the streams' tasks wake without the lock, so
    // streams go on meanwhile.
    out.swap(bursts);
    woken.swap(toWake);
    for (const auto& st : woken) st->wakeQueued = false;
    lk.unlock();
    for (const auto& st : woken) st->cv.notify_all();
    woken.clear();
    sendBursts(out);
    lk.lock();
    for (auto& bu : out)
      if (spare.empty()) spare = std::move(bu.data);
    out.clear();
  }
}

void Shard::burstMsg(const Burst& bu, msghdr& m, iovec& iov, SegCtrl& ctrl, bool segmented) {
  iov = {const_cast<uint8_t*>(bu.data.data()), bu.data.size()};
  m = {};
  m.msg_name = const_cast<sockaddr_in*>(&bu.to);
  m.msg_namelen = sizeof bu.to;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  if (!segmented) return;
  std::memset(ctrl.b, 0, sizeof ctrl.b);
  m.msg_control = ctrl.b;
  m.msg_controllen = sizeof ctrl.b;
  cmsghdr* cm = CMSG_FIRSTHDR(&m);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t seg = static_cast<uint16_t>(bu.seg);
  std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
}

void Shard::sendBursts(const std::vector<Burst>& list) {
  // One call for every burst; each burst of equal-sized packets is one
  // segmented datagram where the kernel offers segmentation offload.
  constexpr size_t kMax = 64;
  mmsghdr msgs[kMax];
  iovec iov[kMax];
  SegCtrl ctrl[kMax];
  for (size_t from = 0; from < list.size();) {
    const size_t count = std::min(kMax, list.size() - from);
    size_t ready = 0;
    for (; ready < count; ++ready) {
      const Burst& bu = list[from + ready];
      const size_t pkts = (bu.data.size() + bu.seg - 1) / bu.seg;
      if (pkts > 1 && !gso) break;  // sent packet by packet below
      burstMsg(bu, msgs[ready].msg_hdr, iov[ready], ctrl[ready], pkts > 1);
      msgs[ready].msg_len = 0;
    }
    if (ready == 0) {
      sendBurst(list[from]);
      ++from;
      continue;
    }
    const int sent = ::sendmmsg(sock, msgs, static_cast<unsigned>(ready), 0);
    if (sent > 0) {
      from += static_cast<size_t>(sent);
      continue;
    }
    // The first one failed: it goes alone, which also learns whether
    // segmentation works here; a full buffer drops it, as the network may.
    sendBurst(list[from]);
    ++from;
  }
}

void Shard::sendBurst(const Burst& bu) {
  const size_t count = (bu.data.size() + bu.seg - 1) / bu.seg;
  if (count > 1 && gso) {
    msghdr msg;
    iovec iov;
    SegCtrl ctrl;
    burstMsg(bu, msg, iov, ctrl, true);
    if (::sendmsg(sock, &msg, 0) >= 0) return;
    if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT) gso = false;  // no segmentation offload here
  }
  for (size_t off = 0; off < bu.data.size(); off += bu.seg)
    sendPkt(bu.data.data() + off, std::min(bu.seg, bu.data.size() - off), bu.to);
}

void Shard::onDatagram(const uint8_t* data, size_t n, const sockaddr_in& from, uint64_t ts) {
  // Routed here by its connection id.
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen) != 0) return;
  auto it = byCid.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != byCid.end()) {
    QConnPtr c = it->second;
    if (c->state == QConn::State::Closing) {
      sendPkt(c->closePkt.data(), c->closePkt.size(), from);
      return;
    }
    readPkt(c, data, n, from, ts);
    return;
  }
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, n) != 0) return;
  QConnPtr c = newServerConn(hd, from);
  if (c) readPkt(c, data, n, from, ts);
}

void Shard::readPkt(const QConnPtr& c, const uint8_t* data, size_t n, const sockaddr_in& from, uint64_t ts) {
  sockaddr_in remote = from;
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&core.local);
  path.local.addrlen = sizeof core.local;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
  path.remote.addrlen = sizeof remote;
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, n, ts);
  if (rv == 0) {
    if (c->server && c->state == QConn::State::Open && !c->accepted) {
      // More finished handshakes than the accept queue holds.
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
      closeWith(c, ccerr, b::Errorf("quic: accept queue full"));
    }
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(c->conn, &ccerr);
    std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    b::Error why = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                       ? appError(ccerr.error_code, std::move(reason), true)
                       : b::Errorf("quic: closed by the peer with transport error %#x%s", ccerr.error_code,
                                   reason.empty() ? std::string() : ": " + reason);
    ended(c, std::move(why));
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    ended(c, libError("connection dropped", rv));
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (rv == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(c->conn), nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  closeWith(c, ccerr, libError("read", rv));
}

void Shard::timers(uint64_t ts) {
  const auto now = fromTs(ts);
  std::vector<QConnPtr> all(conns.begin(), conns.end());
  for (const auto& c : all) {
    if (c->state == QConn::State::Closing) {
      if (now >= c->closingUntil) {
        c->state = QConn::State::Closed;
        forget(c);
      }
      continue;
    }
    if (c->closeWhenFlushed) {
      bool flushed = true;
      for (const auto& [id, s] : c->streams)
        if (!s->flushed() && !s->sendErr) flushed = false;
      if (flushed || now >= c->lingerUntil) {
        closeLocal(c, 0, "");
        continue;
      }
    }
    if (ngtcp2_conn_get_expiry(c->conn) > ts) continue;
    const int rv = ngtcp2_conn_handle_expiry(c->conn, ts);
    if (rv == 0) continue;
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      ended(c, b::Errorf(rv == NGTCP2_ERR_IDLE_CLOSE ? "timeout: no recent network activity"
                                                     : "timeout: handshake did not complete in time"));
      continue;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    closeWith(c, ccerr, libError("timer", rv));
  }
}

int64_t Shard::nextTimeout(uint64_t ts) {
  uint64_t next = UINT64_MAX;
  const auto now = fromTs(ts);
  auto nsUntil = [&](b::SteadyTime t) {
    return t <= now ? 0 : static_cast<uint64_t>(std::chrono::nanoseconds(t - now).count());
  };
  for (const auto& c : conns) {
    if (c->state == QConn::State::Closing) {
      next = std::min(next, ts + nsUntil(c->closingUntil));
      continue;
    }
    if (c->closeWhenFlushed) next = std::min(next, ts + std::min<uint64_t>(nsUntil(c->lingerUntil), 50'000'000));
    next = std::min(next, ngtcp2_conn_get_expiry(c->conn));
  }
  if (next == UINT64_MAX) return -1;
  return next <= ts ? 0 : static_cast<int64_t>(next - ts);
}

void Shard::writeConn(const QConnPtr& c, uint64_t ts) {
  if (c->state != QConn::State::Handshaking && c->state != QConn::State::Open) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const size_t maxPkt = ngtcp2_conn_get_max_tx_udp_payload_size(c->conn);
  const size_t quantum = ngtcp2_conn_get_send_quantum(c->conn);
  const size_t maxPkts = std::clamp<size_t>(quantum / std::max<size_t>(maxPkt, 1), 1, 64);

  std::vector<Stream*> ready;
  for (auto& [id, s] : c->streams) {
    s->blocked = false;
    if (s->pending()) ready.push_back(s.get());
  }
  size_t pkts = 0;
  size_t next = 0;
  for (;;) {
    Stream* s = nullptr;
    while (next < ready.size() && (ready[next]->blocked || !ready[next]->pending())) ++next;
    if (next < ready.size()) s = ready[next];

    ngtcp2_vec vec[16];
    size_t nvec = 0;
    uint64_t pendingLen = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      uint64_t off = s->base;
      for (auto& ch : s->sq) {
        const uint64_t end = off + ch.size();
        if (end > s->sent && nvec < 16) {
          const size_t skip = s->sent > off ? static_cast<size_t>(s->sent - off) : 0;
          vec[nvec].base = ch.data() + skip;
          vec[nvec].len = ch.size() - skip;
          pendingLen += vec[nvec].len;
          ++nvec;
        }
        off = end;
      }
      if (s->fin && s->sent + pendingLen == s->written) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    const ngtcp2_ssize nwrite =
        ngtcp2_conn_writev_stream(c->conn, &ps.path, &pi, txbuf.data(), maxPkt, &ndatalen, flags,
                                  s ? s->id : -1, nvec ? vec : nullptr, nvec, ts);
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR) {
        if (s) s->blocked = true;
        continue;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        if (s && ndatalen >= 0) {
          s->sent += static_cast<uint64_t>(ndatalen);
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && uint64_t(ndatalen) == pendingLen) s->finSent = true;
        }
        continue;
      }
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(nwrite), nullptr, 0);
      closeWith(c, ccerr, libError("write", static_cast<int>(nwrite)));
      return;
    }
    if (s && ndatalen >= 0) {
      s->sent += static_cast<uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && uint64_t(ndatalen) == pendingLen) s->finSent = true;
    }
    if (nwrite == 0) break;
    queuePkt(txbuf.data(), static_cast<size_t>(nwrite), c->remote);
    if (++pkts >= maxPkts) break;
  }
  ngtcp2_conn_update_pkt_tx_time(c->conn, ts);
}

}  // namespace detail
}  // namespace quorl::qtransport
