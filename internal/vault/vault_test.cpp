#include "internal/vault/vault.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <set>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <tuple>
#include <utility>
#include <thread>

namespace brindlock::vault {
namespace {

namespace b = quorl::base;
using namespace std::chrono_literals;

// ------------------------------------------------------------- helpers

b::Bytes bytes(std::string_view s) { return b::Bytes(s.begin(), s.end()); }

// Cheap parameters for tests that only need some header to open; the Part's
// defaults are exercised by the tests that create or re-key a vault.
KDF cheapKDF() {
  KDF k;
  k.Name = "argon2id";
  k.Salt = b::RandomBytes(16);
  k.Time = 1;
  k.MemoryKiB = kMinMemoryKiB;
  k.Threads = 1;
  return k;
}

Header headerFor(const Secret& key, std::string_view password, Time changed, KDF kdf = cheapKDF()) {
  auto wk = kdf.Derive(password);
  EXPECT_TRUE(wk) << wk.error().Message();
  Header h;
  h.Format = std::string(kFormat);
  h.KDF = std::move(kdf);
  h.WrappedKey = Seal(wk->span(), HeaderAAD(), key.span()).value();
  h.Changed = changed;
  h.Device = "seed";
  return h;
}

std::string putRaw(MemoryBackend& m, std::string_view name, std::span<const uint8_t> content,
                   std::vector<std::string> replaces = {}) {
  EXPECT_TRUE(m.Put(name, content, replaces));
  return b::Sha256Hex(content);
}

std::string putHeader(MemoryBackend& m, const Header& h, std::vector<std::string> replaces = {}) {
  return putRaw(m, kHeaderName, b::AsBytes(MarshalHeader(h)), std::move(replaces));
}

Time now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

Secret randomKey() {
  Secret k(kKeySize);
  b::RandomFill(k.span());
  return k;
}

// A vault whose header opens with `password` under cheap parameters.
Secret seedVault(MemoryBackend& m, std::string_view password, Time changed = now()) {
  Secret key = randomKey();
  putHeader(m, headerFor(key, password, changed));
  return key;
}

// One entry version sealed under `key`, as another device would write it.
std::string putEntry(MemoryBackend& m, const Secret& key, const Entry& e, std::vector<std::string> replaces = {},
                     std::string_view name = {}) {
  std::string rec = name.empty() ? EntryName(e.ID) : std::string(name);
  std::string text = MarshalEntry(e);
  b::Bytes sealed = Seal(key.span(), EntryAAD(rec), b::AsBytes(text)).value();
  return putRaw(m, rec, sealed, std::move(replaces));
}

std::string putRemoved(MemoryBackend& m, const Secret& key, std::string_view json) {
  b::Bytes sealed = Seal(key.span(), EntryAAD(kRemovedName), b::AsBytes(json)).value();
  return putRaw(m, kRemovedName, sealed);
}

Entry entry(std::string id, std::string title, int64_t modified, std::string device) {
  Entry e;
  e.ID = std::move(id);
  e.Title = std::move(title);
  e.Username = "user";
  e.Password = "pw";
  e.Modified = modified;
  e.Device = std::move(device);
  return e;
}

// `n` logins "login 0" … of one device, each with a modification time of
// its own; their ids in that order.
std::vector<std::string> putLogins(MemoryBackend& m, const Secret& key, int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    ids.push_back(NewID());
    putEntry(m, key, entry(ids.back(), "login " + std::to_string(i), 1000 + i, "alpha"));
  }
  return ids;
}

Entry openVersion(MemoryBackend& m, const Secret& key, const Blob& v) {
  auto plain = Open(key.span(), EntryAAD(v.Name), m.Read(v.Hash).value()).value();
  return ParseEntry(plain.span()).value();
}

struct Fixture : ::testing::Test {
  std::shared_ptr<MemoryBackend> mem = std::make_shared<MemoryBackend>();
  Vault v{mem, "alpha"};
};

// -------------------------------------------------- header and crypto

TEST(Header, GoldenForm) {
  Header h;
  h.Format = std::string(kFormat);
  h.KDF.Name = "argon2id";
  for (uint8_t i = 0; i < 16; ++i) h.KDF.Salt.push_back(i);
  h.KDF.Time = 3;
  h.KDF.MemoryKiB = 65536;
  h.KDF.Threads = 4;
  for (int i = 0; i < 72; ++i) h.WrappedKey.push_back(uint8_t(0xA0 + i));
  h.Changed = ParseTime("2024-03-05T06:07:08.1234Z").value();
  h.Device = "desk<1>";

  const std::string want = R"({
  "format": "brindlock-vault/1",
  "kdf": {
    "name": "argon2id",
    "salt": "AAECAwQFBgcICQoLDA0ODw==",
    "time": 3,
    "memory_kib": 65536,
    "threads": 4
  },
  "wrapped_key": ")" + b::Base64Encode(h.WrappedKey) + R"(",
  "changed": "2024-03-05T06:07:08.1234Z",
  "device": "desk\u003c1\u003e"
})";
  EXPECT_EQ(MarshalHeader(h), want);
  EXPECT_EQ(b::Base64Encode(h.WrappedKey).size(), 96u);

  auto back = ParseHeader(b::AsBytes(want)).value();
  EXPECT_EQ(back.KDF.Salt, h.KDF.Salt);
  EXPECT_EQ(back.WrappedKey, h.WrappedKey);
  EXPECT_EQ(back.Changed, h.Changed);
  EXPECT_EQ(back.Device, "desk<1>");
  EXPECT_EQ(MarshalHeader(back), want);
  EXPECT_TRUE(back.RemovalKey.empty()) << "a header from before removal proofs reads without one";

  // With the removal key, it comes last; a key of another size is refused.
  h.RemovalKey = b::Bytes(kRemovalKeySize, 0x42);
  const std::string with = MarshalHeader(h);
  EXPECT_TRUE(with.ends_with(",\n  \"removal_key\": \"" + b::Base64Encode(h.RemovalKey) + "\"\n}")) << with;
  EXPECT_EQ(ParseHeader(b::AsBytes(with)).value().RemovalKey, h.RemovalKey);
  h.RemovalKey.pop_back();
  EXPECT_FALSE(ParseHeader(b::AsBytes(MarshalHeader(h))));
}

// A removal proof is made only with the vault key and checked without it:
// it binds the library, the removed id (in any letter case) and the remover.
TEST(Crypto, RemovalProofs) {
  Secret key(kKeySize), other(kKeySize);
  for (size_t i = 0; i < kKeySize; ++i) key.data()[i] = uint8_t(i), other.data()[i] = uint8_t(i + 1);
  const b::Bytes pub = RemovalPublicKey(key.span());
  ASSERT_EQ(pub.size(), kRemovalKeySize);
  EXPECT_EQ(pub, RemovalPublicKey(key.span())) << "derived, not drawn";
  const std::string proof = SignRemoval(key.span(), "brindlock-lib", "ABCD", "remover");
  EXPECT_TRUE(CheckRemoval(pub, "brindlock-lib", "abcd", "remover", proof));
  EXPECT_FALSE(CheckRemoval(pub, "brindlock-other", "abcd", "remover", proof)) << "another library";
  EXPECT_FALSE(CheckRemoval(pub, "brindlock-lib", "abce", "remover", proof)) << "another device";
  EXPECT_FALSE(CheckRemoval(pub, "brindlock-lib", "abcd", "stranger", proof)) << "another remover";
  EXPECT_FALSE(CheckRemoval(RemovalPublicKey(other.span()), "brindlock-lib", "abcd", "remover", proof));
  EXPECT_FALSE(CheckRemoval(pub, "brindlock-lib", "abcd", "remover", proof.substr(2) + "00"));
  EXPECT_FALSE(CheckRemoval(pub, "brindlock-lib", "abcd", "remover", "not hex"));
  EXPECT_FALSE(CheckRemoval({}, "brindlock-lib", "abcd", "remover", proof));
  // The proof of the name the removed device is shown by covers it, and
  // neither proof stands for the other.
  const std::string named = SignRemoval(key.span(), "brindlock-lib", "abcd", "remover", "tablet");
  EXPECT_TRUE(CheckRemoval(pub, "brindlock-lib", "abcd", "remover", named, "tablet"));
  EXPECT_FALSE(CheckRemoval(pub, "brindlock-lib", "abcd", "remover", named, "phone")) << "another name";
  EXPECT_FALSE(CheckRemoval(pub, "brindlock-lib", "abcd", "remover", named)) << "a name proof is no removal proof";
  EXPECT_FALSE(CheckRemoval(pub, "brindlock-lib", "abcd", "remover", proof, "tablet"));
}

// An admission's proof covers the library, the admitted device, the device
// that admitted it and the name it gave; no removal proof stands for one,
// nor one for a removal.
TEST(Crypto, AdmissionProofs) {
  Secret key(32), other(32);
  b::RandomFill(key.span());
  b::RandomFill(other.span());
  const b::Bytes pub = RemovalPublicKey(key.span());
  const std::string proof = SignAdmission(key.span(), "brindlock-lib", "ABCD", "admitter", "tablet");
  struct Case {
    const char* name;
    b::Bytes pub;
    std::string library, id, by, device, proof;
    bool holds;
  } cases[] = {
      {"as made (the id in any case)", pub, "brindlock-lib", "abcd", "admitter", "tablet", proof, true},
      {"another library", pub, "brindlock-other", "abcd", "admitter", "tablet", proof, false},
      {"another device", pub, "brindlock-lib", "abce", "admitter", "tablet", proof, false},
      {"another admitter", pub, "brindlock-lib", "abcd", "stranger", "tablet", proof, false},
      {"another name", pub, "brindlock-lib", "abcd", "admitter", "phone", proof, false},
      {"another vault's key", RemovalPublicKey(other.span()), "brindlock-lib", "abcd", "admitter", "tablet", proof,
       false},
      {"a removal's proof", pub, "brindlock-lib", "abcd", "admitter", "",
       SignRemoval(key.span(), "brindlock-lib", "abcd", "admitter"), false},
      {"a removal's proof of a name", pub, "brindlock-lib", "abcd", "admitter", "tablet",
       SignRemoval(key.span(), "brindlock-lib", "abcd", "admitter", "tablet"), false},
      {"not hex", pub, "brindlock-lib", "abcd", "admitter", "tablet", "not hex", false},
      {"no key", {}, "brindlock-lib", "abcd", "admitter", "tablet", proof, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckAdmission(c.pub, c.library, c.id, c.by, c.device, c.proof), c.holds) << c.name;
  EXPECT_FALSE(CheckRemoval(pub, "brindlock-lib", "abcd", "admitter", proof)) << "an admission removes nobody";
  EXPECT_FALSE(CheckRemoval(pub, "brindlock-lib", "abcd", "admitter", proof, "tablet"));
}

TEST(Header, NewHeaderUsesTheDefaults) {
  auto nv = NewHeader("correct horse battery", "alpha").value();
  const Header& h = nv.Header;
  EXPECT_EQ(h.Format, "brindlock-vault/1");
  EXPECT_EQ(h.KDF.Name, "argon2id");
  EXPECT_EQ(h.KDF.Salt.size(), 16u);
  EXPECT_EQ(h.KDF.Time, 3u);
  EXPECT_EQ(h.KDF.MemoryKiB, 65536u);
  EXPECT_EQ(h.KDF.Threads, 4);
  EXPECT_EQ(h.WrappedKey.size(), 72u);
  EXPECT_EQ(h.Device, "alpha");
  EXPECT_LE(std::chrono::abs(h.Changed - now()), 1min);

  std::string text = MarshalHeader(h);
  EXPECT_NE(text.find("\n  \"kdf\": {\n    \"name\""), std::string::npos);
  auto back = ParseHeader(b::AsBytes(text)).value();
  auto key = back.Unlock("correct horse battery").value();
  EXPECT_TRUE(std::equal(key.span().begin(), key.span().end(), nv.Key.span().begin(), nv.Key.span().end()));
  EXPECT_TRUE(b::Is(back.Unlock("wrong horse battery").error(), ErrWrongPassword));
}

TEST(Header, TimeText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.500000000Z", "2024-01-02T03:04:05.5Z"},
      {"2024-01-02T03:04:05.000000001Z", "2024-01-02T03:04:05.000000001Z"},
      {"2024-01-02T05:04:05.25+02:00", "2024-01-02T03:04:05.25Z"},
      {"2024-01-01T23:30:00-01:00", "2024-01-02T00:30:00Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(FormatTime(*t), c.out) << c.in;
  }
  for (const char* bad : {"", "2024-01-02", "2024-01-02T03:04:05", "2024-13-02T03:04:05Z", "2024-01-02T03:04:05.Z",
                          "2024-01-02T03:04:05Zjunk"})
    EXPECT_FALSE(ParseTime(bad)) << bad;
}

TEST(Header, UnreadableHeaders) {
  for (const char* text : {"not json", "[]", R"({"kdf": {"threads": 256}})", R"({"kdf": {"time": -1}})",
                           R"({"kdf": {"memory_kib": 1.5}})", R"({"wrapped_key": "!!"})", R"({"changed": "yesterday"})"}) {
    auto h = ParseHeader(b::AsBytes(text));
    ASSERT_FALSE(h) << text;
    EXPECT_TRUE(h.error().Message().starts_with("the vault header is not readable: ")) << h.error().Message();
  }
}

TEST(Crypto, SealedForm) {
  Secret key = randomKey();
  auto aad = EntryAAD("brindlock.entry.x");
  b::Bytes sealed = Seal(key.span(), aad, bytes("hello")).value();
  EXPECT_EQ(sealed.size(), 24u + 5u + 16u);
  EXPECT_EQ(Open(key.span(), aad, sealed).value().text(), "hello");
  EXPECT_TRUE(b::Is(Open(key.span(), EntryAAD("brindlock.entry.y"), sealed).error(), ErrOpen));
  EXPECT_TRUE(b::Is(Open(randomKey().span(), aad, sealed).error(), ErrOpen));

  EXPECT_EQ(Open(key.span(), aad, b::Bytes(39)).error().Message(), "sealed data is too short");
  EXPECT_TRUE(b::Is(Open(key.span(), aad, b::Bytes(40)).error(), ErrOpen));
  b::Bytes empty = Seal(key.span(), aad, {}).value();
  ASSERT_EQ(empty.size(), 40u);
  EXPECT_TRUE(Open(key.span(), aad, empty).value().empty());
}

TEST(Crypto, SecretIsZeroedInPlace) {
  Secret s(32);
  b::RandomFill(s.span());
  s.data()[0] = 1;
  const uint8_t* p = s.data();
  s.Clear();
  EXPECT_TRUE(s.empty());
  // clear() keeps the buffer, so the old bytes can still be looked at.
  EXPECT_TRUE(std::all_of(p, p + 32, [](uint8_t c) { return c == 0; }));
}

TEST(Crypto, MasterPasswordLength) {
  EXPECT_EQ(CheckMasterPassword("123456789").error().Message(),
            "use at least 10 characters for the master password; a few plain words is easiest");
  EXPECT_TRUE(CheckMasterPassword("1234567890"));
  EXPECT_FALSE(CheckMasterPassword("ééééééééé"));  // 9 code points in 18 bytes
  EXPECT_TRUE(CheckMasterPassword("éééééééééé"));
}

TEST(Crypto, DerivationBounds) {
  struct Case {
    const char* what;
    void (*change)(KDF&);
    const char* err;  // empty: derives
  } cases[] = {
      {"defaults made cheap", [](KDF&) {}, ""},
      {"other name", [](KDF& k) { k.Name = "scrypt"; }, "unknown key derivation \"scrypt\""},
      {"short salt", [](KDF& k) { k.Salt.resize(15); }, "params"},
      {"no passes", [](KDF& k) { k.Time = 0; }, "params"},
      {"little memory", [](KDF& k) { k.MemoryKiB = 8191; }, "params"},
      {"no lanes", [](KDF& k) { k.Threads = 0; }, "params"},
      {"ten passes", [](KDF& k) { k.Time = 10; }, ""},
      {"sixteen lanes", [](KDF& k) { k.Threads = 16; }, ""},
      {"too many passes", [](KDF& k) { k.Time = 11; }, "params"},
      {"too much memory", [](KDF& k) { k.MemoryKiB = (1u << 20) + 1; }, "params"},
      {"all the memory", [](KDF& k) { k.MemoryKiB = UINT32_MAX; }, "params"},
      {"too many lanes", [](KDF& k) { k.Threads = 17; }, "params"},
  };
  for (const auto& c : cases) {
    KDF k = cheapKDF();
    c.change(k);
    auto r = k.Derive("some password");
    if (std::string_view(c.err).empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
      EXPECT_EQ(r->size(), 32u);
    } else if (std::string_view(c.err) == "params") {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Message(),
                "the vault header's key derivation parameters are not ones this app would have written")
          << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Message(), c.err) << c.what;
    }
  }
}

