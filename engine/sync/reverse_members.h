// The reverse-channel hub's own members: the requests no caller outside
// this component sends over a channel yet, and the channel table. Not a
// header of its own: sync.h includes it inside class ReverseHub.
 public:
  std::vector<std::string> Peers();
  bool Has(const std::string& nodeID);

  base::Result<bencode::Dict> Do(const std::string& nodeID, const bencode::Dict& req, base::Duration timeout);
  // Calls onMsg with every message of the answer until it says done (true)
  // or fails; `timeout` bounds each wait for the next message.
  base::Status DoStream(const std::string& nodeID, const bencode::Dict& req, base::Duration timeout,
                        const std::function<base::Result<bool>(const bencode::Dict&)>& onMsg);

  base::Status PingReverse(const std::string& nodeID, base::Duration timeout);
  // Seconds -1 with every failure.
  base::Result<EstimatePeerResult> EstimateReverse(const std::string& nodeID, std::string_view library,
                                                   std::string_view shape, int64_t n, int64_t budgetMs,
                                                   base::Duration timeout);
  base::Result<QueryPeerResult> QueryReverse(const std::string& nodeID, std::string_view sql,
                                             const std::vector<ViewSpec>& views, const std::string& spillPath,
                                             base::Duration timeout, int64_t threads);
  base::Result<std::vector<std::string>> BlobsReverse(const std::string& nodeID, base::Duration timeout);
  struct Chan;

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Chan>> open_;
  std::shared_ptr<Chan> find(const std::string& nodeID);
