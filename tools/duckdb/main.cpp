// duckdb: the DuckDB command-line program as far as the engine uses it.
//
//   duckdb [:memory:] [-json] < script
//
// Reads the script from standard input and runs it against a fresh
// in-memory database, statement by statement as its lines arrive, until
// the end of the input, printing every result set:
// as one JSON array of row objects with -json (or after ".mode json"), as
// one JSON object of the column names and the rows as lists after
// ".mode json-rows", as comma-separated values after ".mode csv", otherwise
// as a boxed table.
// Between statements, a line whose first non-blank character is "." is a
// dot-command; only ".output [path|/dev/null]", ".mode json|json-rows|csv|duckbox",
// ".headers on|off", ".maxrows N" (the results after it show at most N
// rows), ".table NAME FILE...", ".query PREFIX TEXT SUFFIX" and
// ".parse-query TEXT" (a person's SQL, hex-encoded, that DuckDB's own parser must find to be
// exactly one query: see below), ".parse-tree TEXT" (the same check, then
// the query's parse tree printed as one line of JSON), ".allow-list" and
// ".allowed"/".allowed-query" (the allow-list's verdict on a person's query
// from its parse tree, and its run: see allowedCommand) and ".end-mark MARK"
// (see sayEnd) exist here, every other one is an error.
//
// The first failing statement or command ends the run: its error goes to
// standard error and the exit status is 1; nothing after it runs. Extension
// auto-install and auto-load are off, so the program never reaches the
// network on its own. Nested values (lists, structs, maps, unions, arrays)
// are written as JSON in JSON mode and as DuckDB's own text of them
// otherwise.
//
// The database opens before the script is read, and nothing else happens
// until it arrives, so the lake may start the program ahead of a run (and
// send it the first lines of the run's script, its sandbox, then). The
// script's settings (SET, and the views and schemas that only bind) run on
// one thread, and DuckDB's own count is back before anything else runs; a
// lock of the configuration waits for it, and runs first: a statement on a
// database with workers waits for one of them, which on a busy machine
// costs more than the statement, and workers idle since long before their
// query make it slower. A script that sets the thread count itself keeps
// its own. The ".table NAME FILE..." line (the FILEs' paths in
// hexadecimal) lets the script's queries read NAME as those Parquet files
// without a view: see tableCommand. At
// the end the database is closed only when closing it leaves something
// behind (a file database, spilled blocks, a log); otherwise the program
// just exits. A folder for spilled blocks that the caller made and DuckDB
// never wrote to is no such thing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "capi.h"

namespace {

// The lake starts this program ahead of the runs that will use it (idle on
// standard input, its database open) only when the file carries this text.
// It promises that nothing happens before the script arrives except the
// database's start (with its thread count set to one), which leaves no
// trace outside the process: keep that true, or remove the text.
[[gnu::used]] const char kIdleMark[] = "quorl-duckdb: starts idle until its script arrives";
// And this one that it knows ".end-mark": a run that went well says so
// after its last byte of output, before the process's teardown.
[[gnu::used]] const char kEndMark[] = "quorl-duckdb: says a run's end before it exits";

enum class Mode { Box, JSON, JSONRows, CSV };

// A library table a ".table" line named, read through the replacement scan
// until views stand for the tables.
struct Table {
  std::string name;    // ASCII letters, digits and "_"
  std::string select;  // the query over its files
};

struct Shell {
  duckdb_connection conn = nullptr;
  std::vector<Table> tables;
  bool viewsMade = false;  // each table has its view, as a script of views would have made
  std::string threads;  // DuckDB's own thread count while settings run on one; empty after
  std::string lock;     // the script's lock of the configuration, run once the count is back
  Mode mode = Mode::Box;
  bool headers = true;
  FILE* out = stdout;  // null while output goes to /dev/null
  bool outOwned = false;
  // ".maxrows N": the results that follow show at most N rows (0: all), so
  // that a caller cuts an answer without changing the statement that runs.
  idx_t maxRows = 0;
  // ".allow-list": the functions a person's query may call and DuckDB's own
  // catalogue views, lower case, as the caller read them from this program.
  bool allowGiven = false;
  std::set<std::string> allowedFunctions, internalViews;
  // The statement that reads DuckDB's parse tree of a text (serializedTree).
  duckdb_prepared_statement serialize = nullptr;
  // The script has ended before its input: nothing more is read.
  bool ended = false;
  // ".end-mark": what sayEnd writes once the run has gone well.
  std::string endMark;
};

// The rows of a result that are shown.
idx_t shownRows(const Shell& sh, duckdb_result* r) {
  const idx_t n = duckdb_row_count(r);
  return sh.maxRows > 0 && n > sh.maxRows ? sh.maxRows : n;
}

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::exit(1);
}

void emit(Shell& sh, std::string_view text) {
  if (!sh.out || text.empty()) return;
  if (std::fwrite(text.data(), 1, text.size(), sh.out) != text.size())
    die(std::string("Error: writing the output: ") + std::strerror(errno));
}

// ---------------------------------------------------------------- scanner

// The statement being gathered, line by line, with what is known of it:
// whether it holds anything but white space and comments, and whether it
// ends in a ";" that stands outside quotes and comments (complete). Quotes:
// '...', "..." (a doubled quote closes and reopens, which scans the same),
// E'...' (a backslash escapes the next character), $tag$...$tag$;
// comments: -- to the end of the line and /* ... */, which nest. This scan
// only proposes an end: DuckDB's own parser has the last word (Script).
//
// Each appended line is scanned from where the last scan stopped, so a
// statement of many lines costs time in proportion to its length; a search
// for a closing mark that fails resumes where a mark could still begin.
class Pending {
 public:
  const std::string& text() const { return buf_; }
  bool significant() const { return significant_ || state_ == State::Block; }
  // An open quote or comment never completes.
  bool complete() const { return state_ == State::Code && significant_ && lastSemi_; }
  // Still inside a quote or a block comment, by this scan, at a line that
  // ends in ";": the case to ask DuckDB about, should the scan be wrong.
  bool openAtSemicolon() const {
    if (state_ == State::Code || state_ == State::Line) return false;
    const std::string_view t = std::string_view(buf_).substr(0, buf_.size() - 1);
    const size_t last = t.find_last_not_of(" \t\r");
    return last != std::string_view::npos && t[last] == ';';
  }

  void append(std::string_view line) {
    buf_.append(line);
    buf_ += '\n';
    advance();
  }

  void clear() { *this = Pending(); }

 private:
  enum class State { Code, Line, Block, Quote, Escaped, Dollar };

  void mark(bool semi) {
    significant_ = true;
    lastSemi_ = semi;
  }

  // Scans from pos_ to the end of the buffer.
  void advance() {
    const std::string_view sql = buf_;
    const size_t n = sql.size();
    size_t& i = pos_;
    while (i < n) {
      switch (state_) {
        case State::Line: {
          size_t e = sql.find('\n', i);
          if (e == std::string_view::npos) return void(i = n);
          i = e + 1;
          state_ = State::Code;
          continue;
        }
        case State::Block: {
          // Every appended line ends in a line break, so no mark straddles
          // the end of the buffer.
          while (i + 1 < n && state_ == State::Block) {
            if (sql[i] == '/' && sql[i + 1] == '*') {
              ++depth_;
              i += 2;
            } else if (sql[i] == '*' && sql[i + 1] == '/') {
              i += 2;
              if (--depth_ == 0) state_ = State::Code;
            } else {
              ++i;
            }
          }
          if (state_ == State::Block) return void(i = n);
          continue;
        }
        case State::Escaped: {
          while (i < n && state_ == State::Escaped) {
            if (sql[i] == '\\') {
              i += 2;
            } else if (sql[i] == '\'' && i + 1 < n && sql[i + 1] == '\'') {
              i += 2;
            } else {
              if (sql[i] == '\'') state_ = State::Code;
              ++i;
            }
          }
          if (i > n) i = n;
          continue;
        }
        case State::Quote: {
          size_t e = sql.find(quote_, i);
          if (e == std::string_view::npos) return void(i = n);
          i = e + 1;
          state_ = State::Code;
          continue;
        }
        case State::Dollar: {
          size_t e = sql.find(tag_, i);
          if (e == std::string_view::npos) return void(i = std::max(i, n - (tag_.size() - 1)));
          i = e + tag_.size();
          state_ = State::Code;
          continue;
        }
        case State::Code: break;
      }
      const char c = sql[i];
      if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
        state_ = State::Line;
        i += 2;
      } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
        state_ = State::Block;
        depth_ = 1;
        i += 2;
      } else if (c == '\'' && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
                 (i == 1 || !(std::isalnum(static_cast<unsigned char>(sql[i - 2])) || sql[i - 2] == '_'))) {
        // E'...': the escape string, whose backslash escapes a quote too.
        mark(false);
        state_ = State::Escaped;
        ++i;
      } else if (c == '\'' || c == '"') {
        mark(false);
        quote_ = c;
        state_ = State::Quote;
        ++i;
      } else if (c == '$') {
        // $tag$ opens a dollar quote when the tag is a run of letters, digits
        // and "_" not starting with a digit (so $1 stays a parameter). A tag
        // never holds a line break, and lines arrive whole.
        size_t j = i + 1;
        while (j < n && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) ++j;
        const bool tagOK = j < n && sql[j] == '$' &&
                           (j == i + 1 || !std::isdigit(static_cast<unsigned char>(sql[i + 1])));
        mark(false);
        if (!tagOK) {
          ++i;
          continue;
        }
        tag_.assign(sql.substr(i, j - i + 1));
        state_ = State::Dollar;
        i = j + 1;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++i;
      } else {
        mark(c == ';');
        ++i;
      }
    }
  }

  std::string buf_;
  size_t pos_ = 0;
  State state_ = State::Code;
  int depth_ = 0;  // of nested block comments
  char quote_ = 0;
  std::string tag_;
  bool significant_ = false;
  bool lastSemi_ = false;
};

// ---------------------------------------------------------------- output

void jsonString(std::string& o, std::string_view s) {
  o += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      case '\b': o += "\\b"; break;
      case '\f': o += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          o += buf;
        } else {
          o += static_cast<char>(c);
        }
    }
  }
  o += '"';
}

