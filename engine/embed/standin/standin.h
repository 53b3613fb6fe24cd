// A stand-in embedding server for the embedders' tests: it answers like
// llama-server ("/health", "/props", "/v1/embeddings") and like an external
// ollama-style server ("/api/embed") with deterministic, normalised vectors
// made from hashed words, and can be told to misbehave.
//
// Run in-process (StandIn) or as the program "llama-server" (standin_main),
// which the sidecar tests place in a temporary embedding directory. The
// program reads its behaviour from "standin.json" in its working folder and
// appends one line per start to "starts.jsonl" and one per embedding
// request to "requests.jsonl" there, so tests can see what reached it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorl::embed::standin {

struct Behaviour {
  std::string apiKey;     // when set, every path but /health needs "Bearer <key>"
  std::string modelPath;  // "/props" model_path
  std::string buildInfo = "b0-standin";
  size_t dims = 384;
  bool loading = false;        // "/health" answers 503 until Release()
  size_t maxInputBytes = 0;    // refuse longer inputs for the context size (0: none)
  bool dropLast = false;       // one vector fewer than inputs
  bool shortFirst = false;     // the first vector one number short
  bool reverse = false;        // elements in reverse order
  // As an ollama-style server: the "/api/version" text and the "/api/ps"
  // models (a JSON list's text); an empty models text answers "/api/ps"
  // with 404 and no JSON.
  std::string version = "0.0.0-standin";
  std::string psModels = "[]";
};

// The vector the stand-in gives a text: words hashed into the dimensions,
// normalised to length 1 (the first dimension for a text without words).
std::vector<double> VectorFor(const std::string& text, size_t dims);

class StandIn {
 public:
  explicit StandIn(Behaviour b);
  ~StandIn();
  // Listens on host:port (0: any free port) in a task of its own; the
  // bound port, or -1.
  int Start(const std::string& host, int port);
  void Stop();
  void Release();  // loading ends
  int Port() const;

  // Bodies of the requests received on a path, in order.
  std::vector<std::string> Bodies(const std::string& path) const;
  // The path of every request received, as sent, in order.
  std::vector<std::string> Paths() const;
  // Called with each embedding request's input lengths (program: log file).
  void OnInputs(std::function<void(const std::vector<size_t>&)> fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorl::embed::standin
