// The participant cost model and the executor knobs.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "engine/lake/duck.h"
#include "engine/scatter/internal.h"
#include "engine/scatter/scatter.h"

namespace quorl::scatter {

namespace b = quorl::base;

namespace {

// Keeps a running cost estimate per participant and reads the executor settings from the
// environment. Finished jobs enter through observe, which adds them to plain totals and to
// regression sums. costModel joins those sums with the remembered ones and yields seconds as a + b
// × members, which predictedSecs and takesNextMember use. Without a usable model, choices fall
// back to load divided by weight. The settings are parsed anew on each call, so a changed variable
// takes effect without a restart.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Unset gives nullopt and set-but-empty gives an empty view. The view points into the
// environment's own storage, so use it before anything changes the variable.
std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}

// A decimal integer filling the whole text.
std::optional<int64_t> wholeInt(std::string_view s) {
  int64_t v = 0;
  // from_chars skips no leading space, so " 8" fails here unless the caller trims first; the end
  // check refuses "8x".
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A finite number filling the whole text.
std::optional<double> wholeNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // strtod needs a terminated string, and a view cut from a longer list has no terminator of its
  // own.
  const std::string t(s);
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so a stale value would reject a good
  // number.
  errno = 0;
  const double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || errno != 0 || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

// The fields are plain sums over jobs, so adding history to this query's figures equals having
// seen all the jobs together.
partial::nodeRate combined(const participant& p) {
  partial::nodeRate r;
  r.N = p.histN + p.obsN;
  r.Sm = p.histSm + p.obsSm;
  r.Ss = p.histSs + p.obsSs;
  r.Smm = p.histSmm + p.obsSmm;
  r.Sms = p.histSms + p.obsSms;
  r.Lm = p.histLm + p.obsLm;
  r.Ls = p.histLs + p.obsLs;
  return r;
}

// A single remembered query is too little to trust before this query has
// seen a job of the participant finish.
bool hasEvidence(const participant& p) { return p.obsN != 0 || p.histRuns > 1; }

// Keeps a zero or negative weight out of the divisor in takesNextMember.
double effectiveWeight(const participant& p) { return p.weight > 0 ? p.weight : 1; }

}  // namespace

void observe(participant& p, int64_t members, double seconds) {
  if (members <= 0 || seconds <= 0) return;
  const double m = double(members);
  p.obsMembers += members;
  p.obsSeconds += seconds;
  p.obsN += 1;
  p.obsSm += m;
  p.obsSs += seconds;
  p.obsSmm += m * m;
  p.obsSms += m * seconds;
  // Long jobs are also summed apart, as members and seconds only.
  if (seconds >= partial::longPartialSecs()) {
    p.obsLm += m;
    p.obsLs += seconds;
  }
}

costFit costModel(const participant& p) {
  if (!hasEvidence(p)) return {};
  const auto basis = combined(p).perMemberBasis();
  if (!basis.ok) return {};
  return {true, basis.a, basis.b};
}

std::optional<double> predictedSecs(const participant& p, int64_t n) {
  const costFit m = costModel(p);
  if (!m.ok) return std::nullopt;
  // The n new members come on top of those already assigned: a 0.4, b 0.25, load 2 and n 1 give
  // 0.4 + 0.25 × 3 = 1.15 s.
  return m.a + m.b * double(n + p.load);
}

std::string costBasis(const participant& p) {
  if (!hasEvidence(p)) return "weight";
  const auto basis = combined(p).perMemberBasis();
  if (!basis.ok) return "weight";
  if (basis.a > 0) return b::Sprintf("%.0fms/m+%.1fs %s", 1000 * basis.b, basis.a, basis.basis);
  return b::Sprintf("%.0fms/m %s", 1000 * basis.b, basis.basis);
}

double rate(const participant& p) {
  const int64_t members = p.obsMembers + p.histMembers;
  const double seconds = p.obsSeconds + p.histSeconds;
  // 0 stands for an unknown rate, which etaFor tests before dividing.
  if (members == 0 || seconds <= 0) return 0;
  return double(members) / seconds;
}

double etaFor(const participant& p, int64_t n) {
  const double work = double(n + p.load);
  if (const double r = rate(p); r > 0) return work / r;
  if (p.weight > 0) return work / p.weight;
  return work;
}

// The strict comparison leaves a tie with the current holder. Seconds are compared only when both
// sides have a model, because they cannot be set against a weighted load.
bool takesNextMember(const participant& candidate, const participant& current) {
  const auto c = predictedSecs(candidate, 1), k = predictedSecs(current, 1);
  if (c && k) return *c < *k;
  return double(candidate.load) / effectiveWeight(candidate) < double(current.load) / effectiveWeight(current);
}

std::map<std::string, double> weightsByName() {
  std::map<std::string, double> out;
  const auto v = env("QUORL_SCATTER_WEIGHTS");
  if (!v) return out;
  std::string_view rest = *v;
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view piece = trimSpace(rest.substr(0, comma));
    if (const size_t eq = piece.find('='); eq != std::string_view::npos) {
      const auto w = wholeNumber(trimSpace(piece.substr(eq + 1)));
      const std::string name = lowered(trimSpace(piece.substr(0, eq)));
      // A later pair for the same name overwrites an earlier one.
      if (w && *w > 0) out[name] = *w;
    }
    // Must come before the remove_prefix: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

double weightFor(std::string_view name, bool self) {
  const auto weights = weightsByName();
  if (auto it = weights.find(lowered(trimSpace(name))); it != weights.end()) return it->second;
  if (!self) return 1;
  if (auto it = weights.find("local"); it != weights.end()) return it->second;
  if (const auto v = env("QUORL_SCATTER_WEIGHT")) {
    if (const auto w = wholeNumber(trimSpace(*v)); w && *w > 0) return *w;
  }
  return 1;
}

int64_t partialConcurrency(int64_t n) {
  int64_t limit = defaultPartialConcurrency;
  // Read as written: surrounding spaces make the value invalid.
  if (const auto v = env("QUORL_SCATTER_CONCURRENCY")) {
    if (const auto k = wholeInt(*v); k && *k > 0) limit = *k;
  }
  if (n <= 0) return 1;
  return std::min(n, limit);
}

int64_t wideKeyThreads() {
  const auto v = env("QUORL_WIDEKEY_THREADS");
  if (!v || trimSpace(*v).empty()) return wideKeyPartialThreads;
  const auto k = wholeInt(trimSpace(*v));
  // Unlike a blank value, an unreadable or negative one turns the hint off instead of restoring
  // the default.
  return k && *k >= 0 ? *k : 0;
}

int64_t partialThreads(const Plan* p, const std::vector<TableInfo>& tables) {
  return WideStringGroupKeys(p, tables).empty() ? 0 : wideKeyThreads();
}

int64_t mergeHintMinRowsEnv() {
  if (const auto v = env("QUORL_WIDEKEY_MERGE_MIN_ROWS")) {
    if (const auto k = wholeInt(trimSpace(*v)); k && *k >= 0) return *k;
  }
  return mergeHintMinRows;
}

int64_t mergeThreads(bool wideStringKey, const std::vector<std::string>& files) {
  if (!wideStringKey || files.empty() || !lake::ThreadCapStmt().empty()) return 0;
  const int64_t hint = wideKeyThreads();
  // The row count is taken only when there is a hint to give.
  if (hint != 0 && partial::mergeRows(files) >= mergeHintMinRowsEnv()) return hint;
  return 0;
}

}  // namespace quorl::scatter
