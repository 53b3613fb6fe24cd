// The sync server's own members: the request hooks no component outside
// this one fills yet (their payload types are in requests.h) and the
// seeding and channel-only mechanism its files share. Not a header of its
// own: sync.h includes it inside class Server, so every member keeps its
// name; move a member into sync.h, with its contract, when a caller outside
// needs it.
 public:
  // Extra sections of the "shape" answer.
  std::function<std::vector<bencode::Dict>()> Nodes, Pipelines, Notebooks, Stores;
  std::function<bencode::Dict()> SelfRes;
  // Other holders of a blob, told to seeding peers. Unset: none.
  std::function<std::vector<PexPeer>(const InfoHash&)> PexPeers;

  // ---- session requests (requests.cpp). Called on the session's task
  // unless stated; the session waits for them. Unset: the kind's refusal.
  // Take the blob streamed by the asker, which cannot be dialled back.
  std::function<base::Status(const std::string& hash, const NextPart& next)> OnPullInline;
  std::function<QueryOutcome(const std::string& sql, const std::vector<ViewSpec>& views, int64_t threads)> OnQuery;
  std::function<RecallAnswer(const RecallAsk&)> OnRecall;
  std::function<DocFindAnswer(const DocFindAsk&)> OnDocFind;
  std::function<EstimateAnswer(const std::string& shape, int64_t n, int64_t budgetMs)> OnEstimate;
  std::function<std::string(const std::string& table)> OnReplicate;
  std::function<std::string()> OnUpdateNow;
  // Channels: called with the node id the secure wire proved.
  std::function<ChanPutAnswer(const std::string& nodeID, const std::string& channel, const std::string& msgs)>
      OnChanPut;
  std::function<ChanWaitAnswer(const std::string& nodeID, const std::string& channel, int64_t after,
                               int64_t waitMs)>
      OnChanWait;
  // A "chan-wait" that names messages the asker refused for good (JSON text
  // of an object from id to reason): called before OnChanWait.
  std::function<void(const std::string& nodeID, const std::string& channel, const std::string& refused)>
      OnChanRefused;
  std::function<base::Result<std::vector<std::string>>(const std::string& target,
                                                       const std::vector<std::string>& addrs, uint32_t token)>
      OnRendezvous;
  std::shared_ptr<SubscriptionHost> Subs;

  base::Status ListenAndServe();

  // Whether a peer may be seeded to.
  bool seedOK(const std::string& remoteAddr, const std::string& nodeID) const;

  // ---- blob seeding (seed.cpp)
  // One seeding conversation on `c`, whose peer handshake has been read;
  // `sock` gives the remote address and takes the deadlines. Returns when
  // the conversation ends; the caller closes the connection.
  void seedFile(wire::Conn& c, const stream::ConnPtr& sock, const InfoHash& ih, SeedFile f) const;
  // Answers one ut_metadata message; false when a write failed.
  bool serveMetadata(wire::Conn& c, int64_t theirID, std::span<const uint8_t> info,
                     std::span<const uint8_t> body) const;
  // Answers one hash request with hashes and proof, or a reject; false when
  // the answer could not be written.
  bool serveHashes(wire::Conn& c, SeedFile& f, std::span<const uint8_t> req) const;
  // Tells the peer about other IPv4 holders; true when a message was sent.
  bool sendPex(wire::Conn& c, int64_t theirID, const InfoHash& ih, const stream::ConnPtr& sock) const;
  // The info hashes this server answers to: the library topic first.
  std::vector<InfoHash> seedInfohashes() const;

  // ---- channel-only sessions (sessions.cpp)
  // Serves one session on this node's channels topic, whose peer handshake
  // has been read: channel puts and waits only. `nodeID` is the id the
  // secure wire proved; without one the connection is refused. The caller
  // closes the connection.
  void serveChannelsOnly(wire::Conn& c, const stream::ConnPtr& sock, const std::string& nodeID);

  struct Impl;

 private:
  // One placed connection, served on the caller's task.
  void serveOne(stream::ConnPtr raw);

  std::mutex lnMu_;
  std::unique_ptr<stream::Listener> ln_;
  std::unique_ptr<Impl> impl_;