// Our argon2id against Debian's reference program on the same input.
TEST(Crypto, Argon2MatchesReferenceProgram) {
  if (access("/usr/bin/argon2", X_OK) != 0) GTEST_SKIP() << "the argon2 program is not installed";
  struct Case {
    std::string password, salt;
    uint32_t time, memKiB;
    uint8_t lanes;
  } cases[] = {
      {"correct horse battery staple", "saltsaltsaltsalt", 3, 65536, 4},
      {"pässwörd ✓ with spaces", "0123456789abcdefXYZ", 1, 8192, 2},
      {"x", "sixteen-byte-slt", 2, 8192, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string file = "argon2-pw-" + std::to_string(n++);
    std::ofstream(file, std::ios::binary) << c.password;
    std::string cmd = "/usr/bin/argon2 " + c.salt + " -id -t " + std::to_string(c.time) + " -k " +
                      std::to_string(c.memKiB) + " -p " + std::to_string(c.lanes) + " -l 32 -r < " + file;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256] = {};
    size_t got = fread(buf, 1, sizeof buf - 1, p);
    ASSERT_EQ(pclose(p), 0) << cmd;
    std::string ref(buf, got);
    while (!ref.empty() && (ref.back() == '\n' || ref.back() == ' ')) ref.pop_back();
    std::remove(file.c_str());

    KDF k{"argon2id", bytes(c.salt), c.time, c.memKiB, c.lanes};
    auto ours = k.Derive(c.password).value();
    EXPECT_EQ(b::HexEncode(ours.span()), ref) << c.password;
  }
}

// ---------------------------------------------------------- lifecycle

TEST_F(Fixture, CreateUnlockLockAndRekey) {
  EXPECT_FALSE(v.Exists().value());
  EXPECT_TRUE(b::Is(v.Unlock("correct horse battery").error(), ErrNoVault));

  EXPECT_FALSE(v.Create("too short"));
  EXPECT_TRUE(mem->Current(kHeaderName).empty());

  ASSERT_TRUE(v.Create("correct horse battery"));
  EXPECT_TRUE(v.Unlocked());
  EXPECT_TRUE(v.Exists().value());
  EXPECT_EQ(v.Create("correct horse battery").error().Message(), "this device already has a vault");
  Secret key = v.Key();
  EXPECT_EQ(key.size(), 32u);
  ASSERT_TRUE(v.Save(entry("", "mail", 0, "")));

  v.Lock();
  EXPECT_FALSE(v.Unlocked());
  EXPECT_TRUE(v.Key().empty());
  EXPECT_TRUE(v.Entries().empty());
  EXPECT_TRUE(b::Is(v.Save(entry("", "x", 0, "")).error(), ErrLocked));

  EXPECT_TRUE(b::Is(v.Unlock("wrong horse battery").error(), ErrWrongPassword));
  EXPECT_FALSE(v.Unlocked());

  // A password change works while locked, keeps the key and the entries,
  // leaves one header behind and the state as it was.
  EXPECT_TRUE(b::Is(v.ChangePassword("wrong horse battery", "new password here").error(), ErrWrongPassword));
  EXPECT_FALSE(v.ChangePassword("correct horse battery", "short"));
  ASSERT_TRUE(v.ChangePassword("correct horse battery", "new password here"));
  EXPECT_FALSE(v.Unlocked());
  EXPECT_EQ(mem->Current(kHeaderName).size(), 1u);
  EXPECT_TRUE(b::Is(v.Unlock("correct horse battery").error(), ErrWrongPassword));
  ASSERT_TRUE(v.Unlock("new password here"));
  EXPECT_TRUE(std::ranges::equal(v.Key().span(), key.span()));
  ASSERT_EQ(v.Entries().size(), 1u);
  EXPECT_EQ(v.Entries()[0].Title, "mail");

  // Every header carries the removal key of the vault key; the vault tells
  // it and makes proofs only while unlocked.
  const auto header = [&] { return ParseHeader(mem->Read(mem->Current(kHeaderName).at(0).Hash).value()).value(); };
  EXPECT_EQ(header().RemovalKey, RemovalPublicKey(key.span()));
  EXPECT_EQ(v.RemovalKey(), RemovalPublicKey(key.span()));
  EXPECT_TRUE(v.RemovalProof("lib", "id", "me"));
  v.Lock();
  EXPECT_TRUE(v.RemovalKey().empty());
  EXPECT_TRUE(b::Is(v.RemovalProof("lib", "id", "me").error(), ErrLocked));
  // A header from before removal proofs gains the key at the next unlock,
  // by password or by the platform's key alike; the one it replaces goes.
  // One naming another key is put right only by a password, which shows
  // that it wraps this vault's key.
  const b::Bytes want = RemovalPublicKey(key.span());
  const b::Bytes other(kRemovalKeySize, 0x42);
  struct Case {
    std::string name;
    b::Bytes stored;  // the header's removal key before the unlock
    bool byPassword;
    b::Bytes after;
  };
  const std::vector<Case> cases = {
      {"old header, password", {}, true, want},
      {"old header, platform key", {}, false, want},
      {"another key, password", other, true, want},
      {"another key, platform key", other, false, other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v.Lock();
    Header old = header();
    old.RemovalKey = c.stored;
    ASSERT_TRUE(mem->Put(kHeaderName, b::AsBytes(MarshalHeader(old)), {mem->Current(kHeaderName).at(0).Hash}));
    ASSERT_TRUE(c.byPassword ? v.Unlock("new password here") : v.UnlockWithKey(key.span()));
    ASSERT_EQ(mem->Current(kHeaderName).size(), 1u);
    EXPECT_EQ(header().RemovalKey, c.after);
    EXPECT_EQ(v.Entries().size(), 1u);
  }
  v.Lock();
  ASSERT_TRUE(v.Unlock("new password here"));
  const std::string before = mem->Current(kHeaderName).at(0).Hash;
  for (bool byPassword : {true, false}) {
    v.Lock();
    ASSERT_TRUE(byPassword ? v.Unlock("new password here") : v.UnlockWithKey(key.span()));
  }
  EXPECT_EQ(mem->Current(kHeaderName).at(0).Hash, before) << "a header that has it is left alone";
}

TEST_F(Fixture, NewestHeaderOfAnotherFormatStopsUnlock) {
  Secret key = seedVault(*mem, "old password 1", now() - 1h);
  Header later = headerFor(key, "old password 1", now());
  later.Format = "brindlock-vault/2";
  putHeader(*mem, later);

  EXPECT_EQ(v.Unlock("old password 1").error().Message(),
            "this vault is \"brindlock-vault/2\", which this app does not read");
  EXPECT_FALSE(v.Unlocked());
  // A password change passes over it and opens the older header.
  EXPECT_TRUE(v.ChangePassword("old password 1", "new password 2"));
}

TEST_F(Fixture, EitherPasswordOfTwoConcurrentHeadersUnlocks) {
  Secret key = seedVault(*mem, "first password", now() - 1min);
  putHeader(*mem, headerFor(key, "second password", now()));
  putEntry(*mem, key, entry(NewID(), "bank", 1000, "alpha"));

  for (const char* pw : {"first password", "second password"}) {
    Vault d(mem, "beta");
    ASSERT_TRUE(d.Unlock(pw)) << pw;
    EXPECT_EQ(d.Entries().size(), 1u) << pw;
  }
  Vault d(mem, "beta");
  EXPECT_TRUE(b::Is(d.Unlock("third password").error(), ErrWrongPassword));
}

// A peer must not make this device allocate what a header asks for.
TEST_F(Fixture, HeaderAskingForTooMuchIsRefused) {
  Secret key = seedVault(*mem, "good password", now() - 1h);
  Header greedy = headerFor(key, "good password", now());
  greedy.KDF.MemoryKiB = 4u << 20;  // 4 GiB
  putHeader(*mem, greedy);
  EXPECT_EQ(v.Unlock("good password").error().Message(),
            "the vault header's key derivation parameters are not ones this app would have written");
  EXPECT_FALSE(v.Unlocked());
}

TEST_F(Fixture, CreateRefusedWhileAHeaderIsOnItsWay) {
  Secret key = randomKey();
  std::string h = putHeader(*mem, headerFor(key, "their password", now()));
  mem->Withhold(h);
  EXPECT_FALSE(v.Exists().value());
  EXPECT_EQ(v.Create("my own password").error().Message(), "this device already has a vault");
  EXPECT_EQ(mem->Current(kHeaderName).size(), 1u);
  EXPECT_FALSE(v.Unlocked());
}

TEST_F(Fixture, PasswordChangeKeepsAHeaderThatHasNotArrived) {
  Secret key = seedVault(*mem, "shared password", now() - 1h);
  // Another device changed the password concurrently; its header is listed
  // but its content is still on the way.
  std::string theirs = putHeader(*mem, headerFor(key, "their new password", now() - 1min));
  mem->Withhold(theirs);

  ASSERT_TRUE(v.ChangePassword("shared password", "my new password"));
  auto heads = mem->Current(kHeaderName);
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(std::ranges::any_of(heads, [&](const Blob& x) { return x.Hash == theirs; }));

  mem->Release(theirs);
  for (const char* pw : {"my new password", "their new password"}) {
    Vault d(mem, "gamma");
    EXPECT_TRUE(d.Unlock(pw)) << pw;
  }
  Vault d(mem, "gamma");
  EXPECT_TRUE(b::Is(d.Unlock("shared password").error(), ErrWrongPassword));
}

TEST_F(Fixture, UnlockWithKey) {
  Secret key = seedVault(*mem, "good password");
  putEntry(*mem, key, entry(NewID(), "bank", 1000, "alpha"));

  for (size_t n : {31u, 33u}) {
    Secret k(n);
    EXPECT_TRUE(b::Is(v.UnlockWithKey(k.span()).error(), ErrWrongPassword)) << n;
    EXPECT_FALSE(v.Unlocked());
  }
  EXPECT_TRUE(b::Is(v.UnlockWithKey(randomKey().span()).error(), ErrWrongPassword));
  EXPECT_FALSE(v.Unlocked());
  EXPECT_TRUE(v.Key().empty());

  ASSERT_TRUE(v.UnlockWithKey(key.span()));
  EXPECT_TRUE(v.Unlocked());
  EXPECT_EQ(v.Entries().size(), 1u);
  // A key of the wrong size is turned away before anything changes.
  EXPECT_TRUE(b::Is(v.UnlockWithKey(Secret(16).span()).error(), ErrWrongPassword));
  EXPECT_TRUE(v.Unlocked());
  EXPECT_EQ(v.Entries().size(), 1u);
}

TEST_F(Fixture, UnlockWithKeyNeedsSomethingToCheckAgainst) {
  EXPECT_TRUE(b::Is(v.UnlockWithKey(randomKey().span()).error(), ErrNoVault));

  Secret key = seedVault(*mem, "good password");
  // A header alone proves nothing about a key: even the right one is turned
  // away until a sealed record is here to check it.
  Secret other = randomKey();
  for (const Secret* k : {&key, &other}) {
    EXPECT_TRUE(b::Is(v.UnlockWithKey(k->span()).error(), ErrKeyUnchecked));
    EXPECT_FALSE(v.Unlocked());
  }
  // Entry versions that have not arrived check nothing either.
  std::string h = putEntry(*mem, key, entry(NewID(), "bank", 1000, "beta"));
  mem->Withhold(h);
  EXPECT_TRUE(b::Is(v.UnlockWithKey(key.span()).error(), ErrKeyUnchecked));
  EXPECT_FALSE(v.Unlocked());
  EXPECT_TRUE(b::Is(v.Save(entry("", "sealed under nothing", 0, "")).error(), ErrLocked));

  // The removed-device record is a sealed record too.
  putRemoved(*mem, key, R"([{"id":"n1","name":"old","at":5,"by":"beta"}])");
  EXPECT_TRUE(b::Is(v.UnlockWithKey(randomKey().span()).error(), ErrWrongPassword));
  ASSERT_TRUE(v.UnlockWithKey(key.span()));
  EXPECT_EQ(v.Skipped(), 1);
}

TEST_F(Fixture, UnlockByPasswordWithNothingStoredUnlocks) {
  seedVault(*mem, "good password");
  ASSERT_TRUE(v.Unlock("good password"));
  EXPECT_TRUE(v.Entries().empty());
  EXPECT_EQ(v.Skipped(), 0);
}

// ---------------------------------------------------- entries and merge

struct Merge : Fixture {
  Secret key = seedVault(*mem, "good password");
  void SetUp() override { ASSERT_TRUE(v.Unlock("good password")); }
};

TEST(Entries, NewerRule) {
  struct Case {
    int64_t aMod;
    const char* aDev;
    int64_t bMod;
    const char* bDev;
    bool aWins;
  } cases[] = {
      {2000, "alpha", 1000, "beta", true},
      {1000, "beta", 2000, "alpha", false},
      {1000, "beta", 1000, "alpha", true},
      {1000, "alpha", 1000, "beta", false},
      {1000, "alpha", 1000, "alpha", false},
      {1000, "Zeta", 1000, "alpha", false},  // byte order: upper case first
  };
  for (const auto& c : cases)
    EXPECT_EQ(Newer(entry("i", "t", c.aMod, c.aDev), entry("i", "t", c.bMod, c.bDev)), c.aWins)
        << c.aMod << c.aDev << " vs " << c.bMod << c.bDev;
}

TEST_F(Merge, RefreshPicksTheSameWinnerWhateverTheOrder) {
  struct Version {
    int64_t modified;
    const char* device;
    const char* title;
    bool deleted;
  };
  struct Case {
    const char* what;
    Version first, second;
    const char* winner;  // nullptr: the login is deleted
  } cases[] = {
      {"later edit", {1000, "alpha", "old", false}, {2000, "alpha", "new", false}, "new"},
      {"tie goes to the larger device", {1000, "alpha", "from alpha", false}, {1000, "beta", "from beta", false},
       "from beta"},
      {"tombstone after edit", {1000, "alpha", "edit", false}, {2000, "beta", "edit", true}, nullptr},
      {"edit after tombstone", {2000, "alpha", "gone", true}, {3000, "beta", "back", false}, "back"},
      {"tombstone loses a tie to a larger device", {1000, "beta", "kept", false}, {1000, "alpha", "kept", true},
       "kept"},
  };
  for (const auto& c : cases) {
    for (bool swap : {false, true}) {
      std::string id = NewID();
      const Version& x = swap ? c.second : c.first;
      const Version& y = swap ? c.first : c.second;
      for (const Version* ver : {&x, &y}) {
        Entry e = entry(id, ver->title, ver->modified, ver->device);
        e.Deleted = ver->deleted;
        putEntry(*mem, key, e);
      }
      ASSERT_TRUE(v.Refresh());
      auto got = v.Get(id);
      if (!c.winner) {
        EXPECT_FALSE(got) << c.what;
      } else {
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(got->Title, c.winner) << c.what << (swap ? " (swapped)" : "");
        EXPECT_EQ(got->Username, "user") << c.what;
      }
    }
  }
  EXPECT_EQ(v.Skipped(), 0);
}

TEST_F(Merge, ClockBehindTheStoredHead) {
  int64_t ahead = b::NowMillis() + 3600 * 1000;
  std::string id = NewID();
  putEntry(*mem, key, entry(id, "from the future", ahead, "zulu"));
  ASSERT_TRUE(v.Refresh());

  Entry e = *v.Get(id);
  e.Title = "edited";
  auto stored = v.Save(e).value();
  EXPECT_EQ(stored.Modified, ahead + 1);
  EXPECT_EQ(stored.Device, "alpha");
  EXPECT_EQ(v.Get(id)->Title, "edited");
  EXPECT_EQ(mem->Current(EntryName(id)).size(), 1u);
}

TEST_F(Merge, SaveAndDelete) {
  EXPECT_EQ(v.Save(entry("", " \t\u3000", 0, "")).error().Message(), "give the entry a title");
  auto stored = v.Save(entry("", "Mail", 0, "")).value();
  EXPECT_EQ(stored.ID.size(), 32u);
  EXPECT_TRUE(std::ranges::all_of(stored.ID, [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  EXPECT_EQ(stored.Device, "alpha");
  EXPECT_LE(std::abs(stored.Modified - b::NowMillis()), 60000);
  EXPECT_EQ(v.Get(stored.ID)->Password, "pw");

  EXPECT_EQ(v.Delete("abc").error().Message(), "no entry abc");
  ASSERT_TRUE(v.Delete(stored.ID));
  EXPECT_FALSE(v.Get(stored.ID));
  EXPECT_TRUE(v.Entries().empty());
  auto heads = mem->Current(EntryName(stored.ID));
  ASSERT_EQ(heads.size(), 1u);
  Entry tomb = openVersion(*mem, key, heads[0]);
  EXPECT_TRUE(tomb.Deleted);
  EXPECT_EQ(tomb.Title, "Mail");
  EXPECT_EQ(tomb.Username, "");
  EXPECT_EQ(tomb.Password, "");

  // Deleting again writes another tombstone; an edit brings it back.
  ASSERT_TRUE(v.Delete(stored.ID));
  EXPECT_NE(mem->Current(EntryName(stored.ID))[0].Hash, heads[0].Hash);
  Entry again = entry(stored.ID, "Mail again", 0, "");
  ASSERT_TRUE(v.Save(again));
  EXPECT_EQ(v.Get(stored.ID)->Title, "Mail again");

  v.Lock();
  EXPECT_EQ(v.Delete(stored.ID).error().Message(), "no entry " + stored.ID);
}

TEST_F(Merge, AThousandsStrongVaultOpensWholeWithItsConflictsAndGaps) {
  // Enough records that the opening is shared out among threads.
  std::vector<std::string> ids;
  for (int i = 0; i < 2000; ++i) {
    std::string id = NewID();
    ids.push_back(id);
    putEntry(*mem, key, entry(id, "t" + std::to_string(i), 1000, "alpha"));
  }
  // Concurrent versions on a few records: the later one wins.
  for (int i = 0; i < 2000; i += 400) putEntry(*mem, key, entry(ids[i], "newer", 2000, "beta"));
  // One record whose content has not arrived, one sealed under another key.
  std::string late = putEntry(*mem, key, entry(NewID(), "late", 1000, "alpha"));
  mem->Withhold(late);
  putEntry(*mem, randomKey(), entry(NewID(), "foreign", 1000, "alpha"));

  ASSERT_TRUE(v.Refresh());
  auto all = v.Entries();
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(v.Skipped(), 2);
  for (int i = 0; i < 2000; ++i) {
    auto e = v.Get(ids[i]);
    ASSERT_TRUE(e) << i;
    EXPECT_EQ(e->Title, i % 400 == 0 ? "newer" : "t" + std::to_string(i)) << i;
  }
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const Entry& a, const Entry& c) {
    return a.Title != c.Title ? a.Title < c.Title : a.ID < c.ID;
  }));
}

// A backend that lists the current versions in no particular order and
// reads one version at a time, as a backend without a batch read does.
class Shuffled final : public Backend {
 public:
  explicit Shuffled(std::shared_ptr<MemoryBackend> m) : m_(std::move(m)) {}
  b::Result<std::vector<Blob>> Heads(std::string_view prefix) override {
    auto heads = m_->Heads(prefix);
    if (heads) std::reverse(heads->begin(), heads->end());
    if (heads && heads->size() > 2) std::rotate(heads->begin(), heads->begin() + heads->size() / 3, heads->end());
    return heads;
  }
  b::Status Put(std::string_view name, std::span<const uint8_t> content,
                const std::vector<std::string>& replaces) override {
    return m_->Put(name, content, replaces);
  }
  b::Result<b::Bytes> Read(std::string_view hash) override { return m_->Read(hash); }

 private:
  std::shared_ptr<MemoryBackend> m_;
};

// The table is the same whether the backend lists versions in order and
// reads them in batches or not, and stays the same over refreshes that
// reuse the opening threads.
TEST_F(Merge, TheTableDoesNotDependOnHowTheBackendListsAndReads) {
  std::vector<std::string> ids;
  for (int i = 0; i < 700; ++i) {
    ids.push_back(NewID());
    putEntry(*mem, key, entry(ids.back(), "t" + std::to_string(i % 50), 1000, "alpha"));
  }
  for (int i = 0; i < 700; i += 7) putEntry(*mem, key, entry(ids[i], "newer", 1001 + i % 3, i % 2 ? "beta" : "alpha"));
  for (int i = 3; i < 700; i += 70) mem->Withhold(putEntry(*mem, key, entry(ids[i], "late", 5000, "alpha")));
  putEntry(*mem, randomKey(), entry(ids[5], "foreign", 9000, "alpha"));

  auto listed = [](const Vault& vault) {
    std::vector<std::string> out;
    for (const auto& e : vault.Entries()) out.push_back(e.ID + "/" + e.Title + "/" + std::to_string(e.Modified));
    return out;
  };
  ASSERT_TRUE(v.Refresh());
  const auto want = listed(v);
  ASSERT_EQ(want.size(), 700u);
  Vault other(std::make_shared<Shuffled>(mem), "alpha");
  ASSERT_TRUE(other.UnlockWithKey(key.span()));
  EXPECT_EQ(listed(other), want);
  EXPECT_EQ(other.Skipped(), v.Skipped());
  EXPECT_EQ(v.Skipped(), 11);
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(v.Refresh());
    ASSERT_EQ(listed(v), want) << round;
  }
  // What a save replaces is the versions the table opened for that login.
  auto saved = v.Save(entry(ids[7], "saved", 0, ""));
  ASSERT_TRUE(saved);
  EXPECT_EQ(mem->Current(EntryName(ids[7])).size(), 1u);
}

