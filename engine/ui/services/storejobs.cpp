// Store jobs: cluster, extract, refresh and copy pass over a dataset's data,
// so each runs on a task of its own under the key "store:<op>:<root>:<into>"
// and the page follows it in the job table. Every job re-analyses what it
// wrote, compares row counts, and records in the written manifest how the
// dataset was derived.
//
// The server lock guards the job records only: it is taken for each change
// of a record and for each look at the cancel flag, never across a DuckDB
// run.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <re2/re2.h>

#include "engine/lake/duck.h"
#include "engine/lake/sqlhelp.h"
#include "engine/lake/storejobs.h"
#include "engine/lake/stores.h"
#include "engine/repo/repo.h"
#include "engine/ui/services/services.h"

namespace quorl::ui {

namespace b = quorl::base;
namespace fs = std::filesystem;

namespace {

// What one job works with.
struct StoreJob {
  // The job's task works through this reference after the request has been answered, so the server
  // has to outlive every running job.
  Server& srv;
  // Null while StartStoreJob gathers the fields, and set once StartJob hands back a live record;
  // fail and done both need it set.
  std::shared_ptr<Job> job;
  // Owned strings, since the request they came from is gone by the time the task reads them. root
  // and into are already normalized, name and by trimmed.
  std::string op, program, root, into, name, by;
  json::Value body;

