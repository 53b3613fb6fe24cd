// The table catalogue: which lake tables and document collections this node
// can use, the data keys of encrypted ones, and the DuckDB views that bind
// them.
//
// A table or collection is a named file of the library's catalogue
// ("<name>.table", "<name>.collection", optionally led by "<database>.")
// whose blob is a small JSON manifest: the member blobs (Parquet files), their
// statistics, the schema. The store's repo::Repo::CommitTables writes every
// manifest; this header reads them. The catalogue replicates to every node
// but blobs travel on demand, so a node may know a table's manifest hash
// without holding the manifest: the listing then asks the reachable peers
// for it over the secure wire (5 s), and remembers a failed attempt for
// 300 s so the next listing does not ask again at once.
//
// Flow: LocalTables lists the current heads, reads and parses each manifest
// (ParseManifest), replaces an alias by its target's manifest and a union by
// the merged manifests of the tables its pattern matches. ViewStmtsPartial
// turns a set of tables (ViewSpec) into the DuckDB statements that create one
// view per table over the local paths of its members, with the Parquet key of
// an encrypted table resolved by ResolveDataKeyMarker. The statements run
// through the DuckDB runner (duck.h).
//
// Files: manifests.cpp (manifests, listing, miss cache, fetches, names),
// prepare.cpp (current manifests; appends, declared in tables.h),
// union.cpp (alias and union resolution, lane stripe names, name patterns),
// enc.cpp (master keys and data keys), views.cpp (view names and statements).
//
// Threads: every function may run on any thread. Listings run on the
// caller's task and may block on the network (up to 5 s per unheld manifest
// in LocalTables; up to 30 s per peer and manifest in hydrateManifests). The
// process-wide state is the manifest-miss cache (settings.h, manifestMiss())
// and the set of manifests already warned about as over the listing cap.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base.h"
#include "engine/lake/sqlhelp.h"
#include "engine/repo/repo.h"

namespace quorl::lake {

// ================================================================ manifests

// A manifest longer than this (1 MiB) is never listed, fetched or hydrated:
// the table must be folded (compacted) first.
inline constexpr int64_t kListingCap = 1048576;
// A failed manifest fetch is not tried again within this window.
inline constexpr base::Duration kManifestMissWindow = std::chrono::seconds(300);
// The bound of one manifest fetch in a listing, and of one peer's try in
// hydrateManifests.
inline constexpr base::Duration kManifestFetchTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kHydrateFetchTimeout = std::chrono::seconds(30);

// The parsed manifest of one table or collection version.
struct Manifest {
  int64_t QuorlTable = 0;            // "quorlTable": valid only when 1
  std::string Name;                  // "name": catalogue name as committed
  std::vector<std::string> Members;  // "members": member blob hashes, in order of addition
  std::map<std::string, lake::NumStats> Stats;     // "stats": member -> column -> [min, max]
  std::map<std::string, lake::StrStats> StrStats;  // "strStats"
  std::vector<repo::SchemaCol> Schema;       // "schema"
  bool Compacted = false;                    // "compacted"
  std::vector<std::string> Indexes;          // "indexes"
  std::vector<std::string> TextIndex;        // "textIndex"
  // "encrypted": the encryption marker as compact JSON text; empty when
  // absent. "null" and "false" mean a plain table (see Encrypted()).
  std::string Encrypted;
  std::string AliasFor;  // "aliasFor": catalogue name of the aliased table
  std::string UnionOf;   // "unionOf": name pattern of the union's tables

