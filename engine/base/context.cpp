#include <atomic>
#include <map>
#include <set>

#include "engine/base/base.h"

namespace quorl::base {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<SteadyTime> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextID = 1;
  // Keeps the link to the parent alive until this context ends.
  Context::Registration parentLink;
  bool timed = false;  // in the deadline timer's queue
};

namespace {

using StatePtr = std::shared_ptr<Context::State>;

void dropTimed(const StatePtr& s, SteadyTime when);

void finish(const StatePtr& s, const Error& why) {
  std::map<uint64_t, std::function<void()>> callbacks;
  Context::Registration link;
  bool timed = false;
  SteadyTime when{};
  {
    std::lock_guard lock(s->mu);
    if (s->done) return;
    s->done = true;
    s->err = why;
    callbacks.swap(s->callbacks);
    link = std::move(s->parentLink);
    timed = std::exchange(s->timed, false);
    if (s->deadline) when = *s->deadline;
  }
  s->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  // A context ended early leaves the timer at once: its entry would keep
  // the context's memory until the deadline, and a peer's session makes
  // many contexts of long deadlines that end early.
  if (timed) dropTimed(s, when);
}

// One thread ends every context whose deadline passes, so that OnDone
// callbacks (closing sockets, waking waiters) run on time.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }
  void Add(SteadyTime when, const StatePtr& s) {
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      queue_.emplace(when, s);
    }
    cv_.notify_one();
  }
  // Forgets `s`'s entry, when it is still queued.
  void Drop(SteadyTime when, const StatePtr& s) {
    std::lock_guard lock(mu_);
    auto [it, end] = queue_.equal_range(when);
    for (; it != end; ++it)
      if (!it->second.owner_before(s) && !s.owner_before(it->second)) {
        queue_.erase(it);
        return;
      }
  }
  static bool Gone() { return gone_.load(); }
  ~DeadlineTimer() {
    gone_ = true;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (const SteadyTime when = first->first; std::chrono::steady_clock::now() < when) {
        // The time by value: while this waits, Drop may erase its entry.
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<Context::State> w = first->second;
      queue_.erase(first);
      lock.unlock();
      if (auto s = w.lock()) finish(s, ErrDeadlineExceeded);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, std::weak_ptr<Context::State>> queue_;
  std::thread thread_;
  bool stop_ = false;
  // Set as the process ends and the timer goes: a context ended after that
  // has no timer to leave.
  static inline std::atomic<bool> gone_{false};
};

void dropTimed(const StatePtr& s, SteadyTime when) {
  if (!DeadlineTimer::Gone()) DeadlineTimer::Get().Drop(when, s);
}

bool expired(Context::State& s) {
  return s.deadline && std::chrono::steady_clock::now() >= *s.deadline;
}

}  // namespace

Context::Context() : s_(Background().s_) {}

Context Context::Background() {
  static const StatePtr background = std::make_shared<State>();
  return Context(background);
}

std::pair<Context, Context::CancelFn> Context::WithCancel(const Context& parent) {
  return WithDeadline(parent, SteadyTime::max());
}

std::pair<Context, Context::CancelFn> Context::WithDeadline(const Context& parent, SteadyTime deadline) {
  auto s = std::make_shared<State>();
  auto parentDeadline = parent.Deadline();
  if (deadline != SteadyTime::max()) s->deadline = deadline;
  if (parentDeadline && (!s->deadline || *parentDeadline < *s->deadline)) s->deadline = parentDeadline;

  std::weak_ptr<State> weak = s;
  std::weak_ptr<State> parentWeak = parent.s_;
  Registration link = parent.OnDone([weak, parentWeak] {
    auto child = weak.lock();
    if (!child) return;
    Error why = ErrCanceled;
    if (auto p = parentWeak.lock()) {
      std::lock_guard lock(p->mu);
      if (p->err) why = p->err;
    }
    finish(child, why);
  });
  {
    std::lock_guard lock(s->mu);
    if (!s->done) s->parentLink = std::move(link);
  }
  if (s->deadline && deadline != SteadyTime::max() && (!parentDeadline || deadline < *parentDeadline)) {
    DeadlineTimer::Get().Add(*s->deadline, s);
    bool ended = false;
    {
      std::lock_guard lock(s->mu);
      ended = s->done;
      if (!ended) s->timed = true;
    }
    if (ended) dropTimed(s, *s->deadline);
  }
  CancelFn cancel = [weak] {
    if (auto st = weak.lock()) finish(st, ErrCanceled);
  };
  return {Context(s), cancel};
}

std::pair<Context, Context::CancelFn> Context::WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

bool Context::Done() const {
  {
    std::lock_guard lock(s_->mu);
    if (s_->done) return true;
    if (!expired(*s_)) return false;
  }
  finish(s_, ErrDeadlineExceeded);
  return true;
}

Error Context::Err() const {
  if (!Done()) return {};
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<SteadyTime> Context::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

bool Context::Sleep(Duration d) const {
  auto until = std::chrono::steady_clock::now() + d;
  std::unique_lock lock(s_->mu);
  s_->cv.wait_until(lock, until, [&] { return s_->done; });
  return !s_->done;
}

void Context::WaitDone() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->done; });
}

Context::Registration::Registration(Registration&& o) noexcept : undo_(std::move(o.undo_)) {
  o.undo_ = nullptr;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    if (undo_) undo_();
    undo_ = std::move(o.undo_);
    o.undo_ = nullptr;
  }
  return *this;
}

Context::Registration::~Registration() {
  if (undo_) undo_();
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  {
    std::unique_lock lock(s_->mu);
    if (!s_->done && !expired(*s_)) {
      uint64_t id = s_->nextID++;
      s_->callbacks.emplace(id, std::move(fn));
      std::weak_ptr<State> weak = s_;
      reg.undo_ = [weak, id] {
        if (auto st = weak.lock()) {
          std::lock_guard l(st->mu);
          st->callbacks.erase(id);
        }
      };
      return reg;
    }
  }
  Done();  // records a passed deadline
  fn();
  return reg;
}

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() { Stop(); }

void TaskGroup::Go(std::function<void(const Context&)> fn) {
  std::lock_guard lock(mu_);
  tasks_.emplace_back([fn = std::move(fn), ctx = ctx_] { fn(ctx); });
}

void TaskGroup::Wait() {
  for (;;) {
    std::vector<Task> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (auto& t : tasks) t.Join();
  }
}

void TaskGroup::Stop() {
  cancel_();
  Wait();
}

}  // namespace quorl::base
