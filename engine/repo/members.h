// The store's own members of class Repo: mechanism its source files share
// (the write lock, op application, caches, the blob tier worker's state) and
// calls no component outside the store uses yet. Not a header of its own:
// repo.h includes it inside the class body, so every member keeps its name
// and access; the types it names are in internal.h. Move a call into repo.h,
// with its contract, when a caller outside the store needs it.
 public:
  // ---- configuration, write lock and op log (config.cpp, store.cpp, oplog.cpp)

  // Sets one key of config.json and rewrites the file whole.
  base::Status saveConfigField(const std::string& key, const nlohmann::json& val);

  // The write lock: high priority for local appends, low for ingest and
  // other bulk work. Released by destroying (or unlocking) the guard.
  std::unique_lock<std::mutex> lockWriteHigh();
  std::unique_lock<std::mutex> lockWriteLow();
  // AppendOp for a caller that already holds appendMu.
  base::Result<ops::Op> appendOpLocked(std::string_view opType, const nlohmann::json& body);

  // The ops of OpsSince(theirs), in the same order, handed to `take` one by
  // one straight from the log until it returns false (that op counts as not
  // taken). Returns how many ops `theirs` lacks in all; the ones after the
  // stop are counted from the index, never read. A storage error is
  // returned unchanged; ops already handed over stay handed over.
  base::Result<int64_t> EachOpSince(const VersionVector& theirs, const std::function<bool(const ops::Op&)>& take);
  base::Result<std::vector<ops::Op>> LocalOpsSince(int64_t since);
  base::Result<std::vector<ops::Op>> OpsAfterRow(int64_t after);
  base::Status NotePeerBlob(std::string_view nodeID, std::string_view hash);
  // Rebuilds the derived catalogue from the log.
  base::Status ReplayOps();
  // Forgets the cached vector (after a vector floor was written).
  void dropVecCache();

  // ---- known peers (peers.cpp)

  // Drops the rows of never-synced peers past kUnsyncedPeers (RememberPeer).
  void dropUnsyncedPeers();

  // ---- blob lists of peers (adapter.cpp)

  // Digest of the list last stored for the node since this store opened.
  std::string PeerBlobDigest(std::string_view nodeID);
  // Hashes recorded as uploaded to an attached blob tier; none without a
  // tier or when the read fails (tier_uploaded.cpp).
  std::optional<std::set<std::string>> tierUploadedSet();

  // ---- snapshot and shape (snapshot.cpp)

  base::Result<repo::Shape> Shape();
  // The gzip image of this node's catalogue and version vector.
  base::Result<base::Bytes> Snapshot();
  // True when the library has neither ops nor a vector floor.
  bool NeedsSnapshot();
  // Starts an empty library from a gzip image; the number of live files in
  // it. A library with a history refuses.
  base::Result<int64_t> ApplySnapshot(std::span<const uint8_t> gz);
  // Writes an image's rows through q. Live files get their full-text rows
  // refreshed at once, or, with `touch`, are added to it for the caller.
  base::Status installSnapshot(Dbq& q, const repo::Snapshot& s, Touched* touch = nullptr);
  // The image kept by ApplySnapshot, read through q (the catalogue when null).
  base::Result<std::optional<repo::Snapshot>> storedSnapshot(Dbq* q = nullptr);

  // ---- application of ops (apply.cpp)

  base::Status applyOp(Dbq& q, const ops::Op& op);
  base::Status applyOpInto(Dbq& q, const ops::Op& op, Touched& touch);
  base::Status applyParsed(Dbq& q, std::string_view opType, const nlohmann::json& b, int64_t ts,
                           std::string_view node, Touched& touch);
  // Whether an op stamped (ts, node) may write the row `where` selects.
  // `table` and `where` are fixed texts of this component, never input.
  base::Result<bool> wins(Dbq& q, std::string_view table, std::string_view where, std::span<const Arg> args,
                          int64_t ts, std::string_view node);
  base::Status applyTxnOneByOne(Dbq& q, const nlohmann::json& subOps, int64_t ts, std::string_view node,
                                Touched& touch);
  base::Status refreshTouched(Dbq& q, const Touched& touch);

  // ---- seams into parts of the store built separately (seams.cpp)

  // Installs the snapshot this library started from, when one is stored.
  base::Status installStoredSnapshot(Dbq& q, Touched& touch);
  // The multi-row application of an eligible txn (QUORL_TXN_BATCH; txn_batch.cpp).
  base::Status applyTxnBatched(Dbq& q, const nlohmann::json& subOps, int64_t ts, std::string_view node,
                               Touched& touch);

  // ImportBlob in two steps, for a caller that works out the hash while the
  // copy runs: CopyIntoStore copies the file, synced, to a temporary file in
  // the blob directory, held open and locked by the StagedCopy it returns;
  // PlaceCopy moves it to the blob's path under `hash`, or removes it when
  // the blob is already held or on failure. A copy never placed is removed
  // when it is dropped.
  base::Result<StagedCopy> CopyIntoStore(const std::string& src);
  base::Status PlaceCopy(std::string_view hash, StagedCopy copy);

  // ---- leftovers in the blob directory (housekeeping.cpp)

  // Removes blob files that no catalogue record names (tombstones count as
  // naming) and that were last written more than `grace` ago, and unfinished
  // copies no import is writing; the number of blobs removed. Never removes
  // a blob an import in progress placed or found. A catalogue error ends the
  // sweep with that error. Safe to call while the store is in use.
  base::Result<int64_t> RemoveOrphanBlobs(base::Duration grace = kOrphanGrace);
  // Removes the unfinished copies of imports that no longer run (done at
  // open); the number removed.
  int64_t removeTempBlobs();
  // Whether the blob at `path` is in place; one that is has its grace
  // period restarted.
  bool keepPlaced(const std::string& path);

  // ---- own blob list (adapter.cpp) and blob tier (tier.cpp), as the
  // blob directory reaches them

  // A synced copy of src named `near` + ".<random>.tmp", after the admission
  // check and with near's folder made.
  base::Result<StagedCopy> copyIn(const std::string& src, const std::string& near);
  base::Status placeCopy(std::string_view hash, StagedCopy copy);
  // Adds a blob that just arrived on local disk to the cached own blob list.
  void noteLocalBlob(std::string_view hash);
  // The local path of a blob, brought back from the blob tier when absent;
  // an error wrapping ErrNoBlob when nobody has it.
  base::Result<std::string> EnsureBlob(const base::Context& ctx, std::string_view hash);
  // The tier records the blob as uploaded.
  bool tierHas(std::string_view hash);
  // Queues a newly stored blob for upload to the tier.
  void tierEnqueue(std::string_view hash);
  std::mutex tierMu;
  std::set<std::string> tierSaid;  // hashes whose tier failure was reported

  // ---- blob tier (tier.cpp)

  // (location, attached): the attached tier's location, if any.
  std::pair<std::string, bool> BlobTierRoot();
  // Attaches the tier at an s3:// location (trailing "/" removed), replacing
  // any earlier one and forgetting every upload record.
  base::Status AttachBlobTier(std::string_view location);
  base::Status DetachBlobTier();
  // The same answer as HasBlob: held locally or uploaded.
  bool HoldsBlob(std::string_view hash);
  // The cached client of the attached tier, opened on first use.
  TierConn tierConn();
  // Whether the file's content is the blob `hash` names.
  base::Status verifyBlobFile(const std::string& path, std::string_view hash);
  // Starts the upload worker with a byte budget for the blob directory
  // (0 or less: never evict); none when no tier is attached.
  base::Result<std::shared_ptr<BlobTier>> StartBlobTier(int64_t budget, base::Log log = {});
  // Adds to the running worker's counters.
  void tierNote(std::string_view label, int64_t fetched, int64_t evicted);
  // Fails when no tier is attached.
  base::Result<repo::BlobTierStatus> BlobTierStatus();
  // Empty when the bucket answers, else why not.
  std::string TierProbe();
  // Counts the bucket's blob objects that `live` rejects and, with `apply`,
  // deletes them. On an error, the report as far as it got.
  std::pair<PruneReport, base::Error> PruneBlobTier(const std::function<bool(const std::string&)>& live,
                                                    bool apply);

  // Under tierMu: the cached connection, the registered worker, and one
  // lock per blob being fetched (so one download serves every waiter).
  TierConn tierCached;
  std::shared_ptr<BlobTier> tier;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> tierFetching;

  // ---- catalogue reads (catalog.cpp); none takes the write lock

  // Live tags, ascending; empty on any error.
  std::vector<std::string> GetTags(std::string_view hash);
  // Live meta entries; empty on a query error.
  std::map<std::string, std::string> GetMeta(std::string_view hash);
  // Names of live collections, without ".collection", once each.
  base::Result<std::vector<std::string>> CollectionNames();
  base::Result<ListingIndex> Listing();

  // ---- catalogue queries (query.cpp) and the full-text index (fts.cpp).
  // Reads use the shared handle without a store lock; those without an
  // error result answer empty (or 0) on storage errors.

  // Live meta entries, each read through tryParseJSON.
  std::map<std::string, MetaValue> GetMetaTyped(std::string_view hash);
  // Live files whose meta value at `keyPath` (key, then "."-separated
  // members) passes `op` against rawValue (read as JSON when it looks like
  // it); heads only unless allVersions. No order.
  base::Result<std::vector<FileRec>> QueryMeta(std::string_view keyPath, std::string_view op,
                                               std::string_view rawValue, bool allVersions);
  // (outgoing, incoming) live relations, "prev-version" links left out.
  std::pair<std::vector<Relation>, std::vector<Relation>> RelationsOf(std::string_view hash);
  // The edges around a file, breadth first up to `depth` levels (1 when
  // depth <= 0); an edge between two expanded files appears from each side.
  std::vector<RelEdge> Related(std::string_view hash, int64_t depth);
  // The version chain through a file: its heads first, then older versions
  // level by level.
  std::vector<VersionRec> Versions(std::string_view hash);
  // hash -> other nodes that hold it; hashes nobody else holds are absent.
  std::map<std::string, std::vector<std::string>> HolderNodesOf(const std::vector<std::string>& hashes);
  // Live files carrying the live tag, by name.
  base::Result<std::vector<FileRec>> FilesByTag(std::string_view tag);
  // Appends one "file_add" under the new name; nothing when it is unchanged.
  base::Status RenameFile(std::string_view hash, std::string_view name);
  // Pieces stored so far of an unfinished download.
  int64_t PartialPieceCount(std::string_view hash);
  // Live files matching every word of `query` (the last one as a prefix),
  // best bm25 rank first; only files carrying `tag` when it is not empty,
  // heads only unless allVersions; at most `limit` (50 when <= 0).
  base::Result<std::vector<FileRec>> Search(std::string_view query, std::string_view tag, bool allVersions,
                                            int64_t limit);
  // Rebuilds one file's full-text row on the catalogue handle.
  base::Status RefreshFts(std::string_view hash);
  // The indexed text of a blob: at most kFtsContentCap bytes of a text type
  // held on local disk, control characters blanked; empty otherwise.
  // mayHold false: the caller knows the blob's folder is absent.
  std::string extractContent(std::string_view hash, std::string_view mime, int64_t length, bool mayHold = true);
  // Rebuilds one file's full-text row through q: inside q's transaction,
  // or, on the catalogue handle itself, in a transaction of its own, so that
  // concurrent refreshes of one file never leave it two rows.
  base::Status refreshFtsQ(Dbq& q, std::string_view hash, bool mayHold = true);

  // ---- query log and store roots (querylog.cpp); this node's own records

  // Records a query; never fails the caller.
  void LogQuery(const QueryRecord& rec);
  // Newest first; a limit outside 1..5000 gives 200.
  base::Result<std::vector<QueryRecord>> Queries(int limit);
  // A listed root keeps its row unchanged.
  base::Status AddStoreRoot(const std::string& root);
  // A root that is not listed changes nothing.
  base::Status SetStoreShared(const std::string& root, bool shared);
  base::Status RemoveStoreRoot(const std::string& root);
  // Most recently added first.
  base::Result<std::vector<StoreRoot>> StoreRoots();
  // Appends a "store-share" op publishing the root, or withdrawing it.
  base::Status PublishStoreShare(const std::string& root, const std::string& byName, bool shared);
  // Roots published by nodes other than selfID, newest first.
  base::Result<std::vector<SharedStore>> SharedStores(const std::string& selfID);

  std::mutex ingestMu;  // one ingest at a time
  std::mutex appendMu;  // one local append at a time; taken before writeMu

  std::mutex vecMu;
  std::optional<VersionVector> vecCache;
  int64_t vecHigh = 0;
  uint64_t vecGen = 0;  // bumped by dropVecCache, so a vector computed before a drop is not cached

  std::mutex writeMu;
  std::atomic<int32_t> writersWaiting{0};
  std::atomic<int64_t> lastAppend{0};   // steady-clock ns of the last high-priority take
  std::atomic<int64_t> nextLowSlot{0};  // steady-clock ns

  // The peer adapter's state (adapter.cpp), each group under its own mutex.
  std::mutex lastVecMu;
  std::optional<VersionVector> lastVec;  // the last vector read without error
  std::mutex blobListMu;
  std::optional<std::vector<std::string>> blobList;  // own blob list, in order of discovery
  std::set<std::string, std::less<>> blobSet;
  int64_t blobRowid = 0;  // highest files rowid any scan has seen; only grows
  std::chrono::steady_clock::time_point blobListAt{};  // end of the last scan
  std::chrono::steady_clock::time_point blobFullAt{};  // end of the last full scan
  std::string blobDigest;  // digest of blobList; empty: compute again
  std::mutex peerBlobMu;
  std::map<std::string, std::string, std::less<>> peerBlobDigest;  // in memory only

 private:
  Repo() = default;
  static base::Result<std::shared_ptr<Repo>> openRoot(const std::string& root, base::Log log);
  base::Status writeConfigLocked();
  base::Result<ops::Op> appendInTx(std::string_view opType, const std::string& bodyText,
                                   std::span<const uint8_t> seed);

  mutable std::mutex configMu;  // Config.Raw and config.json writes
  std::mutex closeMu;
  std::vector<std::function<void()>> closeHooks;
  bool closed = false;