// A backend that lets something happen right after the first listing of
// the entries and right after the first batch read: versions that arrive,
// are superseded or whose content lands while an unlock derives its key.
// Batch reads come from several tasks at once.
class Meanwhile final : public Backend {
 public:
  explicit Meanwhile(std::shared_ptr<MemoryBackend> m) : m_(std::move(m)) {}
  std::function<void()> afterListing, afterReading;
  b::Result<std::vector<Blob>> Heads(std::string_view prefix) override {
    auto heads = m_->Heads(prefix);
    if (prefix == kEntryPrefix) once(afterListing);
    return heads;
  }
  b::Status Put(std::string_view name, std::span<const uint8_t> content,
                const std::vector<std::string>& replaces) override {
    return m_->Put(name, content, replaces);
  }
  b::Result<b::Bytes> Read(std::string_view hash) override {
    ++reads;
    return m_->Read(hash);
  }
  std::vector<b::Result<b::Bytes>> ReadMany(std::span<const std::string_view> hashes) override {
    reads += int(hashes.size());
    auto got = m_->ReadMany(hashes);
    once(afterReading);
    return got;
  }
  std::atomic<int> reads{0};  // versions read

 private:
  void once(std::function<void()>& fn) {
    std::function<void()> f;
    {
      std::lock_guard lk(mu_);
      f = std::exchange(fn, nullptr);
    }
    if (f) f();
  }
  std::mutex mu_;
  std::shared_ptr<MemoryBackend> m_;
};