bool isNumeric(duckdb_type t) {
  switch (t) {
    case DUCKDB_TYPE_TINYINT: case DUCKDB_TYPE_SMALLINT: case DUCKDB_TYPE_INTEGER:
    case DUCKDB_TYPE_BIGINT: case DUCKDB_TYPE_UTINYINT: case DUCKDB_TYPE_USMALLINT:
    case DUCKDB_TYPE_UINTEGER: case DUCKDB_TYPE_UBIGINT: case DUCKDB_TYPE_FLOAT:
    case DUCKDB_TYPE_DOUBLE: case DUCKDB_TYPE_HUGEINT: case DUCKDB_TYPE_UHUGEINT:
    case DUCKDB_TYPE_DECIMAL:
      return true;
    default:
      return false;
  }
}

bool isNested(duckdb_type t) {
  return t == DUCKDB_TYPE_LIST || t == DUCKDB_TYPE_STRUCT || t == DUCKDB_TYPE_MAP ||
         t == DUCKDB_TYPE_UNION || t == DUCKDB_TYPE_ARRAY;
}

// The types whose text the library's value reader gives right: booleans,
// numbers, text, blobs, dates, times, timestamps and intervals (ids 1 to
// 19, and UHUGEINT). For any other (a UUID, an ENUM, a timestamp with a
// time zone or another precision, a BIT…) it gives an empty text or fails
// outright, so their text is made by the database.
bool valueReaderKnows(duckdb_type t) {
  return (t >= DUCKDB_TYPE_BOOLEAN && t <= DUCKDB_TYPE_DECIMAL) || t == DUCKDB_TYPE_UHUGEINT;
}

struct Cell {
  bool null = false;
  std::string text;
};

// The statement's columns as the renderers show them. The cells are read
// from a result whose columns line up with these (the statement's own, or
// its text made by textResult).
struct Columns {
  std::vector<std::string> names;
  std::vector<duckdb_type> types;
  std::vector<bool> nested;  // the cell's text is JSON already (JSON mode)

  static Columns of(duckdb_result* r) {
    Columns c;
    for (idx_t i = 0; i < duckdb_column_count(r); ++i) {
      c.names.emplace_back(duckdb_column_name(r, i));
      c.types.push_back(duckdb_column_type(r, i));
      c.nested.push_back(false);
    }
    return c;
  }
};

Cell cell(duckdb_result* r, idx_t col, idx_t row) {
  Cell c;
  if (duckdb_value_is_null(r, col, row)) {
    c.null = true;
    return c;
  }
  char* v = duckdb_value_varchar(r, col, row);
  if (v) {
    c.text = v;
    duckdb_free(v);
  }
  return c;
}

// The rows a result shows: read from a materialized result by the value
// reader as they are written, or held as text already (the rows fetched
// from a streaming result, row by row, each of `cols` cells).
struct Rows {
  duckdb_result* result = nullptr;
  idx_t count = 0, cols = 0;
  std::vector<Cell> held;

  static Rows of(const Shell& sh, duckdb_result* r) {
    Rows rows;
    rows.result = r;
    rows.count = shownRows(sh, r);
    rows.cols = duckdb_column_count(r);
    return rows;
  }
  Cell at(idx_t col, idx_t row) const { return result ? cell(result, col, row) : held[row * cols + col]; }
};

// A number's text is a JSON number unless it is one of the non-finite
// values, which JSON cannot carry: those go as the strings "NaN",
// "Infinity" and "-Infinity" (DuckDB's text of them is nan, inf, -inf).
bool finiteText(const std::string& s) {
  return !(s.find("inf") != std::string::npos || s.find("nan") != std::string::npos ||
           s.find("Inf") != std::string::npos || s.find("NaN") != std::string::npos);
}

const char* nonFiniteWord(const std::string& s) {
  if (s.find("nan") != std::string::npos || s.find("NaN") != std::string::npos) return "\"NaN\"";
  return s.starts_with("-") ? "\"-Infinity\"" : "\"Infinity\"";
}

// DuckDB's JSON of a nested value writes non-finite numbers as the bare
// words NaN, Infinity and -Infinity, which no JSON reader takes; they are
// written as strings, the way flat non-finite numbers are.
std::string finiteJSON(const std::string& j) {
  if (j.find_first_of("NI") == std::string::npos) return j;
  std::string o;
  o.reserve(j.size());
  for (size_t i = 0; i < j.size();) {
    const char c = j[i];
    if (c == '"') {
      size_t e = i + 1;
      while (e < j.size() && j[e] != '"') e += j[e] == '\\' ? 2 : 1;
      e = std::min(e + 1, j.size());
      o.append(j, i, e - i);
      i = e;
    } else if (j.compare(i, 3, "NaN") == 0) {
      o += "\"NaN\"";
      i += 3;
    } else if (j.compare(i, 9, "-Infinity") == 0) {
      o += "\"-Infinity\"";
      i += 9;
    } else if (j.compare(i, 8, "Infinity") == 0) {
      o += "\"Infinity\"";
      i += 8;
    } else {
      o += c;
      ++i;
    }
  }
  return o;
}

// One cell in JSON: nested values as the database wrote them, booleans,
// numbers with the digits DuckDB printed, everything else as a string.
void jsonCell(std::string& o, const Columns& m, idx_t c, const Cell& v) {
  if (v.null) o += "null";
  else if (m.nested[c]) o += finiteJSON(v.text);
  else if (m.types[c] == DUCKDB_TYPE_BOOLEAN) o += v.text == "true" ? "true" : "false";
  else if (isNumeric(m.types[c])) o += finiteText(v.text) ? v.text.c_str() : nonFiniteWord(v.text);
  else jsonString(o, v.text);
}

void renderJSON(Shell& sh, const Rows& shown, const Columns& m) {
  const idx_t cols = m.names.size(), rows = shown.count;
  std::vector<std::string> names(cols);
  // A row object holds each key once: a name the result repeats gets the
  // suffix "_1", "_2"… (the names DuckDB gives such columns when it reads
  // the result as a table), so that no column's values are lost.
  std::set<std::string> taken;
  for (idx_t c = 0; c < cols; ++c) {
    std::string name = m.names[c];
    for (int k = 1; !taken.insert(name).second; ++k) name = m.names[c] + "_" + std::to_string(k);
    jsonString(names[c], name);
  }
  if (rows == 0) return emit(sh, "[]\n");
  std::string o;
  for (idx_t row = 0; row < rows; ++row) {
    o += row == 0 ? "[{" : ",\n{";
    for (idx_t c = 0; c < cols; ++c) {
      if (c) o += ',';
      o += names[c];
      o += ':';
      jsonCell(o, m, c, shown.at(c, row));
    }
    o += '}';
    if (o.size() > (1u << 20)) {
      emit(sh, o);
      o.clear();
    }
  }
  o += "]\n";
  emit(sh, o);
}

// ".mode json-rows": one object, {"columns":[…],"rows":[[…],…]}, the
// columns' names exactly as the result gives them (a repeated name
// repeated) and each row a list in their order, so that nothing is renamed
// and an empty answer still names its columns.
void renderJSONRows(Shell& sh, const Rows& shown, const Columns& m) {
  const idx_t cols = m.names.size(), rows = shown.count;
  std::string o = "{\"columns\":[";
  for (idx_t c = 0; c < cols; ++c) {
    if (c) o += ',';
    jsonString(o, m.names[c]);
  }
  o += "],\"rows\":[";
  for (idx_t row = 0; row < rows; ++row) {
    o += row == 0 ? "[" : ",\n[";
    for (idx_t c = 0; c < cols; ++c) {
      if (c) o += ',';
      jsonCell(o, m, c, shown.at(c, row));
    }
    o += ']';
    if (o.size() > (1u << 20)) {
      emit(sh, o);
      o.clear();
    }
  }
  o += "]}\n";
  emit(sh, o);
}

void csvField(std::string& o, const std::string& s) {
  if (s.find_first_of(",\"\n\r") == std::string::npos) {
    o += s;
    return;
  }
  o += '"';
  for (char c : s) {
    if (c == '"') o += '"';
    o += c;
  }
  o += '"';
}

void renderCSV(Shell& sh, const Rows& shown, const Columns& m) {
  const idx_t cols = m.names.size(), rows = shown.count;
  std::string o;
  if (sh.headers) {
    for (idx_t c = 0; c < cols; ++c) {
      if (c) o += ',';
      csvField(o, m.names[c]);
    }
    o += '\n';
  }
  for (idx_t row = 0; row < rows; ++row) {
    for (idx_t c = 0; c < cols; ++c) {
      if (c) o += ',';
      Cell v = shown.at(c, row);
      if (!v.null) csvField(o, v.text);
    }
    o += '\n';
    if (o.size() > (1u << 20)) {
      emit(sh, o);
      o.clear();
    }
  }
  emit(sh, o);
}

size_t displayWidth(std::string_view s) {
  size_t w = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++w;
  return w;
}

void renderBox(Shell& sh, const Rows& shown, const Columns& m) {
  const idx_t cols = m.names.size(), rows = shown.count;
  std::vector<std::vector<std::string>> grid(rows, std::vector<std::string>(cols));
  std::vector<size_t> width(cols);
  std::vector<bool> right(cols);
  for (idx_t c = 0; c < cols; ++c) {
    width[c] = displayWidth(m.names[c]);
    right[c] = isNumeric(m.types[c]);
  }
  for (idx_t row = 0; row < rows; ++row)
    for (idx_t c = 0; c < cols; ++c) {
      Cell v = shown.at(c, row);
      grid[row][c] = v.null ? "NULL" : v.text;
      width[c] = std::max(width[c], displayWidth(grid[row][c]));
    }
  auto rule = [&](const char* l, const char* m, const char* rr) {
    std::string o = l;
    for (idx_t c = 0; c < cols; ++c) {
      if (c) o += m;
      for (size_t i = 0; i < width[c] + 2; ++i) o += "─";
    }
    return o + rr + "\n";
  };
  auto line = [&](const std::vector<std::string>& vals, bool header) {
    std::string o = "│";
    for (idx_t c = 0; c < cols; ++c) {
      const size_t pad = width[c] - displayWidth(vals[c]);
      const size_t left = header ? pad / 2 : right[c] ? pad : 0;
      o += ' ' + std::string(left, ' ') + vals[c] + std::string(pad - left, ' ') + " │";
    }
    return o + "\n";
  };
  std::string o = rule("┌", "┬", "┐");
  if (sh.headers) o += line(m.names, true) + rule("├", "┼", "┤");
  for (idx_t row = 0; row < rows; ++row) o += line(grid[row], false);
  o += rule("└", "┴", "┘");
  emit(sh, o);
}

