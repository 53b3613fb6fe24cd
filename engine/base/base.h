// Base library: what the rest of the engine takes for granted from a runtime.
// Errors as values, printf-style formatting with the verbs the engine's texts
// use (%v %q %w and friends), the caller-supplied log function, QUORL_
// settings, cancellable contexts and joined tasks, hex/base64/SHA-256, a
// cryptographic random source and crash-safe file writes.
//
// The formatter is our own: {fmt} and std::format speak a different verb
// language, and every message of the engine is written in this one.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace quorl::base {

// ---------------------------------------------------------------- errors

// An error value: a message, optionally the error it wraps, and optionally a
// typed detail (for errors that carry data, such as a retryable flag).
// Copies share identity, so a sentinel compares equal to itself through any
// number of wrappings (see Is). A default-constructed Error means "no error".
class Error {
 public:
  Error() = default;
  static Error New(std::string message);
  // An error whose text is `message` and which wraps `cause`.
  static Error Wrap(std::string message, Error cause);
  template <class T>
  static Error WithDetail(std::string message, T detail, Error cause = {}) {
    auto n = std::make_shared<Node>();
    n->message = std::move(message);
    n->cause = std::move(cause.node_);
    n->detail = std::make_shared<T>(std::move(detail));
    n->detailType = &typeid(T);
    return Error(std::move(n));
  }

  explicit operator bool() const { return node_ != nullptr; }
  const std::string& Message() const;
  // The wrapped error, or an empty Error.
  Error Unwrap() const { return node_ ? Error(node_->cause) : Error(); }
  bool SameAs(const Error& other) const { return node_ && node_ == other.node_; }

  template <class T>
  const T* Detail() const {
    return node_ && node_->detailType && *node_->detailType == typeid(T)
               ? static_cast<const T*>(node_->detail.get())
               : nullptr;
  }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const void> detail;
    const std::type_info* detailType = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// True when `err` is `target` or wraps it at any depth.
bool Is(const Error& err, const Error& target);

// The first typed detail of type T found along the wrapping chain.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Unwrap())
    if (const T* d = e.Detail<T>()) return d;
  return nullptr;
}

// Results: a value or an Error. Always build failures with Fail or Failf
// (never std::unexpected directly): fuzz builds use clang 14, which cannot
// compile libstdc++'s <expected>, and get the small stand-in below.
#if defined(__cpp_lib_expected)
template <class T>
using Result = std::expected<T, Error>;
using Unexpected = std::unexpected<Error>;
#else
class Unexpected {
 public:
  explicit Unexpected(Error e) : e_(std::move(e)) {}
  const Error& error() const { return e_; }

 private:
  Error e_;
};

template <class T>
class Result {
 public:
  using value_type = T;
  Result() requires std::is_default_constructible_v<T> : v_(T()) {}
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             !std::is_same_v<std::remove_cvref_t<U>, Unexpected>)
  Result(U&& v) : v_(T(std::forward<U>(v))) {}
  Result(Unexpected u) : e_(u.error()) {}

  bool has_value() const { return v_.has_value(); }
  explicit operator bool() const { return has_value(); }
  T& value() & { return check(), *v_; }
  const T& value() const& { return check(), *v_; }
  T&& value() && { return check(), std::move(*v_); }
  T& operator*() & { return *v_; }
  const T& operator*() const& { return *v_; }
  T&& operator*() && { return std::move(*v_); }
  T* operator->() { return &*v_; }
  const T* operator->() const { return &*v_; }
  const Error& error() const { return e_; }
  template <class U>
  T value_or(U&& def) const& { return v_ ? *v_ : T(std::forward<U>(def)); }

 private:
  void check() const {
    if (!v_) std::abort();
  }
  std::optional<T> v_;
  Error e_;
};

template <>
class Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Unexpected u) : e_(u.error()), failed_(true) {}
  bool has_value() const { return !failed_; }
  explicit operator bool() const { return !failed_; }
  void value() const {
    if (failed_) std::abort();
  }
  const Error& error() const { return e_; }

 private:
  Error e_;
  bool failed_ = false;
};
#endif
using Status = Result<void>;

