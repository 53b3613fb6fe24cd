/*
 * Runs an HTTP server whose answers are steered by a Behaviour taken at construction. The
 * constructor registers the routes, Start binds the port and serves from a thread of its own, and
 * Stop ends the loop and joins that thread. Handlers run on the server's threads while a test
 * reads from its own, so the recorded bodies and paths are shared under one mutex and the loading
 * flag is atomic.
 */
#include "engine/embed/standin/standin.h"

#include <httplib.h>

#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace quorl::embed::standin {

using nlohmann::json;

// Each word adds +1 or -1 to a single dimension: the hash modulo dims picks the place, its top bit
// the sign. Word order is lost, so "a b" and "b a" give the same vector. If "a a b" lands in two
// places, their sizes are 2/√5 and 1/√5, about 0.894 and 0.447. dims must not be 0, because of the
// modulo and the write to v[0].
std::vector<double> VectorFor(const std::string& text, size_t dims) {
  std::vector<double> v(dims, 0.0);
  std::istringstream words(text);
  std::string w;
  while (words >> w) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    // The product wraps modulo 2^64 by design, and unsigned char keeps bytes above 127 from being
    // sign-extended into the hash.
    for (unsigned char c : w) h = (h ^ c) * 1099511628211ull;
    v[h % dims] += (h >> 63) ? -1.0 : 1.0;
  }
  double norm = 0;
  for (double x : v) norm += x * x;
  // Zero comes not only from a text without words: two words in the same place with opposite signs
  // cancel out. Dividing would then give NaN.
  if (norm == 0) {
    v[0] = 1;
    return v;
  }
  norm = std::sqrt(norm);
  for (double& x : v) x /= norm;
  return v;
}

// The route handlers capture this, so the object must stay at one address while the server lives;
// StandIn holds it by unique_ptr.
struct StandIn::Impl {
  Behaviour b;
  httplib::Server srv;
  std::thread task;
  std::atomic<bool> loading{false};
  int port = -1;
  mutable std::mutex mu;
  std::map<std::string, std::vector<std::string>> bodies;
  std::vector<std::string> paths;
  std::function<void(const std::vector<size_t>&)> onInputs;

  void record(const std::string& path, const std::string& body) {
    std::lock_guard lk(mu);
    bodies[path].push_back(body);
  }

  static void answer(httplib::Response& res, int status, const json& j) {
    res.status = status;
    res.set_content(j.dump(), "application/json");
  }

  // On false the 401 has already been written, so the handler must return at once. The sidecar's
  // key check relies on this: "/props" has to refuse a random key and accept the right one.
  bool keyOK(const httplib::Request& req, httplib::Response& res) {
    if (b.apiKey.empty() || req.get_header_value("Authorization") == "Bearer " + b.apiKey) return true;
    answer(res, 401, {{"error", {{"code", 401}, {"message", "Invalid API Key"}, {"type", "authentication_error"}}}});
    return false;
  }