// ------------------------------------------------------------ nested text


// ------------------------------------------------------------ cut answers

template <class T>
T valueAt(const void* data, idx_t row) {
  return static_cast<const T*>(data)[row];
}

// The text of one value of a flat column (a type the value reader knows)
// as it lies in a chunk: what the value reader would give for it. Whole
// numbers, booleans and text are written here, the same way DuckDB casts
// them; every other type is made a value and DuckDB casts it to text, so
// no number, date or blob is formatted by this program.
Cell vectorCell(duckdb_vector vec, duckdb_logical_type type, duckdb_type t, idx_t row) {
  Cell c;
  const uint64_t* valid = duckdb_vector_get_validity(vec);
  if (valid && !((valid[row / 64] >> (row % 64)) & 1)) {
    c.null = true;
    return c;
  }
  const void* data = duckdb_vector_get_data(vec);
  duckdb_value v = nullptr;
  switch (t) {
    case DUCKDB_TYPE_BOOLEAN: c.text = valueAt<bool>(data, row) ? "true" : "false"; return c;
    case DUCKDB_TYPE_TINYINT: c.text = std::to_string(valueAt<int8_t>(data, row)); return c;
    case DUCKDB_TYPE_SMALLINT: c.text = std::to_string(valueAt<int16_t>(data, row)); return c;
    case DUCKDB_TYPE_INTEGER: c.text = std::to_string(valueAt<int32_t>(data, row)); return c;
    case DUCKDB_TYPE_BIGINT: c.text = std::to_string(valueAt<int64_t>(data, row)); return c;
    case DUCKDB_TYPE_UTINYINT: c.text = std::to_string(valueAt<uint8_t>(data, row)); return c;
    case DUCKDB_TYPE_USMALLINT: c.text = std::to_string(valueAt<uint16_t>(data, row)); return c;
    case DUCKDB_TYPE_UINTEGER: c.text = std::to_string(valueAt<uint32_t>(data, row)); return c;
    case DUCKDB_TYPE_UBIGINT: c.text = std::to_string(valueAt<uint64_t>(data, row)); return c;
    case DUCKDB_TYPE_VARCHAR: {
      const duckdb_string_t s = valueAt<duckdb_string_t>(data, row);
      const uint32_t n = s.value.inlined.length;
      c.text.assign(n <= 12 ? s.value.inlined.inlined : s.value.pointer.ptr, n);
      return c;
    }
    case DUCKDB_TYPE_BLOB: {
      const duckdb_string_t s = valueAt<duckdb_string_t>(data, row);
      const uint32_t n = s.value.inlined.length;
      const char* p = n <= 12 ? s.value.inlined.inlined : s.value.pointer.ptr;
      v = duckdb_create_blob(reinterpret_cast<const uint8_t*>(p), n);
      break;
    }
    case DUCKDB_TYPE_FLOAT: v = duckdb_create_float(valueAt<float>(data, row)); break;
    case DUCKDB_TYPE_DOUBLE: v = duckdb_create_double(valueAt<double>(data, row)); break;
    case DUCKDB_TYPE_DATE: v = duckdb_create_date(valueAt<duckdb_date>(data, row)); break;
    case DUCKDB_TYPE_TIME: v = duckdb_create_time(valueAt<duckdb_time>(data, row)); break;
    case DUCKDB_TYPE_TIMESTAMP: v = duckdb_create_timestamp(valueAt<duckdb_timestamp>(data, row)); break;
    case DUCKDB_TYPE_INTERVAL: v = duckdb_create_interval(valueAt<duckdb_interval>(data, row)); break;
    case DUCKDB_TYPE_HUGEINT: v = duckdb_create_hugeint(valueAt<duckdb_hugeint>(data, row)); break;
    case DUCKDB_TYPE_UHUGEINT: v = duckdb_create_uhugeint(valueAt<duckdb_uhugeint>(data, row)); break;
    case DUCKDB_TYPE_DECIMAL: {
      duckdb_decimal d{duckdb_decimal_width(type), duckdb_decimal_scale(type), {0, 0}};
      int64_t small = 0;
      switch (duckdb_decimal_internal_type(type)) {
        case DUCKDB_TYPE_SMALLINT: small = valueAt<int16_t>(data, row); break;
        case DUCKDB_TYPE_INTEGER: small = valueAt<int32_t>(data, row); break;
        case DUCKDB_TYPE_BIGINT: small = valueAt<int64_t>(data, row); break;
        default: d.value = valueAt<duckdb_hugeint>(data, row); break;
      }
      if (duckdb_decimal_internal_type(type) != DUCKDB_TYPE_HUGEINT)
        d.value = {uint64_t(small), small < 0 ? -1 : 0};
      v = duckdb_create_decimal(d);
      break;
    }
    default: die("Error: a value of this type has no text here");
  }
  char* text = v ? duckdb_get_varchar(v) : nullptr;
  if (!text) die("Error: cannot turn a value into text");
  c.text = text;
  duckdb_free(text);
  duckdb_destroy_value(&v);
  return c;
}

// The first `limit` rows of a streaming result whose columns are all flat,
// fetched chunk by chunk (a streaming result makes no more than that) and
// held as text, without another statement on the connection. An error's
// text, or empty.
std::string fetchRows(duckdb_result* res, const Columns& m, idx_t limit, Rows& rows) {
  const idx_t cols = m.names.size();
  rows.cols = cols;
  std::vector<duckdb_logical_type> types;
  for (idx_t c = 0; c < cols; ++c) types.push_back(duckdb_column_logical_type(res, c));
  while (rows.count < limit) {
    duckdb_data_chunk chunk = duckdb_fetch_chunk(*res);
    if (!chunk) break;
    const idx_t n = std::min(duckdb_data_chunk_get_size(chunk), limit - rows.count);
    for (idx_t row = 0; row < n; ++row)
      for (idx_t c = 0; c < cols; ++c)
        rows.held.push_back(vectorCell(duckdb_data_chunk_get_vector(chunk, c), types[c], m.types[c], row));
    rows.count += n;
    duckdb_destroy_data_chunk(&chunk);
    if (n == 0) break;
  }
  for (auto& t : types) duckdb_destroy_logical_type(&t);
  // A streaming result's failure shows only when its chunks are fetched.
  if (const char* e = duckdb_result_error(res)) return e;
  return "";
}

// The table that holds the text of a result with nested values, dropped
// after the result is shown. Its name cannot clash with a user's table: a
// user's script cannot create temporary tables while this one exists, as
// it runs between two of the script's statements.
constexpr const char* kTextTable = "quorl_shell_text";

std::string resultError(duckdb_result* r, const char* fallback) {
  const char* e = duckdb_result_error(r);
  return e ? e : fallback;
}

void dropText(Shell& sh) {
  duckdb_result res;
  std::memset(&res, 0, sizeof res);
  duckdb_query(sh.conn, (std::string("DROP TABLE IF EXISTS temp.") + kTextTable).c_str(), &res);
  duckdb_destroy_result(&res);
}

// Fills `out` with one VARCHAR column per column of `res`, in row order:
// nested values as to_json() in JSON mode, everything else (and nested
// values in the other modes) as CAST(... AS VARCHAR), which is the text
// the value reader gives flat values. The rows travel through an appender
// whose statement casts them into a temporary table, since a result read
// by chunks cannot be read by the value functions. With `limit` above 0,
// only that many rows are fetched: a streaming result makes no more. An
// error's text, or empty.
std::string textResult(Shell& sh, duckdb_result* res, const Columns& m, duckdb_result* out, idx_t limit) {
  const idx_t cols = m.names.size();
  std::vector<duckdb_logical_type> types = {duckdb_create_logical_type(DUCKDB_TYPE_BIGINT)};
  for (idx_t c = 0; c < cols; ++c) types.push_back(duckdb_column_logical_type(res, c));
  // A cut result streams, and the next statement on the connection would
  // end it: its rows are fetched, up to the cut, before anything else runs.
  std::vector<duckdb_data_chunk> ahead;
  size_t next = 0;
  const auto dropAhead = [&] {
    for (size_t k = next; k < ahead.size(); ++k) duckdb_destroy_data_chunk(&ahead[k]);
    next = ahead.size();
    for (auto& t : types) duckdb_destroy_logical_type(&t);
  };
  if (limit > 0) {
    for (idx_t got = 0; got < limit;) {
      duckdb_data_chunk chunk = duckdb_fetch_chunk(*res);
      if (!chunk) break;
      const idx_t n = duckdb_data_chunk_get_size(chunk);
      if (n == 0) {
        duckdb_destroy_data_chunk(&chunk);
        break;
      }
      ahead.push_back(chunk);
      got += n;
    }
    // A streaming result's failure shows only when its chunks are fetched.
    if (const char* e = duckdb_result_error(res)) {
      std::string err = e;
      dropAhead();
      return err;
    }
  }
  std::string create = std::string("CREATE OR REPLACE TEMP TABLE ") + kTextTable + " (i BIGINT";
  std::string select = std::string("INSERT INTO temp.") + kTextTable + " SELECT i";
  std::vector<std::string> colNames = {"i"};
  for (idx_t c = 0; c < cols; ++c) {
    const std::string name = "c" + std::to_string(c);
    create += ", " + name + " VARCHAR";
    select += m.nested[c] ? ", CAST(to_json(" + name + ") AS VARCHAR)" : ", CAST(" + name + " AS VARCHAR)";
    colNames.push_back(name);
  }
  create += ")";
  select += " FROM appended_data";
  duckdb_result tmp;
  std::memset(&tmp, 0, sizeof tmp);
  if (duckdb_query(sh.conn, create.c_str(), &tmp) != DuckDBSuccess) {
    std::string err = resultError(&tmp, "Error: cannot hold the result's text");
    duckdb_destroy_result(&tmp);
    dropAhead();
    return err;
  }
  duckdb_destroy_result(&tmp);

  std::vector<const char*> names;
  for (const auto& n : colNames) names.push_back(n.c_str());
  std::string err;
  duckdb_appender app = nullptr;
  if (duckdb_appender_create_query(sh.conn, select.c_str(), types.size(), types.data(), "appended_data",
                                   names.data(), &app) != DuckDBSuccess) {
    const char* e = app ? duckdb_appender_error(app) : nullptr;
    err = e ? e : "Error: cannot turn the result into text";
  }
  idx_t row = 0;
  while (err.empty() && (limit == 0 || row < limit)) {
    duckdb_data_chunk chunk = limit == 0 ? duckdb_fetch_chunk(*res) : next < ahead.size() ? ahead[next++] : nullptr;
    if (!chunk) break;
    const idx_t n = limit == 0 ? duckdb_data_chunk_get_size(chunk)
                               : std::min(duckdb_data_chunk_get_size(chunk), limit - row);
    if (n == 0) {
      duckdb_destroy_data_chunk(&chunk);
      break;
    }
    duckdb_data_chunk copy = duckdb_create_data_chunk(types.data(), types.size());
    auto* index = static_cast<int64_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(copy, 0)));
    for (idx_t k = 0; k < n; ++k) index[k] = int64_t(row++);
    for (idx_t c = 0; c < cols; ++c)
      duckdb_vector_reference_vector(duckdb_data_chunk_get_vector(copy, c + 1), duckdb_data_chunk_get_vector(chunk, c));
    duckdb_data_chunk_set_size(copy, n);
    if (duckdb_append_data_chunk(app, copy) != DuckDBSuccess) {
      const char* e = duckdb_appender_error(app);
      err = e ? e : "Error: cannot turn the result into text";
    }
    duckdb_destroy_data_chunk(&copy);
    duckdb_destroy_data_chunk(&chunk);
  }
  if (app) {
    if (err.empty() && duckdb_appender_close(app) != DuckDBSuccess) {
      const char* e = duckdb_appender_error(app);
      err = e ? e : "Error: cannot turn the result into text";
    }
    duckdb_appender_destroy(&app);
  }
  dropAhead();
  if (!err.empty()) {
    dropText(sh);
    return err;
  }
  std::string read = std::string("SELECT * EXCLUDE (i) FROM temp.") + kTextTable + " ORDER BY i";
  if (duckdb_query(sh.conn, read.c_str(), out) != DuckDBSuccess) {
    err = resultError(out, "Error: cannot read the result's text");
    dropText(sh);
  }
  return err;
}

