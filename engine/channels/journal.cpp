// The mailbox journal: one append and one fdatasync make a sent or accepted
// message durable; the mailbox collections are written behind it in
// batches, and the files are replayed when a hub opens the store again.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "engine/channels/internal.h"

namespace quorl::channels {

namespace b = quorl::base;
namespace fs = std::filesystem;
using json::Value;

namespace {

// A record on disk: its payload's length (4 bytes, little-endian), the first
// 8 bytes of the payload's SHA-256, then the payload: {"c": collection,
// "d": [documents]}. A record cut short by a crash, or not matching its
// digest, ends the file's replay: it was never acknowledged, and nothing
// acknowledged follows it (a failed append is cut off before the next).
constexpr size_t kHead = 12;
constexpr uint32_t kMaxRecord = 64u << 20;  // far above a batch of 16 MiB of attachments' documents

std::string frame(std::string_view payload) {
  std::string out(kHead, '\0');
  const auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  const auto digest = b::Sha256(payload);
  std::memcpy(out.data() + 4, digest.data(), 8);
  out.append(payload);
  return out;
}

// The records of one file, up to the first that is not whole.
std::vector<Journal::Record> readRecords(std::string_view data) {
  std::vector<Journal::Record> out;
  size_t at = 0;
  while (data.size() - at >= kHead) {
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<uint8_t>(data[at + i])) << (8 * i);
    if (n > kMaxRecord || data.size() - at - kHead < n) break;
    const std::string_view payload = data.substr(at + kHead, n);
    const auto digest = b::Sha256(payload);
    if (std::memcmp(digest.data(), data.data() + at + 4, 8) != 0) break;
    auto v = json::Parse(payload);
    if (!v || !v->is_object()) break;
    auto c = v->find("c");
    auto d = v->find("d");
    if (c == v->end() || !c->is_string() || d == v->end() || !d->is_array()) break;
    Journal::Record r;
    r.coll = c->get<std::string>();
    for (auto& doc : *d) r.docs.push_back(std::move(doc));
    out.push_back(std::move(r));
    at += kHead + n;
  }
  return out;
}

b::Status syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return b::Fail(b::SysError("open", dir, errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return b::Fail(b::SysError("fsync", dir, err));
  return {};
}

}  // namespace

Journal::Journal(std::string dir, Put put, b::Log log, Whole whole)
    : dir_(std::move(dir)), put_(std::move(put)), logf_(std::move(log)) {
  // What an earlier process acknowledged and did not write. A file another
  // hub of this store still holds (its lock taken) is that hub's.
  std::error_code ec;
  std::vector<std::pair<uint64_t, std::string>> found;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 5 || !name.ends_with(".log")) continue;
    const std::string num = name.substr(0, name.size() - 4);
    if (num.empty() || !std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    found.emplace_back(std::stoull(num), it->path().string());
  }
  std::sort(found.begin(), found.end());
  for (const auto& [n, path] : found) {
    next_ = std::max(next_, n + 1);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    std::string data;
    char buf[1 << 16];
    for (;;) {
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got <= 0) break;
      data.append(buf, static_cast<size_t>(got));
    }
    File f{path, fd, readRecords(data)};
    if (whole)
      for (auto& r : f.recs) {
        const auto before = r.docs.size();
        std::erase_if(r.docs, [&](const Value& d) { return !whole(d); });
        if (r.docs.size() != before)
          logf_("channel mail: %d message(s) of %s left out of the replay: their attachments were not kept before "
                "the crash, so they were never acknowledged",
                int64_t(before - r.docs.size()), r.coll);
      }
    for (const auto& r : f.recs) ++counts_[r.coll];
    files_.push_back(std::move(f));
  }
  writer_ = b::Task([this] { write(); });
}

Journal::~Journal() { Stop(); }

