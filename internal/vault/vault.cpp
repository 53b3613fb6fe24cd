// The vault's lifecycle and its entry table.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <sched.h>

#include "engine/base/processors.h"
#include "internal/vault/internal.h"
#include "internal/vault/vault.h"

namespace brindlock::vault {

namespace b = quorl::base;

namespace {

constexpr size_t kPerSlice = 128;  // records per share of the workers' work
// The most threads that open records, the calling one included: after
// argon2id every core is free, and on a busy machine each thread is one
// more share of the processors.
constexpr size_t kMostWorkers = 16;
// The most tasks that read records while argon2id runs.
constexpr size_t kMostReaders = 8;
// The most changed records a refresh takes into the table standing; with
// more, it is built again.
constexpr size_t kFewChanged = 32;
// How many times a refresh reads again when overtaken before it tells its
// caller so.
constexpr int kRefreshTries = 3;

}  // namespace

const b::Error ErrOvertaken = b::Error::New("the entry table changed while it was read");

// The decrypted entry table; its texts are zeroed once it and every
// listing of it are dropped.
class Vault::Table {
 public:
  // What the rows view: their logins' texts and version hashes.
  std::shared_ptr<Texts> texts = std::make_shared<Texts>();
  // Every record's head by id: the records arrive in name order, which is
  // id order, so a sorted vector takes them without a lookup or a node each.
  Rows rows;
  // The logins that are not deleted in list order (lower-cased title, then
  // id), sorted once when the table is built.
  std::vector<const Head*> order;
  // Records first seen after the table was built, by id: a node each, so
  // that taking one in moves no other and `order` stays good.
  std::map<std::string, Head, std::less<>> more;
  // The versions that did not open, by record name, for records with any.
  std::map<std::string, int, std::less<>> skippedIn;
  // The listing of `order`, made at the first Listing after the table
  // changed.
  SharedListing listing;
  // Records opened from their sealed files since the table was taken from
  // the copy on disk (all of them when it was not): a lock writes the
  // copy again only when there are any.
  size_t opened = 0;
  // The id of the copy on disk that holds this table row for row: the one
  // it was taken from whole, or written from it since; empty if none.
  std::string copyID;
  // A record's place, also one gone.
  Head* slot(std::string_view id) {
    auto it = std::lower_bound(rows.begin(), rows.end(), id, [](const Head& h, std::string_view k) { return h.e.ID < k; });
    if (it != rows.end() && it->e.ID == id) return &*it;
    auto m = more.find(id);
    return m != more.end() ? &m->second : nullptr;
  }
  Head* find(std::string_view id) {
    Head* h = slot(id);
    return h && !h->gone ? h : nullptr;
  }
  // Whether the copy holds the row: one whose versions all opened.
  bool copies(const Head& h) const { return !h.gone && !skippedIn.contains(EntryName(h.e.ID)); }
};

namespace {
// A hash's length as the copy writes it, little-endian.
uint32_t hashLength(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(p[i])) << (8 * i);
  return v;
}
}  // namespace

bool Vault::Hashes::has(std::string_view hash) const {
  std::string_view r = raw;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t len = hashLength(r.data());
    if (r.substr(4, len) == hash) return true;
    r.remove_prefix(4 + size_t(len));
  }
  return false;
}

std::vector<std::string> Vault::Hashes::list() const {
  std::vector<std::string> out;
  std::string_view r = raw;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t len = hashLength(r.data());
    out.emplace_back(r.substr(4, len));
    r.remove_prefix(4 + size_t(len));
  }
  return out;
}

Vault::Hashes Vault::Hashes::Put(Texts& texts, std::span<const std::string_view> hashes) {
  size_t size = 0;
  for (std::string_view h : hashes) size += 4 + h.size();
  if (size == 0) return {};
  std::span<uint8_t> room = texts.Room(size);
  uint8_t* at = room.data();
  for (std::string_view h : hashes) {
    for (int i = 0; i < 4; ++i) at[i] = uint8_t(h.size() >> (8 * i));
    std::memcpy(at + 4, h.data(), h.size());
    at += 4 + h.size();
  }
  return Hashes{std::string_view(reinterpret_cast<const char*>(room.data()), size), uint32_t(hashes.size())};
}

// The threads that open records, started at the first build that needs them
// and kept while the vault lives: a vault is opened again after every save
// and every sync, and starting threads each time costs more than a small
// vault's whole work.
class Vault::Workers {
 public:
  explicit Workers(size_t n) {
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~Workers() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  size_t size() const { return threads_.size(); }

  // fn(0) … fn(parts - 1), shared between these threads and the caller,
  // at most `takers` of them (the caller counted) at once; with `yield`,
  // each gives its processor up between parts, holding nothing.
  void run(size_t parts, const std::function<void(size_t)>& fn, size_t takers = SIZE_MAX, bool yield = false) {
    {
      std::lock_guard lk(mu_);
      yield_ = yield;
      fn_ = &fn;
      parts_ = parts;
      next_ = 0;
      done_ = 0;
      takers_ = std::max<size_t>(takers, 1);
      ++taking_;
    }
    cv_.notify_all();
    work();
    std::unique_lock lk(mu_);
    --taking_;
    doneCv_.wait(lk, [&] { return done_ == parts_; });
    fn_ = nullptr;
  }

 private:
  // Takes parts until none is left. Each part comes with its function
  // under the lock, so a thread late from one run never calls the last
  // run's function on the next run's part.
  void work() {
    for (;;) {
      const std::function<void(size_t)>* fn;
      size_t i;
      {
        std::lock_guard lk(mu_);
        if (!fn_ || next_ >= parts_) return;
        fn = fn_;
        i = next_++;
      }
      (*fn)(i);
      bool yield;
      {
        std::lock_guard lk(mu_);
        if (++done_ == parts_) doneCv_.notify_all();
        yield = yield_;
      }
      if (yield) ::sched_yield();
    }
  }
  void loop() {
    for (;;) {
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || (fn_ && next_ < parts_ && taking_ < takers_); });
        if (stop_) return;
        ++taking_;
      }
      work();
      std::lock_guard lk(mu_);
      --taking_;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, doneCv_;
  const std::function<void(size_t)>* fn_ = nullptr;
  size_t parts_ = 0, next_ = 0, done_ = 0;
  // Threads taking parts now, and the most the run allows.
  size_t taking_ = 0, takers_ = SIZE_MAX;
  bool stop_ = false;
  bool yield_ = false;  // the run's
  std::vector<std::thread> threads_;
};