// ------------------------------------------------------------- statements

// The refusal of every text that is not exactly one query.
constexpr const char* kOnlyOneQuery = "only one query runs here";

// Runs one prepared statement of `ext` and prints its result set, if it
// has one; destroys `st`.
void runPrepared(Shell& sh, duckdb_prepared_statement& st, duckdb_extracted_statements& ext) {
  duckdb_result res;
  std::memset(&res, 0, sizeof res);
  // A cut answer streams: DuckDB makes only the chunks that are fetched, so
  // the cut bounds the work and the memory, not only what is shown. Output
  // that goes nowhere is not fetched, so that statement runs whole.
  const bool streamed = sh.maxRows > 0 && sh.out;
  if ((streamed ? duckdb_execute_prepared_streaming(st, &res) : duckdb_execute_prepared(st, &res)) != DuckDBSuccess) {
    const char* err = duckdb_result_error(&res);
    std::string msg = err ? err : "Error: the statement failed";
    duckdb_destroy_result(&res);
    duckdb_destroy_prepare(&st);
    duckdb_destroy_extracted(&ext);
    die(msg);
  }
  if (duckdb_result_return_type(res) == DUCKDB_RESULT_TYPE_QUERY_RESULT && duckdb_column_count(&res) > 0) {
    Columns m = Columns::of(&res);
    // Output sent to /dev/null needs no text. (A nested value is one the
    // value reader cannot give.)
    const bool anyNested =
        sh.out && std::any_of(m.types.begin(), m.types.end(), [](duckdb_type t) { return !valueReaderKnows(t); });
    const bool json = sh.mode == Mode::JSON || sh.mode == Mode::JSONRows;
    for (idx_t c = 0; c < m.types.size(); ++c) m.nested[c] = json && isNested(m.types[c]);
    duckdb_result shown;
    std::memset(&shown, 0, sizeof shown);
    Rows rows;
    // A cut answer of flat values is read from its chunks as they come.
    const bool fromChunks = streamed && !anyNested;
    if (fromChunks) {
      std::string err = fetchRows(&res, m, sh.maxRows, rows);
      if (!err.empty()) {
        duckdb_destroy_result(&res);
        duckdb_destroy_prepare(&st);
        duckdb_destroy_extracted(&ext);
        die(err);
      }
    }
    const bool asText = anyNested;
    if (asText) {
      // The library's value reader gives nested values no text at all, and
      // reads no streaming result: the rows shown are turned into text by
      // the database itself.
      std::string err = textResult(sh, &res, m, &shown, streamed ? sh.maxRows : 0);
      if (!err.empty()) {
        duckdb_destroy_result(&shown);
        duckdb_destroy_result(&res);
        duckdb_destroy_prepare(&st);
        duckdb_destroy_extracted(&ext);
        die(err);
      }
    }
    if (!fromChunks) rows = Rows::of(sh, asText ? &shown : &res);
    switch (sh.mode) {
      case Mode::JSON: renderJSON(sh, rows, m); break;
      case Mode::JSONRows: renderJSONRows(sh, rows, m); break;
      case Mode::CSV: renderCSV(sh, rows, m); break;
      case Mode::Box: renderBox(sh, rows, m); break;
    }
    if (asText) {
      duckdb_destroy_result(&shown);
      dropText(sh);
    }
  }
  duckdb_destroy_result(&res);
  duckdb_destroy_prepare(&st);
}

// ----------------------------------------------------- settings on one thread

bool runQuiet(Shell& sh, const std::string& sql) {
  duckdb_result r;
  std::memset(&r, 0, sizeof r);
  const bool ok = duckdb_query(sh.conn, sql.c_str(), &r) == DuckDBSuccess;
  duckdb_destroy_result(&r);
  return ok;
}

// Before the script: DuckDB's own thread count is kept and the database
// goes to one thread, which no statement of the script can see before the
// count is back.
void settingsOnOneThread(Shell& sh) {
  duckdb_result r;
  std::memset(&r, 0, sizeof r);
  std::string n;
  if (duckdb_query(sh.conn, "SELECT current_setting('threads')::VARCHAR", &r) == DuckDBSuccess &&
      duckdb_row_count(&r) == 1 && !duckdb_value_is_null(&r, 0, 0)) {
    char* v = duckdb_value_varchar(&r, 0, 0);
    if (v) n = v;
    duckdb_free(v);
  }
  duckdb_destroy_result(&r);
  if (n.empty() || n == "1" || !runQuiet(sh, "SET threads=1")) return;
  sh.threads = n;
}

// DuckDB's own thread count, back, then the lock of the configuration if
// the script asked for it meanwhile (no other statement ran since: see
// beforeStatement).
void threadsBack(Shell& sh) {
  if (sh.threads.empty()) return;
  const std::string n = std::move(sh.threads);
  sh.threads.clear();
  if (!runQuiet(sh, "SET threads=" + n)) die("Error: cannot set the thread count back to " + n);
  if (sh.lock.empty()) return;
  const std::string lock = std::move(sh.lock);
  sh.lock.clear();
  duckdb_result r;
  std::memset(&r, 0, sizeof r);
  if (duckdb_query(sh.conn, lock.c_str(), &r) != DuckDBSuccess) {
    std::string msg = resultError(&r, "Error: cannot lock the configuration");
    duckdb_destroy_result(&r);
    die(msg);
  }
  duckdb_destroy_result(&r);
}

// The name a SET statement sets ("SET GLOBAL threads TO 4" sets
// "threads"), in lower case; empty for any other statement.
std::string setName(std::string_view sql) {
  std::vector<std::string> words;
  std::string w;
  for (size_t i = 0; i <= sql.size() && words.size() < 3; ++i) {
    const char c = i < sql.size() ? sql[i] : ' ';
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      w += char(std::tolower(static_cast<unsigned char>(c)));
    } else if (c == '"' && w.empty()) {
      continue;  // a quoted name reads as the name
    } else {
      if (!w.empty()) words.push_back(std::move(w));
      w.clear();
      if (!std::isspace(static_cast<unsigned char>(c)) && c != '"') break;
    }
  }
  if (words.empty() || words[0] != "set") return "";
  size_t at = 1;
  if (at < words.size() && (words[at] == "global" || words[at] == "session" || words[at] == "local")) ++at;
  return at < words.size() ? words[at] : "";
}

// Called before a statement text runs, with how many statements it holds;
// false when it is not to run now. None (a comment) and one setting, view
// or schema stay on one thread; a SET of the thread count is the script's
// own; everything else gets the count back first. A lock of the
// configuration waits until then, and runs first: the count cannot change
// under it, and workers started long before a query (a program started
// ahead of its run, with its settings sent) make it slower, so the count
// comes back only when a statement needs it. Nothing runs between the lock
// and its statement but dot-commands that run no SQL.
bool beforeStatement(Shell& sh, std::string_view sql, idx_t statements) {
  if (sh.threads.empty() || statements == 0) return true;
  if (statements == 1 && sh.lock.empty()) {
    const std::string name = setName(sql);
    if (name == "lock_configuration") {
      sh.lock = sql;
      return false;
    }
    if (name == "threads" || name == "worker_threads") {
      sh.threads.clear();
      return true;
    }
    if (!name.empty() && name != "variable") return true;
    std::string t;
    for (char c : sql.substr(0, 40)) t += char(std::tolower(static_cast<unsigned char>(c)));
    std::string_view v = t;
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    for (std::string_view head : {"create view ", "create or replace view ", "create schema "})
      if (v.starts_with(head)) return true;
  }
  threadsBack(sh);
  return true;
}

