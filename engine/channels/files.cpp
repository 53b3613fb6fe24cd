// Attachments: the content-addressed folder "channel-files", the checks
// every message's attachments pass before it is stored, and media types.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "engine/channels/internal.h"
#include "engine/docstore/docstore.h"
#include "engine/lake/catalog.h"

namespace quorl::channels {

namespace b = quorl::base;
namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The system's table of media types by extension. Debian ships it as
// /etc/mime.types (package media-types); a short table of common types
// stands in when it cannot be read.
const std::unordered_map<std::string, std::string>& systemTypes() {
  static const auto table = [] {
    std::unordered_map<std::string, std::string> t;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (in && std::getline(in, line)) {
      if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      while (words >> ext) t.emplace(lower(ext), lower(type));  // the first mention of an extension wins
    }
    if (t.empty()) {
      t = {{"txt", "text/plain"},        {"html", "text/html"},       {"htm", "text/html"},
           {"css", "text/css"},          {"csv", "text/csv"},         {"md", "text/markdown"},
           {"json", "application/json"}, {"pdf", "application/pdf"}, {"zip", "application/zip"},
           {"gz", "application/gzip"},   {"xml", "application/xml"},  {"js", "text/javascript"},
           {"svg", "image/svg+xml"},     {"bmp", "image/bmp"},        {"tif", "image/tiff"},
           {"tiff", "image/tiff"},       {"ico", "image/vnd.microsoft.icon"},
           {"mp3", "audio/mpeg"},        {"wav", "audio/x-wav"},      {"ogg", "audio/ogg"},
           {"mp4", "video/mp4"},         {"webm", "video/webm"},      {"parquet", "application/vnd.apache.parquet"}};
    }
    return t;
  }();
  return table;
}

bool isTypeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-';
}

// A type and a subtype of [a-z0-9.+-] joined by one "/".
bool isMediaType(std::string_view t) {
  auto slash = t.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == t.size()) return false;
  for (size_t i = 0; i < t.size(); ++i)
    if (i != slash && !isTypeChar(t[i])) return false;
  return true;
}

// The last path element, "\" counting as "/"; "." and nothing become empty.
std::string lastElement(std::string_view name) {
  std::string n(name);
  std::replace(n.begin(), n.end(), '\\', '/');
  while (!n.empty() && n.back() == '/') n.pop_back();
  if (auto slash = n.rfind('/'); slash != std::string::npos) n.erase(0, slash + 1);
  if (n == ".") n.clear();
  return n;
}

constexpr std::string_view kFixedExts[] = {".gif", ".png", ".jpg", ".webp", ".txt", ".pdf", ".json"};

// A name an attachment can have: its digest, then nothing or the extension
// of a type. A temporary file being written beside them begins with the
// same digest but is not one.
bool attachmentName(std::string_view n) {
  if (n.size() < 64 || !isLowerHex64(n.substr(0, 64))) return false;
  const std::string_view rest = n.substr(64);
  return rest.empty() || std::find(std::begin(kFixedExts), std::end(kFixedExts), rest) != std::end(kFixedExts);
}

constexpr std::string_view kTempPart = ".tmp-";

// Adds the names of the files a mailbox document names to `out`.
void namesOf(const Hub& h, const json::Value& doc, std::set<std::string>& out) {
  auto it = doc.find("attachments");
  if (it == doc.end() || !it->is_array()) return;
  for (const auto& x : *it) {
    Attachment a;
    if (auto s = x.find("sha256"); s != x.end() && s->is_string()) a.SHA256 = s->get<std::string>();
    if (auto ty = x.find("type"); ty != x.end() && ty->is_string()) a.Type = ty->get<std::string>();
    if (const std::string path = h.FilePath(a); !path.empty()) out.insert(fs::path(path).filename().string());
  }
}

// The decoded length of a padded base64 text, or none when its length is
// not one base64 has.
std::optional<int64_t> decodedSize(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  const size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  return static_cast<int64_t>(text.size() / 4 * 3 - pad);
}

}  // namespace

