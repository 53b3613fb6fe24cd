// Keys, the header record and the sealed form.
#include <argon2.h>
#include <sodium.h>
#include <sys/random.h>
#include <utf8proc.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/json/json.h"
#include "internal/vault/internal.h"
#include "internal/vault/vault.h"

namespace brindlock::vault {

namespace b = quorl::base;
namespace json = quorl::json;

const b::Error ErrWrongPassword = b::Error::New("that master password does not open this vault");
const b::Error ErrNoVault = b::Error::New("there is no vault on this device yet");
const b::Error ErrLocked = b::Error::New("the vault is locked");
const b::Error ErrNoTitle = b::Error::New("give the entry a title");
const b::Error ErrKeyUnchecked = b::Error::New(
    "nothing sealed with this vault's key has reached this device yet to check the saved key against; "
    "unlock with the master password");
const b::Error ErrOpen = b::Error::New("chacha20poly1305: message authentication failed");

namespace {

// Fixed labels of the vault format, the same on every device of a vault.
constexpr std::string_view kHeaderLabel = "brindlock vault key wrap v1";  // 27 bytes
constexpr std::string_view kEntryLabel = "brindlock record/1";            // 18 bytes
static_assert(kHeaderLabel.size() == 27 && kEntryLabel.size() == 18);

const b::Error errTooShort = b::Error::New("sealed data is too short");
const b::Error errParams =
    b::Error::New("the vault header's key derivation parameters are not ones this app would have written");

void ensureSodium() {
  static const int rc = sodium_init();
  if (rc < 0) {
    std::fputs("sodium_init failed\n", stderr);
    std::abort();
  }
}

}  // namespace

// ------------------------------------------------------------- secrets

void Wipe(std::span<uint8_t> buf) {
  if (!buf.empty()) sodium_memzero(buf.data(), buf.size());
}

void Wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}

Secret& Secret::operator=(const Secret& o) {
  if (this != &o) {
    Clear();
    b_ = o.b_;
  }
  return *this;
}

Secret& Secret::operator=(Secret&& o) noexcept {
  if (this != &o) {
    Clear();
    b_ = std::move(o.b_);
    o.b_.clear();
  }
  return *this;
}

void Secret::Clear() {
  Wipe(std::span<uint8_t>(b_));
  b_.clear();
}

namespace internal {

void mustRand(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "no randomness: %s\n", std::strerror(errno));
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t used = utf8proc_iterate(p, left, &cp);
    if (used <= 0) used = 1;  // an invalid byte counts as one character
    p += used;
    left -= used;
    ++n;
  }
  return n;
}

}  // namespace internal

// ---------------------------------------------------- key derivation

KDF DefaultKDF() {
  KDF k;
  k.Name = "argon2id";
  k.Salt.resize(16);
  internal::mustRand(k.Salt);
  k.Time = 3;
  k.MemoryKiB = 64 * 1024;
  k.Threads = 4;
  return k;
}

b::Result<Secret> KDF::Derive(std::string_view password) const {
  if (Name != "argon2id") return b::Failf("unknown key derivation %q", Name);
  if (Salt.size() < kMinSaltSize || Time < 1 || MemoryKiB < kMinMemoryKiB || Threads < 1 || Time > kMaxTime ||
      MemoryKiB > kMaxMemoryKiB || Threads > kMaxThreads)
    return b::Fail(errParams);
  Secret out(kKeySize);
  int rc = argon2id_hash_raw(Time, MemoryKiB, Threads, password.data(), password.size(), Salt.data(),
                             Salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) return b::Failf("argon2id: %s", std::string_view(argon2_error_message(rc)));
  return out;
}

// -------------------------------------------------------- sealed form

std::span<const uint8_t> HeaderAAD() { return b::AsBytes(kHeaderLabel); }

void internal::entryAADInto(std::string_view recordName, b::Bytes& aad) {
  aad.resize(kEntryLabel.size() + recordName.size());
  std::memcpy(aad.data(), kEntryLabel.data(), kEntryLabel.size());
  if (!recordName.empty()) std::memcpy(aad.data() + kEntryLabel.size(), recordName.data(), recordName.size());
}

b::Bytes EntryAAD(std::string_view recordName) {
  b::Bytes aad;
  internal::entryAADInto(recordName, aad);
  return aad;
}