// A new journal file, locked, its name synced into the folder; with
// `fill`, its first `fill` bytes written as zeros and synced, so that an
// append there changes no metadata and its fdatasync waits for no commit
// of the file system's own journal (which would flush every other file's
// data with it, the collections' batches among them).
b::Result<Journal::File> Journal::newFile(size_t fill) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return b::Fail(b::SysError("mkdir", dir_, ec.value()));
  for (;;) {
    uint64_t n;
    {
      std::lock_guard lk(numMu_);
      n = next_++;
    }
    const std::string path = (fs::path(dir_) / (std::to_string(n) + ".log")).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return b::Fail(b::SysError("open", path, errno));
    // Held until its records are written and it is removed: another hub of
    // the store opening meanwhile leaves it alone.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    auto fail = [&](b::Error e) -> b::Result<File> {
      ::close(fd);
      ::unlink(path.c_str());
      return b::Fail(std::move(e));
    };
    if (fill > 0) {
      if (auto st = b::WriteAllFD(fd, std::string(fill, '\0')); !st) return fail(st.error());
      if (::fdatasync(fd) != 0) return fail(b::SysError("fdatasync", path, errno));
    }
    // The file's name must last as long as the records acknowledged in it.
    if (auto st = syncDir(dir_); !st) return fail(st.error());
    return File{path, fd, {}, fill};
  }
}

void Journal::makeSpare() {
  auto f = newFile(kJournalFile);
  std::lock_guard lk(mu_);
  if (!f) {
    spareFailed_ = true;
    return;
  }
  if (spare_.fd < 0 && !stop_) {
    spare_ = std::move(*f);
    return;
  }
  ::unlink(f->path.c_str());
  ::close(f->fd);
}

b::Status Journal::Append(const std::string& coll, std::vector<Value> docs) {
  Value payload = Value::object();
  payload["c"] = coll;
  payload["d"] = Value::array();
  for (auto& d : docs) payload["d"].push_back(d);
  const std::string text = payload.dump(-1, ' ', false, Value::error_handler_t::replace);
  // A record the replay would not take must not be acknowledged.
  if (text.size() > kMaxRecord)
    return b::Failf("channel mail: a journal record of %d bytes is over the %d a record may hold", text.size(),
                    kMaxRecord);
  const std::string bytes = frame(text);
  std::lock_guard lk(mu_);
  // An append that grows its file waits for a commit of the file system's
  // journal, so a record goes into a file written ahead whenever it fits
  // one: the current file while it has room, else the writer's spare, else
  // (the first append, or the writer behind) one written ahead here. Only a
  // record larger than such a file grows one.
  const bool big = bytes.size() > kJournalFile;
  const bool fits = cur_.fd >= 0 && (cur_.room > 0 ? size_ + bytes.size() <= cur_.room : big);
  if (!fits) {
    retireLocked();
    if (!big && spare_.fd >= 0) {
      cur_ = std::move(spare_);
      spare_ = File{};
    } else {
      auto f = newFile(big ? 0 : kJournalFile);
      if (!f) return b::Fail(f.error());
      cur_ = std::move(*f);
    }
    size_ = 0;
  }
  b::Status st;
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::pwrite(cur_.fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(size_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      st = b::Fail(b::SysError("write", cur_.path, n < 0 ? errno : EIO));
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (st && ::fdatasync(cur_.fd) != 0) st = b::Fail(b::SysError("fdatasync", cur_.path, errno));
  if (!st) {
    // Nothing acknowledged may follow a torn record: the file takes no
    // more, and its replay ends where this record began.
    retireLocked();
    return st;
  }
  size_ += bytes.size();
  appended_ = true;
  ++counts_[coll];
  cur_.recs.push_back(Record{coll, std::move(docs)});
  if (!first_) first_ = std::chrono::steady_clock::now();
  last_ = std::chrono::steady_clock::now();
  cv_.notify_all();
  return {};
}

void Journal::retireLocked() {
  if (cur_.fd < 0) return;
  files_.push_back(std::move(cur_));
  cur_ = File{};
  cv_.notify_all();  // the writer makes the next spare
}

bool Journal::Holds(std::string_view coll) const {
  std::lock_guard lk(mu_);
  auto it = counts_.find(std::string(coll));
  return it != counts_.end() && it->second > 0;
}

size_t Journal::Waiting() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [c, k] : counts_) n += static_cast<size_t>(k);
  return n;
}

void Journal::EachWaiting(const std::function<void(const Value& doc)>& fn) {
  std::lock_guard one(drainMu_);
  std::lock_guard lk(mu_);
  auto each = [&](const File& f) {
    for (const auto& r : f.recs)
      for (const auto& d : r.docs) fn(d);
  };
  each(cur_);
  for (const auto& f : files_) each(f);
}

