#include "cmd/brindlock/home.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "engine/json/json.h"

namespace brindlock::shell {

namespace b = quorl::base;

namespace {

std::string absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return {};
  return v;
}

}  // namespace

b::Result<std::string> VaultHome() {
  std::string base = absoluteEnv("XDG_CONFIG_HOME");
  if (base.empty()) {
    std::string home = absoluteEnv("HOME");
    if (home.empty()) return b::Failf("neither $XDG_CONFIG_HOME nor $HOME names an absolute directory");
    base = home + "/.config";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/Brindlock";
}

std::string DefaultDeviceName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "pc";
  std::string name(buf);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name.empty() ? "pc" : name;
}

std::string EncodeSettings(const Settings& s) { return s.Light ? R"({"light":true})" : "{}"; }

Settings LoadSettings(const std::string& dir) {
  Settings s;
  auto text = b::ReadFile(dir + "/settings.json");
  if (!text) return s;
  auto v = quorl::json::Parse(*text);
  if (!v || !v->is_object()) return s;
  auto it = v->find("light");
  if (it != v->end() && it->is_boolean()) s.Light = it->get<bool>();
  return s;
}

b::Status MakePrivateDir(const std::string& dir) {
  if (dir.empty()) return b::Failf("no directory given");
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return b::Ok();
    return b::Fail(b::SysError("mkdir", dir, ENOTDIR));
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = MakePrivateDir(dir.substr(0, slash)); !st2) return st2;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return b::Fail(b::SysError("mkdir", dir, errno));
  return b::Ok();
}

b::Result<bool> InstanceLock::Claim(const std::string& dir, InstanceLock& out) {
  if (auto st = MakePrivateDir(dir); !st) return b::Fail(st.error());
  std::string path = dir + "/instance.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return b::Fail(b::SysError("open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return false;
    return b::Fail(b::SysError("flock", path, e));
  }
  if (out.fd_ >= 0) ::close(out.fd_);
  out.fd_ = fd;
  return true;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

b::Status SaveSettings(const std::string& dir, const Settings& s) {
  if (auto st = MakePrivateDir(dir); !st) return st;
  return b::WriteFileInPlace(dir + "/settings.json", EncodeSettings(s));
}

}  // namespace brindlock::shell
