// What the executor's own files share: the lock of each store root's rate
// files, the lock of the in-flight counter and the slot queue's state.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/base.h"

namespace quorl::partial::internal {

// One mutex per store root, held for each read-modify-write of that root's
// rates.json or selfrate.json. Lives as long as the process.
std::mutex& rootLock(const std::string& root);
// Guards the in-flight counter and orders self-rate updates.
std::mutex& selfMu();

// Tasks waiting in acquirePartialSlot now, and slots held (tests).
int64_t slotWaiters();
int64_t slotsHeld();

// A fetch source "host[:port]" as host and port: no port 47801, a port
// that is not an integer from 1 to 65535 47800.
std::pair<std::string, int> splitSource(std::string_view source);

// The SQL with surrounding white space and trailing ";" removed.
std::string trimSQL(std::string_view sql);

// The failure of the one run that types a partial, prints `mark`, then
// copies it: the typing's ("typing the partial: %w") when the output it
// carries lacks the mark; otherwise the copy's, unchanged. A time-out or the
// memory guard's kill carries no output and stays the copy's.
base::Error typingOrCopyFailure(const base::Error& err, std::string_view mark);

}  // namespace quorl::partial::internal

namespace quorl::partial {

// What the Parquet footers of some files state in all, read in this process
// (footer.cpp).
struct FooterTotals {
  int64_t Rows = 0;
  int64_t RowGroups = 0;             // -1: a footer names none
  std::vector<std::string> Schemas;  // each file's schema, a digest of its encoding
};
// None when a file is not plain Parquet (missing, cut short, encrypted
// footer, malformed metadata).
std::optional<FooterTotals> footerTotals(const std::vector<std::string>& paths);

}  // namespace quorl::partial
