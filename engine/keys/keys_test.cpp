/*
 * Exercises the key helpers on two routes: a seed becomes a keypair, signs an op text and is
 * checked by VerifyOp and by a parsed PublicKey, and a master key opens a wrapped key. Published
 * vectors pin exact bytes; the other signing tests draw random seeds, so they assert relations
 * between results rather than values. The wrapped blobs are built here directly with OpenSSL, so
 * UnwrapKey is tested against the format itself and not against a sibling function.
 */
#include "engine/keys/keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quorl::keys {
namespace {

namespace b = quorl::base;

// Takes the decoded value without a check, so pass only well-formed literals. The empty string is
// a real input: the first vector signs a zero-length message.
b::Bytes hex(std::string_view s) { return b::HexDecode(s).value(); }

// Wraps `key` the way the lake does, so the unwrap side can be checked.
std::string wrap(std::string_view masterKey, std::string_view key, std::string_view aad) {
  // The wrapping key is SHA-256 over the label followed by the master key, which gives exactly the
  // 32 bytes AES-256 takes. Label and order must match the unwrap side or no blob opens.
  std::string kin(kKekLabel);
  kin.append(masterKey);
  b::Hash32 kek = b::Sha256(kin);
  b::Bytes nonce = b::RandomBytes(12);
  b::Bytes out(nonce);
  // Layout is nonce, ciphertext, tag. GCM keeps the length, so a 14-byte key gives 12 + 14 + 16 =
  // 42 bytes before base64.
  out.resize(12 + key.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kek.data(), nonce.data());
  // A null output pointer feeds the bytes as associated data: authenticated but not stored. It has
  // to come before any plaintext.
  if (!aad.empty())
    EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const uint8_t*>(aad.data()), int(aad.size()));
  if (!key.empty())
    EVP_EncryptUpdate(ctx, out.data() + 12, &n, reinterpret_cast<const uint8_t*>(key.data()), int(key.size()));
  // Final writes no ciphertext in GCM, but the tag can be read only after it.
  EVP_EncryptFinal_ex(ctx, out.data() + 12 + key.size(), &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + key.size());
  EVP_CIPHER_CTX_free(ctx);
  return b::Base64Encode(out);
}

TEST(Keys, MatchesRfc8032Vectors) {
  struct Case {
    const char *seed, *pub, *msg, *sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    auto kp = KeypairFromSeed(hex(c.seed));
    ASSERT_TRUE(kp);
    EXPECT_EQ(b::HexEncode(kp->pub), c.pub);
    // The private half is the 32-byte seed itself, not a longer expanded form.
    EXPECT_EQ(kp->priv, hex(c.seed));
    b::Bytes msg = hex(c.msg);
    auto sig = SignOp(hex(c.seed), std::span<const uint8_t>(msg));
    ASSERT_TRUE(sig);
    // Ed25519 signing is deterministic, so the signature can be compared byte for byte.
    EXPECT_EQ(b::HexEncode(*sig), c.sig);
    EXPECT_TRUE(VerifyOp(kp->pub, std::span<const uint8_t>(msg), *sig));
    EXPECT_EQ(Fingerprint(kp->pub), b::Sha256Hex(kp->pub));
  }
}

// A key parsed once answers every check as VerifyOp does, also when its
// prepared check is reused right after a refusal.
TEST(Keys, VerifyRefusesTamperingAndBadLengths) {
  b::Bytes seed = b::RandomBytes(32);
  auto kp = KeypairFromSeed(seed).value();
  std::string payload = OpPayload(Fingerprint(kp.pub), 1, 1700000000000, "meta_set", R"({"a":1})");
  b::Bytes sig = SignOp(seed, payload).value();
  std::string changed = payload;
  // The payload ends with the JSON body, so {"a":1} becomes {"a":12 with the length unchanged.
  changed.back() = '2';
  b::Bytes flipped = sig, longer = sig;
  // One bit changes and the length stays 64, so this row tests the signature check rather than the
  // length check.
  flipped[10] ^= 1;
  longer.push_back(0);
  b::Bytes otherKey = KeypairFromSeed(b::RandomBytes(32)).value().pub;

  // The rows hold views into the locals above, which must stay alive and unmodified through the
  // loop.
  struct Case {
    const char* name;
    std::span<const uint8_t> pub;
    std::string_view payload;
    std::span<const uint8_t> sig;
    bool valid;
  } cases[] = {
      {"good", kp.pub, payload, sig, true},
      {"payload changed", kp.pub, changed, sig, false},
      {"good again", kp.pub, payload, sig, true},
      {"signature bit flipped", kp.pub, payload, flipped, false},
      {"another key", otherKey, payload, sig, false},
      {"31-byte key", std::span(kp.pub).first(31), payload, sig, false},
      {"63-byte signature", kp.pub, payload, std::span(sig).first(63), false},
      {"65-byte signature", kp.pub, payload, longer, false},
      {"good once more", kp.pub, payload, sig, true},
  };
  auto parsedOnce = PublicKey::Parse(kp.pub);
  ASSERT_TRUE(parsedOnce);
  for (const auto& c : cases) {
    EXPECT_EQ(VerifyOp(c.pub, c.payload, c.sig), c.valid) << c.name;
    auto parsed = PublicKey::Parse(c.pub);
    // A key that does not parse counts as a refusal, which is how the 31-byte row passes here.
    EXPECT_EQ(parsed && parsed->Verify(c.payload, c.sig), c.valid) << c.name << " (parsed)";
    // The size is compared too, because the 31-byte row points at the same first byte as the full
    // key.
    if (c.pub.data() == kp.pub.data() && c.pub.size() == kp.pub.size()) {
      EXPECT_EQ(parsedOnce->Verify(c.payload, c.sig), c.valid) << c.name << " (parsed once)";
    }
  }
  EXPECT_FALSE(PublicKey::Parse(longer)) << "a 65-byte key";
}

