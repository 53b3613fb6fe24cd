// Notebook Python programs: the texts a notebook cell runs behind, and the
// one-shot host run of a cell.
//
// Every cell, whether it runs in a notebook kernel, in a one-shot host process
// or in the browser's runtime, runs behind the same prelude: a Python library
// compiled into the server (`PreludeText`) that gives the cell its helpers
// over the node's HTTP API (sql, find, aggregate, put, save_file, file_path,
// open_file, save_model, load_model, show). A short driver follows it: the
// cell driver (`BuildPythonProgram`) or the kernel driver with its line
// protocol of marks (`BuildKernelProgram`). The only way the program knows the
// node is the API base address put into it as a Python literal (`PyString`).
//
// A cell hands a table back to the page through one line of its standard
// output, "__QUORL_RESULT__" and a JSON object; `SplitPythonResult` and
// `FinishPythonOut` take it out of the text into the reply's "result".
//
// `RunPython` runs one program in a fresh host interpreter (the pyhost
// runner: interpreter, environment, process group) under a time limit and
// answers the cell reply {"stdout", "stderr", "code"}.
//
// Local copies of library files and extracted model bundles live in a cache
// folder of the user's own (0700, refused when someone else owns it), are
// written with O_EXCL and are used only when their bytes hash to the
// library's name for them. A model bundle is code: loading one runs its
// predict.py.
//
// Files: prelude.py, bundle.py, boot.py, cell.py, kernel.py (the Python texts,
// embedded by embed.cmake), programs.cpp (literals, assembly, results,
// settings), run.cpp (the one-shot run).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/base/base.h"
#include "engine/json/json.h"

namespace quorl::pyprelude {

// The result line's marker at the start of a line of a cell's output.
inline constexpr std::string_view ResultMark = "__QUORL_RESULT__";
// The word in the prelude that the API base address literal replaces (the
// browser runtime puts its own in).
inline constexpr std::string_view APIPlaceholder = "__QUORL_API_LITERAL__";

// The prelude with the model-bundle library in place: the text served to the
// browser runtime and put in front of every host program. Still holds the
// API placeholder. A constant; any thread.
const std::string& PreludeText();
// The prelude followed by the cell driver with both placeholder words
// ("__QUORL_API_LITERAL__", "__QUORL_SRC_LITERAL__") left in place: the
// program text the page fills in for its in-browser runtime. A constant; any
// thread.
const std::string& BrowserProgramText();

// `text` as a double-quoted Python literal that reads back as the same text:
// backslash escapes for the quote, the backslash and the named controls,
// \xNN for other controls and 0x7F, \uNNNN or \UNNNNNNNN for characters that
// do not print, and \udcNN for a byte that is not part of valid UTF-8 (read
// back byte for byte by encoding with "surrogateescape"). Any thread.
std::string PyString(std::string_view text);

// The one-shot program of a cell: the boot text, which carries the prelude
// as a literal and runs it compiled once (kept under its digest in the
// user's cache folder, "orvantis-prelude", with Python's bytecode beside
// it; compiled afresh when that copy is missing or differs), then the cell
// driver; the API base and the source are put in as literals in one
// left-to-right pass (a placeholder word inside the source stays as it is).
std::string BuildPythonProgram(std::string_view source, std::string_view apiBase);
// The program of a notebook kernel: the prelude and the kernel driver, with
// the API base and the mark nonce put in the same way.
std::string BuildKernelProgram(std::string_view apiBase, std::string_view nonce);

struct SplitOutput {
  std::string text;                   // the output without any result line
  std::optional<std::string> result;  // the JSON after the last marker, when one was there
};
// Splits a cell's standard output at line feeds: every line beginning with
// ResultMark goes, the rest of the last such line is the result.
SplitOutput SplitPythonResult(std::string_view out);

// On a cell reply: replaces a text "stdout" with its text part and sets
// "result" to the decoded result line when one decodes (a broken one is
// dropped without a result).
void FinishPythonOut(json::Value& reply);

// QUORL_PYTHON_TIMEOUT trimmed: a positive whole number of seconds or a
// positive duration text ("90s", "1h30m"); anything else gives 30 seconds.
base::Duration PythonCellTimeout();

// True when QUORL_ALLOW_PYTHON has a value: host Python may run.
bool PythonAllowed();

// Runs `program` once in the host interpreter (pyhost::HostPython) with the
// cell environment (pyhost::CellEnv) and an empty standard input, and answers
// {"stdout", "stderr", "code"} (each stream keeps at most pyhost::StreamCap
// bytes, cut back to whole characters; the rest is dropped). At the time limit
// the process group is killed: "code" -1 and "\n[timed out after %d ms]" at
// the end of "stderr". A start failure answers {"error": "cannot start %s:
// %v"}. Blocks the calling thread for the run; any thread.
json::Value RunPython(const std::string& program, base::Duration timeout);

}  // namespace quorl::pyprelude
