// libcurl transport. Each request runs on an easy handle inside a multi
// handle of its own, driven by the calling task: Send pumps until the
// response headers are in, and the body's Read pumps only when its buffer is
// empty, so a slow reader holds back the download instead of piling it up in
// memory. Handles go back to a small pool after a completed transfer, which
// keeps connections alive between requests (curl's shared connection cache
// is not safe across threads, so connections are not shared otherwise).
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "engine/s3lite/transport.h"

namespace quorl::s3lite {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

void FreeHandles(Handles h) {
  if (h.multi && h.easy) curl_multi_remove_handle(h.multi, h.easy);
  if (h.easy) curl_easy_cleanup(h.easy);
  if (h.multi) curl_multi_cleanup(h.multi);
}

}  // namespace

struct HTTPClient::Impl {
  base::Duration timeout;
  bool direct = false;
  CURLSH* share = nullptr;
  std::mutex shareLocks[CURL_LOCK_DATA_LAST];
  std::mutex poolMu;
  std::vector<Handles> pool;
  static constexpr size_t kMaxIdle = 16;

  ~Impl() {
    for (auto& h : pool) FreeHandles(h);
    if (share) curl_share_cleanup(share);
  }

  Result<Handles> Take() {
    {
      std::lock_guard lock(poolMu);
      if (!pool.empty()) {
        Handles h = pool.back();
        pool.pop_back();
        curl_easy_reset(h.easy);
        return h;
      }
    }
    Handles h{curl_easy_init(), curl_multi_init()};
    if (!h.easy || !h.multi) {
      FreeHandles(h);
      return base::Failf("curl: cannot create a transfer handle");
    }
    return h;
  }

  void Give(Handles h, bool reusable) {
    curl_multi_remove_handle(h.multi, h.easy);
    if (reusable) {
      std::lock_guard lock(poolMu);
      if (pool.size() < kMaxIdle) {
        pool.push_back(h);
        return;
      }
    }
    FreeHandles(h);
  }
};

HTTPClient::HTTPClient(base::Duration timeout, bool direct) : impl_(std::make_shared<Impl>()) {
  GlobalInit();
  impl_->timeout = timeout;
  impl_->direct = direct;
  impl_->share = curl_share_init();
  if (impl_->share) {
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC,
                      +[](CURL*, curl_lock_data data, curl_lock_access, void* p) {
                        static_cast<Impl*>(p)->shareLocks[data].lock();
                      });
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* p) {
      static_cast<Impl*>(p)->shareLocks[data].unlock();
    });
  }
}

HTTPClient::~HTTPClient() = default;

namespace internal {

namespace {

class BytesBody final : public Upload {
 public:
  explicit BytesBody(std::span<const uint8_t> d) : data_(d) {}
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), data_.size() - off_);
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    return n;
  }
  bool Seek(int64_t offset) override {
    if (offset < 0 || static_cast<size_t>(offset) > data_.size()) return false;
    off_ = static_cast<size_t>(offset);
    return true;
  }

 private:
  std::span<const uint8_t> data_;
  size_t off_ = 0;
};

class FileBody final : public Upload {
 public:
  FileBody(int fd, std::string path, int64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  ~FileBody() override { ::close(fd_); }
  int64_t Size() const override { return size_; }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    int64_t left = size_ - off_;
    if (left <= 0 || buf.empty()) return size_t{0};
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    for (;;) {
      ssize_t n = ::pread(fd_, buf.data(), want, off_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::SysError("read", path_, errno));
      // The file shrank after its size was taken: sending less than the
      // declared length would store a truncated object.
      if (n == 0) return base::Failf("read %s: file ended after %d of %d bytes", path_, off_, size_);
      off_ += n;
      return static_cast<size_t>(n);
    }
  }
  bool Seek(int64_t offset) override {
    if (offset < 0 || offset > size_) return false;
    off_ = offset;
    return true;
  }

 private:
  int fd_;
  std::string path_;
  int64_t size_;
  int64_t off_ = 0;
};

// Wakes a transfer's poll when its context ends. Shared with the context's
// callback, which may still run after the transfer has unregistered it.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

class Transfer final : public BodyStream {
 public:
  Transfer(std::shared_ptr<HTTPClient::Impl> client, base::Context ctx, std::unique_ptr<Upload> upload)
      : client_(std::move(client)), ctx_(std::move(ctx)), upload_(std::move(upload)) {}
  ~Transfer() override { Close(); }

  Status Start(const HTTPRequest& req, Handles h) {
    h_ = h;
    method_ = req.method;
    url_ = req.url;
    CURL* e = h_.easy;
    errbuf_[0] = 0;
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Object keys may hold "." and ".." segments: send the path untouched.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(client_->timeout).count();
    if (ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
    if (client_->share) curl_easy_setopt(e, CURLOPT_SHARE, client_->share);
    if (client_->direct) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

    if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (upload_) {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload_->Size()));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
      if (req.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    for (const auto& [name, value] : req.headers) {
      std::string line = name + ": " + value;
      headers_ = curl_slist_append(headers_, line.c_str());
    }
    // The signature already vouches for the body; waiting for a 100
    // response first only adds a round trip.
    if (upload_) headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);

    if (curl_multi_add_handle(h_.multi, e) != CURLM_OK) return base::Failf("%s %s: curl cannot start the transfer", method_, url_);
    added_ = true;
    waker_ = std::make_shared<Waker>();
    waker_->multi = h_.multi;
    wakeReg_ = ctx_.OnDone([w = waker_] {
      std::lock_guard lock(w->mu);
      if (w->multi) curl_multi_wakeup(w->multi);
    });
    return {};
  }

