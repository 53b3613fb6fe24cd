// A SQLite file layer over the platform's own that gathers a connection's
// writes to its write-ahead log into large writes. Only the store's SQL
// layer (sql.cpp) and its tests use it. Implemented in logvfs.cpp.
#pragma once

#include <sqlite3.h>

#include <cstdint>

namespace quorl::repo {

// The name to open connections with (sqlite3_open_v2's zVfs), registering
// the layer on first use; null when it could not be registered, in which
// case connections open on SQLite's default. Safe from several threads.
const char* LogGatheringVfs();

// Has the log of `db` (a connection opened on the layer) written ahead in
// zeros, `step` bytes at a time, once its frames reach past the file's end
// (0: not written ahead, the default). Called from the connection's own
// thread before it writes.
void SetLogAhead(sqlite3* db, int64_t step);

}  // namespace quorl::repo
