// Declarations of the policy and counter calls until their branches merge.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>
#include "engine/base/base.h"
#include "engine/repo/repo.h"
namespace quorl::docstore {
// docstore.h declares these functions too; changing a parameter type in only one place would
// declare a separate overload.
base::Status assertWritable(repo::Repo& r, std::string_view coll);
std::vector<std::string> policyStrings(repo::Repo& r, std::string_view coll, std::string_view key);
std::string policyString(repo::Repo& r, std::string_view coll, std::string_view key);
base::Status enforceUnique(repo::Repo& r, std::string_view coll, const std::vector<nlohmann::json>& docs,
                           const std::vector<std::string>& fields);
// docstore.h defines this struct as well, so a source file can include only one of the two
// headers, and both definitions must stay identical.
struct CounterSQL { std::string Ctes; std::string Patch; };
CounterSQL counterSql(std::string_view view, const std::vector<std::string>& counterFields);
}  // namespace quorl::docstore
