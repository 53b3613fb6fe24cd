/*
 * Sets up an encrypted channel over a byte stream, then seals and opens its frames. Client and
 * Server swap ephemeral and identity keys, and each signs a hash of everything exchanged under its
 * own role label. Both check the peer's signature before they derive two direction keys from the
 * X25519 secret and build a Conn. The two sides pass those keys and the nonce prefixes to Conn in
 * mirrored order, so what one seals the other can open. After that the sides share nothing but a
 * frame counter per direction, which is not sent, so frames must be opened in the order they were
 * sealed.
 */
#include "engine/secure/secure.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <climits>
#include <cstring>

#include "engine/base/ssl.h"
#include "engine/keys/keys.h"

namespace quorl::secure {

namespace b = quorl::base;

// The handshake returns these objects themselves, not copies of their text, so callers and tests
// can match them with b::Is.
const b::Error ErrBadMagic = b::Error::New("secure handshake: bad magic");
const b::Error ErrServerSignature = b::Error::New("secure handshake: server signature invalid");
const b::Error ErrServerIdentity = b::Error::New("secure handshake: server identity mismatch");
const b::Error ErrClientSignature = b::Error::New("secure handshake: client signature invalid");
const b::Error ErrZeroSecret = b::Error::New("secure handshake: key agreement: all-zero shared secret");

namespace {

// Server sizes its greeting buffer from this length less one: 7 magic bytes plus two 32-byte keys
// make 71.
static_assert(Magic.size() == 8);
static_assert(kServerRole.size() == 10 && kClientRole.size() == 10 &&
              kServerRole.substr(0, 9) == kClientRole.substr(0, 9));
static_assert(kClientToServerKey.size() == 12 && kServerToClientKey.size() == 12 &&
              kClientToServerKey.substr(0, 9) == kServerRole.substr(0, 9) &&
              kServerToClientKey.substr(0, 9) == kServerRole.substr(0, 9));
// nonceOf copies exactly 4 prefix bytes, and 4 + 8 counter bytes fill the 12-byte GCM nonce.
static_assert(kClientToServerDir.size() == 4 && kServerToClientDir.size() == 4);

// X25519 and Ed25519 public keys are both 32 bytes, so one constant cuts up the greeting and the
// reply alike.
constexpr size_t kPubSize = 32;
constexpr size_t kSigSize = 64;
constexpr size_t kNonceSize = 12;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = b::PkeyPtr;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Wipes a secret when it goes out of scope.
template <size_t N>
struct Secret {
  // Zeroed at the start, and wiped through OPENSSL_cleanse because a plain memset just before
  // destruction may be optimised away.
  std::array<uint8_t, N> b{};
  ~Secret() { OPENSSL_cleanse(b.data(), b.size()); }
};

// Most significant byte first, as Read decodes it: a length of 19 becomes 00 00 00 13.
void putU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// ------------------------------------------------------------- handshake

struct Ephemeral {
  // Owns the private half; it is freed when the handshake function returns, whether or not it
  // succeeded.
  PkeyPtr key;
  std::array<uint8_t, kPubSize> pub{};
};

// Makes a fresh key pair for one handshake and exports the public half as the raw 32 bytes that go
// on the wire.
b::Result<Ephemeral> newEphemeral() {
  Ephemeral e;
  e.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  // In and out: the room available going in, the bytes written coming back, hence the check
  // against kPubSize.
  size_t n = e.pub.size();
  if (!e.key || EVP_PKEY_get_raw_public_key(e.key.get(), e.pub.data(), &n) != 1 || n != kPubSize)
    return b::Fail(b::SSLError("secure handshake: ephemeral key"));
  return e;
}

// Both sides must pass the four keys in this order, client's before server's, whichever of them is
// their own. The parts are joined without separators, which is unambiguous because each has a
// fixed size: 8 + 4 * 32 = 136 bytes.
b::Hash32 transcriptHash(std::span<const uint8_t> clientEph, std::span<const uint8_t> clientID,
                         std::span<const uint8_t> serverEph, std::span<const uint8_t> serverID) {
  b::Bytes t;
  t.reserve(Magic.size() + 4 * kPubSize);
  t.insert(t.end(), Magic.begin(), Magic.end());
  for (auto part : {clientEph, clientID, serverEph, serverID}) t.insert(t.end(), part.begin(), part.end());
  return b::Sha256(t);
}

// The label comes first and has the same length for both roles, so a signature made as server
// cannot pass as one made as client over the same hash. The signed message is 10 + 32 = 42 bytes.
b::Bytes roleMessage(std::string_view role, const b::Hash32& th) {
  b::Bytes m(role.begin(), role.end());
  m.insert(m.end(), th.begin(), th.end());
  return m;
}

b::Result<b::Bytes> signRole(std::span<const uint8_t> seed, std::string_view role, const b::Hash32& th) {
  return keys::SignOp(seed, roleMessage(role, th));
}

// Rebuilds the message from this side's own transcript hash, so a signature over any other set of
// keys fails.
bool verifyRole(std::span<const uint8_t> pub, std::string_view role, const b::Hash32& th,
                std::span<const uint8_t> sig) {
  return keys::VerifyOp(pub, roleMessage(role, th), sig);
}

// Fills all of `out`, 32 bytes, from the shared secret. Different `info` labels give independent
// keys from the same secret and salt.
b::Status hkdf(std::span<const uint8_t> secret, const b::Hash32& salt, std::string_view info, Key& out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the algorithm, so this one can go at once; freeing null
  // is a no-op.
  EVP_KDF_free(kdf);
  if (!ctx) return b::Fail(b::SSLError("secure handshake: hkdf"));
  // These entries point at the caller's buffers, which must stay alive until the derive call
  // returns. The casts are there because OSSL_PARAM takes non-const pointers; the inputs are only
  // read.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return b::Fail(b::SSLError("secure handshake: hkdf"));
  return {};
}

// Named by direction, not by role, so both sides fill it identically and each then picks which key
// it sends with. Wiped on destruction, on error paths too.
struct SessionKeys {
  Key c2s{}, s2c{};
  ~SessionKeys() {
    OPENSSL_cleanse(c2s.data(), c2s.size());
    OPENSSL_cleanse(s2c.data(), s2c.size());
  }
};

// X25519 with the peer's ephemeral key, then one HKDF-SHA256 key per
// direction salted with the transcript hash.
b::Status sessionKeys(EVP_PKEY* own, std::span<const uint8_t> peerPub, const b::Hash32& th, SessionKeys& out) {
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPub.data(), peerPub.size()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  // Declared before the derivation so that every return below wipes it.
  Secret<32> shared;
  size_t n = shared.b.size();
  if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
    return b::Fail(b::SSLError("secure handshake: key agreement"));
  if (EVP_PKEY_derive(ctx.get(), shared.b.data(), &n) != 1 || n != shared.b.size()) {
    // OpenSSL itself refuses a low-order peer key, whose result is all
    // zeros; say so rather than pass on its internal reason.
    ERR_clear_error();
    return b::Fail(ErrZeroSecret);
  }
  // Second check for the all-zero result, which does not depend on the library refusing it.
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  static const std::array<uint8_t, 32> kZero{};
  if (CRYPTO_memcmp(shared.b.data(), kZero.data(), kZero.size()) == 0) return b::Fail(ErrZeroSecret);
  // If either derivation fails `out` may be half filled, so callers must drop it on error.
  if (auto st = hkdf(shared.b, th, kClientToServerKey, out.c2s); !st) return st;
  return hkdf(shared.b, th, kServerToClientKey, out.s2c);
}

// Checks lengths only, before anything is sent or read, so a misconfigured node fails with a clear
// message and leaves the stream untouched.
b::Status checkIdentity(std::span<const uint8_t> seed, std::span<const uint8_t> pub) {
  if (seed.size() != keys::kSeedSize)
    return b::Failf("secure handshake: private seed must be %d bytes, got %d", int64_t(keys::kSeedSize),
                    int64_t(seed.size()));
  if (pub.size() != keys::kPublicKeySize)
    return b::Failf("secure handshake: public key must be %d bytes, got %d", int64_t(keys::kPublicKeySize),
                    int64_t(pub.size()));
  return {};
}

}  // namespace

// ------------------------------------------------------------------ frames

struct Conn::Cipher {
  // Null until the Conn constructor fills it, and still null if allocation failed; Read and Write
  // test for that, and freeing null is harmless.
  EVP_CIPHER_CTX* ctx = nullptr;
  ~Cipher() { EVP_CIPHER_CTX_free(ctx); }  // also wipes the key schedule
};

Conn::Conn(stream::ConnPtr raw, const Key& send, const Key& recv, std::string_view sendDir,
           std::string_view recvDir)
    : raw_(std::move(raw)), send_(std::make_unique<Cipher>()), recv_(std::make_unique<Cipher>()) {
  // The copy is bounded by both sizes: a longer prefix is cut to 4 bytes, a shorter one keeps the
  // array's zeros behind it.
  std::memcpy(sendDir_.data(), sendDir.data(), std::min(sendDir.size(), sendDir_.size()));
  std::memcpy(recvDir_.data(), recvDir.data(), std::min(recvDir.size(), recvDir_.size()));
  send_->ctx = EVP_CIPHER_CTX_new();
  recv_->ctx = EVP_CIPHER_CTX_new();
  // Key set once; each frame only sets its nonce. A failure here (out of
  // memory) leaves a context that fails every frame rather than one that
  // runs without a key.
  if (send_->ctx) EVP_EncryptInit_ex(send_->ctx, EVP_aes_256_gcm(), nullptr, send.data(), nullptr);
  if (recv_->ctx) EVP_DecryptInit_ex(recv_->ctx, EVP_aes_256_gcm(), nullptr, recv.data(), nullptr);
}

// Defined here because destroying the unique_ptr members needs the complete Cipher type, which the
// header only declares.
Conn::~Conn() = default;

namespace {

// Builds the 12-byte nonce from the direction prefix and the frame counter, big-endian. Counter
// 258 with prefix "s2c:" gives those 4 bytes, then six zeros, 1 and 2. Both ends compute it for
// themselves, so it must come out the same on each.
std::array<uint8_t, kNonceSize> nonceOf(const std::array<uint8_t, 4>& dir, uint64_t n) {
  std::array<uint8_t, kNonceSize> nonce{};
  std::memcpy(nonce.data(), dir.data(), 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return nonce;
}

// Reads exactly n bytes, growing the buffer as the bytes arrive, so a peer
// that only announces a large frame does not get it allocated up front. A
// frame whose length the budget has granted gets its room reserved at once:
// untouched pages cost nothing, and the growth copies nothing.
b::Status readBody(stream::Conn& c, size_t n, b::Bytes& buf, bool granted) {
  constexpr size_t kFirstStep = 1 << 20;
  buf.clear();
  if (granted) buf.reserve(n);
  size_t got = 0;
  while (got < n) {
    // Each step at most doubles what has arrived, starting at 1 MiB. A 5 MiB body without a grant
    // is read in steps of 1, 1, 2 and 1 MiB.
    size_t step = std::min(n - got, std::max(got, kFirstStep));
    buf.resize(got + step);
    if (auto st = stream::ReadFull(c, std::span(buf).subspan(got, step)); !st) return st;
    got += step;
  }
  return {};
}

}  // namespace

// Seals and sends `p` frame by frame, reusing one buffer. With 100000 bytes the first frame
// carries 65520 and the second 34480. A failure returns the error alone, although earlier frames
// may already have gone out.
b::Result<size_t> Conn::Write(std::span<const uint8_t> p) {
  // A large write goes out as frames of kWriteFrame: the sealed copy held
  // while a slow reader takes it is one frame, not the whole write, and no
  // frame draws on the reader's budget.
  b::Bytes frame(4 + std::min(p.size(), kWriteFrame) + kTagSize);
  size_t done = 0;
  // The test comes last so that an empty write still sends one frame, made of the length and the
  // tag.
  do {
    const auto part = p.subspan(done, std::min(p.size() - done, kWriteFrame));
    auto nonce = nonceOf(sendDir_, sendN_);
    ++sendN_;  // advanced even when the write fails: a nonce is never reused
    const size_t n = 4 + part.size() + kTagSize;
    // The length counts ciphertext and tag but not its own 4 bytes: 3 bytes of plaintext announce
    // 19 and take 23 on the wire.
    putU32(frame.data(), static_cast<uint32_t>(part.size() + kTagSize));
    uint8_t* ct = frame.data() + 4;
    int len = 0;
    EVP_CIPHER_CTX* ctx = send_->ctx;
    // Null cipher and key keep those set in the constructor and change only the nonce. GCM output
    // is as long as its input, so the tag goes at ct + part.size(), and it can be fetched only
    // after the final call.
    if (!ctx || EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        (!part.empty() && EVP_EncryptUpdate(ctx, ct, &len, part.data(), static_cast<int>(part.size())) != 1) ||
        EVP_EncryptFinal_ex(ctx, ct + part.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, ct + part.size()) != 1)
      return b::Fail(b::SSLError("secure: seal"));
    // Length, ciphertext and tag leave in one call. Only the first n bytes are sent, as the last
    // frame may be shorter than the buffer.
    if (auto st = stream::WriteAll(*raw_, std::span(frame).first(n)); !st) return b::Fail(st.error());
    done += part.size();
  } while (done < p.size());
  return p.size();
}

// Hands out what is left of the current frame, or reads and opens frames until one has plaintext.
// Frames with none are passed over by the loop, and each still advances the counter.
b::Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  while (ptOff_ >= pt_.size()) {
    uint8_t hdr[4];
    if (auto st = stream::ReadFull(*raw_, hdr); !st) return b::Fail(st.error());
    uint32_t n = uint32_t(hdr[0]) << 24 | uint32_t(hdr[1]) << 16 | uint32_t(hdr[2]) << 8 | hdr[3];
    // Checked before anything is allocated or read. The lower bound also keeps n - kTagSize below
    // from wrapping around.
    if (n < kTagSize || n > maxPlain_ + kTagSize) return b::Failf("secure: bad frame length %d", n);
    // Frames up to budget_.Free bytes, and all frames when no budget is set, draw nothing. A
    // larger one must get its full length before its body is read, waiting no longer than
    // budget_.Wait.
    const bool budgeted = budget_.Of && n > budget_.Free;
    if (budgeted && !held_.Take(budget_.Of, n, stream::After(budget_.Wait)))
      return b::Failf("secure: frame of %d bytes is over the frame budget", n);
    // Small frames reuse the last one's buffer: a run of them (a large
    // message in small frames) allocates once, not once a frame.
    b::Bytes& sealed = pt_;
    // Resets the offset before the buffer is refilled; on failure the buffer is cleared too, so a
    // later call finds no leftover bytes to hand out.
    ptOff_ = 0;
    if (auto st = readBody(*raw_, n, sealed, budgeted); !st) {
      sealed.clear();
      // The length was already announced, so an end of stream here means a cut-off frame and must
      // not look like a normal end.
      if (b::Is(st.error(), stream::ErrEOF)) return b::Fail(stream::ErrUnexpectedEOF);
      return b::Fail(st.error());
    }
    auto nonce = nonceOf(recvDir_, recvN_);
    // The tag is the last 16 bytes: a frame of 19 holds 3 bytes of ciphertext.
    size_t ctLen = n - kTagSize;
    // Opened in place: the plaintext replaces the ciphertext in `sealed`.
    int len = 0;
    EVP_CIPHER_CTX* ctx = recv_->ctx;
    // The tag is set before the final call, which is where it is compared. Until then the
    // decrypted bytes in the buffer are unverified.
    bool ok = ctx && EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
              (ctLen == 0 || EVP_DecryptUpdate(ctx, sealed.data(), &len, sealed.data(), static_cast<int>(ctLen)) == 1) &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, sealed.data() + ctLen) == 1 &&
              EVP_DecryptFinal_ex(ctx, sealed.data() + ctLen, &len) == 1;
    if (!ok) {
      // Unauthenticated bytes are never handed on.
      ERR_clear_error();
      OPENSSL_cleanse(sealed.data(), sealed.size());
      sealed.clear();
      return b::Failf("secure: frame auth failed: %w", keys::ErrOpen);
    }
    // Advances only for a frame that opened, keeping step with the sender's count of sealed
    // frames.
    ++recvN_;
    sealed.resize(ctLen);
  }
  // At most one frame's remainder, so a large `buf` may be filled only in part; a smaller one
  // leaves the rest for the next call.
  size_t n = std::min(buf.size(), pt_.size() - ptOff_);
  std::memcpy(buf.data(), pt_.data() + ptOff_, n);
  ptOff_ += n;
  if (ptOff_ == pt_.size() && held_.Held() > 0) {
    // A large frame read out: its buffer goes before its bytes go back.
    pt_ = b::Bytes();
    ptOff_ = 0;
    held_.Release();
  }
  return n;
}

