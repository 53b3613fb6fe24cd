// Text embedders: texts become vectors for vector search, memory notes and
// the decisions service.
//
// Two embedders live here. The node embedder (EmbedText) embeds one text at
// a time, through an external embedding server when QUORL_EMBEDDER names one
// (an ollama-style "/api/embed"), else through the node sidecar. The
// decision embedder (EmbedBgeSmall) embeds batches through the decision
// sidecar into 384 single-precision numbers per text. Both sidecars are
// llama.cpp's llama-server, run as children of this process from the
// embedding directory, on 127.0.0.1 at QUORL_EMBED_PORT and the port above.
//
// A sidecar starts when a caller first needs a vector from it, and lives as
// long as this process does (it is ended with it, even when the process
// dies). Each start hands the child a fresh random key; a server on the port
// that does not prove it holds that key is never sent a text, whoever
// started it.
//
// Files: paths.cpp (the embedding directory, knobs, labels), sidecar.cpp
// (finding, starting, waiting for and trusting a sidecar), node.cpp (the node
// embedder), status.cpp (status report, device listing, library advice),
// bge.cpp (the decision embedder), vectors.cpp (the vector encodings).
//
// Every function may be called from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base.h"

namespace quorl::embed {

using Vector = std::vector<double>;

// The vectors of one batch in one block, for a caller that writes a
// thousand of them at once: vector i is Numbers from Ends[i - 1] (0 for the
// first) up to Ends[i]. A batch is two allocations, not one per text, and a
// caller that keeps the block for the next batch (clear keeps its room)
// makes and frees none.
struct Vectors {
  std::vector<double> Numbers;
  std::vector<size_t> Ends;

