/*
 * Works out where the embedding files, logs, ports, model names and thread counts come from, using
 * environment variables first and fixed fallbacks after. The file paths all hang off EmbedDir, so
 * moving that directory moves the server, both models and the logs together. No function here
 * keeps its result, so a changed variable or a newly installed file shows at the next call.
 */
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <thread>

#include "engine/base/processors.h"
#include "engine/embed/internal.h"

namespace quorl::embed {

namespace b = quorl::base;

namespace {

constexpr const char* defaultBuild = "llama.cpp b10830";

// The casts matter: isspace is undefined for negative values, which a plain char gives for bytes
// above 127 where char is signed.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Directories and zero-length files do not count, so an empty model file reads as not installed.
// stat follows symbolic links, so a link to a real file does count.
bool present(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > 0;
}

}  // namespace

const char* PlatformLabel() {
#if defined(__x86_64__)
  return "linux/amd64";
#elif defined(__aarch64__)
  return "linux/arm64";
#else
  return "linux/unknown";
#endif
}

std::string EmbedDir() {
  // An override is used as it stands, without the "/orvantis/embed" suffix; one of blanks only is
  // ignored.
  std::string dir = trim(env("QUORL_EMBED_DIR"));
  if (!dir.empty()) return dir;
  std::string base = b::UserConfigDir();
  if (base.empty()) base = b::SystemTempDir();
  return base + "/orvantis/embed";
}

std::string EmbedServerPath() { return EmbedDir() + "/bin/llama-server"; }
std::string EmbedModelPath() { return EmbedDir() + "/nomic-embed-text-v1.5.Q8_0.gguf"; }
std::string BgeSmallPath() { return EmbedDir() + "/bge-small-en-v1.5-q8_0.gguf"; }
std::string embedLogPath() { return EmbedDir() + "/embed.log"; }
std::string bgeLogPath() { return EmbedDir() + "/embed-bge.log"; }

bool EmbedInstalled() { return present(EmbedServerPath()) && present(EmbedModelPath()); }
bool BgeSmallInstalled() { return present(EmbedServerPath()) && present(BgeSmallPath()); }

int EmbedPort() {
  const int64_t p = b::EnvInt("QUORL_EMBED_PORT", 0);
  // The decision sidecar needs the port above this one.
  return p > 0 && p < 65535 ? static_cast<int>(p) : 11435;
}

std::string embedBaseURL() { return "http://127.0.0.1:" + std::to_string(EmbedPort()); }
std::string bgeURL() { return "http://127.0.0.1:" + std::to_string(EmbedPort() + 1); }

std::string embedderModel() {
  if (std::string m = env("QUORL_EMBED_MODEL"); !m.empty()) return m;
  // An external server hides the built-in label even when both are there, matching the order in
  // which EmbedText chooses.
  if (!env("QUORL_EMBEDDER").empty() || !EmbedInstalled()) return "nomic-embed-text";
  return "nomic-embed-text-v1.5 (built-in)";
}

bool EmbedderConfigured() { return !env("QUORL_EMBEDDER").empty() || EmbedInstalled(); }

std::string EmbedBuild() {
  std::string label;
  if (auto text = b::ReadFile(EmbedDir() + "/bin/.bundle")) label = trim(*text);
  if (label.empty()) label = defaultBuild;
  return label + " " + PlatformLabel() + " cpu";
}

std::string threadCount() {
  std::string t = trim(env("QUORL_EMBED_THREADS"));
  if (!t.empty()) return t;
  const int half = b::Processors() / 2;
  // Half the processors, but at least two: 16 give 8, while 2 or 1 still give 2.
  return std::to_string(half < 2 ? 2 : half);
}

}  // namespace quorl::embed
