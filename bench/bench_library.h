// A library of listed files for the console's benchmarks: catalogue
// entries only, their bytes held nowhere.
#pragma once

#include <cstdio>

#include <nlohmann/json.hpp>

#include "engine/base/base.h"
#include "engine/repo/repo.h"

namespace bench {

// `n` files "dirNN/report-NNNN.pdf" in one op; false (said on standard
// error) when the op failed.
inline bool AddListedFiles(quorl::repo::Repo& r, int n) {
  namespace b = quorl::base;
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < n; ++i)
    list.push_back({{"type", "file_add"},
                    {"body",
                     {{"hash", b::Sha256Hex(b::Sprintf("file %d", i))},
                      {"name", b::Sprintf("dir%02d/report-%04d.pdf", i % 20, i)},
                      {"length", 1000 + i},
                      {"mime", "application/pdf"},
                      {"piece_length", 1 << 18}}}});
  auto op = r.AppendOp("txn", nlohmann::json{{"ops", std::move(list)}});
  if (!op) std::fprintf(stderr, "add: %s\n", op.error().Message().c_str());
  return bool(op);
}

}  // namespace bench