inline Unexpected Fail(Error e) { return Unexpected(std::move(e)); }
inline Status Ok() { return {}; }

// ------------------------------------------------------------ formatting

using Duration = std::chrono::nanoseconds;

// Duration text as the engine prints it: "2m0s", "1.5s", "12ms", "0s".
std::string FormatDuration(Duration d);
// Parses the same grammar ("300ms", "1.5h", "2h45m"); nullopt when invalid.
std::optional<Duration> ParseDuration(std::string_view s);
// A text in double quotes with Go-style escapes (%q).
std::string Quote(std::string_view s, bool asciiOnly = false);
// Shortest round-trip text of a float in the style of %v ("3", "2.5", "1e+06").
std::string FormatFloat(double v, char fmt = 'g', int prec = -1);
// Byte counts in reports and progress lines: "%.2f TB", "%.2f GB",
// "%.1f MB", "%d B" (below 1024, negatives too), "%.1f KB", in powers of
// 1024.
std::string HumanSize(int64_t n);

// Name of a type for %T; specialise for types that should print a short name.
template <class T>
struct TypeName {
  static std::string Get();
};

namespace detail {

struct FmtArg {
  enum class Kind : uint8_t { Int, Uint, Float, Bool, Str, Bytes, Err, Dur, Ptr, Custom };
  Kind kind = Kind::Int;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  const void* p = nullptr;
  std::string_view s;
  const Error* err = nullptr;
  std::string (*custom)(const void*) = nullptr;
  std::string (*typeName)() = nullptr;
};

template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept IsDuration = requires { typename T::rep; typename T::period; } &&
                     std::is_same_v<T, std::chrono::duration<typename T::rep, typename T::period>>;
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args, Error* wrapped);

template <class T>
FmtArg MakeArg(const T& v);

template <class V>
std::string ListText(const void* p);
template <class V>
std::string MapText(const void* p);

template <class T>
FmtArg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  FmtArg a;
  a.typeName = &TypeName<U>::Get;
  if constexpr (std::is_same_v<U, bool>) {
    a.kind = FmtArg::Kind::Bool;
    a.b = v;
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = FmtArg::Kind::Int;
    a.i = v;
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = FmtArg::Kind::Uint;
    a.u = v;
  } else if constexpr (std::is_enum_v<U>) {
    a.kind = FmtArg::Kind::Int;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = FmtArg::Kind::Float;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_same_v<U, Error>) {
    a.kind = FmtArg::Kind::Err;
    a.err = &v;
  } else if constexpr (IsDuration<U>) {
    a.kind = FmtArg::Kind::Dur;
    a.i = std::chrono::duration_cast<Duration>(v).count();
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    a.kind = FmtArg::Kind::Str;
    a.s = std::string_view(v);
  } else if constexpr (std::is_same_v<U, std::vector<uint8_t>> ||
                       std::is_same_v<U, std::span<const uint8_t>> ||
                       std::is_same_v<U, std::span<uint8_t>>) {
    a.kind = FmtArg::Kind::Bytes;
    a.s = std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
  } else if constexpr (HasString<U>) {
    a.kind = FmtArg::Kind::Custom;
    a.p = &v;
    a.custom = [](const void* p) { return std::string(static_cast<const U*>(p)->String()); };
  } else if constexpr (IsVector<U>::value) {
    a.kind = FmtArg::Kind::Custom;
    a.p = &v;
    a.custom = &ListText<U>;
  } else if constexpr (IsMap<U>::value) {
    a.kind = FmtArg::Kind::Custom;
    a.p = &v;
    a.custom = &MapText<U>;
  } else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>) {
    a.kind = FmtArg::Kind::Ptr;
    a.p = reinterpret_cast<const void*>(v);
  } else {
    static_assert(sizeof(U) == 0, "no formatting for this type: give it a String() method");
  }
  return a;
}

template <class... A>
std::string Format(std::string_view format, Error* wrapped, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatArgs(format, {}, wrapped);
  } else {
    const FmtArg list[] = {MakeArg(args)...};
    return FormatArgs(format, list, wrapped);
  }
}

