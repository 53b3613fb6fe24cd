// The invite package as the application node uses it.
#include "engine/invite/invite.h"
#include "internal/node/internal.h"

namespace brindlock::node {

namespace b = quorl::base;

namespace {

// The link's query: between its "?" and its "#" (the node id, which holds
// neither).
std::string_view linkQuery(std::string_view link) {
  // The "#" part is cut off first, so a "?" inside it is not taken for the start of the query.
  const size_t hash = link.rfind('#');
  if (hash != std::string_view::npos) link = link.substr(0, hash);
  const size_t q = link.find('?');
  return q == std::string_view::npos ? std::string_view{} : link.substr(q + 1);
}

}  // namespace

// The engine's parser gives the main fields; the query is then read again here for the removal
// key. A link without one still parses, with RemovalKey left empty, which join() checks for.
b::Result<Link> parseLink(std::string_view text) {
  auto inv = quorl::invite::Parse(text);
  if (!inv) return b::Fail(inv.error());
  Link out{inv->Host, inv->Port, inv->Library, inv->NodeID, inv->Secret, {}};
  auto q = parseQuery(linkQuery(text));
  if (!q) return b::Fail(q.error());
  for (const auto& [k, v] : *q) {
    if (k != kLinkRemovalKey) continue;
    auto key = b::HexDecode(v);
    // A malformed key fails the whole link instead of counting as absent.
    if (!key || key->size() != vault::kRemovalKeySize)
      return b::Failf("the link's %s is not %d bytes in hexadecimal", kLinkRemovalKey,
                      int64_t(vault::kRemovalKeySize));
    out.RemovalKey = std::move(*key);
    break;
  }
  return out;
}

std::string withRemovalKey(std::string link, std::span<const uint8_t> key) {
  if (key.empty()) return link;
  // The key must go in ahead of the "#": "x?a=1#n" gains "&" and the pair before "#n", "x#n" gains
  // "?" and the pair.
  size_t at = link.rfind('#');
  if (at == std::string::npos) at = link.size();
  const bool query = link.substr(0, at).find('?') != std::string::npos;
  link.insert(at, std::string(query ? "&" : "?") + std::string(kLinkRemovalKey) + "=" + b::HexEncode(key));
  return link;
}

void wireInvites(Node::State& s) {
  // Holds copies of the directory and the log, so both must be set in the state before this runs.
  s.guard->useInvite = [dir = s.dir, log = s.log](const std::string& secret) {
    auto st = quorl::invite::Redeem(dir, secret);
    // An unknown, expired or used invitation is refused without a log line; other errors are
    // logged and refuse too.
    if (!st && !b::Is(st.error(), quorl::invite::ErrInviteUnknown) &&
        !b::Is(st.error(), quorl::invite::ErrInviteExpired) && !b::Is(st.error(), quorl::invite::ErrInviteUsed))
      log(b::Sprintf("checking an invitation: %v", st.error()));
    return static_cast<bool>(st);
  };
}

}  // namespace brindlock::node