// The thread that writes the table copy: a lock hands it the table it
// dropped, so the window that locks never waits for a hundred thousand
// rows to be sealed and synced, and an unlock that opened records asks it
// to copy the table standing, so that a program killed before its lock
// still leaves them. It is started at the first table handed over and ends
// with the vault, after writing what it holds.
class Vault::Keeper {
 public:
  explicit Keeper(Vault& v) : v_(v), thread_([this] { loop(); }) {}
  ~Keeper() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Replaces a table or a copy not written yet: only the newest is worth
  // writing.
  void give(std::unique_ptr<Table> t, Secret key, std::optional<Stood> stands) {
    {
      std::lock_guard lk(mu_);
      job_ = std::move(t);
      stands_ = std::move(stands);
      snap_.reset();
      key_ = std::move(key);
    }
    cv_.notify_all();
  }
  // Copies the vault's table of generation `gen` while it stands.
  void snap(uint64_t gen, Secret key) {
    {
      std::lock_guard lk(mu_);
      job_.reset();
      snap_ = gen;
      key_ = std::move(key);
    }
    cv_.notify_all();
  }
  // Reads ahead for the next unlock once nothing else is to be done.
  void ahead() {
    {
      std::lock_guard lk(mu_);
      ahead_ = true;
    }
    cv_.notify_all();
  }
  // Frees what an unlock is done with here rather than on the unlocking
  // task: a hundred thousand listed versions take a while to free.
  void drop(std::shared_ptr<void> held) {
    {
      std::lock_guard lk(mu_);
      drops_.push_back(std::move(held));
    }
    cv_.notify_all();
  }
  // Returns once nothing is waiting to be written or being written, so an
  // unlock reads the copy whole and new.
  void idle() {
    std::unique_lock lk(mu_);
    idleCv_.wait(lk, [&] { return !job_ && !snap_ && drops_.empty() && !ahead_ && !busy_; });
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || job_ || snap_ || !drops_.empty() || ahead_; });
      if (stop_) ahead_ = false;  // nothing is read for an unlock that will not come
      if (!job_ && !snap_ && drops_.empty()) {
        if (!ahead_) return;  // stopping, nothing left to do
        // Only once every copy asked for is written: the copy read is
        // the one the last lock left.
        ahead_ = false;
        busy_ = true;
        lk.unlock();
        v_.readAhead();
        lk.lock();
        busy_ = false;
        idleCv_.notify_all();
        continue;
      }
      std::vector<std::shared_ptr<void>> drops = std::move(drops_);
      drops_.clear();
      if (!drops.empty()) {
        busy_ = true;
        lk.unlock();
        drops.clear();
        lk.lock();
        busy_ = false;
        idleCv_.notify_all();
        continue;
      }
      std::unique_ptr<Table> t = std::move(job_);
      std::optional<Stood> stands = std::move(stands_);
      stands_.reset();
      std::optional<uint64_t> gen = snap_;
      snap_.reset();
      Secret key = std::move(key_);
      busy_ = true;
      lk.unlock();
      if (t) {
        if (auto copy = write(*t, key); copy && stands) v_.copyStands(std::move(*stands), *copy);
        t.reset();
      } else if (auto snap = v_.snapshot(*gen)) {
        std::vector<const Head*> kept;
        kept.reserve(snap->rows.size());
        for (const Head& h : snap->rows) kept.push_back(&h);
        if (auto copy = seal(kept, key)) v_.copied(*gen, *copy);
      }
      key.Clear();
      lk.lock();
      busy_ = false;
      idleCv_.notify_all();
    }
  }
  // A copy that cannot be written leaves the last one, whose rows stand
  // for the versions they name: the next unlock opens the rest.
  std::optional<b::Bytes> write(const Table& t, const Secret& key) {
    std::vector<const Head*> rows;
    rows.reserve(t.rows.size() + t.more.size());
    auto more = t.more.begin();
    for (const Head& h : t.rows) {
      for (; more != t.more.end() && more->first < h.e.ID; ++more)
        if (t.copies(more->second)) rows.push_back(&more->second);
      if (t.copies(h)) rows.push_back(&h);
    }
    for (; more != t.more.end(); ++more)
      if (t.copies(more->second)) rows.push_back(&more->second);
    return seal(rows, key);
  }
  // The copy written, or none.
  std::optional<b::Bytes> seal(std::span<const Head* const> rows, const Secret& key) {
    auto copy = sealCopy(key, rows);
    if (!copy || !v_.b_->WriteLocal(kTableName, *copy)) return std::nullopt;
    return std::move(*copy);
  }

  Vault& v_;
  std::mutex mu_;
  std::condition_variable cv_, idleCv_;
  std::unique_ptr<Table> job_;
  std::optional<Stood> stands_;  // what job_'s copy holds, once written
  std::optional<uint64_t> snap_;
  std::vector<std::shared_ptr<void>> drops_;
  Secret key_;
  bool busy_ = false, stop_ = false, ahead_ = false;
  std::thread thread_;
};

void Vault::keep(std::unique_ptr<Table> t, Secret key, std::optional<Stood> stands) {
  if (!t || t->opened == 0 || key.empty()) return;
  std::lock_guard lk(keeperMu_);
  if (!keeper_) keeper_ = std::make_unique<Keeper>(*this);
  keeper_->give(std::move(t), std::move(key), std::move(stands));
}

std::optional<Vault::Stood> Vault::standsFor(const Table& t) const {
  if (!builtAt_ || !t.skippedIn.empty()) return std::nullopt;
  for (const Head& h : t.rows)
    if (h.gone) return std::nullopt;
  for (const auto& [id, h] : t.more)
    if (h.gone) return std::nullopt;
  return Stood{*builtAt_, t.rows.size() + t.more.size(), t.copyID};
}

void Vault::copyStands(Stood s, std::span<const uint8_t> copy) {
  s.copyID = copyIDOf(copy);
  std::lock_guard lk(mu_);
  // Only while locked: an unlock since reads the records as listed.
  if (key_.empty() && !s.copyID.empty()) stood_ = std::move(s);
}

void Vault::ReadAhead() {
  if (unlocked_.load() || aheadAsked_.exchange(true)) return;
  std::lock_guard lk(keeperMu_);
  if (!keeper_) keeper_ = std::make_unique<Keeper>(*this);
  keeper_->ahead();
}

void Vault::readAhead() {
  std::optional<std::string> mark = b_->Changes();
  // The last lock's copy stands for the records at this mark: only it is
  // read, as the unlock would read it, and nothing listed.
  std::optional<Stood> stood;
  {
    std::lock_guard lk(mu_);
    if (!key_.empty() || !mark) return;
    if (stood_ && stood_->mark == *mark && !stood_->copyID.empty()) stood = stood_;
    if (ahead_ && ahead_->mark == *mark && ahead_->copyAlone == stood.has_value()) return;
  }
  auto a = std::make_unique<Ahead>();
  a->mark = std::move(*mark);
  if (b::Status st = b_->ReadLocalInto(kTableName, kTableLimit, a->copy); !st) {
    // No copy to open: every record is read now, while the password is
    // typed, rather than beside argon2id, whose lanes its readers compete
    // with for the cores. A core is left to the lock screen's frames. The
    // records read are sealed: holding them while locked holds no secret.
    const size_t cores = size_t(b::Processors());
    auto fetched = fetch(nullptr, false, std::clamp<size_t>(cores > 1 ? cores - 1 : 1, 1, kMostReaders));
    if (!fetched) return;
    a->copy.clear();
    a->noCopy = st.error();
    a->listed = std::move(*fetched);
  } else if (stood) {
    // Another copy put in its place: the unlock reads and lists for itself.
    if (copyIDOf(a->copy) != stood->copyID) return;
    a->copyAlone = true;
    a->room = roomFor(stood->rows, a->copy.size());
  } else {
    auto listed = list();
    if (!listed) return;
    a->listed = std::move(*listed);
    if (!a->listed.records.empty()) a->room = roomFor(a->listed.records.size() - 1, a->copy.size());
  }
  std::unique_ptr<Ahead> dropped;
  {
    std::lock_guard lk(mu_);
    if (!key_.empty()) return;
    dropped = std::move(ahead_);
    ahead_ = std::move(a);
  }
}

void Vault::dropLater(std::shared_ptr<void> held) {
  std::lock_guard lk(keeperMu_);
  if (!keeper_) keeper_ = std::make_unique<Keeper>(*this);
  keeper_->drop(std::move(held));
}

void Vault::copySoon() {
  uint64_t gen;
  Secret key;
  {
    std::lock_guard lk(mu_);
    if (!entries_ || entries_->opened == 0 || key_.empty() || copiedGen_ == gen_) return;
    gen = gen_;
    key = key_;
  }
  std::lock_guard lk(keeperMu_);
  if (!keeper_) keeper_ = std::make_unique<Keeper>(*this);
  keeper_->snap(gen, std::move(key));
}

std::optional<Vault::Snapshot> Vault::snapshot(uint64_t gen) const {
  // A share at a time, so that the window's reads of the table never wait
  // for all of it to be copied; a table changed meanwhile (a save, a
  // refresh, a lock) is left for the lock that drops it. The rows are
  // views: the texts they view are held with them.
  constexpr size_t kShare = 1024;
  Snapshot out;
  for (size_t at = 0;;) {
    std::lock_guard lk(mu_);
    if (gen_ != gen || !entries_ || key_.empty() || !entries_->more.empty()) return std::nullopt;
    const Table& t = *entries_;
    if (at == 0) {
      out.rows.reserve(t.rows.size());
      out.texts = t.texts;
    } else if (out.texts != t.texts) {
      return std::nullopt;
    }
    const size_t to = std::min(t.rows.size(), at + kShare);
    for (; at < to; ++at)
      if (t.copies(t.rows[at])) out.rows.push_back(t.rows[at]);
    if (at == t.rows.size()) return out;
  }
}

void Vault::copied(uint64_t gen, std::span<const uint8_t> copy) {
  std::string id = copyIDOf(copy);
  std::lock_guard lk(mu_);
  if (gen_ != gen) return;
  copiedGen_ = gen;
  if (entries_) entries_->copyID = std::move(id);
}

void Vault::onWorkers(size_t parts, const std::function<void(size_t)>& fn, bool orHere, bool spare) const {
  std::unique_lock lk(workersMu_, std::defer_lock);
  if (parts > 1) {
    if (orHere) {
      (void)lk.try_lock();
    } else {
      lk.lock();
    }
  }
  if (!lk.owns_lock()) {
    for (size_t i = 0; i < parts; ++i) fn(i);
    return;
  }
  const size_t cores = size_t(b::Processors());
  if (!workers_) workers_ = std::make_unique<Workers>(std::min<size_t>(cores, kMostWorkers) - 1);
  // A core left to the window while a refresh runs beside its frames:
  // with every core taken by the refresh, a frame waited for one.
  // Each taker also gives its processor up after every share: on a busy
  // machine a frame that woke behind one of them otherwise waited out the
  // whole slice the scheduler had given it.
  workers_->run(parts, fn, spare && cores > 1 ? cores - 1 : SIZE_MAX, spare);
}

