// What a decoder of outside input may build. A message's weight on the wire
// says little about what it becomes: a list of empty strings grows twentyfold
// once each is a value of its own. A decoder that takes an Allowance counts
// the bytes of every value, entry and string it makes before it makes them,
// and stops with a reason once the allowance refuses more.
//
// Not thread-safe: one decode spends one allowance.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

namespace quorl::base {

class Allowance {
 public:
  // Without limit: a decode of trusted bytes (a file of this node's own).
  Allowance() = default;
  // `free` bytes are granted outright; beyond them `more` is asked for at
  // least kStep bytes at a time (the bytes it grants stay the caller's to
  // give back) and a false answer refuses the decode. Without `more`, the
  // free bytes are all there is.
  Allowance(size_t free, std::function<bool(size_t)> more = nullptr)
      : limited_(true), granted_(free), more_(std::move(more)) {}

  // Asks for `n` more bytes; false once refused (and from then on).
  bool Spend(size_t n) {
    if (refused_) return false;
    spent_ += n;
    if (!limited_ || spent_ <= granted_) return true;
    const size_t need = spent_ - granted_;
    const size_t ask = need < kStep ? kStep : need;
    if (!more_ || !more_(ask)) {
      refused_ = true;
      return false;
    }
    granted_ += ask;
    return true;
  }

  bool Limited() const { return limited_; }
  bool Refused() const { return refused_; }
  // The bytes counted so far, and those granted (free and asked for).
  size_t Spent() const { return spent_; }
  size_t Granted() const { return granted_; }

  static constexpr size_t kStep = 256 << 10;

 private:
  bool limited_ = false;
  bool refused_ = false;
  size_t spent_ = 0;
  size_t granted_ = 0;
  std::function<bool(size_t)> more_;
};

}  // namespace quorl::base