// An unlock's table holds what is current when the key is ready, whatever
// changed after the records were first read.
TEST_F(Merge, UnlockSeesWhatChangesWhileTheKeyIsDerived) {
  std::vector<std::string> ids;
  for (int i = 0; i < 600; ++i) {
    ids.push_back(NewID());
    putEntry(*mem, key, entry(ids.back(), "t" + std::to_string(i), 1000, "alpha"));
  }
  // The first record by name, so that its content is asked for in the
  // first batch read.
  std::string late = putEntry(*mem, key, entry("00", "landed", 3000, "beta"));
  mem->Withhold(late);
  auto backend = std::make_shared<Meanwhile>(mem);
  Vault other(backend, "alpha");

  struct Case {
    const char* name;
    std::function<void()> afterListing, afterReading;
    std::function<void(Vault&)> check;
  } cases[] = {
      {"nothing changes", nullptr, nullptr,
       [&](Vault& o) {
         EXPECT_FALSE(o.Get("00"));
         EXPECT_EQ(o.Skipped(), 1);
       }},
      {"a new login and a newer version arrive",
       [&] {
         putEntry(*mem, key, entry(ids[0], "newer", 2000, "beta"));
         putEntry(*mem, key, entry("f00d", "arrived", 2000, "beta"));
       },
       nullptr,
       [&](Vault& o) {
         EXPECT_EQ(o.Get(ids[0]).value_or(Entry{}).Title, "newer");
         EXPECT_EQ(o.Get("f00d").value_or(Entry{}).Title, "arrived");
       }},
      {"a version is superseded",
       [&] { putEntry(*mem, key, entry(ids[2], "replaced", 500, "beta"), {mem->Current(EntryName(ids[2]))[0].Hash}); },
       nullptr, [&](Vault& o) { EXPECT_EQ(o.Get(ids[2]).value_or(Entry{}).Title, "replaced"); }},
      {"content lands after it was first asked for", nullptr, [&] { mem->Release(late); },
       [&](Vault& o) {
         EXPECT_EQ(o.Get("00").value_or(Entry{}).Title, "landed");
         EXPECT_EQ(o.Skipped(), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    other.Lock();
    backend->afterListing = c.afterListing;
    backend->afterReading = c.afterReading;
    ASSERT_TRUE(other.Unlock("good password"));
    c.check(other);
    // The same table as a refresh now gives.
    auto listed = [](const Vault& vault) {
      std::vector<std::string> out;
      for (const auto& e : vault.Entries()) out.push_back(e.ID + "/" + e.Title + "/" + std::to_string(e.Modified));
      return out;
    };
    ASSERT_TRUE(v.Refresh());
    EXPECT_EQ(listed(other), listed(v));
    EXPECT_EQ(other.Skipped(), v.Skipped());
  }
}

// A sync pass that ends while an unlock builds its table (the key is
// there, the table not yet) leaves the building to the unlock: a whole
// second build on the window's task froze it for as long as a hundred
// thousand records take to open, and left a table the copy lacked.
TEST_F(Merge, ARefreshWhileAnUnlockBuildsItsTableReadsNothing) {
  for (int i = 0; i < 300; ++i) putEntry(*mem, key, entry(NewID(), "t" + std::to_string(i), 1000, "alpha"));
  auto backend = std::make_shared<Meanwhile>(mem);
  Vault other(backend, "alpha");
  std::optional<b::Status> refreshed;
  int readMeanwhile = -1;
  backend->afterListing = [&] {
    // The unlock's reading, beside argon2id: once the key is in, the
    // table is what the unlock is building.
    while (!other.Unlocked()) std::this_thread::yield();
    const int before = backend->reads.load();
    refreshed = other.Refresh();
    readMeanwhile = backend->reads.load() - before;
  };
  ASSERT_TRUE(other.Unlock("good password"));
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_TRUE(*refreshed);
  EXPECT_EQ(readMeanwhile, 0);
  EXPECT_EQ(other.Entries().size(), 300u);
  // Once it is built, a refresh reads what changed as always.
  putEntry(*mem, key, entry("f00d", "arrived", 2000, "beta"));
  ASSERT_TRUE(other.Refresh());
  EXPECT_EQ(other.Get("f00d").value_or(Entry{}).Title, "arrived");
}

// A refresh that another change of the table overtakes while it reads (a
// save on another task, a lock, a lock and an unlock as a sync pass's
// refresh runs beside the window) never puts back a table older than that
// change, and never opens a locked vault.
TEST_F(Merge, ARefreshOvertakenByAnotherChangeKeepsThatChange) {
  putEntry(*mem, key, entry(NewID(), "before", 1000, "alpha"));
  auto backend = std::make_shared<Meanwhile>(mem);
  Vault other(backend, "alpha");
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    bool unlocked;
    std::vector<std::string> titles;
    const b::Error* fails = nullptr;  // what the refresh says, when not done
  } cases[] = {
      {"a save",
       [&] { ASSERT_TRUE(other.Save({.ID = "5a7ed", .Title = "saved"})); },
       true,
       {"before", "saved"}},
      // The lock stops the refresh before it reads a record's content.
      {"a lock",
       [&] {
         other.Lock();
         backend->reads = 0;
       },
       false,
       {},
       &ErrLocked},
      {"a lock, another device's login and an unlock",
       [&] {
         other.Lock();
         putEntry(*mem, key, entry("f00d", "arrived", 2000, "beta"));
         ASSERT_TRUE(other.Unlock("good password"));
       },
       true,
       {"arrived", "before", "saved"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!other.Unlocked()) {
      ASSERT_TRUE(other.Unlock("good password"));
    }
    // Once the refresh has listed the records, before it opens them.
    backend->afterListing = c.meanwhile;
    b::Status st = other.Refresh();
    if (c.fails) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(b::Is(st.error(), *c.fails)) << st.error().Message();
      EXPECT_EQ(backend->reads, 0) << "the refresh read on after the lock";
    } else {
      EXPECT_TRUE(st) << st.error().Message();
    }
    EXPECT_EQ(other.Unlocked(), c.unlocked);
    std::vector<std::string> titles;
    for (const auto& e : other.Entries()) titles.push_back(e.Title);
    EXPECT_EQ(titles, c.titles);
  }
}

// A refresh overtaken by another change at every try does not say the
// table is current: its caller is told, and the next refresh takes in
// what the overtaking changes' tables lacked.
TEST_F(Merge, ARefreshOvertakenAtEveryTryTellsItsCaller) {
  auto backend = std::make_shared<Meanwhile>(mem);
  Vault other(backend, "alpha");
  ASSERT_TRUE(other.Unlock("good password"));
  int saves = 0;
  std::function<void()> overtake = [&] {
    ASSERT_TRUE(other.Save({.Title = "saved " + std::to_string(++saves)}));
    backend->afterListing = overtake;
  };
  backend->afterListing = overtake;
  b::Status st = other.Refresh();
  backend->afterListing = nullptr;
  ASSERT_FALSE(st) << "overtaken " << saves << " times, and said to be done";
  EXPECT_TRUE(b::Is(st.error(), ErrOvertaken)) << st.error().Message();
  EXPECT_GE(saves, 2);

  putEntry(*mem, key, entry("f00d", "arrived", 2000, "beta"));
  ASSERT_TRUE(other.Refresh());
  std::vector<std::string> titles;
  for (const auto& e : other.Entries()) titles.push_back(e.Title);
  std::vector<std::string> want{"arrived"};
  for (int i = 1; i <= saves; ++i) want.push_back("saved " + std::to_string(i));
  EXPECT_EQ(titles, want);
}

TEST_F(Merge, GenerationMovesWithEveryChangeOfTheTable) {
  std::set<uint64_t> seen{v.Generation()};
  auto moved = [&](const char* step) {
    EXPECT_TRUE(seen.insert(v.Generation()).second) << step;
  };
  auto stored = v.Save(entry("", "Mail", 0, "")).value();
  moved("save");
  ASSERT_TRUE(v.Refresh());
  moved("refresh");
  ASSERT_TRUE(v.Delete(stored.ID));
  moved("delete");
  uint64_t before = v.Generation();
  (void)v.Entries();
  (void)v.Get(stored.ID);
  EXPECT_EQ(v.Generation(), before) << "reading changes nothing";
  v.Lock();
  moved("lock");
  ASSERT_TRUE(v.Unlock("good password"));
  moved("unlock");
}

// A backend whose change mark moves with each write and when the test
// says content arrived; it counts its listings.
class MarkedBackend : public MemoryBackend {
 public:
  std::optional<std::string> Changes() override { return std::to_string(mark.load()); }
  b::Result<std::vector<Blob>> Heads(std::string_view prefix) override {
    ++lists;
    return MemoryBackend::Heads(prefix);
  }
  b::Status Put(std::string_view name, std::span<const uint8_t> content,
                const std::vector<std::string>& replaces) override {
    auto st = MemoryBackend::Put(name, content, replaces);
    ++mark;
    return st;
  }
  std::atomic<int> mark{0}, lists{0};
};

// A refresh at the change mark its table was built at reads nothing and
// keeps the table (an idle sync pass over ten thousand logins costs what it
// costs over none); a write, or content that arrived, makes the next one
// read again and see it.
TEST(Vault, ARefreshAtTheSameChangeMarkReadsNothing) {
  auto mem = std::make_shared<MarkedBackend>();
  auto v = New(mem, "desk");
  ASSERT_TRUE(v->Create("good password"));
  auto saved = v->Save(Entry{.Title = "Mail", .Password = "pw"});
  ASSERT_TRUE(saved);
  ASSERT_TRUE(v->Refresh());
  const uint64_t gen = v->Generation();
  const int lists = mem->lists.load();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(v->Refresh());
  EXPECT_EQ(mem->lists.load(), lists) << "nothing listed";
  EXPECT_EQ(v->Generation(), gen) << "the table stands";

  // A version whose content had not arrived opens once it has.
  auto other = New(mem, "phone");
  ASSERT_TRUE(other->Unlock("good password"));
  auto late = other->Save(Entry{.Title = "Bank", .Password = "pw2"});
  ASSERT_TRUE(late);
  const std::string hash = mem->Current(EntryName(late->ID)).at(0).Hash;
  mem->Withhold(hash);
  ASSERT_TRUE(v->Refresh());
  EXPECT_EQ(v->Skipped(), 1);
  ASSERT_TRUE(v->Refresh());
  EXPECT_EQ(v->Skipped(), 1) << "nothing new arrived";
  mem->Release(hash);
  ++mem->mark;
  ASSERT_TRUE(v->Refresh());
  EXPECT_EQ(v->Skipped(), 0);
  EXPECT_TRUE(v->Get(late->ID));
  v->Lock();
  ASSERT_TRUE(v->Unlock("good password"));
  EXPECT_EQ(v->Entries().size(), 2u);
  const int afterUnlock = mem->lists.load();
  ASSERT_TRUE(v->Refresh());
  EXPECT_EQ(mem->lists.load(), afterUnlock) << "the unlock's table stands at its mark too";
}

// While a refresh takes another device's change into the table standing
// (under the vault's lock), what a window asks at every frame is answered
// at once: whether the vault is unlocked, its generation, the skipped
// count and the listing standing.
TEST(Vault, ReadersGoOnWhileARefreshTakesChangesIn) {
  auto mem = std::make_shared<MarkedBackend>();
  auto v = New(mem, "desk");
  ASSERT_TRUE(v->Create("good password"));
  ASSERT_TRUE(v->Save(Entry{.Title = "Mail", .Password = "pw"}));
  auto phone = New(mem, "phone");
  ASSERT_TRUE(phone->Unlock("good password"));
  ASSERT_TRUE(phone->Save(Entry{.Title = "Bank", .Password = "pw2"}));
  const uint64_t gen = v->Generation();
  const auto listed = v->Listing();
  ASSERT_EQ(listed->size(), 1u);

  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> heldUntilLetGo{false};
  v->whileRetaking = [&] {
    entered.set_value();
    // A guard, not a wait for time: readers that wait for the refresh
    // would otherwise never let it go.
    heldUntilLetGo = released.wait_for(60s) == std::future_status::ready;
  };
  std::optional<b::Status> refreshed;
  std::thread refresh([&] { refreshed = v->Refresh(); });
  entered.get_future().wait();
  EXPECT_TRUE(v->Unlocked());
  EXPECT_EQ(v->Generation(), gen);
  EXPECT_EQ(v->Skipped(), 0);
  EXPECT_EQ(v->Listing().get(), listed.get()) << "the listing standing";
  release.set_value();
  refresh.join();
  v->whileRetaking = nullptr;
  EXPECT_TRUE(heldUntilLetGo) << "a reader waited for the refresh";
  ASSERT_TRUE(refreshed && *refreshed);
  EXPECT_NE(v->Generation(), gen);
  std::vector<std::string> titles;
  for (const auto& l : *v->Listing()) titles.emplace_back(l.e.Title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Bank", "Mail"}));
}

// MarkedBackend that can tell which records its writes changed between
// two marks (content that arrived it cannot: a mark moved by the test),
// and counts whole listings of the entries and the versions read.
class TellingBackend final : public MarkedBackend {
 public:
  b::Status Put(std::string_view name, std::span<const uint8_t> content,
                const std::vector<std::string>& replaces) override {
    std::lock_guard lk(mu_);
    auto st = MarkedBackend::Put(name, content, replaces);
    wrote_[mark.load()] = std::string(name);
    return st;
  }
  std::optional<std::vector<std::string>> ChangedBetween(std::string_view from, std::string_view to) override {
    std::lock_guard lk(mu_);
    std::vector<std::string> names;
    for (int m = std::stoi(std::string(from)) + 1; m <= std::stoi(std::string(to)); ++m) {
      auto it = wrote_.find(m);
      if (it == wrote_.end()) return std::nullopt;
      names.push_back(it->second);
    }
    return names;
  }
  b::Result<std::vector<Blob>> Heads(std::string_view prefix) override {
    if (prefix == kEntryPrefix) ++wholeLists;
    return MarkedBackend::Heads(prefix);
  }
  std::vector<b::Result<b::Bytes>> ReadMany(std::span<const std::string_view> hashes) override {
    versionsRead += int(hashes.size());
    return MarkedBackend::ReadMany(hashes);
  }
  b::Result<b::Bytes> ReadLocal(std::string_view name, size_t limit) override {
    if (name == kTableName) ++copiesRead;
    return MarkedBackend::ReadLocal(name, limit);
  }
  std::atomic<int> wholeLists{0}, versionsRead{0}, copiesRead{0};

 private:
  std::mutex mu_;
  std::map<int, std::string> wrote_;
};

// What a list shows of a vault, in its order, and how many versions did
// not open.
std::string shown(const Vault& v) {
  std::string out;
  for (const auto& e : v.Entries()) out += e.ID.substr(0, 6) + "/" + e.Title + "/" + e.Username + "|";
  return out + "skipped " + std::to_string(v.Skipped());
}

// A save reads back only the record it wrote, and so does a refresh after
// other writes the backend can name: the table they leave is the one a
// fresh unlock builds, through new logins, edits that move a login in the
// list, deletions, another device's versions beside this one's and a
// version that has not arrived. Content that arrived, which the backend
// cannot name, makes the next refresh read everything.
TEST(Vault, ASaveReadsBackOnlyTheRecordItWrote) {
  auto mem = std::make_shared<TellingBackend>();
  auto v = New(mem, "desk");
  ASSERT_TRUE(v->Create("good password"));
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(v->Save(Entry{.Title = "login " + std::to_string(i)}).value().ID);
  auto other = New(mem, "phone");
  ASSERT_TRUE(other->Unlock("good password"));
  const int lists = mem->wholeLists.load(), read = mem->versionsRead.load();

  auto edit = [&](Vault& on, const std::string& id, const std::string& title) {
    Entry e = on.Get(id).value();
    e.Title = title;
    ASSERT_TRUE(on.Save(e));
  };
  edit(*v, ids[3], "a first now");
  edit(*v, ids[5], "zz last now");
  ASSERT_TRUE(v->Delete(ids[7]));
  ASSERT_TRUE(v->Save(Entry{.Title = "login 10", .Username = "same title"}));
  // The other device's edits: one of a login this one edits too, so that
  // its record holds two current versions, and one whose content has not
  // arrived here.
  edit(*other, ids[5], "zz later still");
  edit(*other, ids[9], "not here yet");
  mem->Withhold(mem->Current(EntryName(ids[9])).at(0).Hash);
  ASSERT_TRUE(v->Refresh());
  ASSERT_TRUE(v->Save(Entry{.Title = "after all"}));
  EXPECT_EQ(mem->wholeLists.load(), lists) << "a save listed every record";
  EXPECT_LE(mem->versionsRead.load() - read, 20) << "a save read every record again";

  auto fresh = New(mem, "desk");
  ASSERT_TRUE(fresh->Unlock("good password"));
  EXPECT_EQ(shown(*v), shown(*fresh));
  EXPECT_EQ(v->Skipped(), 1);
  EXPECT_EQ(v->Get(ids[5]).value().Title, "zz later still");
  EXPECT_FALSE(v->Get(ids[7]));
  const auto listing = v->Listing();
  ASSERT_EQ(listing->size(), v->Entries().size());
  EXPECT_EQ(listing->front().e.Title, "a first now");

  // The content arrives: the backend cannot say so by name.
  const int before = mem->wholeLists.load();
  mem->Release(mem->Current(EntryName(ids[9])).at(0).Hash);
  ++mem->mark;
  ASSERT_TRUE(v->Refresh());
  EXPECT_EQ(mem->wholeLists.load(), before + 1);
  EXPECT_EQ(v->Skipped(), 0);
  EXPECT_EQ(v->Get(ids[9]).value().Title, "not here yet");
}

TEST_F(Merge, SaveSupersedesOnlyVersionsItOpened) {
  std::string id = NewID();
  putEntry(*mem, key, entry(id, "seen", 1000, "alpha"));
  std::string unseen = putEntry(*mem, key, entry(id, "unseen", 900, "beta"));
  mem->Withhold(unseen);
  ASSERT_TRUE(v.Refresh());
  EXPECT_EQ(v.Skipped(), 1);
  EXPECT_EQ(v.Get(id)->Title, "seen");

  Entry e = *v.Get(id);
  e.Title = "edited";
  ASSERT_TRUE(v.Save(e));
  auto heads = mem->Current(EntryName(id));
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[1].Hash, unseen);
}

TEST_F(Merge, VersionUnderAnotherNameIsSkipped) {
  std::string id = NewID(), other = NewID();
  putEntry(*mem, key, entry(id, "impostor", 1000, "beta"), {}, EntryName(other));
  putEntry(*mem, randomKey(), entry(NewID(), "other key", 1000, "beta"));
  putRaw(*mem, EntryName(NewID()), bytes("damaged"));
  ASSERT_TRUE(v.Refresh());
  EXPECT_EQ(v.Skipped(), 3);
  EXPECT_TRUE(v.Entries().empty());
  EXPECT_FALSE(v.Get(id));
  EXPECT_FALSE(v.Get(other));
}

TEST_F(Merge, OrderAndSearch) {
  std::string ids[] = {"b1", "b0", "a0"};
  putEntry(*mem, key, entry(ids[0], "banana", 1, "x"));
  putEntry(*mem, key, entry(ids[1], "Banana", 1, "x"));
  putEntry(*mem, key, entry(ids[2], "apple", 1, "x"));
  putEntry(*mem, key, entry("c0", "Éclair", 1, "x"));
  putEntry(*mem, key, entry("d0", "Deli", 1, "x"));
  // Titles alike in their first 16 bytes, or one the start of another.
  putEntry(*mem, key, entry("e1", "Login 1234567890 b", 1, "x"));
  putEntry(*mem, key, entry("e0", "login 1234567890 a", 1, "x"));
  putEntry(*mem, key, entry("e2", "Login 1234567890", 1, "x"));
  putEntry(*mem, key, entry("d1", "Delicatessen", 1, "x"));
  ASSERT_TRUE(v.Refresh());
  std::vector<std::string> got;
  for (const auto& e : v.Entries()) got.push_back(e.Title + "/" + e.ID);
  EXPECT_EQ(got, (std::vector<std::string>{"apple/a0", "Banana/b0", "banana/b1", "Deli/d0", "Delicatessen/d1",
                                           "Login 1234567890/e2", "login 1234567890 a/e0", "Login 1234567890 b/e1",
                                           "Éclair/c0"}));
  // The list's view: the same logins in the same order, without what a
  // list never shows, each beside the text its search looks in; shared by
  // every caller while the table stands.
  auto entries = v.Entries();
  auto held = v.Listing();
  EXPECT_EQ(v.Listing(), held);
  const auto& listed = *held;
  ASSERT_EQ(listed.size(), entries.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    const EntryView& l = listed[i].e;
    const Entry& e = entries[i];
    EXPECT_EQ(std::tie(l.ID, l.Title, l.Username, l.URL, l.Modified),
              std::make_tuple(std::string_view(e.ID), std::string_view(e.Title), std::string_view(e.Username),
                              std::string_view(e.URL), e.Modified));
    EXPECT_EQ(l.Password, "") << e.ID;
    EXPECT_EQ(l.Device, "") << e.ID;
    EXPECT_EQ(listed[i].search, SearchText(e)) << e.ID;
  }

  Entry e = entry("m", "Personal", 1, "x");
  e.URL = "https://accounts.gmail.com/";
  e.Username = "Ann.Example";
  e.Notes = "recovery codes in the drawer";
  e.Password = "secretword";
  struct Case {
    const char* query;
    bool match;
  } cases[] = {
      {"  GMAIL ", true}, {"", true},        {" \t", true},        {"personal", true}, {"ann.ex", true},
      {"drawer", false},  {"secret", false}, {"yahoo", false},
  };
  for (const auto& c : cases) EXPECT_EQ(e.Matches(c.query), c.match) << '"' << c.query << '"';
  Entry u = entry("u", "ÉCOLE Login", 1, "x");
  EXPECT_TRUE(u.Matches("école"));
}

TEST(Entries, JSONForm) {
  Entry e = entry("0a", "T <1>", 42, "dev");
  e.URL = "u";
  e.Notes = "line\nbreak";
  EXPECT_EQ(MarshalEntry(e),
            R"({"id":"0a","title":"T \u003c1\u003e","username":"user","password":"pw","url":"u",)"
            R"("notes":"line\nbreak","modified":42,"device":"dev"})");
  e.Deleted = true;
  std::string text = MarshalEntry(e);
  EXPECT_TRUE(text.ends_with(R"("device":"dev","deleted":true})"));
  Entry back = ParseEntry(b::AsBytes(text)).value();
  EXPECT_EQ(back.Title, "T <1>");
  EXPECT_EQ(back.Notes, "line\nbreak");
  EXPECT_EQ(back.Modified, 42);
  EXPECT_TRUE(back.Deleted);
  EXPECT_FALSE(ParseEntry(b::AsBytes(R"({"modified":"soon"})")));
}

// Entry texts as other devices or other versions may write them: every
// spelling JSON allows reads as the same login, and every text that is not
// an entry is refused with the reason the JSON reader gives.
TEST(Entries, EveryJSONSpellingReadsAlike) {
  struct Case {
    const char* name;
    std::string text;
    std::string title;  // with the text's other fields: modified, deleted, notes
    int64_t modified;
    bool deleted;
    std::string notes;
  } cases[] = {
      {"canonical", R"({"id":"0a","title":"T","modified":42,"device":"d"})", "T", 42, false, ""},
      {"spaced", " \r\n\t{ \"title\" : \"T\" ,\n \"modified\" :42 } \n", "T", 42, false, ""},
      {"any key order", R"({"modified":7,"deleted":true,"title":"T"})", "T", 7, true, ""},
      {"empty object", "{}", "", 0, false, ""},
      {"nulls leave the defaults", R"({"title":null,"modified":null,"deleted":null,"notes":"n"})", "", 0, false, "n"},
      {"deleted false", R"({"title":"T","deleted":false})", "T", 0, false, ""},
      {"negative and zero", R"({"title":"T","modified":-5})", "T", -5, false, ""},
      {"minus zero", R"({"modified":-0})", "", 0, false, ""},
      {"largest 19-digit time", R"({"modified":9223372036854775807})", "", INT64_MAX, false, ""},
      {"unknown keys of every kind", R"({"x":"y\n","n":1,"f":1.5,"t":true,"o":{"a":[1,"b"]},"z":null,"title":"T"})",
       "T", 0, false, ""},
      {"simple escapes", R"({"title":"\"\\\/\b\f\n\r\t"})", "\"\\/\b\f\n\r\t", 0, false, ""},
      {"unicode escapes", R"({"title":"\u003c\u00e9\u20AC\u0000\ud83d\ude00"})", std::string("<\xc3\xa9\xe2\x82\xac") + '\0' + "\xf0\x9f\x98\x80",
       0, false, ""},
      {"raw UTF-8", "{\"title\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"}", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f", 0,
       false, ""},
      {"escaped key", R"({"t\u0069tle":"T"})", "T", 0, false, ""},
      {"key given twice", R"({"title":"first","title":"second"})", "second", 0, false, ""},
      {"exponent time", R"({"title":"T","modified":1E3})", "", 0, false, ""},
  };
  for (const auto& c : cases) {
    auto e = ParseEntry(b::AsBytes(c.text));
    if (c.name == std::string_view("exponent time")) {
      ASSERT_FALSE(e) << c.name;
      EXPECT_EQ(e.error().Message(), "\"modified\" is not a whole number") << c.name;
      continue;
    }
    ASSERT_TRUE(e) << c.name << ": " << e.error().Message();
    EXPECT_EQ(e->Title, c.title) << c.name;
    EXPECT_EQ(e->Modified, c.modified) << c.name;
    EXPECT_EQ(e->Deleted, c.deleted) << c.name;
    EXPECT_EQ(e->Notes, c.notes) << c.name;
  }

  struct Refused {
    const char* name;
    std::string text;
    std::string error;  // the message, or its start for the JSON reader's own
  } refused[] = {
      {"title a number", R"({"title":5})", "\"title\" is not a text"},
      {"id an object", R"({"id":{}})", "\"id\" is not a text"},
      {"time a text", R"({"modified":"soon"})", "\"modified\" is not a whole number"},
      {"time a fraction", R"({"modified":1.5})", "\"modified\" is not a whole number"},
      {"time past int64", R"({"modified":9223372036854775808})", "\"modified\" is out of range"},
      {"deleted a text", R"({"deleted":"yes"})", "\"deleted\" is not true or false"},
      {"an array", R"(["title"])", "an entry is not a JSON object"},
      {"empty", "", "json: "},
      {"cut short", R"({"title":"T")", "json: "},
      {"trailing bytes", R"({"title":"T"}x)", "json: "},
      {"two objects", R"({}{})", "json: "},
      {"leading zero", R"({"modified":01})", "json: "},
      {"raw control byte", "{\"title\":\"a\x01\"}", "json: "},
      {"invalid UTF-8", "{\"title\":\"\xc3\x28\"}", "json: "},
      {"encoded surrogate", "{\"title\":\"\xed\xa0\x80\"}", "json: "},
      {"lone low surrogate", R"({"title":"\udc00"})", "json: "},
      {"high surrogate alone", R"({"title":"\ud83dx"})", "json: "},
      {"unknown escape", R"({"title":"\q"})", "json: "},
      {"short unicode escape", R"({"title":"\u12"})", "json: "},
      {"single quotes", R"({'title':'T'})", "json: "},
      {"trailing comma", R"({"title":"T",})", "json: "},
  };
  for (const auto& c : refused) {
    auto e = ParseEntry(b::AsBytes(c.text));
    ASSERT_FALSE(e) << c.name;
    EXPECT_TRUE(e.error().Message().starts_with(c.error)) << c.name << ": " << e.error().Message();
  }
}

