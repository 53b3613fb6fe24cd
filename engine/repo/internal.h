// Helpers shared by the store's own source files; not part of its surface.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/base/base.h"
#include "engine/json/json.h"
#include "engine/repo/repo.h"

namespace quorl::repo::detail {

// Op body fields as every apply path reads them: absent or mistyped text as
// empty, numbers as 0 (a JSON number cut toward zero).
std::string text(const json::Value& bd, const char* key);
int64_t number(const json::Value& bd, const char* key);
// A meta value: text unchanged, other JSON as compact canonical JSON, absent
// or null as no value.
base::Result<std::optional<std::string>> metaValue(const json::Value& bd);

// File rows of a query whose columns are hash, name, length, piece length,
// mime and time stamp, in that order.
base::Result<std::vector<FileRec>> readFiles(Dbq& q, const std::string& sql, std::span<const Arg> args);

bool exists(const std::string& path);
std::string dirOf(const std::string& path);
base::Status mkdirAll(const std::string& path, mode_t mode);
// Makes a rename in `dir` survive a crash (best effort).
void syncDir(const std::string& dir);

}  // namespace quorl::repo::detail
