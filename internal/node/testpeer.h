// A second device for tests and benchmarks: an application node with a
// vault, run in a process of its own (the sync layer's announced listening
// port is one per process, like the device it stands for) and driven by one
// command per line on its standard input, answering one line each on its
// standard output: "ok …" or "err …".
//
// Commands: start <data dir> <device> [link]; create <password>;
// unlock <password>; save <title> <user> <password>; edit <id> <title>;
// delete <id>;
// titles; wait <title> (until the vault lists it, after syncs); shows
// <titles> (until the vault, and the listing the application's list shows,
// hold exactly those in that order, "|"-separated, refreshing after each
// pass without asking for one); invite;
// remove <id>; held <name> (until the current versions of that record are
// here, after syncs; works locked); apply (what the application does with
// the vault's removed devices at unlock and after a pass: hands their ids
// to the node; answers them, comma-separated); log <text> (until a log line
// holds it); id; slow (the next start's timed passes come an hour apart);
// watch <title> (until the vault lists it, refreshing after each pass as
// the application does, without asking for one); pass (one pass asked for
// and waited for; answers the last sync failure, or "clean"); removed (who
// removed this device, as the node learned it; "err none" otherwise);
// marked <id> (until a removal marker for the id is in the library);
// dials <id> ("ok yes" when passes dial that device: a paired device with
// a port, "ok no" otherwise); invite old (a link without the removal key,
// as older code made them); usurp <id> (a stranger's own header in place of
// every current one, and a removal of <id> proven under its key); removals
// (the ids Removed lists, comma-separated); lists <id> ("ok yes" when Peers
// lists it); quit.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/child.h"
#include "internal/node/node.h"
#include "internal/vault/vault.h"

namespace brindlock::node::testpeer {

namespace b = quorl::base;
using namespace std::chrono_literals;

// What a peer process keeps: its node, vault and log lines.
class Device {
 public:
  ~Device() {
    if (n) n->Stop();
  }

