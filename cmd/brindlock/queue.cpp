#include "cmd/brindlock/queue.h"

#include <future>

#include "engine/base/threads.h"

namespace brindlock::shell {

ResultQueue::ResultQueue(size_t capacity) : cap_(capacity ? capacity : 1) {}

bool ResultQueue::Send(Fn fn) {
  std::unique_lock lk(mu_);
  if (!closed_ && q_.size() >= cap_) {
    ++waiting_;
    waiters_.notify_all();
    room_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
    --waiting_;
  }
  if (closed_) return false;
  q_.push_back(std::move(fn));
  return true;
}

ResultQueue::Fn ResultQueue::TryTake() {
  std::lock_guard lk(mu_);
  if (q_.empty()) return {};
  Fn fn = std::move(q_.front());
  q_.pop_front();
  room_.notify_one();
  return fn;
}

size_t ResultQueue::Drain() {
  size_t n = 0;
  while (Fn fn = TryTake()) {
    fn();
    ++n;
  }
  return n;
}

void ResultQueue::Close() {
  std::deque<Fn> dropped;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    dropped.swap(q_);
  }
  room_.notify_all();
  // The dropped closures are destroyed here, outside the lock: what they
  // captured may take its time to let go.
}

bool ResultQueue::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

size_t ResultQueue::Waiting() const {
  std::lock_guard lk(mu_);
  return waiting_;
}

size_t ResultQueue::Size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

void ResultQueue::WaitForWaiting(size_t n) const {
  std::unique_lock lk(mu_);
  waiters_.wait(lk, [&] { return waiting_ >= n; });
}

// ---------------------------------------------------------------- lanes

Lane::Lane(std::string name) {
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  t_ = std::thread([this, name = std::move(name), started = std::move(started)]() mutable {
    started.set_value(std::this_thread::get_id());
    loop(name);
  });
  id_ = id.get();
}

Lane::~Lane() {
  std::deque<Fn> dropped;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    dropped.swap(q_);
  }
  cv_.notify_all();
  t_.join();
}

void Lane::Go(Fn fn) {
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    q_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void Lane::loop(const std::string& name) {
  quorl::base::NameThread(name);
  for (;;) {
    Fn fn;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
      if (stop_) return;
      fn = std::move(q_.front());
      q_.pop_front();
    }
    fn();
  }
}

}  // namespace brindlock::shell