// ------------------------------------------------------- library tables
//
// A ".table" line names a table and its Parquet files. The script's queries
// read it through a replacement scan, which DuckDB asks only for a name that
// nothing in its catalogue has: the files are bound once, by the query,
// where a view would bind them when made and again in the query. The scan
// reads the files through query(), as a view's SELECT * would, so only the
// files' own columns are seen (no filename or file_row_number). Where the
// scan could answer differently from views, the views are made (as the
// script would have made them) before the statement is prepared: a text
// that reads the catalogue or that could name a table with a qualifier (the
// scan sees no qualifier), and a statement whose preparing fails, which is
// then prepared again over the views so that its error is theirs.

void runSQL(Shell& sh, const std::string& sql, bool one = false);

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The last table of that name, in any case.
const Table* tableNamed(const Shell& sh, std::string_view name) {
  const std::string key = lower(name);
  for (auto t = sh.tables.rbegin(); t != sh.tables.rend(); ++t)
    if (lower(t->name) == key) return &*t;
  return nullptr;
}

extern "C" void libraryTableScan(duckdb_replacement_scan_info info, const char* name, void* data) {
  const Shell& sh = *static_cast<const Shell*>(data);
  if (sh.viewsMade || !name) return;
  const Table* t = tableNamed(sh, name);
  if (!t) return;
  duckdb_replacement_scan_set_function_name(info, "query");
  duckdb_value text = duckdb_create_varchar(t->select.c_str());
  duckdb_replacement_scan_add_parameter(info, text);
  duckdb_destroy_value(&text);
}

void makeView(Shell& sh, const Table& t) { runSQL(sh, "CREATE OR REPLACE VIEW \"" + t.name + "\" AS " + t.select + ";"); }

void makeViews(Shell& sh) {
  if (sh.viewsMade) return;
  sh.viewsMade = true;
  for (const auto& t : sh.tables) makeView(sh, t);
}

bool isIdent(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether `sql` may read something the scan would answer differently: the
// catalogue (its functions, views and commands; every name DuckDB itself
// has there unqualified starts with one of these), or a table's name right
// after a "." (a qualifier the scan would not see, one that names no schema
// of it among them). A text taken for one only costs the views.
bool needsViews(const Shell& sh, std::string_view sql) {
  if (sh.tables.empty() || sh.viewsMade) return false;
  const std::string t = lower(sql);
  for (std::string_view w : {"duckdb_", "pg_", "sqlite_", "pragma", "information_schema", "show", "describe",
                             "summarize", "table_info", "storage_info"})
    if (t.find(w) != std::string::npos) return true;
  for (const auto& tab : sh.tables) {
    const std::string name = lower(tab.name);
    for (size_t at = t.find(name); at != std::string::npos; at = t.find(name, at + 1)) {
      const size_t end = at + name.size();
      if ((at > 0 && isIdent(t[at - 1])) || (end < t.size() && isIdent(t[end]))) continue;
      size_t b = at;
      while (b > 0 && (t[b - 1] == '"' || std::isspace(static_cast<unsigned char>(t[b - 1])))) --b;
      if (b > 0 && t[b - 1] == '.') return true;
    }
  }
  return false;
}

// Prepares statement `i` of `*ext` (extracted from `sql`). When that fails
// while the tables are read by the scan, the views are made and the text is
// extracted and prepared again, so that the error (or the statement) is
// the one a script of views gives.
bool prepareStatement(Shell& sh, const std::string& sql, duckdb_extracted_statements* ext, idx_t i,
                      duckdb_prepared_statement* st) {
  if (duckdb_prepare_extracted_statement(sh.conn, *ext, i, st) == DuckDBSuccess) return true;
  if (sh.tables.empty() || sh.viewsMade) return false;
  duckdb_destroy_prepare(st);
  duckdb_destroy_extracted(ext);
  makeViews(sh);
  if (duckdb_extract_statements(sh.conn, sql.c_str(), ext) <= i) return false;
  return duckdb_prepare_extracted_statement(sh.conn, *ext, i, st) == DuckDBSuccess;
}

// Runs every statement DuckDB's parser finds in `sql`; with `one`, the text
// must hold exactly one.
void runSQL(Shell& sh, const std::string& sql, bool one) {
  duckdb_extracted_statements ext = nullptr;
  const idx_t n = duckdb_extract_statements(sh.conn, sql.c_str(), &ext);
  if (!beforeStatement(sh, sql, n)) {
    duckdb_destroy_extracted(&ext);
    return;
  }
  if (n == 0) {
    const char* err = ext ? duckdb_extract_statements_error(ext) : nullptr;
    std::string msg = err ? err : "";
    duckdb_destroy_extracted(&ext);
    if (!msg.empty()) die(msg);
    if (one) die(std::string(kOnlyOneQuery) + ": the text holds no statement");
    return;
  }
  if (one && n != 1) {
    duckdb_destroy_extracted(&ext);
    die(std::string(kOnlyOneQuery) + ": the text holds " + std::to_string(n) + " statements");
  }
  if (needsViews(sh, sql)) makeViews(sh);
  for (idx_t i = 0; i < n; ++i) {
    duckdb_prepared_statement st = nullptr;
    if (!prepareStatement(sh, sql, &ext, i, &st)) {
      const char* err = st ? duckdb_prepare_error(st) : nullptr;
      std::string msg = err ? err : "Error: could not prepare the statement";
      duckdb_destroy_prepare(&st);
      duckdb_destroy_extracted(&ext);
      die(msg);
    }
    runPrepared(sh, st, ext);
  }
  duckdb_destroy_extracted(&ext);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

void closeOutput(Shell& sh) {
  if (sh.out && sh.outOwned && std::fclose(sh.out) != 0)
    die(std::string("Error: writing the output: ") + std::strerror(errno));
  // Output that cannot be written is an error, not a run that went well.
  if (sh.out == stdout && (std::fflush(stdout) != 0 || std::ferror(stdout)))
    die(std::string("Error: writing the output: ") + std::strerror(errno));
  sh.out = stdout;
  sh.outOwned = false;
}

// The run has gone well and everything it leaves is in place: with
// ".end-mark", standard output is closed (the null device takes its
// place, so no file opened later becomes it), then the mark and a line
// break go to standard error, the last bytes this program writes. Its
// caller so knows the answer is whole, and that no error follows, without
// waiting for the process's teardown (its threads ended, its memory
// unmapped), which on a busy machine takes longer than a short query. The
// mark comes from the caller with each run, unguessable, and no result
// shows it: a query cannot print it. On an error the program says nothing
// of the kind and exits with 1.
void sayEnd(Shell& sh) {
  if (sh.endMark.empty()) return;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, 1) < 0) die(std::string("Error: closing the output: ") + std::strerror(errno));
  ::close(null);
  const std::string line = sh.endMark + "\n";
  // Standard error is unbuffered: written at once, or not at all.
  if (::write(2, line.data(), line.size()) != ssize_t(line.size())) std::_Exit(1);
}

// What a statement of another kind is, for the refusal.
std::string kindOf(duckdb_statement_type t) {
  switch (t) {
    case DUCKDB_STATEMENT_TYPE_INSERT: return "an INSERT";
    case DUCKDB_STATEMENT_TYPE_UPDATE: return "an UPDATE";
    case DUCKDB_STATEMENT_TYPE_EXPLAIN: return "an EXPLAIN";
    case DUCKDB_STATEMENT_TYPE_DELETE: return "a DELETE";
    case DUCKDB_STATEMENT_TYPE_PREPARE: return "a PREPARE";
    case DUCKDB_STATEMENT_TYPE_CREATE: return "a CREATE";
    case DUCKDB_STATEMENT_TYPE_EXECUTE: return "an EXECUTE";
    case DUCKDB_STATEMENT_TYPE_ALTER: return "an ALTER";
    case DUCKDB_STATEMENT_TYPE_TRANSACTION: return "a transaction statement";
    case DUCKDB_STATEMENT_TYPE_COPY: return "a COPY";
    case DUCKDB_STATEMENT_TYPE_ANALYZE: return "an ANALYZE";
    case DUCKDB_STATEMENT_TYPE_VARIABLE_SET: return "a SET VARIABLE";
    case DUCKDB_STATEMENT_TYPE_CREATE_FUNC: return "a CREATE FUNCTION";
    case DUCKDB_STATEMENT_TYPE_DROP: return "a DROP";
    case DUCKDB_STATEMENT_TYPE_EXPORT: return "an EXPORT";
    case DUCKDB_STATEMENT_TYPE_PRAGMA: return "a PRAGMA";
    case DUCKDB_STATEMENT_TYPE_VACUUM: return "a VACUUM";
    case DUCKDB_STATEMENT_TYPE_CALL: return "a CALL";
    case DUCKDB_STATEMENT_TYPE_SET: return "a SET";
    case DUCKDB_STATEMENT_TYPE_LOAD: return "a LOAD or INSTALL";
    case DUCKDB_STATEMENT_TYPE_ATTACH: return "an ATTACH";
    case DUCKDB_STATEMENT_TYPE_DETACH: return "a DETACH";
    default: return "not a query";
  }
}

