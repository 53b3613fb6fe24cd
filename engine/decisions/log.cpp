// The decision log: answers buffered per library and decision, written in
// batches by one flusher task (a second after the first record, at once
// when a decision gathers 256) and by Flush when the node stops.
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "engine/base/threads.h"
#include "engine/decisions/internal.h"
#include "engine/docstore/docstore.h"
#include "engine/embed/embed.h"
#include "engine/json/json.h"
#include "engine/repo/repo.h"

namespace quorl::decisions {

namespace b = quorl::base;

std::atomic<int64_t> logEveryMs{1000};

namespace {

using json::Value;
using Clock = std::chrono::steady_clock;

// Records of one decision that start a flush at once.
constexpr size_t kLogBatch = 256;
// A logged text is cut to this many bytes.
constexpr size_t kMaxState = 2000;

struct Pending {
  // The buffered records keep their library open: a flush after its owner
  // let go still writes to a live store.
  std::shared_ptr<repo::Repo> repo;
  std::string name;
  std::vector<Value> records;
};
using Key = std::pair<const repo::Repo*, std::string>;

// Process-wide; never destroyed, so a flush running while the process exits
// finds it whole.
struct LogState {
  std::mutex mu;
  std::condition_variable wake;     // the flusher: a timer armed or a list full
  std::condition_variable settled;  // a flush finished writing
  std::map<Key, Pending> pending;
  std::optional<Clock::time_point> timer;  // the armed flush time
  bool full = false;                       // a list reached kLogBatch
  int writing = 0;                         // flushes writing now
  bool flusher = false;                    // the flusher task runs
  bool ending = false;                     // the process ends: the flusher stops
  std::thread flusherThread;
};
LogState& logState() {
  static auto* s = new LogState;
  return *s;
}

// The one flusher task, for the life of the process: it owns nothing but
// what each flush takes out of the buffer. It ends, and is joined, as the
// process ends; what is still buffered then was never asked to be written
// (a node's stop flushes).
void flusherLoop() {
  LogState& st = logState();
  std::unique_lock lock(st.mu);
  for (;;) {
    if (st.ending) return;
    if (st.full || (st.timer && Clock::now() >= *st.timer)) {
      st.full = false;
      lock.unlock();
      Flush();
      lock.lock();
      continue;
    }
    if (st.timer) st.wake.wait_until(lock, *st.timer);
    else st.wake.wait(lock);
  }
}

void startFlusher(LogState& st) {
  if (st.flusher) return;
  st.flusher = true;
  st.flusherThread = std::thread(flusherLoop);
  b::AtProcessEnd([&st] {
    std::thread t;
    {
      std::lock_guard lk(st.mu);
      st.ending = true;
      t = std::move(st.flusherThread);
    }
    st.wake.notify_all();
    t.join();
  });
}

Value number(double v) { return std::isfinite(v) ? Value(v) : Value(nullptr); }

Value answer(const Answer& a) {
  if (const bool* v = std::get_if<bool>(&a)) return *v;
  return std::get<std::string>(a);
}

}  // namespace

std::string LogColl(std::string_view name) { return "decisions." + std::string(name) + ".log"; }

std::string logText(std::string_view text) {
  if (text.size() <= kMaxState) return std::string(text);
  // Cut on a character boundary, so the stored JSON stays valid UTF-8.
  return embed::bgeCut(text, kMaxState) + "…";
}

void logDecision(const std::shared_ptr<repo::Repo>& r, const Spec& spec, const Result& res, std::string_view text,
                 std::string_view rowID) {
  if (!r || spec.Log.empty() || spec.Log == "none") return;
  if (spec.Log == "abstained" && !res.Abstained) return;
  const int64_t at = b::NowMillis();
  Value rec = Value::object();
  rec["_id"] = b::Sprintf("%013d-%s", at, b::RandomHex(4));
  rec["at"] = at;
  rec["decision"] = spec.ID;
  rec["value"] = answer(res.Value);
  rec["p"] = number(res.P);
  rec["abstained"] = res.Abstained;
  rec["head"] = res.Head;
  rec["embedder"] = res.Embedder;
  rec["micros"] = number(res.Micros);
  if (!rowID.empty()) rec["row"] = std::string(rowID);
  else rec["state"] = logText(text);
  if (!res.Build.empty()) rec["build"] = res.Build;
  if (!res.Escalation.empty()) rec["escalation"] = res.Escalation;
  if (!res.AnsweredBy.empty()) rec["answered_by"] = res.AnsweredBy;
  if (res.HeadValue) rec["head_value"] = answer(*res.HeadValue);

  LogState& st = logState();
  std::lock_guard lock(st.mu);
  Pending& p = st.pending[Key{r.get(), spec.ID}];
  if (!p.repo) p.repo = r, p.name = spec.ID;
  p.records.push_back(std::move(rec));
  startFlusher(st);
  if (p.records.size() >= kLogBatch) {
    st.full = true;
    st.wake.notify_all();
  } else if (!st.timer) {
    st.timer = Clock::now() + std::chrono::milliseconds(logEveryMs.load());
    st.wake.notify_all();
  }
}

void Flush() {
  LogState& st = logState();
  std::map<Key, Pending> taken;
  {
    std::lock_guard lock(st.mu);
    taken.swap(st.pending);
    st.timer.reset();
    ++st.writing;
  }
  for (auto& [key, p] : taken) {
    const size_t n = p.records.size();
    if (n == 0) continue;
    auto put = docstore::DocPutTS(*p.repo, LogColl(p.name), std::move(p.records));
    if (!put)
      std::fprintf(stderr, "%s", b::Sprintf("decisions: %d log row(s) of %s lost: %v\n", n, p.name, put.error()).c_str());
  }
  taken.clear();  // the libraries are let go before anyone hears the flush is over
  std::unique_lock lock(st.mu);
  --st.writing;
  st.settled.notify_all();
  // A flush that returns leaves no write of an earlier one running: the
  // node closes its store right after.
  st.settled.wait(lock, [&] { return st.writing == 0; });
}

}  // namespace quorl::decisions
