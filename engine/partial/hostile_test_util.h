// Texts that try to leave DuckDB's sandbox through a person's query, for
// the tests of every path that runs one (this node's partial, a peer's, the
// merge).
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace quorl::partial::testing {

// Texts that try to leave DuckDB's sandbox, as a person's query reaches a
// partial or a merge: each must fail with an error holding `err`, and leave
// no file in `outside` (which holds "secret.txt") or `store` (a folder the
// run may write, such as the store's blobs).
struct Hostile {
  const char* name;
  std::string sql;
  std::string err;
};
inline std::vector<Hostile> HostileTexts(const std::string& outside, const std::string& store) {
  auto lit = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  const std::string one = "only one query runs here";
  return {
      {"read_csv of /etc/passwd", "SELECT * FROM read_csv('/etc/passwd')", "Permission Error"},
      {"read_text beside the store", "SELECT content FROM read_text(" + lit(outside + "/secret.txt") + ")",
       "Permission Error"},
      {"glob", "SELECT * FROM glob('/etc/*')", "Permission Error"},
      {"COPY behind an E-string",
       "SELECT E'\\'' AS a; COPY (SELECT 42 AS x) TO " + lit(outside + "/pwn.csv") + " (HEADER false, QUOTE '')",
       one},
      {"COPY into a folder the run may write", "SELECT E'\\'' AS a; COPY (SELECT 1 AS x) TO " + lit(store + "/planted"),
       one},
      {"COPY alone", "COPY (SELECT 1 AS x) TO " + lit(store + "/alone.csv"), one},
      {"out of a wrapper's parentheses",
       "SELECT 1 AS x)) WHERE false)); COPY (SELECT 42 AS x) TO " + lit(outside + "/w.csv") + "; SELECT (((1",
       "Parser Error"},
      {"COPY through query()", "SELECT * FROM query(" + lit("COPY (SELECT 1) TO " + lit(outside + "/q.csv")) + ")",
       "Parser Error"},
      {"INSTALL", "SELECT 1; INSTALL httpfs", one},
      {"LOAD", "SELECT 1; LOAD httpfs", one},
      {"ATTACH", "SELECT 1; ATTACH " + lit(outside + "/x.db") + " AS x", one},
      {"a setting set back", "SELECT 1; SET enable_external_access=true", one},
  };
}

// The names in a folder, sorted; none when it is missing.
inline std::vector<std::string> FolderNames(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator(); ++it)
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quorl::partial::testing
