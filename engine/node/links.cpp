// The invite package as the node uses it.
#include "engine/invite/invite.h"
#include "engine/node/internal.h"

namespace quorl::node::internal {

namespace b = quorl::base;

// Only parses, so openStore can refuse a bad link before it binds a port, and can name the library
// if the join then fails.
b::Result<std::string> LinkLibrary(std::string_view link) {
  auto inv = invite::Parse(link);
  if (!inv) return b::Fail(inv.error());
  return inv->Library;
}

b::Status JoinLibrary(const std::string& dir, const std::string& nodeName, const b::Log& log, std::string_view link,
                      int64_t wirePort) {
  auto inv = invite::Parse(link);
  if (!inv) return b::Fail(inv.error());
  // The join's result is dropped: openStore opens the store in `dir` itself once this returns Ok.
  auto [res, err] = invite::Join(dir, nodeName, log, *inv, wirePort);
  if (err) return b::Fail(err);
  return b::Ok();
}

b::Result<std::string> MakeLink(const std::string& dir, std::string_view host, const std::string& library,
                                const std::string& nodeID, int64_t syncPort) {
  invite::Reach reach;
  // Node::Invite passes 0 when its sync server is off, giving Running false and Port 0; 7000 gives
  // true and 7000.
  reach.Running = syncPort > 0;
  reach.Port = static_cast<int>(syncPort);
  auto made = invite::Link(dir, host, library, nodeID, reach);
  if (!made) return b::Fail(made.error());
  return made->Link;
}

}  // namespace quorl::node::internal