// Fails the run unless DuckDB's own parser finds exactly one statement in
// `text` and its binder makes a query of it. Preparing binds without
// running anything. With `keep`, the prepared query and its statements are
// handed to the caller, who runs or destroys them; else they are destroyed.
void requireOneQuery(Shell& sh, const std::string& text, duckdb_prepared_statement* keep = nullptr,
                     duckdb_extracted_statements* keepExt = nullptr) {
  duckdb_extracted_statements ext = nullptr;
  const idx_t n = duckdb_extract_statements(sh.conn, text.c_str(), &ext);
  if (n != 1) {
    const char* err = n == 0 && ext ? duckdb_extract_statements_error(ext) : nullptr;
    std::string msg = err ? err : "";
    duckdb_destroy_extracted(&ext);
    if (!msg.empty()) die(msg);
    die(std::string(kOnlyOneQuery) + ": the text holds " + (n == 0 ? std::string("no") : std::to_string(n)) +
        " statements");
  }
  duckdb_prepared_statement st = nullptr;
  if (!prepareStatement(sh, text, &ext, 0, &st)) {
    const char* err = st ? duckdb_prepare_error(st) : nullptr;
    std::string msg = err ? err : "Error: could not prepare the statement";
    duckdb_destroy_prepare(&st);
    duckdb_destroy_extracted(&ext);
    die(msg);
  }
  const duckdb_statement_type t = duckdb_prepared_statement_type(st);
  if (t != DUCKDB_STATEMENT_TYPE_SELECT || !keep) {
    duckdb_destroy_prepare(&st);
    duckdb_destroy_extracted(&ext);
  }
  if (t != DUCKDB_STATEMENT_TYPE_SELECT) {
    const std::string kind = kindOf(t);
    die(std::string(kOnlyOneQuery) + ": this is " + kind + (kind == "not a query" ? "" : " statement"));
  }
  if (keep) {
    *keep = st;
    *keepExt = ext;
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One argument of ".query" or ".table": the text in hexadecimal, "-" for
// none.
std::string unhex(std::string_view h, const char* cmd = ".query") {
  if (h == "-") return "";
  if (h.size() % 2) die(std::string("Error: ") + cmd + " takes its texts in hexadecimal");
  std::string out;
  out.reserve(h.size() / 2);
  for (size_t i = 0; i < h.size(); i += 2) {
    const int hi = hexDigit(h[i]), lo = hexDigit(h[i + 1]);
    if (hi < 0 || lo < 0) die(std::string("Error: ") + cmd + " takes its texts in hexadecimal");
    // DuckDB reads a text up to its first NUL: what is checked and what
    // runs must be the same text.
    if (hi == 0 && lo == 0) die("Error: the text holds a NUL character");
    out += char(hi * 16 + lo);
  }
  return out;
}

// The blank-separated words of a dot-command's arguments.
std::vector<std::string_view> words(std::string_view args) {
  std::vector<std::string_view> parts;
  while (!args.empty()) {
    const size_t b = args.find_first_not_of(" \t");
    if (b == std::string_view::npos) break;
    args.remove_prefix(b);
    const size_t e = args.find_first_of(" \t");
    parts.push_back(args.substr(0, e));
    args.remove_prefix(e == std::string_view::npos ? args.size() : e);
  }
  return parts;
}

// Fails the run unless DuckDB's own parser finds exactly one statement in
// `text` (the parse error, or "only one query runs here: …").
void requireOneStatement(Shell& sh, const std::string& text) {
  duckdb_extracted_statements ext = nullptr;
  const idx_t n = duckdb_extract_statements(sh.conn, text.c_str(), &ext);
  const char* perr = n == 0 && ext ? duckdb_extract_statements_error(ext) : nullptr;
  const std::string msg = perr ? perr : "";
  duckdb_destroy_extracted(&ext);
  if (!msg.empty()) die(msg);
  if (n != 1)
    die(std::string(kOnlyOneQuery) + ": the text holds " + (n == 0 ? std::string("no") : std::to_string(n)) +
        " statements");
}

// `text` as a SQL string literal.
std::string sqlLiteral(std::string_view text) {
  std::string lit = "'";
  for (char c : text) {
    lit += c;
    if (c == '\'') lit += '\'';
  }
  return lit + "'";
}

// ".parse-query TEXT", in hexadecimal: fails the run unless DuckDB's own
// parser finds exactly one statement in TEXT and it is a query, without
// binding it (its tables may live elsewhere): DuckDB serialises query
// statements only. Returns the statement's tree as json_serialize_sql
// gives it (".parse-tree" prints it), so that a caller decides what the
// query may do from DuckDB's own reading of it, not from its spelling.
std::string parseQueryCommand(Shell& sh, std::string_view arg) {
  if (!sh.lock.empty()) threadsBack(sh);
  const std::string text = unhex(trim(arg));
  requireOneStatement(sh, text);
  const std::string lit = "SELECT json_serialize_sql(" + sqlLiteral(text) + ")::VARCHAR";
  duckdb_result r;
  std::memset(&r, 0, sizeof r);
  std::string tree;
  if (duckdb_query(sh.conn, lit.c_str(), &r) == DuckDBSuccess && duckdb_row_count(&r) == 1 &&
      !duckdb_value_is_null(&r, 0, 0)) {
    char* v = duckdb_value_varchar(&r, 0, 0);
    if (v && std::string_view(v).starts_with("{\"error\":false")) tree = v;
    duckdb_free(v);
  }
  duckdb_destroy_result(&r);
  if (tree.empty()) die(std::string(kOnlyOneQuery) + ": this is not a query");
  return tree;
}

// ------------------------------------------------------------ allow-list
//
// What a person's query may call and read, decided here from DuckDB's own
// parse of it (json_serialize_sql's tree, walked here), against
// lists of what may run, so that the verdict and the run are one request
// to this program: a spelling nobody foresaw is refused, because nothing
// runs that is not on a list.
// - Scalar, aggregate and window-aggregate functions: the names the caller
//   gave in ".allow-list" (read from this program's own catalogue).
// - Table functions: a short list of generators that read nothing; a store
//   query may also read Parquet files, which its sandbox keeps to its root.
//   Every other table function reads or writes files, logs, settings or
//   the catalogue, or runs other SQL.
// - Tables: the names the run defines, its common table expressions, or a
//   plain identifier, which binds only to a view the run made or fails as
//   an unknown table; never a quoted path or URL (a replacement scan would
//   read it), never one of DuckDB's own catalogue views, never another
//   database.

const std::set<std::string> kPureTableFunctions = {"range", "generate_series", "unnest", "repeat",
                                                   "repeat_row", "json_each", "json_tree"};
const std::set<std::string> kStoreTableFunctions = {"read_parquet", "parquet_scan"};

// A name that binds only through the catalogue: no path, URL or glob can be
// spelled with these bytes, so no replacement scan reads it as a file.
bool plainIdentifier(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) || c == '_' || c >= 0x80;
  });
}

// Names joined by line breaks, one argument in hexadecimal ("-": none).
std::set<std::string> nameList(std::string_view arg, const char* cmd) {
  std::set<std::string> out;
  const std::string all = unhex(arg, cmd);
  size_t at = 0;
  while (at < all.size()) {
    size_t nl = all.find('\n', at);
    if (nl == std::string::npos) nl = all.size();
    if (nl > at) out.insert(lower(std::string_view(all).substr(at, nl - at)));
    at = nl + 1;
  }
  return out;
}

std::string serializedTree(Shell& sh, const std::string& text);

// ".allow-list FUNCTIONS VIEWS": the allowed function names and DuckDB's
// own catalogue views, each list's names joined by line breaks, in
// hexadecimal.
void allowListCommand(Shell& sh, std::string_view args) {
  const std::vector<std::string_view> parts = words(args);
  if (parts.size() != 2) die("Error: .allow-list takes the functions and the views");
  sh.allowedFunctions = nameList(parts[0], ".allow-list");
  sh.internalViews = nameList(parts[1], ".allow-list");
  sh.allowGiven = !sh.allowedFunctions.empty();
  // The list arrives ahead of the query (with a spare's sandbox): the
  // parse's statement is prepared and run once now, while the program
  // waits, since its first run (binding DuckDB's own serialiser) costs
  // several times every later one. It reads and writes nothing.
  if (sh.allowGiven) (void)serializedTree(sh, "SELECT 1");
}

// One object or array of the parse tree, in document order: its key in its
// parent (empty for a list's item), its parent's place (-1 for the root),
// and its text members (strings, and booleans as "true"/"false").
struct TreeNode {
  int64_t parent = -1;
  std::string key;
  bool object = false;
  std::map<std::string, std::string> text;
  std::string get(const char* k) const {
    auto it = text.find(k);
    return it == text.end() ? std::string() : it->second;
  }
};

// The verdict on one query.
struct Verdict {
  std::string refused;           // "enable_logging is not allowed here"; empty when it may run
  std::set<std::string> reads;   // every table name read, lower case, also as schema.name
  bool allKnown = true;          // every table it reads is one the run defines or a CTE
};

// DuckDB's parse tree of `text` as json_serialize_sql writes it. The text
// is a bound value, never part of the statement: this runs before the
// script's lock.
std::string serializedTree(Shell& sh, const std::string& text) {
  duckdb_result r;
  std::memset(&r, 0, sizeof r);
  if ((!sh.serialize &&
       duckdb_prepare(sh.conn, "SELECT json_serialize_sql($1::VARCHAR)::VARCHAR", &sh.serialize) != DuckDBSuccess) ||
      duckdb_bind_varchar(sh.serialize, 1, text.c_str()) != DuckDBSuccess ||
      duckdb_execute_prepared(sh.serialize, &r) != DuckDBSuccess) {
    const char* perr = sh.serialize ? duckdb_prepare_error(sh.serialize) : nullptr;
    std::string msg = perr ? perr : resultError(&r, "Error: the query's parse tree cannot be read");
    duckdb_destroy_result(&r);
    die(msg);
  }
  std::string tree;
  if (duckdb_row_count(&r) == 1 && !duckdb_value_is_null(&r, 0, 0)) {
    char* v = duckdb_value_varchar(&r, 0, 0);
    if (v) tree = v;
    duckdb_free(v);
  }
  duckdb_destroy_result(&r);
  return tree;
}

