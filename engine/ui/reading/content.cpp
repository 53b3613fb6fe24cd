// One catalogue file at a time: its detail, a window of its bytes, the whole
// content, a BitTorrent v2 torrent for it, and the console's edits. Every
// edit is one signed operation of the store, so it reaches the other nodes
// by sync like any change made elsewhere.
//
// The bytes served here came from any node of the library, and the console
// serves them in its own origin. So a blob never runs as a page: every
// content reply says nosniff and sandbox, and only a raster image is shown
// inline; anything else (an .html or .svg file above all) is a download.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "engine/merkle/merkle.h"
#include "engine/ui/reading/reading.h"
#include "engine/xfer/xfer.h"

namespace quorl::ui {

namespace b = quorl::base;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kPreviewDefault = 16384;
constexpr int64_t kPreviewMax = 65536;

// Each byte of the UTF-8 text kept when unreserved, else %XX.
std::string urlEncode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' ||
        ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

// Leading white space, a sign and the digits after it; anything after them
// is ignored. No number, or one out of range, reads as 0.
int64_t parseI64(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f'))
    ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  if (i == s.size() || s[i] < '0' || s[i] > '9') return 0;
  __int128 v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    if (v > static_cast<__int128>(INT64_MAX) + 1) return 0;
  }
  if (neg) v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return 0;
  return static_cast<int64_t>(v);
}

int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

json::Value nullable(const std::string& s) { return s.empty() ? json::Value(nullptr) : json::Value(s); }

// A JSON field's text when it holds a string, else "".
std::string str(const json::Value& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The text a list element stands for: a string as it is, a number in its
// shortest form, true or false, null as "<nil>", anything else its JSON.
std::string textOf(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return json::FormatNumber(v.get<double>());
  auto t = json::Write(v, {.escapeHTML = false});
  return t ? *t : std::string();
}

// A media type fit to go into a header: a catalogue's type came from a
// peer, and one that carries control characters or no "/" goes out as
// plain bytes.
std::string headerMime(const std::string& mime) {
  if (mime.empty() || mime.find('/') == std::string::npos) return "application/octet-stream";
  for (unsigned char ch : mime)
    if (ch < 0x20 || ch >= 0x7f) return "application/octet-stream";
  return mime;
}

bool rasterImage(std::string_view mime) {
  const std::string base = [&] {
    std::string t(mime.substr(0, mime.find(';')));
    while (!t.empty() && t.back() == ' ') t.pop_back();
    for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return t;
  }();
  return base == "image/png" || base == "image/jpeg" || base == "image/gif" || base == "image/webp";
}

// The headers that keep a peer's bytes from acting in the console's origin.
void contentGuards(Call& c) {
  c.Rep.Header.emplace("x-content-type-options", "nosniff");
  c.Rep.Header.emplace("content-security-policy", "sandbox");
}

std::string attachment(const std::string& name) { return "attachment; filename*=UTF-8''" + urlEncode(name); }

// The file's record when its bytes are held here.
std::optional<repo::FileRec> heldFile(Call& c) {
  auto rec = c.Srv.Repo->FileRecord(c.Match[1]);
  if (!rec || !c.Srv.Repo->HasBlob(rec->Hash)) return std::nullopt;
  return std::move(*rec);
}

// Closes a descriptor when the request ends, whatever the outcome.
struct FD {
  int fd = -1;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};

// The name of a file at the other end of a relation.
std::string nameOf(repo::Repo& r, const std::string& hash) {
  if (auto rec = r.FileRecord(hash)) return rec->Name;
  return hash.substr(0, 10);
}

// An upload's temporary file: in a folder of its own (0700) under the
// system's temporary directory, created 0600 and exclusively, and removed
// with its folder when the request ends, whatever the outcome.
class Upload {
 public:
  b::Status Open() {
    std::string tmpl = b::SystemTempDir() + "/quorl-up-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return b::Fail(b::SysError("mkdtemp", tmpl, errno));
    dir_ = tmpl;
    path_ = dir_ + "/quorl-up-" + b::RandomHex(6);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) return b::Fail(b::SysError("open", path_, errno));
    return b::Ok();
  }
  b::Status Write(std::string_view piece) {
    size_ += static_cast<int64_t>(piece.size());
    return b::WriteAllFD(fd_, piece);
  }
  b::Status Close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return b::Fail(b::SysError("close", path_, errno));
    return b::Ok();
  }
  ~Upload() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  const std::string& Path() const { return path_; }
  int64_t Size() const { return size_; }

 private:
  std::string dir_, path_;
  int fd_ = -1;
  int64_t size_ = 0;
};

