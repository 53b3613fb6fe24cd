// The text/mark split of one child stream. Bytes arrive in arbitrary pieces,
// so a marker cut between two reads is held back in `pending_` until the
// next piece decides it. Marks are recorded with the amount of text kept
// before them, which lets Take hand out exactly the text before a mark.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/pyhost/pyhost.h"

namespace quorl::pyhost {

namespace {

constexpr size_t pumpRead = 32768;
constexpr char markByte = 0x1E;

// Position of the first whole marker in `s`, or npos.
size_t findMarker(std::string_view s, std::string_view marker) {
  size_t p = 0;
  while (p < s.size()) {
    const void* hit = std::memchr(s.data() + p, markByte, s.size() - p);
    if (!hit) return std::string_view::npos;
    p = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    if (s.size() - p < marker.size()) return std::string_view::npos;
    if (std::memcmp(s.data() + p, marker.data(), marker.size()) == 0) return p;
    ++p;
  }
  return std::string_view::npos;
}

// Length of the longest end piece of `s` that is a beginning of `marker`
// shorter than the whole marker. The marker's first byte occurs nowhere else
// in it, so only positions of that byte can begin such a piece.
size_t markerTail(std::string_view s, std::string_view marker) {
  const size_t span = std::min(s.size(), marker.size() - 1);
  size_t p = s.size() - span;
  while (p < s.size()) {
    const void* hit = std::memchr(s.data() + p, markByte, s.size() - p);
    if (!hit) return 0;
    p = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    const size_t n = s.size() - p;
    if (std::memcmp(s.data() + p, marker.data(), n) == 0) return n;
    ++p;
  }
  return 0;
}

}  // namespace

Stream::Stream(std::string marker) : marker_(std::move(marker)) {}

void Stream::keep(std::string_view text) {
  if (size_ >= StreamCap || text.empty()) return;
  text = text.substr(0, StreamCap - size_);
  if (out_.empty()) out_.emplace_back();
  out_.back().append(text);
  size_ += text.size();
}

void Stream::wake() {
  {
    std::lock_guard lock(sync_->mu);
    note_ = true;
  }
  sync_->cv.notify_all();
}

void Stream::Feed(std::string_view bytes) {
  if (bytes.empty() || marker_.empty()) {
    if (!bytes.empty()) {
      std::lock_guard lock(sync_->mu);
      keep(bytes);
    }
    wake();
    return;
  }
  {
    std::lock_guard lock(sync_->mu);
    // Held-back bytes are joined with the new piece; when they already hold
    // a whole marker, only the new bytes can hold its line feed.
    std::string joined;
    std::string_view rest = bytes;
    size_t feedFrom = 0;
    if (!pending_.empty()) {
      joined = std::move(pending_);
      feedFrom = joined.size();
      joined.append(bytes);
      rest = joined;
    }
    pending_.clear();
    for (;;) {
      const size_t i = findMarker(rest, marker_);
      if (i == std::string_view::npos) {
        const size_t hold = markerTail(rest, marker_);
        keep(rest.substr(0, rest.size() - hold));
        pending_.assign(rest.substr(rest.size() - hold));
        break;
      }
      keep(rest.substr(0, i));
      const size_t from = std::max(i + marker_.size(), i == 0 ? feedFrom : 0);
      const void* nl = from < rest.size() ? std::memchr(rest.data() + from, '\n', rest.size() - from) : nullptr;
      if (!nl) {
        // A mark is one short line; one that outgrows the cap without its
        // line feed is text, so a child cannot make the host hold without
        // bound.
        if (rest.size() - i > StreamCap) keep(rest.substr(i));
        else pending_.assign(rest.substr(i));
        break;
      }
      const size_t j = static_cast<size_t>(static_cast<const char*>(nl) - rest.data());
      marks_.push_back({std::string(rest.substr(i + marker_.size(), j - i - marker_.size())),
                        taken_ + static_cast<int64_t>(size_)});
      if (!out_.empty() && !out_.back().empty()) out_.emplace_back();
      rest.remove_prefix(j + 1);
      feedFrom = 0;
    }
  }
  wake();
}

void Stream::Pump(int fd) {
  std::string buf(pumpRead, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    Feed(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  {
    std::lock_guard lock(sync_->mu);
    keep(pending_);
    pending_.clear();
    eof_ = true;
  }
  wake();
}

std::optional<std::string> Stream::Mark() {
  std::lock_guard lock(sync_->mu);
  if (marks_.empty()) return std::nullopt;
  PendingMark m = std::move(marks_.front());
  marks_.pop_front();
  takeEnd_ = m.end;
  return std::move(m.json);
}

std::pair<std::string, size_t> Stream::Peek(int64_t from) {
  std::lock_guard lock(sync_->mu);
  if (from < 0 || static_cast<uint64_t>(from) > size_) from = 0;
  std::string text;
  text.reserve(size_ - static_cast<size_t>(from));
  size_t skip = static_cast<size_t>(from);
  for (const auto& piece : out_) {
    if (skip >= piece.size()) {
      skip -= piece.size();
      continue;
    }
    text.append(piece, skip);
    skip = 0;
  }
  return {std::move(text), size_};
}

std::string Stream::Take() {
  std::lock_guard lock(sync_->mu);
  // A mark whose text was taken already (a Take without a popped mark) has
  // nothing before it any more; it must not reach into later text.
  const int64_t before = takeEnd_ >= 0 ? std::max<int64_t>(0, takeEnd_ - taken_) : static_cast<int64_t>(size_);
  size_t want = static_cast<size_t>(std::min<int64_t>(before, static_cast<int64_t>(size_)));
  takeEnd_ = -1;
  size_ -= want;
  taken_ += static_cast<int64_t>(want);
  std::string text;
  while (want > 0) {
    std::string& front = out_.front();
    if (front.size() <= want) {
      want -= front.size();
      if (text.empty()) text = std::move(front);
      else text += front;
      out_.pop_front();
    } else {
      text.append(front, 0, want);
      front.erase(0, want);
      want = 0;
    }
  }
  while (!out_.empty() && out_.front().empty() && out_.size() > 1) out_.pop_front();
  return text;
}

bool Stream::Eof() {
  std::lock_guard lock(sync_->mu);
  return eof_;
}

bool Stream::WaitNote(const base::Context& ctx) {
  auto sync = sync_;
  auto reg = ctx.OnDone([sync] {
    { std::lock_guard lock(sync->mu); }
    sync->cv.notify_all();
  });
  std::unique_lock lock(sync_->mu);
  sync_->cv.wait(lock, [&] { return note_ || ctx.Done(); });
  if (!note_) return false;
  note_ = false;
  return true;
}

}  // namespace quorl::pyhost