// The tree's objects and arrays, parents before children and each subtree
// before the next sibling (document order), read by nlohmann's parser: a
// walk of DuckDB's own tree needs no SQL of its own. Iterative, since a
// query's expressions may nest as deep as DuckDB's parser lets them.
// Empty when the text is not JSON. This program links none of the
// engine's libraries, so the nesting bound the engine puts on every parse
// is kept here with the parser's own callback: a tree nested past it is
// refused whole, never walked with a part left out.
std::vector<TreeNode> treeNodes(const std::string& tree) {
  using Json = nlohmann::ordered_json;
  // DuckDB's parser stops an expression at 1,000 levels; its tree takes a
  // few JSON levels for each.
  constexpr int kMaxTreeDepth = 10000;
  std::vector<TreeNode> nodes;
  bool tooDeep = false;
  const Json::parser_callback_t bound = [&tooDeep](int depth, nlohmann::json::parse_event_t event, Json&) {
    if (depth > kMaxTreeDepth &&
        (event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start))
      tooDeep = true;
    return !tooDeep;
  };
  const Json root = Json::parse(tree, bound, false);
  if (tooDeep) die(std::string(kOnlyOneQuery) + ": the query nests too deeply to be checked");
  if (root.is_discarded() || !root.is_object()) return nodes;
  struct Pending {
    const Json* value;
    int64_t parent;
    std::string key;
  };
  std::vector<Pending> stack{{&root, -1, std::string()}};
  while (!stack.empty()) {
    Pending at = std::move(stack.back());
    stack.pop_back();
    const int64_t id = int64_t(nodes.size());
    TreeNode& n = nodes.emplace_back();
    n.parent = at.parent;
    n.key = std::move(at.key);
    n.object = at.value->is_object();
    const size_t firstChild = stack.size();
    if (n.object) {
      for (const auto& [k, v] : at.value->items()) {
        if (v.is_string()) n.text[k] = v.get_ref<const std::string&>();
        else if (v.is_boolean()) n.text[k] = v.get<bool>() ? "true" : "false";
        else if (v.is_structured()) stack.push_back({&v, id, k});
      }
    } else {
      for (const auto& v : *at.value)
        if (v.is_structured()) stack.push_back({&v, id, std::string()});
    }
    // The first child is taken next.
    std::reverse(stack.begin() + std::ptrdiff_t(firstChild), stack.end());
  }
  return nodes;
}

// The verdict on `text` for a store query (`store`) or a library query,
// `tables` the names the run defines. Fails the run (as ".parse-query")
// when the text is not exactly one query. The tree is walked on the
// program's own single thread: only the text's parse is run, nothing of it
// is bound.
Verdict allowQuery(Shell& sh, bool store, const std::set<std::string>& tables, const std::string& text) {
  if (!sh.allowGiven) die("Error: no allow-list was given before the query");
  requireOneStatement(sh, text);
  const std::vector<TreeNode> nodes = treeNodes(serializedTree(sh, text));
  if (nodes.empty() || nodes[0].get("error") != "false") die(std::string(kOnlyOneQuery) + ": this is not a query");
  int64_t statements = -1;
  for (const TreeNode& n : nodes) {
    if (n.parent == 0 && n.key == "statements") statements = 0;
    else if (n.parent > 0 && nodes[size_t(n.parent)].parent == 0 && nodes[size_t(n.parent)].key == "statements")
      ++statements;
  }
  if (statements != 1) die(std::string(kOnlyOneQuery) + ": the text holds more than one statement");

  Verdict v;
  std::set<std::string> known;
  for (const auto& t : tables) known.insert(t);
  // A CTE shadows nothing dangerous only under a plain name.
  for (const TreeNode& n : nodes) {
    if (!n.object || n.parent < 0) continue;
    const TreeNode& list = nodes[size_t(n.parent)];
    if (list.key != "map" || list.parent < 0 || nodes[size_t(list.parent)].key != "cte_map") continue;
    const std::string k = n.get("key");
    if (plainIdentifier(k)) known.insert(lower(k));
  }
  // A name that is also one of DuckDB's own views would reach that view
  // wherever the run's own name is out of scope.
  for (auto it = known.begin(); it != known.end();) it = sh.internalViews.count(*it) ? known.erase(it) : std::next(it);

  const auto refuse = [&v](const std::string& what) {
    v.refused = what;
    return v;
  };
  const auto scalarAllowed = [&sh](const std::string& name) { return sh.allowedFunctions.count(lower(name)) > 0; };
  for (const TreeNode& n : nodes) {
    if (!n.object) continue;
    const std::string cls = n.get("class"), type = n.get("type");
    if (cls == "FUNCTION") {
      const std::string name = n.get("function_name");
      const TreeNode* ref = n.parent >= 0 ? &nodes[size_t(n.parent)] : nullptr;
      const bool tableFunction =
          n.key == "function" && ref && ref->object && ref->get("class").empty() && ref->get("type") == "TABLE_FUNCTION";
      if (tableFunction) {
        if (!kPureTableFunctions.count(lower(name)) && !(store && kStoreTableFunctions.count(lower(name))))
          return refuse(name + " is not allowed here");
      } else if (!scalarAllowed(name)) {
        return refuse(name + " is not allowed here");
      }
    } else if (cls == "WINDOW") {
      // The ranking and offset functions are DuckDB's own window kinds; an
      // aggregate over a window must be an allowed aggregate.
      if (type == "WINDOW_AGGREGATE" && !scalarAllowed(n.get("function_name")))
        return refuse(n.get("function_name") + " is not allowed here");
    } else if (cls.empty() && (type == "BASE_TABLE" || type == "SHOW_REF")) {
      const std::string name = n.get("table_name");
      if (name.empty()) continue;
      const std::string catalog = n.get("catalog_name"), schema = n.get("schema_name");
      if (!catalog.empty() && lower(catalog) != "memory") return refuse("the database " + catalog + " is not allowed here");
      const std::string lname = lower(name);
      v.reads.insert(lname);
      if (!schema.empty()) v.reads.insert(lower(schema) + "." + lname);
      if (known.count(lname)) continue;
      v.allKnown = false;
      if (!plainIdentifier(name) || (!schema.empty() && !plainIdentifier(schema)) || sh.internalViews.count(lname))
        return refuse(name + " is not allowed here");
    }
  }
  return v;
}

// The verdict as the line the caller reads first: {"refused":"…"}, or
// {"reads":[…],"waits":true|false}.
std::string verdictLine(const Verdict& v, bool waits) {
  std::string o;
  if (!v.refused.empty()) {
    o = "{\"refused\":";
    jsonString(o, v.refused);
    return o + "}\n";
  }
  o = "{\"reads\":[";
  bool first = true;
  for (const auto& t : v.reads) {
    if (!first) o += ',';
    first = false;
    jsonString(o, t);
  }
  return o + "],\"waits\":" + (waits ? "true" : "false") + "}\n";
}

void queryCommand(Shell& sh, std::string_view args);

// ".allowed ROUTE TABLES TEXT" and ".allowed-query ROUTE TABLES PREFIX TEXT
// SUFFIX" (ROUTE "library" or "store"; TABLES the names the run defines,
// joined by line breaks; the texts in hexadecimal, "-" when empty): the
// verdict on TEXT, printed as one line. A refused query ends the run there,
// with nothing of it bound or run. With ".allowed-query", a query that
// reads only what the run defines (nothing, for a library query that names
// no table) then runs at once, as ".query PREFIX TEXT SUFFIX" would, and
// ends the script (the rest of the input is not read); one
// that reads more waits for the rest of the script (what it reads, then
// its ".query" line), which its caller sends once it has the verdict.
void allowedCommand(Shell& sh, std::string_view args, bool run) {
  const std::vector<std::string_view> parts = words(args);
  if (parts.size() != (run ? 5u : 3u))
    die(run ? "Error: .allowed-query takes a route, the run's tables, a prefix, a text and a suffix"
            : "Error: .allowed takes a route, the run's tables and a text");
  if (parts[0] != "library" && parts[0] != "store") die("Error: the route is library or store");
  const std::string text = unhex(parts[run ? 3 : 2], ".allowed");
  const Verdict v = allowQuery(sh, parts[0] == "store", nameList(parts[1], ".allowed"), text);
  const bool now = run && v.refused.empty() && v.allKnown;
  // The verdict goes to standard output wherever ".output" sends results:
  // it is the caller's, not a result's.
  const std::string line = verdictLine(v, run && !now);
  // A caller acts on a refusal or a wait at once; a query that runs now
  // sends its verdict with its answer, which costs the caller no wake-up
  // of its own.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || (!now && std::fflush(stdout) != 0))
    die(std::string("Error: writing the output: ") + std::strerror(errno));
  // A refusal is the run's answer: nothing after it runs.
  if (!v.refused.empty()) {
    closeOutput(sh);
    sayEnd(sh);
    std::_Exit(0);
  }
  if (!now) return;
  queryCommand(sh, std::string(parts[2]) + " " + std::string(parts[3]) + " " + std::string(parts[4]));
  // The query was the script's last statement: the program ends with it,
  // without waiting for its caller to close the input.
  sh.ended = true;
}

// ".table NAME FILE...", each FILE's path in hexadecimal: the script's
// queries read NAME (of ASCII letters, digits and "_") as the Parquet FILEs
// together; a later line for the same name (in any case) wins, as a view
// made later would. The files are read as any file the script reads,
// under its settings (the folders it may read).
void tableCommand(Shell& sh, std::string_view args) {
  const std::vector<std::string_view> parts = words(args);
  if (parts.size() < 2) die("Error: .table takes a name and its files");
  if (!std::all_of(parts[0].begin(), parts[0].end(), isIdent))
    die("Error: .table takes a name of ASCII letters, digits and \"_\"");
  Table t{std::string(parts[0]), "SELECT * FROM read_parquet(["};
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string path = unhex(parts[i], ".table");
    if (path.empty()) die("Error: .table takes a path for each file");
    t.select += i > 1 ? ", '" : "'";
    for (char c : path) {
      t.select += c;
      if (c == '\'') t.select += '\'';
    }
    t.select += '\'';
  }
  t.select += "])";
  // An earlier line of the name stays, so that the views, when made, are
  // made as a script of them would have.
  sh.tables.push_back(std::move(t));
  if (sh.viewsMade) makeView(sh, sh.tables.back());
}

// ".query PREFIX TEXT SUFFIX", each in hexadecimal ("-" when empty): TEXT,
// which came from a person, must be exactly one query by DuckDB's own
// parser; then PREFIX, TEXT, a line break and SUFFIX run as the one
// statement they must make together. The texts arrive encoded so that no
// scanner but DuckDB's ever reads them: the script's own line gathering
// cannot be led to split them.
void queryCommand(Shell& sh, std::string_view args) {
  const std::vector<std::string_view> parts = words(args);
  if (parts.size() != 3) die("Error: .query takes a prefix, a text and a suffix");
  threadsBack(sh);
  const std::string text = unhex(parts[1]), prefix = unhex(parts[0]), suffix = unhex(parts[2]);
  if (needsViews(sh, prefix + text + "\n" + suffix)) makeViews(sh);
  if (prefix.empty() && suffix.empty()) {
    // The query checked is the one that runs: it is bound once.
    duckdb_prepared_statement st = nullptr;
    duckdb_extracted_statements ext = nullptr;
    requireOneQuery(sh, text, &st, &ext);
    runPrepared(sh, st, ext);
    duckdb_destroy_extracted(&ext);
    return;
  }
  requireOneQuery(sh, text);
  runSQL(sh, prefix + text + "\n" + suffix, true);
}

