#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "engine/secure/secure.h"
#include "engine/sync/internal.h"

namespace quorl::sync::internal {

namespace b = quorl::base;

b::Result<size_t> IdleConn::Read(std::span<uint8_t> buf) {
  if (const b::Duration idle(idle_.load()); idle > b::Duration::zero() && renewReads_.load())
    (void)c_->SetReadDeadline(stream::After(idle));
  return c_->Read(buf);
}

b::Result<size_t> IdleConn::Write(std::span<const uint8_t> buf) {
  const b::Duration idle(idle_.load());
  // One deadline for the whole write, set before its first byte: a peer
  // that takes a byte now and then buys no time with each.
  if (idle > b::Duration::zero()) (void)c_->SetWriteDeadline(stream::After(WriteAllowance(idle, buf.size())));
  auto r = c_->Write(buf);
  if (!r) return b::Fail(r.error());
  return buf.size();
}

b::Status IdleConn::WriteFrom(std::span<const uint8_t> head, int fd, int64_t off, size_t n) {
  const b::Duration idle(idle_.load());
  if (idle > b::Duration::zero())
    (void)c_->SetWriteDeadline(stream::After(WriteAllowance(idle, head.size() + n)));
  return c_->WriteFrom(head, fd, off, n);
}

b::Duration WriteAllowance(b::Duration idle, size_t n) {
  return idle + std::chrono::milliseconds(int64_t(n / (kSlowestReader / 1000)));
}

stream::ConnPtr WrapIdle(stream::ConnPtr c, b::Duration idle) {
  if (dynamic_cast<IdleConn*>(c.get())) return c;
  return std::make_shared<IdleConn>(std::move(c), idle);
}

IdleConn* IdleOf(const stream::ConnPtr& c) {
  stream::Conn* at = c.get();
  for (int depth = 0; at && depth < 4; ++depth) {
    if (auto* idle = dynamic_cast<IdleConn*>(at)) return idle;
    if (auto* sec = dynamic_cast<secure::Conn*>(at)) at = sec->Raw().get();
    else if (auto* pre = dynamic_cast<PrefixConn*>(at)) at = pre->Inner().get();
    else return nullptr;
  }
  return nullptr;
}

b::Result<size_t> PrefixConn::Read(std::span<uint8_t> buf) {
  if (off_ < pre_.size()) {
    const size_t n = std::min(buf.size(), pre_.size() - off_);
    std::memcpy(buf.data(), pre_.data() + off_, n);
    off_ += n;
    return n;
  }
  return c_->Read(buf);
}

Closings::~Closings() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Closings::startLocked() {
  if (stop_ || thread_.joinable()) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No room for its stack: each is closed by its caller.
  }
}

void Closings::Start() {
  std::lock_guard lk(mu_);
  startLocked();
}

size_t Closings::lingeringCap() {
  static const size_t cap = [] {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kLingering;
    return std::clamp<size_t>(size_t(rl.rlim_cur / 8), 16, kLingering);
  }();
  return cap;
}

void Closings::Close(stream::ConnPtr c, b::Duration after) {
  // The closer is woken only when it has something new to do at once, or
  // the first of what waits: a crowd refused as it comes adds to a queue
  // already waiting, in time order, and waking the closer for each cost the
  // accept loop a switch of threads per connection.
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    startLocked();
    if (!stop_ && thread_.joinable()) {
      if (after <= b::Duration::zero()) {
        now_.push_back(std::move(c));
        wake = now_.size() == 1;
      } else {
        const auto due = Clock::now() + after;
        wake = later_.empty() || due < later_.front().first;
        later_.emplace_back(due, std::move(c));
        if (later_.size() > lingeringCap()) {
          now_.push_back(std::move(later_.front().second));
          later_.pop_front();
          wake = wake || now_.size() == 1;
        }
      }
    }
  }
  if (c) {
    (void)c->Close();
    return;
  }
  if (wake) cv_.notify_one();
}

void Closings::run() {
  b::NameThread("sync closer");
  std::unique_lock lk(mu_);
  for (;;) {
    std::vector<stream::ConnPtr> due;
    const auto now = Clock::now();
    while (!now_.empty()) {
      due.push_back(std::move(now_.front()));
      now_.pop_front();
    }
    while (!later_.empty() && (stop_ || later_.front().first <= now)) {
      due.push_back(std::move(later_.front().second));
      later_.pop_front();
    }
    if (!due.empty()) {
      lk.unlock();
      for (auto& c : due) (void)c->Close();
      due.clear();
      lk.lock();
      continue;
    }
    if (stop_) return;
    if (later_.empty()) cv_.wait(lk, [&] { return stop_ || !now_.empty() || !later_.empty(); });
    else cv_.wait_until(lk, later_.front().first, [&] { return stop_ || !now_.empty(); });
  }
}

std::string HostOf(std::string_view addr) {
  auto hp = stream::SplitHostPort(addr);
  return hp ? hp->first : std::string(addr);
}

}  // namespace quorl::sync::internal
