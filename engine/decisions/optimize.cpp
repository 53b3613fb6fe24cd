// Champion optimisation: a small fixed set of candidate heads trained on a
// decision's examples, the best on the calibration share set against the
// head in force on the held-out share, and promoted when it answers more
// held-out items right.
#include <cmath>
#include <ctime>

#include "engine/decisions/internal.h"
#include "engine/docstore/docstore.h"
#include "engine/json/json.h"

namespace quorl::decisions {

namespace b = quorl::base;

namespace {

using json::Ordered;
using json::Value;

// Zero steps marks a kind that takes no step count: the candidate's name then has no step suffix
// and its JSON has no "steps" key.
struct Config {
  const char* kind;
  int64_t steps;
};
// The order breaks ties: Optimize replaces its best only on a strictly higher calibration count,
// so the prototype wins over a logistic head that does equally well on the same examples.
constexpr Config kConfigs[] = {{"prototype", 0}, {"logistic", 400}, {"logistic", 1000}};

// JSON has no NaN or infinity, so such a metric is written as null.
Ordered number(double v) { return std::isfinite(v) ? Ordered(v) : Ordered(nullptr); }

Ordered metricsJSON(const Metrics& m) {
  Ordered o = Ordered::object();
  o["n"] = m.N;
  o["accuracy"] = number(m.Accuracy);
  o["macro_f1"] = number(m.MacroF1);
  o["ece"] = number(m.ECE);
  o["brier"] = number(m.Brier);
  o["abstain_at"] = number(m.AbstainAt);
  o["answered"] = number(m.Answered);
  o["answered_accuracy"] = number(m.AnsweredOK);
  return o;
}

// "examples" is text because it holds a set name for a trained candidate but a row count for the
// champion.
Ordered candidateJSON(const Candidate& c) {
  Ordered o = Ordered::object();
  o["name"] = c.Name;
  o["kind"] = c.Kind;
  if (c.Steps != 0) o["steps"] = c.Steps;
  o["examples"] = c.Examples;
  o["abstain_below"] = number(c.Abstain);
  o["calibration_right"] = c.CalRight;
  o["calibration_n"] = c.CalN;
  o["held_out"] = metricsJSON(c.Held);
  return o;
}

// gmtime_r fills the caller's struct, where gmtime would hand out a static buffer shared between
// threads.
std::tm utc(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}
// The result must fit buf with its terminator, since strftime leaves the buffer unspecified when
// it does not; the two formats used here give 20 and 16 characters.
std::string timeText(std::time_t t, const char* fmt) {
  const std::tm tm = utc(t);
  char buf[40];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// Whether the head answers the example right; none when it cannot decide it.
std::optional<bool> rightOn(const Head& h, const Example& ex) {
  // The raw answer is compared, with no abstain threshold applied, so a low-confidence answer
  // still counts as right or wrong.
  auto d = h.Decide(ex.Vector);
  if (!d) return std::nullopt;
  return d->Answer == ex.Label;
}

}  // namespace

// "champion" appears only when a comparable head was measured, and "head" only after a promotion
// has been stored.
std::string OptimizeResult::Marshal() const {
  Ordered o = Ordered::object();
  o["decision"] = Decision;
  o["run"] = Run;
  o["held_out"] = HeldOut;
  Ordered cands = Ordered::array();
  for (const auto& c : Candidates) cands.push_back(candidateJSON(c));
  o["candidates"] = std::move(cands);
  o["chosen"] = Chosen;
  if (Champion) o["champion"] = candidateJSON(*Champion);
  o["chosen_only_right"] = ChosenOnly;
  o["champion_only_right"] = ChampionOnly;
  o["p"] = number(P);
  o["promoted"] = Promoted;
  o["reason"] = Reason;
  if (!Head.empty()) o["head"] = Head;
  return json::Write(o).value_or("{}");
}

// One-sided sign test: the chance that a fair coin gives at least chosenOnly heads in n tosses,
// where n counts the items only one of the two heads got right. For 5 against 1 that is (6 + 1) /
// 64, about 0.109. No such items, or no lead for the chosen head, gives 1.
double signTest(int64_t chosenOnly, int64_t championOnly) {
  const int64_t a = chosenOnly, n = chosenOnly + championOnly;
  if (n == 0 || championOnly >= a) return 1;
  auto lnGamma = [](double x) {
    int sign = 0;
    return ::lgamma_r(x, &sign);  // lgamma itself writes a global sign
  };
  // Each term is C(n, k) / 2^n, built from logarithms because the factorials themselves would
  // overflow a double for large n; top is the part that does not depend on k.
  const double top = lnGamma(double(n) + 1) - double(n) * std::log(2.0);
  double sum = 0;
  for (int64_t k = a; k <= n; ++k) sum += std::exp(top - lnGamma(double(k) + 1) - lnGamma(double(n - k) + 1));
  return std::min(sum, 1.0);
}

// Returns the first threshold, in grid order, whose answers at or above it reach the target share
// of right ones. With a target of 0.75 and 8 examples kept, 6 right are enough. When no grid value
// gets there, the fallback stands.
double thresholdFor(const Head& head, std::span<const Example> calibration, double target, double fallback) {
  struct Kept {
    double p;
    bool right;
  };
  std::vector<Kept> kept;
  for (const auto& ex : calibration) {
    auto d = head.Decide(ex.Vector);
    // The head decides each example once, and the grid is then walked over the stored
    // probabilities. Examples it cannot decide count neither for nor against a threshold.
    if (d) kept.push_back({d->P, d->Answer == ex.Label});
  }
  for (double t : thresholdGrid) {
    int64_t n = 0, right = 0;
    for (const auto& k : kept)
      if (k.p >= t) {
        ++n;
        right += k.right;
      }
    // Without n > 0, a threshold above every probability would pass with 0 >= 0.
    if (n > 0 && double(right) >= double(n) * target) return t;
  }
  return fallback;
}

// Writes one row per candidate, plus one for a comparable champion, in a single put. It reads
// res.Promoted, so the verdict must be in res before the call.
b::Status recordOptimize(repo::Repo& r, const Spec& spec, const OptimizeResult& res, const Candidate& chosen) {
  const std::string at = timeText(std::time(nullptr), "%Y-%m-%dT%H:%M:%SZ");
  std::vector<Value> rows;
  auto row = [&](const Candidate& c, const char* role, bool promoted) {
    // The metrics form the base of the row, so they sit at its top level and not under "held_out"
    // as in Marshal.
    Ordered o = metricsJSON(c.Held);
    o["_id"] = "opt-" + res.Run + "-" + c.Name;
    o["decision"] = spec.ID;
    o["at"] = at;
    o["optimize"] = res.Run;
    o["candidate"] = c.Name;
    o["kind"] = c.Kind;
    o["examples"] = c.Examples;
    o["role"] = role;
    o["abstain_below"] = number(c.Abstain);
    o["calibration_right"] = c.CalRight;
    o["calibration_n"] = c.CalN;
    o["promoted"] = promoted;
    // The round trip through text turns the ordered object into the Value that the store takes.
    rows.push_back(json::ParseOrDiscarded(json::Write(o).value_or("{}")));
  };
  for (const auto& c : res.Candidates) {
    // Matching by name works because each pairing of configuration and example set gives a
    // different name.
    const bool isChosen = c.Name == chosen.Name;
    row(c, isChosen ? "chosen" : "candidate", isChosen && res.Promoted);
  }
  if (res.Champion) row(*res.Champion, "champion", false);
  auto put = docstore::DocPutTS(r, EvalsColl(spec.ID), std::move(rows));
  if (!put) return b::Fail(put.error());
  return {};
}

// The cases are tried in order: without a comparable champion the chosen head wins however few
// items were held out. After that the bare lead decides, and P is only reported: 5 against 4
// promotes although its p is 0.5.
Verdict verdict(const OptimizeResult& res, double chosenAccuracy, std::string_view model, bool promote) {
  Verdict v;
  if (!res.Champion) {
    v.Promoted = true;
    v.Reason = "no champion reads " + std::string(model) + " vectors";
  } else if (res.HeldOut < minHeldOut) {
    v.Reason = b::Sprintf("too few held-out items to tell (%d < %d): add examples", res.HeldOut, minHeldOut);
  } else if (res.ChosenOnly > res.ChampionOnly) {
    v.Promoted = true;
    v.Reason = b::Sprintf(
        "%.4f > %.4f held-out accuracy: %d items right only for it, %d only for the champion (sign test p = %.3g)",
        chosenAccuracy, res.Champion->Held.Accuracy, res.ChosenOnly, res.ChampionOnly, res.P);
  } else {
    v.Reason = b::Sprintf(
        "the champion is not beaten: held-out accuracy %.4f against its %.4f (%d items right only for the chosen, %d "
        "only for the champion)",
        chosenAccuracy, res.Champion->Held.Accuracy, res.ChosenOnly, res.ChampionOnly);
  }
  // Without promote the run is a dry one: the reason keeps the outcome, while the cleared flag
  // makes Optimize return before it stores a head.
  if (v.Promoted && !promote) {
    v.Promoted = false;
    v.Reason = "would promote: " + v.Reason + " (run with --promote)";
  }
  return v;
}

b::Result<OptimizeResult> Optimize(repo::Repo& r, std::string_view name, const Embedder* given, bool promote) {
  const std::time_t started = std::time(nullptr);
  auto spec = Get(r, name);
  if (!spec) return b::Fail(spec.error());
  const Embedder e = pick(*spec, given);
  auto gathered = Examples(r, *spec, e);
  if (!gathered) return b::Fail(gathered.error());
  const std::vector<Example>& all = gathered->Examples;
  const Shares shares = Split(all);
  if (shares.Calibration.empty() || shares.HeldOut.empty())
    return b::Failf("%s: %d calibration and %d held-out examples — optimize needs both (a fifth of the examples "
                    "each, by id)",
                    spec->ID, shares.Calibration.size(), shares.HeldOut.size());

  OptimizeResult res;
  res.Decision = spec->ID;
  res.Run = timeText(started, "%Y%m%dT%H%M%SZ");
  res.HeldOut = static_cast<int64_t>(shares.HeldOut.size());
  const std::vector<std::string> labels = spec->Labels();
  const double abstain = spec->Abstain();

  std::vector<std::pair<std::string, std::vector<Example>>> sets;
  sets.emplace_back("all", all);
  std::vector<Example> human;
  for (const auto& ex : all)
    if (ex.Source != "llm") human.push_back(ex);
  // With no "llm" examples the human set would equal "all" and only train the same candidates
  // twice.
  if (human.size() != all.size()) sets.emplace_back("human", std::move(human));

  std::vector<std::shared_ptr<const decisions::Head>> heads;
  for (const auto& [setName, examples] : sets) {
    for (const Config& cfg : kConfigs) {
      Options opts;
      opts.Kind = cfg.kind;
      opts.Steps = cfg.steps;
      auto head = Train(spec->ID, spec->Type, e.Model, labels, examples, opts);
      if (!head) continue;  // a configuration that cannot train is left out
      Candidate c;
      c.Name = std::string(cfg.kind) + (cfg.steps ? "-" + std::to_string(cfg.steps) : "") + " " + setName;
      c.Kind = cfg.kind;
      c.Steps = cfg.steps;
      c.Examples = setName;
      c.Abstain = abstain;
      c.CalN = static_cast<int64_t>(shares.Calibration.size());
      // An example the head cannot decide counts as not right, while CalN stays the full share, so
      // the counts of all candidates compare directly.
      for (const auto& ex : shares.Calibration)
        if (rightOn(*head, ex).value_or(false)) ++c.CalRight;
      // The threshold is tuned on the calibration share, which leaves the held-out share out of
      // the choice.
      if (spec->TargetPrecision > 0) c.Abstain = thresholdFor(*head, shares.Calibration, spec->TargetPrecision, abstain);
      auto held = EvalOn(*head, shares.HeldOut, c.Abstain);
      if (!held) return b::Fail(held.error());
      c.Held = *held;
      c.head = std::make_shared<const decisions::Head>(std::move(*head));
      res.Candidates.push_back(std::move(c));
    }
  }
  if (res.Candidates.empty()) return b::Failf("%s: no candidate could be trained", spec->ID);

  size_t best = 0;
  for (size_t i = 1; i < res.Candidates.size(); ++i)
    if (res.Candidates[i].CalRight > res.Candidates[best].CalRight) best = i;
  // A reference into res.Candidates, so the vector must not grow or move from here on.
  const Candidate& chosen = res.Candidates[best];
  res.Chosen = chosen.Name;

  auto current = LoadHead(r, *spec);
  // The example vectors come from e.Model, so a head trained on another embedder's vectors cannot
  // be scored on them and counts as no champion.
  const bool comparable = current && current->Head->Embedder == e.Model;
  if (comparable) {
    const Head& champ = *current->Head;
    auto held = EvalOn(champ, shares.HeldOut, abstain);
    if (!held) return b::Fail(held.error());
    Candidate c;
    c.Name = "champion " + current->Hash.substr(0, 12);
    c.Kind = champ.Kind;
    c.Steps = champ.Train.Steps;
    c.Examples = std::to_string(champ.Train.Examples);
    c.Abstain = abstain;
    c.Held = *held;
    c.head = current->Head;
    res.Champion = std::move(c);
    for (const auto& ex : shares.HeldOut) {
      auto mine = rightOn(*chosen.head, ex), theirs = rightOn(champ, ex);
      // The comparison is paired: items that either head cannot decide drop out, and items both
      // get right or both get wrong change neither count.
      if (!mine || !theirs) continue;
      if (*mine && !*theirs) ++res.ChosenOnly;
      if (*theirs && !*mine) ++res.ChampionOnly;
    }
    res.P = signTest(res.ChosenOnly, res.ChampionOnly);
  }

  const Verdict v = verdict(res, chosen.Held.Accuracy, e.Model, promote);
  res.Promoted = v.Promoted;
  res.Reason = v.Reason;

  // The evaluation is recorded before anything is promoted, so a failed write ends the run with
  // the spec unchanged.
  if (auto st = recordOptimize(r, *spec, res, chosen); !st) return b::Fail(st.error());
  if (!res.Promoted) return res;
  // The head is stored before the spec names it, so a failure between the two steps leaves the old
  // champion in force.
  auto hash = saveHead(r, spec->ID, *chosen.head);
  if (!hash) return b::Fail(hash.error());
  Spec updated = *spec;
  updated.Champion = *hash;
  // The threshold moves with the head, as it may have been tuned to that head's own probabilities.
  updated.AbstainBelow = chosen.Abstain;
  if (auto st = Put(r, updated); !st) return b::Fail(st.error());
  res.Head = *hash;
  return res;
}

}  // namespace quorl::decisions
