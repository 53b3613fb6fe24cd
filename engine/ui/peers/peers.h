// The peer routes (peers/): peers and the network (peers.cpp), push and
// fetch jobs (transfers.cpp), invites and joins (invites.cpp), libraries,
// the public directory and second-node joins (libraries.cpp), the guard's
// panel (access.cpp) and the SQL server probe (sqlserve.cpp), with the
// ports they look at.
//
// Internal to engine/ui; pulls in nlohmann-json through internal.h.
#pragma once

#include <span>

#include "engine/ui/internal.h"

namespace quorl::ui {

// ---- push and fetch jobs (transfers.cpp), invites and joins (invites.cpp)
void pushRoute(Call& c), fetchRoute(Call& c), transfersRoute(Call& c), inviteRoute(Call& c),
    inviteAcceptRoute(Call& c), joinRoute(Call& c);
// A byte count for people: "%d B" below 1 KiB (negative counts too), whole
// "%.0f KB" below 1 MiB, then "%.1f MB" and from 1 GiB "%.1f GB".
std::string HumanBytes(int64_t n);

// ---- peer and network routes (peers.cpp)
void peersRoute(Call& c), updatePeerRoute(Call& c), updateSelfRoute(Call& c), reverseRoute(Call& c),
    reachabilityRoute(Call& c), unreachableRoute(Call& c), syncRoute(Call& c);

// ---- libraries, the public directory and second-node joins
// (libraries.cpp), the guard's panel (access.cpp), the SQL server probe
// (sqlserve.cpp): prefix and path hand-offs that decline what they do not
// serve.
bool handleLibraries(Call& c), handleAccess(Call& c), handleSQLServe(Call& c);
// The summary of a gzipped catalogue image from a peer (at most 256 MiB
// decompressed): the gzip, size or decoding error otherwise.
base::Result<json::Ordered> SummarizeCatalog(std::span<const uint8_t> gz);
// A free wire port whose next port is free too, and a free console port,
// from the join's ranges: "no free ports in the 479x0 / 75xx ranges".
base::Result<std::pair<int64_t, int64_t>> FreePorts(Server& s);
// The registry's record of another library (the document of
// "_quorl_libraries" that the panel lists and joins from) built from an
// invite link, or a library name and a host:port address, with a note:
// the checks every write of that collection passes, through the panel or
// the generic document routes. Errors: "that is not an invite link: %v",
// "a library name and an address (host:port), or an invite link", "address
// must be host:port", "the library name is not usable as a directory name",
// "the note is longer than %d bytes".
base::Result<json::Value> LibraryRecord(Server& s, const json::Value& body);

// The ports the join and the SQL server probe look at.
struct PeersState {
  // Where a second node's join looks for ports (wire ports from the first in
  // steps of 10, eight of them; console ports, a hundred), and the ports of
  // the SQL server probe; tests move them out of each other's way.
  int64_t joinWireFirst = 47910;
  int64_t joinConsoleFirst = 7500;
  int64_t sqlPgPort = 5433;
  int64_t sqlFlightPort = 47820;
};

}  // namespace quorl::ui