  // The marker is present and neither null nor false.
  bool IsEncrypted() const;
};

// The manifest in `bytes`; none unless the bytes are a JSON object whose
// known keys have their types, "quorlTable" is 1 and at least one of
// members, aliasFor and unionOf is non-empty. Keys it does not know are
// ignored (see extrasFrom). Pure.
std::optional<Manifest> ParseManifest(std::string_view bytes);

// The top-level keys of a manifest, each with its value as compact JSON
// text; none when the bytes are not a JSON object. Pure.
std::optional<std::map<std::string, std::string>> RawManifest(std::string_view bytes);

// ================================================================== listing

// One entry of the node's table listing.
struct Table {
  std::string Name;  // catalogue file name ("sales.orders.table")
  std::string Hash;  // manifest blob hash
  // Parsed; for an alias the target's, for a union the merged one.
  lake::Manifest Manifest;
  std::string Union;                 // a union's pattern; empty otherwise
  std::vector<std::string> Stripes;  // a union's member tables, byte order
  std::string Alias;                 // an alias's target as its manifest names it
};

// A table or collection whose manifest is over the listing cap.
struct OversizedTable {
  std::string Name;
  int64_t Bytes = 0;
};

// The tables and collections this node can use, fetching unheld manifests
// from peers: localTables(r, true).
base::Result<std::vector<Table>> LocalTables(repo::Repo& r);
// The current heads of the catalogue (a name with unmerged concurrent
// versions once per head), by name, newest head first within a name, each
// whose manifest is held (or, with `fetch`, could be fetched) and valid;
// then aliases resolved and unions expanded. Any held file with a valid
// manifest is listed, whatever its name. A manifest over kListingCap is
// skipped with one line on standard error per manifest hash and process:
// "tables: <name> manifest is <n> bytes, over the 1 MiB listing cap — not
// listed until folded (doc compact)". Fails only when the catalogue cannot
// be listed.
base::Result<std::vector<Table>> localTables(repo::Repo& r, bool fetch);
// Tables and collections whose manifest is over the cap, in listing order;
// empty when the catalogue cannot be listed.
std::vector<OversizedTable> OversizedTables(repo::Repo& r);

// Whether a fetch of this manifest was tried less than kManifestMissWindow
// ago. Answering no records now as an attempt, so a caller that then
// fetches successfully clears it. Atomic across threads: two listings never
// both fetch one manifest within the window.
bool missedManifest(std::string_view hash);
void clearManifestMiss(std::string_view hash);

// Fetches one manifest blob from the reachable peers (ReachablePeers), each
// over the secure wire when it takes it (xfer::SecFor), within
// kManifestFetchTimeout; whether the blob is held afterwards.
bool fetchManifestFromPeers(repo::Repo& r, std::string_view hash);
// The fetch the listing uses; fetchManifestFromPeers unless replaced. Set
// only before any listing runs (tests count or refuse fetches through it).
using FetchManifestFn = std::function<bool(repo::Repo&, std::string_view hash)>;
extern FetchManifestFn fetchManifestFn;

// Every manifest version the catalogue knows (the hashes carrying a
// "members" meta row); empty on a query error.
std::vector<std::string> manifestHashes(repo::Repo& r);
// Fetches every known, undeleted, unheld manifest within the cap not tried
// in the miss window, from the live known peers (those recorded as holding
// it first), each peer over its reverse channel when one is open here, else
// over its dial addresses on the secure wire when it takes it (30 s each).
// Logs "catalog: fetched manifest <name> from <peer>" per manifest and a
// summary when some stayed missing. Never fails: the number fetched.
int64_t hydrateManifests(repo::Repo& r, const base::Log& log);

// ==================================================================== names

// "<name>.table" when the name carries no type suffix, then normalised
// ("main.orders" -> "orders.table"; "docs.collection" unchanged).
std::string TableName(std::string_view name);
// Whether the table's current version resolves, its manifest is held (or
// in the blob tier) and valid.
bool TableExists(repo::Repo& r, std::string_view name);
// The last "."-separated part, with '"' stripped from both its ends.
std::string lastIdent(std::string_view qualified);
// The parsed manifest of a catalogue name's current version (the name as
// given: ResolveRef, ReadBlob, ParseManifest); none when the name does not
// resolve, its blob cannot be read here or the manifest is not valid.
std::optional<Manifest> currentTable(repo::Repo& r, std::string_view name);
// The schema of currentTable(TableName(name)); empty when there is none.
std::vector<repo::SchemaCol> TableSchema(repo::Repo& r, std::string_view name);

// ============================================================ union, alias

// "<target>__lane__<collection, non-identifier characters as _>__<shard>".
std::string StripeTableName(std::string_view target, std::string_view collection, int64_t shard);
// The target of a lane stripe name (".table" optional); empty for other
// names and for a name that begins with "__lane__".
std::string StripeOf(std::string_view name);
// Whether the whole name matches a shell pattern: "*" any run of characters
// but "/", "?" one such character, "[...]" a class ("[^...]" negated, "a-z"
// ranges), "\" escapes. A malformed pattern matches nothing.
bool NameMatches(std::string_view pattern, std::string_view name);
// Whether NameMatches reads the pattern as well formed (every "[" closed by
// a non-empty class, no escaping backslash at the end).
bool PatternValid(std::string_view pattern);
// The manifest of a union over the named stripes, in the order given: their
// members, the first schema found, their statistics (a later stripe's entry
// for a member replaces an earlier one). `lookup` gives a stripe's
// manifest, none to skip it.
Manifest unionManifest(const Manifest& u, const std::vector<std::string>& stripes,
                       const std::function<std::optional<Manifest>(const std::string&)>& lookup);
// Several current heads of one name as one manifest: the first's name,
// schema, indexes and marker, every head's members once in first-seen
// order, statistics merged (later heads win). None for no heads.
std::optional<Manifest> mergedHeads(const std::vector<Manifest>& heads);
// A union manifest resolved against a fresh listing (callers pass
// LocalTables); the union unchanged when listing fails.
Manifest resolveUnionWith(repo::Repo& r, const Manifest& u,
                          const std::function<base::Result<std::vector<Table>>(repo::Repo&)>& list);

// ========================================================= encrypted tables

// The library master keys this node holds: "encryptionKey" first (when
// set), then "encryptionKeyHistory" in stored order.
std::vector<std::string> KnownMasters(repo::Repo& r);
// The data key of a table from its encryption marker (compact JSON text,
// empty for none): empty without error for no marker, null or false; the
// current master key for true; for {"mk", "k"} the key "k" unwrapped by the
// held master key whose KeyID is "mk", with the catalogue name `name` as
// associated data. Errors: "<name> is encrypted and this node holds no
// library key — …", "<name> is wrapped by master key <mk>; this node holds
// <ids> — …", "<name> has an unrecognized encrypted marker shape", or the
// unwrap's own error (base64, "wrapped blob too short", keys::ErrOpen). The
// key is a secret: callers never log it.
base::Result<std::string> ResolveDataKeyMarker(repo::Repo& r, std::string_view marker, std::string_view name);
// The same from a raw manifest (RawManifest): its "encrypted" value when
// truthy, else no key.
base::Result<std::string> ResolveDataKey(repo::Repo& r, const std::map<std::string, std::string>& raw,
                                         std::string_view name);
// The data key of a collection's current head ("<name>.collection",
// normalised); empty without error when it is not encrypted or its head
// cannot be read here.
base::Result<std::string> collKey(repo::Repo& r, std::string_view collection);
// The keys of a raw manifest that the Manifest record does not own
// ("aliasFor" and "unionOf" included), to carry into a TableEntry's Extra.
std::map<std::string, std::string> extrasFrom(const std::map<std::string, std::string>& raw);

// ============================================================ view binding

// One table to bind as a view.
struct ViewSpec {
  std::string Name;                  // catalogue name
  std::vector<std::string> Members;  // blob hashes
  std::string Enc;                   // encryption marker as JSON text; empty for none
  std::string Ref;                   // reported instead of Name when skipped, when set
};

// View naming, all on catalogue names. ViewNameOf: one ".table" dropped,
// non-identifier characters as "_" ("sales.orders.table" -> "sales_orders",
// "docs.collection" -> "docs_collection").
std::string ViewNameOf(std::string_view name);
// Whether the name part keeps an ASCII letter, digit or "_".
bool HasBindableName(std::string_view name);
// The sanitised database part; empty for "main".
std::string SchemaOf(std::string_view name);
// The double-quoted reference of the view: "\"sales\".\"orders\"", "\"docs\"".
std::string ViewRefOf(std::string_view name);
// The flat alias view of a schema-qualified table in "quorl_compat"; empty
// for a table of "main".
std::string QualifiedAliasStmt(std::string_view name);
// One CREATE SCHEMA per distinct schema of the names, in byte order.
std::vector<std::string> SchemaStmtsFor(const std::vector<std::string>& names);

struct ViewStmts {
  std::vector<std::string> Stmts;    // to run before the query, in order
  std::vector<std::string> Skipped;  // unbindable names first, then tables with unheld members
};
// The statements that bind the tables as views: the schemas and search path
// (when any table name is schema-qualified), then for each table its Parquet
// key (the first time a data key occurs: "quorl_k<n>", n counting from 0 in
// this call), its view over the local member paths, and its flat alias. A
// table with an unheld member is skipped whole; one with no members gives no
// statement. A key that cannot be resolved leaves the view without it. The
// statements carry data keys: never log them.
ViewStmts ViewStmtsPartial(repo::Repo& r, const std::vector<ViewSpec>& specs);
// ViewStmtsPartial for the DuckDB program's runs: a table of "main" without
// a data key, whose name no other table's view or flat alias shares in any
// case, comes as the program's ".table" line (TableLine) instead of its
// view, which the program's queries read alike but bind only where used.
ViewStmts TableStmtsPartial(repo::Repo& r, const std::vector<ViewSpec>& specs);

}  // namespace quorl::lake
