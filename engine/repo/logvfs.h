// A SQLite file layer over the platform's own that gathers a connection's
// writes to its write-ahead log into large writes. Only the store's SQL
// layer (sql.cpp) and its tests use it. Implemented in logvfs.cpp.
#pragma once

namespace quorl::repo {

// The name to open connections with (sqlite3_open_v2's zVfs), registering
// the layer on first use; null when it could not be registered, in which
// case connections open on SQLite's default. Safe from several threads.
const char* LogGatheringVfs();

}  // namespace quorl::repo
