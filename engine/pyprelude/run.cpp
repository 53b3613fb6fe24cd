// The one-shot run: one fresh interpreter per cell, its output kept up to the
// stream cap, killed with its whole process group at the time limit.
#include <chrono>

#include "engine/pyhost/pyhost.h"
#include "engine/pyprelude/internal.h"
#include "engine/pyprelude/pyprelude.h"

namespace quorl::pyprelude {

namespace b = quorl::base;

namespace {

// Everything a stream kept. The run's nonce is fresh and never reaches the
// program, so no mark splits the text; should one appear, the text around it
// is joined again.
std::string allText(pyhost::Stream& s) {
  std::string out;
  for (;;) {
    std::string piece = s.Take();
    if (piece.empty() && !s.Mark()) break;
    out += piece;
  }
  // A reply is JSON: bytes cut at the cap or written raw by the cell must not
  // make it unwritable.
  return ValidUTF8(out);
}

}  // namespace

json::Value RunPython(const std::string& program, b::Duration timeout) {
  auto started = pyhost::StartProc(program, pyhost::Nonce(), pyhost::CellEnv());
  if (!started) return json::Value{{"error", started.error().Message()}};
  pyhost::Proc& p = **started;
  p.CloseStdin();

  auto [deadline, cancel] = b::Context::WithTimeout(b::Context::Background(), timeout);
  bool timedOut = false;
  for (;;) {
    auto [mark, why] = p.WaitMark(p.Stdout, deadline);
    if (why == pyhost::WhyExit) break;
    if (why == pyhost::WhyTimeout) {
      timedOut = true;
      break;
    }
  }
  cancel();
  if (timedOut) p.Kill();
  else p.WaitExited();

  json::Value reply = json::Value::object();
  reply["stdout"] = allText(p.Stdout);
  std::string err = allText(p.Stderr);
  if (timedOut) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    err += b::Sprintf("\n[timed out after %d ms]", static_cast<int64_t>(ms));
    reply["code"] = -1;
  } else {
    reply["code"] = p.ExitCode();
  }
  reply["stderr"] = std::move(err);
  return reply;
}

}  // namespace quorl::pyprelude
