#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <climits>
#include <utility>

#include "engine/base/ssl.h"
#include "engine/mse/mse.h"

namespace quorl::mse {

namespace b = quorl::base;

struct RC4::State {
  // OpenSSL's cipher when the legacy provider loaded, else our own state.
  EVP_CIPHER_CTX* ctx = nullptr;
  std::array<uint8_t, 256> box{};
  uint8_t i = 0, j = 0;

  ~State() { EVP_CIPHER_CTX_free(ctx); }
};

namespace {

// The RC4 cipher of the legacy provider, loaded once into a library context
// of our own so the process-wide default context stays as it is. Null when
// the provider module cannot be loaded here. Never freed: it lives as long
// as the process.
const EVP_CIPHER* legacyRC4() {
  static const EVP_CIPHER* cipher = [] () -> const EVP_CIPHER* {
    OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
    if (!lib) return nullptr;
    if (!OSSL_PROVIDER_load(lib, "legacy") || !OSSL_PROVIDER_load(lib, "default")) {
      ERR_clear_error();
      return nullptr;
    }
    EVP_CIPHER* c = EVP_CIPHER_fetch(lib, "RC4", nullptr);
    ERR_clear_error();
    return c;
  }();
  return cipher;
}

void ownKey(RC4::State& s, std::span<const uint8_t> key) {
  for (int k = 0; k < 256; ++k) s.box[k] = uint8_t(k);
  uint8_t j = 0;
  for (int k = 0; k < 256; ++k) {
    j = uint8_t(j + s.box[k] + key[k % key.size()]);
    std::swap(s.box[k], s.box[j]);
  }
  s.i = s.j = 0;
}

void ownApply(RC4::State& s, std::span<uint8_t> buf) {
  uint8_t i = s.i, j = s.j;
  for (uint8_t& x : buf) {
    i = uint8_t(i + 1);
    j = uint8_t(j + s.box[i]);
    std::swap(s.box[i], s.box[j]);
    x ^= s.box[uint8_t(s.box[i] + s.box[j])];
  }
  s.i = i;
  s.j = j;
}

b::Status discard(RC4& r) {
  std::array<uint8_t, kDiscardRC4> junk{};
  return r.Apply(junk);
}

}  // namespace

RC4::RC4(std::unique_ptr<State> s) : s_(std::move(s)) {}
RC4::RC4(RC4&&) noexcept = default;
RC4& RC4::operator=(RC4&&) noexcept = default;
RC4::~RC4() = default;

b::Status RC4::Apply(std::span<uint8_t> buf) {
  if (!s_->ctx) {
    ownApply(*s_, buf);
    return {};
  }
  // EVP lengths are ints; a stream cipher may work in place.
  while (!buf.empty()) {
    int n = int(std::min<size_t>(buf.size(), INT_MAX / 2));
    int outl = 0;
    if (EVP_EncryptUpdate(s_->ctx, buf.data(), &outl, buf.data(), n) != 1 || outl != n)
      return b::Fail(b::SSLError("rc4"));
    buf = buf.subspan(size_t(n));
  }
  return {};
}

b::Result<RC4> NewRC4(std::span<const uint8_t> key) {
  if (key.empty() || key.size() > 256) return b::Failf("rc4 key of %d bytes", int64_t(key.size()));
  const EVP_CIPHER* cipher = legacyRC4();
  if (!cipher) return NewOwnRC4ForTest(key);
  auto s = std::make_unique<RC4::State>();
  s->ctx = EVP_CIPHER_CTX_new();
  if (!s->ctx) return b::Fail(b::SSLError("rc4"));
  // The key length must be set between an init without key and one with it:
  // the cipher's default is 16 bytes.
  if (EVP_EncryptInit_ex2(s->ctx, cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_key_length(s->ctx, int(key.size())) != 1 ||
      EVP_EncryptInit_ex2(s->ctx, nullptr, key.data(), nullptr, nullptr) != 1)
    return b::Fail(b::SSLError("rc4 key"));
  RC4 r(std::move(s));
  if (auto st = discard(r); !st) return b::Fail(st.error());
  return r;
}

b::Result<RC4> NewOwnRC4ForTest(std::span<const uint8_t> key) {
  if (key.empty() || key.size() > 256) return b::Failf("rc4 key of %d bytes", int64_t(key.size()));
  auto s = std::make_unique<RC4::State>();
  ownKey(*s, key);
  RC4 r(std::move(s));
  if (auto st = discard(r); !st) return b::Fail(st.error());
  return r;
}

}  // namespace quorl::mse