  void routes() {
    // Runs before route matching, so paths without a route and requests later refused are recorded
    // too. Unhandled lets normal routing go on.
    srv.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lk(mu);
      paths.push_back(req.path);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    srv.Get("/api/version", [this](const httplib::Request&, httplib::Response& res) {
      answer(res, 200, {{"version", b.version}});
    });
    srv.Get("/api/ps", [this](const httplib::Request&, httplib::Response& res) {
      // With exceptions turned off, bad JSON comes back as a discarded value and takes the same
      // 404 branch as an empty text.
      json models = json::parse(b.psModels, nullptr, false);
      if (b.psModels.empty() || models.is_discarded()) {
        res.status = 404;
        res.set_content("404 page not found", "text/plain");
        return;
      }
      answer(res, 200, {{"models", models}});
    });
    // Answers without a key because embedHealthy sends none.
    srv.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
      if (loading) answer(res, 503, {{"error", {{"code", 503}, {"message", "Loading model"}}}});
      else answer(res, 200, {{"status", "ok"}});
    });
    srv.Get("/props", [this](const httplib::Request& req, httplib::Response& res) {
      if (!keyOK(req, res)) return;
      answer(res, 200, {{"build_info", b.buildInfo}, {"model_path", b.modelPath}});
    });
    srv.Post("/v1/embeddings", [this](const httplib::Request& req, httplib::Response& res) {
      if (!keyOK(req, res)) return;
      // Recorded after the key check but before parsing: refused callers leave no body here,
      // malformed requests do.
      record("/v1/embeddings", req.body);
      json in = json::parse(req.body, nullptr, false);
      std::vector<std::string> texts;
      // On a non-const json, a missing "input" is inserted as null, so it matches neither branch
      // and ends in the 400 answer.
      if (in.is_object() && in["input"].is_string()) texts.push_back(in["input"]);
      else if (in.is_object() && in["input"].is_array())
        for (const auto& t : in["input"]) texts.push_back(t.is_string() ? t.get<std::string>() : t.dump());
      else return answer(res, 400, {{"error", {{"message", "\"input\" must be a string or a list of strings"}}}});
      std::vector<size_t> lens;
      for (const auto& t : texts) lens.push_back(t.size());
      // Called before the size check, so requests refused for length are reported as well.
      if (onInputs) onInputs(lens);
      for (const auto& t : texts)
        if (b.maxInputBytes && t.size() > b.maxInputBytes)
          return answer(res, 500,
                        {{"error",
                          {{"code", 500},
                           {"message", "the request exceeds the available context size, try increasing it"}}}});
      json data = json::array();
      for (size_t i = 0; i < texts.size(); ++i) {
        auto v = VectorFor(texts[i], b.dims);
        if (i == 0 && b.shortFirst) v.pop_back();
        data.push_back({{"index", i}, {"embedding", v}, {"object", "embedding"}});
      }
      // The drop comes before the reversal, so it is the last input's vector that goes missing:
      // three inputs with both switches on give indices 1, 0. Each element keeps its original
      // index, which lets a client restore the order.
      if (b.dropLast && !data.empty()) data.erase(data.end() - 1);
      if (b.reverse) std::reverse(data.begin(), data.end());
      answer(res, 200, {{"data", data}, {"model", b.modelPath}, {"object", "list"}});
    });
    srv.Post("/api/embed", [this](const httplib::Request& req, httplib::Response& res) {
      record("/api/embed", req.body);
      json in = json::parse(req.body, nullptr, false);
      // Takes a single text only; a list of inputs gets the 400 answer.
      if (!in.is_object() || !in["input"].is_string()) return answer(res, 400, {{"error", "input must be a text"}});
      answer(res, 200, {{"model", in["model"]}, {"embeddings", json::array({VectorFor(in["input"], b.dims)})}});
    });
  }
};

StandIn::StandIn(Behaviour b) : impl_(std::make_unique<Impl>()) {
  impl_->b = std::move(b);
  // The flag is copied out of the behaviour because Release changes it while handlers may be
  // reading.
  impl_->loading = impl_->b.loading;
  impl_->routes();
}

StandIn::~StandIn() { Stop(); }

int StandIn::Start(const std::string& host, int port) {
  Impl& i = *impl_;
  if (port == 0) i.port = i.srv.bind_to_any_port(host);
  else i.port = i.srv.bind_to_port(host, port) ? port : -1;
  if (i.port < 0) return -1;
  // An earlier run must have been stopped first: assigning to a thread that is still joinable
  // terminates the program.
  i.task = std::thread([&i] { i.srv.listen_after_bind(); });
  // cpp-httplib 0.11 has no readiness signal; Stop before the loop runs
  // would not end it.
  while (!i.srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return i.port;
}

void StandIn::Stop() {
  // Makes Stop harmless before Start and when repeated, as happens when the destructor follows an
  // explicit call.
  if (impl_->task.joinable()) {
    impl_->srv.stop();
    impl_->task.join();
  }
}

void StandIn::Release() { impl_->loading = false; }
int StandIn::Port() const { return impl_->port; }

std::vector<std::string> StandIn::Bodies(const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  // find leaves the map unchanged for a path that was not requested, and the result is a copy, so
  // it stays valid after the lock is released.
  auto it = impl_->bodies.find(path);
  return it == impl_->bodies.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> StandIn::Paths() const {
  std::lock_guard lk(impl_->mu);
  return impl_->paths;
}

// Stored without the mutex, so set it before requests can arrive.
void StandIn::OnInputs(std::function<void(const std::vector<size_t>&)> fn) { impl_->onInputs = std::move(fn); }

}  // namespace quorl::embed::standin
