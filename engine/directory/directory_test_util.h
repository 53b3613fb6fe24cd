// A public library directory on 127.0.0.1 for tests: the three routes of
// /v1/dir over an in-memory table, checking every publish and withdrawal the
// way a careful service would (the listing's signature and node id, the
// withdrawal's nonce label and signature), and able to misbehave on request:
// answer every request with a given status and body, serve a list reply of a
// given size, or change a stored listing behind its signature.
#pragma once

#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "engine/base/base.h"
#include "engine/directory/directory.h"
#include "engine/json/json.h"
#include "engine/keys/keys.h"

namespace quorl::directory::testing {

class FakeDirectory {
 public:
  FakeDirectory() {
    srv_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response& res) {
      requests_.fetch_add(1);
      std::lock_guard lk(mu_);
      if (failStatus_ == 0) return httplib::Server::HandlerResponse::Unhandled;
      res.status = failStatus_;
      res.set_content(failBody_, "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
    srv_.Put(R"(/v1/dir/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      auto l = ParseListing(req.body);
      if (!l) return refuse(res, 400, l.error().Message());
      if (l->Entry.NodeID != req.matches[1].str()) return refuse(res, 400, "the path names another node");
      if (auto st = Verify(l->PubKey, l->Sig, l->Entry); !st) return refuse(res, 403, st.error().Message());
      std::lock_guard lk(mu_);
      listings_[l->Entry.NodeID] = req.body;
      res.status = 204;
    });
    srv_.Delete(R"(/v1/dir/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      auto v = json::Parse(req.body);
      if (!v || !v->is_object()) return refuse(res, 400, "not a withdrawal");
      const std::string nonce = v->value("nonce", ""), pubHex = v->value("pubkey", ""), sigHex = v->value("sig", "");
      auto pub = base::HexDecode(pubHex);
      auto sig = base::HexDecode(sigHex);
      if (!nonce.starts_with(NonceLabel)) return refuse(res, 400, "the nonce lacks the label");
      if (!pub || !sig || !keys::VerifyOp(*pub, nonce, *sig)) return refuse(res, 403, "signature does not verify");
      if (NodeIDOf(*pub) != req.matches[1].str()) return refuse(res, 403, "the path names another node");
      std::lock_guard lk(mu_);
      listings_.erase(req.matches[1].str());
      res.status = 200;
      res.set_content("{}", "application/json");
    });
    srv_.Get("/v1/dir", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(mu_);
      if (oversize_ > 0) {
        // Valid JSON as a whole: only a reader that cuts it fails.
        std::string body = "{\"entries\":[],\"pad\":\"";
        body.append(oversize_ > body.size() + 2 ? oversize_ - body.size() - 2 : 0, 'x');
        body += "\"}";
        return res.set_content(body, "application/json");
      }
      std::string body = "{\"entries\":[";
      bool first = true;
      for (const auto& [id, text] : listings_) {
        if (!first) body += ',';
        first = false;
        body += text;
      }
      body += "]}";
      res.set_content(body, "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    task_ = std::thread([this] { srv_.listen_after_bind(); });
    // stop() is lost on a server that has not begun to listen; cpp-httplib
    // 0.11 offers no readiness wait but this flag.
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~FakeDirectory() {
    srv_.stop();
    task_.join();
  }
  FakeDirectory(const FakeDirectory&) = delete;
  FakeDirectory& operator=(const FakeDirectory&) = delete;

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

  // Every request from now on answers `status` with `body`; 0 ends it.
  void AnswerAll(int status, std::string body = {}) {
    std::lock_guard lk(mu_);
    failStatus_ = status;
    failBody_ = std::move(body);
  }
  // The list reply is a valid JSON object of `bytes` bytes; 0 ends it.
  void OversizeList(size_t bytes) {
    std::lock_guard lk(mu_);
    oversize_ = bytes;
  }
  // Stores a listing's text as if it had been published.
  void Store(const std::string& nodeID, std::string listingJSON) {
    std::lock_guard lk(mu_);
    listings_[nodeID] = std::move(listingJSON);
  }
  // Changes a stored listing's description, keeping its signature.
  void Tamper(const std::string& nodeID, const std::string& description) {
    std::lock_guard lk(mu_);
    auto l = ParseListing(listings_.at(nodeID));
    l->Entry.Description = description;
    listings_[nodeID] = ListingJSON(*l);
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return listings_.size();
  }
  // Requests received so far, refused ones included.
  int64_t Requests() const { return requests_.load(); }
  // The reason of the latest refusal.
  std::string LastRefusal() const {
    std::lock_guard lk(mu_);
    return lastRefusal_;
  }

 private:
  void refuse(httplib::Response& res, int status, const std::string& why) {
    {
      std::lock_guard lk(mu_);
      lastRefusal_ = why;
    }
    res.status = status;
    res.set_content(why, "text/plain");
  }

  httplib::Server srv_;
  std::thread task_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, std::string> listings_;
  int failStatus_ = 0;
  std::string failBody_;
  size_t oversize_ = 0;
  std::string lastRefusal_;
  std::atomic<int64_t> requests_{0};
};

// A fresh Ed25519 key pair.
inline keys::Keypair NewKeys() {
  auto kp = keys::KeypairFromSeed(base::RandomBytes(keys::kSeedSize));
  return *kp;
}

}  // namespace quorl::directory::testing
