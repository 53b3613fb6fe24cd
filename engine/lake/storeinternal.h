// Mechanism shared by the dataset-store files of the lake (stores.h):
// listing, per-file footer queries and raw store reads.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base.h"

namespace quorl::lake::storeinternal {

// The text without leading and trailing white space.
std::string_view trimSpace(std::string_view s);
// The text without its trailing slashes.
std::string_view dropTrailingSlashes(std::string_view s);
// The names in a folder but "." and "..", in byte order; none when it
// cannot be read.
std::vector<std::string> sortedNames(const std::string& dir);

// A root's Parquet files: for a path, the walk of the tree (lexical order,
// links not followed, "_quorl" skipped, names ending ".parquet" in any
// case), sorted by byte order; unreadable entries are skipped, so a missing
// root lists nothing. For a URI, DuckDB's glob of "<root>/**/*.parquet"
// ("listing a store URI needs DuckDB"; "listing %s: %w").
base::Result<std::vector<std::string>> listParquet(const std::string& program, const std::string& root);
base::Result<std::vector<std::string>> globParquet(const std::string& program, const std::string& root);

// Per-file footer figures, 400 files per DuckDB run after the root's
// preamble; a failed batch adds nothing.
std::map<std::string, int64_t> sizesFromFooters(const std::string& program, const std::string& root,
                                                const std::vector<std::string>& paths);
std::map<std::string, int64_t> rowsPerFile(const std::string& program, const std::string& root,
                                           const std::vector<std::string>& paths);
std::map<std::string, std::string> partitionsFromKV(const std::string& program, const std::string& root,
                                                    const std::vector<std::string>& paths);

// The bytes of a manifest path; a URI read through DuckDB.
base::Result<std::string> readStoreBytes(const std::string& path);
// Whether two reads of a file's state (device, inode, size, modification
// and change times) are the same, so that what was read of it then still
// holds; and whether a file's last change is a second old, after which a
// change in place cannot keep every stamp (the kernel stamps files from a
// clock that moves in ticks): only a settled file's reading is kept.
bool sameFileState(const struct ::stat& a, const struct ::stat& b);
bool settledFile(const struct ::stat& st);
// Writes the stamp file of a root's dataset.
base::Status writeStoreStamp(const std::string& root, const std::string& name, const std::string& stamp);

}  // namespace quorl::lake::storeinternal