// Whatever a login holds, its written form reads back as the same login.
TEST(Entries, AnyLoginReadsBackAsWritten) {
  const std::string pieces[] = {"a", "Z", " ", "\"", "\\", "/", "<", ">", "&", "\n", "\t", std::string(1, '\0'),
                                "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xe2\x80\xa8", "\xef\xbf\xbf", "\xf0\x9f\x98\x80"};
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    Entry e;
    for (std::string* s : {&e.ID, &e.Title, &e.Username, &e.Password, &e.URL, &e.Notes, &e.Device}) {
      const int n = int(rng() % 12);
      for (int i = 0; i < n; ++i) *s += pieces[rng() % std::size(pieces)];
    }
    e.Modified = int64_t(rng()) * (round % 2 ? -1 : 1) * 1000003;
    e.Deleted = round % 3 == 0;
    auto back = ParseEntry(b::AsBytes(MarshalEntry(e)));
    ASSERT_TRUE(back) << round << ": " << back.error().Message();
    EXPECT_EQ(std::tie(back->ID, back->Title, back->Username, back->Password, back->URL, back->Notes, back->Device,
                       back->Modified, back->Deleted),
              std::tie(e.ID, e.Title, e.Username, e.Password, e.URL, e.Notes, e.Device, e.Modified, e.Deleted))
        << round;
  }
}

// Two devices over one library converge on one table.
TEST(Devices, TwoVaultsConverge) {
  auto mem = std::make_shared<MemoryBackend>();
  Vault a(mem, "alpha"), bv(mem, "beta");
  ASSERT_TRUE(a.Create("shared master password"));
  ASSERT_TRUE(bv.Unlock("shared master password"));

  auto e1 = a.Save(entry("", "from alpha", 0, "")).value();
  auto e2 = bv.Save(entry("", "from beta", 0, "")).value();
  ASSERT_TRUE(a.Refresh());
  ASSERT_TRUE(bv.Refresh());
  EXPECT_EQ(a.Entries().size(), 2u);
  EXPECT_EQ(bv.Entries().size(), 2u);

  // Both edit the same login before seeing each other's change.
  Entry ea = *a.Get(e1.ID), eb = *bv.Get(e1.ID);
  ea.Password = "alpha's";
  eb.Password = "beta's";
  ASSERT_TRUE(a.Save(ea));
  auto sb = bv.Save(eb);  // beta still supersedes only what it had seen
  ASSERT_TRUE(sb);
  ASSERT_TRUE(a.Refresh());
  EXPECT_EQ(mem->Current(EntryName(e1.ID)).size(), 2u);
  EXPECT_EQ(a.Get(e1.ID)->Password, bv.Get(e1.ID)->Password);

  // The next save on either side supersedes both.
  Entry merged = *a.Get(e1.ID);
  merged.Notes = "settled";
  ASSERT_TRUE(a.Save(merged));
  ASSERT_TRUE(bv.Refresh());
  EXPECT_EQ(mem->Current(EntryName(e1.ID)).size(), 1u);
  EXPECT_EQ(bv.Get(e1.ID)->Notes, "settled");
  ASSERT_TRUE(bv.Delete(e2.ID));
  ASSERT_TRUE(a.Refresh());
  EXPECT_EQ(a.Entries().size(), 1u);
  EXPECT_EQ(bv.Entries().size(), 1u);
}

TEST_F(Merge, StorageFailureKeepsTheTable) {
  struct Broken : Backend {
    std::shared_ptr<MemoryBackend> m;
    bool fail = false, failHeads = false;
    b::Result<std::vector<Blob>> Heads(std::string_view p) override {
      if (fail || failHeads) return b::Failf("disk on fire");
      return m->Heads(p);
    }
    b::Status Put(std::string_view n, std::span<const uint8_t> c, const std::vector<std::string>& r) override {
      if (fail) return b::Failf("disk on fire");
      return m->Put(n, c, r);
    }
    b::Result<b::Bytes> Read(std::string_view h) override { return m->Read(h); }
  };
  auto br = std::make_shared<Broken>();
  br->m = mem;
  Vault w(br, "alpha");
  putEntry(*mem, key, entry("e1", "kept", 1, "x"));
  ASSERT_TRUE(w.UnlockWithKey(key.span()));
  br->fail = true;
  EXPECT_EQ(w.Refresh().error().Message(), "disk on fire");
  EXPECT_EQ(w.Save(entry("", "new", 0, "")).error().Message(), "disk on fire");
  EXPECT_EQ(w.Entries().size(), 1u);

  // Stored, but the refresh after it failed: the error still says what was
  // stored, so a second save does not make a second login.
  br->fail = false;
  br->failHeads = true;
  auto r = w.Save(entry("", "stored anyway", 0, ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "disk on fire");
  const Stored* st = b::As<Stored>(r.error());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->Device, "alpha");
  auto heads = mem->Current(EntryName(st->ID));
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(openVersion(*mem, key, heads[0]).Modified, st->Modified);
}

// ------------------------------------------------------ removed devices

TEST_F(Merge, RemovedDevicesMerge) {
  EXPECT_TRUE(v.RemovedDevices().value().empty());
  putRemoved(*mem, key, R"([{"id":"n1","name":"later","at":5,"by":"beta"},{"id":"n2","name":"two","at":9,"by":"beta"}])");
  putRemoved(*mem, key, R"([{"id":"n1","name":"earlier","at":3,"by":"gamma"}])");
  auto list = v.RemovedDevices().value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (RemovedDevice{"n1", "earlier", 3, "gamma"}));
  EXPECT_EQ(list[1], (RemovedDevice{"n2", "two", 9, "beta"}));

  ASSERT_TRUE(v.RemoveDevice("n3", "laptop"));
  auto heads = mem->Current(kRemovedName);
  ASSERT_EQ(heads.size(), 1u);
  list = v.RemovedDevices().value();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].ID, "n3");
  EXPECT_EQ(list[2].Name, "laptop");
  EXPECT_EQ(list[2].By, "alpha");
  EXPECT_LE(std::abs(list[2].At - b::NowMillis()), 60000);

  // Already listed: nothing is written.
  ASSERT_TRUE(v.RemoveDevice("n1", "again"));
  EXPECT_EQ(mem->Current(kRemovedName)[0].Hash, heads[0].Hash);

  v.Lock();
  EXPECT_TRUE(b::Is(v.RemovedDevices().error(), ErrLocked));
  EXPECT_TRUE(b::Is(v.RemoveDevice("n4", "x").error(), ErrLocked));
}

TEST_F(Merge, RemovalKeepsAVersionThatHasNotArrived) {
  std::string theirs = putRemoved(*mem, key, R"([{"id":"n9","name":"phone","at":7,"by":"beta"}])");
  mem->Withhold(theirs);
  ASSERT_TRUE(v.RemoveDevice("n1", "tablet"));
  EXPECT_EQ(mem->Current(kRemovedName).size(), 2u);

  mem->Release(theirs);
  auto list = v.RemovedDevices().value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "n9");
  EXPECT_EQ(list[1].ID, "n1");
  // The next removal merges and supersedes both.
  ASSERT_TRUE(v.RemoveDevice("n2", "watch"));
  EXPECT_EQ(mem->Current(kRemovedName).size(), 1u);
  EXPECT_EQ(v.RemovedDevices().value().size(), 3u);
}

// ---------------------------------------------------------- generator

TEST(Generator, Alphabets) {
  EXPECT_EQ(kUpperAlphabet.size(), 24u);
  EXPECT_EQ(kLowerAlphabet.size(), 25u);
  EXPECT_EQ(kDigitAlphabet.size(), 8u);
  EXPECT_EQ(kSymbolAlphabet.size(), 13u);
  EXPECT_EQ(DefaultGenerator.Length, 20);

  Generator digits{8, false, false, true, false};
  for (int i = 0; i < 50; ++i) {
    std::string p = digits.Generate().value();
    ASSERT_EQ(p.size(), 8u);
    EXPECT_EQ(p.find_first_not_of(kDigitAlphabet), std::string::npos) << p;
  }
  std::string all = std::string(kUpperAlphabet) + std::string(kLowerAlphabet) + std::string(kDigitAlphabet) +
                    std::string(kSymbolAlphabet);
  auto has = [](const std::string& p, std::string_view cls) { return p.find_first_of(cls) != std::string::npos; };
  for (int i = 0; i < 500; ++i) {
    std::string p = DefaultGenerator.Generate().value();
    ASSERT_EQ(p.size(), 20u);
    EXPECT_EQ(p.find_first_not_of(all), std::string::npos) << p;
    EXPECT_TRUE(has(p, kUpperAlphabet) && has(p, kLowerAlphabet) && has(p, kDigitAlphabet) &&
                has(p, kSymbolAlphabet))
        << p;
  }
  // Eight characters with all four classes still carries each one.
  for (int i = 0; i < 200; ++i) {
    std::string p = Generator{8}.Generate().value();
    EXPECT_TRUE(has(p, kUpperAlphabet) && has(p, kLowerAlphabet) && has(p, kDigitAlphabet) &&
                has(p, kSymbolAlphabet))
        << p;
  }
  EXPECT_EQ(Generator{7}.Generate().error().Message(), "a generated password needs at least 8 characters");
  EXPECT_EQ((Generator{20, false, false, false, false}.Generate().error().Message()),
            "pick at least one kind of character");
}

// ---------------------------------------------------------- concurrency

// Readers, refreshes and locks on several tasks never see a torn table, and
// a lock during a save never seals under a cleared key.
// ------------------------------------------------------- the table copy

// What a person and the browser can see of the table: every login whole,
// in list order, and the versions that did not open.
std::string tableView(const Vault& v) {
  std::string out;
  for (const Entry& e : v.Entries()) out += MarshalEntry(e) + "\n";
  return out + "skipped " + std::to_string(v.Skipped());
}

b::Bytes localCopy(MemoryBackend& m) { return m.ReadLocal(kTableName, kTableLimit).value(); }

// A vault of `n` logins with what a real one holds besides: a conflict of
// two versions, a tombstone, a version whose content has not arrived and
// one sealed under another key. Returns the ids in the order made.
std::vector<std::string> fillVault(MemoryBackend& m, const Secret& key, int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    Entry e = entry(NewID(), "Site " + std::to_string(i % 97) + " \xc3\x84rger", 1000 + i, "beta");
    e.Password = "secret-password-" + std::to_string(i);
    e.Notes = "note of login " + std::to_string(i);
    ids.push_back(e.ID);
    putEntry(m, key, e);
  }
  putEntry(m, key, entry(ids[1], "concurrent edit", 900, "gamma"));
  Entry tomb = entry(ids[2], "gone", 5000, "beta");
  tomb.Deleted = true;
  putEntry(m, key, tomb, {m.Current(EntryName(ids[2]))[0].Hash});
  m.Withhold(putEntry(m, key, entry(NewID(), "late", 1000, "beta")));
  putEntry(m, randomKey(), entry(NewID(), "foreign", 1000, "beta"));
  return ids;
}

// A lock leaves a sealed copy of the table; the next unlock takes every
// login from it and reads only the versions it could not stand for (the
// foreign one, which does not open, and the one still on its way).
TEST_F(Merge, AnUnlockTakesTheTableFromTheCopyALockLeft) {
  fillVault(*mem, key, 1300);  // several chunks of the copy
  ASSERT_TRUE(v.Refresh());
  const std::string before = tableView(v);
  ASSERT_NE(before.find("skipped 2"), std::string::npos) << before.substr(before.size() - 20);

  v.Lock();
  const size_t reads = mem->Reads();
  ASSERT_TRUE(v.Unlock("good password"));
  EXPECT_EQ(tableView(v), before);
  // The header, and the foreign version again: nothing the copy holds.
  EXPECT_LE(mem->Reads() - reads, 2u);
  // The listing the copy brought is the table's, row for row.
  const auto listing = v.Listing();
  const auto entries = v.Entries();
  ASSERT_EQ(listing->size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ((*listing)[i].e.ID, entries[i].ID) << i;
    EXPECT_EQ((*listing)[i].e.Title, entries[i].Title) << i;
    EXPECT_EQ((*listing)[i].e.URL, entries[i].URL) << i;
    EXPECT_EQ((*listing)[i].search, SearchText(entries[i])) << i;
    EXPECT_TRUE((*listing)[i].e.Password.empty()) << "a listing holds no password";
  }

  // Sealed: no title, password, note or address of any login in the clear.
  const b::Bytes copy = localCopy(*mem);
  const std::string_view text(reinterpret_cast<const char*>(copy.data()), copy.size());
  for (std::string_view secret : {"secret-password-", "note of login", "Site 1", "rger", "user"})
    EXPECT_EQ(text.find(secret), std::string_view::npos) << secret;

  // An unlock that took everything from the copy leaves it as it was.
  v.Lock();
  ASSERT_TRUE(v.Unlock("good password"));
  EXPECT_EQ(localCopy(*mem), copy);
}

// A table's texts never move once written, however they grow or whoever
// takes them over: rows and listings hold views of them.
TEST(Texts, ViewsStayWhereTheyWereMadeAsTheTextsGrow) {
  // Sizes around the first block, a full block, and a run asked for whole
  // (large pages) while a small block still has room.
  const size_t sizes[] = {1, 0, 511, 512, 513, 7, 16383, 16384, 16385, 3u << 20, 9, 40000, 2};
  std::vector<std::pair<std::string_view, std::string>> made;
  Texts texts, more;
  for (int round = 0; round < 3; ++round)
    for (size_t n : sizes) {
      std::string want(n, '\0');
      for (size_t i = 0; i < n; ++i) want[i] = char('a' + (i * 7 + made.size()) % 26);
      Texts& into = round == 1 ? more : texts;
      made.emplace_back(into.Put(want), want);
    }
  texts.Take(more);
  EXPECT_EQ(more.Size(), 0u);
  for (size_t i = 0; i < made.size(); ++i) EXPECT_TRUE(made[i].first == made[i].second) << "text " << i;
}

// A large block given back is kept wiped and laid out again for the next
// table of about its size (an unlock after a lock faults in no fresh
// pages); one handed out for less than it holds goes back whole.
TEST(Texts, ALargeBlockGivenBackIsKeptWipedForTheNextTableOfItsSize) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  const size_t big = (size_t(6) << 20) + 3 * page;  // a size no other table here has
  uint8_t* first = nullptr;
  {
    Texts t;
    std::span<uint8_t> room = t.Room(big);
    std::memset(room.data(), 'S', room.size());
    first = room.data();
  }
  const size_t kept = KeptTableBytes();
  EXPECT_GE(kept, big);
  struct Case {
    const char* name;
    size_t ask;
    bool same;  // the kept block handed out
  };
  const Case cases[] = {
      {"a little less", big - 2 * page - 1, true},
      {"the same size again: it went back whole", big, true},
      {"under half of it: a block of its own", big / 2 - page, false},
      {"more than it holds", big + 1, false},
  };
  for (const Case& c : cases) {
    auto* p = static_cast<uint8_t*>(AllocTable(c.ask));
    EXPECT_EQ(p == first, c.same) << c.name;
    if (p == first) {
      EXPECT_EQ(std::count(p, p + big, uint8_t('S')), 0) << c.name << ": not wiped";
    }
    FreeTable(p, c.ask);
  }
  EXPECT_GE(KeptTableBytes(), kept);
}

// The rows are views of the table's texts: a listing held across a lock
// and across another device's change still reads what it listed (the
// texts stay while it holds them), and a locked vault gives out nothing.
TEST_F(Merge, AListingHeldAcrossALockOrAChangeReadsWhatItListed) {
  const std::vector<std::string> ids = fillVault(*mem, key, 1300);
  ASSERT_TRUE(v.Refresh());
  v.Lock();
  ASSERT_TRUE(v.Unlock("good password"));  // the table from the copy
  auto texts = [](const Vault::ListedRows& l) {
    std::vector<std::string> out;
    for (const Vault::Listed& x : l) out.push_back(std::string(x.e.ID) + "/" + std::string(x.e.Title) + "/" + std::string(x.search));
    return out;
  };
  auto held = v.Listing();
  const std::vector<std::string> listed = texts(*held);
  ASSERT_EQ(listed.size(), 1299u);  // less the tombstone
  const std::optional<Entry> got = v.Get(ids[10]);
  ASSERT_TRUE(got);

  v.Lock();
  v.WaitCopied();
  EXPECT_TRUE(v.Listing()->empty());
  EXPECT_FALSE(v.Get(ids[10]));
  EXPECT_TRUE(v.Entries().empty());
  EXPECT_EQ(texts(*held), listed);
  EXPECT_EQ(got->Password, "secret-password-10") << "what was copied out stays the caller's";
  held.reset();

  // Another device renames a login while a listing is held: the table
  // takes the change in, the held listing still reads the old title.
  ASSERT_TRUE(v.Unlock("good password"));
  held = v.Listing();
  Entry renamed = v.Get(ids[10]).value();
  renamed.Title = "Renamed elsewhere";
  renamed.Modified += 100000;
  renamed.Device = "gamma";
  putEntry(*mem, key, renamed, {mem->Current(EntryName(ids[10]))[0].Hash});
  ASSERT_TRUE(v.Refresh());
  EXPECT_EQ(texts(*held), listed);
  EXPECT_EQ(v.Get(ids[10]).value().Title, "Renamed elsewhere");
  const auto now = texts(*v.Listing());
  EXPECT_NE(std::find(now.begin(), now.end(), ids[10] + "/Renamed elsewhere/" + SearchText(renamed)), now.end());
}

