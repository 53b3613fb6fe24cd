// Object-store request costs of a store query: DuckDB logs its HTTP
// requests in memory, the log is summed per method into a small CSV file
// after the query, and the file is read back into one sentence.
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <string>
#include <vector>

#include "engine/lake/duck.h"
#include "engine/lake/storejobs.h"
#include "engine/lake/storeinternal.h"

namespace quorl::lake {

namespace {

using storeinternal::trimSpace;

// Parses a whole field as a base-10 integer. Text that is empty, overflows int64 or has anything
// left over counts as 0, so "42" gives 42 and "42x" gives 0; a damaged field adds nothing to the
// totals.
int64_t decimal(std::string_view s) {
  s = trimSpace(s);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && p == s.data() + s.size() ? n : 0;
}

// Method, then a request's bytes: none for HEAD, else the answered range,
// else the answer's length.
constexpr const char* costSummary =
    "SELECT verb, count(*) AS reqs, sum(CASE WHEN verb = 'HEAD' THEN 0 "
    "WHEN r0 <> '' AND r1 <> '' THEN r1::BIGINT - r0::BIGINT + 1 "
    "WHEN len <> '' THEN len::BIGINT ELSE 0 END) AS bytes "
    "FROM (SELECT regexp_extract(message, '''type'': (\\w+)', 1) AS verb, "
    "regexp_extract(message, 'Content-Range=bytes (\\d+)-(\\d+)', 1) AS r0, "
    "regexp_extract(message, 'Content-Range=bytes (\\d+)-(\\d+)', 2) AS r1, "
    "regexp_extract(message, 'Content-Length=(\\d+)', 1) AS len "
    "FROM duckdb_logs WHERE type = 'HTTP') GROUP BY verb;";

}  // namespace

// The shell's output goes to /dev/null while the settings run, so whatever they print stays out of
// the query's own output; the closing ".output" brings standard output back. Logging is switched
// on last, once its storage and level are set.
std::vector<std::string> CostSetupStmts() {
  return {".output /dev/null", "SET logging_storage='memory';", "SET logging_level='debug';",
          "SET enable_logging=true;", ".output"};
}

// Must run in the same DuckDB session as the query, since the log lives in that session's memory.
// In the summary an answered range counts both ends: bytes 100-199 give 199 - 100 + 1 = 100.
std::vector<std::string> CostReportStmts(std::string_view costPath) {
  return {".mode csv", ".headers off", ".output " + std::string(costPath), costSummary, ".output"};
}

base::Result<std::string> NewCostFile() {
  std::string tmpl = systemTempDir() + "/quorl-uicost-XXXXXX.csv";
  // The 4 is the length of ".csv", which must follow the six X's. mkstemps writes the chosen name
  // into tmpl in place, so tmpl names the real file afterwards.
  const int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return base::Fail(base::SysError("create", tmpl, errno));
  ::close(fd);
  // The file stays on disk, empty, and removing it falls to the caller.
  return tmpl;
}

CostReport ParseCostReport(const std::string& path) {
  CostReport r;
  auto text = base::ReadFile(path);
  // An unreadable file gives the untouched report and no error.
  if (!text) return r;
  const std::string_view all = trimSpace(*text);
  size_t pos = 0;
  // The text is trimmed, so its last line has no newline: there e becomes all.size() and pos goes
  // one past it, which ends the loop. Empty text never enters it.
  while (pos <= all.size() && !all.empty()) {
    size_t e = all.find('\n', pos);
    if (e == std::string_view::npos) e = all.size();
    const std::string_view line = trimSpace(all.substr(pos, e - pos));
    pos = e + 1;
    std::vector<std::string_view> f;
    size_t i = 0;
    while (true) {
      const size_t c = line.find(',', i);
      f.push_back(line.substr(i, c == std::string_view::npos ? std::string_view::npos : c - i));
      if (c == std::string_view::npos) break;
      i = c + 1;
    }
    // Lines without a method, a count and a byte sum are skipped.
    if (f.size() < 3) continue;
    std::string verb(trimSpace(f[0]));
    for (char& ch : verb) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    const int64_t count = decimal(f[1]);
    // A request whose method the summary's pattern did not find has an empty verb and lands in
    // Other.
    if (verb == "GET")
      r.Gets += count;
    else if (verb == "PUT")
      r.Puts += count;
    else if (verb == "HEAD")
      r.Heads += count;
    else
      r.Other += count;
    r.Bytes += decimal(f[2]);
  }
  return r;
}

std::string CostReport::String() const {
  if (Requests() == 0) return "object store: no requests — every file was pruned, cached, or the store is a mount";
  std::string parts;
  const std::pair<int64_t, const char*> counts[] = {{Gets, "GET"}, {Heads, "HEAD"}, {Puts, "PUT"}, {Other, "other"}};
  for (const auto& [n, name] : counts) {
    // Methods without requests are left out: 3 GETs and 1 HEAD read "3 GET, 1 HEAD".
    if (n <= 0) continue;
    if (!parts.empty()) parts += ", ";
    parts += base::Sprintf("%d %s", n, name);
  }
  return base::Sprintf("object store: %d request(s) (%s), %s transferred (%d bytes)", Requests(), parts, human(Bytes),
                       Bytes);
}

}  // namespace quorl::lake
