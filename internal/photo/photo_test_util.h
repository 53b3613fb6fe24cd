// Test doubles of the photo component's platform sides: a camera the test
// drives frame by frame, and a text reader that answers from a script.
// Both are safe from several tasks.
#pragma once

#include <map>
#include <mutex>
#include <tuple>

#include "internal/photo/photo.h"

namespace brindlock::photo::testing {

// A camera whose frames come from the test. Start either mode to attach it
// to a scanner; Push then hands a frame over as the camera side would.
class FakeCamera final : public Camera {
 public:
  quorl::base::Status StartQR(Scanner& to) override { return start(to); }
  quorl::base::Status StartPhoto(Scanner& to) override { return start(to); }
  void Stop() override {
    std::lock_guard lk(mu_);
    to_ = nullptr;
    ++stops_;
  }
  void FocusAt(double u, double v) override {
    std::lock_guard lk(mu_);
    focus_ = {u, v};
  }

  // Hands over a w × h frame of `pixels` (row by row, `stride` bytes a
  // row); returns the buffer the ring now holds, so the test can look at
  // it after the ring let it go.
  std::shared_ptr<std::vector<uint8_t>> Push(std::vector<uint8_t> pixels, int w, int h, int stride, int rotation) {
    auto buf = std::make_shared<std::vector<uint8_t>>(std::move(pixels));
    Scanner* to;
    {
      std::lock_guard lk(mu_);
      to = to_;
    }
    if (to) {
      auto st = to->AddFrame(Frame{buf, w, h, stride, rotation});
      if (!st) return nullptr;
    }
    return buf;
  }
  // A w × h frame of one grey value.
  std::shared_ptr<std::vector<uint8_t>> PushFlat(uint8_t v, int w, int h) {
    return Push(std::vector<uint8_t>(size_t(w) * size_t(h), v), w, h, w, 0);
  }

  int Stops() const {
    std::lock_guard lk(mu_);
    return stops_;
  }
  std::pair<double, double> Focus() const {
    std::lock_guard lk(mu_);
    return focus_;
  }

 private:
  quorl::base::Status start(Scanner& to) {
    std::lock_guard lk(mu_);
    to_ = &to;
    return quorl::base::Ok();
  }
  mutable std::mutex mu_;
  Scanner* to_ = nullptr;
  int stops_ = 0;
  std::pair<double, double> focus_{-1, -1};
};

// A reading of plain text; with confidences when `conf` is given (one per
// character), each character then without alternatives unless `alts`.
inline Reading Read(std::u32string text, std::vector<float> conf = {}, std::vector<Runes> alts = {}) {
  if (!conf.empty() && alts.empty()) alts.assign(conf.size(), Runes{});
  return Reading{std::move(text), std::move(conf), std::move(alts)};
}

// A reader that answers each rectangle from a script: the readings of a
// normal read, the further ones a harder read adds, or an error. A page is
// answered with the boxes set by SetPage (or its error).
class FakeReader final : public TextReader {
 public:
  void SetPage(std::vector<TextBox> boxes, quorl::base::Error err = {}) {
    std::lock_guard lk(mu_);
    page_ = std::move(boxes);
    pageErr_ = std::move(err);
  }
  quorl::base::Result<std::vector<TextBox>> Page(const GreyImage&) override {
    std::lock_guard lk(mu_);
    ++pages_;
    if (pageErr_) return quorl::base::Fail(pageErr_);
    return page_;
  }
  int Pages() const {
    std::lock_guard lk(mu_);
    return pages_;
  }
  struct Script {
    std::vector<Reading> normal{}, harder{};
    quorl::base::Error err{};
  };
  void Set(Rect r, Script s) {
    std::lock_guard lk(mu_);
    script_[key(r)] = std::move(s);
  }
  quorl::base::Result<std::vector<Reading>> Read(std::span<const GreyImage>, Rect rect, bool harder) override {
    std::lock_guard lk(mu_);
    ++reads_;
    auto it = script_.find(key(rect));
    if (it == script_.end()) return std::vector<Reading>{};
    if (it->second.err) return quorl::base::Fail(it->second.err);
    std::vector<Reading> out = it->second.normal;
    if (harder) out.insert(out.end(), it->second.harder.begin(), it->second.harder.end());
    return out;
  }
  int Reads() const {
    std::lock_guard lk(mu_);
    return reads_;
  }

 private:
  static std::tuple<int, int, int, int> key(Rect r) { return {r.Min.X, r.Min.Y, r.Max.X, r.Max.Y}; }
  mutable std::mutex mu_;
  std::map<std::tuple<int, int, int, int>, Script> script_;
  int reads_ = 0;
  std::vector<TextBox> page_;
  quorl::base::Error pageErr_;
  int pages_ = 0;
};

}  // namespace brindlock::photo::testing
