// Small reads of a store's catalogue asked many times a second by a few
// long-lived threads (the console's I/O threads answer the status card with
// one). Each thread reads on a connection of its own, opened at its first
// read and kept: it neither waits for one of the pool's connections nor
// keeps one from a writer, and its statements stay prepared. Each read is a
// transaction of its own, so it sees every commit made before it began, by
// this process or another. Implemented in threadread.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "engine/base/base.h"

namespace quorl::repo {

class Repo;

// One row of integers from `sql` (a statement without parameters) over
// `r`'s catalogue into `out`, column by column; NULL reads as 0, and
// columns past the row's end are left as they are. ErrNoRows when the
// query yields no row. The calling thread's connection closes when the
// thread ends or when `r` closes; a thread keeps connections to at most a
// few stores at once.
base::Status ReadIntsOnThread(Repo& r, std::string_view sql, std::span<int64_t> out);

// ReadIntsOnThread for figures asked for far more often than they change
// (the status card's): this thread's last answer to `sql` over `r` is given
// again while this process has committed nothing to any catalogue since it
// was read and it is younger than `others`, which bounds how long a commit
// of another process can go unseen.
base::Status ReadIntsOnThreadKept(Repo& r, std::string_view sql, std::span<int64_t> out, base::Duration others);

// The status card's two figures: the op log's highest row number and how
// many peers are known.
struct StatusMarks {
  int64_t OpsHigh = 0;
  int64_t KnownPeers = 0;
};
// Those figures, kept as ReadIntsOnThreadKept keeps its answers; `out` is
// left as it was on an error.
base::Status ReadStatusMarksKept(Repo& r, StatusMarks& out, base::Duration others);

}  // namespace quorl::repo
