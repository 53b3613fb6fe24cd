// The log-gathering file layer. A commit of a large transaction writes
// thousands of log frames, and SQLite writes each as two calls (a 24-byte
// header, then the page); on a virtual machine the calls cost more than
// copying the pages. Here a connection's log handle gathers contiguous
// writes in one buffer and hands them to the file in one call.
//
// Other connections read the log through handles of their own, and trust
// every frame up to the end the shared index publishes; the disk holds
// only what reached the file before a sync. So the buffer goes to the file
// when it is full, as soon as a commit frame is in it (before SQLite syncs
// or publishes the commit, and so that a failed write fails the commit),
// and before any other call on the log or any shared-memory call on its
// database: nothing but this connection's own next writes ever waits in
// it. A process that dies with frames in the buffer loses frames no commit
// covered, as it would have lost them had it died before writing them.
//
// A log can also be written ahead (SetLogAhead): once a small commit's
// frames reach past the file's end, zeros follow them to the next multiple
// of the step. The commits after it write over blocks the file already holds, so
// their sync flushes the data alone, not the file's new size and blocks as
// well (on ext4 a journal commit, about as long again as the data's own
// flush). SQLite reads a log's frames only as far as the first that does
// not carry the log's current salts, so zeros past the end read as no
// frame at all, as an older log's frames do after the log starts over; the
// zeros are written only past the file's end, under the log's write lock
// (frames are written only there), never over a frame.
//
// Every other file, and every call the layer does not need, is SQLite's
// platform layer unchanged.
#include "engine/repo/logvfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace quorl::repo {

