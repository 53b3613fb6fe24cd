// Replies of embedding servers: the external server's /api/embed answer and
// the decision embedder's /v1/embeddings answer, served over HTTP on
// 127.0.0.1 as the fuzzer writes them. A reply may be refused, never crash
// or hand back a vector of the wrong shape.
//
// Input: one byte choosing the reader (and, for the decision embedder, how
// many texts were asked), then the reply's body.
#include <httplib.h>
#include <stdlib.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "engine/embed/embed.h"
#include "engine/embed/internal.h"

namespace e = quorl::embed;

namespace {

struct Server {
  httplib::Server srv;
  std::mutex mu;
  std::string body;
  int port = 0;
  std::thread t;

  Server() {
    auto answer = [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(mu);
      res.set_content(body, "application/json");
    };
    srv.Post("/api/embed", answer);
    srv.Post("/v1/embeddings", answer);
    port = srv.bind_to_any_port("127.0.0.1");
    t = std::thread([this] { srv.listen_after_bind(); });
    // Bound and listening already: early requests wait in the backlog.
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    ::setenv("QUORL_EMBEDDER", url.c_str(), 1);
  }
};

Server& server() {
  static Server* s = new Server();  // serves until the process ends
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Server& s = server();
  {
    std::lock_guard lk(s.mu);
    s.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  if (data[0] % 2 == 0) {
    auto v = e::EmbedText("a text");
    if (v && v->empty()) std::abort();
    return 0;
  }
  const size_t n = 1 + (data[0] >> 1) % 4;
  const std::vector<std::string> texts(n, "a text");
  auto vs = e::bgePost({std::chrono::seconds(10), ""}, "http://127.0.0.1:" + std::to_string(s.port), texts);
  if (!vs) return 0;
  if (vs->size() != n) std::abort();
  for (const auto& v : *vs)
    if (v.size() != e::BgeDims) std::abort();
  return 0;
}