// More keys than a thread keeps prepared, checked from several threads at
// once in different orders, good and forged signatures mixed: every answer
// is the right one, also after a key's object is gone and a new one made.
TEST(Keys, ParsedKeysAnswerAlikeOnManyThreads) {
  struct Signer {
    b::Bytes pub;
    std::shared_ptr<const PublicKey> key;
    std::string payload;
    b::Bytes sig, forged;
  };
  std::vector<Signer> signers;
  for (int i = 0; i < 13; ++i) {
    b::Bytes seed = b::RandomBytes(32);
    auto kp = KeypairFromSeed(seed).value();
    Signer s;
    s.pub = kp.pub;
    s.key = PublicKey::Parse(kp.pub);
    ASSERT_TRUE(s.key);
    s.payload = OpPayload(Fingerprint(kp.pub), i + 1, 1700000000000 + i, "tag_add", R"({"tag":"t"})");
    s.sig = SignOp(seed, s.payload).value();
    s.forged = SignOp(b::RandomBytes(32), s.payload).value();  // right length, wrong signer
    signers.push_back(std::move(s));
  }
  std::atomic<int> wrong{0};
  // Both steps used, 1 and 5, share no factor with the 13 signers, so a round visits each signer
  // once. Start 3 with step 5 goes 3, 8, 0, 5 and so on.
  auto checkAll = [&](size_t start, size_t step) {
    for (int round = 0; round < 3; ++round)
      for (size_t k = 0; k < signers.size(); ++k) {
        const Signer& s = signers[(start + k * step) % signers.size()];
        if (!s.key->Verify(s.payload, s.sig)) ++wrong;
        if (s.key->Verify(s.payload, s.forged)) ++wrong;
      }
  };
  // Runs on the main thread first, so that this thread has already used the old key objects when
  // the last pass checks their replacements.
  checkAll(0, 1);
  {
    std::vector<std::thread> pool;
    for (size_t t = 0; t < 6; ++t) pool.emplace_back(checkAll, t, t % 2 ? 1 : 5);
    // Joining here matters: the loop below changes the signers that the threads read without a
    // lock.
    for (auto& t : pool) t.join();
  }
  // New objects for the same keys, checked on a thread whose prepared
  // checks belong to the old ones.
  for (auto& s : signers) {
    // Dropping the old reference before parsing lets the new object land at the old address, the
    // hardest case for anything remembered per object.
    s.key.reset();
    s.key = PublicKey::Parse(s.pub);
    ASSERT_TRUE(s.key);
  }
  checkAll(3, 5);
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Keys, SeedsOfOtherLengthsAreRefused) {
  for (size_t n : {0, 31, 33, 64}) {
    b::Bytes seed(n, 7);
    EXPECT_FALSE(KeypairFromSeed(seed)) << n;
    // SignOp takes the seed directly, so it has to refuse bad lengths by itself.
    auto sig = SignOp(seed, std::string_view("x"));
    ASSERT_FALSE(sig) << n;
    EXPECT_NE(sig.error().Message().find("must be 32 bytes"), std::string::npos);
  }
}

TEST(Keys, OpPayloadIsTheCanonicalText) {
  EXPECT_EQ(OpPayload("ab", 12, -5, "file_rm", R"({"hash":"x"})"),
            std::string(kOpLabel) + "ab\n12\n-5\nfile_rm\n{\"hash\":\"x\"}");
  // The label brings its own newline, so nothing is put between it and the first field; the body
  // comes last, without a newline.
  EXPECT_EQ(kOpLabel.back(), '\n');
}

TEST(Keys, UnwrapKey) {
  const std::string master = "c2VjcmV0LW1hc3Rlci1rZXktMDEyMzQ1";
  std::string w = wrap(master, "table-data-key", "sales.table");
  EXPECT_EQ(UnwrapKey(master, w, "sales.table").value(), "table-data-key");

  // The associated data ties a wrapped key to its table name. A wrong name and a wrong master key
  // give the same error.
  auto wrongAad = UnwrapKey(master, w, "other.table");
  ASSERT_FALSE(wrongAad);
  EXPECT_TRUE(b::Is(wrongAad.error(), ErrOpen));
  EXPECT_TRUE(b::Is(UnwrapKey("another-master", w, "sales.table").error(), ErrOpen));

  // Exactly nonce and tag: an empty key when the tag verifies.
  std::string empty = wrap(master, "", "t");
  ASSERT_EQ(b::Base64Decode(empty)->size(), 28u);
  auto e = UnwrapKey(master, empty, "t");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "");

  // 27 bytes is one short of nonce plus tag, so the length alone decides and the error differs
  // from ErrOpen.
  auto shortBlob = UnwrapKey(master, b::Base64Encode(b::Bytes(27, 1)), "t");
  ASSERT_FALSE(shortBlob);
  EXPECT_EQ(shortBlob.error().Message(), "wrapped blob too short");

  auto bad = UnwrapKey(master, "not base64!", "t");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("illegal base64"), std::string::npos);
}

TEST(Keys, KeyIDIsShortStableAndDistinct) {
  std::string id = KeyID("k1");
  EXPECT_EQ(id.size(), 16u);
  // Sixteen hex digits are the first 8 bytes of the labelled hash.
  EXPECT_EQ(id, b::Sha256Hex(std::string(kKeyIDLabel) + "k1").substr(0, 16));
  EXPECT_NE(id, KeyID("k2"));
}

}  // namespace
}  // namespace quorl::keys