std::vector<b::Result<b::Bytes>> Backend::ReadMany(std::span<const std::string_view> hashes) {
  std::vector<b::Result<b::Bytes>> out;
  out.reserve(hashes.size());
  for (std::string_view h : hashes) out.push_back(Read(h));
  return out;
}

b::Result<b::Bytes> Backend::ReadLocal(std::string_view name, size_t limit) {
  (void)limit;
  return b::Failf("no local file %s here", name);
}

b::Status Backend::ReadLocalInto(std::string_view name, size_t limit, LocalBytes& into) {
  into.clear();
  auto got = ReadLocal(name, limit);
  if (!got) return b::Fail(got.error());
  into.assign(got->begin(), got->end());
  return b::Ok();
}

b::Status Backend::WriteLocal(std::string_view name, std::span<const uint8_t> content) {
  (void)content;
  return b::Failf("no local file %s here", name);
}

Vault::Vault(std::shared_ptr<Backend> backend, std::string device)
    : b_(std::move(backend)), device_(std::move(device)) {}

Vault::~Vault() {
  // A vault dropped unlocked (the program closing) leaves its copy as a
  // lock would, written before the keeper ends.
  Lock();
  std::lock_guard lk(keeperMu_);
  keeper_.reset();
}

std::shared_ptr<Vault> New(std::shared_ptr<Backend> backend, std::string device) {
  return std::make_shared<Vault>(std::move(backend), std::move(device));
}

Secret Vault::keyCopy() const {
  std::lock_guard lk(mu_);
  return key_;
}

// ------------------------------------------------------------ headers

b::Result<std::vector<Vault::StoredHeader>> Vault::storedHeaders() {
  auto heads = b_->Heads(kHeaderName);
  if (!heads) return b::Fail(heads.error());
  std::vector<StoredHeader> out;
  for (const Blob& v : *heads) {
    if (v.Name != kHeaderName) continue;
    auto data = b_->Read(v.Hash);
    if (!data) continue;
    auto h = ParseHeader(*data);
    if (!h) continue;
    out.push_back({std::move(*h), v.Hash});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const StoredHeader& a, const StoredHeader& c) { return a.h.Changed > c.h.Changed; });
  return out;
}

b::Result<std::vector<Header>> Vault::headers() {
  auto stored = storedHeaders();
  if (!stored) return b::Fail(stored.error());
  std::vector<Header> out;
  for (auto& s : *stored) out.push_back(std::move(s.h));
  return out;
}

void Vault::addRemovalKey(const StoredHeader& opened, const Secret& key) {
  b::Bytes pub = RemovalPublicKey(key.span());
  if (opened.h.RemovalKey == pub) return;
  // The same wrapped key: only the removal key is added (or put right,
  // where a header that wraps this key names another), and the time, so
  // that the new version is never the bytes of one it superseded. A
  // failure leaves it for the next unlock.
  Header h = opened.h;
  h.RemovalKey = std::move(pub);
  h.Changed = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  h.Device = device_;
  (void)putHeader({opened.hash}, h);
}

b::Status Vault::putHeader(const std::vector<std::string>& replaces, const Header& h) {
  std::string text = MarshalHeader(h);
  return b_->Put(kHeaderName, b::AsBytes(text), replaces);
}

b::Result<bool> Vault::Exists() {
  auto hs = headers();
  if (!hs) return b::Fail(hs.error());
  return !hs->empty();
}

b::Status Vault::Create(std::string_view password) {
  // Any current header counts, also one whose content has not arrived: a
  // second vault key in one library would split the devices for good.
  auto heads = b_->Heads(kHeaderName);
  if (!heads) return b::Fail(heads.error());
  for (const Blob& v : *heads)
    if (v.Name == kHeaderName) return b::Failf("this device already has a vault");
  auto nv = NewHeader(password, device_);
  if (!nv) return b::Fail(nv.error());
  if (auto st = putHeader({}, nv->Header); !st) return st;
  std::lock_guard lk(mu_);
  setKey(std::move(nv->Key));
  entries_ = std::make_unique<Table>();
  stood_.reset();
  listed_.store(nullptr);
  return b::Ok();
}

b::Status Vault::Unlock(std::string_view password) {
  using Clock = std::chrono::steady_clock;
  UnlockTimes times;
  const Clock::time_point t0 = Clock::now();
  // Taken before anything is read, as Refresh takes it.
  std::optional<std::string> mark = b_->Changes();
  auto hs = storedHeaders();
  Clock::time_point t1 = Clock::now();
  times.headers = t1 - t0;
  auto done = [&](Clock::time_point from, std::chrono::nanoseconds& into) {
    const Clock::time_point now = Clock::now();
    into = now - from;
    return now;
  };
  auto record = [&] {
    std::lock_guard lk(mu_);
    unlockTimes_ = times;
  };
  if (!hs) return b::Fail(hs.error());
  if (hs->empty()) return b::Fail(ErrNoVault);
  // Reading the sealed records needs no key, so they are read while
  // argon2id runs; the refresh after it lists the versions again and reads
  // only those that changed meanwhile. The reading takes the cores that
  // argon2id's lanes leave (one at least): reading ten thousand files
  // after a start took longer than argon2id on one task.
  const size_t lanes = hs->front().h.KDF.Threads;
  const size_t cores = size_t(b::Processors());
  const size_t readers = std::clamp<size_t>(cores > lanes ? cores - lanes : 1, 1, kMostReaders);
  // With a copy of the table on disk only the versions are listed beside
  // argon2id; without one every record is read, as it must be opened.
  WaitCopied();  // a copy being written is read once it is whole
  t1 = done(t1, times.copyWait);
  // Nothing changed since the lock whose copy stands for every record:
  // only the copy is read beside argon2id, and opened without the records
  // listed, unless something changes meanwhile.
  std::optional<Stood> stood;
  {
    std::lock_guard lk(mu_);
    stood = std::move(stood_);
    stood_.reset();
  }
  const bool unlisted = stood && mark && stood->mark == *mark && !stood->copyID.empty();
  // What was read ahead at this same mark is what the reading below would
  // read: the copy alone while the copy it read is the one that stands, or
  // else the copy and the listing. Anything else is dropped, on the keeper.
  std::unique_ptr<Ahead> ahead;
  {
    std::lock_guard lk(mu_);
    ahead = std::move(ahead_);
  }
  // With no copy to read, the reading below would read every record
  // whatever stands, as the read ahead did.
  if (ahead && (!mark || ahead->mark != *mark || (!ahead->noCopy && ahead->copyAlone != unlisted) ||
                (ahead->copyAlone && copyIDOf(ahead->copy) != stood->copyID)))
    dropLater(std::shared_ptr<Ahead>(std::move(ahead)));
  // A password that opens no header leaves the copy standing for the next,
  // and what was read ahead for it.
  auto standAgain = [&] {
    std::lock_guard lk(mu_);
    if (key_.empty() && !entries_ && !stood_) stood_ = std::move(stood);
  };
  std::optional<b::Result<LocalBytes>> copy;
  std::optional<b::Result<Fetched>> early;
  CopyRoom room;
  std::chrono::nanoseconds readTook{}, listTook{};
  bool listedNone = false;  // the copy stands: nothing listed beside argon2id
  if (ahead) {
    if (ahead->noCopy)
      copy.emplace(b::Fail(*ahead->noCopy));
    else
      copy.emplace(std::move(ahead->copy));
    early.emplace(std::move(ahead->listed));
    room = std::move(ahead->room);
    listedNone = ahead->copyAlone;
    ahead.reset();
  }
  // What a password that opens no header had read is kept for the next
  // try at the same mark, as a read ahead.
  auto keepAhead = [&] {
    if (!mark || !copy || !early || !*early) return;
    auto a = std::make_unique<Ahead>();
    a->mark = *mark;
    if (*copy)
      a->copy = std::move(**copy);
    else
      a->noCopy = copy->error();
    a->listed = std::move(**early);
    a->room = std::move(room);
    a->copyAlone = listedNone;
    std::lock_guard lk(mu_);
    if (key_.empty() && !entries_) ahead_ = std::move(a);
  };
  b::Task reading([this, &early, &copy, &room, readers, &readTook, &listTook, &listedNone, unlisted, rows = stood ? stood->rows : 0, stoodID = stood ? stood->copyID : std::string()] {
    if (early) return;  // read ahead
    const Clock::time_point r0 = Clock::now();
    LocalBytes bytes;
    if (b::Status st = b_->ReadLocalInto(kTableName, kTableLimit, bytes); st)
      copy.emplace(std::move(bytes));
    else
      copy.emplace(b::Fail(st.error()));
    const Clock::time_point r1 = Clock::now();
    if (unlisted && *copy && copyIDOf(**copy) == stoodID) {
      early.emplace(Fetched{});
      listedNone = true;
      room = roomFor(rows, (*copy)->size());
      readTook = Clock::now() - r0;
      return;
    }
    early.emplace(*copy ? list() : fetch(nullptr, false, readers));
    listTook = Clock::now() - r1;
    // A record a row, as the copy usually holds.
    if (*copy && *early && !(*early)->records.empty()) room = roomFor((*early)->records.size() - 1, (*copy)->size());
    readTook = Clock::now() - r0;
  });
  for (const StoredHeader& sh : *hs) {
    auto key = sh.h.Unlock(password);
    if (!key) {
      if (b::Is(key.error(), ErrWrongPassword)) continue;
      reading.Join();
      standAgain();
      keepAhead();
      return b::Fail(key.error());
    }
    // A vault made before removal proofs gains their key now.
    addRemovalKey(sh, *key);
    {
      std::lock_guard lk(mu_);
      setKey(std::move(*key));
      unlocking_ = true;
    }
    struct Building {
      Vault& v;
      ~Building() {
        std::lock_guard lk(v.mu_);
        v.unlocking_ = false;
      }
    } building{*this};
    t1 = done(t1, times.kdf);
    reading.Join();
    t1 = done(t1, times.waited);
    times.reading = readTook;
    times.listing = listTook;
    const bool current = mark && b_->Changes() == mark;
    if (*copy && *early) {
      auto installed = [&](Built&& built) {
        t1 = done(t1, times.open);
        install(std::move(built), nullptr);
        builtAt(std::move(mark));
        copySoon();
        done(t1, times.install);
        times.fromCopy = true;
        record();
        return b::Ok();
      };
      Secret k = keyCopy();
      if (listedNone && current) {
        auto c = openCopy(k, **copy, std::move(room));
        if (c && c->rows.size() == stood->rows) {
          dropLater(std::make_shared<LocalBytes>(std::move(**copy)));
          return installed(wholeCopy(std::move(*c)));
        }
        room = {};
      }
      // A listing taken after something changed is taken again; the mark
      // recorded stays the older one, so the next refresh looks again.
      b::Result<Fetched> listed = current && !listedNone ? std::move(*early) : list();
      if (listed) {
        auto built = fromCopy(k, *listed, **copy, std::move(room));
        dropLater(std::make_shared<Fetched>(std::move(*listed)));
        dropLater(std::make_shared<LocalBytes>(std::move(**copy)));
        if (built) return installed(std::move(*built));
      }
      // The copy does not open (another vault's, or damaged): every record
      // is read and opened, and a good copy is written.
      b::Status st = refresh(nullptr);
      if (st) {
        builtAt(std::move(mark));
        copySoon();
      }
      return st;
    }
    b::Status st = refresh(*early ? &**early : nullptr, current);
    if (st) {
      builtAt(std::move(mark));
      copySoon();
    }
    done(t1, times.open);
    record();
    return st;
  }
  reading.Join();
  standAgain();
  keepAhead();
  return b::Fail(ErrWrongPassword);
}