b::Result<b::Bytes> Seal(std::span<const uint8_t> key, std::span<const uint8_t> aad,
                         std::span<const uint8_t> plaintext) {
  ensureSodium();
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES)
    return b::Failf("chacha20poly1305: bad key length %d", int64_t(key.size()));
  b::Bytes out(kNonceSize + plaintext.size() + kTagSize);
  internal::mustRand(std::span<uint8_t>(out.data(), kNonceSize));
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonceSize, &n, plaintext.data(), plaintext.size(),
                                             aad.data(), aad.size(), nullptr, out.data(), key.data());
  out.resize(kNonceSize + n);
  return out;
}

b::Result<size_t> internal::openInto(std::span<const uint8_t> key, std::span<const uint8_t> aad,
                                     std::span<const uint8_t> sealed, std::span<uint8_t> out) {
  ensureSodium();
  if (sealed.size() < kNonceSize + kTagSize) return b::Fail(errTooShort);
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES)
    return b::Failf("chacha20poly1305: bad key length %d", int64_t(key.size()));
  if (out.size() < sealed.size() - kNonceSize - kTagSize) std::abort();  // the caller's buffer is too small
  unsigned long long n = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, sealed.data() + kNonceSize,
                                                 sealed.size() - kNonceSize, aad.data(), aad.size(), sealed.data(),
                                                 key.data()) != 0)
    return b::Fail(ErrOpen);
  return size_t(n);
}

b::Result<Secret> Open(std::span<const uint8_t> key, std::span<const uint8_t> aad, std::span<const uint8_t> sealed) {
  Secret out(sealed.size() < kNonceSize + kTagSize ? 0 : sealed.size() - kNonceSize - kTagSize);
  auto n = internal::openInto(key, aad, sealed, out.span());
  if (!n) return b::Fail(n.error());
  return out;
}

// ------------------------------------------------------------- header

b::Status CheckMasterPassword(std::string_view password) {
  if (internal::runeCount(password) < kMinPasswordRunes)
    return b::Failf("use at least 10 characters for the master password; a few plain words is easiest");
  return b::Ok();
}

// ------------------------------------------------------ removal proofs

namespace {

constexpr std::string_view kRemovalLabel = "brindlock removal-proof key v1";

// The Ed25519 key pair of a vault key's removal proofs: the public half
// into `pub`, the secret one (64 bytes) returned.
Secret removalPair(std::span<const uint8_t> vaultKey, uint8_t (&pub)[crypto_sign_PUBLICKEYBYTES]) {
  Secret seed(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, vaultKey.data(), vaultKey.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const uint8_t*>(kRemovalLabel.data()), kRemovalLabel.size());
  crypto_auth_hmacsha256_final(&st, seed.data());
  sodium_memzero(&st, sizeof st);
  Secret sk(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(pub, sk.data(), seed.data());
  return sk;
}

}  // namespace

b::Bytes RemovalPublicKey(std::span<const uint8_t> vaultKey) {
  uint8_t pub[crypto_sign_PUBLICKEYBYTES];
  (void)removalPair(vaultKey, pub);
  return b::Bytes(pub, pub + sizeof pub);
}

std::string RemovalText(std::string_view library, std::string_view id, std::string_view by, std::string_view name) {
  std::string l(id);
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!name.empty()) return b::Sprintf("brindlock-removed-name\n%s\n%s\n%s\n%s", library, l, by, name);
  return b::Sprintf("brindlock-removed\n%s\n%s\n%s", library, l, by);
}

std::string SignRemoval(std::span<const uint8_t> vaultKey, std::string_view library, std::string_view id,
                        std::string_view by, std::string_view name) {
  uint8_t pub[crypto_sign_PUBLICKEYBYTES];
  Secret sk = removalPair(vaultKey, pub);
  const std::string text = RemovalText(library, id, by, name);
  uint8_t sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const uint8_t*>(text.data()), text.size(), sk.data());
  return b::HexEncode(std::span<const uint8_t>(sig, sizeof sig));
}

bool CheckRemoval(std::span<const uint8_t> publicKey, std::string_view library, std::string_view id,
                  std::string_view by, std::string_view proof, std::string_view name) {
  if (publicKey.size() != crypto_sign_PUBLICKEYBYTES || proof.size() != 2 * crypto_sign_BYTES) return false;
  auto sig = b::HexDecode(proof);
  if (!sig || sig->size() != crypto_sign_BYTES) return false;
  const std::string text = RemovalText(library, id, by, name);
  return crypto_sign_verify_detached(sig->data(), reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                     publicKey.data()) == 0;
}

