// The vault: the password safe's logins, sealed inside the replicated library.
//
// A random 32-byte vault key seals every record (one per login, plus the list
// of removed devices) with XChaCha20-Poly1305. The master password never
// seals a record: through argon2id it derives a key that wraps only the vault
// key, and that wrapped key lives in the shared header "brindlock.vault", so a
// password change rewrites the header alone. Every record may hold several
// current versions after concurrent writes on different devices; readers
// merge them and writers supersede the versions they merged.
//
// Opening every record at each unlock grows with the vault, so an unlock
// that opened records, and a lock, leave a sealed copy of the decrypted
// table in a local file of this device (never replicated); the next unlock
// takes from it each record whose current versions it names and opens only
// the others.
//
// The vault reaches its records only through `Backend` (the application node
// in the product, `MemoryBackend` in tests). argon2id comes from libargon2
// (libsodium's runs a single lane), the cipher and memory wiping from
// libsodium, Unicode case folding from utf8proc; the record formats, the
// merge and the password generator are ours, and so is the RFC 3339 time
// text of the header (libstdc++ 12 has no chrono parsing).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/base.h"

namespace brindlock::vault {

// ------------------------------------------------------------- errors

// Compared by identity.
extern const quorl::base::Error ErrWrongPassword;  // "that master password does not open this vault"
extern const quorl::base::Error ErrNoVault;        // "there is no vault on this device yet"
extern const quorl::base::Error ErrLocked;         // "the vault is locked"
extern const quorl::base::Error ErrNoTitle;        // "give the entry a title"
// A key offered to UnlockWithKey could not be checked because nothing sealed
// under the vault key has arrived on this device yet; the master password
// must be used instead. Deliberately not ErrWrongPassword: the saved key may
// well be right.
extern const quorl::base::Error ErrKeyUnchecked;
// The cipher's verdict on a sealed value that does not open under the key.
extern const quorl::base::Error ErrOpen;  // "chacha20poly1305: message authentication failed"
// A refresh that other changes of the entry table overtook each time it
// read: the table standing is theirs, which may not hold every version
// current now, so the caller refreshes again (nothing is lost meanwhile,
// the records stay in the library).
extern const quorl::base::Error ErrOvertaken;  // "the entry table changed while it was read"

// -------------------------------------------------------- record names

inline constexpr std::string_view kHeaderName = "brindlock.vault";
inline constexpr std::string_view kEntryPrefix = "brindlock.entry.";
inline constexpr std::string_view kRemovedName = "brindlock.removed";
inline constexpr std::string_view kFormat = "brindlock-vault/1";

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMinPasswordRunes = 10;

// ------------------------------------------------------------- tables

// Storage for a whole vault's tables (a hundred thousand rows are tens of
// megabytes, laid out again at every unlock): blocks of 2 MiB and more come
// from the system in large pages where it offers them, so that filling a
// fresh table does not stop at every 4 KiB page for the kernel to supply
// and zero it; smaller ones come from the heap. The rows' secrets are
// wiped by their owners before the storage is given back. Large blocks
// given back are kept mapped (up to 256 MiB in all) and handed out again
// for the next table of about their size, so an unlock after a lock lays
// its table out in memory already resident instead of faulting in fresh
// pages beside argon2id. Any thread; AllocTable throws std::bad_alloc when
// the system has no memory left.
void* AllocTable(size_t bytes);
void FreeTable(void* p, size_t bytes) noexcept;
// The bytes of the large blocks kept for the next table.
size_t KeptTableBytes();
template <class T>
struct TableAllocator {
  using value_type = T;
  TableAllocator() = default;
  template <class U>
  TableAllocator(const TableAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(AllocTable(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { FreeTable(p, n * sizeof(T)); }
  // Spelled out: without it clang asks, through allocator_traits, whether a
  // nested row type is constructible while its enclosing class is still
  // being defined, and remembers "no".
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const TableAllocator&, const TableAllocator&) { return true; }
};

// Bytes in table storage: a sealed file read at every unlock.
using LocalBytes = std::vector<uint8_t, TableAllocator<uint8_t>>;

// ------------------------------------------------------------- secrets

// The decrypted texts of an unlocked table, in blocks that never move, so
// that rows and listings hold views of them instead of owning a string
// each (a hundred thousand logins were a million allocations at every
// unlock). Every block is zeroed before it is given back, when the last
// holder drops the whole. Not safe for concurrent writers; readers of
// views already made may read while another block is added.
class Texts {
 public:
  Texts() = default;
  Texts(Texts&& o) noexcept : blocks_(std::move(o.blocks_)) { o.blocks_.clear(); }
  Texts(const Texts&) = delete;
  Texts& operator=(const Texts&) = delete;
  ~Texts();
  // A copy of `t` among the texts.
  std::string_view Put(std::string_view t);
  // `n` bytes of room kept with the texts, for the caller to fill whole.
  std::span<uint8_t> Room(size_t n);
  // Takes over every block of `o`, which is left empty.
  void Take(Texts& o);
  // Bytes held, wiped at the end.
  size_t Size() const;

 private:
  struct Block {
    uint8_t* p;
    size_t size, used;
  };
  std::vector<Block> blocks_;
};

// Overwrites bytes with zeros in a way the compiler cannot drop.
void Wipe(std::span<uint8_t> b);
void Wipe(std::string& s);

// A byte buffer for keys and plaintexts: zeroed when dropped or replaced.
class Secret {
 public:
  Secret() = default;
  explicit Secret(size_t n) : b_(n) {}
  explicit Secret(std::span<const uint8_t> b) : b_(b.begin(), b.end()) {}
  Secret(const Secret& o) : b_(o.b_) {}
  Secret(Secret&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  Secret& operator=(const Secret& o);
  Secret& operator=(Secret&& o) noexcept;
  ~Secret() { Clear(); }

  // Zeroes the bytes in place and empties the buffer.
  void Clear();
  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  std::span<const uint8_t> span() const { return b_; }
  std::span<uint8_t> span() { return b_; }
  std::string_view text() const { return quorl::base::AsText(b_); }

 private:
  std::vector<uint8_t> b_;
};

// ------------------------------------------------- key derivation, header

// Key-derivation parameters of a header.
struct KDF {
  std::string Name;        // only "argon2id" is known
  quorl::base::Bytes Salt; // per-header random salt
  uint32_t Time = 0;       // passes
  uint32_t MemoryKiB = 0;  // memory in KiB
  uint8_t Threads = 0;     // lanes

  // The 32-byte key of a password under these parameters. Parameters this
  // app would never write are refused before any memory is taken: a header
  // comes from another device and must not be able to exhaust this one.
  quorl::base::Result<Secret> Derive(std::string_view password) const;
};

// Bounds accepted when parameters are read back from a header.
inline constexpr size_t kMinSaltSize = 16;
inline constexpr uint32_t kMinMemoryKiB = 8192;
inline constexpr uint32_t kMaxMemoryKiB = 1u << 20;  // 1 GiB
inline constexpr uint32_t kMaxTime = 10;
inline constexpr uint8_t kMaxThreads = 16;

// The parameters of every header this app writes: argon2id, a fresh 16-byte
// salt, 3 passes, 64 MiB, 4 lanes.
KDF DefaultKDF();

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The shared header record "brindlock.vault".
struct Header {
  std::string Format;            // always "brindlock-vault/1"
  vault::KDF KDF;                // how the password becomes the wrapping key
  quorl::base::Bytes WrappedKey; // the vault key sealed under the derived key (72 bytes)
  Time Changed{};                // when this header was written
  std::string Device;            // the device that wrote it
  // The public half of the key removal proofs are signed with (see
  // RemovalPublicKey); empty in a header written before there was one.
  quorl::base::Bytes RemovalKey;

  // The vault key this header wraps under `password`; ErrWrongPassword when
  // it does not open.
  quorl::base::Result<Secret> Unlock(std::string_view password) const;
};

// Refuses a master password shorter than 10 Unicode code points.
quorl::base::Status CheckMasterPassword(std::string_view password);

// A fresh vault key and the header wrapping it under `password`.
struct NewVault {
  Secret Key;
  vault::Header Header;
};
quorl::base::Result<NewVault> NewHeader(std::string_view password, std::string_view device);
// A new header wrapping an existing vault key under `password`.
quorl::base::Result<Header> Rewrap(std::span<const uint8_t> key, std::string_view password,
                                   std::string_view device);

// The header's JSON: indented by two spaces, keys in this order: format,
// kdf {name, salt, time, memory_kib, threads}, wrapped_key, changed, device,
// and removal_key (standard base64) when there is one.
std::string MarshalHeader(const Header& h);
// "the vault header is not readable: %w" when the JSON does not decode.
quorl::base::Result<Header> ParseHeader(std::span<const uint8_t> data);

// RFC 3339 in UTC with the nanoseconds' trailing zeros dropped, as headers
// carry their time; the parser takes any zone offset.
std::string FormatTime(Time t);
quorl::base::Result<Time> ParseTime(std::string_view s);

// --------------------------------------------------------- sealed form

// nonce (24 random bytes) || XChaCha20-Poly1305 ciphertext || tag (16).
quorl::base::Result<quorl::base::Bytes> Seal(std::span<const uint8_t> key, std::span<const uint8_t> aad,
                                             std::span<const uint8_t> plaintext);
// "sealed data is too short" under 40 bytes; ErrOpen when it does not open.
quorl::base::Result<Secret> Open(std::span<const uint8_t> key, std::span<const uint8_t> aad,
                                 std::span<const uint8_t> sealed);

// Associated data binding a sealed value to its place: the wrapped key of a
// header, and a record by its name.
std::span<const uint8_t> HeaderAAD();
quorl::base::Bytes EntryAAD(std::string_view recordName);

// ------------------------------------------------------ removal proofs

// A device's removal is published in the library for devices whose vault
// is locked, with a proof that only a holder of the vault key can make: an
// Ed25519 signature by a key derived from the vault key (HMAC-SHA256 of a
// fixed label under it is the seed). The public half travels in the vault
// header, where a locked device can read it.
inline constexpr size_t kRemovalKeySize = 32;
// The public half of the removal-proof key of a vault key.
quorl::base::Bytes RemovalPublicKey(std::span<const uint8_t> vaultKey);
// The text a proof signs: the library, the removed device's id (lower
// case) and the remover's id; with a name, the text of a second proof that
// also covers the name the removed device is shown by (its own first line,
// so that neither proof stands for the other).
std::string RemovalText(std::string_view library, std::string_view id, std::string_view by,
                        std::string_view name = {});
// The proof (hexadecimal) of a removal, and its check against a public half.
std::string SignRemoval(std::span<const uint8_t> vaultKey, std::string_view library, std::string_view id,
                        std::string_view by, std::string_view name = {});
bool CheckRemoval(std::span<const uint8_t> publicKey, std::string_view library, std::string_view id,
                  std::string_view by, std::string_view proof, std::string_view name = {});
// A device admitted by one of the vault's devices is published in the
// library the same way, so that every device admits it before it writes
// anything: the same key's signature (hexadecimal) of the library, the
// admitted device's id (lower case), the admitting device's id and the
// name the admitted device gave, under a first line of its own, so that
// neither a removal's proof nor an admission's stands for the other.
std::string AdmissionText(std::string_view library, std::string_view id, std::string_view by,
                          std::string_view name);
std::string SignAdmission(std::span<const uint8_t> vaultKey, std::string_view library, std::string_view id,
                          std::string_view by, std::string_view name);
bool CheckAdmission(std::span<const uint8_t> publicKey, std::string_view library, std::string_view id,
                    std::string_view by, std::string_view name, std::string_view proof);

// -------------------------------------------------------------- entries

// One login; one version of a "brindlock.entry.<id>" record.
struct Entry {
  std::string ID{};  // 32 lower-case hex digits
  std::string Title{};
  std::string Username{};
  std::string Password{};
  std::string URL{};
  std::string Notes{};
  int64_t Modified = 0;  // Unix ms of this version
  std::string Device{};  // the device that wrote this version
  bool Deleted = false;  // a tombstone

  std::chrono::system_clock::time_point ModifiedTime() const;
  // The list's search: the trimmed, lower-cased query within the lower-cased
  // title, user name or address. An empty query matches everything.
  bool Matches(std::string_view query) const;
};

// A login as the unlocked table holds it: views into the table's
// decrypted texts, which stay in place (and are wiped at the end) while
// their holder is held; Copy takes the texts out, for a login opened or
// edited.
struct EntryView {
  std::string_view ID{};
  std::string_view Title{};
  std::string_view Username{};
  std::string_view Password{};
  std::string_view URL{};
  std::string_view Notes{};
  int64_t Modified = 0;
  std::string_view Device{};
  bool Deleted = false;

  Entry Copy() const;
};

// The list's search in two halves, so that a long list lower-cases each
// login once and only compares at each keystroke: the query as the search
// compares it (trimmed, lower-cased), and a login's title, user name and
// address lower-cased into one text. `e.Matches(q)` holds exactly when
// SearchText(e) contains SearchQuery(q); a query that holds another narrows
// what the other matched.
std::string SearchQuery(std::string_view query);
std::string SearchText(const Entry& e);

// Zeroes every text of the entry in place.
void WipeEntry(Entry& e);

// 16 random bytes as 32 lower-case hex digits.
std::string NewID();
// "brindlock.entry." followed by the id.
std::string EntryName(std::string_view id);
// The compact JSON of an entry ("deleted" only when set). The caller wipes it.
std::string MarshalEntry(const Entry& e);
quorl::base::Result<Entry> ParseEntry(std::span<const uint8_t> json);

// The merge rule: a wins over b by a later Modified, then by the greater
// device name in byte order; at a full tie b stays.
bool Newer(const Entry& a, const Entry& b);

// Carried by Save's error when the version was stored but the refresh after
// it failed, so the caller can still learn what was stored.
struct Stored {
  std::string ID;
  int64_t Modified = 0;
  std::string Device;
};

// ------------------------------------------------------ removed devices

// A device removed from the vault.
struct RemovedDevice {
  std::string ID;    // node id of the removed device
  std::string Name;  // its name at removal
  int64_t At = 0;    // Unix ms of the removal
  std::string By;    // the device that removed it

  bool operator==(const RemovedDevice&) const = default;
};

// --------------------------------------------------------- the generator

struct Generator {
  int Length = 20;
  bool Upper = true;
  bool Lower = true;
  bool Digits = true;
  bool Symbols = true;

  // A password of Length characters from the chosen alphabets, each chosen
  // class present at least once at a random position. The caller wipes it.
  quorl::base::Result<std::string> Generate() const;
};

inline constexpr Generator DefaultGenerator{};

inline constexpr std::string_view kUpperAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr std::string_view kLowerAlphabet = "abcdefghijkmnopqrstuvwxyz";
inline constexpr std::string_view kDigitAlphabet = "23456789";
inline constexpr std::string_view kSymbolAlphabet = "!@#$%^&*-_=+?";

// ------------------------------------------------------------- storage

// One current version of a record.
struct Blob {
  std::string Name;
  std::string Hash;
};

// Where the records live. Implementations are called from several tasks at
// once and serialise their own writes.
class Backend {
 public:
  virtual ~Backend() = default;
  // Every current version of every record whose name begins with `prefix`,
  // ordered by name and, within a name, newest first.
  virtual quorl::base::Result<std::vector<Blob>> Heads(std::string_view prefix) = 0;
  // Stores `content` as a new current version of `name`; afterwards none of
  // the `replaces` versions is current.
  virtual quorl::base::Status Put(std::string_view name, std::span<const uint8_t> content,
                                  const std::vector<std::string>& replaces) = 0;
  // The content of one version; an error while it is not held here.
  virtual quorl::base::Result<quorl::base::Bytes> Read(std::string_view hash) = 0;
  // The content of several versions, in their order, each as Read gives
  // it; a backend that can fetch many at once for less overrides it.
  virtual std::vector<quorl::base::Result<quorl::base::Bytes>> ReadMany(std::span<const std::string_view> hashes);
  // A mark that moves whenever the current versions or the content held
  // may have changed, cheap to take; none when the backend cannot tell
  // (Refresh then reads every record again each time).
  virtual std::optional<std::string> Changes() { return std::nullopt; }
  // The names of the records whose current versions may differ between
  // two change marks, when the backend can tell; none when it cannot
  // (Refresh then reads every record again).
  virtual std::optional<std::vector<std::string>> ChangedBetween(std::string_view from, std::string_view to) {
    (void)from, (void)to;
    return std::nullopt;
  }
  // A file of this device alone, beside the library and never replicated:
  // the vault keeps its sealed copy of the entry table there (kTableName),
  // so that an unlock need not open every record again. ReadLocal answers
  // the whole file, or an error when there is none, it cannot be read or
  // it is larger than `limit` (refused before anything is read);
  // WriteLocal replaces it whole, so that a crash leaves the old file or
  // the new one. A backend that keeps no such file answers an error to
  // both, as these defaults do.
  virtual quorl::base::Result<quorl::base::Bytes> ReadLocal(std::string_view name, size_t limit);
  virtual quorl::base::Status WriteLocal(std::string_view name, std::span<const uint8_t> content);
  // ReadLocal into table storage (`into` is resized to the file's length),
  // so that the copy read at every unlock takes memory kept from the last
  // one. The default reads with ReadLocal and copies; on failure `into`
  // holds nothing of the file.
  virtual quorl::base::Status ReadLocalInto(std::string_view name, size_t limit, LocalBytes& into);
};

// The local file of the sealed table copy, and the most of it an unlock
// reads.
inline constexpr std::string_view kTableName = "brindlock.table";
inline constexpr size_t kTableLimit = size_t(512) << 20;

// A Backend in memory with the semantics of a library: versions keyed by the
// SHA-256 of their content, superseded by later writes that name them. Its
// content can be withheld to play a version whose content has not arrived.
class MemoryBackend : public Backend {
 public:
  quorl::base::Result<std::vector<Blob>> Heads(std::string_view prefix) override;
  quorl::base::Status Put(std::string_view name, std::span<const uint8_t> content,
                          const std::vector<std::string>& replaces) override;
  quorl::base::Result<quorl::base::Bytes> Read(std::string_view hash) override;
  std::vector<quorl::base::Result<quorl::base::Bytes>> ReadMany(std::span<const std::string_view> hashes) override;

  // Content of `hash` stays listed but cannot be read until released.
  void Withhold(std::string_view hash);
  void Release(std::string_view hash);
  // Every current version of one exact name, newest first.
  std::vector<Blob> Current(std::string_view name);
  // The local files, kept in memory.
  quorl::base::Result<quorl::base::Bytes> ReadLocal(std::string_view name, size_t limit) override;
  quorl::base::Status WriteLocal(std::string_view name, std::span<const uint8_t> content) override;
  // How many times a version's content was read, to tell what an unlock
  // opened.
  size_t Reads();

 private:
  struct Version {
    std::string name;
    std::string hash;
    uint64_t seq;
    bool current;
  };
  std::mutex mu_;
  uint64_t seq_ = 0;
  std::vector<Version> versions_;
  std::map<std::string, quorl::base::Bytes, std::less<>> content_;
  std::set<std::string, std::less<>> withheld_;
  std::map<std::string, quorl::base::Bytes, std::less<>> local_;
  size_t reads_ = 0;
};

// ---------------------------------------------------------------- Vault

// One vault over its storage, with this device's name, the vault key while
// unlocked and the decrypted entry table. Safe for concurrent use: a lock
// guards the key and the table only; slow steps (argon2id, sealing, storage)
// run on a copy of the key taken under it, so a Lock on another task never
// changes the key of an operation already under way.
class Vault {
 public:
  Vault(std::shared_ptr<Backend> backend, std::string device);
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;
  ~Vault();

  const std::string& Device() const { return device_; }

  // Whether at least one readable header exists.
  quorl::base::Result<bool> Exists();
  // Makes a new vault and leaves it unlocked. Refused while any header
  // version is current, readable or still on its way.
  quorl::base::Status Create(std::string_view password);
  // Opens with the master password, trying the headers newest first.
  quorl::base::Status Unlock(std::string_view password);
  // Where the last Unlock with a password spent its time, for a benchmark
  // to say: reading the headers; waiting for a copy of the table still
  // being written; argon2id (and any header tried first); the records'
  // reading beside it (of which listing their versions), and how long the
  // unlock waited for it once the key was known; opening the table (from
  // the copy, or every record); installing it. Any task.
  struct UnlockTimes {
    std::chrono::nanoseconds headers{}, copyWait{}, kdf{}, reading{}, listing{}, waited{}, open{}, install{};
    bool fromCopy = false;
  };
  UnlockTimes LastUnlockTimes() const;
  // Opens with a key released by Windows Hello; the key must open at least
  // one sealed record of this vault (ErrKeyUnchecked when none is here yet).
  // The table comes from the copy as at a password unlock.
  quorl::base::Status UnlockWithKey(std::span<const uint8_t> key);
  // A copy of the vault key, empty while locked.
  Secret Key() const;
  // The public half of the removal-proof key; empty while locked.
  quorl::base::Bytes RemovalKey() const;
  // The proof of a removal (SignRemoval); ErrLocked while locked.
  quorl::base::Result<std::string> RemovalProof(std::string_view library, std::string_view id,
                                                std::string_view by, std::string_view name = {}) const;
  // The proof of an admission (SignAdmission); ErrLocked while locked.
  quorl::base::Result<std::string> AdmissionProof(std::string_view library, std::string_view id,
                                                  std::string_view by, std::string_view name) const;
  // Zeroes the key in place and drops it and the entry table. The table
  // goes to a thread of the vault's that writes its sealed copy (when it
  // holds rows the copy on disk may lack); Lock does not wait for it.
  void Lock();
  // Returns once the copy a lock or an unlock handed over is written (or
  // failed), and a read ahead asked for is done: a program that ends
  // without running destructors calls it first.
  void WaitCopied();
  // While locked, reads on a thread of the vault's what the next password
  // unlock would otherwise read beside argon2id: the table copy, with room
  // made for its rows, and the records' current versions, unless the copy
  // the last lock left stands for them (then the copy alone). The lock
  // screen asks for it as it shows. An unlock at the backend's same change
  // mark takes what was read, and checks it after the key as it checks its
  // own reading; at another mark it is dropped. Once per lock; any task,
  // never waits.
  void ReadAhead();
  // Whether the key is held. Never waits: a window asks at every frame,
  // also while a refresh changes the table under the vault's lock.
  bool Unlocked() const;
  // Wraps the vault key under a new master password; works locked or not.
  quorl::base::Status ChangePassword(std::string_view current, std::string_view next);

  // Brings the entry table to the current entry versions; nothing to do
  // when the backend's change mark is the one the table was built at. Only
  // the records whose versions changed are opened again (those the backend
  // names, or else those whose listed versions differ), unless most of the
  // vault changed. Nothing while an unlock is building its table.
  // ErrOvertaken when other changes of the table landed while it read, at
  // each of its tries; ErrLocked when a lock came meanwhile, which stops
  // the reading and opening at their next share of records.
  quorl::base::Status Refresh();
  // Logins that are not deleted, by lower-cased title, then id.
  std::vector<Entry> Entries() const;
  // What a list shows of each login, in the order of Entries: the entry
  // with only its id, title, user name, address and time, beside
  // SearchText of it, made while the table was built, so a list need not
  // lower-case ten thousand logins again. One listing is made per table
  // and shared by every caller until the table changes: its rows are views
  // of the table's texts, which holding it keeps (the texts are wiped once
  // the table and the last listing are dropped). Empty while locked.
  struct Listed {
    EntryView e;  // its password, notes and device left empty
    std::string_view search;
  };
  using ListedRows = std::vector<Listed, TableAllocator<Listed>>;
  using SharedListing = std::shared_ptr<const ListedRows>;
  // Never waits for a refresh that changes the table: the listing
  // standing until the new one is made.
  SharedListing Listing() const;
  // Drops `listing` on a thread of the vault's: the last holder of an
  // earlier table's listing wipes that table's texts, megabytes for a large
  // vault, which a window's frame should not wait for. Any task.
  void LetGo(SharedListing listing);
  std::optional<Entry> Get(std::string_view id) const;
  // Entry versions that did not open at the last refresh.
  int Skipped() const;
  // A number that changes whenever the entry table is replaced (unlock,
  // refresh, save, delete) or dropped (lock): a reader that keeps a view of
  // Entries may reuse it while the number stays the same.
  uint64_t Generation() const;
  // Stores a new version of a login and refreshes; returns what was stored.
  quorl::base::Result<Entry> Save(Entry e);
  // Stores a tombstone that keeps only the title.
  quorl::base::Status Delete(std::string_view id);

  quorl::base::Result<std::vector<RemovedDevice>> RemovedDevices();
  quorl::base::Status RemoveDevice(std::string_view id, std::string_view name);

  // Runs while a refresh takes a few changed records into the table
  // standing, under the vault's lock; a test holds a refresh there to see
  // readers go on. Set before any refresh runs.
  std::function<void()> whileRetaking;

 private:
  // A record's current version hashes, as the table copy writes them (each
  // a u32 length, then its text), viewed in the table's texts.
  struct Hashes {
    std::string_view raw{};
    uint32_t n = 0;
    size_t size() const { return n; }
    bool has(std::string_view hash) const;
    std::vector<std::string> list() const;
    // Writes `hashes` into `texts`.
    static Hashes Put(Texts& texts, std::span<const std::string_view> hashes);
  };
  // A row: views of the table's texts.
  struct Head {
    EntryView e;
    Hashes hashes;
    std::string_view search{};  // SearchText(e), empty for a tombstone
    size_t titleSize = 0;   // the lower-cased title's share of it
    // No version opens any longer (a refresh took in one that has not
    // arrived): kept only for its place among the rows, never found.
    bool gone = false;
  };
  class Table;
  // A table built from every current entry version, before it is installed.
  struct Built {
    std::unique_ptr<Table> table;
    int skipped = 0;
    int opened = 0;   // versions whose seal opened under the key, or rows the copy stood for
    int refused = 0;  // versions held here that did not open
    int checked = 0;  // versions of `opened` opened from their sealed files
    bool copied = false;  // taken whole from the copy on disk, which holds it as it is
  };
  // The removed-device versions merged into one list.
  struct Merged {
    std::vector<RemovedDevice> list;
    std::vector<std::string> replaces;  // the versions merged, superseded by the next write
    int opened = 0;
    int refused = 0;
  };

  Secret keyCopy() const;
  struct StoredHeader {
    vault::Header h;
    std::string hash;
  };
  // Every readable header version, newest first.
  quorl::base::Result<std::vector<StoredHeader>> storedHeaders();
  quorl::base::Result<std::vector<Header>> headers();
  // Gives the header version that opened under `key` the public half of
  // the removal-proof key when it lacks it or names another.
  void addRemovalKey(const StoredHeader& opened, const Secret& key);
  quorl::base::Status putHeader(const std::vector<std::string>& replaces, const Header& h);
  // The current entry versions and their sealed content, read without the
  // key: what an unlock reads while argon2id runs.
  struct Fetched {
    std::vector<Blob> versions;    // by name, newest first within a name
    std::vector<size_t> records;   // where each record's run starts, then the end
    std::vector<quorl::base::Result<quorl::base::Bytes>> contents;  // one per version, once read
    bool sameVersions(const Fetched& o) const;
    // Reads again the versions whose content did not arrive.
    void readMissing(Backend& backend);
  };
  // The current entry versions, their content not read yet.
  quorl::base::Result<Fetched> list();
  // Lists the versions and reads their content, taking over what `earlier`
  // read of the same versions; `spread` shares the reading out among the
  // workers, otherwise it runs on the calling task and `readers` - 1 more
  // of its own.
  // `until`: a refresh's count of locks when it began; the reading and
  // opening stop at their next share of records once a lock came after it
  // (what they made is then only to be thrown away).
  quorl::base::Result<Fetched> fetch(Fetched* earlier, bool spread, size_t readers = 1,
                                     std::optional<uint64_t> until = std::nullopt);
  quorl::base::Result<Built> open(const Secret& key, const Fetched& f, std::optional<uint64_t> until = std::nullopt);
  // Whether a lock came after the count `until` (none: never).
  bool lockedSince(std::optional<uint64_t> until) const { return until && locks_.load() != *until; }
  // What a refresh begun at the count `until` failed with once a lock came
  // after it: ErrLocked, or ErrOvertaken when the vault was unlocked again.
  quorl::base::Error stoppedBy() const;
  // The logins that are not deleted in list order: by lower-cased title,
  // then id.
  using Rows = std::vector<Head, TableAllocator<Head>>;
  static std::vector<const Head*> listOrder(const Rows& rows);
  static bool listedBefore(const Head* a, const Head* c);
  // One record's current versions opened and merged: its head, when any
  // version opened, and the counts of Built.
  struct Opened {
    std::optional<Head> head;
    int skipped = 0, opened = 0, refused = 0;
  };
  // The head's texts are written into `texts`.
  Opened openRecord(const Secret& key, std::span<const Blob> versions,
                    std::span<const quorl::base::Result<quorl::base::Bytes>> contents, quorl::base::Bytes& aad,
                    Secret& plain, Texts& texts);
  // Takes the records `names` (of those changed since the table was built
  // at the generation `gen`) into the table again, and marks it built at
  // `mark`; false, changing nothing, when the table is no longer that one
  // or a record would leave it.
  bool retake(const std::vector<std::string>& names, uint64_t gen, const std::string& mark, uint64_t until);
  // The records whose current versions are not those the table of
  // generation `gen` stands for, or whose versions did not all open; none
  // when the table is no longer that one, too many changed, or a row's
  // record is no longer listed.
  std::optional<std::vector<std::string>> changedSince(uint64_t gen);
  quorl::base::Result<Built> build(const Secret& key);
  // `current`: `earlier` was read after the backend's change mark was
  // taken, and the mark still stands. `over`: the generation of the table
  // the new one replaces; another change of the table meanwhile leaves it
  // standing, and the refresh fails with an error of its own.
  quorl::base::Status refresh(Fetched* earlier, bool current = false, std::optional<uint64_t> over = std::nullopt,
                              std::optional<uint64_t> until = std::nullopt);
  // Refresh, once: fails as refresh does when another change overtakes it.
  quorl::base::Status refreshOnce();
  quorl::base::Result<Merged> removed(const Secret& key);
  // How far reading one version got: its content, then its plaintext.
  enum class Reached { Nothing, Content, Plaintext };
  // `aad` and `plain` are the caller's buffers, reused from one version to
  // the next; `plain` holds at least the content's plaintext and is wiped
  // of it before this returns.
  quorl::base::Result<Entry> readEntry(const Secret& key, std::string_view name,
                                       const quorl::base::Result<quorl::base::Bytes>& data, Reached* reached,
                                       quorl::base::Bytes& aad, Secret& plain);
  // Runs fn(0) … fn(parts - 1) on the vault's opening workers and the
  // calling task, and returns once all have.
  // With `orHere`, runs them all on the calling task instead while the
  // workers are busy with another build.
  // With `spare`, one core is left to the process's other tasks, and each
  // taker yields its processor between parts (a refresh beside the
  // window's frames).
  void onWorkers(size_t parts, const std::function<void(size_t)>& fn, bool orHere = false, bool spare = false) const;
  // The sealed copy of the entry table (tablecopy.cpp): each row whose
  // versions all opened, in id order, sealed in chunks under a key derived
  // from the vault key. A row stands for exactly the versions it names,
  // whose content never changes under their hashes, so an unlock takes the
  // row of each record whose current versions are those and opens the
  // others from their sealed files; a copy that does not open whole is
  // not used at all.
  static quorl::base::Result<quorl::base::Bytes> sealCopy(const Secret& key, std::span<const Head* const> rows);
  // What a copy holds: its rows in id order, the list order of those not
  // deleted (as their places in `rows`) and their listing, made as the
  // rows were read.
  struct Copied {
    std::shared_ptr<Texts> texts;  // what the rows and the listing view
    Rows rows;
    std::vector<uint32_t> order;
    SharedListing listing;
    // Whether the rows stand for the listed records given, row for row:
    // each names exactly its record's current versions.
    bool same = false;
    std::string id;  // the copy's own
    // Written in the current format; one of before is written again.
    bool current = false;
  };
  // The first 16 bytes of a text as two big-endian numbers, zeros past its
  // end: texts whose keys differ compare as their keys do, so most
  // comparisons of two titles read neither title.
  struct SortKey {
    uint64_t hi = 0, lo = 0;
    SortKey() = default;
    explicit SortKey(std::string_view t) {
      for (size_t i = 0; i < 16; ++i) {
        const uint64_t c = i < t.size() ? uint8_t(t[i]) : 0;
        (i < 8 ? hi : lo) |= c << (8 * (7 - i % 8));
      }
    }
    auto operator<=>(const SortKey&) const = default;
  };
  // Rows, listing entries and room for the plaintext made before the key
  // is known, while argon2id runs: a hundred thousand of each are tens of
  // megabytes of fresh pages, whose first touch took 8-35 ms after the key
  // on four cores (the plaintext's, 20-60 ms on fifteen busy ones).
  struct CopyRoom {
    Rows rows;
    std::unique_ptr<ListedRows> listing;
    // Each listed row's title key by its place in the list, which the
    // list order is checked by.
    std::vector<SortKey> keys;
    std::shared_ptr<Texts> texts;
    std::span<uint8_t> plain;  // among `texts`, its pages touched
  };
  // Room for a copy of `rows` rows; `plaintext` bytes of it for the
  // chunks' plaintext (a copy's size holds them).
  static CopyRoom roomFor(size_t rows, size_t plaintext = 0);
  // Opens the copy; with `listed`, also tells whether its rows stand for
  // those records (Copied::same), compared as each chunk is read.
  quorl::base::Result<Copied> openCopy(const Secret& key, std::span<const uint8_t> file, CopyRoom room = {},
                                       const Fetched* listed = nullptr) const;
  // The rows not deleted in list order, as their places in `rows`.
  static std::vector<uint32_t> listOrderOf(std::span<const Head* const> rows);
  // A listing that holds the texts its rows view, until its last holder
  // drops it.
  static SharedListing shareListing(ListedRows* made, std::shared_ptr<const Texts> texts);
  // Makes the table's listing unless it has one (mu_ held). A table is
  // listed as it is installed or changed, on the task that changes it,
  // before its generation is seen: a window then takes the listing as it
  // stands instead of making a hundred thousand rows in one of its frames.
  void listTable(Table& t) const;
  // What the listing shows of a row.
  static Listed listedOf(const Head& h);
  // The table of the listing `f` (its content not read), the rows of the
  // copy taken where they stand for the current versions and the other
  // records read and opened; an error when the copy does not open.
  quorl::base::Result<Built> fromCopy(const Secret& key, Fetched& f, std::span<const uint8_t> file, CopyRoom room = {});
  // Reads the listed versions in order until one opens under `key`: how
  // many opened (at most one) and how many were held here and did not.
  struct Checked {
    int opened = 0, refused = 0;
  };
  Checked checkKey(const Secret& key, const Fetched& f);
  // A copy on disk that holds, row for row, every record current at a
  // change mark: the table the last lock dropped, when every row of it was
  // copied and it stood for the backend at that mark. An unlock at the
  // same mark opens it without listing the records (under mu_).
  struct Stood {
    std::string mark;
    size_t rows = 0;
    std::string copyID;  // that copy's own id: an older copy put back is not it
  };
  // A copy's id as its file holds it; empty for a file that holds none.
  static std::string copyIDOf(std::span<const uint8_t> file);
  class Keeper;
  // Hands a table dropped by a lock to the thread that writes the copy,
  // when the table holds rows the copy on disk may lack.
  void keep(std::unique_ptr<Table> t, Secret key, std::optional<Stood> stands);
  // Hands that thread something to free.
  void dropLater(std::shared_ptr<void> held);
  // Asks that thread to copy the table standing, when it holds rows the
  // copy on disk may lack.
  void copySoon();
  // The rows the copy holds of the table of generation `gen`, beside the
  // texts they view; none once the table is no longer that one.
  struct Snapshot {
    std::vector<Head> rows;
    std::shared_ptr<const Texts> texts;
  };
  std::optional<Snapshot> snapshot(uint64_t gen) const;
  // Records that the copy on disk, `copy`, holds the table of generation
  // `gen`.
  void copied(uint64_t gen, std::span<const uint8_t> copy);
  std::optional<Stood> stood_;  // under mu_
  // What a read ahead read while locked, at the change mark `mark`.
  struct Ahead {
    std::string mark;
    LocalBytes copy;
    Fetched listed;
    CopyRoom room;
    // Only the copy was read, the one whose id the last lock's Stood
    // names: nothing was listed.
    bool copyAlone = false;
    // No copy could be read (none written on this device yet, or it is
    // gone): `listed` holds every record's sealed content instead, as the
    // unlock would read it beside argon2id, and `copy` is empty.
    std::optional<quorl::base::Error> noCopy;
  };
  std::unique_ptr<Ahead> ahead_;    // under mu_
  std::atomic<bool> aheadAsked_ = false;  // since the last lock
  // The keeper's side of ReadAhead.
  void readAhead();
  // The Stood for `t` when every row of it is one the copy holds (mu_ held).
  std::optional<Stood> standsFor(const Table& t) const;
  // Records that the copy the keeper just wrote, `copy`, holds `s`.
  void copyStands(Stood s, std::span<const uint8_t> copy);
  // The table whose rows are all a copy's, in its list order.
  static Built wholeCopy(Copied&& c);
  class Workers;
  mutable std::unique_ptr<Workers> workers_;
  mutable std::mutex workersMu_;  // one build at a time on the workers
  // False, changing nothing, when `over` is no longer the generation.
  bool install(Built&& b, const Secret* key, std::optional<uint64_t> over = std::nullopt);

  std::shared_ptr<Backend> b_;
  std::mutex keeperMu_;
  std::unique_ptr<Keeper> keeper_;  // after b_, which it writes through
  std::string device_;
  mutable std::mutex mu_;
  Secret key_;
  std::unique_ptr<Table> entries_;
  // Written under mu_; read without it, so that a window asking at every
  // frame whether the table changed never waits for a refresh or a lock.
  std::atomic<int> skipped_ = 0;
  std::atomic<uint64_t> gen_ = 0;
  // Whether key_ is held, and the table's listing (none until one is
  // made): the same reason.
  std::atomic<bool> unlocked_ = false;
  mutable std::atomic<SharedListing> listed_;
  // Locks so far: a refresh under way stops once it moves.
  std::atomic<uint64_t> locks_ = 0;
  // key_ and unlocked_ together (mu_ held).
  void setKey(Secret key);
  // The generation whose table the copy on disk holds whole; a lock of
  // that table writes nothing.
  uint64_t copiedGen_ = 0;
  UnlockTimes unlockTimes_;  // under mu_
  // An unlock holds the key and is building the table it installs; a
  // refresh meanwhile leaves the building to it.
  bool unlocking_ = false;
  // The backend's change mark that the table's refresh began at.
  std::optional<std::string> builtAt_;
  // Records `mark` as the one the table just installed was built at.
  void builtAt(std::optional<std::string> mark);
};

// A locked vault over the backend.
std::shared_ptr<Vault> New(std::shared_ptr<Backend> backend, std::string device);

}  // namespace brindlock::vault