// --------------------------------------------------------------- handshakes

b::Result<Session> Client(stream::ConnPtr raw, std::span<const uint8_t> seed, std::span<const uint8_t> pub,
                          std::string_view expectNodeID) {
  if (auto st = checkIdentity(seed, pub); !st) return b::Fail(st.error());
  auto eph = newEphemeral();
  if (!eph) return b::Fail(eph.error());

  // Magic, ephemeral key and identity key, 72 bytes in one write.
  b::Bytes hello(Magic.begin(), Magic.end());
  hello.insert(hello.end(), eph->pub.begin(), eph->pub.end());
  hello.insert(hello.end(), pub.begin(), pub.end());
  if (auto st = stream::WriteAll(*raw, hello); !st) return b::Fail(st.error());

  std::array<uint8_t, 2 * kPubSize + kSigSize> reply{};
  if (auto st = stream::ReadFull(*raw, reply); !st) return b::Fail(st.error());
  // These spans view `reply`, which must outlive their use down to the key derivation.
  auto serverEph = std::span<const uint8_t>(reply).subspan(0, kPubSize);
  auto serverID = std::span<const uint8_t>(reply).subspan(kPubSize, kPubSize);
  auto serverSig = std::span<const uint8_t>(reply).subspan(2 * kPubSize, kSigSize);

  b::Hash32 th = transcriptHash(eph->pub, pub, serverEph, serverID);
  // The signature comes first: until it verifies, the identity key is only a claim, and the node
  // id computed from it proves nothing.
  if (!verifyRole(serverID, kServerRole, th, serverSig)) return b::Fail(ErrServerSignature);
  std::string nodeID = keys::Fingerprint(serverID);
  if (!expectNodeID.empty() && expectNodeID != nodeID) return b::Fail(ErrServerIdentity);

  // Signed only after the server's identity is accepted, so a mismatched server never receives
  // this proof.
  auto sig = signRole(seed, kClientRole, th);
  if (!sig) return b::Fail(sig.error());
  if (auto st = stream::WriteAll(*raw, *sig); !st) return b::Fail(st.error());

  SessionKeys k;
  if (auto st = sessionKeys(eph->key.get(), serverEph, th, k); !st) return b::Fail(st.error());
  // The contexts are keyed inside the constructor, so `k` can be wiped on return. The client sends
  // with c2s and receives with s2c.
  auto conn = std::make_shared<Conn>(std::move(raw), k.c2s, k.s2c, kClientToServerDir, kServerToClientDir);
  return Session{std::move(conn), std::move(nodeID)};
}

