// The data routes (data/): documents (docs.cpp), memory notes
// (memory.cpp), saved filters and the import panel (filters.cpp), tables
// (tables.cpp), the query box (sql.cpp) and record batches (ingest.cpp),
// with the helpers they share and the state the query box keeps.
//
// Internal to engine/ui; pulls in nlohmann-json through internal.h.
#pragma once

#include "engine/ui/internal.h"

namespace quorl::ui {

// ---- documents (docs.cpp), memory notes (memory.cpp), saved filters and
// the import panel (filters.cpp)
void docFindRoute(Call& c), docCountRoute(Call& c), docSampleRoute(Call& c), docPutRoute(Call& c),
    docUpdateRoute(Call& c), docDeleteRoute(Call& c), docAggregateRoute(Call& c), docCompactRoute(Call& c),
    docCreateIndexesRoute(Call& c), docListIndexesRoute(Call& c), docDropIndexRoute(Call& c), rememberRoute(Call& c),
    recallRoute(Call& c), linksRoute(Call& c), filtersListRoute(Call& c), filterSaveRoute(Call& c),
    filterDeleteRoute(Call& c), migrateStartRoute(Call& c), migrateListRoute(Call& c), migrateStatusRoute(Call& c);

// The text of a list from another node; anything but a list reads as [].
json::Value ListText(const std::string& text);
// A filter as the text another node is handed: {} when not an object.
std::string FilterText(const json::Value& filter);
// The store refused to read a collection of which this node lacks members.
bool NeedsMembers(const base::Error& err);
// The body of a document or memory route: one JSON object of at most
// `limit` bytes ({} when empty). Over the cap, declared or not: Fault 413;
// not JSON, not UTF-8 or not an object: Fault 400; never read as {}.
json::Value DocBody(Call& c, int64_t limit = JSONLimit);
// A store failure on those routes: 409 when the collection's members are
// held elsewhere, else 400, with the store's text.
void StoreError(Call& c, const base::Error& err);
// A reserved collection whose documents a person writes through its
// owner's checks and sees beside their own collections: the pipeline specs
// and the list of other libraries.
bool ListedReserved(std::string_view coll);

// The node's maintenance flag, held for one scope: Held() when this turn
// took it (and gives it back when it ends), false while another operation
// has it. End the scope before replying, so that a client that starts the
// next operation on hearing of this one finds the flag free.
class MaintenanceTurn {
 public:
  explicit MaintenanceTurn(Server& s);
  ~MaintenanceTurn();
  MaintenanceTurn(const MaintenanceTurn&) = delete;
  MaintenanceTurn& operator=(const MaintenanceTurn&) = delete;
  bool Held() const { return held_; }

 private:
  Server& s_;
  bool held_ = false;
};

// ---- tables (tables.cpp), the query box (sql.cpp), record batches
// (ingest.cpp)
void tablesRoute(Call& c), tableHoldersRoute(Call& c), holdersAddRoute(Call& c), replicateRoute(Call& c),
    offloadRoute(Call& c), sqlRoute(Call& c), ingestRoute(Call& c), ingestOffsetsRoute(Call& c);

// A table's members as this node sees them: how many its manifest lists,
// how many of them are held here, and (when asked for) per node id how many
// the catalogue records that node holding. The first listed table or
// collection named `name`, `name` + ".table" or `name` + ".collection"
// counts (a union resolved); zeros when none, or when the listing fails.
struct MemberCounts {
  int64_t Members = 0;
  int64_t Here = 0;
  std::map<std::string, int64_t> ByNode;
};
MemberCounts TableMemberCounts(Server& s, std::string_view name, bool byNode);

// What the query box keeps: its seams for tests.
struct DataState {
  // The query box's local run (lake::SqlRun when unset); tests replace it
  // to see the text that reaches the runner.
  std::function<base::Result<std::string>(repo::Repo&, std::string_view query, bool json, int64_t limit)> sqlRun;
  // The pause before the query box asks the other nodes a second time when
  // none held a member; tests shorten it.
  base::Duration scatterRetryWait = std::chrono::seconds(2);
};

}  // namespace quorl::ui
