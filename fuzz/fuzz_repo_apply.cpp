// Op application: signed ops of any type and body, as a peer may send them,
// ingested into a real store. Each line of the input is one op: a byte
// choosing its type, then its body text; a line the target has made an op
// of before stands for that same op, sent again. Nothing may crash, and the
// store must still answer its version vector afterwards.
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/keys/keys.h"
#include "engine/repo/repo.h"
#include "fuzz/leaks_at_end.h"

namespace b = quorl::base;
namespace repo = quorl::repo;
namespace ops = quorl::ops;

namespace {

const char* const kTypes[] = {"file_add", "file_rm", "meta_set", "meta_del",    "tag_add",
                              "tag_rm",   "rel_add", "rel_rm",   "store-share", "txn", "unknown"};

// Signs with one key made once. keys::SignOp takes the seed and derives the
// key pair again for every signature, which doubles the cost of a signature;
// the fuzzer's input makes a new op per line, so the harness signed as much
// as the store verified and that was most of the target's time. The
// signature is the one SignOp makes (Ed25519 is deterministic).
class Signer {
 public:
  explicit Signer(const b::Bytes& seed)
      : key_(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size())),
        ctx_(EVP_MD_CTX_new()) {
    if (!key_ || !ctx_) std::abort();
  }
  ~Signer() {
    EVP_MD_CTX_free(ctx_);
    EVP_PKEY_free(key_);
  }
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;
  std::string Sign(std::string_view payload) {
    uint8_t sig[64];
    size_t n = sizeof sig;
    if (EVP_DigestSignInit(ctx_, nullptr, nullptr, nullptr, key_) != 1 ||
        EVP_DigestSign(ctx_, sig, &n, reinterpret_cast<const uint8_t*>(payload.data()), payload.size()) != 1 ||
        n != sizeof sig)
      std::abort();
    return b::HexEncode(std::span<const uint8_t>(sig, n));
  }

 private:
  EVP_PKEY* key_;
  EVP_MD_CTX* ctx_;
};

struct Fixture {
  std::shared_ptr<repo::Repo> r;
  b::Bytes seed = b::Bytes(32, 9);
  Signer signer{seed};
  std::string pub, node;
  int64_t seq = 0;
  Fixture() {
    // In memory where the system offers it: every ingest commits, and a
    // commit's fsync on a disk held the target to a few runs a second.
    char shm[] = "/dev/shm/fuzz_apply_XXXXXX", tmp[] = "/tmp/fuzz_apply_XXXXXX";
    const char* dir = mkdtemp(shm);
    if (!dir) dir = mkdtemp(tmp);
    if (!dir) std::abort();
    // Memory the system keeps after the target ends unless it goes.
    static std::string made;
    made = dir;
    std::atexit([] { std::filesystem::remove_all(made); });
    auto opened = repo::Repo::Init(dir, "lib", "fuzz");
    if (!opened) std::abort();
    r = *opened;
    auto kp = quorl::keys::KeypairFromSeed(seed);
    if (!kp) std::abort();
    pub = b::HexEncode(kp->pub);
    node = quorl::keys::Fingerprint(kp->pub);
    // Ops the store would refuse as forged would fuzz nothing past the check.
    auto want = quorl::keys::SignOp(seed, std::string_view("check"));
    if (!want || signer.Sign("check") != b::HexEncode(*want)) std::abort();
  }
  // The op a line stands for, and whether it is new: the first time a type
  // and body come, the next op of the author, signed; after that the same op
  // again. The fuzzer's inputs are mostly their parents' lines, and signing
  // each line afresh cost as much as the store's checks. A line seen before
  // now comes as a peer sends an op again (passed over when the store holds
  // it as sent); a new one is the author's newest, as before.
  //
  // At most kRemembered lines are kept (131,072 hold about 100 MB), in two
  // generations: when the newer holds half, it becomes the older and the
  // older is forgotten, and a line found in the older moves to the newer.
  // Forgetting every line at once had every line of the corpus come as new
  // again (signed here and checked by the store) until the target had seen
  // it once more, the rate of a fresh start; the lines the fuzzer keeps
  // coming back to, its corpus's, now stay.
  std::pair<const ops::Op*, bool> op(const char* type, std::string_view body) {
    std::string key = std::string(type) + '\n';
    key += body;
    if (auto it = lines.find(key); it != lines.end()) return {&it->second, false};
    if (auto it = older.find(key); it != older.end()) {
      auto kept = older.extract(it);
      age();
      return {&lines.insert(std::move(kept)).position->second, false};
    }
    age();
    return {&lines.emplace(std::move(key), sign(type, std::string(body))).first->second, true};
  }
  static constexpr size_t kRemembered = 1 << 17;
  std::unordered_map<std::string, ops::Op> lines, older;

  // Makes room for one more line in the newer generation.
  void age() {
    if (lines.size() < kRemembered / 2) return;
    older = std::move(lines);
    lines = {};
  }

  ops::Op sign(std::string type, std::string body) {
    ops::Op op;
    op.NodeID = node;
    op.Pubkey = pub;
    op.Seq = ++seq;
    op.TS = 1700000000000 + seq;
    op.Type = std::move(type);
    op.Body = std::move(body);
    op.Sig = signer.Sign(quorl::keys::OpPayload(op.NodeID, op.Seq, op.TS, op.Type, op.Body));
    return op;
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

}  // namespace

// The store grows with every input, and its check pool lets go of what it
// verified with after the ingest returns: no per-input leak check.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzmem::LeaksAtEnd(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<ops::Op> list;
  // One op made before per input: a second one takes the same path again
  // (held as sent, passed over; or not held, checked again), and a
  // signature's check costs more than the rest of an op's ingest, so lines
  // repeated from an input's parents held the target to a few hundred
  // inputs a second while reaching nothing the first did not.
  bool again = false;
  while (!in.empty() && list.size() < 16) {
    const size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == in.npos ? std::string_view() : in.substr(nl + 1);
    if (line.empty()) continue;
    const char* type = kTypes[uint8_t(line[0]) % std::size(kTypes)];
    auto [op, fresh] = f.op(type, line.substr(1));
    if (!fresh && std::exchange(again, true)) continue;
    list.push_back(*op);
  }
  if (list.empty()) return 0;
  auto res = f.r->IngestOps(list);
  if (res.Added + res.Rejected > int64_t(list.size())) std::abort();
  if (!f.r->Vector()) std::abort();
  return 0;
}