// The bytes of one attachment's base64 text, decoded a piece at a time
// into a new temporary file in `dir`, each piece hashed and written while
// it is still in the processor's cache, and the written pieces handed to
// the disk as they go. Decoded whole, then hashed, then written, the text
// was read three times over two copies while the disk stood idle, and the
// sync after it then waited for every byte. Not synced: the caller syncs
// and names the file only once it knows the bytes are to be kept.
class IncomingFile {
 public:
  IncomingFile() = default;
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;
  ~IncomingFile() { drop(); }
  // False when a piece is not base64: the caller decodes the whole text
  // for its error. Any other failure is an error of the file.
  b::Result<bool> Take(const std::string& dir, std::string_view text) {
    tmp_ = dir + "/incoming" + std::string(kTempPart) + b::RandomHex(6);
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) return b::Fail(b::SysError("open", tmp_, errno));
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
      return b::Fail(b::Error::New("sha256: no digest context"));
    int64_t handed = 0;
    for (size_t at = 0; at < text.size(); at += kPiece) {
      const std::string_view piece = text.substr(at, kPiece);
      // Padding ends the text, never a piece before the last.
      if (at + piece.size() < text.size() && piece.back() == '=') return false;
      auto bytes = b::Base64Decode(piece);
      if (!bytes) return false;
      if (EVP_DigestUpdate(ctx.get(), bytes->data(), bytes->size()) != 1)
        return b::Fail(b::Error::New("sha256: the digest failed"));
      if (auto st = b::WriteAllFD(fd_, b::AsText(*bytes)); !st) return b::Fail(st.error());
      size_ += static_cast<int64_t>(bytes->size());
      if (size_ - handed >= kHandOver) {
        (void)::sync_file_range(fd_, handed, size_ - handed, SYNC_FILE_RANGE_WRITE);
        handed = size_;
      }
    }
    b::Hash32 sum{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), sum.data(), &len) != 1 || len != sum.size())
      return b::Fail(b::Error::New("sha256: the digest failed"));
    sum_ = b::HexEncode(sum);
    // Closed until it is named: a message, or a batch, may bring more new
    // files than the process may hold open.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return b::Fail(b::SysError("close", tmp_, errno));
    return true;
  }
  const std::string& Sum() const { return sum_; }
  int64_t Size() const { return size_; }
  // The file synced and renamed to `path`; dropped on any failure. The
  // folder is not synced here: the caller syncs it once for every file of
  // a message, beside the message's own record (Hub::appendWithFiles).
  b::Status KeepAs(const std::string& path) {
    // A sync through any descriptor of the file flushes all its data.
    const int fd = ::open(tmp_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return b::Fail(b::SysError("open", tmp_, errno));
    b::Status st;
    if (::fdatasync(fd) != 0) st = b::Fail(b::SysError("fdatasync", tmp_, errno));
    if (::close(fd) != 0 && st) st = b::Fail(b::SysError("close", tmp_, errno));
    if (st && ::rename(tmp_.c_str(), path.c_str()) != 0) st = b::Fail(b::SysError("rename", path, errno));
    if (st) tmp_.clear();
    return st;
  }

 private:
  // A multiple of four characters; its bytes stay below the allocator's
  // threshold for mapping fresh pages.
  static constexpr size_t kPiece = 128 << 10;
  static constexpr int64_t kHandOver = 512 << 10;
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
    tmp_.clear();
  }
  std::string tmp_, sum_;
  int fd_ = -1;
  int64_t size_ = 0;
};


Hub::Kept::Kept() = default;
Hub::Kept::~Kept() = default;
Hub::Kept::Kept(Kept&&) noexcept = default;
Hub::Kept& Hub::Kept::operator=(Kept&&) noexcept = default;

std::optional<int64_t> Hub::Kept::sizeOf(std::string_view path) const {
  for (const auto& f : files)
    if (f.path == path) return f.size;
  return std::nullopt;
}

