// Test helpers of the executor: a node on 127.0.0.1 whose sync server runs
// partials and bids for its peers, for the tests of this component and of
// the scheduler that asks such peers.
#pragma once

#include <filesystem>
#include <memory>

#include "engine/partial/partial.h"
#include "engine/sync/sync_test_util.h"

namespace quorl::partial::testing {

// A node that runs partials for its peers.
struct Executor {
  sync::testing::Node n{"exec", false, [this](sync::Server& srv) {
           ServePartial(srv, store());
           ServeEstimate(srv, store());
         }};
  std::shared_ptr<repo::Repo> store() { return n.st.R; }
  int Port() const { return n.Port(); }
  // The files under the store's spill folder.
  size_t spilled() {
    size_t k = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(n.st.R->Root + "/tmp", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
      ++k;
    return k;
  }
};

}  // namespace quorl::partial::testing
