/*
 * Wraps OpenSSL for signing and checking operations with Ed25519, and for opening data keys with
 * AES-256-GCM. An operation is first turned into one fixed text by OpPayload, and those bytes are
 * what gets signed and later checked. Checking has two routes with the same answer: VerifyOp sets
 * everything up per call, while PublicKey parses once and lets each thread keep prepared contexts,
 * found by a process-wide key id. The only mutable state is that id counter and the per-thread
 * contexts, so no locks are taken here.
 */
#include "engine/keys/keys.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <memory>

#include "engine/base/ssl.h"

namespace quorl::keys {

namespace b = quorl::base;

const b::Error ErrOpen = b::Error::New("cipher: message authentication failed");

namespace {

// These labels go into signed texts and key hashes, so a changed label would no longer match
// existing signatures, wrapped keys or ids. A change of length stops the build; one of equal
// length does not.
static_assert(kOpLabel.size() == 9 && kKekLabel.size() == 10 && kKeyIDLabel.size() == 9);

// Deleters let the many early returns below release their OpenSSL contexts.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using PkeyPtr = b::PkeyPtr;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Checks the length first so that a wrong seed gives a message with both sizes rather than a
// general OpenSSL error.
b::Result<PkeyPtr> privateKey(std::span<const uint8_t> seed) {
  if (seed.size() != kSeedSize)
    return b::Failf("ed25519 private key must be %d bytes, got %d", int64_t(kSeedSize), int64_t(seed.size()));
  PkeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!k) return b::Fail(b::SSLError("ed25519 private key"));
  return k;
}

}  // namespace

std::string Fingerprint(std::span<const uint8_t> pub) { return b::Sha256Hex(pub); }

b::Result<Keypair> KeypairFromSeed(std::span<const uint8_t> seed) {
  auto k = privateKey(seed);
  if (!k) return b::Fail(k.error());
  Keypair kp;
  kp.pub.resize(kPublicKeySize);
  // Goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // check after the call.
  size_t n = kp.pub.size();
  if (EVP_PKEY_get_raw_public_key(k->get(), kp.pub.data(), &n) != 1 || n != kPublicKeySize)
    return b::Fail(b::SSLError("ed25519 public key"));
  // Keeps the seed, not an expanded key, so priv can be handed straight to SignOp.
  kp.priv.assign(seed.begin(), seed.end());
  return kp;
}

std::string OpPayload(std::string_view nodeID, int64_t seq, int64_t ts, std::string_view opType,
                      std::string_view bodyJSON) {
  std::string out;
  // The 48 covers two 64-bit numbers of up to 20 characters each and four line feeds, 44 in all,
  // so the appends need no second allocation.
  out.reserve(kOpLabel.size() + nodeID.size() + opType.size() + bodyJSON.size() + 48);
  out.append(kOpLabel);
  out.append(nodeID);
  out += '\n';
  out += std::to_string(seq);
  out += '\n';
  out += std::to_string(ts);
  out += '\n';
  out.append(opType);
  out += '\n';
  // The body comes last with no line feed after it. Node n1, seq 5, ts 9, type put and body {}
  // give "quorl-op\nn1\n5\n9\nput\n{}". Any change to order or separators breaks every signature
  // made before.
  out.append(bodyJSON);
  return out;
}

b::Result<b::Bytes> SignOp(std::span<const uint8_t> privSeed, std::span<const uint8_t> payload) {
  auto k = privateKey(privSeed);
  if (!k) return b::Fail(k.error());
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing; it also needs the whole message in a
  // single call, so there is no update step.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k->get()) != 1)
    return b::Fail(b::SSLError("ed25519 sign"));
  b::Bytes sig(kSignatureSize);
  size_t n = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &n, payload.data(), payload.size()) != 1 || n != kSignatureSize)
    return b::Fail(b::SSLError("ed25519 sign"));
  return sig;
}

bool VerifyOp(std::span<const uint8_t> pub, std::span<const uint8_t> payload, std::span<const uint8_t> sig) {
  if (pub.size() != kPublicKeySize || sig.size() != kSignatureSize) return false;
  PkeyPtr k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // The chain stops at the first failure, so a null key or context is not used. Comparing with 1
  // matters since OpenSSL may also report errors as negative values.
  bool ok = k && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), payload.data(), payload.size()) == 1;
  // OpenSSL queues errors per thread; left there, this one could be taken for the cause of a
  // later, unrelated failure.
  if (!ok) ERR_clear_error();
  return ok;
}

// ------------------------------------------------------- parsed keys

struct PublicKey::Impl {
  PkeyPtr key;
  uint64_t id = 0;  // never reused, so a thread's prepared check cannot outlive its key's identity
};

namespace {

// Starts at 1 because an id of 0 marks an empty slot.
std::atomic<uint64_t> nextKeyID{1};

// The checks this thread has prepared, one per recent key. A prepared
// context holds its own reference to the key, so a slot stays sound after
// the PublicKey is gone; its id is never handed out again.
struct PreparedChecks {
  static constexpr size_t kSlots = 8;
  struct Slot {
    uint64_t id = 0;
    MdCtxPtr ready;  // initialised for verification with the key
  };
  std::array<Slot, kSlots> slots;
  size_t next = 0;  // the slot the next new key takes
  MdCtxPtr work;    // each check runs on a copy, so `ready` stays reusable