b::Result<Session> Server(stream::ConnPtr raw, std::span<const uint8_t> seed, std::span<const uint8_t> pub) {
  if (auto st = checkIdentity(seed, pub); !st) return b::Fail(st.error());
  // The caller has already consumed the first magic byte, so 71 bytes remain and the comparison
  // starts at the second.
  std::array<uint8_t, Magic.size() - 1 + 2 * kPubSize> hello{};
  if (auto st = stream::ReadFull(*raw, hello); !st) return b::Fail(st.error());
  if (std::memcmp(hello.data(), Magic.data() + 1, Magic.size() - 1) != 0) return b::Fail(ErrBadMagic);
  auto clientEph = std::span<const uint8_t>(hello).subspan(Magic.size() - 1, kPubSize);
  auto clientID = std::span<const uint8_t>(hello).subspan(Magic.size() - 1 + kPubSize, kPubSize);

  auto eph = newEphemeral();
  if (!eph) return b::Fail(eph.error());
  // The hash covers the full 8-byte Magic, including the byte read elsewhere, so it equals the
  // client's.
  b::Hash32 th = transcriptHash(clientEph, clientID, eph->pub, pub);
  auto sig = signRole(seed, kServerRole, th);
  if (!sig) return b::Fail(sig.error());
  b::Bytes reply(eph->pub.begin(), eph->pub.end());
  reply.insert(reply.end(), pub.begin(), pub.end());
  reply.insert(reply.end(), sig->begin(), sig->end());
  if (auto st = stream::WriteAll(*raw, reply); !st) return b::Fail(st.error());

  std::array<uint8_t, kSigSize> clientSig{};
  if (auto st = stream::ReadFull(*raw, clientSig); !st) return b::Fail(st.error());
  // Proves the client holds the key it named. No session key is derived before this passes.
  if (!verifyRole(clientID, kClientRole, th, clientSig)) return b::Fail(ErrClientSignature);

  SessionKeys k;
  if (auto st = sessionKeys(eph->key.get(), clientEph, th, k); !st) return b::Fail(st.error());
  // The mirror of the client's call: keys and prefixes change places together, as a frame opens
  // only if both match the sender's.
  auto conn = std::make_shared<Conn>(std::move(raw), k.s2c, k.c2s, kServerToClientDir, kClientToServerDir);
  return Session{std::move(conn), keys::Fingerprint(clientID)};
}

}  // namespace quorl::secure