void dotCommand(Shell& sh, std::string_view line) {
  line = trim(line);
  const size_t sp = line.find_first_of(" \t");
  const std::string cmd(line.substr(0, sp));
  const std::string arg(sp == std::string_view::npos ? "" : trim(line.substr(sp)));
  if (cmd == ".output") {
    closeOutput(sh);
    if (arg.empty()) return;
    if (arg == "/dev/null") {
      sh.out = nullptr;
      return;
    }
    FILE* f = std::fopen(arg.c_str(), "wb");
    if (!f) die("Error: cannot open \"" + arg + "\": " + std::strerror(errno));
    sh.out = f;
    sh.outOwned = true;
  } else if (cmd == ".query") {
    queryCommand(sh, arg);
  } else if (cmd == ".table") {
    tableCommand(sh, arg);
  } else if (cmd == ".allow-list") {
    allowListCommand(sh, arg);
  } else if (cmd == ".allowed" || cmd == ".allowed-query") {
    allowedCommand(sh, arg, cmd == ".allowed-query");
  } else if (cmd == ".parse-query") {
    (void)parseQueryCommand(sh, arg);
  } else if (cmd == ".parse-tree") {
    emit(sh, parseQueryCommand(sh, arg) + "\n");
    // A caller may wait for the tree before it sends the rest of the script.
    if (sh.out) std::fflush(sh.out);
  } else if (cmd == ".end-mark") {
    // Letters and digits only, so that it is one line and no shell or
    // terminal reads anything into it.
    const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    if (arg.empty() || !std::all_of(arg.begin(), arg.end(), alnum)) die("Error: .end-mark takes letters and digits");
    sh.endMark = arg;
  } else if (cmd == ".maxrows") {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(arg.c_str(), &end, 10);
    if (arg.empty() || !end || *end != '\0') die("Error: .maxrows takes a number of rows");
    sh.maxRows = idx_t(n);
  } else if (cmd == ".mode") {
    if (arg == "json") sh.mode = Mode::JSON;
    else if (arg == "json-rows") sh.mode = Mode::JSONRows;
    else if (arg == "csv") sh.mode = Mode::CSV;
    else if (arg == "duckbox" || arg == "box") sh.mode = Mode::Box;
    else die("Error: mode should be one of: json json-rows csv duckbox");
  } else if (cmd == ".headers" || cmd == ".header") {
    if (arg == "on") sh.headers = true;
    else if (arg == "off") sh.headers = false;
    else die("Error: .headers takes on or off");
  } else {
    die("Error: unknown command or invalid arguments: \"" + cmd.substr(1) + "\"");
  }
}

// The script's lines, run as they arrive: a statement once its last line
// is in, a dot-command at once. A caller may so send the first lines of a
// script ahead (a run's sandbox, to a child started before the run) and
// the rest later; a script sent whole runs as before.
class Script {
 public:
  explicit Script(Shell& sh) : sh_(sh) {}

  void line(std::string_view line) {
    if (!pending_.significant() && !trim(line).empty() && trim(line).front() == '.') {
      dotCommand(sh_, line);
      pending_.clear();
      return;
    }
    pending_.append(line);
    // The scan proposes an end; DuckDB's parser decides: a text it finds
    // still inside a quote or a comment goes on gathering lines, and one
    // it finds closed where the scan did not is run.
    const bool proposed = pending_.complete();
    if (!proposed && !pending_.openAtSemicolon()) return;
    if (stillOpen(pending_.text())) return;
    runSQL(sh_, pending_.text());
    pending_.clear();
  }

  void end() {
    if (pending_.significant()) runSQL(sh_, pending_.text());
  }

 private:
  // Whether DuckDB's parser finds the text ending inside a quoted string,
  // a quoted name or a block comment.
  bool stillOpen(const std::string& text) {
    duckdb_extracted_statements ext = nullptr;
    const idx_t n = duckdb_extract_statements(sh_.conn, text.c_str(), &ext);
    const char* err = n == 0 && ext ? duckdb_extract_statements_error(ext) : nullptr;
    const bool open = err && std::string_view(err).find("unterminated") != std::string_view::npos;
    duckdb_destroy_extracted(&ext);
    return open;
  }

  Shell& sh_;
  Pending pending_;
};

// Whether the folder `path` of spilled blocks holds anything the close
// would remove. On close DuckDB deletes its own files ("duckdb_temp…") from
// a folder it found, and the whole folder when it made the folder itself,
// which it does only on a first spill, after the script arrived
// (`scriptAt`, read from the clock the file times come from). A folder made
// before (as the folder a run's caller makes for it) that holds none of its
// files and has not changed since is left as it was by the close, so the
// close would only be a wait. The clock moves in ticks of a few
// milliseconds: a folder the caller made just before the script counts as
// made before it, and so would one DuckDB made within that tick, which
// only a spill in the run's first milliseconds could make; its spilled
// files are found by name all the same.
bool spillFolderTouched(const char* path, const timespec& scriptAt) {
  struct stat st {};
  if (!path || !*path || ::stat(path, &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return true;
  if (st.st_ctim.tv_sec > scriptAt.tv_sec ||
      (st.st_ctim.tv_sec == scriptAt.tv_sec && st.st_ctim.tv_nsec > scriptAt.tv_nsec))
    return true;
  DIR* d = ::opendir(path);
  if (!d) return true;
  bool found = false;
  while (const dirent* e = ::readdir(d))
    if (std::string_view(e->d_name).starts_with("duckdb_temp")) {
      found = true;
      break;
    }
  ::closedir(d);
  return found;
}

// Whether closing the database would leave anything outside the process
// that an exit without it does not: a database in a file (its checkpoint),
// spilled blocks (removed on close), a log being kept. When none of these
// is there, the close (joining the threads, freeing the catalogue) is only
// a wait for whoever runs this program.
bool closeLeavesTrace(Shell& sh, const timespec& scriptAt) {
  duckdb_result r;
  std::memset(&r, 0, sizeof r);
  const char* q =
      "SELECT (SELECT count(*) FROM duckdb_databases() WHERE path IS NOT NULL) = 0 AS memory_only, "
      "current_setting('enable_logging')::BOOLEAN AS logging, current_setting('temp_directory')::VARCHAR AS tmp";
  bool trace = true;
  if (duckdb_query(sh.conn, q, &r) == DuckDBSuccess && duckdb_row_count(&r) == 1 && !duckdb_value_is_null(&r, 0, 0) &&
      !duckdb_value_is_null(&r, 1, 0)) {
    trace = !duckdb_value_boolean(&r, 0, 0) || duckdb_value_boolean(&r, 1, 0);
    if (!trace && !duckdb_value_is_null(&r, 2, 0)) {
      char* tmp = duckdb_value_varchar(&r, 2, 0);
      trace = spillFolderTouched(tmp, scriptAt);
      duckdb_free(tmp);
    }
  }
  duckdb_destroy_result(&r);
  return trace;
}

// Runs standard input's lines as they arrive, and gives the time its first
// byte came (from the clock the file times come from).
timespec runInput(Shell& sh) {
  Script script(sh);
  timespec firstAt{};
  bool first = true;
  std::string buf;
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die(std::string("Error: reading the script: ") + std::strerror(errno));
    if (n == 0) break;
    if (first) {
      ::clock_gettime(CLOCK_REALTIME_COARSE, &firstAt);
      first = false;
    }
    buf.append(chunk, size_t(n));
    size_t pos = 0;
    for (size_t e; (e = buf.find('\n', pos)) != std::string::npos; pos = e + 1) {
      script.line(std::string_view(buf).substr(pos, e - pos));
      if (sh.ended) return firstAt;
    }
    buf.erase(0, pos);
  }
  if (!buf.empty()) script.line(buf);
  script.end();
  if (first) ::clock_gettime(CLOCK_REALTIME_COARSE, &firstAt);
  return firstAt;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Shell sh;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-json") sh.mode = Mode::JSON;
    else if (a == "-csv") sh.mode = Mode::CSV;
    else if (a == ":memory:") continue;
    else die("Error: usage: duckdb [:memory:] [-json|-csv] < script (unknown argument \"" + std::string(a) + "\")");
  }

  duckdb_config config = nullptr;
  if (duckdb_create_config(&config) != DuckDBSuccess) die("Error: cannot create the database settings");
  // Encrypted Parquet: the library's own AES-GCM (mbedTLS) writes only when
  // forced; the OpenSSL-backed one arrives with the httpfs extension, which
  // no package ships here and which auto-install would fetch from the
  // network. Each run is a fresh process whose generator is seeded anew, but
  // its nonces are not from a cryptographic source.
  for (auto [k, v] : {std::pair{"autoinstall_known_extensions", "false"},
                      std::pair{"autoload_known_extensions", "false"},
                      std::pair{"force_mbedtls_unsafe", "true"}})
    if (duckdb_set_config(config, k, v) != DuckDBSuccess)
      die(std::string("Error: cannot set ") + k);
  duckdb_database db = nullptr;
  char* openErr = nullptr;
  if (duckdb_open_ext(":memory:", &db, config, &openErr) != DuckDBSuccess) {
    std::string msg = openErr ? openErr : "cannot open the database";
    duckdb_free(openErr);
    die("Error: " + msg);
  }
  duckdb_destroy_config(&config);
  if (duckdb_connect(db, &sh.conn) != DuckDBSuccess) die("Error: cannot connect to the database");
  duckdb_add_replacement_scan(db, libraryTableScan, &sh, nullptr);

  settingsOnOneThread(sh);
  const timespec scriptAt = runInput(sh);
  closeOutput(sh);
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    die(std::string("Error: writing the output: ") + std::strerror(errno));
  if (!closeLeavesTrace(sh, scriptAt)) {
    sayEnd(sh);
    std::_Exit(0);
  }

  duckdb_disconnect(&sh.conn);
  duckdb_close(&db);
  sayEnd(sh);
  return 0;
}