template <class V>
std::string ListText(const void* p) {
  const V& v = *static_cast<const V*>(p);
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += Format("%v", nullptr, v[i]);
  }
  return out + "]";
}

template <class V>
std::string MapText(const void* p) {
  const V& v = *static_cast<const V*>(p);
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, val] : v) {
    if (!first) out += ' ';
    first = false;
    out += Format("%v:%v", nullptr, k, val);
  }
  return out + "]";
}

std::string DemangledName(const std::type_info& t);

}  // namespace detail

template <class T>
std::string TypeName<T>::Get() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, int>) return "int";
  else if constexpr (std::is_same_v<T, int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_convertible_v<const T&, std::string_view>) return "string";
  else return detail::DemangledName(typeid(T));
}

// printf-style formatting with the engine's verbs: %v %+v %s %q %d %x %X %o %b
// %c %e %f %g %t %p %T %w %%, flags - + # 0 space, width and precision.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return detail::Format(format, nullptr, args...);
}

// An error with a formatted message; a %w argument becomes the wrapped cause.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  Error cause;
  std::string msg = detail::Format(format, &cause, args...);
  return cause ? Error::Wrap(std::move(msg), std::move(cause)) : Error::New(std::move(msg));
}

template <class... A>
Unexpected Failf(std::string_view format, const A&... args) {
  return Fail(Errorf(format, args...));
}

// -------------------------------------------------------------- logging

// The caller-supplied printf-style log function. An empty Log drops
// everything; callers never format when nobody listens.
class Log {
 public:
  using Sink = std::function<void(std::string_view line)>;
  Log() = default;
  explicit Log(Sink sink) : sink_(std::move(sink)) {}
  // A log that writes each line to standard error, after an optional prefix.
  static Log Stderr(std::string prefix = {});

  explicit operator bool() const { return static_cast<bool>(sink_); }
  template <class... A>
  void operator()(std::string_view format, const A&... args) const {
    if (sink_) sink_(Sprintf(format, args...));
  }

 private:
  Sink sink_;
};

// The log form of a node id: its first 10 characters and "…".
std::string ShortID(std::string_view id);

// ------------------------------------------------------------- settings

// QUORL_ settings, read from the environment at each call. A missing or
// unparsable value gives the default without a message.
std::string EnvString(const char* name, std::string_view def = {});
int64_t EnvInt(const char* name, int64_t def);
bool EnvBool(const char* name, bool def);
// Whole milliseconds (knobs ending in _MS).
std::chrono::milliseconds EnvMillis(const char* name, std::chrono::milliseconds def);
// Whole seconds (time-out knobs without a unit).
std::chrono::seconds EnvSeconds(const char* name, std::chrono::seconds def);
// A duration text such as "1.5s" or "200ms".
Duration EnvDuration(const char* name, Duration def);
// The per-user configuration folder: $XDG_CONFIG_HOME when it is absolute,
// else $HOME/.config; empty when neither names one.
std::string UserConfigDir();
// The folder for temporary files: $TMPDIR, else /tmp.
std::string SystemTempDir();

// ---------------------------------------------------------- contexts, tasks

using SteadyTime = std::chrono::steady_clock::time_point;

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// A cancellation scope with an optional deadline; children end with their
// parent. Cheap to copy: copies share one state.
class Context {
 public:
  using CancelFn = std::function<void()>;
  // The background context.
  Context();
  // A context that is never done.
  static Context Background();
  static std::pair<Context, CancelFn> WithCancel(const Context& parent);
  static std::pair<Context, CancelFn> WithDeadline(const Context& parent, SteadyTime deadline);
  static std::pair<Context, CancelFn> WithTimeout(const Context& parent, Duration timeout);

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, else an empty Error.
  Error Err() const;
  std::optional<SteadyTime> Deadline() const;
  // Sleeps for `d` or until done; true when the full time passed.
  bool Sleep(Duration d) const;
  void WaitDone() const;