  // Pumps until the response headers are complete.
  Result<HTTPResponse> WaitHeaders() {
    if (auto st = PumpUntil([this] { return headersDone_; }); !st) return base::Fail(st.error());
    // Once the headers are in, a failure later in the transfer belongs to the
    // body: its reader gets what arrived and then the error.
    if (done_ && result_ != CURLE_OK && !headersDone_) return base::Fail(TransferError());
    HTTPResponse resp;
    long code = 0;
    curl_easy_getinfo(h_.easy, CURLINFO_RESPONSE_CODE, &code);
    resp.status = static_cast<int>(code);
    curl_off_t len = -1;
    curl_easy_getinfo(h_.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    resp.contentLength = len;
    return resp;
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (closed_) return base::Failf("%s %s: read on a closed body", method_, url_);
    if (buf.empty()) return size_t{0};
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
      if (auto st = PumpUntil([this] { return !buf_.empty(); }); !st) return base::Fail(st.error());
      if (buf_.empty()) {
        if (result_ != CURLE_OK) return base::Fail(TransferError());
        return size_t{0};
      }
    }
    size_t n = std::min(buf.size(), buf_.size() - off_);
    std::memcpy(buf.data(), buf_.data() + off_, n);
    off_ += n;
    return n;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    wakeReg_ = {};
    if (waker_) {
      std::lock_guard lock(waker_->mu);
      waker_->multi = nullptr;
    }
    if (h_.easy) {
      if (added_) {
        client_->Give(h_, done_ && result_ == CURLE_OK);
      } else {
        FreeHandles(h_);
      }
      h_ = {};
    }
    if (headers_) curl_slist_free_all(headers_);
    headers_ = nullptr;
    upload_.reset();
    buf_.clear();
  }

 private:
  // Drives the transfer until `ready` holds or the transfer has finished.
  template <class Pred>
  Status PumpUntil(Pred ready) {
    for (;;) {
      if (ready() || done_) return {};
      if (ctx_.Done()) return base::Failf("%s %s: %w", method_, url_, ctx_.Err());
      int running = 0;
      CURLMcode mc = curl_multi_perform(h_.multi, &running);
      if (mc != CURLM_OK) return base::Failf("%s %s: %s", method_, url_, curl_multi_strerror(mc));
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(h_.multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = m->data.result;
        }
      }
      if (ready() || done_) return {};
      mc = curl_multi_poll(h_.multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return base::Failf("%s %s: %s", method_, url_, curl_multi_strerror(mc));
    }
  }

  base::Error TransferError() const {
    if (uploadErr_) return base::Errorf("%s %s: %w", method_, url_, uploadErr_);
    if (ctx_.Done()) return base::Errorf("%s %s: %w", method_, url_, ctx_.Err());
    const char* why = errbuf_[0] ? errbuf_ : curl_easy_strerror(result_);
    return base::Errorf("%s %s: %s", method_, url_, why);
  }

  static size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    std::string_view line(p, size * n);
    if (line.starts_with("HTTP/")) {
      t->headersDone_ = false;
      t->lastStatus_ = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        int code = 0;
        for (size_t i = sp + 1; i < sp + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') {
            code = 0;
            break;
          }
          code = code * 10 + (line[i] - '0');
        }
        t->lastStatus_ = code;
      }
    } else if (line == "\r\n" || line == "\n") {
      // An interim 1xx response is followed by the real one.
      if (t->lastStatus_ >= 200 || t->lastStatus_ == 0) t->headersDone_ = true;
    }
    return size * n;
  }

  static size_t OnData(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    t->headersDone_ = true;
    t->buf_.append(p, size * n);
    return size * n;
  }

  static size_t OnRead(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    auto r = t->upload_->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(p), size * n));
    if (!r) {
      t->uploadErr_ = r.error();
      return CURL_READFUNC_ABORT;
    }
    return *r;
  }

  static int OnSeek(void* ud, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(ud);
    if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    return t->upload_->Seek(offset) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  }

  std::shared_ptr<HTTPClient::Impl> client_;
  base::Context ctx_;
  std::unique_ptr<Upload> upload_;
  base::Error uploadErr_;
  Handles h_;
  bool added_ = false;
  curl_slist* headers_ = nullptr;
  std::shared_ptr<Waker> waker_;
  base::Context::Registration wakeReg_;
  std::string method_, url_;
  char errbuf_[CURL_ERROR_SIZE];
  int lastStatus_ = 0;
  bool headersDone_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::string buf_;
  size_t off_ = 0;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Upload> BytesUpload(std::span<const uint8_t> data) {
  return std::make_unique<BytesBody>(data);
}

Result<std::unique_ptr<Upload>> FileUpload(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::SysError("open", path, errno));
  return std::unique_ptr<Upload>(std::make_unique<FileBody>(fd, path, size));
}

Result<HTTPResponse> Send(const HTTPClient& client, const base::Context& ctx, const HTTPRequest& req,
                          std::unique_ptr<Upload> upload) {
  auto h = client.impl()->Take();
  if (!h) return base::Fail(h.error());
  auto t = std::make_unique<Transfer>(client.impl(), ctx, std::move(upload));
  if (auto st = t->Start(req, *h); !st) return base::Fail(st.error());
  auto resp = t->WaitHeaders();
  if (!resp) return resp;
  resp->body = std::move(t);
  return resp;
}

Result<std::string> ReadBody(BodyStream& body, int64_t limit) {
  std::string out;
  uint8_t chunk[16384];
  while (limit < 0 || static_cast<int64_t>(out.size()) < limit) {
    size_t want = sizeof chunk;
    if (limit >= 0) want = std::min<size_t>(want, static_cast<size_t>(limit - static_cast<int64_t>(out.size())));
    auto n = body.Read(std::span<uint8_t>(chunk, want));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(chunk), *n);
  }
  return out;
}

}  // namespace internal
}  // namespace quorl::s3lite
