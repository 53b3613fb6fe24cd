// The native-messaging host: the browser's requests in, the application's
// answers out, one loopback connection per request.
#include <thread>

#include "internal/bridge/internal.h"

namespace brindlock::bridge {

namespace stream = quorl::stream;

b::Result<Host::Dialled> Host::dial() {
  auto text = b::ReadFile(dataDir + "/bridge.json");
  if (!text) return b::Fail(text.error());
  Dialled d;
  b::Status st = decode(*text, d.addr);
  wipe(*text);
  if (!st) return b::Fail(st.error());
  if (d.addr.Port <= 0 || d.addr.Port > 65535) return b::Failf("bridge.json names the port %d", d.addr.Port);
  auto c = stream::DialTCP("127.0.0.1", int(d.addr.Port), connectWithin);
  if (!c) {
    wipe(d.addr.Token);
    return b::Fail(c.error());
  }
  d.conn = *c;
  return d;
}

Response Host::forward(const Request& req) {
  auto d = dial();
  if (!d && launch && !launched && req.Type != "logins" && req.Type != "fill") {
    launched = true;
    if (auto started = launch()) {
      // The new instance publishes a new port and token once it listens;
      // nothing tells another process when, so look again at a steady pace,
      // and once more after it ended: a program that ended (it found no
      // display for its window) answers no later look.
      for (int i = 0; i < tries && !d; ++i) {
        bool ended = false;
        if (started->waitEnded) ended = started->waitEnded(every);
        else std::this_thread::sleep_for(every);
        d = dial();
        if (ended) break;
      }
    }
  }
  if (!d) return Response{.Error = std::string(notRunning), .Locked = true};

  stream::Conn& c = *d->conn;
  (void)c.SetDeadline(stream::After(exchangeWithin));
  Envelope env{.Token = std::move(d->addr.Token), .Req = req};
  Response out;
  b::Status st = writeMessage(WriterOf(c), env);
  wipe(env.Token);
  if (st) st = readMessage(ReaderOf(c), out);
  (void)c.Close();
  if (!st) {
    out.Wipe();
    return Response{.Error = std::string(noAnswer), .Locked = true};
  }
  return out;
}

b::Status runHost(Host& h, const ReadSome& in, const WriteAll& out) {
  for (;;) {
    Request req;
    if (b::Status st = readMessage(in, req); !st) {
      if (b::Is(st.error(), stream::ErrEOF)) return {};
      return st;
    }
    Response resp = h.forward(req);
    b::Status st = writeMessage(out, resp);
    resp.Wipe();
    if (!st) return st;
  }
}

b::Status Show(const std::string& dataDir, std::chrono::milliseconds within) {
  Host h{.dataDir = dataDir};
  const auto end = std::chrono::steady_clock::now() + within;
  for (;;) {
    Response r = h.forward(Request{.Type = "show"});
    if (r.Error.empty()) return {};
    if (std::chrono::steady_clock::now() >= end) return b::Failf("%s", r.Error);
    std::this_thread::sleep_for(h.every);
  }
}

b::Status RunHost(const std::string& dataDir, int in, int out, LaunchFn launch) {
  Host h{.dataDir = dataDir, .launch = std::move(launch)};
  return runHost(h, ReaderOf(in), WriterOf(out));
}

}  // namespace brindlock::bridge
