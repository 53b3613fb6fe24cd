// A seeding conversation against arbitrary peer bytes after the peer's
// handshake: interest, block requests, hash requests with their proofs,
// metadata requests and extension handshakes (with peer exchange). Nothing
// may crash or read outside the blob.
//
// Input: one byte choosing the read size, then the peer's messages.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "engine/bencode/bencode.h"
#include "engine/sync/internal.h"
#include "engine/sync/sync.h"
#include "fuzz/mem_conn.h"

namespace b = quorl::base;
namespace qs = quorl::sync;

namespace {

constexpr int64_t kLength = 3 * 16384 * 4 + 1000;  // a short last piece
constexpr int64_t kPieceLength = 4 * 16384;

struct Fixture {
  qs::Server srv;
  qs::SeedFile file;
  qs::InfoHash ih{};
  Fixture() {
    char dir[] = "/tmp/fuzz_seed_XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    file.Name = "blob";
    file.Path = std::string(dir) + "/blob";
    std::ofstream out(file.Path, std::ios::binary);
    for (int64_t i = 0; i < kLength; ++i) out.put(char(i * 131 % 251));
    out.close();
    file.Length = kLength;
    file.PieceLength = kPieceLength;
    auto info = quorl::bencode::Encode(quorl::bencode::Value(quorl::bencode::Dict{
        {"name", "blob"}, {"piece length", kPieceLength}, {"meta version", 2}}));
    if (!info) std::abort();
    file.Info.assign(info->begin(), info->end());
    ih.fill(0x42);
    srv.PexPeers = [](const qs::InfoHash&) {
      return std::vector<qs::PexPeer>{{"127.0.0.1", 6881}, {"::1", 6882}, {"not-an-ip", 1}};
    };
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Fixture& f = fixture();
  auto c = std::make_shared<fuzzmem::Conn>(data + 1, size - 1, data[0] * 7 + 1);
  quorl::wire::Conn w(c);
  qs::ImplOf(f.srv).seedFile(w, c, f.ih, f.file);
  return 0;
}