std::string AdmissionText(std::string_view library, std::string_view id, std::string_view by,
                          std::string_view name) {
  std::string l(id);
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return b::Sprintf("brindlock-admitted\n%s\n%s\n%s\n%s", library, l, by, name);
}

std::string SignAdmission(std::span<const uint8_t> vaultKey, std::string_view library, std::string_view id,
                          std::string_view by, std::string_view name) {
  uint8_t pub[crypto_sign_PUBLICKEYBYTES];
  Secret sk = removalPair(vaultKey, pub);
  const std::string text = AdmissionText(library, id, by, name);
  uint8_t sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const uint8_t*>(text.data()), text.size(), sk.data());
  return b::HexEncode(std::span<const uint8_t>(sig, sizeof sig));
}

bool CheckAdmission(std::span<const uint8_t> publicKey, std::string_view library, std::string_view id,
                    std::string_view by, std::string_view name, std::string_view proof) {
  if (publicKey.size() != crypto_sign_PUBLICKEYBYTES || proof.size() != 2 * crypto_sign_BYTES) return false;
  auto sig = b::HexDecode(proof);
  if (!sig || sig->size() != crypto_sign_BYTES) return false;
  const std::string text = AdmissionText(library, id, by, name);
  return crypto_sign_verify_detached(sig->data(), reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                     publicKey.data()) == 0;
}

namespace {

b::Result<Header> wrap(std::span<const uint8_t> key, std::string_view password, std::string_view device) {
  KDF kdf = DefaultKDF();
  auto wk = kdf.Derive(password);
  if (!wk) return b::Fail(wk.error());
  auto sealed = Seal(wk->span(), HeaderAAD(), key);
  if (!sealed) return b::Fail(sealed.error());
  Header h;
  h.Format = std::string(kFormat);
  h.KDF = std::move(kdf);
  h.WrappedKey = std::move(*sealed);
  h.Changed = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  h.Device = std::string(device);
  h.RemovalKey = RemovalPublicKey(key);
  return h;
}

}  // namespace

b::Result<NewVault> NewHeader(std::string_view password, std::string_view device) {
  if (auto st = CheckMasterPassword(password); !st) return b::Fail(st.error());
  NewVault nv;
  nv.Key = Secret(kKeySize);
  internal::mustRand(nv.Key.span());
  auto h = wrap(nv.Key.span(), password, device);
  if (!h) return b::Fail(h.error());
  nv.Header = std::move(*h);
  return nv;
}

b::Result<Header> Rewrap(std::span<const uint8_t> key, std::string_view password, std::string_view device) {
  if (auto st = CheckMasterPassword(password); !st) return b::Fail(st.error());
  return wrap(key, password, device);
}

b::Result<Secret> Header::Unlock(std::string_view password) const {
  if (Format != kFormat) return b::Failf("this vault is %q, which this app does not read", Format);
  auto wk = KDF.Derive(password);
  if (!wk) return b::Fail(wk.error());
  auto key = Open(wk->span(), HeaderAAD(), WrappedKey);
  if (!key) return b::Fail(ErrWrongPassword);
  if (key->size() != kKeySize) return b::Failf("the vault header wraps a key of %d bytes, not 32", int64_t(key->size()));
  return std::move(*key);
}

// -------------------------------------------------------------- time

std::string FormatTime(Time t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{t - day};
  std::string out = b::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", int(ymd.year()), unsigned(ymd.month()),
                               unsigned(ymd.day()), int64_t(hms.hours().count()), int64_t(hms.minutes().count()),
                               int64_t(hms.seconds().count()));
  int64_t ns = hms.subseconds().count();
  if (ns != 0) {
    std::string frac = b::Sprintf("%09d", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

b::Result<Time> ParseTime(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return b::Failf("parsing time %q as RFC 3339", s); };
  auto num = [&](size_t at, size_t n, int& v) {
    if (at + n > s.size()) return false;
    v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  if (!num(0, 4, Y) || s.size() < 20 || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) || s[16] != ':' ||
      !num(17, 2, sec))
    return bad();
  size_t i = 19;
  int64_t ns = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ns += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start || i - start > 9) return bad();
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  year_month_day ymd{year(Y), month(unsigned(M)), day(unsigned(D))};
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return bad();
  // Nanosecond time points reach only from 1678 to 2261.
  if (Y < 1678 || Y > 2261) return bad();
  sys_seconds base = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) - seconds(offset);
  return Time(base) + nanoseconds(ns);
}

