// The vault's lifecycle and its entry table.
#include <algorithm>
#include <thread>

#include "engine/base/processors.h"
#include "internal/vault/internal.h"
#include "internal/vault/vault.h"

namespace brindlock::vault {

namespace b = quorl::base;

// The decrypted entry table; its secrets are zeroed when it is dropped.
class Vault::Table {
 public:
  std::map<std::string, Head, std::less<>> rows;
  ~Table() {
    for (auto& [id, h] : rows) WipeEntry(h.e);
  }
};

Vault::Vault(std::shared_ptr<Backend> backend, std::string device)
    : b_(std::move(backend)), device_(std::move(device)) {}

Vault::~Vault() = default;

std::shared_ptr<Vault> New(std::shared_ptr<Backend> backend, std::string device) {
  return std::make_shared<Vault>(std::move(backend), std::move(device));
}

Secret Vault::keyCopy() const {
  std::lock_guard lk(mu_);
  return key_;
}

// ------------------------------------------------------------ headers

b::Result<std::vector<Header>> Vault::headers() {
  auto heads = b_->Heads(kHeaderName);
  if (!heads) return b::Fail(heads.error());
  std::vector<Header> out;
  for (const Blob& v : *heads) {
    if (v.Name != kHeaderName) continue;
    auto data = b_->Read(v.Hash);
    if (!data) continue;
    auto h = ParseHeader(*data);
    if (!h) continue;
    out.push_back(std::move(*h));
  }
  std::stable_sort(out.begin(), out.end(), [](const Header& a, const Header& c) { return a.Changed > c.Changed; });
  return out;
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
  key_ = std::move(nv->Key);
  entries_ = std::make_unique<Table>();
  return b::Ok();
}

b::Status Vault::Unlock(std::string_view password) {
  auto hs = headers();
  if (!hs) return b::Fail(hs.error());
  if (hs->empty()) return b::Fail(ErrNoVault);
  for (const Header& h : *hs) {
    auto key = h.Unlock(password);
    if (!key) {
      if (b::Is(key.error(), ErrWrongPassword)) continue;
      return b::Fail(key.error());
    }
    {
      std::lock_guard lk(mu_);
      key_ = std::move(*key);
    }
    return Refresh();
  }
  return b::Fail(ErrWrongPassword);
}

b::Status Vault::UnlockWithKey(std::span<const uint8_t> key) {
  auto hs = headers();
  if (!hs) return b::Fail(hs.error());
  if (hs->empty()) return b::Fail(ErrNoVault);
  if (key.size() != kKeySize) return b::Fail(ErrWrongPassword);

  // The key is checked before it is installed: a key that opens nothing
  // must never seal new records that no other device could read.
  Secret k(key);
  auto built = build(k);
  if (!built) {
    Lock();
    return b::Fail(built.error());
  }
  int opened = built->opened, refused = built->refused;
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
  install(std::move(*built), &k);
  return b::Ok();
}

Secret Vault::Key() const { return keyCopy(); }

void Vault::Lock() {
  std::unique_ptr<Table> dropped;
  {
    std::lock_guard lk(mu_);
    key_.Clear();
    dropped = std::move(entries_);
    ++gen_;
  }
}

bool Vault::Unlocked() const {
  std::lock_guard lk(mu_);
  return !key_.empty();
}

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

b::Result<Entry> Vault::readEntry(const Secret& key, const std::string& name, const std::string& hash,
                                  Reached* reached) {
  *reached = Reached::Nothing;
  auto data = b_->Read(hash);
  if (!data) return b::Fail(data.error());
  *reached = Reached::Content;
  auto plain = Open(key.span(), EntryAAD(name), *data);
  if (!plain) return b::Fail(plain.error());
  *reached = Reached::Plaintext;
  auto e = ParseEntry(plain->span());
  if (!e) return b::Fail(e.error());
  if (EntryName(e->ID) != name) {
    WipeEntry(*e);
    return b::Failf("entry id does not match its file");
  }
  return e;
}

b::Result<Vault::Built> Vault::build(const Secret& key) {
  auto heads = b_->Heads(kEntryPrefix);
  if (!heads) return b::Fail(heads.error());
  std::map<std::string_view, std::vector<const Blob*>> byName;
  for (const Blob& v : *heads)
    if (std::string_view(v.Name).starts_with(kEntryPrefix)) byName[v.Name].push_back(&v);
  std::vector<const std::vector<const Blob*>*> records;
  records.reserve(byName.size());
  for (const auto& [name, versions] : byName) records.push_back(&versions);

  // Opening a record (read, decrypt, parse) is independent of every other,
  // and a vault of thousands is opened at every unlock and after every
  // save: the records are shared out among a few threads.
  struct Part {
    std::vector<Head> rows;
    int skipped = 0, opened = 0, refused = 0;
  };
  auto openSlice = [&](size_t from, size_t to, Part& part) {
    for (size_t i = from; i < to; ++i) {
      std::optional<Head> kept;
      std::vector<std::string> hashes;
      for (const Blob* v : *records[i]) {
        Reached reached;
        auto e = readEntry(key, v->Name, v->Hash, &reached);
        if (reached == Reached::Plaintext) ++part.opened;
        if (reached == Reached::Content) ++part.refused;
        if (!e) {
          ++part.skipped;
          continue;
        }
        hashes.push_back(v->Hash);
        if (!kept) {
          kept.emplace(Head{std::move(*e), {}});
        } else if (Newer(*e, kept->e)) {
          WipeEntry(kept->e);
          kept->e = std::move(*e);
        } else {
          WipeEntry(*e);
        }
      }
      if (kept) {
        kept->hashes = std::move(hashes);
        part.rows.push_back(std::move(*kept));
      }
    }
  };
  constexpr size_t kPerThread = 512;
  size_t threads = std::min<size_t>({size_t(b::Processors()), 8,
                                     (records.size() + kPerThread - 1) / kPerThread});
  threads = std::max<size_t>(threads, 1);
  std::vector<Part> parts(threads);
  {
    std::vector<std::thread> pool;
    size_t step = (records.size() + threads - 1) / threads;
    for (size_t t = 1; t < threads; ++t)
      pool.emplace_back(openSlice, std::min(records.size(), t * step), std::min(records.size(), (t + 1) * step),
                        std::ref(parts[t]));
    openSlice(0, std::min(records.size(), step), parts[0]);
    for (auto& th : pool) th.join();
  }

  Built out;
  out.table = std::make_unique<Table>();
  for (Part& part : parts) {
    out.skipped += part.skipped;
    out.opened += part.opened;
    out.refused += part.refused;
    for (Head& h : part.rows) {
      std::string id = h.e.ID;
      out.table->rows.emplace(std::move(id), std::move(h));
    }
  }
  return out;
}

void Vault::install(Built&& built, const Secret* key) {
  std::unique_ptr<Table> dropped;
  std::lock_guard lk(mu_);
  if (key) {
    key_ = *key;
  } else if (key_.empty()) {
    return;  // locked meanwhile: stays locked and empty
  }
  dropped = std::move(entries_);
  entries_ = std::move(built.table);
  skipped_ = built.skipped;
  ++gen_;
}

b::Status Vault::Refresh() {
  Secret key = keyCopy();
  if (key.empty()) return b::Fail(ErrLocked);
  auto built = build(key);
  if (!built) return b::Fail(built.error());
  install(std::move(*built), nullptr);
  return b::Ok();
}

std::vector<Entry> Vault::Entries() const {
  struct Row {
    std::string title;
    const Entry* e;
  };
  std::vector<Entry> out;
  std::lock_guard lk(mu_);
  if (!entries_) return out;
  std::vector<Row> rows;
  for (const auto& [id, h] : entries_->rows)
    if (!h.e.Deleted) rows.push_back(Row{internal::lower(h.e.Title), &h.e});
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& c) {
    return a.title != c.title ? a.title < c.title : a.e->ID < c.e->ID;
  });
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(*r.e);
  return out;
}

