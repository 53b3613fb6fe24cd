// Deleting a dataset: its member files and manifest folder on a file
// system, or its whole prefix on an object store through the provider's own
// command-line tool (DuckDB cannot delete objects, and the engine holds no
// object-store credentials).
//
// The tools are started from an argument vector (the base layer's child
// start); no shell ever sees a root. What is deleted follows from the caller's root alone:
// the manifest, read from the store, only has to agree with it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/child.h"
#include "engine/lake/storejobs.h"
#include "engine/lake/storeinternal.h"

namespace quorl::lake {

namespace {

using storeinternal::trimSpace;
using storeinternal::dropTrailingSlashes;

// The part of a tool's output an error message keeps: its end, where the
// reason stands.
constexpr size_t toolOutputMax = 64 * 1024;

// Finding one of these in the first element of an address is how parseAzureURI tells an account
// host from a container name.
constexpr std::string_view blobEndpoint = "blob.core.windows.net";
constexpr std::string_view dfsEndpoint = "dfs.core.windows.net";

// Strips slashes at both ends, so "/a/b/" and "a/b" name the same prefix, and a prefix of slashes
// alone becomes empty at the front loop.
std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return dropTrailingSlashes(s);
}

std::string missingTool(std::string_view root, std::string_view tool) {
  return base::Sprintf(
      "deleting %s needs the %s CLI: DuckDB cannot delete objects and quorl holds no credentials of its own", root,
      tool);
}

struct toolRun {
  std::string output;  // standard output and error together, its last toolOutputMax bytes
  base::Error err;     // start failure or exit status
};

// Runs the program at `path` with `argv` (argv[0] its name) and this
// process's environment, collecting its output until it ends.
toolRun runTool(const std::string& path, const std::vector<std::string>& argv) {
  // A start failure leaves output empty and err set; a nonzero exit or a signal sets err beside
  // the collected output; exit status 0 leaves err unset.
  toolRun res;
  base::ChildSpec spec;
  spec.argv = argv;
  // Callers pass the bare tool name first, so argv must not be empty. It is replaced by the path
  // that findOnPath chose, so the program started is the one that was checked.
  spec.argv[0] = path;
  // Standard error joins standard output, so a tool's reason for failing is in the same text that
  // runFound puts in its message.
  spec.err = base::kChildAsOut;
  auto run = base::RunChild(spec, {base::Duration(0), toolOutputMax, base::RunLimits::Over::KeepTail});
  if (!run) {
    res.err = run.error();
    return res;
  }
  // The leading ellipsis shows that the beginning was dropped and only the tail is kept.
  res.output = run->overflowed ? "…" + run->output : std::move(run->output);
  const int status = run->status;
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    res.err = base::Errorf("exit status %d", WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    res.err = base::Errorf("killed by signal %d", WTERMSIG(status));
  return res;
}

// Runs a tool found on PATH; the error names the command with `label`.
base::Status runFound(std::string_view label, const std::string& path, const std::vector<std::string>& argv) {
  toolRun r = runTool(path, argv);
  if (r.err) return base::Failf("%s: %v: %s", label, r.err, trimSpace(r.output));
  return base::Ok();
}

// These are the characters the storage tools may expand as patterns. In a container name or prefix
// they could widen a deletion to other datasets, so checkObjectTarget refuses them.
bool hasWildcard(std::string_view s) { return s.find_first_of("*?[]") != std::string_view::npos; }

// Whether a "/"-separated key prefix has an empty, "." or ".." element.
bool oddElements(std::string_view p) {
  // An empty prefix is not odd here; checkObjectTarget refuses it beforehand with a message of its
  // own.
  if (p.empty()) return false;
  size_t i = 0;
  // The bound includes p.size() so that a trailing slash counts: for "a/" the second pass starts
  // at i = 2, finds an empty element and returns true. "a//b" is caught the same way in the
  // middle.
  while (i <= p.size()) {
    size_t e = p.find('/', i);
    if (e == std::string_view::npos) e = p.size();
    const std::string_view el = p.substr(i, e - i);
    if (el.empty() || el == "." || el == "..") return true;
    i = e + 1;
  }
  return false;
}

// The refusal of an object-store root as a deletion target: the tools take
// the whole prefix, so it must name one dataset's prefix and nothing wider.
base::Status checkObjectTarget(std::string_view root) {
  std::string prefix;
  if (IsAzureURI(root)) {
    const AzureAddress a = parseAzureURI(root);
    // An address that holds only an account host parses to an empty container and stops here,
    // before any tool could be given it.
    if (a.Container.empty()) return base::Failf("cannot find the container in %q", root);
    if (hasWildcard(a.Container)) return base::Failf("refusing to delete %s: its container name holds wildcards", root);
    prefix = trimSlashes(a.Prefix);
  } else {
    const std::string_view rest = root.substr(root.find("://") + 3);
    const size_t slash = rest.find('/');
    if (slash != std::string_view::npos) prefix = trimSlashes(rest.substr(slash + 1));
  }
  if (prefix.empty())
    return base::Failf("refusing to delete %s: that is the top of a bucket or container, not one dataset's prefix",
                       root);
  if (oddElements(prefix))
    return base::Failf("refusing to delete %s: its path holds an empty, \".\" or \"..\" element", root);
  if (hasWildcard(prefix))
    return base::Failf("refusing to delete %s: the tools would take its \"*\", \"?\", \"[\" or \"]\" as wildcards",
                       root);
  return base::Ok();
}

// Compares the last 8 characters, the length of ".parquet", without regard to case, so
// "PART.PARQUET" passes. The length test keeps the subtraction below from wrapping around.
bool endsWithParquet(std::string_view name) {
  if (name.size() < 8) return false;
  std::string tail(name.substr(name.size() - 8));
  for (char& c : tail) c = char(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".parquet";
}

// The refusal of a member of a local dataset that the analysis of `root`
// could not have listed: a Parquet file below the root, outside "_quorl",
// not reached through a link that leaves the root.
base::Status checkLocalMember(const std::string& root, const std::string& realRoot, const std::string& path) {
  // The path is cleaned before it is compared, so the test applies to the same form that
  // deleteLocal later unlinks. The root itself is refused as a member too.
  const std::string clean = StoreDatasetRoot(path);
  if (clean == root || !InsideRoot(clean, root))
    return base::Failf("refusing to delete %s: its manifest lists %s, which lies outside it", root, path);
  // For the root "/data/ds" the member "/data/ds/x/p.parquet" becomes "x/p.parquet". The root "/"
  // already ends in its slash, so just one character is cut there.
  const std::string rel = clean.substr(root == "/" ? 1 : root.size() + 1);
  // A "_quorl" folder counts at any depth, not just at the top. The slashes in the patterns keep a
  // name such as "my_quorl" from matching.
  const bool inQuorl = rel == "_quorl" || rel.starts_with("_quorl/") || rel.find("/_quorl/") != std::string::npos;
  if (inQuorl || !endsWithParquet(clean))
    return base::Failf("refusing to delete %s: its manifest lists %s, which is not one of its Parquet files", root,
                       path);
  // The parent directory is resolved, not the file: unlink removes a link itself and never its
  // target, so what matters is where the directory holding the entry really lies.
  std::error_code ec;
  const auto parent = std::filesystem::canonical(std::filesystem::path(clean).parent_path(), ec);
  if (!ec && !realRoot.empty() && !InsideRoot(parent.string(), realRoot))
    return base::Failf("refusing to delete %s: its manifest lists %s, which a link leads outside it", root, path);
  return base::Ok();
}

// Expects members that checkLocalMember has already accepted. The files go first and the "_quorl"
// folder after them, so a failed unlink returns with the manifest folder still in place and the
// deletion can be run again.
base::Status deleteLocal(const std::string& root, const StoreManifest& m) {
  for (const auto& mem : m.Members) {
    const std::string clean = StoreDatasetRoot(mem.Path);
    // A file that is already gone is no failure, which lets a second run pass over what an
    // interrupted one removed.
    if (::unlink(clean.c_str()) != 0 && errno != ENOENT)
      return base::Failf("removing %s: %w", mem.Path, base::SysError("remove", clean, errno));
  }
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(root) / "_quorl", ec);
  // Directories are removed only when empty, so files under the root that the manifest does not
  // list survive, along with the directories that hold them.
  pruneEmptyDirs(root);
  return base::Ok();
}

base::Status azureDeletePrefix(const std::string& root) {
  const std::string az = findOnPath("az");
  if (az.empty()) return base::Fail(base::Errorf("%s", missingTool(root, "az")));
  const AzureAddress a = parseAzureURI(root);
  const std::string account = azureAccount(a.Account);
  if (a.Container.empty()) return base::Failf("cannot find the container in %q", root);
  const std::string_view prefix = trimSlashes(a.Prefix);
  const std::string pattern = prefix.empty() ? "*" : std::string(prefix) + "/*";
  std::vector<std::string> argv{"az", "storage", "blob", "delete-batch", "--source", a.Container, "--pattern", pattern};
  // With no account in the address or the environment the flag is left out, and the tool falls
  // back on its own configuration.
  if (!account.empty()) {
    argv.push_back("--account-name");
    argv.push_back(account);
  }
  return runFound("az storage blob delete-batch", az, argv);
}

base::Status gcsDeletePrefix(const std::string& root) {
  const GCSTool t = gcsCLI();
  if (!t.Found) return base::Fail(base::Errorf("%s", missingTool(root, "gcloud or gsutil")));
  std::vector<std::string> argv{t.Name};
  // The lead words go between the program and "rm", giving "gcloud storage rm --recursive <root>"
  // or "gsutil -m rm -r <root>".
  argv.insert(argv.end(), t.Lead.begin(), t.Lead.end());
  argv.push_back("rm");
  argv.push_back(t.Name == "gcloud" ? "--recursive" : "-r");
  argv.push_back(std::string(dropTrailingSlashes(root)));
  return runFound(t.Name + " rm", findOnPath(t.Name), argv);
}

base::Status awsDeletePrefix(const std::string& root, const std::string& aws) {
  std::vector<std::string> argv{"aws", "s3", "rm", std::string(dropTrailingSlashes(root)), "--recursive"};
  // Lets the tool reach an S3-compatible store at another endpoint; unset or blank, the flag is
  // omitted.
  const std::string endpoint(trimSpace(base::EnvString("QUORL_S3_ENDPOINT")));
  if (!endpoint.empty()) {
    argv.push_back("--endpoint-url");
    argv.push_back(endpoint);
  }
  return runFound("aws s3 rm", aws, argv);
}

// The same dataset root, written either way (trailing "/", a path not yet
// cleaned).
bool sameRoot(std::string_view a, std::string_view b) {
  // An object address and a local path are never the same root. Addresses may differ in trailing
  // slashes alone, because key text is significant, while local paths are compared in their
  // cleaned form.
  if (IsURI(a) != IsURI(b)) return false;
  if (IsURI(a)) return dropTrailingSlashes(a) == dropTrailingSlashes(b);
  return StoreDatasetRoot(a) == StoreDatasetRoot(b);
}

}  // namespace

std::string findOnPath(std::string_view name) {
  // A name with a slash would be a path rather than something to look up, so it finds nothing.
  if (name.empty() || name.find('/') != std::string_view::npos) return {};
  const char* path = std::getenv("PATH");
  std::string_view p = path ? path : "";
  while (true) {
    const size_t colon = p.find(':');
    std::string dir(p.substr(0, colon));
    // An empty PATH element means the current directory, as POSIX has it. An unset PATH is treated
    // as one empty element, so the loop still runs once.
    if (dir.empty()) dir = ".";
    const std::string cand = dir + "/" + std::string(name);
    struct stat st {};
    // The regular-file test is needed because directories usually carry the execute bit as well
    // and would pass access alone.
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
    if (colon == std::string_view::npos) break;
    p.remove_prefix(colon + 1);
  }
  return {};
}

// Splits the three address forms into account, container and prefix. Parts the address does not
// name stay empty, and callers must check the container before using it.
AzureAddress parseAzureURI(std::string_view root) {
  for (std::string_view s : {"az://", "azure://", "abfss://", "abfs://"})
    if (root.starts_with(s)) {
      root.remove_prefix(s.size());
      break;
    }
  root = dropTrailingSlashes(root);
  AzureAddress a;
  auto accountOf = [](std::string_view host) { return std::string(host.substr(0, host.find('.'))); };
  if (const size_t at = root.find('@'); at != std::string_view::npos) {
    a.Container = root.substr(0, at);
    std::string_view rest = root.substr(at + 1);
    const size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    if (slash != std::string_view::npos) a.Prefix = rest.substr(slash + 1);
    a.Account = accountOf(host);
    return a;
  }
  const size_t slash = root.find('/');
  const std::string_view head = root.substr(0, slash);
  const std::string_view tail = slash == std::string_view::npos ? std::string_view() : root.substr(slash + 1);
  if (head.find(blobEndpoint) == std::string_view::npos && head.find(dfsEndpoint) == std::string_view::npos) {
    a.Container = head;
    a.Prefix = tail;
    return a;
  }
  a.Account = accountOf(head);
  if (slash == std::string_view::npos) return a;
  const size_t next = tail.find('/');
  a.Container = tail.substr(0, next);
  if (next != std::string_view::npos) a.Prefix = tail.substr(next + 1);
  return a;
}

// An account named in the address wins over the environment. The result may be empty, which
// azureDeletePrefix takes as no account flag.
std::string azureAccount(std::string_view fromAddress) {
  if (!fromAddress.empty()) return std::string(fromAddress);
  return std::string(trimSpace(base::EnvString("QUORL_AZURE_ACCOUNT")));
}

// Prefers gcloud when both tools are installed. The words in braces are what gcsDeletePrefix puts
// before "rm"; the empty result has to be tested through Found.
GCSTool gcsCLI() {
  if (!findOnPath("gcloud").empty()) return {"gcloud", {"storage"}, true};
  if (!findOnPath("gsutil").empty()) return {"gsutil", {"-m"}, true};
  return {};
}

void pruneEmptyDirs(const std::string& root) {
  std::vector<std::string> dirs;
  // Depth first, a directory before its contents, links never followed.
  auto walk = [&](auto&& self, const std::string& dir) -> void {
    for (const auto& n : storeinternal::sortedNames(dir)) {
      const std::string p = dir + "/" + n;
      struct stat st {};
      // lstat sees a link as a link, so a linked directory is neither entered nor listed, and
      // nothing beyond it is touched.
      if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      dirs.push_back(p);
      self(self, p);
    }
  };
  walk(walk, root);
  // Walking the list backwards reaches children before their parents: "x", "x/y", "z" are tried as
  // "z", "x/y", "x". rmdir fails on a directory that still holds something, and ignoring that
  // failure is what keeps such directories.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::rmdir(it->c_str());
  ::rmdir(root.c_str());
}

// Checks first, deletes last. With apply false the same refusals and tool lookups run and the
// report is filled, but nothing is deleted and Removed is not set, so a dry run shows what a real
// one would refuse up front.
DeleteReport DeleteStore(std::string_view requested, const StoreManifest& m, bool apply) {
  DeleteReport rep;
  rep.Root = m.Root;
  // File and byte totals come from the manifest, not from a listing of the store, and are filled
  // in before the checks, so a refused deletion reports them too.
  rep.Files = int64_t(m.Members.size());
  for (const auto& mem : m.Members) rep.Bytes += mem.Bytes;
  const std::string root(requested);
  const bool uri = IsURI(root);
  if (IsAzureURI(root))
    rep.How = "az cli";
  else if (IsGCSURI(root))
    rep.How = "gcloud/gsutil";
  else if (uri)
    rep.How = "aws cli";
  else
    rep.How = "filesystem";

  // Comes before the address is taken apart, since the later steps rely on a well-formed root.
  // Surrounding blanks are refused rather than trimmed, so the root acted on is exactly the one
  // given.
  if (!ValidStoreRoot(root) || root != trimSpace(root)) {
    rep.Err = base::Errorf("refusing to delete %q: a store root is an object-store address or an absolute path", root);
    return rep;
  }
  if (!sameRoot(root, m.Root)) {
    rep.Err = base::Errorf(
        "refusing to delete %s: the manifest found there names the root %q, so it was moved or edited — re-run "
        "analyze on %s",
        root, m.Root, root);
    return rep;
  }

  if (uri) {
    // The tools remove by prefix and not by manifest member, so the width of the root is judged
    // before any of them is looked up or started.
    if (auto st = checkObjectTarget(root); !st) {
      rep.Err = st.error();
      return rep;
    }
    // Without apply this keeps its initial value, and the test after the branches passes.
    base::Status st;
    if (IsAzureURI(root)) {
      // Looked up outside the apply test so that a dry run also reports a missing tool.
      if (findOnPath("az").empty()) {
        rep.Err = base::Errorf("%s", missingTool(root, "az"));
        return rep;
      }
      if (apply) st = azureDeletePrefix(root);
    } else if (IsGCSURI(root)) {
      if (!gcsCLI().Found) {
        rep.Err = base::Errorf("%s", missingTool(root, "gcloud or gsutil"));
        return rep;
      }
      if (apply) st = gcsDeletePrefix(root);
    } else {
      const std::string aws = findOnPath("aws");
      if (aws.empty()) {
        rep.Err = base::Errorf("%s", missingTool(root, "aws"));
        return rep;
      }
      if (apply) st = awsDeletePrefix(root, aws);
    }
    if (!st) {
      rep.Err = st.error();
      return rep;
    }
    rep.Removed = apply;
    return rep;
  }

  const std::string clean = StoreDatasetRoot(root);
  if (clean == "/") {
    rep.Err = base::Errorf("refusing to delete %s: that is the whole file system", root);
    return rep;
  }
  std::error_code ec;
  // Resolves links, so that a root which is itself a link to "/" is caught below. If the root
  // cannot be resolved, realRoot stays empty and checkLocalMember leaves out its link test.
  const auto real = std::filesystem::canonical(clean, ec);
  const std::string realRoot = ec ? std::string() : real.string();
  if (realRoot == "/") {
    rep.Err = base::Errorf("refusing to delete %s: it leads to the whole file system", root);
    return rep;
  }
  // All members are checked before the first unlink, so a single foreign entry in the manifest
  // refuses the deletion while the dataset is still whole.
  for (const auto& mem : m.Members)
    if (auto st = checkLocalMember(clean, realRoot, mem.Path); !st) {
      rep.Err = st.error();
      return rep;
    }
  if (!apply) return rep;
  if (auto st = deleteLocal(clean, m); !st) {
    rep.Err = st.error();
    return rep;
  }
  rep.Removed = true;
  return rep;
}

}  // namespace quorl::lake
