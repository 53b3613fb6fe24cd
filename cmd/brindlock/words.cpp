// The application's wordings of a point in time and of a login's row.
//
// Month names are spelt out here rather than taken from strftime's %b, so
// the wording stays English whatever locale the process runs under.
#include <cctype>
#include <ctime>

#include "cmd/brindlock/app.h"

namespace brindlock::shell {

namespace b = quorl::base;
using SysClock = std::chrono::system_clock;

namespace {

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::tm localTm(SysClock::time_point t) {
  std::time_t secs = SysClock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

// The start of the local calendar day `days` after the one of `tm`.
SysClock::time_point dayStart(std::tm tm, int days) {
  tm.tm_mday += days;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;  // let the zone say whether that midnight is summer time
  return SysClock::from_time_t(std::mktime(&tm));
}

std::string timeOfDay(const std::tm& tm) {
  int h = tm.tm_hour % 12;
  if (h == 0) h = 12;
  return b::Sprintf("%d:%02d %s", h, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
}

std::string dayMonth(const std::tm& tm) { return b::Sprintf("%d %s", tm.tm_mday, kMonths[tm.tm_mon]); }

}  // namespace

std::string ago(SysClock::time_point t, SysClock::time_point now) {
  auto d = now - t;
  using namespace std::chrono;
  if (d < 15s) return "just now";
  if (d < 60s) return b::Sprintf("%ds ago", duration_cast<seconds>(d).count());
  if (d < 60min) return b::Sprintf("%dm ago", duration_cast<minutes>(d).count());
  if (d < 48h) return b::Sprintf("%dh ago", duration_cast<hours>(d).count());
  return dayMonth(localTm(t));
}

std::string clock(SysClock::time_point t, SysClock::time_point now) {
  std::tm at = localTm(t), today = localTm(now);
  if (t >= dayStart(today, 0)) return timeOfDay(at);
  // Before the year test: 31 December read on 1 January is yesterday.
  if (t >= dayStart(today, -1)) return "yesterday " + timeOfDay(at);
  if (at.tm_year == today.tm_year) return dayMonth(at) + " " + timeOfDay(at);
  return b::Sprintf("%s %d %s", dayMonth(at), at.tm_year + 1900, timeOfDay(at));
}

std::string dayAndTime(int64_t unixMillis) {
  std::tm tm = localTm(SysClock::time_point(std::chrono::milliseconds(unixMillis)));
  return b::Sprintf("%s %d %02d:%02d", dayMonth(tm), tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
}

std::string TrimSpace(std::string_view s) {
  size_t a = 0, e = s.size();
  while (a < e && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (e > a && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(a, e - a));
}

std::string subtitle(const vault::EntryView& e) {
  std::string out(e.Username);
  if (!e.URL.empty()) {
    std::string_view u = e.URL;
    if (u.starts_with("https://")) u.remove_prefix(8);
    if (u.starts_with("http://")) u.remove_prefix(7);
    if (!out.empty()) out += " · ";
    out += u;
  }
  return out;
}

}  // namespace brindlock::shell