// A copy that does not open whole is not used at all (never read as an
// empty vault or as part of one): every record is read and opened, and the
// next lock writes a good copy.
TEST_F(Merge, ACopyThatDoesNotOpenWholeIsNotUsed) {
  fillVault(*mem, key, 1300);
  ASSERT_TRUE(v.Refresh());
  const std::string want = tableView(v);
  v.Lock();
  ASSERT_TRUE(v.Unlock("good password"));
  const b::Bytes good = localCopy(*mem);

  // Another vault's copy of the same logins, under its own key.
  auto other = std::make_shared<MemoryBackend>();
  Secret otherKey = seedVault(*other, "other password");
  fillVault(*other, otherKey, 10);
  Vault ov{other, "alpha"};
  ASSERT_TRUE(ov.Unlock("other password"));
  ov.Lock();
  ASSERT_TRUE(ov.Unlock("other password"));
  const b::Bytes foreign = localCopy(*other);

  const size_t head = 18 + 16 + 4;  // format line, id, chunk count
  struct Case {
    const char* name;
    std::function<b::Bytes(b::Bytes)> damage;
  } cases[] = {
      {"empty", [](b::Bytes) { return b::Bytes{}; }},
      {"cut in half (a write that stopped)", [](b::Bytes c) { return b::Bytes(c.begin(), c.begin() + c.size() / 2); }},
      {"one byte short", [](b::Bytes c) { return b::Bytes(c.begin(), c.end() - 1); }},
      {"one byte more", [](b::Bytes c) { c.push_back(0); return c; }},
      {"a bit of the last chunk", [](b::Bytes c) { c[c.size() - 30] ^= 1; return c; }},
      {"a bit of the format line", [](b::Bytes c) { c[3] ^= 1; return c; }},
      {"a bit of the id", [](b::Bytes c) { c[20] ^= 1; return c; }},
      {"the chunk count", [head](b::Bytes c) { c[head - 4] += 1; return c; }},
      {"the chunk count far too large", [head](b::Bytes c) { c[head - 1] = 0x7f; return c; }},
      {"a chunk's size", [head](b::Bytes c) { c[head] += 1; return c; }},
      {"the first two chunks swapped",
       [head](b::Bytes c) {
         const size_t chunks = c[head - 4];
         auto size = [&](size_t i) { return size_t(c[head + 4 * i]) | size_t(c[head + 4 * i + 1]) << 8 | size_t(c[head + 4 * i + 2]) << 16; };
         const size_t at = head + 4 * chunks, a = size(0), z = size(1);
         b::Bytes out(c.begin(), c.begin() + at);
         std::swap(out[head], out[head + 4]);
         std::swap(out[head + 1], out[head + 5]);
         std::swap(out[head + 2], out[head + 6]);
         out.insert(out.end(), c.begin() + at + a, c.begin() + at + a + z);
         out.insert(out.end(), c.begin() + at, c.begin() + at + a);
         out.insert(out.end(), c.begin() + at + a + z, c.end());
         return out;
       }},
      {"another vault's copy", [&foreign](b::Bytes) { return foreign; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v.Lock();
    ASSERT_TRUE(mem->WriteLocal(kTableName, c.damage(good)));
    const size_t reads = mem->Reads();
    ASSERT_TRUE(v.Unlock("good password"));
    EXPECT_EQ(tableView(v), want);
    EXPECT_GE(mem->Reads() - reads, 1300u) << "the damaged copy was taken in part";
    // The lock after it writes a good copy again.
    v.Lock();
    const size_t again = mem->Reads();
    ASSERT_TRUE(v.Unlock("good password"));
    EXPECT_EQ(tableView(v), want);
    EXPECT_LE(mem->Reads() - again, 2u);
  }
}

// A copy older than the library (written before other devices' changes,
// or put back after a newer one) stands only for the records whose current
// versions it names: changed, new, deleted and conflicting records are
// opened from their sealed files, one whose new version has not arrived
// leaves the list as it would without the copy, and nothing else is read.
TEST_F(Merge, AStaleCopyStandsOnlyForTheVersionsItNames) {
  std::vector<std::string> ids = fillVault(*mem, key, 600);
  ASSERT_TRUE(v.Refresh());
  v.Lock();
  ASSERT_TRUE(v.Unlock("good password"));
  const b::Bytes stale = localCopy(*mem);
  v.Lock();

  // Another device's changes meanwhile.
  auto only = [&](const std::string& id) { return mem->Current(EntryName(id))[0].Hash; };
  Entry edited = entry(ids[10], "edited elsewhere", 9000, "beta");
  edited.Password = "new password";
  putEntry(*mem, key, edited, {only(ids[10])});
  putEntry(*mem, key, entry(ids[11], "a conflicting edit", 9000, "gamma"));  // beside the current one
  Entry tomb = entry(ids[12], "deleted elsewhere", 9000, "beta");
  tomb.Deleted = true;
  putEntry(*mem, key, tomb, {only(ids[12])});
  putEntry(*mem, key, entry(NewID(), "new elsewhere", 9000, "beta"));
  mem->Withhold(putEntry(*mem, key, entry(ids[13], "not here yet", 9000, "beta"), {only(ids[13])}));
  putEntry(*mem, randomKey(), entry(ids[14], "under another key", 9000, "beta"), {only(ids[14])});
  // A version the device that wrote it replaced again: neither is the copy's.
  std::string first = putEntry(*mem, key, entry(ids[15], "first try", 9000, "beta"), {only(ids[15])});
  putEntry(*mem, key, entry(ids[15], "second try", 9001, "beta"), {first});

  // What the table is without any copy.
  ASSERT_TRUE(mem->WriteLocal(kTableName, {}));
  ASSERT_TRUE(v.Unlock("good password"));
  const std::string want = tableView(v);
  ASSERT_EQ(v.Get(ids[10])->Title, "edited elsewhere");
  ASSERT_FALSE(v.Get(ids[12]));
  ASSERT_FALSE(v.Get(ids[13]));
  ASSERT_FALSE(v.Get(ids[14]));
  ASSERT_EQ(v.Get(ids[15])->Title, "second try");
  // The copy this lock leaves is written before the stale one is put in
  // its place: the next unlock waits for it.
  v.Lock();
  ASSERT_TRUE(v.Unlock("good password"));
  v.Lock();

  ASSERT_TRUE(mem->WriteLocal(kTableName, stale));
  const size_t reads = mem->Reads();
  ASSERT_TRUE(v.Unlock("good password"));
  EXPECT_EQ(tableView(v), want);
  // The header; the changed records' versions (10, 11 twice, 12, the new
  // one, 14 and 15); the foreign record of before.
  EXPECT_LE(mem->Reads() - reads, 9u);
}

// An unlock at the change mark the last lock's copy stands for takes the
// table from it without listing the records; any change meanwhile, or a
// copy that is not the one that lock left, and the records are listed and
// what changed is seen.
TEST(Vault, AnUnlockAtTheMarkOfTheLastLocksCopyListsNothing) {
  auto mem = std::make_shared<TellingBackend>();
  Secret key = seedVault(*mem, "good password");
  std::vector<std::string> ids = putLogins(*mem, key, 700);
  auto v = New(mem, "desk");
  ASSERT_TRUE(v->Unlock("good password"));  // no copy yet: every record opened
  v->Lock();
  v->WaitCopied();
  const b::Bytes left = localCopy(*mem);
  ASSERT_TRUE(v->Unlock("good password"));
  const std::string before = tableView(*v);
  v->Lock();
  auto only = [&](const std::string& id) { return mem->Current(EntryName(id))[0].Hash; };
  struct Case {
    const char* name;
    std::function<void()> meanwhile;  // while locked
    bool lists;
    const char* title3;  // ids[3]'s title after the unlock
    bool written;        // the copy on disk written again
  };
  const std::vector<Case> cases = {
      {"nothing changed", [] {}, false, "login 3", false},
      {"nothing changed again", [] {}, false, "login 3", false},
      {"locked again", [&] { v->Lock(); }, false, "login 3", false},
      {"a wrong password first", [&] { EXPECT_TRUE(b::Is(v->Unlock("wrong password").error(), ErrWrongPassword)); },
       false, "login 3", false},
      // Listed, and the listing shows the copy holds every record.
      {"content arrived", [&] { ++mem->mark; }, true, "login 3", false},
      {"an edit elsewhere", [&] { putEntry(*mem, key, entry(ids[3], "edited", 9000, "beta"), {only(ids[3])}); }, true,
       "edited", true},
      // The copy of before the edit, whole and opening, but not the one
      // the last lock left.
      {"an older copy put back", [&] { ASSERT_TRUE(mem->WriteLocal(kTableName, left)); }, true, "edited", true},
      {"a damaged copy", [&] { ASSERT_TRUE(mem->WriteLocal(kTableName, b::AsBytes("brindlock table 2\nnot one"))); },
       true, "edited", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v->WaitCopied();
    c.meanwhile();
    const b::Bytes onDisk = localCopy(*mem);
    const int lists = mem->wholeLists.load();
    ASSERT_TRUE(v->Unlock("good password"));
    EXPECT_EQ(mem->wholeLists.load() > lists, c.lists);
    auto e = v->Get(ids[3]);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Title, c.title3);
    EXPECT_EQ(v->Entries().size(), 700u);
    if (!c.lists) {
      EXPECT_TRUE(tableView(*v) == before);
    }
    // A table the copy holds whole is not written again, neither after
    // the unlock nor by the lock; any other is.
    v->WaitCopied();
    EXPECT_EQ(localCopy(*mem) != onDisk, c.written) << "after the unlock";
    v->Lock();
    v->WaitCopied();
    EXPECT_EQ(localCopy(*mem) != onDisk, c.written) << "after the lock";
  }
}

// The same records as the copy's rows, one of them changed elsewhere
// while locked: the copy must not stand for that record, wherever it lies
// among the copy's chunks.
TEST_F(Merge, ACopyWithEveryRecordButOneChangedStandsOnlyForTheRest) {
  // Every version here and opening: the copy holds a row for each record.
  std::vector<std::string> ids;
  for (int i = 0; i < 1100; ++i) {
    ids.push_back(NewID());
    putEntry(*mem, key, entry(ids.back(), "login " + std::to_string(i), 1000 + i, "alpha"));
  }
  ASSERT_TRUE(v.Refresh());
  v.Lock();
  ASSERT_TRUE(v.Unlock("good password"));
  const b::Bytes copy = localCopy(*mem);
  v.Lock();
  auto only = [&](const std::string& id) { return mem->Current(EntryName(id))[0].Hash; };
  auto titleOf = [&](const std::string& id) -> std::string {
    auto e = v.Get(id);
    return e ? e->Title : "(not listed)";
  };
  struct Case {
    const char* name;
    size_t at;
    std::function<void(const std::string& id)> change;
  };
  const std::vector<Case> cases = {
      {"an edit in the first chunk", 3,
       [&](const std::string& id) { putEntry(*mem, key, entry(id, "edited elsewhere", 9000, "beta"), {only(id)}); }},
      {"an edit in the last chunk", 1090,
       [&](const std::string& id) { putEntry(*mem, key, entry(id, "edited elsewhere", 9000, "beta"), {only(id)}); }},
      {"a conflicting version beside", 600,
       [&](const std::string& id) { putEntry(*mem, key, entry(id, "a conflicting edit", 9000, "gamma")); }},
      {"a deletion", 700,
       [&](const std::string& id) {
         Entry tomb = entry(id, "deleted elsewhere", 9000, "beta");
         tomb.Deleted = true;
         putEntry(*mem, key, tomb, {only(id)});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(ids[c.at]);
    // What the table is without any copy.
    ASSERT_TRUE(mem->WriteLocal(kTableName, {}));
    ASSERT_TRUE(v.Unlock("good password"));
    const std::string want = tableView(v), wantTitle = titleOf(ids[c.at]);
    v.Lock();
    v.WaitCopied();
    // The copy of before every change, put back.
    ASSERT_TRUE(mem->WriteLocal(kTableName, copy));
    ASSERT_TRUE(v.Unlock("good password"));
    EXPECT_EQ(titleOf(ids[c.at]), wantTitle);
    // The whole table, not printed: a thousand logins.
    EXPECT_TRUE(tableView(v) == want);
    v.Lock();
    v.WaitCopied();
  }
}

// A lock hands its table to the copy's writer and returns; an unlock that
// follows at once reads the copy only once it is whole, and a vault
// dropped while unlocked leaves its copy before it is gone.
TEST(Vault, TheCopyIsWrittenWholeBeforeItIsReadAndWhenTheVaultCloses) {
  auto mem = std::make_shared<MemoryBackend>();
  Secret key = seedVault(*mem, "good password");
  fillVault(*mem, key, 1300);
  std::string want;
  {
    Vault v{mem, "alpha"};
    ASSERT_TRUE(v.Unlock("good password"));
    want = tableView(v);
    for (int i = 0; i < 5; ++i) {
      v.Lock();
      ASSERT_TRUE(v.Unlock("good password"));
      EXPECT_EQ(tableView(v), want) << i;
    }
    ASSERT_TRUE(v.Save(entry("", "saved before closing", 0, "")));
    want = tableView(v);
  }
  Vault again{mem, "alpha"};
  const size_t reads = mem->Reads();
  ASSERT_TRUE(again.Unlock("good password"));
  EXPECT_EQ(tableView(again), want);
  EXPECT_LE(mem->Reads() - reads, 2u);
}

// An unlock that opened records leaves the copy at once, not only at the
// lock: a program killed while unlocked (no lock, no destructor) still
// finds its table on disk at the next start. An unlock by the saved key
// takes its table from that copy as a password unlock does, and still
// refuses a key that does not open the vault's records.
TEST(Vault, AnUnlockLeavesTheCopyWithoutALockAndTheSavedKeyUsesIt) {
  auto mem = std::make_shared<MemoryBackend>();
  Secret key = seedVault(*mem, "good password");
  fillVault(*mem, key, 1300);
  auto killed = New(mem, "alpha");  // never locked nor dropped below
  ASSERT_TRUE(killed->Unlock("good password"));
  const std::string want = tableView(*killed);
  killed->WaitCopied();
  ASSERT_TRUE(mem->ReadLocal(kTableName, kTableLimit)) << "no copy before the lock";

  Vault after{mem, "alpha"};
  size_t reads = mem->Reads();
  ASSERT_TRUE(after.Unlock("good password"));
  EXPECT_EQ(tableView(after), want);
  EXPECT_LE(mem->Reads() - reads, 2u) << "the unlock after the kill opened the records again";

  after.Lock();
  reads = mem->Reads();
  ASSERT_TRUE(after.UnlockWithKey(key.span()));
  EXPECT_EQ(tableView(after), want);
  // The headers, the foreign version and one version that vouches for the
  // key; the search for that one goes in name order and meets the foreign
  // version again when its random id sorts first (about one vault in 1,300).
  EXPECT_LE(mem->Reads() - reads, 5u) << "the saved key opened every record";

  // A key of another vault is refused, also beside a copy sealed under it.
  after.Lock();
  Secret wrong = randomKey();
  EXPECT_TRUE(b::Is(after.UnlockWithKey(wrong.span()).error(), ErrWrongPassword));
  EXPECT_FALSE(after.Unlocked());
  {
    auto forged = std::make_shared<MemoryBackend>();
    seedVault(*forged, "other password");
    fillVault(*forged, wrong, 3);
    Vault f{forged, "alpha"};
    ASSERT_TRUE(f.UnlockWithKey(wrong.span()));
    f.Lock();
    f.WaitCopied();
    ASSERT_TRUE(mem->WriteLocal(kTableName, localCopy(*forged)));
  }
  EXPECT_TRUE(b::Is(after.UnlockWithKey(wrong.span()).error(), ErrWrongPassword));
  EXPECT_FALSE(after.Unlocked());
  ASSERT_TRUE(after.UnlockWithKey(key.span()));
  EXPECT_EQ(tableView(after), want);
}

// The table copy as a forger would remake it: opened with the vault key,
// its rows and list order changed, and sealed again whole, so that every
// chunk opens and only the copy's own checks stand between it and the
// table.
struct CopyParts {
  std::string format, id;
  std::string sealAs;  // the format whose seal Write uses, when not `format`'s
  uint32_t perChunk = 0, total = 0;
  std::vector<std::string> rows;  // each as written
  std::vector<std::string> ids;   // each row's login id
  std::vector<uint32_t> order;

  static Secret key(const Secret& vaultKey) {
    constexpr std::string_view label = "brindlock table-copy key v1";
    Secret k(crypto_auth_hmacsha256_BYTES);
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, vaultKey.data(), vaultKey.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const uint8_t*>(label.data()), label.size());
    crypto_auth_hmacsha256_final(&st, k.data());
    return k;
  }
  static b::Bytes aad(std::string_view id, uint32_t i, uint32_t chunks) {
    std::string a = "brindlock.table" + std::string(id);
    for (uint32_t v : {i, chunks})
      for (int s = 0; s < 32; s += 8) a.push_back(char(uint8_t(v >> s)));
    return bytes(a);
  }
  static uint32_t u32(std::string_view b, size_t& at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(b[at + size_t(i)])) << (8 * i);
    at += 4;
    return v;
  }
  static void put32(std::string& out, uint32_t v) {
    for (int s = 0; s < 32; s += 8) out.push_back(char(uint8_t(v >> s)));
  }
  // Chunk i sealed or opened as `format` seals it: AES-256-GCM under the
  // file's own key (HMAC-SHA256 of its id under the copy key), the
  // chunk's number as nonce, the tag after the ciphertext; or, in the
  // format before, the records' seal under the copy key.
  std::optional<std::string> chunk(bool seal, const Secret& copy, uint32_t i, uint32_t chunks,
                                   std::string_view in) const {
    const b::Bytes a = aad(id, i, chunks);
    if ((sealAs.empty() ? format : sealAs) != "brindlock table 3\n") {
      if (seal) {
        const b::Bytes out = Seal(copy.span(), a, b::AsBytes(in)).value();
        return std::string(out.begin(), out.end());
      }
      auto p = Open(copy.span(), a, b::AsBytes(in));
      if (!p) return std::nullopt;
      return std::string(p->text());
    }
    Secret k(crypto_auth_hmacsha256_BYTES);
    crypto_auth_hmacsha256(k.data(), reinterpret_cast<const uint8_t*>(id.data()), id.size(), copy.data());
    uint8_t iv[12] = {uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16), uint8_t(i >> 24)};
    if (!seal && in.size() < 16) return std::nullopt;
    const size_t n = seal ? in.size() : in.size() - 16;
    std::string out(n, '\0');
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = c && EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, k.data(), iv, seal ? 1 : 0) == 1 &&
              EVP_CipherUpdate(c, nullptr, &len, a.data(), int(a.size())) == 1 &&
              EVP_CipherUpdate(c, reinterpret_cast<uint8_t*>(out.data()), &len,
                               reinterpret_cast<const uint8_t*>(in.data()), int(n)) == 1;
    std::string tag(16, '\0');
    if (ok && !seal) {
      tag = std::string(in.substr(n));
      ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1;
    }
    ok = ok && EVP_CipherFinal_ex(c, reinterpret_cast<uint8_t*>(out.data()) + len, &len) == 1;
    if (ok && seal) ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok) return std::nullopt;
    return seal ? out + tag : out;
  }

  static CopyParts Read(const b::Bytes& file, const Secret& vaultKey) {
    const Secret k = key(vaultKey);
    const std::string_view f(reinterpret_cast<const char*>(file.data()), file.size());
    CopyParts c;
    c.format = std::string(f.substr(0, 18));
    c.id = std::string(f.substr(18, 16));
    size_t at = 34;
    const uint32_t chunks = u32(f, at);
    std::vector<std::string> plain;
    size_t body = at + 4 * size_t(chunks);
    for (uint32_t i = 0; i < chunks; ++i) {
      const uint32_t n = u32(f, at);
      auto p = c.chunk(false, k, i, chunks, f.substr(body, n));
      EXPECT_TRUE(p) << "chunk " << i;
      plain.emplace_back(p ? *p : std::string());
      body += n;
    }
    size_t o = 0;
    const std::string& last = plain.back();
    c.perChunk = u32(last, o);
    c.total = u32(last, o);
    c.order.resize(u32(last, o));
    for (uint32_t& i : c.order) i = u32(last, o);
    for (uint32_t i = 0; i + 1 < chunks; ++i) {
      const std::string& p = plain[i];
      for (size_t r = 0; r < p.size();) {
        const size_t from = r;
        const uint32_t hashes = u32(p, r);
        for (uint32_t h = 0; h < hashes; ++h) r += u32(p, r);
        const uint32_t idSize = u32(p, r);
        c.ids.push_back(p.substr(r, idSize));
        r += idSize;
        for (int t = 0; t < 6; ++t) r += u32(p, r);  // title, user, password, address, notes, device
        r += 8 + 1;                                  // time, deleted
        r += u32(p, r);                              // search text
        r += 4;                                      // the title's share of it
        c.rows.push_back(p.substr(from, r - from));
      }
    }
    return c;
  }

  b::Bytes Write(const Secret& vaultKey) const {
    const Secret k = key(vaultKey);
    const uint32_t chunks = uint32_t((rows.size() + perChunk - 1) / perChunk + 1);
    std::vector<b::Bytes> sealed;
    for (uint32_t i = 0; i < chunks; ++i) {
      std::string p;
      if (i + 1 == chunks) {
        put32(p, perChunk);
        put32(p, total);
        put32(p, uint32_t(order.size()));
        for (uint32_t r : order) put32(p, r);
      } else {
        for (size_t r = size_t(i) * perChunk; r < std::min(rows.size(), size_t(i + 1) * perChunk); ++r) p += rows[r];
      }
      sealed.push_back(bytes(chunk(true, k, i, chunks, p).value()));
    }
    std::string head = format + id;
    put32(head, chunks);
    for (const b::Bytes& s : sealed) put32(head, uint32_t(s.size()));
    b::Bytes out = bytes(head);
    for (const b::Bytes& s : sealed) out.insert(out.end(), s.begin(), s.end());
    return out;
  }
  // Rows a and c change places, and the list names each where it now is.
  void SwapRows(size_t a, size_t c) {
    std::swap(rows[a], rows[c]);
    std::swap(ids[a], ids[c]);
    for (uint32_t& i : order) i = i == a ? uint32_t(c) : i == c ? uint32_t(a) : i;
  }
  size_t RowOf(const std::string& id) const { return size_t(std::find(ids.begin(), ids.end(), id) - ids.begin()); }
  size_t PlaceOf(const std::string& id) const {
    return size_t(std::find(order.begin(), order.end(), uint32_t(RowOf(id))) - order.begin());
  }
};

