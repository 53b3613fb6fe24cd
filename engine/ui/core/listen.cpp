// The console's sockets: one port for plain HTTP and TLS, time-outs on every
// connection, and requests handed to tasks of their own.
//
// Sockets live on a few I/O threads and never block them: a connection waits
// for its request head there (sniffing the first byte for a TLS handshake
// when a certificate is set), under HeaderTimeout for the first request and
// IdleTimeout for later ones. A head without a body whose row is quick (the
// page, the status card, the job table) is answered right there, with no
// thread hand-off at all. Any other goes to a bounded pool of workers
// (smaller lanes of their own for routes that wait on other nodes or on
// programs, and for bodies that stream in after the hand-off), queued for
// its turn when every worker of its lane is busy; the worker runs the
// dispatcher; the route's body reads and streamed writes are posted back to
// the connection's strand and waited for, each under StallTimeout, while a
// whole reply is posted once and not waited for: the strand writes it and
// reads the next head. A person's query, while its lane has a turn free,
// is run instead by the loop's thread that read it, which first hands its
// loop to a thread standing by (Listener): the query does not wait for a
// worker's wake-up, and the loop's other connections are served as before.
// A long poll with nothing to answer parks on the strand (a timer and a
// registration with what it waits for) and goes back to a worker when
// woken. Bodies held in memory share one budget (503 when
// it is spent). A head that does not parse is answered 431 or 400 before
// the close. So a thousand silent clients cost a thousand idle sockets and
// nothing else, a crowd of requests costs its turn in the queue and never a
// thread each, and the common request crosses threads once or not at all.
//
// This file holds the listener: the accept loop, Bind, Serve and Shutdown.
// A connection's own work is in session.h and the session_*.cpp files
// beside it, by what it does.
#include <filesystem>

#include "engine/base/processors.h"
#include "engine/hostres/hostres.h"
#include "engine/ui/core/session.h"
#include "engine/ui/notebooks/kernels.h"

namespace quorl::ui {

using conn::ConnBase;

namespace {

void accept(const std::shared_ptr<Listener>& L);

void onAccepted(const std::shared_ptr<Listener>& L, beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors and the like pass; anything else ends serving.
    if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
        ec == net::error::connection_aborted || ec == net::error::no_memory) {
      auto t = std::make_shared<net::steady_timer>(L->io, std::chrono::milliseconds(50));
      t->async_wait([L, t](beast::error_code) { accept(L); });
      return;
    }
    L->end(b::Errorf("accept: %s", ec.message()));
    return;
  }
  accept(L);
  beast::error_code rec;
  const tcp::endpoint peer = socket.remote_endpoint(rec);
  if (rec) return;
  std::string remote = peer.address().is_v6() ? "[" + peer.address().to_string() + "]" : peer.address().to_string();
  remote += ":" + std::to_string(peer.port());
  auto adm = std::make_shared<conn::Admitted>();
  if (L->srv->Access) {
    auto a = L->srv->Access->Admit(remote);
    if (!a.Admitted) return;  // the socket closes as it goes
    adm->release = std::move(a.Release);
  }
  if (L->tls) {
    std::make_shared<conn::Sniffer>(L, std::move(socket), std::move(remote), std::move(adm))->start();
  } else {
    std::make_shared<conn::PlainSession>(L, beast::tcp_stream(std::move(socket)), beast::flat_buffer(), false,
                                   std::move(remote), std::move(adm))
        ->start();
  }
}

void accept(const std::shared_ptr<Listener>& L) {
  // Connections go to the loops in turn.
  const size_t k = L->nextLoop++ % (L->more.size() + 1);
  net::io_context& loop = k == 0 ? L->io : *L->more[k - 1];
  L->acceptor.async_accept(net::make_strand(loop), [L](beast::error_code ec, tcp::socket socket) {
    onAccepted(L, ec, std::move(socket));
  });
}

// A loop's thread: the request a handler left it (RunAfterHandler) and
// the lane whose turn it holds.
thread_local bool tRunsLoop = false;
thread_local std::function<void()> tLeft;
thread_local conn::Pool* tLeftLane = nullptr;

void runLoop(const std::shared_ptr<Listener>& L, net::io_context* ctx);