b::Status Hub::Kept::Name() {
  for (auto& f : files)
    if (auto st = f.in->KeepAs(f.path); !st) return st;
  return {};
}

std::string_view extFor(std::string_view type) {
  if (type == "image/gif") return ".gif";
  if (type == "image/png") return ".png";
  if (type == "image/jpeg") return ".jpg";
  if (type == "image/webp") return ".webp";
  if (type == "text/plain") return ".txt";
  if (type == "application/pdf") return ".pdf";
  if (type == "application/json") return ".json";
  return "";
}

std::string TypeFor(std::string_view name) {
  std::string_view last = name;
  if (auto sep = last.find_last_of("/\\"); sep != std::string_view::npos) last.remove_prefix(sep + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = lower(last.substr(dot + 1));
  if (ext == "gif") return "image/gif";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "webp") return "image/webp";
  const auto& table = systemTypes();
  auto it = table.find(ext);
  if (ext.empty() || it == table.end()) return "application/octet-stream";
  return it->second.substr(0, it->second.find(';'));
}

std::string Hub::filesDir() const { return (fs::path(r_->Root) / "channel-files").string(); }

std::string Hub::FilePath(const Attachment& a) const {
  if (!isLowerHex64(a.SHA256)) return "";
  return filesDir() + "/" + a.SHA256 + std::string(extFor(a.Type));
}

std::string Hub::FindFile(std::string_view sha256) const {
  if (!isLowerHex64(sha256)) return "";
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(filesDir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.compare(0, 64, sha256) == 0 && attachmentName(n)) names.push_back(n);
  }
  if (names.empty()) return "";
  std::sort(names.begin(), names.end());
  return filesDir() + "/" + names.front();
}

b::Result<std::vector<Attachment>> Hub::keep(std::vector<Attachment> list, Kept* later) const {
  // The files this call writes, unnamed until it succeeds (and then left
  // to `later` when there is one): a message it refuses leaves none.
  Kept mine;
  const auto pending = [&](const std::string& path) -> std::optional<int64_t> {
    if (auto n = mine.sizeOf(path)) return n;
    return later ? later->sizeOf(path) : std::nullopt;
  };
  // A file this call names for a message its caller then does not store
  // is one no message names.
  struct Unnamed {
    std::atomic<bool>& flag;
    bool wrote = false, kept = false;
    ~Unnamed() {
      if (wrote && !kept) flag = true;
    }
  } unnamed{unnamedKept_};
  std::vector<Attachment> out;
  int64_t total = 0;
  for (auto& a : list) {
    a.Path.clear();
    a.Name = lastElement(a.Name);
    if (a.Type.empty()) a.Type = TypeFor(a.Name);
    a.Type = lower(a.Type);
    if (!isMediaType(a.Type)) return b::Failf("attachment %q: %q is not a media type", a.Name, a.Type);
    const auto tooMuch = [] {
      return b::Failf("a message's attachments may total %d MiB; put anything larger in the library and send its hash",
                      kMaxAttachmentBytes >> 20);
    };
    const auto hashedTo = [&](const std::string& sum) {
      return b::Failf("attachment %q: the bytes hash to %s, not the %s it names", a.Name, short12(sum),
                      short12(a.SHA256));
    };
    if (!a.Data.empty()) {
      // A text that cannot fit the allowance is refused before a byte of
      // it is written, with the answer its whole decoding gives.
      const auto fits = decodedSize(a.Data);
      if (!fits || *fits > kMaxAttachmentBytes - total) {
        auto bytes = b::Base64Decode(a.Data);
        if (!bytes) return b::Failf("attachment %q: data is not base64: %v", a.Name, bytes.error());
        if (const std::string sum = b::Sha256Hex(*bytes); !a.SHA256.empty() && a.SHA256 != sum) return hashedTo(sum);
        return tooMuch();
      }
      std::error_code ec;
      fs::create_directories(filesDir(), ec);
      if (ec) return b::Fail(transient(b::SysError("mkdir", filesDir(), ec.value())));
      ::chmod(filesDir().c_str(), 0700);
      // Written under a temporary name before the digest is known; synced
      // and named only when no file of that content is kept yet.
      auto file = std::make_unique<IncomingFile>();
      IncomingFile& in = *file;
      auto took = in.Take(filesDir(), a.Data);
      if (!took) return b::Fail(transient(took.error()));
      if (!*took) {
        auto bytes = b::Base64Decode(a.Data);
        return b::Failf("attachment %q: data is not base64: %v", a.Name,
                        bytes ? b::Error::New("a piece does not decode") : bytes.error());
      }
      if (!a.SHA256.empty() && a.SHA256 != in.Sum()) return hashedTo(in.Sum());
      a.SHA256 = in.Sum();
      a.Size = in.Size();
      a.Data.clear();
      if (std::string path = FilePath(a); !pending(path) && !fs::exists(path, ec))
        mine.files.push_back(Kept::File{std::move(file), std::move(path), a.Size});
    } else {
      const std::string path = FilePath(a);
      std::error_code ec;
      const auto waiting = path.empty() ? std::nullopt : pending(path);
      const auto size = path.empty() || waiting ? 0 : fs::file_size(path, ec);
      if (path.empty() || ec) return b::Failf("attachment %q came without its bytes", a.Name);
      a.Size = waiting ? *waiting : static_cast<int64_t>(size);
      if (a.Size > kMaxAttachmentBytes - total) return tooMuch();
    }
    total += a.Size;
    out.push_back(std::move(a));
  }
  if (later) {
    for (auto& f : mine.files) later->files.push_back(std::move(f));
  } else {
    unnamed.wrote = !mine.files.empty();
    if (auto st = mine.Name(); !st) return b::Fail(transient(st.error()));
  }
  unnamed.kept = true;
  return out;
}

