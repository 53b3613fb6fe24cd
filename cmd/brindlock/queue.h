// The result queue: closures that other tasks hand to the window task.
//
// Bounded (16 in the application): a sender waits while it is full, so a
// burst of results cannot grow without end. Once the window loop has ended
// the queue is closed and nothing drains it any more: a sender then gives up
// at once (and one already waiting is woken to give up), so a worker or the
// node's after-sync report can never hold up the shutdown.
//
// A lane is the other way round: one standing task that the window task
// hands work to (reading a new table's logins, wiping what a frame let go,
// asking the node), so a frame never starts a thread of its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace brindlock::shell {

class ResultQueue {
 public:
  using Fn = std::function<void()>;
  explicit ResultQueue(size_t capacity);
  ResultQueue(const ResultQueue&) = delete;
  ResultQueue& operator=(const ResultQueue&) = delete;

  // Appends `fn`, waiting while the queue is full. True when queued; false
  // when the queue is (or becomes, while waiting) closed: `fn` is dropped.
  // Any task.
  bool Send(Fn fn);
  // Takes the oldest closure without waiting; an empty Fn when none is
  // queued. Wakes one waiting sender. Any task (the window task in use).
  Fn TryTake();
  // Runs every queued closure in order on the calling task, including those
  // that arrive while it drains (a waiting sender gets its turn), until the
  // queue is empty. Returns how many ran.
  size_t Drain();
  // Ends the queue: queued closures are dropped (never run), waiting and
  // later senders give up. Idempotent.
  void Close();
  bool Closed() const;
  // Senders currently waiting for room (for tests and diagnostics).
  size_t Waiting() const;
  size_t Size() const;
  // Waits until at least `n` senders are waiting for room.
  void WaitForWaiting(size_t n) const;

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  mutable std::condition_variable room_;     // senders wait here
  mutable std::condition_variable waiters_;  // WaitForWaiting waits here
  std::deque<Fn> q_;
  size_t waiting_ = 0;
  bool closed_ = false;
};

// One task, started with the lane and joined by its destructor, that runs
// the closures handed to it in order, one at a time.
class Lane {
 public:
  using Fn = std::function<void()>;
  // `name` names the task (what a dump of the process shows).
  explicit Lane(std::string name);
  // Lets the closure under way finish, drops the ones still queued (their
  // captures are destroyed on the calling task) and joins the task.
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Queues `fn` behind what was handed over before. Any task, the lane's
  // own included; never waits for the closures before it.
  void Go(Fn fn);
  // Whether the calling task is the lane's.
  bool OnLane() const { return std::this_thread::get_id() == id_; }

 private:
  void loop(const std::string& name);
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Fn> q_;
  bool stop_ = false;
  std::thread::id id_;
  std::thread t_;
};

}  // namespace brindlock::shell
