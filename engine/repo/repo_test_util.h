// Test helpers shared by the store's test programs: scratch directories,
// ops signed by made-up authors and a dump of the derived catalogue.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "engine/keys/keys.h"
#include "engine/base/tempdir_test_util.h"
#include "engine/repo/repo.h"
#include "engine/repo/sql.h"

namespace quorl::repo::testing {

namespace b = quorl::base;

// A fresh directory under the system's temporary folder, removed when the
// test program ends.
using base::testing::TempDir;

// A node that signs ops without a store.
struct Author {
  b::Bytes seed;
  std::string pub, id;
  explicit Author(uint8_t fill) : seed(32, fill) {
    auto kp = keys::KeypairFromSeed(seed).value();
    pub = b::HexEncode(kp.pub);
    id = keys::Fingerprint(kp.pub);
  }
  ops::Op Make(int64_t seq, int64_t ts, std::string type, std::string body) const {
    ops::Op op{id, seq, ts, std::move(type), std::move(body), "", pub};
    op.Sig = b::HexEncode(keys::SignOp(seed, keys::OpPayload(op.NodeID, op.Seq, op.TS, op.Type, op.Body)).value());
    return op;
  }
};

// Every row of the derived tables, in key order, as text. Holder rows show
// who holds what, without the time the holding was learned: that time is
// this node's own record (the first add seen, or a peer's blob list).
// Without `holders`, no holder rows: those differ between nodes by design (a
// node does not record itself as the holder of its own blobs).
inline std::string Dump(Dbq& q, bool holders = true) {
  const char* queries[] = {
      "SELECT hash, name, length, piece_length, mime, deleted, ts, origin FROM files ORDER BY hash",
      "SELECT hash, key, value, deleted, ts, origin FROM meta ORDER BY hash, key",
      "SELECT hash, tag, deleted, ts, origin FROM tags ORDER BY hash, tag",
      "SELECT from_hash, to_hash, type, deleted, ts, origin FROM relations ORDER BY 1, 2, 3",
      "SELECT hash, hex(layer) FROM piece_layers ORDER BY hash",
      "SELECT node_id, hash FROM peer_blobs ORDER BY node_id, hash",
  };
  std::string out;
  for (const char* sql : queries) {
    if (!holders && std::string_view(sql).find("FROM peer_blobs") != std::string_view::npos) continue;
    out += sql;
    out += '\n';
    auto st = q.Each(sql, {}, [&](const Row& r) -> b::Status {
      for (size_t i = 0; i < r.size(); ++i) {
        out += i ? " | " : "  ";
        out += r.IsNull(i) ? "NULL" : r.Text(i);
      }
      out += '\n';
      return {};
    });
    EXPECT_TRUE(st);
  }
  return out;
}

// The same of a store's catalogue.
inline std::string Dump(Repo& r, bool holders = true) { return Dump(*r.DB, holders); }

}  // namespace quorl::repo::testing