b::Status Hub::syncFiles() const {
  const std::string dir = filesDir();
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return b::Fail(transient(b::SysError("open", dir, errno)));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return b::Fail(transient(b::SysError("fsync", dir, err)));
  return {};
}

bool Hub::filesWhole(const json::Value& doc) const {
  auto it = doc.find("attachments");
  if (it == doc.end() || !it->is_array()) return true;
  for (const auto& x : *it) {
    Attachment a;
    if (auto s = x.find("sha256"); s != x.end() && s->is_string()) a.SHA256 = s->get<std::string>();
    if (auto t = x.find("type"); t != x.end() && t->is_string()) a.Type = t->get<std::string>();
    const std::string path = FilePath(a);
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(path, ec)) return false;
  }
  return true;
}

bool Hub::filesHere(const std::vector<Attachment>& list) const {
  for (const auto& a : list) {
    const std::string path = FilePath(a);
    std::error_code ec;
    const auto size = path.empty() ? 0 : fs::file_size(path, ec);
    if (path.empty() || ec || static_cast<int64_t>(size) != a.Size) return false;
  }
  return true;
}

bool Hub::lockFiles() {
  const std::string lockPath = (fs::path(r_->Root) / "channel-files.lock").string();
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    logf_("channel mail: opening %s: %v (what a crash leaves among the attachments stays)", lockPath,
          b::SysError("open", lockPath, errno));
    return false;
  }
  filesLock_ = fd;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  // Another hub runs, or sweeps: shared once its sweep is over.
  while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  return false;
}

b::Result<std::set<std::string>> Hub::namedFiles() {
  // The journal first: what a drain takes from it meanwhile is in its
  // collection before the collections are read.
  std::set<std::string> out;
  journal_->EachWaiting([&](const json::Value& doc) { namesOf(*this, doc, out); });
  // Every channel collection the catalogue lists here, other nodes' too
  // and channels closed since.
  auto tables = lake::localTables(*r_, false);
  if (!tables) return b::Fail(tables.error());
  static constexpr std::string_view kSuffix = ".collection";
  for (const auto& t : *tables) {
    if (!t.Name.starts_with("channel.") || !t.Name.ends_with(kSuffix)) continue;
    const std::string coll = t.Name.substr(0, t.Name.size() - kSuffix.size());
    auto docs = docstore::DocFind(*r_, coll, {{"attachments", {{"$exists", true}}}}, 0);
    if (!docs) return b::Failf("reading %s: %v", coll, docs.error());
    for (const auto& text : *docs)
      if (auto v = json::Parse(text); v && v->is_object()) namesOf(*this, *v, out);
  }
  return out;
}