b::Status Vault::UnlockWithKey(std::span<const uint8_t> key) {
  // Taken before anything is read, as Unlock takes it.
  std::optional<std::string> mark = b_->Changes();
  auto hs = headers();
  if (!hs) return b::Fail(hs.error());
  if (hs->empty()) return b::Fail(ErrNoVault);
  if (key.size() != kKeySize) return b::Fail(ErrWrongPassword);

  // The key is checked before it is installed: a key that opens nothing
  // must never seal new records that no other device could read. The
  // table comes from the copy on disk where it opens, as at a password
  // unlock; the copy's key is derived from the vault key, and one sealed
  // record opening under the key is still asked for, so that only the
  // vault's sealed records can vouch for a key.
  Secret k(key);
  std::optional<b::Result<Built>> built;
  int opened = 0, refused = 0;
  WaitCopied();
  std::unique_ptr<Ahead> ahead;
  {
    // Only a password unlock opens the copy unlisted, or takes what was
    // read ahead for it.
    std::lock_guard lk(mu_);
    stood_.reset();
    ahead = std::move(ahead_);
  }
  if (ahead) dropLater(std::shared_ptr<Ahead>(std::move(ahead)));
  if (auto copy = b_->ReadLocal(kTableName, kTableLimit))
    if (auto listed = list())
      if (auto b = fromCopy(k, *listed, *copy)) {
        opened = b->checked;
        refused = b->refused;
        if (opened == 0) {
          const Checked c = checkKey(k, *listed);
          opened += c.opened;
          refused += c.refused;
        }
        built.emplace(std::move(*b));
      }
  if (!built) {
    built.emplace(build(k));
    if (!*built) {
      Lock();
      return b::Fail(built->error());
    }
    opened = (*built)->opened;
    refused = (*built)->refused;
  }
  if (opened == 0) {
    auto m = removed(k);
    if (!m) {
      Lock();
      return b::Fail(m.error());
    }
    opened += m->opened;
    refused += m->refused;
  }
  if (opened == 0) {
    Lock();
    return b::Fail(refused > 0 ? ErrWrongPassword : ErrKeyUnchecked);
  }
  // A vault made before removal proofs gains their key here as at a
  // password unlock. Without the password no header can be opened to see
  // which key it wraps; a vault has one key, so a header naming no removal
  // key gains this one, and one naming another is left for a password
  // unlock to put right. A failure leaves it for the next unlock.
  const b::Bytes pub = RemovalPublicKey(k.span());
  if (auto stored = storedHeaders()) {
    bool named = false;
    for (const StoredHeader& sh : *stored) named = named || sh.h.RemovalKey == pub;
    if (!named)
      for (const StoredHeader& sh : *stored)
        if (sh.h.RemovalKey.empty()) addRemovalKey(sh, k);
  }
  install(std::move(**built), &k);
  // Either table was listed after the mark was taken.
  builtAt(std::move(mark));
  copySoon();
  return b::Ok();
}

Vault::Checked Vault::checkKey(const Secret& key, const Fetched& f) {
  // The first version whose content is here and opens settles it; a
  // version sealed under another key (a foreign record) does not, as a
  // table built whole would not be refused for one.
  Checked c;
  b::Bytes aad;
  for (size_t i = 0; i < f.versions.size() && c.opened == 0; ++i) {
    auto data = b_->Read(f.versions[i].Hash);
    if (!data) continue;
    Secret plain(data->size());
    Reached reached;
    auto e = readEntry(key, f.versions[i].Name, data, &reached, aad, plain);
    if (e) WipeEntry(*e);
    if (reached == Reached::Plaintext) ++c.opened;
    if (reached == Reached::Content) ++c.refused;
  }
  return c;
}

Secret Vault::Key() const { return keyCopy(); }

b::Bytes Vault::RemovalKey() const {
  Secret key = keyCopy();
  if (key.empty()) return {};
  return RemovalPublicKey(key.span());
}

b::Result<std::string> Vault::RemovalProof(std::string_view library, std::string_view id, std::string_view by,
                                           std::string_view name) const {
  Secret key = keyCopy();
  if (key.empty()) return b::Fail(ErrLocked);
  return SignRemoval(key.span(), library, id, by, name);
}

b::Result<std::string> Vault::AdmissionProof(std::string_view library, std::string_view id, std::string_view by,
                                             std::string_view name) const {
  Secret key = keyCopy();
  if (key.empty()) return b::Fail(ErrLocked);
  return SignAdmission(key.span(), library, id, by, name);
}

void Vault::Lock() {
  std::unique_ptr<Table> dropped;
  Secret key;
  std::optional<Stood> stands;
  {
    std::lock_guard lk(mu_);
    // A table the copy on disk already holds whole is not written again.
    if (entries_ && entries_->opened > 0 && copiedGen_ != gen_) key = key_;
    // Whether the copy will stand for the records as they are now: at once
    // when it already holds this table (taken from it unchanged, or copied
    // since), else once the keeper has written it. Locked already, it
    // stands for what it stood for.
    if (entries_ || !key_.empty()) stood_.reset();
    if (entries_ && !key_.empty()) stands = standsFor(*entries_);
    if (stands && key.empty()) {
      if (!stands->copyID.empty()) stood_ = std::move(stands);
      stands.reset();
    }
    setKey({});
    ++locks_;
    aheadAsked_.store(false);
    dropped = std::move(entries_);
    listed_.store(nullptr);
    builtAt_.reset();
    ++gen_;
  }
  keep(std::move(dropped), std::move(key), std::move(stands));
}

void Vault::WaitCopied() {
  std::lock_guard lk(keeperMu_);
  if (keeper_) keeper_->idle();
}

bool Vault::Unlocked() const { return unlocked_.load(); }

void Vault::setKey(Secret key) {
  key_ = std::move(key);
  unlocked_.store(!key_.empty());
}

b::Error Vault::stoppedBy() const { return unlocked_.load() ? ErrOvertaken : ErrLocked; }

