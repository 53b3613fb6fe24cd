#include "engine/s3lite/testserver.h"

#include <cstdlib>

namespace quorl::s3lite::testing {

namespace {

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

ScriptedServer::ScriptedServer(Handler h) : handler_(std::move(h)) {
  auto l = stream::ListenTCP("127.0.0.1:0");
  if (!l) std::abort();
  listener_ = std::move(*l);
  task_ = base::Task([this] { Serve(); });
}

ScriptedServer::~ScriptedServer() {
  (void)listener_->Close();
  task_.Join();
}

std::string ScriptedServer::URL() const { return "http://127.0.0.1:" + std::to_string(listener_->Port()); }

std::vector<SeenRequest> ScriptedServer::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

size_t ScriptedServer::Count() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

void ScriptedServer::Serve() {
  for (;;) {
    auto c = listener_->Accept();
    if (!c) return;
    (void)(*c)->SetDeadline(stream::After(std::chrono::seconds(10)));
    Handle(**c);
    (void)(*c)->Close();
  }
}

void ScriptedServer::Handle(stream::Conn& c) {
  std::string in;
  uint8_t buf[8192];
  size_t headEnd;
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    auto n = c.Read(buf);
    if (!n) return;
    in.append(reinterpret_cast<char*>(buf), *n);
  }
  SeenRequest req;
  std::string head = in.substr(0, headEnd);
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    if (auto colon = line.find(':'); colon != std::string::npos)
      req.headers[Lower(line.substr(0, colon))] = Trim(line.substr(colon + 1));
    pos = e + 2;
  }
  size_t want = std::strtoull(req.Header("content-length").c_str(), nullptr, 10);
  req.body = in.substr(headEnd + 4);
  while (req.body.size() < want) {
    auto n = c.Read(buf);
    if (!n) break;
    req.body.append(reinterpret_cast<char*>(buf), *n);
  }
  {
    std::lock_guard lock(mu_);
    seen_.push_back(req);
  }
  Reply r = handler_(req);
  if (r.drop) return;
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + Reason(r.status) + "\r\n";
  bool hasLength = false;
  for (const auto& [name, value] : r.headers) {
    if (Lower(name) == "content-length") hasLength = true;
    out += name + ": " + value + "\r\n";
  }
  if (!hasLength) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (req.method != "HEAD") out += r.body;
  (void)stream::WriteAll(c, out);
}

}  // namespace quorl::s3lite::testing
