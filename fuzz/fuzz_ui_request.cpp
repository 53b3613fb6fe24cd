// The console's reading of a request, from any program that can reach its
// port: the gate (Host, Origin), the path's unescaping and cleaning, the
// query's parsing, the Content-Type rule and the JSON body with its limit.
// The dispatcher runs in-process with one route of the target's own in
// place of the console's table, so no request can reach the store, the
// network or a child program; that route reads the query and the body as
// every route does. Nothing may crash, and every answer is one the
// dispatcher gives (a status from 200 to 599).
//
// Input: one byte choosing the method and headers, then the target (up to
// the first newline), then the body.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

#include <re2/re2.h>

#include "engine/repo/repo.h"
#include "engine/ui/internal.h"
#include "engine/ui/ui.h"

namespace ui = quorl::ui;
namespace b = quorl::base;

namespace {

ui::HandlerFn& handler() {
  static ui::HandlerFn* h = [] {
    const std::string dir = "/tmp/fuzz_ui_request." + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto r = quorl::repo::Repo::Init(dir, "lib", "fuzz");
    if (!r) std::abort();
    auto* s = new ui::Server;
    s->Repo = *r;
    auto* out = new ui::HandlerFn(s->Handler());
    auto& table = s->State().table;
    table.clear();
    ui::Route echo;
    echo.method = ui::Method::Any;
    echo.kind = ui::Route::Pattern;
    echo.paths = {"^/fuzz/(.*)$"};
    echo.fn = [](ui::Call& c) {
      // What routes read: query keys, then the body as JSON.
      (void)c.Query("q");
      (void)c.HasQuery("limit");
      quorl::json::Value body = c.Match.size() > 1 && c.Match[1].starts_with("loose") ? c.JSONBodyLoose(4096)
                                                                                     : c.JSONBody(4096);
      c.JSON(200, body);
    };
    echo.res.push_back(std::make_shared<const re2::RE2>(echo.paths[0]));
    table.push_back(std::move(echo));
    return out;
  }();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kMethods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH", "get"};
  const uint8_t how = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nl = rest.find('\n');
  ui::InRequest req;
  req.Method = kMethods[how & 7];
  req.Target = std::string(rest.substr(0, nl));
  if (how & 8) req.Target = "/fuzz/" + req.Target;
  req.Body = nl == std::string_view::npos ? std::string() : std::string(rest.substr(nl + 1));
  req.TLS = how & 16;
  if (how & 32) req.Headers.push_back({"content-type", "application/json; charset=utf-8"});
  if (how & 64) req.Headers.push_back({"origin", "http://127.0.0.1"});
  if (how & 128) req.Headers.push_back({"host", req.Target.substr(0, 24)});
  const ui::Answer a = handler()(req);
  if (a.Status < 200 || a.Status > 599) std::abort();
  // The body reader alone, on the same bytes.
  (void)ui::DecodeJSONBody(req.Body, int64_t(how) * 16);
  return 0;
}