  // Runs `fn` once when the context ends (at once when it already has). The
  // returned handle unregisters it when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    std::function<void()> undo_;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// A thread that is always joined: on Join, and at the latest when destroyed.
class Task {
 public:
  Task() = default;
  explicit Task(std::function<void()> fn) : t_(std::move(fn)) {}
  Task(Task&&) = default;
  Task& operator=(Task&& o) noexcept {
    Join();
    t_ = std::move(o.t_);
    return *this;
  }
  ~Task() { Join(); }
  void Join() {
    if (t_.joinable()) t_.join();
  }
  bool Running() const { return t_.joinable(); }

 private:
  std::thread t_;
};

// A set of tasks sharing one cancellable context. Stop cancels and joins
// them all; the destructor stops.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context::Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const Context& Ctx() const { return ctx_; }
  void Go(std::function<void(const Context&)> fn);
  // Waits for every task without cancelling.
  void Wait();
  void Stop();

 private:
  Context ctx_;
  Context::CancelFn cancel_;
  std::mutex mu_;
  std::vector<Task> tasks_;
};

// ------------------------------------------------------- bytes and codecs

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string HexEncode(std::span<const uint8_t> b);
inline std::string HexEncode(std::string_view s) { return HexEncode(AsBytes(s)); }
// Either letter case; an odd length or a non-hex character is an error.
Result<Bytes> HexDecode(std::string_view s);
// True for exactly 64 hexadecimal characters (either case): a blob hash or node id.
bool IsHash64(std::string_view s);

std::string Base64Encode(std::span<const uint8_t> b);  // standard, padded
std::string Base64URLEncode(std::span<const uint8_t> b, bool pad = false);
Result<Bytes> Base64Decode(std::string_view s);  // standard, padded
// Base64Encode of a file's bytes, read in pieces into the text sized once
// (no copy of the bytes is held). Errors: the open, stat or read error;
// "%s changed while it was read" when its length moved.
Result<std::string> Base64OfFile(const std::string& path);
Result<Bytes> Base64URLDecode(std::string_view s);  // padding optional

using Hash32 = std::array<uint8_t, 32>;
Hash32 Sha256(std::span<const uint8_t> data);
inline Hash32 Sha256(std::string_view s) { return Sha256(AsBytes(s)); }
std::string Sha256Hex(std::span<const uint8_t> data);
inline std::string Sha256Hex(std::string_view s) { return Sha256Hex(AsBytes(s)); }

// One gzip member of `data` at the given zlib level (1 is the fastest).
// Thread-safe.
Result<Bytes> Gzip(std::span<const uint8_t> data, int level);
// Decompresses gzip data (one member or several in a row) into a text of at
// most `limit` bytes, written in place as it inflates (no second copy).
// Output beyond the limit ("gzip: decompressed data exceeds %d bytes"), a
// damaged or cut stream and trailing bytes that are not a gzip member are
// errors. Thread-safe.
Result<std::string> Gunzip(std::span<const uint8_t> data, size_t limit);

// Bytes from the operating system's cryptographic random source.
void RandomFill(std::span<uint8_t> out);
Bytes RandomBytes(size_t n);
// `nbytes` random bytes as lower-case hex (2*nbytes characters).
std::string RandomHex(size_t nbytes);

// ----------------------------------------------------------------- files

// The operating system's error number carried by errors from system calls.
struct SysErrno {
  int code;
};
// "<op> <path>: <strerror>" carrying SysErrno; path may be empty.
Error SysError(std::string_view op, std::string_view path, int errnum);
// True when the error (at any depth) is a system error ENOENT.
bool IsNotExist(const Error& err);

Result<std::string> ReadFile(const std::string& path);

// Writes a whole file under a temporary name in the same folder, syncs it and
// renames it over `path`, so a crash leaves either the old or the new file.
// `fill` receives the open descriptor; when it fails nothing replaces `path`.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644);
Status WriteFileAtomicWith(const std::string& path, unsigned mode,
                           const std::function<Status(int fd)>& fill);
// Truncates and rewrites a file in place with mode 0600.
Status WriteFileInPlace(const std::string& path, std::string_view data);
// Writes all of `data` to a descriptor, retrying short writes.
Status WriteAllFD(int fd, std::string_view data);

// Unix milliseconds of the wall clock.
int64_t NowMillis();

}  // namespace quorl::base
