// Pairing offers: the code a user pastes or scans (its URL query, escapes
// and all) and the frames a device on the network pushes at the offer
// listener. An offer must stay open whatever it is sent.
//
// Input: one byte choosing the reader, then the code or the pushed bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "engine/base/threads.h"
#include "internal/node/internal.h"
#include "internal/node/node.h"

namespace b = quorl::base;
namespace nd = brindlock::node;

namespace {

std::shared_ptr<nd::Offer>& offer() {
  static auto* o = new std::shared_ptr<nd::Offer>([] {
    auto got = nd::ListenOffer(nd::AnyPort, [] { return std::vector<std::string>{"127.0.0.1"}; });
    if (!got) std::abort();
    return *got;
  }());
  return *o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto code = nd::parseOffer(text);
      if (code && (code->Key.size() != 32 || code->Port <= 0 || code->Addrs.empty())) std::abort();
      break;
    }
    case 1:
      (void)nd::parseQuery(text);
      break;
    default: {
      auto& o = offer();
      // A plain socket, so that the bytes can be followed by the end of the
      // stream while the answer is still read: the input is over only once
      // the offer has closed the connection, its frame freed.
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) break;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(uint16_t(o->Port()));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        for (size_t at = 0; at < text.size();) {
          const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
          if (n <= 0) break;
          at += size_t(n);
        }
        ::shutdown(fd, SHUT_WR);
        char sink[64];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
      }
      ::close(fd);
      // The connection's reader is a thread of the process's set, still at
      // its own end when the answer's end arrives: joined here, it frees
      // what it took within the input's run. An input that allocated more
      // than it freed is followed by a leak check over the whole heap,
      // which was most of the target's time.
      b::ProcessThreads().Join();
      // The offer refuses what it was sent and stays open for the next device.
      if (o->Ended()) std::abort();
      break;
    }
  }
  return 0;
}
