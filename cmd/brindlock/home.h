// Where the application keeps its data on this device, what it calls the
// device by default, and its one preference.
//
// The data directory is `Brindlock` under the per-user configuration
// directory of the XDG base-directory rules: $XDG_CONFIG_HOME when it names
// an absolute path, else $HOME/.config. settings.json holds the look
// (compact JSON, "light" left out when false, mode 0600).
#pragma once

#include <string>
#include <utility>

#include "engine/base/base.h"

namespace brindlock::shell {

// The data directory `<configuration directory>/Brindlock`. A relative
// $XDG_CONFIG_HOME is ignored, as the XDG rules ask, so the vault never lands
// wherever the program happened to be started. Fails when neither variable
// names an absolute directory.
quorl::base::Result<std::string> VaultHome();

// The host name in lower case; "pc" when it is empty or cannot be read.
std::string DefaultDeviceName();

// The per-device preferences.
struct Settings {
  bool Light = false;  // the light look; JSON key "light", left out when false
  bool operator==(const Settings&) const = default;
};

// `<dir>/settings.json`; a missing, unreadable or undecodable file gives the
// defaults (the dark look) and leaves the file alone.
Settings LoadSettings(const std::string& dir);
// Creates `dir` (0700) when missing and writes settings.json (0600) in place.
quorl::base::Status SaveSettings(const std::string& dir, const Settings& s);
// The file's text: "{}" or {"light":true}.
std::string EncodeSettings(const Settings& s);

// Makes `dir` and its missing parents with mode 0700; an existing directory
// is left as it is.
quorl::base::Status MakePrivateDir(const std::string& dir);

// One running application per data directory: an exclusive lock on
// `<dir>/instance.lock` (0600), held while this object lives and dropped by
// the system when the process ends however it ends, so a crashed instance
// never keeps the next one out. The descriptor is not inherited by
// programs this one starts.
class InstanceLock {
 public:
  // Ours: true; another process holds it: false; the file cannot be made
  // or locked: the error.
  static quorl::base::Result<bool> Claim(const std::string& dir, InstanceLock& out);
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(InstanceLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace brindlock::shell