// The last element of a name given as a path: trailing separators dropped,
// then what follows the last "/" or "\".
std::string baseName(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  const size_t cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

// A catalogue name that could never be a file name of its own: empty, "."
// or "..", or holding a NUL.
bool unusableName(std::string_view n) {
  return n.empty() || n == "." || n == ".." || n.find('\0') != std::string_view::npos;
}

// A reserved collection's manifest or one of its members: a file of that
// name put, renamed or removed by hand would change what the collection's
// owner alone writes.
bool reservedFile(std::string_view n) {
  const size_t at = n.find(".collection");
  return at != std::string_view::npos && IsReserved(n.substr(0, at));
}

// Appends one operation; its failure answers 500 with the store's error.
bool append(Call& c, std::string_view type, const json::Value& body) {
  auto op = c.Srv.Repo->AppendOp(type, body);
  if (op) return true;
  c.Error(500, op.error().Message());
  return false;
}

void relationRoute(Call& c, const char* opType) {
  repo::Repo& r = *c.Srv.Repo;
  const json::Value body = c.JSONBodyLoose();
  const std::string from = str(body, "from"), to = str(body, "to"), type = str(body, "type");
  if (!r.FileRecord(from) || !r.FileRecord(to)) return c.Error(404, "unknown file");
  if (type.empty() || type == "prev-version") return c.Error(400, "bad relation type");
  if (append(c, opType, json::Value{{"from", from}, {"to", to}, {"rel", type}})) c.JSON(200, json::Value{{"ok", true}});
}

}  // namespace

void fileRoute(Call& c) {
  repo::Repo& r = *c.Srv.Repo;
  auto rec = r.FileRecord(c.Match[1]);
  if (!rec) return c.Error(404, "unknown file");
  auto root = b::HexDecode(rec->Hash);
  auto ih = root ? xfer::InfohashV2(rec->Name, rec->Length, rec->PieceLength, *root)
                 : b::Result<b::Hash32>(b::Fail(root.error()));
  if (!ih) return c.Error(500, ih.error().Message());
  const std::string infohash = b::HexEncode(*ih);

  json::Value rels = json::Value::array();
  auto [out, in] = r.RelationsOf(rec->Hash);
  for (const auto& rel : out)
    rels.push_back(
        json::Value{{"dir", "out"}, {"type", rel.Type}, {"hash", rel.ToHash}, {"name", nameOf(r, rel.ToHash)}});
  for (const auto& rel : in)
    rels.push_back(
        json::Value{{"dir", "in"}, {"type", rel.Type}, {"hash", rel.FromHash}, {"name", nameOf(r, rel.FromHash)}});
  json::Value versions = json::Value::array();
  for (const auto& v : r.Versions(rec->Hash))
    versions.push_back(json::Value{{"hash", v.Hash},
                                   {"name", v.Name},
                                   {"length", v.Length},
                                   {"ts", v.Ts},
                                   {"head", v.Head},
                                   {"local", r.HasBlob(v.Hash)}});

  json::Value row = Row(c.Srv, *rec);
  row["meta"] = r.GetMeta(rec->Hash);
  if (row["meta"].is_null()) row["meta"] = json::Value::object();
  row["infohash"] = infohash;
  row["magnet"] = b::Sprintf("magnet:?xt=urn:btmh:1220%s&dn=%s&xl=%d", infohash, urlEncode(rec->Name), rec->Length);
  row["pieceLength"] = rec->PieceLength;
  row["relations"] = std::move(rels);
  row["versions"] = std::move(versions);
  c.JSON(200, row);
}