  std::string Run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::vector<std::string> a;
    for (std::string w; in >> w;) a.push_back(w);
    auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };
    if (cmd == "start") {
      Config c;
      c.Dir = Dir(arg(0));
      c.Device = arg(1);
      c.Join = arg(2);
      c.Port = port;
      if (slow) c.Every = std::chrono::hours(1);
      c.Now = clock;
      c.BeforeCarried = beforeCarried;
      c.Addresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
      c.Log = [this](std::string_view l) {
        std::lock_guard lk(mu);
        lines.emplace_back(l);
        cv.notify_all();
      };
      c.OnSync = [this] {
        std::lock_guard lk(mu);
        ++passes;
        cv.notify_all();
      };
      auto got = Start(std::move(c));
      if (!got) return "err " + got.error().Message();
      n = *got;
      v = vault::New(n->Backend(), n->DeviceName());
      // As the application does: the devices this one admits are recorded
      // for the others while the vault is open.
      if (!noAdmitter)
        n->SetAdmitter([w = std::weak_ptr<vault::Vault>(v)](std::string_view lib, std::string_view id,
                                                            std::string_view by,
                                                            std::string_view name) -> b::Result<std::string> {
          auto vv = w.lock();
          if (!vv) return b::Fail(vault::ErrLocked);
          return vv->AdmissionProof(lib, id, by, name);
        });
      return "ok " + n->ID() + " " + std::to_string(n->Port());
    }
    if (cmd == "slow") {
      slow = true;
      return "ok";
    }
    if (cmd == "noadmit") {
      noAdmitter = true;
      return "ok";
    }
    if (!n) return "err not started";
    if (cmd == "create") {
      // As the application does once it made the vault.
      if (auto st = v->Create(arg(0)); !st) return status(st);
      n->TrustRemovalKey(v->RemovalKey());
      return "ok";
    }
    if (cmd == "unlock") {
      // As the application does after every unlock: the vault's removal
      // key is the one markers are checked against.
      if (auto st = v->Unlock(arg(0)); !st) return status(st);
      n->TrustRemovalKey(v->RemovalKey());
      return "ok";
    }
    if (cmd == "save" || cmd == "edit") {
      vault::Entry e;
      if (cmd == "edit") {
        auto old = v->Get(arg(0));
        if (!old) return "err no entry " + arg(0);
        e = *old;
        e.Title = arg(1);
      } else {
        e.Title = arg(0);
        e.Username = arg(1);
        e.Password = arg(2);
      }
      auto saved = v->Save(e);
      vault::WipeEntry(e);
      if (!saved) return "err " + saved.error().Message();
      std::string id = saved->ID;
      vault::WipeEntry(*saved);
      return "ok " + id;
    }
    if (cmd == "delete") {
      if (auto st = v->Delete(arg(0)); !st) return status(st);
      return "ok";
    }
    if (cmd == "titles") {
      if (auto st = v->Refresh(); !st) return "err " + st.error().Message();
      return "ok " + titles();
    }
    if (cmd == "shows")
      return untilPasses([&] { return v->Refresh() && titles() == arg(0) && listedTitles() == arg(0); }, false,
                         "the titles " + arg(0));
    if (cmd == "wait") return untilPasses([&] { return listed(arg(0)); }, true, arg(0));
    if (cmd == "invite") {
      auto l = n->InviteAt("127.0.0.1");
      if (!l) return "err " + l.error().Message();
      // "invite old": the link as older code made it, without the removal key.
      if (arg(0) == "old")
        if (size_t at = l->find("&rk="); at != std::string::npos) l->erase(at, 4 + 2 * vault::kRemovalKeySize);
      return "ok " + *l;
    }
    if (cmd == "usurp") {
      // What an admitted stranger who never opened the vault can do: put a
      // header of its own making (its own vault key) in place of every
      // current one, and remove <id> with a proof under that key.
      auto made = vault::NewHeader("a-stranger's-password", "stranger");
      if (!made) return "err " + made.error().Message();
      auto heads = n->Heads(vault::kHeaderName);
      if (!heads) return "err " + heads.error().Message();
      std::vector<std::string> replaces;
      for (const auto& h : *heads)
        if (h.Name == vault::kHeaderName) replaces.push_back(h.Hash);
      if (auto st = n->Put(vault::kHeaderName, b::AsBytes(vault::MarshalHeader(made->Header)), replaces); !st)
        return status(st);
      b::Bytes key(made->Key.span().begin(), made->Key.span().end());
      auto r = n->Remove({arg(0)}, [key](std::string_view lib, std::string_view id, std::string_view by,
                                         std::string_view name) {
        return b::Result<std::string>(vault::SignRemoval(key, lib, id, by, name));
      });
      return r.Err ? "err " + r.Err.Message() : std::string("ok");
    }
    if (cmd == "removals") {
      std::string out;
      for (const auto& d : n->Removed()) out += (out.empty() ? "" : ",") + d.ID;
      return "ok " + out;
    }
    if (cmd == "lists") {
      for (const auto& p : n->Peers())
        if (p.ID == arg(0)) return std::string("ok yes");
      return std::string("ok no");
    }
    if (cmd == "remove") {
      if (auto st = v->RemoveDevice(arg(0), "removed"); !st) return "err " + st.error().Message();
      auto r = n->Remove({arg(0)}, prove());
      return r.Err ? "err " + r.Err.Message() : std::string("ok");
    }
    if (cmd == "held") return untilPasses([&] { return held(arg(0)); }, true, arg(0));
    if (cmd == "apply") {
      auto list = v->RemovedDevices();
      if (!list) return "err " + list.error().Message();
      std::vector<std::string> ids;
      std::string out;
      for (const auto& d : *list) {
        ids.push_back(d.ID);
        out += (out.empty() ? "" : ",") + d.ID;
      }
      if (!ids.empty())
        if (auto r = n->Remove(ids, prove()); r.Err) return "err " + r.Err.Message();
      return "ok " + out;
    }
    if (cmd == "log") return waitLog(line.substr(4));
    if (cmd == "watch") return untilPasses([&] { return listed(arg(0)); }, false, arg(0));
    if (cmd == "pass") {
      // The pass this kick asked for: one under way, or the loop taking up
      // a peer's operations, would answer with what was true before.
      const int64_t mine = n->Kick();
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, 60s, [&] { return n->PassesDone() >= mine; })) return "err no pass came";
      lk.unlock();
      const std::string e = n->LastSync().second;
      return "ok " + (e.empty() ? std::string("clean") : e);
    }
    if (cmd == "removed") {
      auto r = n->RemovedSelf();
      return r ? "ok " + r->By : std::string("err none");
    }
    if (cmd == "marked") {
      auto marked = [&] {
        auto heads = n->Heads("brindlock-removed." + arg(0));
        return heads && !heads->empty();
      };
      return untilPasses(marked, true, "a removal marker");
    }
    if (cmd == "dials") {
      for (const auto& p : n->Peers())
        if (p.ID == arg(0) && p.Port > 0) return std::string("ok yes");
      return std::string("ok no");
    }
    if (cmd == "id") return "ok " + n->ID();
    return "err unknown command " + cmd;
  }

  std::shared_ptr<Node> n;
  std::shared_ptr<vault::Vault> v;
  // The node's clock for its waits before fetching again (Config::Now);
  // empty: the steady clock. Set before start, in this process only.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Config::BeforeCarried of the next start, in this process only.
  std::function<void(std::string_view hash)> beforeCarried;
  // The sync port the next start listens on.
  int64_t port = AnyPort;
  // How many log lines so far hold `part`.
  size_t Logged(const std::string& part) {
    std::lock_guard lk(mu);
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  // The logged lines holding any of `parts`, one a line.
  std::string LinesWith(const std::vector<std::string>& parts) {
    std::lock_guard lk(mu);
    std::string out;
    for (const auto& l : lines)
      if (std::any_of(parts.begin(), parts.end(), [&](const std::string& p) { return l.find(p) != std::string::npos; }))
        out += l + "\n";
    return out;
  }

 private:
  static std::string status(const b::Status& st) { return st ? "ok" : "err " + st.error().Message(); }

  ProveFn prove() {
    return [vv = v](std::string_view lib, std::string_view id, std::string_view by, std::string_view name) {
      return vv->RemovalProof(lib, id, by, name);
    };
  }

  std::string titles() {
    std::string out;
    for (auto& e : v->Entries()) {
      if (!out.empty()) out += "|";
      out += e.Title;
      vault::WipeEntry(e);
    }
    return out;
  }

  // The titles of the listing the application's list shows, in its order.
  std::string listedTitles() {
    auto rows = v->Listing();
    std::string out;
    for (const auto& r : *rows) {
      if (!out.empty()) out += "|";
      out += r.e.Title;
    }
    v->LetGo(std::move(rows));
    return out;
  }

  // Whether the vault, refreshed, lists the title, in the listing the
  // application's list shows (no copy of every login for the look).
  bool listed(const std::string& title) {
    if (!v->Refresh()) return false;
    auto rows = v->Listing();
    const bool found = std::any_of(rows->begin(), rows->end(), [&](const auto& r) { return r.e.Title == title; });
    v->LetGo(std::move(rows));
    return found;
  }

  // Whether a version of `name` is current and every current one can be read here.
  bool held(const std::string& name) {
    auto heads = n->Heads(name);
    if (!heads) return false;
    bool all = false;
    for (const auto& h : *heads) {
      if (h.Name != name) continue;
      all = bool(n->Read(h.Hash));
      if (!all) break;
    }
    return all;
  }

  // Checks `done` now and after every pass of the loop until it holds,
  // asking for a pass each time when `kick` (otherwise the passes come as
  // they would in the application: timed, or when a peer's changes arrive).
  std::string untilPasses(const std::function<bool()>& done, bool kick, const std::string& what) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      int64_t seenPasses;
      {
        std::lock_guard lk(mu);
        seenPasses = passes;
      }
      if (done()) return "ok";
      if (kick) n->Kick();
      std::unique_lock lk(mu);
      if (!cv.wait_until(lk, end, [&] { return passes != seenPasses; })) return "err timed out waiting for " + what;
    }
  }

  std::string waitLog(const std::string& part) {
    std::unique_lock lk(mu);
    const bool found = cv.wait_for(lk, 60s, [&] {
      for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
      return false;
    });
    return found ? "ok" : "err no log line holds " + part;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  int64_t passes = 0;
  bool slow = false;
  bool noAdmitter = false;
};

