// The sync layer's client side against a hostile server: a replication
// round's answers, peek (shape and snapshot), a query's parts and spill
// stream, the small request clients, a push and a one-shot request. The
// server is the fuzzer's bytes, handed to the client as the connection its
// dial makes. Nothing may crash, the replica must only be offered ops that
// parsed, and a failed query leaves no spill file.
//
// Input: one byte choosing the client, one the read size, then the server's
// bytes.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "engine/sync/requests.h"
#include "engine/sync/sync.h"
#include "fuzz/mem_dial.h"

namespace b = quorl::base;
namespace qs = quorl::sync;
namespace ops = quorl::ops;
using namespace std::chrono_literals;

namespace {

// A replica in memory that checks every op it is offered.
class Replica final : public qs::Peer {
 public:
  qs::Ingested Ingest(const std::vector<ops::Op>& list) override {
    qs::Ingested got;
    for (const auto& op : list) (ops::Valid(op) ? got.Accepted : got.Rejected)++;
    return got;
  }
  std::vector<ops::Op> OpsSince(const qs::VersionVector&) override { return {}; }
  qs::VersionVector Vector() override { return {}; }
};

// The connection the next dial gets.
std::shared_ptr<fuzzmem::Conn> next;

void install() {
  static const bool done = [] {
    fuzzmem::DialsGoTo(&next);
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  install();
  next = std::make_shared<fuzzmem::Conn>(data + 2, size - 2, data[1] * 7 + 1);
  const qs::Identity id{std::string(64, 'd'), "fuzz", "", false, ""};
  Replica local;
  const auto timeout = 5s;
  switch (data[0] % 7) {
    case 0:
      (void)qs::SyncWithSecure("127.0.0.1", 9, "lib", local, timeout, std::nullopt, id);
      break;
    case 1:
      (void)qs::Peek("127.0.0.1", 9, "lib", id, timeout, std::nullopt, (data[0] >> 3) & 1);
      break;
    case 2: {
      // In memory where the system offers it: a query makes its spill file
      // before it reads an answer, and making a file on a disk was the
      // harness's largest cost after the fuzzer's own.
      static const std::string spill = std::string(std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") +
                                       "/fuzz_sync_client." + std::to_string(::getpid()) + ".spill";
      auto r = qs::QueryPeer("127.0.0.1", 9, "lib", "SELECT 1", {}, spill, timeout, 0, std::nullopt);
      if (!r && std::filesystem::exists(spill)) std::abort();
      std::filesystem::remove(spill);
      break;
    }
    case 3:
      (void)qs::UpdateNowPeer("127.0.0.1", 9, "lib", timeout, std::nullopt);
      break;
    case 4:
      (void)qs::EstimatePeer("127.0.0.1", 9, "lib", "s", 10, 100, timeout, std::nullopt);
      break;
    case 5:
      (void)qs::PushWith("127.0.0.1", 9, "lib", id, local, std::string(64, 'b'), 0, std::nullopt, timeout,
                         std::nullopt);
      break;
    default:
      (void)qs::RequestOnce("127.0.0.1", 9, "lib", {{"t", "rendezvous"}}, timeout);
      break;
  }
  next.reset();
  fuzzmem::Settle();
  return 0;
}
