// A scripted HTTP/1.1 server on 127.0.0.1 for the client's tests: each
// request is recorded and answered by the test's handler, one connection at
// a time, each connection closed after its answer.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/base.h"
#include "engine/stream/stream.h"

namespace quorl::s3lite::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool drop = false;  // close the connection without answering
};

class ScriptedServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;
  explicit ScriptedServer(Handler h);
  ~ScriptedServer();
  std::string URL() const;  // "http://127.0.0.1:<port>"
  std::vector<SeenRequest> Requests() const;
  size_t Count() const;

 private:
  void Serve();
  void Handle(stream::Conn& c);
  Handler handler_;
  std::unique_ptr<stream::Listener> listener_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  base::Task task_;
};

}  // namespace quorl::s3lite::testing