// A copy whose every chunk opens under the vault's key, but whose rows are
// not in id order, whose list is not their list order, or that is cut
// short or of a format of before, is refused whole: the unlock opens every
// record from its sealed file and the next lock leaves a good copy. Both
// with the copy standing for the records as the last lock left them (its
// id theirs, nothing listed beside argon2id) and as one the records are
// compared with.
TEST(Vault, ACopyThatOpensButIsOutOfOrderOrCutShortIsRefusedWhole) {
  auto mem = std::make_shared<MarkedBackend>();
  Secret key = seedVault(*mem, "good password");
  std::vector<std::string> ids;
  auto add = [&](const std::string& title) {
    ids.push_back(NewID());
    putEntry(*mem, key, entry(ids.back(), title, 1000 + int64_t(ids.size()), "alpha"));
  };
  for (int i = 0; i < 1100; ++i) add("login " + std::to_string(10000 + i));  // three chunks of rows
  // Titles that only their ends tell apart, and two that only their ids do.
  add("Alike in their first bytes, A");
  add("Alike in their first bytes, B");
  add("Twin");
  add("Twin");
  const std::string alikeA = ids[1100], alikeB = ids[1101];
  const std::string twinA = std::min(ids[1102], ids[1103]), twinB = std::max(ids[1102], ids[1103]);
  Entry tomb = entry(ids[7], "gone", 9000, "alpha");
  tomb.Deleted = true;
  putEntry(*mem, key, tomb, {mem->Current(EntryName(ids[7]))[0].Hash});
  const std::string tombID = ids[7];
  const size_t records = ids.size();

  auto v = New(mem, "desk");
  // No copy yet: every record opened; the header gains its removal key.
  ASSERT_TRUE(v->Unlock("good password"));
  v->Lock();
  ASSERT_TRUE(v->Unlock("good password"));
  const std::string want = tableView(*v);
  v->Lock();
  v->WaitCopied();
  const CopyParts good = CopyParts::Read(localCopy(*mem), key);
  ASSERT_EQ(good.rows.size(), records);
  ASSERT_EQ(good.order.size(), records - 1);
  ASSERT_EQ(good.perChunk, 512u);
  ASSERT_LT(good.PlaceOf(alikeA) + 1, good.order.size());
  ASSERT_EQ(good.PlaceOf(alikeA) + 1, good.PlaceOf(alikeB));
  ASSERT_EQ(good.PlaceOf(twinA) + 1, good.PlaceOf(twinB));

  struct Case {
    const char* name;
    std::function<void(CopyParts&)> change;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"as written (the forger's own check)", [](CopyParts&) {}, false},
      {"two listed logins swapped in the list", [](CopyParts& c) { std::swap(c.order[20], c.order[21]); }, true},
      {"the list's first and last swapped", [](CopyParts& c) { std::swap(c.order.front(), c.order.back()); }, true},
      {"titles alike in their first 16 bytes swapped in the list",
       [&](CopyParts& c) { std::swap(c.order[c.PlaceOf(alikeA)], c.order[c.PlaceOf(alikeB)]); }, true},
      {"equal titles swapped in the list (their ids tell them apart)",
       [&](CopyParts& c) { std::swap(c.order[c.PlaceOf(twinA)], c.order[c.PlaceOf(twinB)]); }, true},
      {"a login listed twice", [](CopyParts& c) { c.order[30] = c.order[31]; }, true},
      {"the tombstone listed in a login's place", [&](CopyParts& c) { c.order[40] = uint32_t(c.RowOf(tombID)); }, true},
      {"two rows out of id order within a chunk", [](CopyParts& c) { c.SwapRows(100, 101); }, true},
      {"two rows out of id order across two chunks", [](CopyParts& c) { c.SwapRows(511, 512); }, true},
      {"the first row after the last", [](CopyParts& c) { c.SwapRows(0, c.rows.size() - 1); }, true},
      {"a row written twice in place of the next",
       [](CopyParts& c) {
         c.rows[201] = c.rows[200];
         c.ids[201] = c.ids[200];
       },
       true},
      {"the last row cut off", [](CopyParts& c) { c.rows.pop_back(); }, true},
      {"the last chunk of rows cut off",
       [](CopyParts& c) { c.rows.resize(size_t(c.perChunk) * 2); }, true},
      {"the format of before", [](CopyParts& c) { c.format = "brindlock table 1\n"; }, true},
      // Still read, and written again in the current format.
      {"the last format, every row as written", [](CopyParts& c) { c.format = "brindlock table 2\n"; }, false},
      {"the last format, two rows out of id order",
       [](CopyParts& c) {
         c.format = "brindlock table 2\n";
         c.SwapRows(100, 101);
       },
       true},
      {"chunks sealed the last format's way under the current name",
       [](CopyParts& c) { c.sealAs = "brindlock table 2\n"; }, true},
      {"chunks sealed the current way under the last format's name",
       [](CopyParts& c) {
         c.format = "brindlock table 2\n";
         c.sealAs = "brindlock table 3\n";
       },
       true},
  };
  for (bool standing : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (standing ? ", standing for the records" : ", compared with the records"));
      v->WaitCopied();
      CopyParts forged = good;
      c.change(forged);
      // The id of the copy the last lock left stands for the records; a
      // copy of another id is compared with them.
      const b::Bytes left = localCopy(*mem);
      forged.id.assign(left.begin() + 18, left.begin() + 34);
      if (!standing) forged.id[0] = char(forged.id[0] ^ 1);
      ASSERT_TRUE(mem->WriteLocal(kTableName, forged.Write(key)));
      const int lists = mem->lists.load();
      const size_t reads = mem->Reads();
      ASSERT_TRUE(v->Unlock("good password"));
      EXPECT_TRUE(tableView(*v) == want) << "the table is not the records'";
      if (c.refused) {
        EXPECT_GE(mem->Reads() - reads, records) << "the copy was taken in part";
      } else {
        EXPECT_LE(mem->Reads() - reads, 1u) << "the copy was not taken";
        EXPECT_EQ(mem->lists.load() > lists + 1, !standing) << "listed beside argon2id";
      }
      // The next lock leaves a good copy, and the unlock after takes it.
      v->Lock();
      v->WaitCopied();
      EXPECT_EQ(CopyParts::Read(localCopy(*mem), key).format, "brindlock table 3\n");
      const size_t again = mem->Reads();
      ASSERT_TRUE(v->Unlock("good password"));
      EXPECT_TRUE(tableView(*v) == want);
      EXPECT_LE(mem->Reads() - again, 1u) << "no good copy after the refused one";
      v->Lock();
    }
  }
}

// A vault opened again after a start has no copy that stands for the
// records: what its first unlock reads beside argon2id (the copy and the
// records' versions) is read ahead while the lock screen shows, and taken
// by an unlock at the same change mark; a change meanwhile is still seen,
// and a wrong password keeps what was read for the next try.
TEST(Vault, WhatAnUnlockReadsIsReadAheadWhileLockedAndTakenOnlyAtTheSameMark) {
  auto mem = std::make_shared<TellingBackend>();
  Secret key = seedVault(*mem, "good password");
  std::vector<std::string> ids = putLogins(*mem, key, 700);
  {
    auto first = New(mem, "desk");
    ASSERT_TRUE(first->Unlock("good password"));  // the header gains its removal key
    first->Lock();
  }
  auto only = [&](const std::string& id) { return mem->Current(EntryName(id))[0].Hash; };
  struct Case {
    const char* name;
    std::function<void(Vault&)> meanwhile;  // after the read ahead
    bool listed;                            // the records listed again by the unlock
    const char* title3;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](Vault&) {}, false, "login 3"},
      {"a wrong password first",
       [](Vault& v) { EXPECT_TRUE(b::Is(v.Unlock("wrong password").error(), ErrWrongPassword)); }, false, "login 3"},
      {"an edit elsewhere",
       [&](Vault&) { putEntry(*mem, key, entry(ids[3], "edited", 9000, "beta"), {only(ids[3])}); }, true, "edited"},
      {"content arrived", [&](Vault&) { ++mem->mark; }, true, "edited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A start: a vault of its own over the library.
    auto v = New(mem, "desk");
    const std::string want = [&] {
      auto fresh = New(mem, "desk");
      EXPECT_TRUE(fresh->Unlock("good password"));
      std::string t = tableView(*fresh);
      fresh->Lock();
      fresh->WaitCopied();
      return t;
    }();
    v->ReadAhead();
    v->WaitCopied();
    const int lists = mem->wholeLists.load();
    v->ReadAhead();  // once per lock
    v->WaitCopied();
    EXPECT_EQ(mem->wholeLists.load(), lists) << "read ahead twice";
    c.meanwhile(*v);
    const int before = mem->wholeLists.load();
    const int read = mem->versionsRead.load();
    ASSERT_TRUE(v->Unlock("good password"));
    EXPECT_EQ(mem->wholeLists.load() > before, c.listed);
    EXPECT_LE(mem->versionsRead.load() - read, c.listed ? 1 : 0) << "records opened beside the copy";
    auto e = v->Get(ids[3]);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Title, c.title3);
    if (!c.listed) {
      EXPECT_TRUE(tableView(*v) == want);
    }
    EXPECT_EQ(v->Entries().size(), 700u);
    // A lock whose copy stands for the records: the copy alone is read
    // ahead, nothing listed.
    v->Lock();
    v->WaitCopied();
    const int locked = mem->wholeLists.load();
    v->ReadAhead();
    v->WaitCopied();
    EXPECT_EQ(mem->wholeLists.load(), locked) << "listed ahead beside a copy that stands";
  }
}

