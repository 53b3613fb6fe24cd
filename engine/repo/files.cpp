// Adding a local file to the library: hash it, copy it into the blob
// directory, and append one signed "txn" that records it (file_add), links
// it to the version it replaces ("prev-version", carrying that version's
// tags and meta over) and gives it its own tags and meta.
//
// Hashing and copying run outside every store lock; only the append is
// serialised, inside AppendOp.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "engine/json/json.h"
#include "engine/merkle/merkle.h"
#include "engine/repo/internal.h"
#include "engine/repo/repo.h"

namespace quorl::repo {

namespace b = quorl::base;

namespace {

json::Value subOp(const char* type, json::Value body) {
  return json::Value{{"type", type}, {"body", std::move(body)}};
}

// From this size on, a file's copy into the store runs on a thread of its
// own beside its hashing (ImportFile).
constexpr int64_t kCopyBesideFrom = int64_t(64) << 10;

// Pins the calling thread to the processor it runs on and gives that
// processor, or -1 where it cannot (the thread then runs where it may).
int holdProcessor() {
  const int cpu = ::sched_getcpu();
  if (cpu < 0 || cpu >= CPU_SETSIZE) return -1;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return ::sched_setaffinity(0, sizeof one, &one) == 0 ? cpu : -1;
}

// A content's hash and file_add body from the hashes of its blocks.
b::Result<ImportedFile> describeBlocks(const std::vector<merkle::Hash>& blocks, int64_t length, const std::string& name,
                                       nlohmann::json& body) {
  const int64_t pieceLength = merkle::ChoosePieceLength(length);
  auto tree = merkle::FileTree(blocks, length, pieceLength);
  if (!tree) return b::Fail(tree.error());
  if (tree->PiecesRoot.empty()) return b::Failf("refusing to add an empty file");
  ImportedFile out;
  out.Hash = b::HexEncode(tree->PiecesRoot);
  out.Length = length;
  body = json::Value{{"hash", out.Hash},
                     {"name", name},
                     {"length", out.Length},
                     {"piece_length", pieceLength},
                     {"mime", guessMime(name)}};
  if (!tree->PieceLayer.empty()) body["layer_b64"] = b::Base64Encode(tree->PieceLayer);
  return out;
}

// The file's hash, length and file_add body; `spare` processors are left to
// work beside, `keepOff` is the processor it holds, and `assist` lets it
// join the hashing (HashBlocksFile).
b::Result<ImportedFile> describe(const std::string& src, const std::string& name, nlohmann::json& body, int spare,
                                 int keepOff = -1, merkle::Assist* assist = nullptr) {
  auto blocks = merkle::HashBlocksFile(src, spare, keepOff, assist);
  if (!blocks) return b::Fail(blocks.error());
  return describeBlocks(blocks->Blocks, blocks->Length, name, body);
}

}  // namespace

b::Result<ImportedFile> Repo::ImportFile(const std::string& src, const std::string& name, nlohmann::json& body) {
  // A small file (a saved record) is copied, then hashed, on the caller's
  // thread: its hashing is a fraction of a millisecond, and a thread of its
  // own for the copy cost more than that in its start and hand-over alone,
  // most of a save's time on a busy machine.
  if (struct stat st {}; ::stat(src.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < kCopyBesideFrom) {
    auto copy = s_->copyIntoStore(src);
    if (!copy) return b::Fail(copy.error());
    auto out = describe(src, name, body, 1);
    if (!out) return b::Fail(out.error());
    if (auto placed = s_->placeCopy(out->Hash, std::move(*copy)); !placed) return b::Fail(placed.error());
    return out;
  }
  // The copy into the store runs beside the hashing (both read the same
  // file, which the first of them brings into memory); it is placed under
  // the hash once both are done. The copy ends waiting for the disk, well
  // after the hashing: the tree above the blocks (tens of thousands of node
  // hashes for a large file) is built in that wait rather than after it.
  b::Result<StagedCopy> copy = b::Fail(b::Errorf("not copied"));
  // One processor is left to the copy, and the hashing runs beneath it: the
  // copy keeps a processor busy from its start to its end and takes longer
  // than the hashing, so whatever processor time the copy lost would add to
  // the import. The copy holds the processor it starts on (its thread is
  // pinned there, and the pin ends with the thread), and the hashing keeps
  // off it: with the priority alone, the scheduler still placed hashing
  // threads beside the copy whenever other programs held processors, and
  // the copy spent a twentieth of its time off its processor on a quiet
  // machine and a sixth on a busy one (the same copy alone, a fortieth).
  // A copy that ends first hashes what is left, on its processor and at
  // the caller's priority: on four busy cores the lowered hashing often
  // ended a tenth of a second after the copy.
  std::promise<int> held;
  merkle::Assist assist;
  b::Task copying([&] {
    held.set_value(holdProcessor());
    copy = s_->copyIntoStore(src);
    assist.Join();
  });
  auto out = describe(src, name, body, 1, held.get_future().get(), &assist);
  copying.Join();
  if (!out) return b::Fail(out.error());
  if (!copy) return b::Fail(copy.error());
  if (auto st = s_->placeCopy(out->Hash, std::move(*copy)); !st) return b::Fail(st.error());
  return out;
}

b::Result<ImportedFile> Repo::DescribeFile(const std::string& src, const std::string& name, nlohmann::json& body) {
  return describe(src, name, body, 0);
}

b::Result<AddResult> Repo::AddFileFull(const std::string& src, const AddOpts& opts) {
  const std::string name = opts.Name.empty() ? std::filesystem::path(src).filename().string() : opts.Name;
  return s_->addRecorded(name, opts, [&](nlohmann::json& body) { return ImportFile(src, name, body); });
}

b::Result<AddResult> Repo::AddContentFull(std::span<const uint8_t> content, const AddOpts& opts) {
  if (opts.Name.empty()) return b::Failf("adding content: a name is needed");
  return s_->addRecorded(opts.Name, opts, [&](nlohmann::json& body) -> b::Result<ImportedFile> {
    // Staged straight from memory and hashed there: a saved record costs
    // no file of its own to copy from and read back.
    auto copy = s_->stageBytes(content);
    if (!copy) return b::Fail(copy.error());
    auto out = describeBlocks(merkle::BlockHashes(content), int64_t(content.size()), opts.Name, body);
    if (!out) return b::Fail(out.error());
    if (auto placed = s_->placeCopy(out->Hash, std::move(*copy)); !placed) return b::Fail(placed.error());
    return out;
  });
}

b::Result<AddResult> Repo::State::addRecorded(const std::string& name, const AddOpts& opts,
                                              const std::function<b::Result<ImportedFile>(nlohmann::json&)>& import) {
  AddResult res;
  if (!opts.Update.empty()) {
    auto prev = store.ResolveRef(opts.Update);
    if (!prev) return b::Failf("update ref: %w", prev.error());
    res.Prev = std::move(*prev);
  }
  res.Name = name;

  json::Value fileAdd;
  auto imp = import(fileAdd);
  if (!imp) return b::Fail(imp.error());
  res.Hash = imp->Hash;
  res.Length = imp->Length;

  json::Value list = json::Value::array();
  list.push_back(subOp("file_add", std::move(fileAdd)));
  if (!res.Prev.empty() && res.Prev != res.Hash) {
    list.push_back(subOp("rel_add", {{"from", res.Hash}, {"to", res.Prev}, {"rel", "prev-version"}}));
    // The new version keeps what the replaced one was labelled with.
    for (const auto& tag : store.GetTags(res.Prev)) list.push_back(subOp("tag_add", {{"hash", res.Hash}, {"tag", tag}}));
    for (const auto& [key, value] : store.GetMeta(res.Prev))
      list.push_back(subOp("meta_set", {{"hash", res.Hash}, {"key", key}, {"value", value}}));
  }
  for (const auto& tag : opts.Tags) list.push_back(subOp("tag_add", {{"hash", res.Hash}, {"tag", tag}}));
  for (const auto& [key, value] : opts.Meta)
    list.push_back(subOp("meta_set", {{"hash", res.Hash}, {"key", key}, {"value", value}}));

  auto op = store.AppendOp("txn", json::Value{{"ops", std::move(list)}});
  if (!op) return b::Fail(op.error());
  return res;
}

b::Result<std::string> Repo::AddFile(const std::string& src, const std::vector<std::string>& tags,
                                     const std::map<std::string, std::string>& meta) {
  AddOpts opts;
  opts.Tags = tags;
  opts.Meta = meta;
  auto res = AddFileFull(src, opts);
  if (!res) return b::Fail(res.error());
  return std::move(res->Hash);
}

}  // namespace quorl::repo
