// The browser bridge: how the browser extension reaches the vault.
//
// Two hops. The browser starts this program as its native-messaging host
// (IsHost picks host mode from the arguments) and speaks frames on the
// host's standard input and output: a 4-byte little-endian length, then
// that many bytes of JSON, at most maxMessage. RunHost forwards each request
// over a fresh loopback TCP connection to the running application, whose
// bridge Server answers it through the application's Handler. The server
// publishes its port and a random token in `bridge.json` in the data
// directory; the host reads that file for every request and sends the token
// with it, so only a process that can read the user's data directory is
// answered.
//
// Register makes the browsers find the host: it writes the host manifest
// into the data directory and into the native-messaging folder of each
// installed browser. Launch starts the application detached when a request
// finds it not running. Matches and Site decide which stored logins belong
// to a page, by registrable domain (the public-suffix list, private section
// included).
//
// Files: frame.cpp (frames and the JSON of the records), host.cpp (RunHost,
// forwarding), register.cpp (manifest and browser folders), launch.cpp,
// server.cpp (Server), match.cpp (Matches, Site). Mechanism shared between
// them and the tests is in internal.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/base.h"

namespace brindlock::bridge {

// The largest frame body, in bytes, either way; exactly this much is allowed.
inline constexpr size_t maxMessage = 1048576;
// The browser passes the extension's origin as an argument starting with this.
inline constexpr std::string_view extensionScheme = "chrome-extension://";

// A request of the browser extension (and, inside the envelope, of the host
// to the application).
struct Request {
  std::string Type{};  // "status", "unlock", "logins", "fill" or "show"
  std::string URL{};   // the page address (logins, fill); "url", left out when empty
  std::string ID{};    // the entry id (fill); "id", left out when empty
};

// One login offered for a page; every key is always written.
struct Login {
  std::string ID, Title, Username;
  bool operator==(const Login&) const = default;
};

// The answer to the browser. Keys: "error" (left out when empty), "locked"
// (always written), "hello" (left out when false), "logins", "username",
// "password" (left out when empty).
struct Response {
  std::string Error{};
  bool Locked = false;
  bool Hello = false;
  std::vector<Login> Logins{};
  std::string Username{};
  std::string Password{};

  // Overwrites the password (and the user name) with zeros before they go.
  void Wipe();
};

// True when an argument after the program's name (argv[0] is skipped) starts
// with "chrome-extension://", case-sensitively.
bool IsHost(std::span<const char* const> args);

// What a start of the application started. `waitEnded` waits up to the
// given time for that program to end and says whether it has; none when
// that cannot be known (the host then only waits).
struct Launched {
  std::function<bool(std::chrono::milliseconds)> waitEnded;
};
// The start of the application, as RunHost calls it; may be empty.
using LaunchFn = std::function<quorl::base::Result<Launched>()>;

// The host loop on the descriptors `in` and `out` (not closed): reads each
// request frame, forwards it to the application whose `bridge.json` lies in
// `dataDir`, writes the answer frame. Requests run one after another. A
// status, unlock or show request (any type but logins and fill) that finds
// the application not running calls `launch` once per run and retries for up
// to 10 s, or until the program it started has ended without answering (one
// that cannot open its window, as without a display, ends at once). Success: the input ended at a frame boundary. Failure: a read
// error, a frame above maxMessage ("a message of %d bytes"), an input that
// ends inside a frame ("unexpected EOF"), JSON that does not decode, or a
// failed write. Not thread-safe; one run per pair of descriptors.
quorl::base::Status RunHost(const std::string& dataDir, int in, int out, LaunchFn launch);

// Asks the application whose bridge.json lies in `dataDir` to bring its
// window to the front (a "show" request), trying again every 250 ms while
// it does not answer (it may be starting and not listen yet), for up to
// `within`. Fails with the last answer's error ("Brindlock is not running
// on this computer." or "Brindlock did not answer.").
quorl::base::Status Show(const std::string& dataDir, std::chrono::milliseconds within);

// Starts the program at `exe` with no arguments, in a new session, its
// standard streams on /dev/null and no other descriptor inherited, and
// never waits for it (a thread of ours reaps it when it ends and tells
// `waitEnded` so). When the start in a new session fails it is tried once
// without; the error of that second try is returned. Thread-safe.
quorl::base::Result<Launched> Launch(const std::string& exe);

// Writes the host manifest for the program at `exe` (an absolute path) to
// `<dataDir>/com.orvantis.brindlock.json` (0600; the folder is made 0700
// when missing), then into `NativeMessagingHosts/` of each browser whose
// configuration folder exists beside the data directory ("google-chrome",
// "chromium", "microsoft-edge" under the parent of `dataDir`, which is the
// per-user configuration directory). A file that already holds the same
// bytes is not written. Fails with the file error of the data directory's
// manifest, or with the error of making a browser's folder (browsers done
// before it stay done); a failed write of a browser's manifest is ignored.
quorl::base::Status Register(const std::string& dataDir, const std::string& exe);

// The manifest for `exe`: name, description, path, type, allowed_origins,
// in that order, indented by two spaces, no final line break.
std::string ManifestJSON(const std::string& exe);
inline constexpr std::string_view hostName = "com.orvantis.brindlock";

// ------------------------------------------------------------------ server

// What the application answers. Called from the server's connection tasks,
// several at a time and concurrently with the application's own tasks: an
// implementation must be thread-safe.
class Handler {
 public:
  struct State {
    bool locked = true;
    bool hello = false;  // Windows Hello can unlock the vault
  };
  struct Credentials {
    std::string Username, Password;
  };
  virtual ~Handler() = default;
  // The user name and password of entry `id` when it belongs to the page
  // `url`; an error's text goes to the browser.
  virtual quorl::base::Result<Credentials> Fill(std::string_view id, std::string_view url) = 0;
  virtual quorl::base::Result<std::vector<Login>> Logins(std::string_view url) = 0;
  // Brings the window to the front.
  virtual void Show() = 0;
  virtual State Status() = 0;
  virtual quorl::base::Status Unlock() = 0;
};

// One running bridge server on 127.0.0.1.
class Server {
 public:
  // Listens on 127.0.0.1 at a port the system picks, draws a token of 32
  // random bytes (64 lower-case hex digits) and publishes both in
  // `<dataDir>/bridge.json` (compact JSON {"port":…,"token":"…"}, mode 0600,
  // written whole under another name and renamed). Fails when it cannot
  // listen or write the file (the listener is then closed). The server keeps
  // `h` until Close has returned.
  static quorl::base::Result<std::unique_ptr<Server>> Serve(const std::string& dataDir,
                                                            std::shared_ptr<Handler> h);
  // Closes.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops listening, deletes bridge.json only while it still holds this
  // server's token (a newer instance's file stays), ends the open
  // connections and waits for their tasks, so no handler call runs after it
  // returns. Idempotent; any thread.
  void Close();
  int Port() const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

// ---------------------------------------------------------------- matching

// Whether a stored login's web address belongs to the page at `page`. The
// page must be http or https with a host. The entry's address is trimmed
// (an address without "://" counts as https). Hosts that are IP addresses,
// have no dot or are "localhost" must be equal; otherwise an https entry
// never matches an http page, and both hosts must share their registrable
// domain. Ports play no part. Thread-safe.
bool Matches(std::string_view entryURL, std::string_view page);

// The site of a page for log lines: its lower-cased host when that is an IP
// address, dotless or "localhost", else its registrable domain, else the
// host; empty when the address does not parse. Thread-safe.
std::string Site(std::string_view page);

}  // namespace brindlock::bridge
