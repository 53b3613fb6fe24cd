// Rate memory and bids: query shapes, the two rate files, the least-squares
// fit of one executor's observations and this node's bid.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>

#include "engine/json/json.h"
#include "engine/partial/internal.h"
#include "engine/partial/partial.h"

namespace quorl::partial {

namespace b = quorl::base;

namespace internal {

// Hands out one mutex per root string, made on first use and kept for the life of the process, so
// the reference stays valid after `mu` is released. The key is the text of the path: callers share
// a lock when they spell the root the same way.
std::mutex& rootLock(const std::string& root) {
  static std::mutex mu;
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::lock_guard lk(mu);
  auto& m = (*locks)[root];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// Guards `inFlight` and is also held by recordSelf around its file update. There it is taken
// before the root's lock, so code that needs both must keep that order or risk a deadlock. The
// mutex is not recursive: a holder must not call partialsInFlight.
std::mutex& selfMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

}  // namespace internal

namespace {

// Bounds both files, which would otherwise grow with each new query text.
constexpr size_t maxShapesKept = 32;
int64_t inFlight = 0;  // under selfMu

int64_t nowUnix() { return int64_t(std::time(nullptr)); }

// The length of a Unicode white-space character at `s`, or 0. UTF-8 is
// decoded by hand: only these few code points matter.
size_t spaceAt(std::string_view s) {
  // Reads the first byte unchecked, so `s` must not be empty; shapeKey calls this while `i` is
  // below the size.
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2 && c == 0xC2) {
    const auto d = static_cast<unsigned char>(s[1]);
    if (d == 0x85 || d == 0xA0) return 2;  // U+0085, U+00A0
  }
  if (s.size() >= 3) {
    const auto d = static_cast<unsigned char>(s[1]), e = static_cast<unsigned char>(s[2]);
    if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;  // U+1680
    // U+2000 to U+200A end in the bytes 0x80 to 0x8A; the other three are U+2028, U+2029 and
    // U+202F.
    if (c == 0xE2 && d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
    if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;  // U+3000
  }
  return 0;
}

std::string trimmedEnv(const char* name) {
  const char* v = std::getenv(name);
  // Unset and blank variables both come out as an empty string, which the two readers below turn
  // into the default.
  if (!v) return {};
  std::string_view s = v;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The variable as a finite number above 0, else `def`.
double envPositive(const char* name, double def) {
  const std::string s = trimmedEnv(name);
  if (s.empty()) return def;
  char* end = nullptr;
  // strtod reports overflow through errno but does not clear it on success, so a value left by an
  // earlier call would reject a good number.
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  // The end check refuses trailing text, so "2.5x" gives the default and not 2.5; isfinite refuses
  // "inf" and "nan", which strtod accepts.
  if (end != s.c_str() + s.size() || errno != 0 || !std::isfinite(v) || v <= 0) return def;
  return v;
}

// The variable as a decimal integer of at least `min`, else `def`.
int64_t envInteger(const char* name, int64_t min, int64_t def) {
  const std::string s = trimmedEnv(name);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use: for "1.5" it reads 1 and leaves `p` at
  // the dot, so the default is returned. An overflowing number sets `ec`.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < min) return def;
  return v;
}

double num(const json::Value& o, const char* key) {
  auto it = o.find(key);
  // A missing key and a value of the wrong type both read as 0, which matches rateJSON leaving
  // zero sums out.
  return it != o.end() && it->is_number() ? it->get<double>() : 0;
}
int64_t integer(const json::Value& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  const double d = it->get<double>();
  // Converting a double outside the int64_t range is undefined, so the bound sits just below 2^63,
  // about 9.22e18. A fraction is cut off: 8.9 reads as 8.
  return std::isfinite(d) && std::fabs(d) < 9e18 ? int64_t(d) : 0;
}

json::Value readObject(const std::string& path) {
  auto text = b::ReadFile(path);
  // A missing, unreadable or malformed file counts as an empty memory, so callers need no error
  // path and the next successful save replaces it.
  if (!text) return json::Value::object();
  auto v = json::Parse(*text);
  if (!v || !v->is_object()) return json::Value::object();
  return std::move(*v);
}

// Writes `v` whole under a fresh temporary name and renames it over `path`,
// without waiting for the disk: a rate is an estimate, and after a crash an
// older file (or none) costs only a less informed plan, while a sync would
// hold up every partial's answer and every query's end on a busy disk.
void writeWhole(const std::string& path, const json::Ordered& v) {
  auto text = json::Write(v);
  if (!text) return;
  // The temporary file lies beside the target because rename replaces a file atomically only
  // within one file system. The random suffix and O_EXCL keep two writers from sharing one
  // temporary file.
  const std::string tmp = path + ".tmp-" + b::RandomHex(6);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // The mode given to open is reduced by the umask; fchmod sets it to exactly 0644.
  const bool written = ::fchmod(fd, 0644) == 0 && b::WriteAllFD(fd, *text);
  // close comes first in the condition so the descriptor is released even after a failed write.
  // Any failure removes the temporary file and leaves the previous target in place.
  if (::close(fd) != 0 || !written || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

nodeRate rateOf(const json::Value& o) {
  nodeRate r;
  r.Members = integer(o, "m");
  r.Seconds = num(o, "s");
  r.At = integer(o, "t");
  r.N = num(o, "n");
  r.Sm = num(o, "sm");
  r.Ss = num(o, "ss");
  r.Smm = num(o, "smm");
  r.Sms = num(o, "sms");
  r.Lm = num(o, "lm");
  r.Ls = num(o, "ls");
  r.Runs = integer(o, "runs");
  return r;
}

json::Ordered rateJSON(const nodeRate& r) {
  json::Ordered o = json::Ordered::object();
  o["m"] = r.Members;
  o["s"] = r.Seconds;
  o["t"] = r.At;
  const std::pair<const char*, double> sums[] = {{"n", r.N},     {"sm", r.Sm}, {"ss", r.Ss}, {"smm", r.Smm},
                                                 {"sms", r.Sms}, {"lm", r.Lm}, {"ls", r.Ls}};
  // Zero sums are dropped and rateOf reads them back as 0, so the round trip loses nothing. A
  // record with no "n" is what seedRates treats as written without sums.
  for (const auto& [k, v] : sums)
    if (v != 0) o[k] = v;
  if (r.Runs != 0) o["runs"] = r.Runs;
  return o;
}

selfSample sampleOf(const json::Value& o) {
  return {integer(o, "m"), num(o, "s"), integer(o, "t"), integer(o, "g"), integer(o, "gm")};
}

json::Ordered sampleJSON(const selfSample& s) {
  json::Ordered o = json::Ordered::object();
  o["m"] = s.Members;
  o["s"] = s.Seconds;
  o["t"] = s.At;
  if (s.Groups != 0) o["g"] = s.Groups;
  if (s.GroupsMembers != 0) o["gm"] = s.GroupsMembers;
  return o;
}

std::string ratesPath(const std::string& root) { return root + "/rates.json"; }
std::string selfPath(const std::string& root) { return root + "/selfrate.json"; }

}  // namespace

// ------------------------------------------------------------------ shapes

std::string shapeKey(std::string_view sql) {
  std::string norm;
  bool gap = false;
  for (size_t i = 0; i < sql.size();) {
    if (const size_t n = spaceAt(sql.substr(i)); n > 0) {
      gap = true;
      i += n;
      continue;
    }
    // A space is written only once a further character follows, which folds a run into one and
    // drops leading and trailing space: "  a \n b " becomes "a b".
    if (gap && !norm.empty()) norm += ' ';
    gap = false;
    norm += sql[i++];
  }
  const b::Hash32 h = b::Sha256(norm);
  // Eight bytes of the hash give a key of 16 hex digits. Both files are keyed this way, so
  // changing the folding or the length orphans the stored records.
  return b::HexEncode(std::span<const uint8_t>(h.data(), 8));
}

// ------------------------------------------------------------------- knobs

b::Duration rateTTL() { return std::chrono::hours(envInteger("QUORL_RATE_TTL_HOURS", 0, 24)); }
double longPartialSecs() { return envPositive("QUORL_RATE_MIN_SECS", 0.5); }
b::Duration bidTimeout() { return std::chrono::milliseconds(envInteger("QUORL_BID_TIMEOUT_MS", 1, 1500)); }
double selfBudgetShare() { return envPositive("QUORL_SELF_BUDGET_SHARE", 0.5); }

// ---------------------------------------------------------------- the fit

nodeRate::Fit nodeRate::fit() const {
  // The determinant is zero when the observations share one member count, since no line can be
  // told from a single point. The test is relative to the size of the terms, so rounding noise is
  // refused as well. It also refuses N = 0, which keeps the division by N below valid.
  const double det = Smm * N - Sm * Sm;
  // Written so that a NaN on either side refuses too.
  if (!(1e-9 * (Smm * N + Sm * Sm) < det)) return {};
  const double slope = (Sms * N - Ss * Sm) / det;
  // More members taking no more time is not a usable cost, so the caller falls back to the ratio.
  if (!(slope > 0)) return {};
  double fixed = (Ss - Sm * slope) / N;
  // A line that meets zero members below zero seconds keeps its slope but gets no fixed part, as a
  // start-up time cannot be negative.
  if (fixed < 0) fixed = 0;
  return {true, fixed, slope};
}

// Prefers the fitted line but checks it against the seconds per member of the long partials. That
// ratio already contains the fixed time, so a slope above it is implausible and the ratio is used
// with no fixed part. With a slope of 0.25 and 4 s over 40 members, the ratio 0.1 wins.
nodeRate::Basis nodeRate::perMemberBasis() const {
  const bool hasRatio = Lm > 0 && Ls > 0;
  const double ratio = hasRatio ? Ls / Lm : 0;
  if (const Fit f = fit(); f.ok) {
    if (!hasRatio || f.b <= ratio) return {"fit", true, f.a, f.b};
    return {"ratio", true, 0, ratio};
  }
  if (hasRatio) return {"ratio", true, 0, ratio};
  return {"", false, 0, 0};
}

// ------------------------------------------------------------- rates.json

RateFile loadRates(const std::string& root) {
  RateFile out;
  if (root.empty()) return out;
  // Takes no lock: writeWhole replaces the file by rename, so a reader gets the old or the new
  // file whole. saveRates relies on this, as it calls here with the root's lock already held.
  const json::Value v = readObject(ratesPath(root));
  auto shapes = v.find("shapes");
  if (shapes == v.end() || !shapes->is_object()) return out;
  for (const auto& [shape, execs] : shapes->items()) {
    auto& m = out[shape];
    if (!execs.is_object()) continue;
    for (const auto& [name, rec] : execs.items())
      if (rec.is_object()) m[name] = rateOf(rec);
  }
  return out;
}

int64_t seedRates(const std::string& root, std::string_view partialSQL,
                  const std::map<std::string, participant*>& byName) {
  const RateFile f = loadRates(root);
  auto shape = f.find(shapeKey(partialSQL));
  if (shape == f.end()) return 0;
  const int64_t ttl = std::chrono::duration_cast<std::chrono::seconds>(rateTTL()).count();
  const int64_t cutoff = nowUnix() - ttl;
  int64_t seeded = 0;
  for (const auto& [name, r] : shape->second) {
    // A TTL of 0 turns expiry off instead of expiring everything.
    if (ttl > 0 && r.At < cutoff) continue;
    auto it = byName.find(name);
    // Records for executors not in this plan, or without positive members and seconds, are skipped
    // and not counted in the result.
    if (it == byName.end() || !it->second || r.Members <= 0 || r.Seconds <= 0) continue;
    participant& p = *it->second;
    p.histMembers = r.Members;
    p.histSeconds = r.Seconds;
    p.histN = r.N;
    p.histSm = r.Sm;
    p.histSs = r.Ss;
    p.histSmm = r.Smm;
    p.histSms = r.Sms;
    p.histLm = r.Lm;
    p.histLs = r.Ls;
    // A record without a run count still stands for at least one run.
    p.histRuns = r.Runs == 0 ? 1 : r.Runs;
    // A stored 8 members in 4 s becomes N 1, Sm 8, Ss 4, Smm 64 and Sms 32. One such point cannot
    // give a fit, but later observations can be added to it.
    if (r.N == 0) {
      // Written without the sums: one observation of the whole.
      const double m = double(r.Members);
      p.histN = 1;
      p.histSm = m;
      p.histSs = r.Seconds;
      p.histSmm = m * m;
      p.histSms = m * r.Seconds;
    }
    ++seeded;
  }
  return seeded;
}

void saveRates(const std::string& root, std::string_view partialSQL, const std::vector<participant*>& parts) {
  if (root.empty()) return;
  // Held from the load to the rename; otherwise two saves in this process could read the same file
  // and the later one would drop the other's records.
  std::lock_guard lk(internal::rootLock(root));
  RateFile f = loadRates(root);
  auto& execs = f[shapeKey(partialSQL)];
  const int64_t now = nowUnix();
  for (const participant* p : parts) {
    // A participant with nothing observed keeps its stored record, including the old time.
    if (!p || p->obsMembers <= 0 || p->obsSeconds <= 0) continue;
    nodeRate n{p->obsMembers, p->obsSeconds, now, p->obsN, p->obsSm, p->obsSs, p->obsSmm, p->obsSms, p->obsLm,
               p->obsLs, 1};
    if (auto old = execs.find(p->name); old != execs.end() && old->second.Members > 0) {
      const nodeRate& o = old->second;
      n.Runs = o.Runs == 0 ? 2 : o.Runs + 1;
      // Old values count half at each save, so their weight fades by powers of two. Members is an
      // integer and rounds down, while the sums keep the fraction: an old 15 adds 7 here but 7.5
      // to Sm.
      n.Members += o.Members / 2;
      n.Seconds += o.Seconds / 2;
      n.N += o.N / 2;
      n.Sm += o.Sm / 2;
      n.Ss += o.Ss / 2;
      n.Smm += o.Smm / 2;
      n.Sms += o.Sms / 2;
      n.Lm += o.Lm / 2;
      n.Ls += o.Ls / 2;
    }
    execs[p->name] = n;
  }
  if (f.size() > maxShapesKept) {
    std::vector<std::pair<int64_t, std::string>> newest;
    for (const auto& [shape, ex] : f) {
      int64_t t = 0;
      // A shape is as recent as its newest record. One that has no records keeps time 0 and is
      // among the first to go.
      for (const auto& [_, r] : ex) t = std::max(t, r.At);
      newest.emplace_back(t, shape);
    }
    std::stable_sort(newest.begin(), newest.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    for (size_t i = maxShapesKept; i < newest.size(); ++i) f.erase(newest[i].second);
  }
  json::Ordered shapes = json::Ordered::object();
  for (const auto& [shape, ex] : f) {
    json::Ordered o = json::Ordered::object();
    for (const auto& [name, r] : ex) o[name] = rateJSON(r);
    shapes[shape] = std::move(o);
  }
  json::Ordered top = json::Ordered::object();
  top["shapes"] = std::move(shapes);
  writeWhole(ratesPath(root), top);
}

// ---------------------------------------------------------- selfrate.json

std::map<std::string, selfSample> loadSelf(const std::string& root) {
  std::map<std::string, selfSample> out;
  if (root.empty()) return out;
  const json::Value all = readObject(selfPath(root));
  for (const auto& [shape, s] : all.items())
    if (s.is_object()) out[shape] = sampleOf(s);
  return out;
}

void recordSelf(const std::string& root, std::string_view shape, int64_t members, int64_t groups, double seconds) {
  // Written as a negation so that a NaN is refused too.
  if (root.empty() || members <= 0 || !(seconds > 0)) return;
  std::lock_guard self(internal::selfMu());
  std::lock_guard lk(internal::rootLock(root));
  auto all = loadSelf(root);
  selfSample n{members, seconds, nowUnix(), groups, members};
  if (auto old = all.find(std::string(shape)); old != all.end() && old->second.Members > 0) {
    const selfSample& o = old->second;
    n.Members += o.Members / 2;
    n.Seconds += o.Seconds / 2;
    // A small run keeps half of the last large output: the fit test must
    // not forget how wide this shape can get.
    if (n.Groups < o.Groups / 2) {
      n.Groups = o.Groups / 2;
      // The member count travels with the group count, since the groups belong to that earlier run
      // and not to the merged total. With small runs following, 1000 groups fade to 500, then 250.
      n.GroupsMembers = o.GroupsMembers;
    }
  }
  all[std::string(shape)] = n;
  if (all.size() > maxShapesKept) {
    // One call adds at most one shape, so removing a single entry keeps the limit.
    auto oldest = all.begin();
    for (auto it = all.begin(); it != all.end(); ++it)
      if (it->second.At < oldest->second.At) oldest = it;
    all.erase(oldest);
  }
  json::Ordered top = json::Ordered::object();
  for (const auto& [k, s] : all) top[k] = sampleJSON(s);
  writeWhole(selfPath(root), top);
}

// -------------------------------------------------------------------- bids

Offer EstimateOffer(const std::string& root, std::string_view shape, int64_t n, int64_t budgetMs) {
  if (n <= 0) return {0, 0};
  // Reads the count through the lock and releases it before the file is read, so a bid does not
  // hold up partials that start or end.
  const int64_t running = partialsInFlight();
  const auto all = loadSelf(root);
  auto it = all.find(std::string(shape));
  // With no history the bid is one member at -1 seconds, meaning the time is unknown; a single
  // member is enough to get a first sample.
  if (it == all.end() || it->second.Members <= 0 || !(it->second.Seconds > 0)) return {1, -1};
  const selfSample& s = it->second;
  // Assumes that partials share the machine evenly: with one already running, a member remembered
  // at 2 s counts as 4 s.
  const double per = s.Seconds / double(s.Members) * double(running + 1);
  // Without a budget from the asker, the bid is limited to a share of the remembered seconds, by
  // default half.
  const double budget = budgetMs > 0 ? double(budgetMs) / 1000 : selfBudgetShare() * s.Seconds;
  const double k = std::trunc(budget / per);
  // Compared as doubles before the cast, so a huge quotient from a tiny cost is capped at `n` and
  // never converted.
  const int64_t offered = k >= double(n) ? n : int64_t(k);
  if (offered > 0) return {offered, per * double(offered)};
  // An offer of nothing still carries the cost of one member, so the asker can see how far the
  // budget falls short.
  return {0, per};
}

// Must be paired with leavePartial on each way out, or the count stays high and later bids shrink.
void enterPartial() {
  std::lock_guard lk(internal::selfMu());
  ++inFlight;
}

void leavePartial() {
  std::lock_guard lk(internal::selfMu());
  --inFlight;
}

int64_t partialsInFlight() {
  std::lock_guard lk(internal::selfMu());
  return inFlight;
}

}  // namespace quorl::partial