  // Returns nothing, so that a job can end with "return j.fail(...)". It does not stop the job by
  // itself: the caller has to return.
  void fail(const base::Error& err) const {
    UpdateJob(srv, job, [&](Job& j) {
      j.Status = "error";
      j.Error = err.Message();
    });
    srv.Log("ui: store %s failed: %v", op, err);
  }
  void fail(const std::string& text) const { fail(b::Error::New(text)); }
  void done(const std::string& note) const {
    UpdateJob(srv, job, [&](Job& j) {
      // A copy of a dataset without members has a total of 0; lifting it to 1 makes the finished
      // job read 1 of 1 instead of 0 of 0.
      if (j.Total <= 0) j.Total = 1;
      j.Status = "done";
      j.Done = j.Total;
      j.Note = note;
    });
  }
};

std::string insideText(const std::string& dst, const std::string& src) {
  return b::Sprintf("%s is inside the source %s — the next analyze of the source would sweep the copy in and "
                    "double-count its rows",
                    dst, src);
}

std::vector<std::string> memberPaths(const lake::StoreManifest& m) {
  std::vector<std::string> out;
  out.reserve(m.Members.size());
  for (const auto& mem : m.Members) out.push_back(mem.Path);
  return out;
}

// The derivation record every derived manifest carries.
void recordSource(lake::StoreManifest& dst, const std::string& kind, const StoreJob& j, const lake::StoreManifest& src) {
  // Fills in the manifest in memory only, so it has to run before WriteStoreManifest. The source's
  // rows and members are those of the manifest the job started from; runRefresh later compares the
  // source with this member list to find new files.
  dst.Derivation = kind;
  dst.SourceRoot = j.root;
  dst.SourceName = src.Name;
  dst.SourceRows = src.Rows;
  dst.ExtractBy = j.by;
  dst.SourceMembers = src.Members;
}

// Where a pasted roster is kept: <store dir>/keys/<dataset>-<column>.txt,
// every run of other characters than letters, digits, ".", "_" and "-"
// made one "-" (so no "/" can lead out of the folder).
std::string rosterPath(repo::Repo& r, const std::string& name, const std::string& by) {
  // For example, dataset "a/b" and column "user id" give "a-b-user-id.txt".
  static const re2::RE2 odd("[^a-zA-Z0-9._-]+");
  std::string slug = name + "-" + by;
  re2::RE2::GlobalReplace(&slug, odd, "-");
  return (fs::path(r.Root) / "keys" / (slug + ".txt")).string();
}

// Gives the place the key roster is read from. A keysPath wins over pasted keys: a URI is passed
// on without a look at it, while a local path must exist. Pasted keys are written to the roster
// file first, and that file's path is returned.
base::Result<std::string> resolveKeys(Server& s, const json::Value& body, const std::string& name,
                                      const std::string& by) {
  const std::string given = TrimSpace(StrField(body, "keysPath"));
  if (!given.empty()) {
    if (lake::IsURI(given)) return given;
    std::error_code ec;
    std::string abs = fs::absolute(fs::path(given), ec).lexically_normal().string();
    if (ec) abs = given;
    struct stat st {};
    if (::stat(abs.c_str(), &st) != 0) return b::Failf("keys file %s: %v", abs, b::SysError("stat", abs, errno));
    return abs;
  }
  std::string text;
  const std::string pasted = StrField(body, "keys");
  size_t pos = 0;
  // The bound is "<=" because the last line may lack a newline: nl then becomes the size and pos
  // one more, which ends the loop. "a", an empty line and " b " come out as "a" and "b", each with
  // a newline after it.
  while (pos <= pasted.size()) {
    size_t nl = pasted.find('\n', pos);
    if (nl == std::string::npos) nl = pasted.size();
    const std::string line = TrimSpace(std::string_view(pasted).substr(pos, nl - pos));
    if (!line.empty()) text += line + "\n";
    pos = nl + 1;
  }
  // A paste of nothing but blank lines ends here too, before any file is touched.
  if (text.empty()) return b::Failf("no keys given: paste a roster, or set keysPath to a file the node can read");
  const std::string path = rosterPath(*s.Repo, name, by);
  std::error_code ec;
  const fs::path dir = fs::path(path).parent_path();
  // mkdir makes this one folder and not its parents, so the store directory must already exist.
  // EEXIST is no failure, because another job may have made the folder since the check.
  if (!fs::exists(dir, ec)) {
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return b::Fail(b::SysError("mkdir", dir.string(), errno));
  }
  // The path depends on dataset and column alone, so a later paste for the same pair replaces this
  // roster. Manifests that point at it carry a digest of the keys, by which runRefresh notices the
  // change.
  if (auto st = b::WriteFileAtomic(path, text, 0644); !st) return b::Fail(st.error());
  return path;
}

// ------------------------------------------------------------ the jobs

void runCluster(const StoreJob& j, const lake::StoreManifest& src, const std::vector<std::string>& paths) {
  // Rewrites the dataset into parts arranged by one column, then proves the result by analysing
  // the target afresh and comparing its row count with the source's. The manifest is written last,
  // after that check has passed.
  if (j.by.empty()) return j.fail("by is required");
  int64_t parts = IntField(j.body, "parts");
  // Without a positive count the copy gets as many parts as the source has members: 12 files in,
  // 12 parts asked for.
  if (parts <= 0) parts = int64_t(src.Members.size());
  auto bounds = lake::Boundaries(j.program, j.root, j.by, parts, paths, src.Rows);
  if (!bounds) return j.fail(bounds.error());
  lake::ClusterOpts opts{j.root, j.into, src.Name, j.by, parts};
  if (auto out = lake::RunCluster(j.program, opts, paths, *bounds); !out) return j.fail(out.error());
  auto dst = lake::AnalyzeStore(j.program, j.into, src.Name);
  if (!dst) return j.fail(dst.error());
  // Checked before WriteStoreManifest, so a rewrite that lost or doubled rows never gets a
  // manifest from this job that calls it a cluster of the source.
  if (dst->Rows != src.Rows)
    return j.fail(
        b::Sprintf("ROW COUNT CHANGED: %d in, %d out — the rewrite is wrong, not slow", src.Rows, dst->Rows));
  recordSource(*dst, "cluster", j, src);
  if (auto w = lake::WriteStoreManifest(*dst); !w) return j.fail(w.error());
  lake::ClusterResult res;
  res.Bounds = *bounds;
  res.SrcRows = src.Rows;
  res.DstRows = dst->Rows;
  // The same report over both sets of column statistics, so the verdict compares how the dataset
  // prunes before and after the rewrite.
  res.Before = lake::PruneReport(src.Stats, src.StrStats);
  res.After = lake::PruneReport(dst->Stats, dst->StrStats);
  res.SrcN = int64_t(src.Members.size());
  res.DstN = int64_t(dst->Members.size());
  j.done(res.Verdict(j.by));
}

void runExtract(const StoreJob& j, const lake::StoreManifest& src, const std::vector<std::string>& paths) {
  if (j.by.empty()) return j.fail("by is required");
  auto keys = resolveKeys(j.srv, j.body, src.Name, j.by);
  if (!keys) return j.fail(keys.error());
  auto v = j.body.find("verify");
  // Verification is on unless the body holds the boolean false; a missing field, 0 or the string
  // "false" all leave it on.
  const bool verify = v == j.body.end() || !v->is_boolean() || v->get<bool>();
  lake::ExtractOpts opts{j.root, j.into, src.Name, j.by, *keys};
  auto res = lake::RunExtract(j.program, opts, paths, verify);
  if (!res) return j.fail(res.error());
  auto dst = lake::AnalyzeStore(j.program, j.into, src.Name);
  if (!dst) return j.fail(dst.error());
  // A negative RowsMatched means that the source side was not counted, so there is nothing to
  // compare. Otherwise the two must agree: 120 matched and 118 held fails the job.
  if (res->RowsMatched >= 0 && res->RowsMatched != dst->Rows)
    return j.fail(b::Sprintf("ROW COUNT MISMATCH: the source matches %d row(s), the extract holds %d",
                             res->RowsMatched, dst->Rows));
  recordSource(*dst, "extract", j, src);
  dst->KeysPath = *keys;
  // A digest that cannot be had does not fail the extract. The manifest then goes without one, and
  // runRefresh skips its comparison when the recorded digest is empty.
  if (auto d = lake::KeysDigest(j.program, j.root, *keys, j.by)) dst->KeysDigest = *d;
  if (auto w = lake::WriteStoreManifest(*dst); !w) return j.fail(w.error());
  std::string note = b::Sprintf("%s row(s), from %s of %s key(s)", lake::commas(dst->Rows),
                                lake::commas(res->KeysMatched), lake::commas(res->KeysAsked));
  // With 10 keys asked for and 8 matched, the note adds that 2 matched no rows, which is reported
  // but is not an error.
  if (res->KeysMatched < res->KeysAsked)
    note += b::Sprintf(" — %s matched no rows", lake::commas(res->KeysAsked - res->KeysMatched));
  if (res->RowsMatched < 0) note += " (NOT VERIFIED: nothing independently counted the source side)";
  j.done(note);
}

void runCopy(const StoreJob& j) {
  if (j.into.empty()) return j.fail("into is required");
  auto m = PickManifest(j.srv, j.root, j.name);
  if (!m) return j.fail(m.error());
  // Set before the first file is copied, so the page can show 0 of N and storeCancelRoute can
  // answer that this job is cancellable.
  UpdateJob(j.srv, j.job, [&](Job& jj) {
    jj.Total = int64_t(m->Members.size());
    jj.Done = 0;
    jj.Cancellable = true;
  });
  Impl& st = j.srv.State();
  // The test hook is called after the update and outside its callback, so it can look at the job
  // record itself.
  auto progress = [&](int64_t done, int64_t total) {
    UpdateJob(j.srv, j.job, [&](Job& jj) {
      jj.Done = done;
      jj.Total = total;
    });
    if (st.services->copyProgress) st.services->copyProgress(done, total);
  };
  // storeCancelRoute sets the flag under the same mutex. The lock lasts for this one read and is
  // not held while a file is copied.
  auto stop = [&] {
    std::lock_guard lk(st.mu);
    return j.job->Cancel;
  };
  const lake::CopyResult res = lake::RunCopyStore(j.program, *m, j.into, progress, stop);
  if (res.Err) return j.fail(res.Err);
  (void)j.srv.Repo->AddStoreRoot(j.into);
  j.done(b::Sprintf("%s file(s), %s row(s) — bytes re-encoded, layout preserved", lake::commas(res.Files),
                    lake::commas(res.DstRows)));
}

// Adds the rows of new source files to an existing extract. Here root is the extract itself; the
// source, column and roster come from its manifest, and into is not used.
void runRefresh(const StoreJob& j) {
  auto m = PickManifest(j.srv, j.root, j.name);
  if (!m) return j.fail(m.error());
  if (m->SourceRoot.empty()) return j.fail(b::Sprintf("%s is not an extract: it records no source to refresh from", j.root));
  if (m->Derivation == "cluster")
    return j.fail(b::Sprintf("%s is a clustered copy, not an extract. Appending would leave the new rows outside the "
                             "arrangement that makes it prune — re-run cluster",
                             j.root));
  if (m->SourceMembers.empty())
    return j.fail(b::Sprintf("%s was cut before refresh existed, so it does not record which source files it read — "
                             "re-run the extract once",
                             j.root));
  // Digests the roster as it reads now, to be held against the digest recorded when the extract
  // was cut.
  auto digest = lake::KeysDigest(j.program, m->SourceRoot, m->KeysPath, m->ExtractBy);
  if (!digest) return j.fail(b::Sprintf("re-reading %s: %v", m->KeysPath, digest.error()));
  if (!m->KeysDigest.empty() && *digest != m->KeysDigest)
    return j.fail(b::Sprintf("%s no longer resolves to the key set this extract was cut with — a refresh only adds "
                             "rows from new source files, so a key added to the roster would come back missing its "
                             "history. Re-run the full extract",
                             m->KeysPath));
  // The source is analysed anew, because its stored manifest would not list files added since it
  // was written.
  auto fresh = lake::AnalyzeStore(j.program, m->SourceRoot, m->SourceName);
  if (!fresh) return j.fail(b::Sprintf("re-reading the source %s: %v", m->SourceRoot, fresh.error()));
  const lake::RefreshPlan plan = lake::PlanRefresh(*m, *fresh);
  if (std::string refusal = plan.Refusal(); !refusal.empty()) return j.fail(refusal);
  // Ends before anything is written, so the extract and its manifest stay as they were.
  if (plan.New.empty()) return j.done("already current — no new files in " + m->SourceRoot + " since the cut");

  // The extract's own root is the target here, and the dataset keeps the extract's name, which may
  // differ from the source's.
  lake::ExtractOpts opts{m->SourceRoot, j.root, m->Name, m->ExtractBy, m->KeysPath};
  const int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto out = lake::RefreshPath(opts, nanos);
  if (!out) return j.fail(out.error());
  auto matched = lake::RunRefresh(j.program, opts, plan.New, *out);
  if (!matched) return j.fail(matched.error());
  auto now = lake::AnalyzeStore(j.program, j.root, m->Name);
  if (!now) return j.fail(now.error());
  // Holding 1000 rows and matching 40 in the new files must give exactly 1040. On any other count
  // the manifest is not rewritten.
  if (now->Rows != m->Rows + *matched)
    return j.fail(b::Sprintf("ROW COUNT WRONG: held %d, new file(s) match %d, now holds %d", m->Rows, *matched,
                             now->Rows));
  // A fresh analysis knows nothing of where the data came from, so the derivation is carried over
  // by hand; a field left out here would be lost at the next write.
  now->Derivation = m->Derivation;
  now->SourceRoot = m->SourceRoot;
  now->SourceName = m->SourceName;
  now->ExtractBy = m->ExtractBy;
  now->KeysPath = m->KeysPath;
  now->KeysDigest = m->KeysDigest;
  // These two come from the fresh analysis and not from the old manifest: they move the cut
  // forward. With the old member list, the next refresh would take the same files for new and
  // append their rows again.
  now->SourceRows = fresh->Rows;
  now->SourceMembers = fresh->Members;
  if (auto w = lake::WriteStoreManifest(*now); !w) return j.fail(w.error());
  j.done(b::Sprintf("%s new file(s): %s + %s = %s row(s)", lake::commas(int64_t(plan.New.size())),
                    lake::commas(m->Rows), lake::commas(*matched), lake::commas(now->Rows)));
}

// Copy and refresh branch off first because they check their own input: a refresh has no into, and
// a copy makes no local folder here.
void runStoreJob(const StoreJob& j) {
  if (j.op == "copy") return runCopy(j);
  if (j.op == "refresh") return runRefresh(j);
  if (j.into.empty()) return j.fail("into is required");
  // Comes before the folder is made, so a refused target leaves nothing behind in the source.
  if (lake::InsideRoot(j.into, j.root)) return j.fail(insideText(j.into, j.root));
  if (!lake::IsURI(j.into)) {
    std::error_code ec;
    if (!fs::is_directory(j.into, ec)) {
      // Each missing folder is made 0755 (less the process's umask).
      fs::create_directories(j.into, ec);
      if (ec) return j.fail(b::SysError("mkdir", j.into, ec.value()));
      // Sets the mode of the target folder alone, and only when this job made it; a folder that
      // was there keeps its own. A failure here does not fail the job.
      fs::permissions(j.into, fs::perms(0755), ec);
    }
  }
  auto m = PickManifest(j.srv, j.root, j.name);
  if (!m) return j.fail(m.error());
  const std::vector<std::string> paths = memberPaths(*m);
  if (j.op == "cluster") return runCluster(j, *m, paths);
  // Whatever operation is left runs as an extract, so a new one needs its own branch above.
  runExtract(j, *m, paths);
}

}  // namespace

void StartStoreJob(Call& c, const std::string& op, const json::Value& body) {
  const std::string program = lake::DuckdbBinary();
  if (program.empty()) return c.Error(200, "this needs the DuckDB CLI — install it or set QUORL_DUCKDB");
  StoreJob j{c.Srv, nullptr, op, program, NormalizeStoreRoot(StrField(body, "root")),
             NormalizeStoreRoot(StrField(body, "into")), TrimSpace(StrField(body, "name")),
             TrimSpace(StrField(body, "by")), body};
  // Both ends of a job are places a person may use; the target may be
  // made by the job.
  if (!j.root.empty())
    if (auto st = lake::CheckStoreRoot(j.root, c.Srv.Repo->Root); !st) return c.Error(200, st.error().Message());
  if (!j.into.empty())
    if (auto st = lake::CheckStoreRoot(j.into, c.Srv.Repo->Root, true); !st)
      return c.Error(200, st.error().Message());
  // A copy from /a to /b gets "store:copy:/a:/b"; a refresh sent without into ends in a bare
  // colon.
  const std::string key = "store:" + op + ":" + j.root + ":" + j.into;
  auto [shown, live] = StartJob(c.Srv, key, [](Job& jj) {
    jj.Done = 0;
    jj.Total = 1;
  });
  // No live record means that nothing was started: the reply gives the status of the job already
  // held under this key.
  if (!live) return c.JSON(200, json::Value{{"job", key}, {"status", shown.Status}});
  // Has to come before the move below, since the task reports through its own copy of this
  // pointer.
  j.job = live;
  RunJobTask(c.Srv, live, [j = std::move(j)] { runStoreJob(j); });
  c.JSON(200, json::Value{{"job", key}, {"status", "running"}});
}

}  // namespace quorl::ui