void previewRoute(Call& c) {
  auto rec = heldFile(c);
  if (!rec) return c.Error(404, "bytes not local");
  const int64_t off = clamp64(parseI64(c.Query("off")), 0, rec->Length);
  const std::string lenText = c.Query("len");
  int64_t n = lenText.empty() ? kPreviewDefault : clamp64(parseI64(lenText), 1, kPreviewMax);
  n = std::min(n, rec->Length - off);

  std::string buf(static_cast<size_t>(n), '\0');
  size_t got = 0;
  if (n > 0) {
    const std::string path = c.Srv.Repo->BlobPathEnsured(rec->Hash);
    FD f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return c.Error(500, b::SysError("open", path, errno).Message());
    while (got < buf.size()) {
      const ssize_t k = ::pread(f.fd, buf.data() + got, buf.size() - got, static_cast<off_t>(off) + static_cast<off_t>(got));
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return c.Error(500, b::SysError("read", path, errno).Message());
      if (k == 0) break;
      got += static_cast<size_t>(k);
    }
    // The bytes that are there, never a made-up rest.
    if (got == 0) return c.Error(500, b::Sprintf("the blob on disk is shorter than its catalog length %d", rec->Length));
    buf.resize(got);
  }
  contentGuards(c);
  c.Rep.Header.emplace("content-type", "application/octet-stream");
  c.Rep.Header.emplace("content-disposition", "attachment");
  c.Rep.Header.emplace("x-file-length", std::to_string(rec->Length));
  c.Rep.Header.emplace("x-mime", headerMime(rec->Mime));
  (void)c.Rep.Send(200, buf);
}

void blobRoute(Call& c) {
  auto rec = heldFile(c);
  if (!rec) return c.Error(404, "bytes not local");
  const std::string path = c.Srv.Repo->BlobPathEnsured(rec->Hash);
  FD f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return c.Error(500, b::SysError("open", path, errno).Message());
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return c.Error(500, b::SysError("stat", path, errno).Message());
  // The length sent is the file's own, so the reply never promises bytes
  // that are not there.
  const int64_t length = st.st_size;
  ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  const std::string mime = headerMime(rec->Mime);
  contentGuards(c);
  c.Rep.Header.emplace("content-type", mime);
  if (c.Query("dl") == "1" || !rasterImage(mime)) c.Rep.Header.emplace("content-disposition", attachment(rec->Name));
  // A short or failed read leaves the reply unfinished: the connection
  // ends and the client sees a broken download, not a wrong one.
  (void)c.Rep.SendFile(200, f.fd, 0, length);
}

void torrentRoute(Call& c) {
  repo::Repo& r = *c.Srv.Repo;
  auto rec = r.FileRecord(c.Match[1]);
  if (!rec) return c.Error(404, "no such file");
  if (!r.HasBlob(rec->Hash))
    return c.Error(409, "this node does not hold " + rec->Name +
                            " \u2014 a torrent for bytes nobody here can serve would fail at the client");
  auto blocks = merkle::HashBlocksFile(r.BlobPathEnsured(rec->Hash));
  if (!blocks) return c.Error(500, blocks.error().Message());
  auto tree = merkle::FileTree(blocks->Blocks, blocks->Length, rec->PieceLength);
  if (!tree) return c.Error(500, tree.error().Message());
  if (b::HexEncode(tree->PiecesRoot) != rec->Hash)
    return c.Error(500, "the blob on disk does not hash to its catalog name; refusing to publish a torrent for it");
  std::vector<xfer::TorrentNode> nodes;
  const std::string host = HostOnly(c.Req.Get("host"));
  if (c.Srv.WirePort > 0 && !host.empty()) nodes.push_back({host, c.Srv.WirePort});
  auto t = xfer::TorrentFile(rec->Name, blocks->Length, rec->PieceLength, tree->PiecesRoot, tree->PieceLayer, nodes);
  if (!t) return c.Error(500, t.error().Message());
  std::string name = rec->Name;
  std::erase(name, '"');
  // The name also loses what would end the header line.
  std::erase_if(name, [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; });
  c.Rep.Header.emplace("content-type", "application/x-bittorrent");
  c.Rep.Header.emplace("content-disposition", "attachment; filename=\"" + name + ".torrent\"");
  (void)c.Rep.Send(200, *t);
}

