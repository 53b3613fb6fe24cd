// Whether the separate SQL server program runs beside this node: a TCP
// connection is tried on 127.0.0.1 at its PostgreSQL-wire port, then at its
// Flight SQL port, each within 300 ms and closed at once without a byte sent.
// Only the loopback address is tried.
#include "engine/stream/stream.h"
#include "engine/ui/peers/peers.h"

namespace quorl::ui {

namespace {

constexpr auto kProbeTimeout = std::chrono::milliseconds(300);

bool listening(int64_t port) {
  auto conn = stream::DialTCP("127.0.0.1", static_cast<int>(port), kProbeTimeout);
  if (!conn) return false;
  (void)(*conn)->Close();
  return true;
}

}  // namespace

bool handleSQLServe(Call& c) {
  if (!c.GET()) return false;
  const PeersState& st = *c.Srv.State().peers;
  const bool pg = listening(st.sqlPgPort);
  const bool flight = listening(st.sqlFlightPort);
  c.JSON(200, json::Value{{"flight", flight}, {"flightPort", st.sqlFlightPort}, {"pg", pg}, {"pgPort", st.sqlPgPort}});
  return true;
}

}  // namespace quorl::ui