// On a device with no table copy yet, every record is read while the
// vault is locked, and the unlock opens them without reading or listing
// anything beside argon2id; what was read is taken only at the same change
// mark. The copy that unlock leaves is the one the next start opens.
TEST(Vault, WithNoCopyEveryRecordIsReadWhileLockedAndTakenOnlyAtTheSameMark) {
  struct Case {
    const char* name;
    // After the read ahead; given the backend, its key and the logins' ids.
    std::function<void(TellingBackend&, const Secret&, const std::vector<std::string>&, Vault&)> meanwhile;
    bool readAgain;  // the unlock lists and reads the records itself
    const char* title3;
  };
  auto only = [](TellingBackend& m, const std::string& id) { return m.Current(EntryName(id))[0].Hash; };
  const std::vector<Case> cases = {
      {"nothing changed", [](TellingBackend&, const Secret&, const std::vector<std::string>&, Vault&) {}, false,
       "login 3"},
      {"a wrong password first",
       [](TellingBackend&, const Secret&, const std::vector<std::string>&, Vault& v) {
         EXPECT_TRUE(b::Is(v.Unlock("wrong password").error(), ErrWrongPassword));
       },
       false, "login 3"},
      {"an edit elsewhere",
       [&](TellingBackend& m, const Secret& key, const std::vector<std::string>& ids, Vault&) {
         putEntry(m, key, entry(ids[3], "edited", 9000, "beta"), {only(m, ids[3])});
       },
       true, "edited"},
      {"content arrived", [](TellingBackend& m, const Secret&, const std::vector<std::string>&, Vault&) { ++m.mark; },
       true, "login 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A header that has its removal key already: the unlock writes
    // nothing, as on a device that joined a vault.
    auto mem = std::make_shared<TellingBackend>();
    Secret key = randomKey();
    Header h = headerFor(key, "good password", now());
    h.RemovalKey = RemovalPublicKey(key.span());
    putHeader(*mem, h);
    std::vector<std::string> ids = putLogins(*mem, key, 700);
    auto v = New(mem, "desk");
    v->ReadAhead();
    v->WaitCopied();
    ASSERT_FALSE(mem->ReadLocal(kTableName, kTableLimit)) << "a copy before any unlock";
    EXPECT_GE(mem->versionsRead.load(), 700) << "nothing read ahead";
    c.meanwhile(*mem, key, ids, *v);
    const int lists = mem->wholeLists.load(), read = mem->versionsRead.load();
    ASSERT_TRUE(v->Unlock("good password"));
    EXPECT_EQ(mem->wholeLists.load() > lists, c.readAgain);
    if (c.readAgain)
      EXPECT_GE(mem->versionsRead.load() - read, 700);
    else
      EXPECT_EQ(mem->versionsRead.load() - read, 0) << "records read beside argon2id";
    auto e = v->Get(ids[3]);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Title, c.title3);
    EXPECT_EQ(v->Entries().size(), 700u);
    const std::string want = tableView(*v);
    // The copy this unlock asked for, once written, is what a later start
    // opens: it reads no record.
    v->WaitCopied();
    ASSERT_TRUE(mem->ReadLocal(kTableName, kTableLimit)) << "no copy after the unlock";
    auto next = New(mem, "desk");
    const int before = mem->versionsRead.load();
    ASSERT_TRUE(next->Unlock("good password"));
    EXPECT_EQ(mem->versionsRead.load() - before, 0) << "the copy was not taken";
    EXPECT_EQ(tableView(*next), want);
  }
}

// After a lock whose copy stands for the records, the copy is read while
// the vault is locked, and the unlock opens it without reading anything
// beside argon2id; it is taken only while it is the copy that stands, at
// the same change mark, and a damaged one is refused whole: the unlock then
// opens every record, never an empty or partial table.
TEST(Vault, TheCopyALockLeftIsReadWhileLockedAndTakenOnlyWhileItStands) {
  auto mem = std::make_shared<TellingBackend>();
  Secret key = seedVault(*mem, "good password");
  std::vector<std::string> ids = putLogins(*mem, key, 700);
  {
    auto first = New(mem, "desk");
    ASSERT_TRUE(first->Unlock("good password"));
    first->Lock();
    first->WaitCopied();
  }
  b::Bytes putBack;
  auto only = [&](const std::string& id) { return mem->Current(EntryName(id))[0].Hash; };
  struct Case {
    const char* name;
    std::function<void(Vault&)> beforeLock, beforeAhead, afterAhead;
    bool copyReadAgain;  // by the unlock itself
    bool listed;         // the records listed by the unlock
    bool everyRecord;    // every record opened from its sealed file
    bool damagedLeft = false;  // the file left damaged for the next start
  };
  auto none = [](Vault&) {};
  auto damaged = [&](Vault&) {
    b::Bytes c = localCopy(*mem);
    c[c.size() - 3] ^= 0x40;  // within the last chunk's tag: the file's id stays
    ASSERT_TRUE(mem->WriteLocal(kTableName, c));
  };
  const std::vector<Case> cases = {
      {"nothing changed", none, none, none, false, false, false},
      {"a wrong password first", none, none,
       [](Vault& v) { EXPECT_TRUE(b::Is(v.Unlock("wrong password").error(), ErrWrongPassword)); }, false, false,
       false},
      {"an edit elsewhere after it was read", none, none,
       [&](Vault&) { putEntry(*mem, key, entry(ids[3], "edited", 9000, "beta"), {only(ids[3])}); }, true, true, false},
      {"an older copy put back before it was read",
       [&](Vault& v) {
         putBack = localCopy(*mem);
         Entry e = v.Get(ids[5]).value();
         e.Title = "saved here";
         EXPECT_TRUE(v.Save(e));
       },
       [&](Vault&) { ASSERT_TRUE(mem->WriteLocal(kTableName, putBack)); }, none, true, true, false},
      {"the copy damaged before it was read", none, damaged, none, false, true, true},
      {"the copy damaged after it was read", none, none, damaged, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = New(mem, "desk");
    ASSERT_TRUE(v->Unlock("good password"));
    c.beforeLock(*v);
    v->Lock();
    v->WaitCopied();
    c.beforeAhead(*v);
    const int copies = mem->copiesRead.load();
    v->ReadAhead();
    v->WaitCopied();
    EXPECT_EQ(mem->copiesRead.load() - copies, 1) << "the copy not read while locked";
    v->ReadAhead();  // once per lock
    v->WaitCopied();
    EXPECT_EQ(mem->copiesRead.load() - copies, 1) << "read ahead twice";
    c.afterAhead(*v);
    const int lists = mem->wholeLists.load(), read = mem->versionsRead.load(), again = mem->copiesRead.load();
    ASSERT_TRUE(v->Unlock("good password"));
    EXPECT_EQ(mem->copiesRead.load() > again, c.copyReadAgain);
    EXPECT_EQ(mem->wholeLists.load() > lists, c.listed);
    const int opened = mem->versionsRead.load() - read;
    if (c.everyRecord) {
      EXPECT_GE(opened, 700);
    } else {
      EXPECT_LE(opened, 1) << "records opened beside the copy";
    }
    EXPECT_EQ(v->Entries().size(), 700u);
    const std::string view = tableView(*v);
    v->Lock();
    v->WaitCopied();
    // The next start takes the copy left without opening a record, but
    // for one damaged after it was read, which it refuses whole.
    auto next = New(mem, "desk");
    const int before = mem->versionsRead.load();
    ASSERT_TRUE(next->Unlock("good password"));
    if (c.damagedLeft) {
      EXPECT_GE(mem->versionsRead.load() - before, 700);
    } else {
      EXPECT_EQ(mem->versionsRead.load() - before, 0) << "no good copy left";
    }
    EXPECT_TRUE(tableView(*next) == view);
    next->Lock();
    next->WaitCopied();
    // Exactly what is stored: what a vault that opens every record shows.
    ASSERT_TRUE(mem->WriteLocal(kTableName, b::AsBytes("none")));
    auto fresh = New(mem, "desk");
    ASSERT_TRUE(fresh->Unlock("good password"));
    EXPECT_TRUE(tableView(*fresh) == view);
    fresh->Lock();
    fresh->WaitCopied();
  }
}

// A refresh after another device's changes, which the backend cannot name,
// opens only the records whose versions changed (and those whose versions
// did not all open), and leaves the table a fresh unlock builds: edits that
// move a login in the list, a conflict, a deletion, new logins, a version
// that has not arrived and then arrives.
TEST(Vault, ARefreshOpensOnlyWhatAnotherDeviceChanged) {
  auto mem = std::make_shared<TellingBackend>();
  Secret key = seedVault(*mem, "good password");
  std::vector<std::string> ids = fillVault(*mem, key, 1000);
  auto v = New(mem, "desk");
  ASSERT_TRUE(v->Unlock("good password"));
  auto only = [&](const std::string& id) { return mem->Current(EntryName(id))[0].Hash; };
  auto check = [&](const char* step, int most) {
    SCOPED_TRACE(step);
    const int read = mem->versionsRead.load();
    ASSERT_TRUE(v->Refresh());
    EXPECT_LE(mem->versionsRead.load() - read, most) << "the refresh opened every record again";
    auto fresh = New(mem, "desk");
    ASSERT_TRUE(fresh->Unlock("good password"));
    EXPECT_EQ(tableView(*v), tableView(*fresh));
    EXPECT_EQ(v->Listing()->size(), v->Entries().size());
  };
  // Written straight to the backend, as a sync brings them: no names.
  putEntry(*mem, key, entry(ids[10], "aaa first now", 9000, "beta"), {only(ids[10])});
  putEntry(*mem, key, entry(ids[11], "zzz a conflicting edit", 9000, "gamma"));
  Entry tomb = entry(ids[12], "deleted elsewhere", 9000, "beta");
  tomb.Deleted = true;
  putEntry(*mem, key, tomb, {only(ids[12])});
  for (int i = 0; i < 40; ++i) putEntry(*mem, key, entry(NewID(), "new " + std::to_string(i), 9000, "beta"));
  const std::string late = putEntry(*mem, key, entry(ids[13], "not here yet", 9000, "beta"), {only(ids[13])});
  mem->Withhold(late);
  // 3 changed records (one of them twice), 40 new, the late one and the
  // two that never open (the withheld one of fillVault and the foreign one).
  check("changes from another device", 3 + 1 + 40 + 1 + 2 + 2);
  ASSERT_FALSE(v->Get(ids[13]));
  mem->Release(late);
  ++mem->mark;
  check("the late version arrived", 1 + 2 + 2);
  EXPECT_EQ(v->Get(ids[13]).value().Title, "not here yet");
  EXPECT_EQ(v->Entries().front().Title, "aaa first now");
}

// The records of another backend with no change mark: a vault over it
// lists and opens every record at each refresh, unseen by the other's
// counts.
class Unmarked final : public Backend {
 public:
  explicit Unmarked(std::shared_ptr<MemoryBackend> m) : m_(std::move(m)) {}
  b::Result<std::vector<Blob>> Heads(std::string_view prefix) override { return m_->MemoryBackend::Heads(prefix); }
  b::Status Put(std::string_view name, std::span<const uint8_t> content,
                const std::vector<std::string>& replaces) override {
    return m_->MemoryBackend::Put(name, content, replaces);
  }
  b::Result<b::Bytes> Read(std::string_view hash) override { return m_->MemoryBackend::Read(hash); }
  std::vector<b::Result<b::Bytes>> ReadMany(std::span<const std::string_view> hashes) override {
    return m_->MemoryBackend::ReadMany(hashes);
  }

 private:
  std::shared_ptr<MemoryBackend> m_;
};

// Every row of a listing as a list shows and searches it, in its order.
std::string listingView(const Vault::ListedRows& rows) {
  std::string out;
  for (const auto& r : rows)
    out += b::Sprintf("%s|%s|%s|%s|%d|%s\n", r.e.ID, r.e.Title, r.e.Username, r.e.URL, r.e.Modified, r.search);
  return out;
}

// Generated: saves, renames, edits that keep a login's place, deletions
// and logins brought back, another device's edits and conflicts, versions
// that arrive late. After each step the listing a refresh patched is the
// one a whole listing of every record gives, row for row, and the listing
// a window held before the step is as it was. QUORL_RETAKE_SEED=<n> runs
// another seed.
TEST(Vault, APatchedListingIsTheOneAWholeListingGivesGenerated) {
  const uint64_t seed = uint64_t(b::EnvInt("QUORL_RETAKE_SEED", 7));
  SCOPED_TRACE(b::Sprintf("QUORL_RETAKE_SEED=%d", int64_t(seed)));
  std::mt19937_64 rng(seed);
  const auto pick = [&](size_t n) { return size_t(rng() % n); };
  // Titles that tie, differ only in case or past their first 16 bytes, or
  // sort by a letter outside ASCII: places a patch must tell apart.
  const std::vector<std::string> titles = {"a",  "A",  "bank", "Bank", "login 1234567890 b", "Login 1234567890",
                                           "login 1234567890", "\xc3\x89" "clair", "zz", "m"};
  auto mem = std::make_shared<TellingBackend>();
  Secret key = seedVault(*mem, "good password");
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    ids.push_back(NewID());
    putEntry(*mem, key, entry(ids.back(), titles[pick(titles.size())], 1000 + i, "beta"));
  }
  auto v = New(mem, "desk");
  ASSERT_TRUE(v->Unlock("good password"));
  auto whole = New(std::make_shared<Unmarked>(mem), "desk");
  ASSERT_TRUE(whole->Unlock("good password"));
  std::vector<std::string> withheld;
  // Another device's clock, now ahead of this one's and now behind.
  int64_t clock = b::NowMillis() - 2000;
  const auto current = [&](const std::string& id) {
    std::vector<std::string> hashes;
    for (const Blob& h : mem->Current(EntryName(id))) hashes.push_back(h.Hash);
    return hashes;
  };
  enum Kind { Add, Rename, Touch, Delete, Elsewhere, Conflict, Late, Arrive, Kinds };
  const char* kindName[] = {"a new login", "a rename", "an edit in place", "a deletion",
                            "another device's edit", "a conflict", "a version not here yet", "a late version arriving"};
  const int steps = 300;
  int done = 0, patched = 0;
  for (int step = 0; step < steps; ++step) {
    const Kind kind = Kind(pick(Kinds));
    SCOPED_TRACE(b::Sprintf("step %d: %s", int64_t(step), kindName[kind]));
    const std::string& id = ids[pick(ids.size())];
    const auto held = v->Listing();
    const std::string heldView = listingView(*held);
    const int read = mem->versionsRead.load();
    switch (kind) {
      case Add: {
        auto saved = v->Save(Entry{.Title = titles[pick(titles.size())], .Username = "new"});
        ASSERT_TRUE(saved);
        ids.push_back(saved->ID);
        break;
      }
      case Rename:
      case Touch: {
        auto e = v->Get(id);
        if (!e) continue;
        if (kind == Rename) e->Title = titles[pick(titles.size())];
        e->Username = "edited " + std::to_string(step);
        ASSERT_TRUE(v->Save(*e));
        break;
      }
      case Delete:
        if (!v->Get(id)) continue;
        ASSERT_TRUE(v->Delete(id));
        break;
      case Elsewhere:
      case Conflict: {
        // Written straight to the backend as a sync brings it; a conflict
        // replaces nothing, and an edit after a deletion brings it back.
        Entry e = entry(id, titles[pick(titles.size())], clock += int64_t(pick(3)) * 500, pick(2) ? "beta" : "gamma");
        e.Deleted = kind == Elsewhere && pick(4) == 0;
        putEntry(*mem, key, e, kind == Elsewhere ? current(id) : std::vector<std::string>{});
        break;
      }
      case Late:
        withheld.push_back(putEntry(*mem, key, entry(id, titles[pick(titles.size())], clock += 1, "beta"), current(id)));
        mem->Withhold(withheld.back());
        break;
      case Arrive:
        if (withheld.empty()) continue;
        // Content that arrived: the backend cannot name the record.
        mem->Release(withheld.back());
        withheld.pop_back();
        ++mem->mark;
        break;
      case Kinds:
        break;
    }
    ASSERT_TRUE(v->Refresh());
    ASSERT_TRUE(whole->Refresh());
    ++done;
    if (mem->versionsRead.load() - read < 8) ++patched;
    ASSERT_EQ(listingView(*v->Listing()), listingView(*whole->Listing()));
    ASSERT_EQ(tableView(*v), tableView(*whole));
    ASSERT_EQ(listingView(*held), heldView) << "the listing a window held changed under it";
  }
  // Most steps were taken in by patching, not by listing every record.
  EXPECT_GT(patched, done / 2) << patched << " of " << done;
}

TEST_F(Merge, ConcurrentUse) {
  for (int i = 0; i < 20; ++i) putEntry(*mem, key, entry(NewID(), "t" + std::to_string(i), 1, "x"));
  ASSERT_TRUE(v.Refresh());
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto list = v.Entries();
      EXPECT_TRUE(list.empty() || list.size() >= 20u);
      (void)v.Skipped();
    }
  });
  std::thread locker([&] {
    for (int i = 0; i < 50; ++i) {
      v.Lock();
      EXPECT_TRUE(v.UnlockWithKey(key.span()));
    }
  });
  for (int i = 0; i < 30; ++i) {
    auto r = v.Save(entry("", "saved " + std::to_string(i), 0, ""));
    EXPECT_TRUE(r || b::Is(r.error(), ErrLocked));
  }
  locker.join();
  stop = true;
  reader.join();
  ASSERT_TRUE(v.Refresh());
  EXPECT_EQ(v.Skipped(), 0);  // every version opens under the one key
}

}  // namespace
}  // namespace brindlock::vault