void metaRoute(Call& c) {
  repo::Repo& r = *c.Srv.Repo;
  const std::string hash = c.Match[1];
  if (!r.FileRecord(hash)) return c.Error(404, "unknown file");
  const json::Value body = c.JSONBodyLoose();
  if (auto set = body.find("set"); set != body.end() && set->is_object())
    for (const auto& [k, v] : set->items()) {  // keys in byte order
      std::string value;
      if (v.is_string()) {
        value = v.get<std::string>();
      } else {
        auto t = json::Write(v, {.escapeHTML = false});
        value = t ? *t : std::string();
      }
      if (!append(c, "meta_set", json::Value{{"hash", hash}, {"key", k}, {"value", value}})) return;
    }
  if (auto del = body.find("del"); del != body.end() && del->is_array())
    for (const auto& k : *del)
      if (!append(c, "meta_del", json::Value{{"hash", hash}, {"key", textOf(k)}})) return;
  auto meta = r.GetMeta(hash);
  c.JSON(200, json::Value{{"meta", meta.empty() ? json::Value::object() : json::Value(meta)}});
}

void tagsRoute(Call& c) {
  repo::Repo& r = *c.Srv.Repo;
  const std::string hash = c.Match[1];
  if (!r.FileRecord(hash)) return c.Error(404, "unknown file");
  const json::Value body = c.JSONBodyLoose();
  for (const auto& [key, op] : {std::pair{"add", "tag_add"}, std::pair{"rm", "tag_rm"}})
    if (auto list = body.find(key); list != body.end() && list->is_array())
      for (const auto& t : *list)
        if (!append(c, op, json::Value{{"hash", hash}, {"tag", textOf(t)}})) return;
  auto tags = r.GetTags(hash);
  c.JSON(200, json::Value{{"tags", tags.empty() ? json::Value::array() : json::Value(tags)}});
}

void addRoute(Call& c) {
  const std::string given = c.Query("name");
  if (given.empty()) return c.Error(400, "name query param required");
  const std::string name = baseName(given);
  if (unusableName(name)) return c.Error(400, "bad name");
  if (reservedFile(name)) return c.Error(400, b::Sprintf("%q belongs to a reserved collection", name));
  Upload up;
  if (auto st = up.Open(); !st) return c.Error(500, st.error().Message());
  b::Status werr = b::Ok();
  auto read = c.StreamBody(UploadLimit, [&](std::string_view piece) {
    werr = up.Write(piece);
    return werr;
  });
  if (!werr) return c.Error(500, werr.error().Message());
  if (!read || up.Size() == 0) return c.Error(400, "empty file");
  if (auto st = up.Close(); !st) return c.Error(500, st.error().Message());
  auto res = c.Srv.Repo->AddFileFull(up.Path(), {.Name = name, .Update = c.Query("update")});
  if (!res) return c.Error(500, res.error().Message());
  c.JSON(200, json::Value{{"hash", res->Hash}, {"name", res->Name}, {"length", res->Length}, {"prev", nullable(res->Prev)}});
}

void linkRoute(Call& c) { relationRoute(c, "rel_add"); }
void unlinkRoute(Call& c) { relationRoute(c, "rel_rm"); }

void renameRoute(Call& c) {
  repo::Repo& r = *c.Srv.Repo;
  const json::Value body = c.JSONBodyLoose();
  const std::string hash = str(body, "hash");
  if (!r.FileRecord(hash)) return c.Error(404, "unknown file");
  const std::string name = TrimSpace(str(body, "name"));
  if (unusableName(name) || name.find('/') != std::string::npos) return c.Error(400, "bad name");
  if (reservedFile(name)) return c.Error(400, b::Sprintf("%q belongs to a reserved collection", name));
  if (auto st = r.RenameFile(hash, name); !st) return c.Error(500, st.error().Message());
  c.JSON(200, json::Value{{"ok", true}});
}

void rmRoute(Call& c) {
  const json::Value body = c.JSONBodyLoose();
  const std::string hash = str(body, "hash");
  auto rec = c.Srv.Repo->FileRecord(hash);
  if (!rec) return c.Error(404, "unknown file");
  if (reservedFile(rec->Name)) return c.Error(400, b::Sprintf("%q belongs to a reserved collection", rec->Name));
  if (append(c, "file_rm", json::Value{{"hash", hash}})) c.JSON(200, json::Value{{"ok", true}});
}

}  // namespace quorl::ui
