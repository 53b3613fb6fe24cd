// The blob fetch client against a hostile seeder: its handshakes, metadata,
// bitfield, hash-proof and piece messages, handed to the client as the
// connection its dial makes. Two blobs are asked for: one of a single piece
// and one of four (whose pieces are checked against a piece layer the
// catalogue holds). Nothing may crash, and no fetch may succeed: the
// fuzzer does not know the blobs' bytes.
//
// Input: one byte choosing the blob, one the read size, then the seeder's
// bytes.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/repo/repo.h"
#include "engine/sync/sync.h"
#include "engine/xfer/xfer.h"
#include "fuzz/mem_dial.h"

namespace b = quorl::base;
namespace qs = quorl::sync;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<fuzzmem::Conn> next;

struct Catalogue {
  std::shared_ptr<quorl::repo::Repo> r;
  std::string small, large;
};

Catalogue& catalogue() {
  static Catalogue* c = [] {
    auto* out = new Catalogue;
    // In memory where the system offers it: a fetch's writes are synced,
    // and syncs on a disk held the target to a few runs a second.
    const std::string root = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    const std::string dir = root + "/fuzz_xfer_fetch." + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    // Memory the system keeps after the target ends unless it goes.
    static std::string made;
    made = dir;
    std::atexit([] { std::filesystem::remove_all(made); });
    auto r = quorl::repo::Repo::Init(dir, "lib", "fuzz");
    if (!r) std::abort();
    out->r = *r;
    out->small = b::Sha256Hex("small");
    out->large = b::Sha256Hex("large");
    if (!out->r->AppendOp("file_add", {{"hash", out->small}, {"name", "s.txt"}, {"length", 100},
                                       {"piece_length", 16384}}))
      std::abort();
    if (!out->r->AppendOp("file_add", {{"hash", out->large}, {"name", "l.txt"}, {"length", 4 * 16384},
                                       {"piece_length", 16384}, {"layer_b64", std::string(172, 'A')}}))
      std::abort();
    fuzzmem::DialsGoTo(&next);
    return out;
  }();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Catalogue& c = catalogue();
  next = std::make_shared<fuzzmem::Conn>(data + 2, size - 2, data[1] * 7 + 1);
  const quorl::xfer::Endpoint ep{"127.0.0.1", 9, std::nullopt};
  b::Status st;
  if (data[0] % 2 == 0)
    st = quorl::xfer::WireFetchEndpoint(*c.r, c.small, ep, 5s);
  else
    st = quorl::xfer::WireFetchSwarm(*c.r, c.large, {ep}, 5s);
  if (st) std::abort();
  next.reset();
  fuzzmem::Settle();
  return 0;
}