// The peer process's main loop over standard input and output.
inline int Serve() {
  Device d;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") break;
    std::cout << d.Run(line) << std::endl;
  }
  return 0;
}

// The driving side: a peer process and its two pipes.
class Process {
 public:
  // Runs `program` with `args`; the peer serves until quit or end of input.
  Process(const std::string& program, const std::vector<std::string>& args) {
    b::ChildSpec spec;
    spec.argv = {program};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.in = spec.out = b::kChildPipe;
    spec.err = 2;
    auto c = b::StartChild(spec);
    if (!c) return;
    to_ = ::fdopen(c->TakeIn(), "w");
    from_ = ::fdopen(c->TakeOut(), "r");
    child_ = std::move(*c);
  }
  ~Process() {
    if (to_) {
      std::fputs("quit\n", to_);
      std::fclose(to_);
    }
    child_.Wait();
    if (from_) std::fclose(from_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // One command and its answer line ("err peer gone" when the peer ended).
  std::string Do(const std::string& cmd) {
    if (!to_ || !from_) return "err peer gone";
    std::fputs((cmd + "\n").c_str(), to_);
    std::fflush(to_);
    std::string line;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    return line.empty() ? "err peer gone" : line;
  }

 private:
  b::Child child_;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace brindlock::node::testpeer