// ---------------------------------------------------------- header JSON

std::string MarshalHeader(const Header& h) {
  json::Ordered kdf = json::Ordered::object();
  kdf["name"] = h.KDF.Name;
  kdf["salt"] = b::Base64Encode(h.KDF.Salt);
  kdf["time"] = h.KDF.Time;
  kdf["memory_kib"] = h.KDF.MemoryKiB;
  kdf["threads"] = h.KDF.Threads;
  json::Ordered o = json::Ordered::object();
  o["format"] = h.Format;
  o["kdf"] = std::move(kdf);
  o["wrapped_key"] = b::Base64Encode(h.WrappedKey);
  o["changed"] = FormatTime(h.Changed);
  o["device"] = h.Device;
  if (!h.RemovalKey.empty()) o["removal_key"] = b::Base64Encode(h.RemovalKey);
  auto text = json::WriteIndented(o);
  return text ? std::move(*text) : std::string();  // only plain texts and integers: cannot fail
}

namespace internal {

b::Status getString(const json::Value& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return b::Ok();
  if (!it->is_string()) return b::Failf("%q is not a text", std::string_view(key));
  out = it->get_ref<const std::string&>();
  return b::Ok();
}

b::Status getUint(const json::Value& o, const char* key, uint64_t max, uint64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return b::Ok();
  // The parser keeps every non-negative integer as unsigned: anything else
  // (a negative number, a fraction, a text) is refused.
  if (!it->is_number_unsigned() || it->get<uint64_t>() > max)
    return b::Failf("%q is not a whole number from 0 to %d", std::string_view(key), max);
  out = it->get<uint64_t>();
  return b::Ok();
}

b::Status getBytes(const json::Value& o, const char* key, b::Bytes& out) {
  std::string text;
  if (auto st = getString(o, key, text); !st) return st;
  auto d = b::Base64Decode(text);
  if (!d) return b::Failf("%q: %w", std::string_view(key), d.error());
  out = std::move(*d);
  return b::Ok();
}

}  // namespace internal

b::Result<Header> ParseHeader(std::span<const uint8_t> data) {
  auto fail = [](const b::Error& cause) { return b::Failf("the vault header is not readable: %w", cause); };
  auto v = json::Parse(b::AsText(data));
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail(b::Errorf("not a JSON object"));
  Header h;
  uint64_t n = 0;
  std::string changed;
  b::Status st;
  if (!(st = internal::getString(*v, "format", h.Format))) return fail(st.error());
  if (auto it = v->find("kdf"); it != v->end() && !it->is_null()) {
    if (!it->is_object()) return fail(b::Errorf("%q is not an object", std::string_view("kdf")));
    const json::Value& k = *it;
    if (!(st = internal::getString(k, "name", h.KDF.Name))) return fail(st.error());
    if (!(st = internal::getBytes(k, "salt", h.KDF.Salt))) return fail(st.error());
    n = 0;
    if (!(st = internal::getUint(k, "time", UINT32_MAX, n))) return fail(st.error());
    h.KDF.Time = uint32_t(n);
    n = 0;
    if (!(st = internal::getUint(k, "memory_kib", UINT32_MAX, n))) return fail(st.error());
    h.KDF.MemoryKiB = uint32_t(n);
    n = 0;
    if (!(st = internal::getUint(k, "threads", UINT8_MAX, n))) return fail(st.error());
    h.KDF.Threads = uint8_t(n);
  }
  if (!(st = internal::getBytes(*v, "wrapped_key", h.WrappedKey))) return fail(st.error());
  if (!(st = internal::getString(*v, "changed", changed))) return fail(st.error());
  if (!changed.empty()) {
    auto t = ParseTime(changed);
    if (!t) return fail(t.error());
    h.Changed = *t;
  }
  if (!(st = internal::getString(*v, "device", h.Device))) return fail(st.error());
  if (!(st = internal::getBytes(*v, "removal_key", h.RemovalKey))) return fail(st.error());
  if (!h.RemovalKey.empty() && h.RemovalKey.size() != kRemovalKeySize)
    return fail(b::Errorf("%q is not %d bytes", std::string_view("removal_key"), int64_t(kRemovalKeySize)));
  return h;
}

}  // namespace brindlock::vault