void Hub::claimFiles() {
  if (filesLock_ < 0) return;
  const fs::path marks = fs::path(r_->Root) / "channel-hubs";
  if (filesAlone_) {
    // No other hub of the store runs, nor did one while this one's journal
    // was replayed: every mark is one that did not stop.
    std::vector<std::string> left;
    std::error_code ec;
    for (fs::directory_iterator it(marks, ec), end; !ec && it != end; it.increment(ec))
      left.push_back(it->path().string());
    sweepFiles(left);
    // Shared from here on; a hub that takes it alone meanwhile sweeps
    // before this one keeps a file.
    while (::flock(filesLock_, LOCK_SH) != 0 && errno == EINTR) {
    }
  }
  std::error_code ec;
  fs::create_directories(marks, ec);
  const std::string mark = (marks / b::RandomHex(8)).string();
  const int m = ec ? -1 : ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (m < 0) {
    logf_("channel mail: writing the mark %s: %v (what a crash leaves among the attachments stays)", mark,
          ec ? b::SysError("mkdir", marks.string(), ec.value()) : b::SysError("open", mark, errno));
    return;
  }
  ::close(m);
  // The mark must outlast a crash of this hub to be found after it.
  if (const int d = ::open(marks.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
  filesMark_ = mark;
}

void Hub::sweepFiles(const std::vector<std::string>& marks) {
  // Files kept while a hub that did not stop ran: the oldest mark's time,
  // a little earlier for the file system's coarser clocks.
  std::optional<fs::file_time_type> since;
  std::error_code ec;
  for (const auto& m : marks) {
    const auto t = fs::last_write_time(m, ec);
    if (!ec && (!since || t < *since)) since = t;
  }
  if (since) *since -= std::chrono::seconds(2);
  int64_t temps = 0, strays = 0;
  std::vector<fs::path> recent;
  for (fs::directory_iterator it(filesDir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    // Only a hub keeps a temporary file, and none runs but this one.
    if (n.find(kTempPart) != std::string::npos) {
      temps += ::unlink(it->path().c_str()) == 0;
      continue;
    }
    std::error_code tec;
    if (since && attachmentName(n))
      if (const auto t = fs::last_write_time(it->path(), tec); !tec && t >= *since) recent.push_back(it->path());
  }
  if (!recent.empty()) {
    auto named = namedFiles();
    if (!named) {
      // The marks stay: the next hub to open alone tries again.
      logf_("channel mail: finding the attachments no message names: %v (kept for the next start)", named.error());
      if (temps > 0) logf_("channel mail: %d temporary attachment file(s) a crash left were removed", temps);
      return;
    }
    for (const auto& p : recent)
      if (!named->contains(p.filename().string())) strays += ::unlink(p.c_str()) == 0;
  }
  for (const auto& m : marks) ::unlink(m.c_str());
  if (temps + strays > 0)
    logf_("channel mail: %d temporary and %d whole attachment file(s) a crash left, which no message names, were "
          "removed",
          temps, strays);
}

void Hub::releaseFiles() {
  if (!filesMark_.empty() && !unnamedKept_) ::unlink(filesMark_.c_str());
  filesMark_.clear();
  if (filesLock_ >= 0) ::close(filesLock_);
  filesLock_ = -1;
}

void Hub::located(std::vector<Message>& msgs) const {
  for (auto& m : msgs)
    for (auto& a : m.Attachments) a.Path = FilePath(a);
}

}  // namespace quorl::channels