b::Status Journal::Drain() {
  std::lock_guard one(drainMu_);
  std::vector<File> batch;
  {
    std::lock_guard lk(mu_);
    if (!cur_.recs.empty()) retireLocked();
    batch = std::move(files_);
    files_.clear();
    first_.reset();
  }
  if (batch.empty()) return {};
  // One put per collection, in the order the records came.
  std::vector<std::pair<std::string, std::vector<Value>>> groups;
  for (const auto& f : batch)
    for (const auto& r : f.recs) {
      auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == r.coll; });
      if (g == groups.end()) g = groups.insert(groups.end(), {r.coll, {}});
      g->second.insert(g->second.end(), r.docs.begin(), r.docs.end());
    }
  b::Status st;
  for (auto& [coll, docs] : groups) {
    // A document put again replaces itself: a batch written twice (a crash
    // before its files were removed) holds each message once.
    st = put_(coll, std::move(docs));
    if (!st) break;
  }
  if (!st) {
    std::lock_guard lk(mu_);
    files_.insert(files_.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    if (!first_) first_ = std::chrono::steady_clock::now();
    return st;
  }
  for (auto& f : batch) {
    ::unlink(f.path.c_str());
    if (f.fd >= 0) ::close(f.fd);
  }
  (void)syncDir(dir_);
  std::lock_guard lk(mu_);
  for (const auto& f : batch)
    for (const auto& r : f.recs)
      if (auto it = counts_.find(r.coll); it != counts_.end() && --it->second <= 0) counts_.erase(it);
  return {};
}

void Journal::write() {
  std::unique_lock lk(mu_);
  bool failing = false;
  for (;;) {
    // A hub whose mail never moved keeps no file written ahead.
    if (spare_.fd < 0 && !spareFailed_ && appended_ && !stop_) {
      lk.unlock();
      makeSpare();
      lk.lock();
    }
    cv_.wait(lk, [&] { return stop_ || first_.has_value() || (spare_.fd < 0 && !spareFailed_ && appended_); });
    if (stop_) break;
    // The spare first, once mail moved: the appends of the batch go there.
    // Records replayed and not written yet wait for no spare, or this loop
    // would spin on them holding the lock.
    if (!first_ || (spare_.fd < 0 && !spareFailed_ && appended_)) continue;
    // Gather what comes while mail keeps coming: one batch, one manifest
    // version, for many messages.
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (stop_ || !first_) break;
      if (now - last_ >= quiet_ || now - *first_ >= hold_ || Pending() >= kJournalBatch) break;
      cv_.wait_until(lk, std::min(last_ + quiet_, *first_ + hold_));
    }
    if (stop_) break;
    lk.unlock();
    auto st = Drain();
    lk.lock();
    if (!st) {
      if (!failing) logf_("channel mail: writing the journal into the mailboxes: %v (kept, tried again)", st.error());
      failing = true;
      cv_.wait_for(lk, std::chrono::seconds(1), [&] { return stop_; });
    } else {
      spareFailed_ = false;
      if (failing) logf_("channel mail: the mailboxes are written again");
      failing = false;
    }
  }
}

size_t Journal::Pending() const {
  size_t n = cur_.recs.size();
  for (const auto& f : files_) n += f.recs.size();
  return n;
}

void Journal::Stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  writer_.Join();
  if (auto st = Drain(); !st)
    logf_("channel mail: writing the journal into the mailboxes: %v (kept for the next start)", st.error());
  std::lock_guard lk(mu_);
  if (cur_.fd >= 0) ::close(cur_.fd);
  cur_ = File{};
  if (spare_.fd >= 0) {
    ::unlink(spare_.path.c_str());
    ::close(spare_.fd);
  }
  spare_ = File{};
  for (auto& f : files_)
    if (f.fd >= 0) ::close(f.fd);
  files_.clear();
}

void Journal::Hold(b::Duration quiet, b::Duration hold) {
  {
    std::lock_guard lk(mu_);
    quiet_ = quiet;
    hold_ = hold;
  }
  cv_.notify_all();
}

}  // namespace quorl::channels