b::Status Vault::ChangePassword(std::string_view current, std::string_view next) {
  auto hs = headers();
  if (!hs) return b::Fail(hs.error());
  Secret key;
  for (const Header& h : *hs) {
    auto k = h.Unlock(current);
    if (k) {
      key = std::move(*k);
      break;
    }
  }
  if (key.empty()) return b::Fail(ErrWrongPassword);
  auto h = Rewrap(key.span(), next, device_);
  key.Clear();
  if (!h) return b::Fail(h.error());

  // Supersede only the header versions this device holds and reads: one
  // whose content is still on its way may carry a change made elsewhere,
  // and dropping it unseen would lose that change.
  auto heads = b_->Heads(kHeaderName);
  if (!heads) return b::Fail(heads.error());
  std::vector<std::string> replaces;
  for (const Blob& v : *heads) {
    if (v.Name != kHeaderName) continue;
    auto data = b_->Read(v.Hash);
    if (data && ParseHeader(*data)) replaces.push_back(v.Hash);
  }
  return putHeader(replaces, *h);
}

// ------------------------------------------------------------- entries

b::Result<Entry> Vault::readEntry(const Secret& key, std::string_view name, const b::Result<b::Bytes>& data,
                                  Reached* reached, b::Bytes& aad, Secret& plain) {
  *reached = Reached::Nothing;
  if (!data) return b::Fail(data.error());
  *reached = Reached::Content;
  internal::entryAADInto(name, aad);
  auto n = internal::openInto(key.span(), aad, *data, plain.span());
  if (!n) return b::Fail(n.error());
  *reached = Reached::Plaintext;
  auto e = ParseEntry(std::span<const uint8_t>(plain.data(), *n));
  Wipe(std::span<uint8_t>(plain.data(), *n));
  if (!e) return b::Fail(e.error());
  if (!(name.starts_with(kEntryPrefix) && name.substr(kEntryPrefix.size()) == e->ID)) {
    WipeEntry(*e);
    return b::Failf("entry id does not match its file");
  }
  return e;
}

b::Result<Vault::Fetched> Vault::list() {
  auto heads = b_->Heads(kEntryPrefix);
  if (!heads) return b::Fail(heads.error());
  Fetched f;
  f.versions.reserve(heads->size());
  for (Blob& v : *heads)
    if (std::string_view(v.Name).starts_with(kEntryPrefix)) f.versions.push_back(std::move(v));
  // Versions of one record are neighbours (the backend orders by name,
  // newest first); a backend that does not is put in that order here.
  auto byName = [](const Blob& a, const Blob& c) { return a.Name < c.Name; };
  if (!std::is_sorted(f.versions.begin(), f.versions.end(), byName))
    std::stable_sort(f.versions.begin(), f.versions.end(), byName);
  const size_t n = f.versions.size();
  f.records.reserve(n + 1);
  for (size_t i = 0; i < n; ++i)
    if (i == 0 || f.versions[i].Name != f.versions[i - 1].Name) f.records.push_back(i);
  f.records.push_back(n);
  // No slot for the content: an unlock from the copy reads none of it.
  return f;
}

bool Vault::Fetched::sameVersions(const Fetched& o) const {
  return std::equal(versions.begin(), versions.end(), o.versions.begin(), o.versions.end(),
                    [](const Blob& a, const Blob& c) { return a.Hash == c.Hash && a.Name == c.Name; });
}

void Vault::Fetched::readMissing(Backend& backend) {
  std::vector<std::string_view> hashes;
  std::vector<size_t> where;
  for (size_t i = 0; i < contents.size(); ++i)
    if (!contents[i]) {
      hashes.push_back(versions[i].Hash);
      where.push_back(i);
    }
  if (hashes.empty()) return;
  auto got = backend.ReadMany(hashes);
  for (size_t k = 0; k < where.size(); ++k) contents[where[k]] = std::move(got[k]);
}

b::Result<Vault::Fetched> Vault::fetch(Fetched* earlier, bool spread, size_t readers, std::optional<uint64_t> until) {
  auto listed = list();
  if (!listed) return b::Fail(listed.error());
  Fetched& f = *listed;
  const size_t n = f.versions.size(), nrec = f.records.size() - 1;
  f.contents.resize(n, b::Fail(ErrLocked));  // every slot is written below

  // What an earlier reading holds of these versions is taken over; only
  // versions new since, or whose content had not arrived then, are read.
  std::vector<bool> have(n, false);
  if (earlier) {
    const auto& ev = earlier->versions;
    if (f.sameVersions(*earlier)) {
      for (size_t i = 0; i < n; ++i)
        if (earlier->contents[i]) {
          f.contents[i] = std::move(earlier->contents[i]);
          have[i] = true;
        }
    } else {
      std::unordered_map<std::string_view, size_t> at;
      at.reserve(ev.size());
      for (size_t i = 0; i < ev.size(); ++i)
        if (earlier->contents[i]) at.emplace(ev[i].Hash, i);
      for (size_t i = 0; i < n; ++i) {
        auto it = at.find(f.versions[i].Hash);
        if (it == at.end()) continue;
        f.contents[i] = std::move(earlier->contents[it->second]);
        have[i] = true;
        at.erase(it);
      }
    }
  }

  // Each slice of records is read from the backend in one call.
  const size_t slices = (nrec + kPerSlice - 1) / kPerSlice;
  auto readSlice = [&](size_t slice) {
    if (lockedSince(until)) return;
    const size_t from = f.records[slice * kPerSlice], to = f.records[std::min(nrec, (slice + 1) * kPerSlice)];
    std::vector<std::string_view> hashes;
    std::vector<size_t> where;
    for (size_t i = from; i < to; ++i)
      if (!have[i]) {
        hashes.push_back(f.versions[i].Hash);
        where.push_back(i);
      }
    if (hashes.empty()) return;
    auto got = b_->ReadMany(hashes);
    for (size_t k = 0; k < where.size(); ++k) f.contents[where[k]] = std::move(got[k]);
  };
  if (spread) {
    onWorkers(slices, readSlice, false, until.has_value());
  } else if (readers > 1 && slices > 1) {
    // Tasks of its own, not the workers: argon2id has the other cores.
    std::atomic<size_t> next{0};
    auto take = [&] {
      for (size_t slice; (slice = next.fetch_add(1)) < slices;) readSlice(slice);
    };
    std::vector<b::Task> tasks;
    for (size_t i = 1; i < std::min(readers, slices); ++i) tasks.emplace_back(take);
    take();
  } else {
    for (size_t slice = 0; slice < slices; ++slice) readSlice(slice);
  }
  return std::move(f);
}

bool Vault::listedBefore(const Head* a, const Head* c) {
  const std::string_view ta = std::string_view(a->search).substr(0, a->titleSize),
                         tc = std::string_view(c->search).substr(0, c->titleSize);
  return ta != tc ? ta < tc : a->e.ID < c->e.ID;
}

