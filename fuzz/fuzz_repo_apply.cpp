// Op application: signed ops of any type and body, as a peer may send them,
// ingested into a real store. Each line of the input is one op: a byte
// choosing its type, then its body text. Nothing may crash, and the store
// must still answer its version vector afterwards.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/keys/keys.h"
#include "engine/repo/repo.h"

namespace b = quorl::base;
namespace repo = quorl::repo;
namespace ops = quorl::ops;

namespace {

const char* const kTypes[] = {"file_add", "file_rm", "meta_set", "meta_del",    "tag_add",
                              "tag_rm",   "rel_add", "rel_rm",   "store-share", "txn", "unknown"};

struct Fixture {
  std::shared_ptr<repo::Repo> r;
  b::Bytes seed = b::Bytes(32, 9);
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
  }
  ops::Op sign(std::string type, std::string body) {
    ops::Op op;
    op.NodeID = node;
    op.Pubkey = pub;
    op.Seq = ++seq;
    op.TS = 1700000000000 + seq;
    op.Type = std::move(type);
    op.Body = std::move(body);
    auto sig = quorl::keys::SignOp(seed, quorl::keys::OpPayload(op.NodeID, op.Seq, op.TS, op.Type, op.Body));
    if (!sig) std::abort();
    op.Sig = b::HexEncode(*sig);
    return op;
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

}  // namespace

// The store grows with every input (its page cache, its statements) and its
// check pool lets go of what it verified with after the ingest returns, so
// every input allocates more than it frees within its run, and libFuzzer
// followed each with a leak check over the whole heap: most of the target's
// time. The per-input check is off unless asked for on the command line
// (which comes after this and wins); the leak check at the process's end
// still runs.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char flag[] = "-detect_leaks=0";
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + (args.empty() ? 0 : 1), flag);
  args.push_back(nullptr);
  *argc = int(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<ops::Op> list;
  while (!in.empty() && list.size() < 16) {
    const size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == in.npos ? std::string_view() : in.substr(nl + 1);
    if (line.empty()) continue;
    const char* type = kTypes[uint8_t(line[0]) % std::size(kTypes)];
    list.push_back(f.sign(type, std::string(line.substr(1))));
  }
  if (list.empty()) return 0;
  auto res = f.r->IngestOps(list);
  if (res.Added + res.Rejected > int64_t(list.size())) std::abort();
  if (!f.r->Vector()) std::abort();
  return 0;
}
