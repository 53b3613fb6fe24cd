// The newest release the library carries: release manifests are ordinary
// files tagged "quorl-release"; only those signed by a key this node trusts
// count. Reading them means blob reads, maybe fetches from peers and
// signature checks, so the answer is kept for a minute or until the op log
// moves (a new manifest is a new op), and a manifest that could not be
// fetched is not asked for again for five minutes.
#include <fstream>
#include <sstream>

#include "engine/ui/reading/reading.h"
#include "engine/update/update.h"

namespace quorl::ui {

namespace b = quorl::base;

namespace {

bool missedRecently(Server& s, const std::string& hash) {
  ReadingState& st = *s.State().reading;
  std::lock_guard lock(st.manifestMissMu);
  auto it = st.manifestMiss.find(hash);
  return it != st.manifestMiss.end() && Now(s) - it->second < kManifestMissFor;
}

void noteMiss(Server& s, const std::string& hash) {
  ReadingState& st = *s.State().reading;
  std::lock_guard lock(st.manifestMissMu);
  st.manifestMiss[hash] = Now(s);
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

}  // namespace

std::string LatestReleaseUncached(Server& s) {
  repo::Repo& r = *s.Repo;
  auto files = r.FilesByTag("quorl-release");
  if (!files) return "";
  std::vector<std::string> docs;
  for (const auto& f : *files) {
    std::string path = r.BlobPathEnsured(f.Hash);
    if (!r.HasBlob(f.Hash)) {
      if (!s.FetchManifest || missedRecently(s, f.Hash)) continue;
      auto got = s.FetchManifest(f.Hash);
      if (!got) {
        noteMiss(s, f.Hash);
        continue;
      }
      path = *got;
    }
    if (auto text = readFile(path)) docs.push_back(std::move(*text));
  }
  return update::NewestVersion(docs, s.TrustedKeys);
}

std::string LatestRelease(Server& s) {
  if (s.TrustedKeys.empty()) return "";
  const int64_t high = s.Repo->OpsHigh();
  ReadingState& st = *s.State().reading;
  {
    std::lock_guard lock(st.relMu);
    if (st.relVal && st.relHigh == high && Now(s) - st.relAt < kReleaseFor) return *st.relVal;
  }
  std::string v = LatestReleaseUncached(s);
  std::lock_guard lock(st.relMu);
  st.relVal = v;
  st.relHigh = high;
  st.relAt = Now(s);
  return v;
}

}  // namespace quorl::ui
