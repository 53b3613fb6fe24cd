// Hostile file records driven into the fetch paths: the length, piece
// length and piece layer of a record come from another node's op (or from
// a node that kept one before the limits), and the holder's bytes from the
// network. Every record must be refused or fetched within bounded memory,
// never with a fault or an allocation its numbers alone size; and no fetch
// may succeed, since the fuzzer does not know a blob's bytes.
//
// Input: 8 bytes of length and 8 of piece length (big-endian, signed), one
// byte choosing how the record arrives and what layer it has, one the read
// size, then the holder's bytes.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/repo/repo.h"
#include "engine/repo/rows_test_util.h"
#include "engine/sync/sync.h"
#include "engine/xfer/xfer.h"
#include "fuzz/leaks_at_end.h"
#include "fuzz/mem_dial.h"

namespace b = quorl::base;
namespace qs = quorl::sync;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<fuzzmem::Conn> next;

quorl::repo::Repo& store() {
  static std::shared_ptr<quorl::repo::Repo>* r = [] {
    // In memory where the system offers it: every record is an op or a
    // row committed and synced, and syncs on a disk held the target to a
    // few dozen runs a second.
    const std::string root = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    const std::string dir = root + "/fuzz_xfer_records." + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    // Memory the system keeps after the target ends unless it goes.
    static std::string made;
    made = dir;
    std::atexit([] { std::filesystem::remove_all(made); });
    auto got = quorl::repo::Repo::Init(dir, "lib", "fuzz");
    if (!got) std::abort();
    fuzzmem::DialsGoTo(&next);
    // One stream: every worker would share the one connection below.
    quorl::xfer::FetchStreams = 1;
    return new std::shared_ptr<quorl::repo::Repo>(*got);
  }();
  return **r;
}

int64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return static_cast<int64_t>(v);
}

}  // namespace

// Every record adds rows and statements to the store kept between inputs:
// no per-input leak check.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzmem::LeaksAtEnd(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 18) return 0;
  quorl::repo::Repo& r = store();
  const int64_t length = be64(data), pieceLength = be64(data + 8);
  const uint8_t how = data[16];
  const std::string hash = b::Sha256Hex(std::string(reinterpret_cast<const char*>(data), 16));
  // The layer: none, one root per piece as the record says (when that is
  // few enough to make), or a handful of roots.
  const int64_t pieces = quorl::repo::PieceCount(length, pieceLength);
  b::Bytes layer;
  if ((how & 3) == 1 && pieces > 1 && pieces <= 4096) layer.assign(size_t(pieces) * 32, 0x5a);
  if ((how & 3) == 2) layer.assign(size_t(how >> 2) * 32, 0xa5);
  if (how & 4) {
    // Through the op log, as a peer's op arrives.
    nlohmann::json body = {{"hash", hash}, {"name", "f.bin"}, {"length", length}, {"piece_length", pieceLength}};
    if (!layer.empty()) body["layer_b64"] = b::Base64Encode(layer);
    (void)r.AppendOp("file_add", body);
  } else {
    // As a node that kept it before the limits has it.
    (void)quorl::repo::testing::PlantFile(r, hash, "f.bin", length, pieceLength);
    if (!layer.empty()) (void)quorl::repo::testing::PlantPieceLayer(r, hash, layer);
  }
  const quorl::xfer::Endpoint ep{"127.0.0.1", 9, std::nullopt};
  next = std::make_shared<fuzzmem::Conn>(data + 18, size - 18, data[17] * 7 + 1);
  if (quorl::xfer::WireFetchSwarm(r, hash, {ep}, 5s)) std::abort();
  next = std::make_shared<fuzzmem::Conn>(data + 18, size - 18, data[17] * 7 + 1);
  if (quorl::xfer::WireFetchEndpoint(r, hash, ep, 5s)) std::abort();
  next.reset();
  (void)quorl::repo::testing::ForgetFileRows(r, hash);
  std::error_code ec;
  std::filesystem::remove(r.PartPath(hash), ec);
  fuzzmem::Settle();
  return 0;
}