namespace {

// The platform layer writes at most 128 KiB in one call: a commit of
// thousands of frames still goes out in a hundredth of the calls.
constexpr size_t kGather = size_t(124) << 10;
// How much a large commit writes between hints to start the disk on it.
constexpr sqlite3_int64 kHintStep = sqlite3_int64(1) << 20;
// A log frame's header; its bytes 4..7 are nonzero on a commit frame only.
constexpr int kFrameHeader = 24;

sqlite3_vfs* base = nullptr;  // the platform layer
sqlite3_vfs layer;

struct File {
  sqlite3_file self;   // methods: dbMethods or logMethods
  sqlite3_file* real;  // the platform's file, stored behind this one
  // A database and its connection's log point at each other while both
  // are open; only that connection's thread uses either.
  File* peer;
  // The log's gathered writes: len bytes meant for offset at.
  char* buf;
  size_t len;
  sqlite3_int64 at;
  bool commitNext;  // the last write was a commit frame's header
  int hint;         // the log opened again to start writeback, or -1
  sqlite3_int64 hinted;  // where the run of full writes not yet hinted begins, or -1
  sqlite3_int64 ahead;   // a database's: its log's write-ahead step (0: none)
};

constexpr size_t kRealAt = (sizeof(File) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
const sqlite3_io_methods* realOf(File* f) { return f->real->pMethods; }

// Databases open through the layer by the name SQLite gave them, so that a
// log (whose name leads back to that very text) finds its database.
std::mutex openMu;
std::unordered_map<const char*, File*>& openDbs() {
  static auto* m = new std::unordered_map<const char*, File*>;
  return *m;
}

// Zeros written past a log's frames, from `end` (where its frames now end,
// past where the file ended before them) to the step's next multiple. A
// failure leaves the log as it would have been without them (a full disk
// fails the frames' own write first), so it is not reported.
void writeAhead(File* f, sqlite3_int64 end) {
  constexpr sqlite3_int64 kChunk = sqlite3_int64(256) << 10;
  static const char* zeros = static_cast<const char*>(std::calloc(1, kChunk));
  if (!zeros) return;
  const sqlite3_int64 step = f->peer->ahead;
  for (sqlite3_int64 at = end, to = (end / step + 1) * step; at < to;) {
    const sqlite3_int64 n = std::min(kChunk, to - at);
    if (realOf(f)->xWrite(f->real, zeros, static_cast<int>(n), at) != SQLITE_OK) return;
    at += n;
  }
}

// Writes the gathered bytes; on failure keeps them for the next try, so an
// error is never lost to a call that cannot report it (but see logWrite
// for a commit's). `full`: the buffer
// had no room for the next write.
int flush(File* f, bool full = false) {
  if (f->len == 0) return SQLITE_OK;
  const sqlite3_int64 end = f->at + static_cast<sqlite3_int64>(f->len);
  // The file's own size, not one remembered: another connection's handle
  // on the log may have grown or cut it since. The zeros go after the
  // frames, so that a full disk fails the frames' write; only after a
  // small commit (one that never filled the buffer): a large one's sync
  // costs its data, and zeros behind it would only add to that.
  sqlite3_int64 size = -1;
  if (!full && f->hinted < 0 && f->peer && f->peer->ahead > 0 && realOf(f)->xFileSize(f->real, &size) != SQLITE_OK)
    size = -1;
  const int rc = realOf(f)->xWrite(f->real, f->buf, static_cast<int>(f->len), f->at);
  if (rc != SQLITE_OK) return rc;
  if (size >= 0 && end > size) writeAhead(f, end);
  if (!full) {
    f->len = 0;
    f->hinted = -1;
    return SQLITE_OK;
  }
  // A full buffer is the middle of a large commit: the disk starts on what
  // it wrote while SQLite writes the rest, and the commit's sync finds less
  // to do. A commit's last frames go out with its sync anyway.
  if (f->hinted < 0) f->hinted = f->at;
  f->len = 0;
  if (f->hint >= 0 && end - f->hinted >= kHintStep) {
    ::sync_file_range(f->hint, f->hinted, end - f->hinted, SYNC_FILE_RANGE_WRITE);
    f->hinted = end;
  }
  return SQLITE_OK;
}

int flushPeer(File* db) { return db->peer ? flush(db->peer) : SQLITE_OK; }

// ---------------------------------------------------------------- the log

int logClose(sqlite3_file* p) {
  File* f = of(p);
  int rc = flush(f);
  if (f->peer) f->peer->peer = nullptr;
  if (f->hint >= 0) ::close(f->hint);
  std::free(f->buf);
  const int closed = realOf(f)->xClose(f->real);
  return rc != SQLITE_OK ? rc : closed;
}

int logRead(sqlite3_file* p, void* out, int amt, sqlite3_int64 off) {
  File* f = of(p);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return realOf(f)->xRead(f->real, out, amt, off);
}

int logWrite(sqlite3_file* p, const void* data, int amt, sqlite3_int64 off) {
  File* f = of(p);
  const size_t n = static_cast<size_t>(amt);
  const bool commitFrame = f->commitNext;
  f->commitNext = false;
  if (!f->buf || n > kGather) {
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return realOf(f)->xWrite(f->real, data, amt, off);
  }
  if (f->len > 0 && off >= f->at && off + amt <= f->at + static_cast<sqlite3_int64>(f->len)) {
    // A frame of the open transaction written again.
    std::memcpy(f->buf + (off - f->at), data, n);
  } else {
    if (f->len > 0 && off != f->at + static_cast<sqlite3_int64>(f->len)) {
      if (int rc = flush(f); rc != SQLITE_OK) return rc;
    } else if (f->len + n > kGather) {
      if (int rc = flush(f, true); rc != SQLITE_OK) return rc;
    }
    if (f->len == 0) f->at = off;
    std::memcpy(f->buf + f->len, data, n);
    f->len += n;
  }
  if (amt == kFrameHeader) {
    const auto* h = static_cast<const unsigned char*>(data);
    f->commitNext = (h[4] | h[5] | h[6] | h[7]) != 0;
  }
  if (!commitFrame) return SQLITE_OK;
  const int rc = flush(f);
  // The commit fails and SQLite rolls it back: its frames, commit frame
  // and all, must never reach the file later, where a recovery would find
  // a whole commit the caller was told had failed.
  if (rc != SQLITE_OK) f->len = 0;
  return rc;
}

int logTruncate(sqlite3_file* p, sqlite3_int64 size) {
  File* f = of(p);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return realOf(f)->xTruncate(f->real, size);
}

int logSync(sqlite3_file* p, int flags) {
  File* f = of(p);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return realOf(f)->xSync(f->real, flags);
}

int logFileSize(sqlite3_file* p, sqlite3_int64* size) {
  File* f = of(p);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return realOf(f)->xFileSize(f->real, size);
}

int logLock(sqlite3_file* p, int level) {
  File* f = of(p);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return realOf(f)->xLock(f->real, level);
}

int logUnlock(sqlite3_file* p, int level) {
  File* f = of(p);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return realOf(f)->xUnlock(f->real, level);
}

int logFileControl(sqlite3_file* p, int op, void* arg) {
  File* f = of(p);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return realOf(f)->xFileControl(f->real, op, arg);
}

// ------------------------------------------------ both (the log flushes)

int checkReservedLock(sqlite3_file* p, int* out) { return realOf(of(p))->xCheckReservedLock(of(p)->real, out); }
int sectorSize(sqlite3_file* p) { return realOf(of(p))->xSectorSize(of(p)->real); }
int deviceCharacteristics(sqlite3_file* p) { return realOf(of(p))->xDeviceCharacteristics(of(p)->real); }
int fetch(sqlite3_file* p, sqlite3_int64 off, int amt, void** pp) {
  return realOf(of(p))->xFetch(of(p)->real, off, amt, pp);
}
int unfetch(sqlite3_file* p, sqlite3_int64 off, void* pg) { return realOf(of(p))->xUnfetch(of(p)->real, off, pg); }

// ---------------------------------------------------------- the database

int dbClose(sqlite3_file* p) {
  File* f = of(p);
  int rc = flushPeer(f);
  {
    std::lock_guard lk(openMu);
    for (auto it = openDbs().begin(); it != openDbs().end(); ++it)
      if (it->second == f) {
        openDbs().erase(it);
        break;
      }
  }
  if (f->peer) f->peer->peer = nullptr;
  const int closed = realOf(f)->xClose(f->real);
  return rc != SQLITE_OK ? rc : closed;
}

int dbRead(sqlite3_file* p, void* out, int amt, sqlite3_int64 off) { return realOf(of(p))->xRead(of(p)->real, out, amt, off); }
int dbWrite(sqlite3_file* p, const void* data, int amt, sqlite3_int64 off) {
  return realOf(of(p))->xWrite(of(p)->real, data, amt, off);
}
int dbTruncate(sqlite3_file* p, sqlite3_int64 size) { return realOf(of(p))->xTruncate(of(p)->real, size); }
int dbSync(sqlite3_file* p, int flags) {
  File* f = of(p);
  if (int rc = flushPeer(f); rc != SQLITE_OK) return rc;
  return realOf(f)->xSync(f->real, flags);
}
int dbFileSize(sqlite3_file* p, sqlite3_int64* size) { return realOf(of(p))->xFileSize(of(p)->real, size); }
int dbLock(sqlite3_file* p, int level) { return realOf(of(p))->xLock(of(p)->real, level); }
int dbUnlock(sqlite3_file* p, int level) { return realOf(of(p))->xUnlock(of(p)->real, level); }
int dbFileControl(sqlite3_file* p, int op, void* arg) {
  File* f = of(p);
  if (int rc = flushPeer(f); rc != SQLITE_OK) return rc;
  return realOf(f)->xFileControl(f->real, op, arg);
}

// The shared index is how other connections learn of frames: whatever
// this connection wrote reaches the file before it touches the index.
int shmMap(sqlite3_file* p, int page, int size, int extend, void volatile** pp) {
  File* f = of(p);
  if (int rc = flushPeer(f); rc != SQLITE_OK) return rc;
  return realOf(f)->xShmMap(f->real, page, size, extend, pp);
}
int shmLock(sqlite3_file* p, int offset, int n, int flags) {
  File* f = of(p);
  if (int rc = flushPeer(f); rc != SQLITE_OK) return rc;
  return realOf(f)->xShmLock(f->real, offset, n, flags);
}
void shmBarrier(sqlite3_file* p) {
  File* f = of(p);
  flushPeer(f);  // kept on failure: the next call that can fail reports it
  realOf(f)->xShmBarrier(f->real);
}
int shmUnmap(sqlite3_file* p, int deleteFlag) {
  File* f = of(p);
  if (int rc = flushPeer(f); rc != SQLITE_OK) return rc;
  return realOf(f)->xShmUnmap(f->real, deleteFlag);
}

const sqlite3_io_methods dbMethods = {3,        dbClose,         dbRead,     dbWrite,   dbTruncate,
                                      dbSync,   dbFileSize,      dbLock,     dbUnlock,  checkReservedLock,
                                      dbFileControl, sectorSize, deviceCharacteristics, shmMap,
                                      shmLock,  shmBarrier,      shmUnmap,   fetch,     unfetch};

// The log never uses shared memory or mapping; these pass through for
// completeness.
int logShmMap(sqlite3_file* p, int page, int size, int extend, void volatile** pp) {
  return realOf(of(p))->xShmMap(of(p)->real, page, size, extend, pp);
}
int logShmLock(sqlite3_file* p, int offset, int n, int flags) {
  return realOf(of(p))->xShmLock(of(p)->real, offset, n, flags);
}
void logShmBarrier(sqlite3_file* p) { realOf(of(p))->xShmBarrier(of(p)->real); }
int logShmUnmap(sqlite3_file* p, int deleteFlag) { return realOf(of(p))->xShmUnmap(of(p)->real, deleteFlag); }

const sqlite3_io_methods logMethods = {3,           logClose,     logRead,     logWrite,      logTruncate,
                                       logSync,     logFileSize,  logLock,     logUnlock,     checkReservedLock,
                                       logFileControl, sectorSize, deviceCharacteristics, logShmMap,
                                       logShmLock,  logShmBarrier, logShmUnmap, fetch,        unfetch};

int openFile(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* p, int flags, int* outFlags) {
  const bool db = (flags & SQLITE_OPEN_MAIN_DB) != 0, log = (flags & SQLITE_OPEN_WAL) != 0;
  // Journals and temporary files are the platform's own, in place.
  if ((!db && !log) || !name) return base->xOpen(base, name, p, flags, outFlags);
  File* f = of(p);
  f->self.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(p) + kRealAt);
  f->peer = nullptr;
  f->buf = nullptr;
  f->len = 0;
  f->at = 0;
  f->commitNext = false;
  f->hint = -1;
  f->hinted = -1;
  f->ahead = 0;
  const int rc = base->xOpen(base, name, f->real, flags, outFlags);
  // SQLite closes a file that failed to open only when it has methods.
  if (!f->real->pMethods) return rc;
  if (f->real->pMethods->iVersion < 3) {
    // Not a layer this one knows how to stand on: gather nothing.
    realOf(f)->xClose(f->real);
    return base->xOpen(base, name, p, flags, outFlags);
  }
  f->self.pMethods = db ? &dbMethods : &logMethods;
  if (rc != SQLITE_OK) return rc;
  std::lock_guard lk(openMu);
  if (db) {
    openDbs()[name] = f;
    return rc;
  }
  // A log whose database is not found is written through, unbuffered.
  auto it = openDbs().find(sqlite3_filename_database(name));
  if (it == openDbs().end() || it->second->peer) return rc;
  f->buf = static_cast<char*>(std::malloc(kGather));
  if (!f->buf) return rc;
  f->peer = it->second;
  it->second->peer = f;
  f->hint = ::open(name, O_RDONLY | O_CLOEXEC);
  return rc;
}

}  // namespace

void SetLogAhead(sqlite3* db, int64_t step) {
  sqlite3_file* p = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &p) != SQLITE_OK || !p) return;
  if (p->pMethods != &dbMethods) return;
  of(p)->ahead = step > 0 ? step : 0;
}

const char* LogGatheringVfs() {
  static const char* name = []() -> const char* {
    base = sqlite3_vfs_find(nullptr);
    if (!base) return nullptr;
    layer = *base;
    layer.zName = "quorl-log-gathering";
    layer.pNext = nullptr;
    layer.szOsFile = static_cast<int>(kRealAt) + base->szOsFile;
    layer.xOpen = openFile;
    if (sqlite3_vfs_register(&layer, 0) != SQLITE_OK) return nullptr;
    return layer.zName;
  }();
  return name;
}

}  // namespace quorl::repo