  // Returns this thread's context for the key, or null when setup fails. New keys take the slots
  // in rotation regardless of use, so with eight slots the ninth new key replaces the first. The
  // pointer belongs to the slot and holds until that slot is replaced.
  EVP_MD_CTX* forKey(const PublicKey::Impl& k) {
    for (auto& s : slots)
      if (s.id == k.id) return s.ready.get();
    Slot& s = slots[next];
    next = (next + 1) % kSlots;
    // Cleared before setup and set again only after it succeeds, so a failed slot cannot be found
    // under its old id.
    s.id = 0;
    s.ready.reset(EVP_MD_CTX_new());
    if (!s.ready || EVP_DigestVerifyInit(s.ready.get(), nullptr, nullptr, nullptr, k.key.get()) != 1) {
      s.ready.reset();
      return nullptr;
    }
    s.id = k.id;
    return s.ready.get();
  }
};

}  // namespace

PublicKey::PublicKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the full Impl, which the header only
// declares.
PublicKey::~PublicKey() = default;

std::shared_ptr<const PublicKey> PublicKey::Parse(std::span<const uint8_t> pub) {
  if (pub.size() != kPublicKeySize) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  if (!impl->key) {
    ERR_clear_error();
    return nullptr;
  }
  // Relaxed order is enough: the ids need only be distinct and order no other memory.
  impl->id = nextKeyID.fetch_add(1, std::memory_order_relaxed);
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<const PublicKey>(new PublicKey(std::move(impl)));
}

bool PublicKey::Verify(std::span<const uint8_t> payload, std::span<const uint8_t> sig) const {
  if (sig.size() != kSignatureSize) return false;
  // One cache per thread lets concurrent calls on a shared key run without touching each other's
  // contexts.
  thread_local PreparedChecks checks;
  EVP_MD_CTX* ready = checks.forKey(*impl_);
  if (ready && !checks.work) checks.work.reset(EVP_MD_CTX_new());
  // Verifying uses up the state of a context, so the prepared one is copied and only the copy is
  // spent.
  bool ok = ready && checks.work && EVP_MD_CTX_copy_ex(checks.work.get(), ready) == 1 &&
            EVP_DigestVerify(checks.work.get(), sig.data(), sig.size(), payload.data(), payload.size()) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

b::Result<std::string> UnwrapKey(std::string_view masterKey, std::string_view wrappedB64, std::string_view aad) {
  auto raw = b::Base64Decode(wrappedB64);
  if (!raw) return b::Fail(raw.error());
  constexpr size_t kNonce = 12, kTag = 16;
  // 28 bytes is the least possible: nonce and tag around an empty ciphertext.
  if (raw->size() < kNonce + kTag) return b::Failf("wrapped blob too short");

  std::string kekInput(kKekLabel);
  kekInput.append(masterKey);
  b::Hash32 kek = b::Sha256(kekInput);

  const uint8_t* nonce = raw->data();
  const uint8_t* ct = raw->data() + kNonce;
  // A blob of 60 bytes splits into nonce 0 to 11, ciphertext 12 to 43 (32 bytes) and tag 44 to 59.
  const int ctLen = static_cast<int>(raw->size() - kNonce - kTag);
  const uint8_t* tag = raw->data() + raw->size() - kTag;

  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::string plain(static_cast<size_t>(ctLen), '\0');
  int n = 0, fin = 0;
  // Order matters: the cipher first, then the nonce length, and only then the key and nonce, which
  // are read according to both.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonce), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, kek.data(), nonce) != 1)
    return b::Fail(b::SSLError("aes-256-gcm"));
  // A null output pointer marks the input as additional data, which is authenticated but not
  // decrypted and must go in before the ciphertext.
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(aad.data()),
                                        static_cast<int>(aad.size())) != 1)
    return b::Fail(b::SSLError("aes-256-gcm"));
  if (ctLen > 0 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()), &n, ct, ctLen) != 1)
    return b::Fail(b::SSLError("aes-256-gcm"));
  // The expected tag has to be in place before the final call, which compares it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTag), const_cast<uint8_t*>(tag)) != 1)
    return b::Fail(b::SSLError("aes-256-gcm"));
  // Fails when the key, additional data, ciphertext or tag does not match. The decrypted bytes are
  // unverified until this succeeds, so plain must not be returned or used earlier.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()) + n, &fin) != 1) {
    ERR_clear_error();
    return b::Fail(ErrOpen);
  }
  return plain;
}

// Keeps 8 bytes of the digest as 16 hex characters. Its own label keeps this hash apart from the
// key-encryption key, which UnwrapKey derives from the same master key text.
std::string KeyID(std::string_view masterKey) {
  std::string in(kKeyIDLabel);
  in.append(masterKey);
  return b::Sha256Hex(in).substr(0, 16);
}

}  // namespace quorl::keys