std::vector<uint32_t> Vault::listOrderOf(std::span<const Head* const> rows) {
  // Sorted by a key held beside each row's place: comparing through the
  // rows to every title reads two scattered places per comparison, and
  // for ten thousand logins that was the unlock's largest step after
  // argon2id. Only titles alike in their first 16 bytes are read.
  struct Ranked {
    SortKey key;
    uint32_t at;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    if (!rows[i]->e.Deleted)
      ranked.push_back({SortKey(std::string_view(rows[i]->search).substr(0, rows[i]->titleSize)), uint32_t(i)});
  std::sort(ranked.begin(), ranked.end(), [&](const Ranked& a, const Ranked& c) {
    return a.key != c.key ? a.key < c.key : listedBefore(rows[a.at], rows[c.at]);
  });
  std::vector<uint32_t> order;
  order.reserve(ranked.size());
  for (const Ranked& r : ranked) order.push_back(r.at);
  return order;
}

std::vector<const Vault::Head*> Vault::listOrder(const Rows& rows) {
  std::vector<const Head*> all;
  all.reserve(rows.size());
  for (const Head& h : rows) all.push_back(&h);
  std::vector<const Head*> order;
  order.reserve(rows.size());
  for (uint32_t i : listOrderOf(all)) order.push_back(all[i]);
  return order;
}

Vault::Opened Vault::openRecord(const Secret& key, std::span<const Blob> versions,
                               std::span<const b::Result<b::Bytes>> contents, b::Bytes& aad, Secret& plain,
                               Texts& texts) {
  Opened o;
  std::optional<Entry> best;
  std::vector<std::string_view> hashes;
  for (size_t i = 0; i < versions.size(); ++i) {
    Reached reached;
    auto e = readEntry(key, versions[i].Name, contents[i], &reached, aad, plain);
    if (reached == Reached::Plaintext) ++o.opened;
    if (reached == Reached::Content) ++o.refused;
    if (!e) {
      ++o.skipped;
      continue;
    }
    if (!best) {
      best = std::move(*e);
    } else if (Newer(*e, *best)) {
      WipeEntry(*best);
      best = std::move(*e);
    } else {
      WipeEntry(*e);
    }
    hashes.push_back(versions[i].Hash);
  }
  if (!best) return o;
  // The merged login's texts, laid out among the table's.
  Head& h = o.head.emplace(Head{});  // spelled out for clang, as TableAllocator says
  const Entry& e = *best;
  h.e = EntryView{.ID = texts.Put(e.ID),
                  .Title = texts.Put(e.Title),
                  .Username = texts.Put(e.Username),
                  .Password = texts.Put(e.Password),
                  .URL = texts.Put(e.URL),
                  .Notes = texts.Put(e.Notes),
                  .Modified = e.Modified,
                  .Device = texts.Put(e.Device),
                  .Deleted = e.Deleted};
  h.hashes = Hashes::Put(texts, hashes);
  if (!e.Deleted) {
    std::string search = SearchText(e);
    h.search = texts.Put(search);
    h.titleSize = search.find('\xff');
    Wipe(search);
  }
  WipeEntry(*best);
  return o;
}

b::Result<Vault::Built> Vault::open(const Secret& key, const Fetched& f, std::optional<uint64_t> until) {
  const size_t nrec = f.records.size() - 1;
  // Opening a record (decrypt, parse, merge its versions, lower-case what
  // the list sorts and searches by) is independent of every other, and a
  // vault of thousands is opened at every unlock and after every save: the
  // records are shared out among the vault's workers.
  struct Part {
    Texts texts;
    std::vector<Head> rows;
    std::map<std::string, int, std::less<>> skippedIn;
    int skipped = 0, opened = 0, refused = 0;
  };
  const size_t slices = (nrec + kPerSlice - 1) / kPerSlice;
  std::vector<Part> parts(slices);
  onWorkers(slices, [&](size_t slice) {
    if (lockedSince(until)) return;
    Part& part = parts[slice];
    const size_t r0 = slice * kPerSlice, r1 = std::min(nrec, (slice + 1) * kPerSlice);
    const size_t from = f.records[r0], to = f.records[r1];
    // One plaintext buffer for the slice, as large as its largest version.
    size_t most = 0;
    for (size_t i = from; i < to; ++i)
      if (f.contents[i]) most = std::max(most, f.contents[i]->size());
    Secret plain(most);
    b::Bytes aad;
    part.rows.reserve(r1 - r0);
    for (size_t r = r0; r < r1; ++r) {
      const size_t a = f.records[r], z = f.records[r + 1];
      Opened o = openRecord(key, std::span(f.versions).subspan(a, z - a), std::span(f.contents).subspan(a, z - a),
                            aad, plain, part.texts);
      part.opened += o.opened;
      part.refused += o.refused;
      part.skipped += o.skipped;
      if (o.skipped > 0) part.skippedIn[f.versions[a].Name] = o.skipped;
      if (o.head) part.rows.push_back(std::move(*o.head));
    }
  }, false, until.has_value());

  Built out;
  out.table = std::make_unique<Table>();
  auto& rows = out.table->rows;
  rows.reserve(nrec);
  for (Part& part : parts) {
    out.skipped += part.skipped;
    out.opened += part.opened;
    out.refused += part.refused;
    for (Head& h : part.rows) rows.push_back(std::move(h));
    out.table->texts->Take(part.texts);
    out.table->skippedIn.merge(part.skippedIn);
  }
  out.checked = out.opened;
  out.table->order = listOrder(rows);
  out.table->opened = rows.size();
  return out;
}

Vault::Built Vault::wholeCopy(Copied&& c) {
  Built out;
  out.table = std::make_unique<Table>();
  Table& t = *out.table;
  t.texts = std::move(c.texts);
  t.rows = std::move(c.rows);
  t.order.reserve(c.order.size());
  for (uint32_t i : c.order) t.order.push_back(&t.rows[i]);
  t.listing = std::move(c.listing);
  t.copyID = std::move(c.id);
  out.opened = int(t.rows.size());
  // A copy of the format before is written again in the current one, as
  // if every row had been opened from its record.
  out.copied = c.current;
  if (!c.current) t.opened = t.rows.size();
  return out;
}

b::Result<Vault::Built> Vault::fromCopy(const Secret& key, Fetched& f, std::span<const uint8_t> file, CopyRoom room) {
  if (key.empty()) return b::Fail(ErrLocked);
  auto copied = openCopy(key, file, std::move(room), &f);
  if (!copied) return b::Fail(copied.error());
  Rows& kept = copied->rows;
  const size_t nrec = f.records.size() - 1;

  // The usual unlock: the copy stands for every record as listed now, row
  // for row. The table is the copy's rows, its list order and listing as
  // the copy holds them.
  if (copied->same) return wholeCopy(std::move(*copied));
  copied->listing.reset();

  // Both in id order: each record takes the copy's row that names exactly
  // its current versions, and is opened from its sealed files otherwise.
  std::vector<std::optional<Head>> heads(nrec);
  std::vector<size_t> missing;
  size_t j = 0;
  for (size_t r = 0; r < nrec; ++r) {
    const size_t a = f.records[r], z = f.records[r + 1];
    const std::string_view id = std::string_view(f.versions[a].Name).substr(kEntryPrefix.size());
    while (j < kept.size() && kept[j].e.ID < id) ++j;
    bool same = j < kept.size() && kept[j].e.ID == id && kept[j].hashes.size() == z - a;
    for (size_t i = a; same && i < z; ++i) same = kept[j].hashes.has(f.versions[i].Hash);
    if (!same) {
      missing.push_back(r);
      continue;
    }
    // The same versions, each once: the row's hashes are the record's.
    heads[r].emplace(kept[j]);
    ++j;
  }

  Built out;
  out.table = std::make_unique<Table>();
  Table& t = *out.table;
  // The rows kept view the copy's texts; those opened now, their slice's.
  t.texts = std::move(copied->texts);
  f.contents.resize(f.versions.size(), b::Fail(ErrLocked));
  const size_t slices = (missing.size() + kPerSlice - 1) / kPerSlice;
  std::vector<std::map<std::string, int, std::less<>>> skippedIn(slices);
  std::vector<Texts> texts(slices);
  std::vector<int> skipped(slices), refused(slices), checked(slices);
  std::vector<size_t> fresh(slices);
  onWorkers(slices, [&](size_t slice) {
    const size_t m0 = slice * kPerSlice, m1 = std::min(missing.size(), m0 + kPerSlice);
    std::vector<std::string_view> hashes;
    std::vector<size_t> where;
    for (size_t m = m0; m < m1; ++m)
      for (size_t i = f.records[missing[m]]; i < f.records[missing[m] + 1]; ++i) {
        hashes.push_back(f.versions[i].Hash);
        where.push_back(i);
      }
    auto got = b_->ReadMany(hashes);
    size_t most = 0;
    for (size_t k = 0; k < where.size(); ++k) {
      if (got[k]) most = std::max(most, got[k]->size());
      f.contents[where[k]] = std::move(got[k]);
    }
    Secret plain(most);
    b::Bytes aad;
    for (size_t m = m0; m < m1; ++m) {
      const size_t a = f.records[missing[m]], z = f.records[missing[m] + 1];
      Opened o = openRecord(key, std::span(f.versions).subspan(a, z - a), std::span(f.contents).subspan(a, z - a),
                            aad, plain, texts[slice]);
      for (size_t i = a; i < z; ++i) f.contents[i] = b::Fail(ErrLocked);  // the sealed bytes are not kept
      skipped[slice] += o.skipped;
      refused[slice] += o.refused;
      checked[slice] += o.opened;
      if (o.skipped > 0) skippedIn[slice][f.versions[a].Name] = o.skipped;
      // A row the copy may lack: one whose versions all opened, the rows
      // a copy holds.
      if (o.head && o.skipped == 0) ++fresh[slice];
      if (o.head) heads[missing[m]] = std::move(*o.head);
    }
  });
  for (size_t slice = 0; slice < slices; ++slice) {
    out.skipped += skipped[slice];
    out.refused += refused[slice];
    out.checked += checked[slice];
    t.skippedIn.merge(skippedIn[slice]);
    t.texts->Take(texts[slice]);
    t.opened += fresh[slice];
  }
  t.rows.reserve(nrec);
  for (auto& h : heads)
    if (h) t.rows.push_back(std::move(*h));
  out.opened = int(t.rows.size());
  if (!copied->current) t.opened = t.rows.size();  // written again in the current format
  t.order = listOrder(t.rows);
  return out;
}

b::Result<Vault::Built> Vault::build(const Secret& key) {
  auto f = fetch(nullptr, true);
  if (!f) return b::Fail(f.error());
  return open(key, *f);
}

bool Vault::install(Built&& built, const Secret* key, std::optional<uint64_t> over) {
  // A refresh's table for a vault locked meanwhile is not even listed.
  if (!key && !unlocked_.load()) return true;
  // Listed before the lock is taken: the table is no one else's yet, and a
  // window asking whether the vault is unlocked at every frame does not
  // wait while a hundred thousand rows are listed.
  listTable(*built.table);
  std::unique_ptr<Table> dropped;
  {
    std::lock_guard lk(mu_);
    if (key) {
      setKey(*key);
    } else if (key_.empty()) {
      return true;  // locked meanwhile: stays locked and empty
    }
    if (over && gen_ != *over) return false;
    dropped = std::move(entries_);
    entries_ = std::move(built.table);
    listed_.store(entries_->listing);
    skipped_ = built.skipped;
    builtAt_.reset();  // Refresh sets it for the tables it builds
    ++gen_;
    // Nothing to write until it changes.
    if (built.copied) copiedGen_ = gen_;
  }
  // The table replaced is freed by the keeper a piece at a time, not here:
  // giving back a hundred thousand rows at once stalls the window's own
  // allocations in the frames that show the new table. Handed over with
  // `mu_` released, since the keeper's copying takes it.
  if (dropped) dropLater(std::shared_ptr<Table>(std::move(dropped)));
  return true;
}

b::Status Vault::Refresh() {
  // A table read while another change of the table landed (a save on
  // another task, a lock and an unlock) would put back what that change
  // replaced: it is read again instead.
  // Each time overtaken, the table standing is another change's, which
  // may have read before a version this one saw: the caller is told, and
  // refreshes again, rather than told that the table is current.
  for (int i = 0;; ++i) {
    b::Status st = refreshOnce();
    if (st || !b::Is(st.error(), ErrOvertaken) || i + 1 == kRefreshTries) return st;
  }
}

b::Status Vault::refreshOnce() {
  // Taken before the listing: a change that lands meanwhile moves the mark
  // on, and the next refresh reads again.
  std::optional<std::string> mark = b_->Changes();
  std::optional<std::string> since;
  uint64_t gen = 0, standing = 0;
  // A lock from here on stops the reading: a window closing, or locking
  // after a while unused, does not wait for a hundred thousand records.
  const uint64_t until = locks_.load();
  {
    // The unlock under way installs its table, built from what it listed
    // after this mark was taken, and records its own older mark: a second
    // build of every record beside it would only be thrown away. A sync
    // pass that lands meanwhile is seen by the next refresh.
    std::lock_guard lk(mu_);
    if (unlocking_) return b::Ok();
    standing = gen_;
  }
  if (mark) {
    std::lock_guard lk(mu_);
    if (entries_ && !key_.empty() && builtAt_ == mark) return b::Ok();
    if (entries_ && !key_.empty() && builtAt_) {
      since = builtAt_;
      gen = gen_;
    }
  }
  // A few records changed since the table was built, as after a save on
  // this device: only those are read and opened again.
  if (since) {
    if (auto names = b_->ChangedBetween(*since, *mark); names && names->size() <= kFewChanged)
      if (retake(*names, gen, *mark, until)) return b::Ok();
    // Other devices' changes, which the backend cannot name: the versions
    // listed now beside those the table stands for tell which records
    // changed, and only those are opened.
    if (auto names = changedSince(gen))
      if (retake(*names, gen, *mark, until)) return b::Ok();
    if (lockedSince(until)) return b::Fail(stoppedBy());
  }
  b::Status st = refresh(nullptr, false, standing, until);
  if (st) builtAt(std::move(mark));
  return st;
}

void Vault::builtAt(std::optional<std::string> mark) {
  if (!mark) return;
  std::lock_guard lk(mu_);
  if (entries_) builtAt_ = std::move(mark);
}

b::Status Vault::refresh(Fetched* earlier, bool current, std::optional<uint64_t> over, std::optional<uint64_t> until) {
  Secret key = keyCopy();
  if (key.empty()) return b::Fail(ErrLocked);
  if (lockedSince(until)) return b::Fail(stoppedBy());
  if (earlier) {
    // What was read before the key is opened while the versions are listed
    // again beside it; the table stands when nothing changed meanwhile, the
    // usual case, and is built again from the new listing otherwise. What
    // had not arrived then is asked for again first.
    earlier->readMissing(*b_);
    if (current) {
      // The backend's mark stood since before that reading: nothing to
      // list again.
      if (auto built = open(key, *earlier)) {
        if (!install(std::move(*built), nullptr, over)) return b::Fail(ErrOvertaken);
        return b::Ok();
      }
    } else {
      std::optional<b::Result<Fetched>> now;
      b::Task listing([this, &now] { now.emplace(list()); });
      auto built = open(key, *earlier);
      listing.Join();
      if (built && *now && (*now)->sameVersions(*earlier)) {
        if (!install(std::move(*built), nullptr, over)) return b::Fail(ErrOvertaken);
        return b::Ok();
      }
    }
  }
  auto f = fetch(earlier, true, 1, until);
  if (!f) return b::Fail(f.error());
  if (lockedSince(until)) return b::Fail(stoppedBy());
  auto built = open(key, *f, until);
  if (!built) return b::Fail(built.error());
  if (lockedSince(until)) return b::Fail(stoppedBy());
  if (!install(std::move(*built), nullptr, over)) return b::Fail(ErrOvertaken);
  return b::Ok();
}

std::optional<std::vector<std::string>> Vault::changedSince(uint64_t gen) {
  auto f = list();
  if (!f) return std::nullopt;
  std::vector<std::string> names;
  std::lock_guard lk(mu_);
  if (gen_ != gen || !entries_) return std::nullopt;
  Table& t = *entries_;
  const size_t nrec = f->records.size() - 1;
  size_t rows = 0, matched = 0;
  for (const Head& h : t.rows) rows += h.gone ? 0 : 1;
  for (const auto& [id, h] : t.more) rows += h.gone ? 0 : 1;
  // Past this many, opening them one at a time costs more than a build
  // on every core.
  const size_t most = std::max(kFewChanged, rows / 16);
  for (size_t r = 0; r < nrec; ++r) {
    const size_t a = f->records[r], z = f->records[r + 1];
    const std::string& name = f->versions[a].Name;
    const Head* h = t.find(std::string_view(name).substr(kEntryPrefix.size()));
    bool same = h && h->hashes.size() == z - a && !t.skippedIn.contains(name);
    for (size_t i = a; same && i < z; ++i) same = h->hashes.has(f->versions[i].Hash);
    if (same) {
      ++matched;
      continue;
    }
    if (h) ++matched;  // its place is taken again
    names.push_back(name);
    if (names.size() > most) return std::nullopt;
  }
  // A row whose record is no longer listed at all: built again.
  if (matched != rows) return std::nullopt;
  return names;
}

bool Vault::retake(const std::vector<std::string>& names, uint64_t gen, const std::string& mark, uint64_t until) {
  Secret key = keyCopy();
  if (key.empty()) return false;
  struct Taken {
    std::string name;
    Opened o;
  };
  std::vector<Taken> taken;
  Texts texts;  // the taken rows' texts, the table's once they are in
  for (const std::string& name : names) {
    if (lockedSince(until)) return false;
    if (!name.starts_with(kEntryPrefix) ||
        std::any_of(taken.begin(), taken.end(), [&](const Taken& t) { return t.name == name; }))
      continue;
    auto heads = b_->Heads(name);
    if (!heads) return false;
    std::erase_if(*heads, [&](const Blob& v) { return v.Name != name; });
    std::vector<std::string_view> hashes;
    for (const Blob& v : *heads) hashes.push_back(v.Hash);
    auto contents = b_->ReadMany(hashes);
    size_t most = 0;
    for (const auto& c : contents)
      if (c) most = std::max(most, c->size());
    Secret plain(most);
    b::Bytes aad;
    taken.push_back({name, openRecord(key, *heads, contents, aad, plain, texts)});
  }

  std::lock_guard lk(mu_);
  // Another refresh, a lock or an unlock came between: the table is not
  // the one these changes are to be taken into.
  if (gen_ != gen || !entries_ || key_.empty()) return false;
  if (whileRetaking) whileRetaking();
  Table& t = *entries_;
  // A row replaced keeps its texts among the table's until the table is
  // dropped: a listing made before may still view them.
  t.texts->Take(texts);
  // Where each changed login leaves the list and where it comes back,
  // found in the order as it stands, before any row changes: the order
  // and its listing are then spliced, every other row copied as it is, not
  // listed again.
  std::vector<size_t> removed;
  struct Added {
    size_t at;  // its place among the rows that stay
    size_t taken;
    const Head* row = nullptr;
  };
  std::vector<Added> added;
  bool placed = true;
  const auto placeOf = [&](const Head* h) {
    return size_t(std::lower_bound(t.order.begin(), t.order.end(), h, listedBefore) - t.order.begin());
  };
  for (size_t i = 0; i < taken.size(); ++i) {
    const Taken& x = taken[i];
    const Head* row = t.slot(std::string_view(x.name).substr(kEntryPrefix.size()));
    if (row && !row->gone && !row->e.Deleted) {
      const size_t at = placeOf(row);
      placed = placed && at < t.order.size() && t.order[at] == row;
      removed.push_back(at);
    }
    if (x.o.head && !x.o.head->e.Deleted) added.push_back({placeOf(&*x.o.head), i});
  }
  std::sort(removed.begin(), removed.end());
  for (Added& a : added) a.at -= size_t(std::lower_bound(removed.begin(), removed.end(), a.at) - removed.begin());
  for (Taken& x : taken) {
    const std::string_view id = std::string_view(x.name).substr(kEntryPrefix.size());
    if (auto it = t.skippedIn.find(x.name); it != t.skippedIn.end()) {
      skipped_ -= it->second;
      t.skippedIn.erase(it);
    }
    if (x.o.skipped > 0) {
      t.skippedIn[x.name] = x.o.skipped;
      skipped_ += x.o.skipped;
    }
    Head* row = t.slot(id);
    if (!x.o.head) {
      // No version opens (the one current has not arrived): the login
      // leaves the list, as a table built now would not hold it.
      if (row && !row->gone) {
        row->e = EntryView{.ID = row->e.ID};  // the rows stay ordered by id
        row->hashes = {};
        row->search = {};
        row->titleSize = 0;
        row->gone = true;
      }
      continue;
    }
    if (row) {
      *row = std::move(*x.o.head);
    } else {
      row = &t.more.emplace(std::string(id), std::move(*x.o.head)).first->second;
    }
  }
  for (Added& a : added) a.row = t.find(std::string_view(taken[a.taken].name).substr(kEntryPrefix.size()));
  std::sort(added.begin(), added.end(), [](const Added& a, const Added& c) {
    return a.at != c.at ? a.at < c.at : listedBefore(a.row, c.row);
  });
  // `out` is `in` without the places `removed`, with each of `added` at its
  // place among the rest.
  const auto splice = [&](auto& out, const auto& in, const auto& make) {
    out.reserve(in.size() - removed.size() + added.size());
    size_t at = 0, kept = 0, r = 0, a = 0;
    for (;;) {
      const size_t stop = r < removed.size() ? removed[r] : in.size();
      if (a < added.size() && added[a].at <= kept + (stop - at)) {
        const size_t n = added[a].at - kept;
        out.insert(out.end(), in.begin() + ptrdiff_t(at), in.begin() + ptrdiff_t(at + n));
        at += n;
        kept += n;
        out.push_back(make(added[a++].row));
        continue;
      }
      out.insert(out.end(), in.begin() + ptrdiff_t(at), in.begin() + ptrdiff_t(stop));
      kept += stop - at;
      at = stop;
      if (r == removed.size()) break;
      ++at, ++r;
    }
  };
  if (placed) {
    std::vector<const Head*> order;
    splice(order, t.order, [](const Head* h) { return h; });
    t.order = std::move(order);
    if (t.listing) {
      // A new listing, never the one standing changed: a window holds that
      // one and points into it until it takes the new one.
      auto* made = new ListedRows();
      SharedListing listing = shareListing(made, t.texts);
      splice(*made, *t.listing, [](const Head* h) { return listedOf(*h); });
      t.listing = std::move(listing);
    }
  } else {
    // An order that does not hold a changed row where its title puts it
    // (it cannot be: every change keeps it sorted) is sorted again whole.
    std::vector<const Head*> all;
    for (const Head& h : t.rows)
      if (!h.gone) all.push_back(&h);
    for (const auto& [id, h] : t.more)
      if (!h.gone) all.push_back(&h);
    t.order.clear();
    for (uint32_t i : listOrderOf(all)) t.order.push_back(all[i]);
    t.listing.reset();
  }
  listTable(t);
  // Published before the generation moves: a reader that sees the new
  // generation finds this listing or a newer one.
  listed_.store(t.listing);
  t.opened += taken.size();
  ++gen_;
  builtAt_ = mark;
  return true;
}

std::vector<Entry> Vault::Entries() const {
  std::vector<Entry> out;
  std::lock_guard lk(mu_);
  if (!entries_) return out;
  out.reserve(entries_->order.size());
  for (const Head* h : entries_->order) out.push_back(h->e.Copy());
  return out;
}

Vault::SharedListing Vault::Listing() const {
  if (SharedListing l = listed_.load()) return l;
  // A table with no listing yet: a new vault's, or none while locked.
  std::lock_guard lk(mu_);
  if (!entries_) return std::make_shared<const ListedRows>();
  listTable(*entries_);
  listed_.store(entries_->listing);
  return entries_->listing;
}

void Vault::listTable(Table& t) const {
  if (t.listing) return;
  const auto& order = t.order;
  auto* made = new ListedRows(order.size());
  SharedListing listing = shareListing(made, t.texts);
  // Copied on the workers: ten thousand logins' texts are a few
  // milliseconds on one thread, right after the unlock.
  const size_t slices = (order.size() + kPerSlice - 1) / kPerSlice;
  onWorkers(
      slices,
      [&](size_t slice) {
        for (size_t i = slice * kPerSlice; i < std::min(order.size(), (slice + 1) * kPerSlice); ++i) {
          (*made)[i] = listedOf(*order[i]);
        }
      },
      true);
  t.listing = std::move(listing);
}

Vault::Listed Vault::listedOf(const Head& h) {
  const EntryView& e = h.e;
  return Listed{.e = {.ID = e.ID, .Title = e.Title, .Username = e.Username, .URL = e.URL, .Modified = e.Modified},
                .search = h.search};
}

void Vault::LetGo(SharedListing listing) {
  if (!listing) return;
  dropLater(std::const_pointer_cast<ListedRows>(std::move(listing)));
}

Vault::SharedListing Vault::shareListing(ListedRows* made, std::shared_ptr<const Texts> texts) {
  // The listing views the texts: they go (wiped) once the table and the
  // last listing have.
  return SharedListing(made, [texts = std::move(texts)](const ListedRows* l) mutable {
    delete l;
    texts.reset();
  });
}

std::optional<Entry> Vault::Get(std::string_view id) const {
  std::lock_guard lk(mu_);
  if (!entries_) return std::nullopt;
  const Head* h = entries_->find(id);
  if (!h || h->e.Deleted) return std::nullopt;
  return h->e.Copy();
}

int Vault::Skipped() const { return skipped_; }

Vault::UnlockTimes Vault::LastUnlockTimes() const {
  std::lock_guard lk(mu_);
  return unlockTimes_;
}

uint64_t Vault::Generation() const { return gen_; }

b::Result<Entry> Vault::Save(Entry e) {
  if (!e.Deleted && internal::trimSpace(e.Title).empty()) return b::Fail(ErrNoTitle);
  if (e.ID.empty()) e.ID = NewID();
  Secret key;
  int64_t prevModified = 0;
  std::vector<std::string> replaces;
  {
    std::lock_guard lk(mu_);
    if (key_.empty()) return b::Fail(ErrLocked);
    key = key_;
    if (entries_) {
      if (const Head* h = entries_->find(e.ID)) {
        prevModified = h->e.Modified;
        replaces = h->hashes.list();
      }
    }
  }
  e.Device = device_;
  e.Modified = b::NowMillis();
  // A clock behind the stored version must not make the new one lose.
  if (prevModified >= e.Modified) e.Modified = prevModified + 1;

  const std::string name = EntryName(e.ID);
  std::string text = MarshalEntry(e);
  auto sealed = Seal(key.span(), EntryAAD(name), b::AsBytes(text));
  Wipe(text);
  if (!sealed) return b::Fail(sealed.error());
  if (auto st = b_->Put(name, *sealed, replaces); !st) return b::Fail(st.error());
  b::Status st = Refresh();
  // Overtaken at every try by other changes (a sync's refresh beside a
  // burst of saves): the version is stored, and one more round of tries
  // usually finds the table at rest.
  if (!st && b::Is(st.error(), ErrOvertaken)) st = Refresh();
  if (!st) {
    const b::Error& cause = st.error();
    return b::Fail(b::Error::WithDetail(cause.Message(), Stored{e.ID, e.Modified, e.Device}, cause));
  }
  return e;
}

b::Status Vault::Delete(std::string_view id) {
  Entry tomb;
  {
    std::lock_guard lk(mu_);
    const Head* row = entries_ ? entries_->find(id) : nullptr;
    if (!row) return b::Failf("no entry %s", id);
    tomb.ID = std::string(row->e.ID);
    tomb.Title = std::string(row->e.Title);
  }
  tomb.Deleted = true;
  auto r = Save(std::move(tomb));
  if (!r) return b::Fail(r.error());
  return b::Ok();
}

}  // namespace brindlock::vault