std::optional<Entry> Vault::Get(std::string_view id) const {
  std::lock_guard lk(mu_);
  if (!entries_) return std::nullopt;
  auto it = entries_->rows.find(id);
  if (it == entries_->rows.end() || it->second.e.Deleted) return std::nullopt;
  return it->second.e;
}

int Vault::Skipped() const {
  std::lock_guard lk(mu_);
  return skipped_;
}

uint64_t Vault::Generation() const {
  std::lock_guard lk(mu_);
  return gen_;
}

b::Result<Entry> Vault::Save(Entry e) {
  if (!e.Deleted && internal::trimSpace(e.Title).empty()) return b::Failf("give the entry a title");
  if (e.ID.empty()) e.ID = NewID();
  Secret key;
  int64_t prevModified = 0;
  std::vector<std::string> replaces;
  {
    std::lock_guard lk(mu_);
    if (key_.empty()) return b::Fail(ErrLocked);
    key = key_;
    if (entries_) {
      if (auto it = entries_->rows.find(e.ID); it != entries_->rows.end()) {
        prevModified = it->second.e.Modified;
        replaces = it->second.hashes;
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
  if (auto st = Refresh(); !st) {
    const b::Error& cause = st.error();
    return b::Fail(b::Error::WithDetail(cause.Message(), Stored{e.ID, e.Modified, e.Device}, cause));
  }
  return e;
}

b::Status Vault::Delete(std::string_view id) {
  Entry tomb;
  {
    std::lock_guard lk(mu_);
    const Head* row = nullptr;
    if (entries_)
      if (auto it = entries_->rows.find(id); it != entries_->rows.end()) row = &it->second;
    if (!row) return b::Failf("no entry %s", id);
    tomb.ID = row->e.ID;
    tomb.Title = row->e.Title;
  }
  tomb.Deleted = true;
  auto r = Save(std::move(tomb));
  if (!r) return b::Fail(r.error());
  return b::Ok();
}

}  // namespace brindlock::vault