  size_t size() const { return Ends.size(); }
  std::span<const double> operator[](size_t i) const {
    const size_t from = i ? Ends[i - 1] : 0;
    return {Numbers.data() + from, Ends[i] - from};
  }
  void push(std::span<const double> v) {
    Numbers.insert(Numbers.end(), v.begin(), v.end());
    Ends.push_back(Numbers.size());
  }
  void clear() {
    Numbers.clear();
    Ends.clear();
  }
};

// ------------------------------------------------------------- locations

// QUORL_EMBED_DIR trimmed; when empty, "<config dir>/orvantis/embed" (the
// config dir is XDG_CONFIG_HOME when absolute, else ~/.config); without a
// home, "<temp dir>/orvantis/embed".
std::string EmbedDir();
std::string EmbedServerPath();  // <dir>/bin/llama-server
std::string EmbedModelPath();   // <dir>/nomic-embed-text-v1.5.Q8_0.gguf
std::string BgeSmallPath();     // <dir>/bge-small-en-v1.5-q8_0.gguf
std::string embedLogPath();     // <dir>/embed.log
std::string bgeLogPath();       // <dir>/embed-bge.log

// The server program and the node model are present (regular files of
// positive size).
bool EmbedInstalled();
// The server program and the decision model are present.
bool BgeSmallInstalled();

// QUORL_EMBED_PORT trimmed as a decimal integer; 11435 when missing, not a
// number, zero, negative, or too high to leave the decision sidecar a port.
int EmbedPort();
// "http://127.0.0.1:<EmbedPort()>" and the same with the port above it.
std::string embedBaseURL();
std::string bgeURL();

// QUORL_EMBED_MODEL when set; else "nomic-embed-text" with an external
// server or nothing installed; else "nomic-embed-text-v1.5 (built-in)".
std::string embedderModel();
// QUORL_EMBEDDER is set, or EmbedInstalled().
bool EmbedderConfigured();
// "<label of bin/.bundle, or llama.cpp b10830> linux/amd64 cpu".
std::string EmbedBuild();
// The platform this program runs on: "linux/amd64", "linux/arm64".
const char* PlatformLabel();

// ------------------------------------------------------------ node embedder

// The vector of the text's first 6000 bytes, from the external server when
// QUORL_EMBEDDER is set, else from the node sidecar (started when needed).
// Failures: "no embedder on this node — …" when neither is there; the
// sidecar's start errors (see EnsureEmbedServer); "embedder: %w" (transport),
// "embedder reply unreadable: %w", "embedder: %s" (the server's error text),
// "embedder returned no vector".
base::Result<Vector> EmbedText(std::string_view text);

// The node sidecar running, healthy and this process's own; its base
// address. Failures: "the built-in embedder is not installed — …"; "port %d
// is taken by something that is not an embedding server; set
// QUORL_EMBED_PORT"; "port %d is taken by an embedding server that this
// node did not start; set QUORL_EMBED_PORT"; "the built-in embedder did not
// answer on %s within 60 s (see %s)" (or "30 s" when another caller's start
// was awaited), naming the log; "starting %s: %w". A call that finds the
// child still loading waits for it rather than starting another.
base::Result<std::string> EnsureEmbedServer();

// GET <base>/health within 2 s answers 200.
bool embedHealthy(const std::string& base);

// ------------------------------------------------------------ status

struct EmbedReport {
  bool Installed = false;
  std::string Directory;
  bool Running = false;  // the node sidecar is healthy and this process's own
  std::string BaseURL;   // set only when running
  std::string ServerBuild;
  std::string ModelFile;
  double ModelMB = 0;
  std::vector<std::string> Devices;  // empty, never absent
  std::string Problem;
  bool BgeInstalled = false;
  bool BgeRunning = false;  // the decision sidecar, likewise
};
// Never starts a sidecar; the first report of the process may run the
// server program once (EmbedDevices).
EmbedReport EmbedStatus();

// Ends the sidecars this process started (SIGTERM to each one's group,
// SIGKILL after a few seconds) and forgets them; the next embedding that
// needs one starts it again. A node's Stop calls it, so that no child of a
// node outlives it. Thread-safe.
void StopSidecars();

// The devices the server program lists with "--list-devices", computed once
// per process (empty when not installed then). A failure of the listing is
// kept as the problem text that EmbedStatus reports.
std::vector<std::string> EmbedDevices();

// The library named in a loader error ("error while loading shared
// libraries: <name>: …"), or empty.
std::string missingSharedLib(std::string_view output);
// Distribution packages that supply a library, by its file name.
std::vector<std::string> embedLibPackages(std::string_view lib);
// "%s cannot load: %s is missing from this system — %s, or drop the file
// beside the server in %s (its RUNPATH is $ORIGIN)".
std::string embedMissingLibAdvice(std::string_view lib, std::string_view serverDir);

// ------------------------------------------------------------ decision embedder

inline constexpr size_t BgeDims = 384;
inline constexpr size_t BgeBatch = 64;
inline constexpr size_t BgeMaxBytes = 1500;
inline constexpr size_t BgeMinBytes = 64;

// One 384-number vector per text, in input order, each number a
// single-precision value. Texts are sent 64 at a time, each cut to 1500
// bytes on a character boundary; a batch refused for its size is re-sent
// one text at a time, a refused text halved until accepted (below 64 bytes
// the refusal fails the call). The sidecar is made sure of first, also for
// an empty list. Failures: ensureBge's; "decision embedder: %w" (transport),
// "decision embedder reply unreadable (HTTP %d): %w", "decision embedder:
// %s" (the server's message), "decision embedder returned %d vectors for %d
// inputs", "decision embedder: a vector at index %d of length %d". A failure
// returns no vectors at all.
base::Result<std::vector<Vector>> EmbedBgeSmall(const std::vector<std::string>& texts);

// The decision sidecar running, healthy and this process's own, on
// EmbedPort() + 1; its base address. Failures: "the decision embedder
// (bge-small) is not installed — run `orvantis embed install`"; "port %d
// (the decision embedder's: QUORL_EMBED_PORT + 1) is taken by something that
// is not an embedding server" (or "… by an embedding server that this node
// did not start"); "the decision embedder did not answer on %s within 60 s
// (see %s)" (or "30 s"); "starting %s: %w".
base::Result<std::string> ensureBge();

// The error's text, lower-cased, holds "too large", "exceed" or
// "context size".
bool errTooLong(const base::Error& err);
// The longest prefix of at most n bytes that is valid UTF-8.
std::string bgeCut(std::string_view text, size_t n);

// ------------------------------------------------------------ encodings

// First 8 bytes of SHA-256 of bgeCut(text, 1500), as 16 lower-case hex
// digits: it names exactly the text that the decision embedder sends.
std::string TextDigest(std::string_view text);
// "[0.5,-1e-05,0.1]": each element as the shortest text that reads back to
// the same single-precision value.
std::string VectorJSON(const Vector& v);
// The same text appended to `out`, for callers building a larger text.
void AppendVectorJSON(std::string& out, const Vector& v);
void AppendVectorJSON(std::string& out, std::span<const double> v);
// The most bytes VectorJSON writes for n numbers, to reserve room once.
size_t VectorJSONBound(size_t n);
// Standard padded base64 of little-endian single-precision numbers; an
// empty vector for anything else (bad base64, no bytes, a length that is
// not a multiple of 4).
Vector DecodeVector(std::string_view b64);

}  // namespace quorl::embed
