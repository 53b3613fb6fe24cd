// Pruning is sound: a member whose statistics refute a WHERE holds no row
// that DuckDB matches. Members are small random Parquet files written by
// the project's duckdb program; their statistics are what the lake records
// (min/max, times as DuckDB's fractional epoch()).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "engine/json/json.h"
#include "engine/lake/duck.h"
#include "engine/scatter/scatter.h"

namespace scatter = quorl::scatter;

namespace {

// 2024-03-05 12:30:<sec>.<fraction> for a time in quarter seconds (and a
// few in microseconds) after 12:30:14.
std::string timeText(int64_t micros, bool t) {
  // Whole seconds and the remainder are split here: 1250000 gives 15 and 250000, which ends as
  // "12:30:15.25".
  const int64_t sec = 14 + micros / 1000000;
  const int64_t frac = micros % 1000000;
  std::string s = quorl::base::Sprintf("2024-03-05%s12:30:%02d", t ? "T" : " ", sec);
  // The guard also protects the trimming loop: with a zero fraction every digit would be popped
  // and back() would then be called on an empty string.
  if (frac) {
    // Padding to six digits keeps the place value, so one microsecond becomes ".000001" and not
    // ".1".
    std::string f = quorl::base::Sprintf("%06d", frac);
    while (f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s;
}

// Draws row values and WHERE literals from overlapping ranges out of one generator. Each draw
// advances rng, so adding or reordering one changes the members and conditions that follow.
struct Gen {
  std::mt19937 rng;
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  int64_t micros() {
    // Mostly quarter seconds so that literals hit row values; now and then
    // a microsecond off one.
    int64_t m = int64_t(pick(0, 12)) * 250000;
    if (pick(0, 5) == 0) m += pick(-1, 1);
    // The offset can turn 0 into -1, which timeText would print with a minus sign inside the
    // fraction.
    return m < 0 ? 0 : m;
  }
  std::string str() { return std::string(1, char('a' + pick(0, 5))) + (pick(0, 1) ? "x" : ""); }
  std::string op() {
    static const char* ops[] = {"<", "<=", "=", ">=", ">"};
    return ops[pick(0, 4)];
  }
  // One random comparison. The ts and s columns are spelled bare, quoted or qualified with t, so
  // the condition parser has to resolve each form to the same statistics.
  std::string term() {
    switch (pick(0, 6)) {
      case 0:
        // Literals reach 12 while rows stop at 10, so some lie outside every possible member; the
        // ".5" ones fall between integers.
        return "i " + op() + " " + std::to_string(pick(-12, 12)) + (pick(0, 3) == 0 ? ".5" : "");
      case 1:
        return "ts " + op() + " '" + timeText(micros(), pick(0, 1)) + "'";
      case 2:
        return "\"ts\" " + op() + " TIMESTAMP '" + timeText(micros(), false) + "'";
      case 3:
        return "t.s " + op() + " '" + str() + "'";
      case 4:
        return "i IN (" + std::to_string(pick(-12, 12)) + ", " + std::to_string(pick(-12, 12)) + ")";
      case 5:
        return "s IN ('" + str() + "', '" + str() + "')";
      default:
        // Rows all fall on 5 March after 12:30, so even the 5th, read as midnight, lies below
        // every row.
        return "ts " + op() + " DATE '2024-03-0" + std::to_string(pick(4, 6)) + "'";
    }
  }
};

}  // namespace

TEST(ScatterPrune, RefutedMembersHoldNoMatchingRow) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("scatter-prune-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  Gen g{std::mt19937(20240305)};
  int refuted = 0;
  for (int member = 0; member < 12; ++member) {
    const std::string path = dir + "/m" + std::to_string(member) + ".parquet";
    std::string rows;
    const int n = g.pick(1, 5);
    for (int r = 0; r < n; ++r) {
      rows += (r ? ", (" : "(") + std::to_string(g.pick(-10, 10)) + ", TIMESTAMP '" + timeText(g.micros(), false) +
              "', '" + g.str() + "')";
    }
    std::vector<std::string> wheres;
    for (int w = 0; w < 10; ++w) {
      std::string where = g.term();
      // One to three terms are joined, and a single refuted term is enough to rule out the member.
      for (int k = g.pick(0, 2); k > 0; --k) where += " AND " + g.term();
      wheres.push_back(where);
    }
    std::string query =
        "SELECT min(i)::DOUBLE AS ilo, max(i)::DOUBLE AS ihi, epoch(min(ts)) AS tlo, epoch(max(ts)) AS thi, "
        "min(s) AS slo, max(s) AS shi";
    // One scan returns the statistics and the match count of each condition, as c0 to c9.
    for (size_t w = 0; w < wheres.size(); ++w)
      query += ", count(*) FILTER (WHERE " + wheres[w] + ") AS c" + std::to_string(w);
    query += " FROM read_parquet('" + path + "') t";
    auto got = quorl::lake::duckJSON(
        QUORL_DUCKDB_PROGRAM,
        {"COPY (SELECT * FROM (VALUES " + rows + ") v(i, ts, s)) TO '" + path + "' (FORMAT parquet);"}, query);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), 1u);
    const nlohmann::json& row = (*got)[0];
    // Near 1.7e9 seconds doubles are about 2.4e-7 apart, so times one microsecond apart stay
    // distinct.
    const scatter::NumStats num = {{"i", {row["ilo"].get<double>(), row["ihi"].get<double>()}},
                                   {"ts", {row["tlo"].get<double>(), row["thi"].get<double>()}}};
    const scatter::StrStats str = {{"s", {row["slo"].get<std::string>(), row["shi"].get<std::string>()}}};
    for (size_t w = 0; w < wheres.size(); ++w) {
      const auto conds = scatter::ParseConjuncts(wheres[w]);
      // Only refutations are checked: keeping a member that has no matching row is allowed, since
      // it costs work but loses no result.
      if (scatter::MemberCanMatchAll(num, str, conds)) continue;
      ++refuted;
      EXPECT_EQ(row["c" + std::to_string(w)].get<int64_t>(), 0)
          << "member " << rows << " refuted for " << wheres[w] << " (ts in [" << num.at("ts")[0] << ", "
          << num.at("ts")[1] << "])";
    }
  }
  // The draw must exercise pruning at all.
  EXPECT_GT(refuted, 20);
  std::filesystem::remove_all(dir);
}