// Gives `ctx` to a thread standing by, or to a new one; false when no
// thread could be started.
bool handLoop(const std::shared_ptr<Listener>& L, net::io_context* ctx) {
  {
    std::lock_guard lk(L->loopMu);
    if (L->standing > static_cast<int>(L->loopsWanted.size())) {
      L->loopsWanted.push_back(ctx);
      L->loopCv.notify_one();
      return true;
    }
  }
  try {
    L->loopThreads.Go([L, ctx] { runLoop(L, ctx); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// After a request: the loop this thread is to run next, or none when
// enough threads stand by already or the loops have stopped.
net::io_context* standBy(const std::shared_ptr<Listener>& L) {
  std::unique_lock lk(L->loopMu);
  if (L->standing >= Listener::kStandBy || L->loopsEnd) return nullptr;
  ++L->standing;
  L->loopCv.wait(lk, [&] { return !L->loopsWanted.empty() || L->loopsEnd; });
  --L->standing;
  if (L->loopsWanted.empty()) return nullptr;
  net::io_context* ctx = L->loopsWanted.front();
  L->loopsWanted.pop_front();
  return ctx;
}

void runLoop(const std::shared_ptr<Listener>& L, net::io_context* ctx) {
  b::NameThread("console io");
  while (ctx) {
    tRunsLoop = true;
    while (!tLeft && ctx->run_one() > 0) {
    }
    tRunsLoop = false;
    if (!tLeft) {
      // Stopped: this loop is done with.
      std::lock_guard lk(L->loopMu);
      --L->loopsRun;
      L->loopCv.notify_all();
      return;
    }
    auto fn = std::exchange(tLeft, nullptr);
    conn::Pool* lane = std::exchange(tLeftLane, nullptr);
    if (!handLoop(L, ctx)) {
      // No thread to take the loop: this one goes on with it, and the
      // request takes its turn in its lane as any other.
      lane->GiveBack();
      lane->Run(std::move(fn));
      continue;
    }
    fn();
    fn = nullptr;
    lane->GiveBack();
    ctx = standBy(L);
  }
}

std::string hostPort(const std::string& host, int64_t port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

bool conn::RunAfterHandler(std::function<void()>& fn, Pool* lane) {
  if (!tRunsLoop || tLeft) return false;
  tLeft = std::move(fn);
  tLeftLane = lane;
  return true;
}

base::Status Server::Bind(const std::string& addr, int64_t port) {
  (void)Handler();
  Impl& st = *impl_;
  {
    std::lock_guard lk(st.bindMu);
    if (st.listener) return b::Failf("the console is already listening");
  }
  const std::string shown = addr.empty() ? "0.0.0.0" : addr;
  // Told with the port actually bound, or the one asked for when the
  // listen fails.
  auto warn = [&](int64_t p) {
    if (Loopback(addr)) return;
    Log("ui: WARNING \u2014 %s is reachable from other machines and the UI has NO", shown);
    Log("ui:           authentication. Anyone who can reach port %d can add and delete", p);
    Log("ui:           files, run SQL, and write to any object store this node can reach.");
  };
  auto L = std::make_shared<Listener>(st.lanes);
  L->srv = this;
  if (TLSCert) {
    auto ctx = conn::tlsContext(*TLSCert);
    if (!ctx) return b::Fail(ctx.error());
    L->tls.emplace(std::move(*ctx));
  }

  const std::string where = hostPort(addr, port);
  beast::error_code ec;
  tcp::endpoint ep;
  if (addr.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  } else {
    auto ip = net::ip::make_address(addr == "localhost" ? "127.0.0.1" : addr, ec);
    if (ec) {
      tcp::resolver res(L->io);
      auto found = res.resolve(addr, std::to_string(port), ec);
      if (ec || found.empty()) {
        warn(port);
        return b::Failf("listen tcp %s: %s", where, ec ? ec.message() : "no address");
      }
      ep = found.begin()->endpoint();
    } else {
      ep = tcp::endpoint(ip, static_cast<unsigned short>(port));
    }
  }
  L->acceptor.open(ep.protocol(), ec);
  if (!ec && addr.empty()) L->acceptor.set_option(net::ip::v6_only(false), ec);
  if (ec && addr.empty()) {
    // No IPv6 here: every IPv4 interface.
    ec = {};
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    L->acceptor = tcp::acceptor(L->io);
    L->acceptor.open(ep.protocol(), ec);
  }
  if (!ec) L->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) L->acceptor.bind(ep, ec);
  if (!ec) L->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    warn(port);
    return b::Failf("listen tcp %s: %s", where, ec.message());
  }
  const int64_t bound = L->acceptor.local_endpoint().port();
  warn(bound);

  if (TLSCert)
    Log("ui: https://%s:%d/ (certificate for %s; plain http on the same port for local tools)", shown, bound,
        CertNames(TLSCert->ChainPEM));
  else
    Log("ui: http://%s:%d/", shown, bound);

  // Programs the console starts call it back over plain HTTP, which the
  // port always speaks, at an address that reaches it from this machine.
  const std::string host =
      addr.empty() || Loopback(addr) || addr == "0.0.0.0" || addr == "::" ? std::string("127.0.0.1") : addr;
  const std::string base = "http://" + hostPort(host, bound);
  {
    std::lock_guard lk(st.bindMu);
    st.listener = L;
    st.bindAddr = addr;
    st.port = bound;
    st.apiBase = base;
  }
  if (Repo) {
    const std::string libDir = std::filesystem::path(Repo->Root).parent_path().string();
    (void)hostres::UpdateNodeState(libDir, [&](hostres::NodeState& ns) { ns.UI = base; });
  }
  return b::Ok();
}

base::Status Server::Serve() {
  std::shared_ptr<Listener> L;
  {
    std::lock_guard lk(impl_->bindMu);
    L = impl_->listener;
  }
  if (!L) return b::Failf("the console is not bound");
  {
    std::lock_guard lk(L->mu);
    if (L->stopping || L->serving) return b::Failf("the console is already serving or stopped");
    L->serving = true;
    // A loop for each processor this process may use, as a web server would.
    const int n = std::clamp(b::Processors(), 2, 8);
    for (int i = 1; i < n; ++i) {
      L->more.push_back(std::make_unique<net::io_context>(1));
      L->keep.push_back(net::make_work_guard(*L->more.back()));
    }
    accept(L);
    {
      std::lock_guard loops(L->loopMu);
      L->loopsRun = n;
    }
    L->loopThreads.Go([L] { runLoop(L, &L->io); });
    for (auto& loop : L->more) L->loopThreads.Go([L, ctx = loop.get()] { runLoop(L, ctx); });
  }
  std::unique_lock lk(L->mu);
  L->cv.wait(lk, [&] { return L->done; });
  return L->failure ? base::Status(b::Fail(L->failure)) : b::Ok();
}

base::Status Server::ListenAndServeOn(const std::string& addr, int64_t port) {
  if (auto st = Bind(addr, port); !st) return st;
  return Serve();
}

void Server::Shutdown() {
  Impl& st = *impl_;
  st.cancel();
  // A synchronous cell holds its request until its kernel ends.
  StopKernels(*this);
  // Job tasks see the cancelled context between their steps; the store
  // they use stays open until the last one has ended.
  struct WaitJobs {
    Server& s;
    ~WaitJobs() { WaitJobTasks(s); }
  } waitJobs{*this};
  std::shared_ptr<Listener> L;
  {
    std::lock_guard lk(st.bindMu);
    L = st.listener;
  }
  if (!L) return;
  std::vector<std::shared_ptr<ConnBase>> open;
  {
    std::lock_guard lk(L->mu);
    if (L->stopping) return;
    L->stopping = true;
    for (auto& [id, w] : L->conns)
      if (auto c = w.lock()) open.push_back(std::move(c));
  }
  net::post(L->io, [L] {
    beast::error_code ec;
    L->acceptor.close(ec);
  });
  for (auto& c : open) c->close();
  open.clear();
  const bool running = [&] {
    std::lock_guard lk(L->mu);
    return L->serving;
  }();
  // Every socket is closed by now: what a connection still waits for is the
  // route it runs, and once none runs nothing is left to finish (what
  // remains of the connections is freed with the loops below), so the stop
  // does not wait out its grace for them.
  std::unique_lock lk(L->mu);
  bool settled = true;
  if (running && !(settled = L->drained.wait_for(lk, ShutdownGrace, [&] { return L->handlers == 0; })))
    Log("ui: %d console requests still running at shutdown", L->handlers);
  L->done = true;
  L->cv.notify_all();
  lk.unlock();
  L->io.stop();
  for (auto& loop : L->more) loop->stop();
  {
    // Every loop's thread leaves it; those standing by end, and a request
    // still running past the grace ends its thread when it ends.
    std::unique_lock loops(L->loopMu);
    L->loopsEnd = true;
    L->loopCv.notify_all();
    L->loopCv.wait(loops, [&] { return L->loopsRun == 0; });
  }
  if (settled) L->loopThreads.Join();
  L->keep.clear();
  // With every request ended, the lanes' workers are only idle ones: they
  // end now and are joined. A request still running past the grace keeps
  // its worker, which the lane's last holder joins.
  if (settled)
    for (auto* lane : {&L->pool, &L->peers, &L->programs, &L->uploads, &L->queries}) (*lane)->Stop();
  // Completions still queued hold the listener; run them (every socket is
  // closed, so none waits) rather than leave a cycle behind.
  L->io.restart();
  L->io.poll();
  for (auto& loop : L->more) {
    loop->restart();
    loop->poll();
  }
}

Server::~Server() { Shutdown(); }

namespace {

std::shared_ptr<Listener> listenerOf(Server& s) {
  std::lock_guard lk(s.State().bindMu);
  return s.State().listener;
}

}  // namespace

int64_t OpenConnections(Server& s) {
  auto L = listenerOf(s);
  if (!L) return 0;
  std::lock_guard lk(L->mu);
  return static_cast<int64_t>(L->conns.size());
}

int64_t RunningRequests(Server& s) {
  auto L = listenerOf(s);
  if (!L) return 0;
  std::lock_guard lk(L->mu);
  return L->handlers;
}

int64_t Server::Port() const {
  std::lock_guard lk(impl_->bindMu);
  return impl_->port;
}

std::string Server::APIBase() const {
  std::lock_guard lk(impl_->bindMu);
  return impl_->apiBase;
}

}  // namespace quorl::ui
