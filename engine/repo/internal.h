// Helpers shared by the store's own source files; not part of its surface.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "engine/base/base.h"
#include "engine/json/json.h"

namespace quorl::repo::detail {

// Op body fields as every apply path reads them: absent or mistyped text as
// empty, numbers as 0 (a JSON number cut toward zero).
std::string text(const json::Value& bd, const char* key);
int64_t number(const json::Value& bd, const char* key);
// A meta value: text unchanged, other JSON as compact canonical JSON, absent
// or null as no value.
base::Result<std::optional<std::string>> metaValue(const json::Value& bd);

bool exists(const std::string& path);
std::string dirOf(const std::string& path);
base::Status mkdirAll(const std::string& path, mode_t mode);
// Makes a rename in `dir` survive a crash (best effort).
void syncDir(const std::string& dir);

}  // namespace quorl::repo::detail
