// The application's side of the bridge: a loopback server that answers
// requests carrying the token it published in bridge.json.
#include <openssl/crypto.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "engine/base/threads.h"
#include "internal/bridge/internal.h"

namespace brindlock::bridge {

namespace stream = quorl::stream;

namespace {
// A connection that sends nothing for this long is closed.
constexpr auto kIdle = std::chrono::seconds(30);
}  // namespace

struct Server::State {
  std::unique_ptr<stream::Listener> ln;
  std::string path;
  std::string token;
  std::shared_ptr<Handler> h;
  b::Task acceptor;

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::set<stream::ConnPtr> open;  // connections being served
  int serving = 0;                 // their tasks still running

  void accept(const std::shared_ptr<State>& self);
  void serve(const stream::ConnPtr& c);
  Response answer(const Request& req);
  bool tokenOK(std::string_view t) const;
};

bool Server::State::tokenOK(std::string_view t) const {
  if (t.size() != token.size()) return false;
  return CRYPTO_memcmp(t.data(), token.data(), t.size()) == 0;
}

void Server::State::accept(const std::shared_ptr<State>& self) {
  for (;;) {
    auto c = ln->Accept();
    if (!c) return;
    std::unique_lock lk(mu);
    if (closed) {
      lk.unlock();
      (void)(*c)->Close();
      return;
    }
    open.insert(*c);
    ++serving;
    lk.unlock();
    // Each task holds the state, so it outlives a Close that has given up
    // on nothing but is still unwinding; its thread's end is joined with
    // the process's.
    b::ProcessThreads().Go([self, conn = *c] {
      self->serve(conn);
      (void)conn->Close();
      std::lock_guard g(self->mu);
      self->open.erase(conn);
      if (--self->serving == 0) self->cv.notify_all();
    });
  }
}

void Server::State::serve(const stream::ConnPtr& c) {
  ReadSome in = ReaderOf(*c);
  WriteAll out = WriterOf(*c);
  for (;;) {
    (void)c->SetDeadline(stream::After(kIdle));
    Envelope env;
    b::Status st = readMessage(in, env);
    bool allowed = st && tokenOK(env.Token);
    wipe(env.Token);
    if (!st) return;
    if (!allowed) {
      (void)writeMessage(out, Response{.Error = "not allowed", .Locked = false});
      return;
    }
    Response resp = answer(env.Req);
    st = writeMessage(out, resp);
    resp.Wipe();
    if (!st) return;
  }
}

Response Server::State::answer(const Request& req) {
  Handler::State s = h->Status();
  Response r{.Locked = s.locked, .Hello = s.hello};
  if (req.Type == "fill") {
    if (s.locked) return r;
    auto cred = h->Fill(req.ID, req.URL);
    if (!cred) {
      r.Error = cred.error().Message();
    } else {
      r.Username = std::move(cred->Username);
      r.Password = std::move(cred->Password);
    }
  } else if (req.Type == "logins") {
    if (s.locked) return r;
    auto list = h->Logins(req.URL);
    if (!list) r.Error = list.error().Message();
    else r.Logins = std::move(*list);
  } else if (req.Type == "show") {
    h->Show();
  } else if (req.Type == "status") {
  } else if (req.Type == "unlock") {
    if (auto st = h->Unlock(); !st) r.Error = st.error().Message();
  } else {
    r.Error = "unknown request";
  }
  return r;
}

b::Result<std::unique_ptr<Server>> Server::Serve(const std::string& dataDir, std::shared_ptr<Handler> h) {
  auto ln = stream::ListenTCP("127.0.0.1:0");
  if (!ln) return b::Fail(ln.error());
  auto s = std::make_shared<State>();
  s->ln = std::move(*ln);
  s->path = dataDir + "/bridge.json";
  s->token = b::RandomHex(32);
  s->h = std::move(h);
  std::string text = encode(Address{.Port = s->ln->Port(), .Token = s->token});
  b::Status st = b::WriteFileAtomic(s->path, text, 0600);
  wipe(text);
  if (!st) {
    (void)s->ln->Close();
    return b::Fail(st.error());
  }
  s->acceptor = b::Task([s] { s->accept(s); });
  return std::unique_ptr<Server>(new Server(s));
}

Server::Server(std::shared_ptr<State> s) : s_(std::move(s)) {}

Server::~Server() { Close(); }

int Server::Port() const { return s_->ln->Port(); }

void Server::Close() {
  {
    std::lock_guard g(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
  }
  (void)s_->ln->Close();
  // Only a file that still names this server goes: another instance may
  // have published its own since.
  if (auto text = b::ReadFile(s_->path)) {
    Address a;
    if (decode(*text, a) && s_->tokenOK(a.Token)) ::unlink(s_->path.c_str());
    wipe(a.Token);
    wipe(*text);
  }
  s_->acceptor.Join();
  // The open connections end now rather than with their client or their
  // deadline, so that no handler call outlives the application behind it.
  std::unique_lock lk(s_->mu);
  for (const auto& c : s_->open) (void)c->Close();
  s_->cv.wait(lk, [&] { return s_->serving == 0; });
}

}  // namespace brindlock::bridge
