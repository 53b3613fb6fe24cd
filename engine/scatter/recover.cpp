// The figures and knobs of a run's recovery from partials that ran out of
// memory: what counts as such a failure, how much work others may absorb,
// and how a job is cut in two.
#include <cctype>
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

// The view points into the environment's own storage, so it must not outlive a change to the
// variable. Unset and blank both give an empty view.
std::string_view trimmedEnv(const char* name) {
  const char* v = std::getenv(name);
  std::string_view s = v ? v : "";
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// On unless the variable is exactly "0".
bool switchOn(const char* name) {
  // The value is not trimmed, so unset, empty, "false" and " 0" all leave the switch on.
  const char* v = std::getenv(name);
  return !(v && std::string_view(v) == "0");
}

}  // namespace

// A null error is no failure. A killed DuckDB is recognised by its error identity, other cases
// only by message text, so rewording those messages changes what counts.
bool isMemoryFailure(const b::Error& err) {
  if (!err) return false;
  if (b::Is(err, lake::ErrDuckKilled)) return true;
  std::string text = err.Message();
  for (char& c : text) c = lowerASCII(c);
  for (const char* mark : {"of private memory on this node", "out of memory", "failed to allocate"})
    if (text.find(mark) != std::string::npos) return true;
  return false;
}

bool splitOnOOM() { return switchOn("QUORL_SPLIT_ON_OOM"); }
bool negotiateBids() { return switchOn("QUORL_NEGOTIATE"); }
bool fetchOnDemand() { return switchOn("QUORL_FETCH_ON_DEMAND"); }
bool splitHandoff() { return switchOn("QUORL_SPLIT_HANDOFF"); }

// Falls back to 3 unless the whole value is a finite number of at least 1: "2.5" is taken, "2x"
// and "0.5" are not.
double absorbFactor() {
  // strtod needs a terminated string, which a trimmed view does not guarantee, hence the copy.
  const std::string s(trimmedEnv("QUORL_ABSORB_FACTOR"));
  if (s.empty()) return 3;
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so an old value would reject a good
  // number.
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno != 0 || !std::isfinite(v) || v < 1) return 3;
  return v;
}

// Idle entries do not dilute the average, which rounds up: loads 10, 0 and 5 with factor 3 give a
// base of 8 and a cap of 24.
recoveryCaps recoveryCapsFor(const std::vector<int64_t>& loads, double factor) {
  int64_t sum = 0, busy = 0;
  for (int64_t l : loads)
    if (l > 0) sum += l, ++busy;
  recoveryCaps c;
  c.baseLoad = busy > 0 ? (sum + busy - 1) / busy : 0;
  c.absorbCap = int64_t(0.5 + factor * double(c.baseLoad));
  // With factor 1, or no load at all, the cap would equal the base and leave no room to absorb
  // anything.
  if (c.baseLoad >= c.absorbCap) c.absorbCap = c.baseLoad + 1;
  return c;
}

// A positive whole number in the variable wins; otherwise the cap is half of failedN rounded up,
// at least 1, so 5 gives 3.
int64_t shareCapFor(int64_t failedN) {
  const std::string_view s = trimmedEnv("QUORL_PEER_SHARE_MAX");
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (!s.empty() && ec == std::errc() && p == s.data() + s.size() && v > 0) return v;
  return std::max<int64_t>(1, (failedN + 1) / 2);
}

int64_t evacBudgetFor(int64_t participants) { return 8 * participants; }

// Broadcast views go whole to both halves, while the other views' hashes are divided in order.
// With fewer than two such hashes both lists come back empty, meaning the job cannot be cut.
std::pair<std::vector<partial::ViewSpec>, std::vector<partial::ViewSpec>> splitJobViews(
    const std::vector<partial::ViewSpec>& views, const std::set<std::string>& broadcast) {
  int64_t total = 0;
  for (const auto& v : views)
    if (!broadcast.contains(v.View)) total += int64_t(v.Hashes.size());
  if (total < 2) return {};
  // Views with 3 and 2 hashes give a half of 2: the first view is cut 2 and 1, the second goes
  // entirely right.
  const int64_t half = total / 2;
  std::vector<partial::ViewSpec> a, bb;
  int64_t taken = 0;
  for (const auto& v : views) {
    if (broadcast.contains(v.View)) {
      a.push_back(v);
      bb.push_back(v);
      continue;
    }
    partial::ViewSpec left{v.View, {}, {}, v.Key, {}}, right{v.View, {}, {}, v.Key, {}};
    for (const auto& h : v.Hashes) {
      if (taken < half) {
        left.Hashes.push_back(h);
        ++taken;
      } else {
        right.Hashes.push_back(h);
      }
    }
    // A view without hashes on one side is left out there. As total is at least 2, each side still
    // gets at least one hash.
    if (!left.Hashes.empty()) a.push_back(std::move(left));
    if (!right.Hashes.empty()) bb.push_back(std::move(right));
  }
  return {std::move(a), std::move(bb)};
}

}  // namespace quorl::scatter
