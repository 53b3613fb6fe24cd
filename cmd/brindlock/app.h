// The application shell: the one `App` record that every screen works on,
// the window loop's frame, the worker pattern, the screen state machine and
// the timers.
//
// Tasks: the window task (the thread that runs the window's loop, or a test
// driving a headless kit) owns every field of App. Slow work runs on worker
// threads started by `run`; a worker never touches App, it hands a closure
// to the result queue, which the window task drains at the start of each
// frame. The application node's after-sync report arrives the same way.
// Only `shared` (the vault for the browser bridge) is read by other tasks.
//
// Frames: `frame` first runs the timers (`housekeeping`: the clipboard wipe,
// the idle and away locks, the timed redraws, the Back key), then lays out
// the current screen's rows with the shell's top bar, busy row, error and
// confirmation lines and footer, then watches for pointer presses.
//
// Files: app.cpp (App, workers, frame and layout, shutdown), machine.cpp
// (node start, routing, sync reports, lock, back, timers, clipboard),
// screens.cpp (starting, welcome, waiting and failure screens), home.cpp
// (data directory and settings), queue.cpp (the result queue), window.cpp
// (the real program: window, signals, SDL clipboard), scan.cpp (the
// pairing-code scanning screen and the camera preview), photo.cpp (the
// photo import's camera screen, live reader, focus and taking the photo),
// pageview.cpp (the live page's boxes, marks and summary), reread.cpp (the
// result screen, re-reading and the fill).
//
// The camera and the text reader are the platform's (Options::scanner,
// Options::reader); this platform has neither, so no button of this build
// leads to the scanning and photo screens, and they run only headless over
// test doubles. The live reader and the camera's starts, stops and focus
// requests run on short tasks of their own that reach App only through
// `post`; the App joins them when it goes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/brindlock/home.h"
#include "cmd/brindlock/queue.h"
#include "engine/base/base.h"
#include "internal/biometric/biometric.h"
#include "internal/bridge/bridge.h"
#include "internal/kit/kit.h"
#include "internal/node/node.h"
#include "internal/photo/photo.h"
#include "internal/vault/vault.h"

namespace brindlock::shell {

// The screens, by value (the numbers are stable).
enum Screen : int {
  scrStarting = 0,
  scrWelcome = 1,
  scrCreate = 2,
  scrJoin = 3,
  scrWaiting = 4,
  scrLocked = 5,
  scrList = 6,
  scrEntry = 7,
  scrDevices = 8,
  scrInvite = 9,
  scrChangePw = 10,
  scrFailed = 11,
  scrScan = 12,
  scrPhoto = 13,
  scrPhotoResult = 14,
};

// More than this since the last unlock or pointer press locks the vault.
inline constexpr std::chrono::seconds idleLock{300};
// More than this without the keyboard focus locks the vault.
inline constexpr std::chrono::seconds awayLock{90};
// A copied password is wiped from the clipboard this long after the copy.
inline constexpr std::chrono::seconds clipboardClear{30};
// Closures the result queue holds before senders wait.
inline constexpr size_t resultCapacity = 16;
// The platform's name of the unlock, and the unlock itself as the row's
// title, the switch's description and the messages name it.
inline constexpr std::string_view bioTitle = "Windows Hello";
inline constexpr std::string_view bioName = "Windows Hello unlock";
inline constexpr std::string_view bioWaiting = "Waiting for Windows Hello…";

// An open pairing offer (the pairing screens fill this in).
class PairingOffer {
 public:
  virtual ~PairingOffer() = default;
  virtual void Close() = 0;
};

// What newApp takes besides the redraw request. The program passes only a
// clipboard; tests inject the rest.
struct Options {
  // The data directory; empty: VaultHome().
  std::string dataDir;
  // The clock of the timers; none: the steady clock. Frames bring their own
  // time (kit::Frame::Now), which tests drive from the same clock.
  std::function<kit::Time()> clock;
  // The clipboard; required (the program's is the window system's).
  kit::Clipboard* clipboard = nullptr;
  // The application node's sync port (0: its standard port).
  int64_t port = 0;
  // The standard log; none: standard error.
  std::function<void(std::string_view)> log;
  // Windows Hello's key credentials; none: the platform's.
  std::shared_ptr<biometric::KeyCredentialProvider> hello;
  // This device's addresses for links and offer codes; none: the system's.
  node::AddressFn addresses;
  // The pairing offer's port (0: its standard port, node::AnyPort: any).
  int64_t offerPort = 0;
  // The camera's meeting place; none: the process's (this platform has no
  // camera). It must outlive the App.
  photo::Scanner* scanner = nullptr;
  // The text reader; none: the platform's (this platform has none).
  std::shared_ptr<photo::TextReader> reader;
};

// A login field read from the photo, as the result screen shows and edits
// it: the voted candidate, and what the screen keeps beside it. Owned by
// the window task; held by pointer so its clickables never move.
struct candidate : photo::Candidate {
  kit::Toggle bring;   // fill this field in; starts checked
  kit::Clickable again;  // "Wrong? Read again"
  std::vector<photo::ReadLine> lines;  // top first
  // The texts the user rejected; made by the first re-read.
  std::optional<photo::Rejected> rejected;
  int rereads = 0;      // re-reads that gave a new reading
  bool reading = false;  // a re-read of this field runs
  // Title and website: a one-line editor; notes: several lines; user name
  // and password have none and show the grid instead.
  std::unique_ptr<kit::Editor> edit;
  photo::Grid grid;                // the characters as shown, and their picks
  std::deque<kit::Clickable> chars;  // one per character of the voted text
  photo::GreyImage picture;         // the crop around the field's lines; may be empty
  std::optional<kit::Picture> pictureOp;

  // What the field shows now: the editor's text, or the grid's characters.
  std::string text() const;
  // Zeroes every copy of what was read (text, grid, editor, picture).
  void Wipe();
  ~candidate() { Wipe(); }
};
// The candidate of a voted reading: the grid at the voted characters, one
// clickable per character, checked, and an editor for a text field.
std::unique_ptr<candidate> newCandidate(photo::Candidate c);

// One piece of text of the latest live reading as the camera screen shows
// it, in page pixels.
struct liveBox {
  photo::Rect rect;
  std::string text;
  photo::Field field = photo::NoField;
  bool label = false;  // a label word without a value
};
// A hand mark: the box the user marked, as which field (NoField: neither).
struct assignment {
  photo::Rect rect;
  photo::Field field = photo::NoField;
};

// The top bar, the floating button and the bottom action that the current
// screen fills for one frame.
struct Slots {
  std::optional<kit::Bar> bar;
  kit::Widget fab;
  kit::Widget action;
};

class App {
 public:
  // `invalidate` asks the window for a new frame; it is called from any task.
  App(std::function<void()> invalidate, Options o);
  // Closes the result queue and waits for the workers still under way.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- window and look
  std::function<void()> invalidate;
  kit::Theme th;
  bool themed = false;
  Settings prefs;
  bool lightTheme = false;
  kit::ListState page;
  Slots cur;
  int viewH = 0;

  // ---- data and services
  std::string dataDir;
  std::shared_ptr<node::Node> node;
  std::shared_ptr<vault::Vault> v;
  std::atomic<std::shared_ptr<vault::Vault>> shared;
  // The browser bridge (bridge.cpp): its server while it runs, the window's
  // raise request (any task; none headless), and whether the Windows Hello
  // probe found it usable (set by the Windows Hello glue; read by the
  // bridge's tasks).
  std::unique_ptr<bridge::Server> bridge;
  std::function<void()> raise;
  std::atomic<bool> helloReady{false};
  // Registers the host with the browsers and starts the server; only with a
  // data directory. Failures are logged; the application runs on without.
  void startBridge();
  // The browser asked to unlock (window task).
  void bridgeUnlock();

  // ---- worker and messages
  std::shared_ptr<ResultQueue> results;
  std::string busy, err, flash;

  // ---- screen and activity
  Screen screen = scrWelcome;
  kit::Time lastInput{};
  bool focused = true;
  kit::Time awaySince{};
  std::optional<kit::Time> clipClearAt;
  // The salted digest of the password the wipe is armed for.
  std::array<uint8_t, 16> clipSalt{};
  std::optional<quorl::base::Hash32> clipDigest;
  bool syncAsked = false;
  // A sync pass's refresh of the vault runs on an aside task, so a change
  // of many logins is never read inside a frame; the list picks up the new
  // table as it does a save's. True from the pass's report until the
  // refresh has ended and its removals are applied.
  bool syncRefreshing = false;
  // Runs on the aside task before the refresh; a test holds a refresh
  // there to see frames go on meanwhile.
  std::function<void()> beforeSyncRefresh;
  // Runs on the node's standing task once the node has answered (its
  // devices, and the removal records applied to it) or the vault has read
  // its header, before the answer is handed to the frames; a test holds
  // the answer there to change what stands meanwhile.
  std::function<void()> afterNodeAsked;

  // ---- editors (configured once, here)
  kit::Editor deviceName{{.singleLine = true}};
  // Enter submits only where a form ends; in the fields before, it moves on
  // to the next field (the kit's rule for an editor that does not submit).
  kit::Editor masterNew{{.singleLine = true, .hint = kit::InputHint::Password}};
  kit::Editor masterRe{{.singleLine = true, .submit = true, .hint = kit::InputHint::Password}};
  kit::Editor joinLink{{.singleLine = true}};
  kit::Editor unlockPw{{.singleLine = true, .submit = true, .hint = kit::InputHint::Password}};
  kit::Editor search{{.singleLine = true}};
  kit::Editor fTitle{{.singleLine = true}};
  kit::Editor fUser{{.singleLine = true, .hint = kit::InputHint::Email}};
  kit::Editor fPass{{.singleLine = true, .hint = kit::InputHint::Password}};
  kit::Editor fURL{{.singleLine = true, .hint = kit::InputHint::URL}};
  kit::Editor fNotes{{.singleLine = false}};
  kit::Editor inviteLink{{.singleLine = true, .readOnly = true}};
  kit::Editor oldPw{{.singleLine = true, .hint = kit::InputHint::Password}};
  kit::Editor newPw{{.singleLine = true, .hint = kit::InputHint::Password}};
  kit::Editor newPwRe{{.singleLine = true, .submit = true, .hint = kit::InputHint::Password}};
  kit::Secrets secrets;

  // ---- the entry list and the entry being edited (their screens fill these)
  // The logins of the list's last frame, in list order: they belong to the
  // list's view of the vault's table and are pointed at here, so a new
  // search text copies and wipes no login. Only what a row shows is kept
  // (id, title, user name, address): the password and notes are wiped as
  // soon as the vault hands them over.
  std::vector<const vault::EntryView*> shown;
  // How much of the logins' search texts (bytes) one frame reads for a
  // search it cannot take from an earlier result; the rest waits for the
  // next frames, the list showing the last result meanwhile.
  size_t listScanBytes = size_t(1) << 20;
  // Logins the list's filtering has stepped over in frames since the App
  // began (pointed at, sized, laid out or read): a test's measure of the
  // work a frame does, which must not follow the vault's size in a frame
  // where neither the text nor the table changed.
  size_t listRowsVisited = 0;
  // Whether a search text's result is still being read over frames, or a
  // new table's is being made aside.
  bool listSearching() const { return listView_.scan.active || listView_.making; }
  // Runs on the aside task that makes a new table's run and first result,
  // before it reads anything; a test holds it there to change the table or
  // the text meanwhile.
  std::function<void()> beforeListMade;
  std::optional<vault::Entry> editing;

  // ---- clickables of the screens built here
  kit::Clickable createBtn, pairBtn, syncNowBtn, retryBtn, backBtn;

  // ---- the vault screens (create.cpp, locked.cpp, list.cpp, entry.cpp,
  // changepw.cpp)
  kit::Clickable doCreate;
  kit::Clickable doUnlock, bioBtn;
  // Windows Hello (bio.cpp): switched on for this device (biometric.bin
  // exists), found usable by the start-up probe, and why not.
  bool bioEnabled = false, bioAvail = false;
  std::string bioWhy = "not on this platform";
  std::shared_ptr<biometric::Hello> hello;
  // Whether biometric.bin exists.
  bool bioOn() const;
  // Seals the vault key on a worker (the prompt shows) and writes
  // biometric.bin; on success bioEnabled and a confirmation. A dismissed
  // prompt changes nothing.
  void enableBio();
  // Deletes biometric.bin and the credential (waiting for it); bioEnabled
  // goes off.
  void bioOff();
  // Unlocks with the sealed key on a worker, as the password does; a key
  // that no longer works turns the unlock off.
  void unlockBio();
  // The user flipped the Windows Hello switch to `on`. The switch shows
  // bioEnabled again on the next frame: on only once the key is sealed.
  void bioToggled(bool on);
  // The Windows Hello row's second line.
  std::string bioLine() const;
  kit::Clickable newBtn, devicesBtn, lockBtn;
  // One per shown login, by position, made when its row is first drawn:
  // a frame never makes one for each of a hundred thousand logins, only
  // for the rows it lays out. Never shrinks, and a map, so a new one never
  // moves a clickable the kit holds a click for.
  std::map<size_t, kit::Clickable> rows;
  kit::Clickable entryBack, deleteBtn, confirmDel, keepBtn, saveBtn, genBtn, copyPass, copyUser;
  bool confirmingDelete = false;
  // Back from a form with unsaved changes asks first; the back arrow
  // again, or "Discard", leaves (the editors keep what was typed until the
  // next open or lock); the Back key closes the question (backKey).
  kit::Clickable discardBtn, keepEditing;
  bool confirmingDiscard = false;
  // Whether the entry form holds what Save would store differently from
  // the login it was opened with.
  bool entryEdited() const;
  kit::Clickable doChangePw, changeBack;

  // Loads a login (or an empty form for a new one) into the entry screen.
  void open(const vault::Entry& e);
  // Checks the two new master passwords and starts making the vault.
  void createVault();
  // Before a first node starts: why the sync port cannot be listened on
  // (another program holds it), or empty.
  std::string portClash() const;
  // The lock screen's and the list's sync summary. The devices it names are
  // asked of the node after each of its passes (with the vault unlocked, on
  // the task of the pass's refresh) and, on a task aside, at most a second
  // after the last asking, not in a frame: the list draws a frame for every
  // key typed, and asking reads the node's store, all of its files after a
  // change.
  std::string syncLine();
  // The node's word as asked aside: its devices, and what its last pass
  // recorded (when it last synced, what failed, the device it synced
  // with, whether this device was removed). Every part takes the node's
  // lock, which a pass holds while it records them, so no frame asks.
  struct LinePeers {
    const node::Node* of = nullptr;
    std::chrono::steady_clock::time_point at{};
    std::vector<node::Peer> peers;
    std::string lastErr{};
    std::string lastPeer{};
    std::optional<node::SelfRemoval> removedSelf{};
    // Asked of `n` now (any task).
    static LinePeers Of(node::Node& n);
  };
  std::optional<LinePeers> linePeers_;
  // The devices are being asked for again aside.
  bool linePeersAsked_ = false;
  // The node's devices as last answered for the node standing, asked again
  // aside when that answer is a second old: the devices and waiting
  // screens draw from it as the sync line does. None until the node's
  // first answer.
  const std::vector<node::Peer>* standingPeers();
  // The whole of that answer, on the same terms.
  const LinePeers* standingWord();

  // ---- pairing and devices (the pairing screens fill these)
  // The tasks that wait for an offer's link; declared before `offer`, whose
  // end wakes them, so that they are joined after it went.
  struct Waiter {
    std::shared_ptr<std::atomic<bool>> done;
    quorl::base::Task task;
  };
  std::vector<Waiter> offerWaiters;
  std::shared_ptr<PairingOffer> offer;
  std::optional<kit::QRImage> offerQR, inviteQR;
  std::string offerErr;
  bool scanForOffer = false;
  std::vector<vault::RemovedDevice> removedList;
  // The devices the node refuses as removed (node::Node::Removed), read
  // after every pass: the "Removed" section also lists a removal this
  // device learned only from the library, while its vault is locked or
  // before the vault's record arrives.
  std::vector<vault::RemovedDevice> removedNode;
  // removedList, then what removedNode adds, ordered by time, then id.
  std::vector<vault::RemovedDevice> removedAll() const;
  std::optional<vault::RemovedDevice> removedSelf;
  // Whether removedSelf came from the node's word rather than the vault's record.
  bool removedSelfByNode = false;

  // ---- the devices screen and device removal (devices.cpp, remove.cpp)
  kit::Clickable devBack, addDevice, changePwBtn, removeYes, removeKeep;
  kit::Toggle lightSwitch;
  // One per paired device ever listed, by node id; never dropped, so a row
  // keeps its clickable from frame to frame.
  std::map<std::string, std::unique_ptr<kit::Clickable>> peerTaps;
  // The device whose removal awaits confirmation (a copy: it outlives the
  // peer list it came from).
  std::optional<node::Peer> removing;
  kit::Rows devicesRows(kit::Frame& f);
  void removeUpdate(const std::vector<node::Peer>& peers, kit::Frame& f);
  kit::Rows removeRows();
  kit::Rows removedRows();
  void removeDevice(node::Peer p);
  // Windows Hello on the devices screen: the switch shows bioEnabled, and
  // a flip goes to bioToggled (bio.cpp).
  kit::Toggle bioSwitch;
  void bioSwitchUpdate(kit::Frame& f);
  kit::Widget bioRow();

  // ---- the worker pattern (window task unless said otherwise)
  using Work = std::function<quorl::base::Status()>;
  using Step = std::function<void()>;
  // Shows `label` as busy, empties the error and confirmation lines and runs
  // `work` on a worker. Its outcome comes back through the result queue:
  // the busy label goes, then on failure the error's text fills the error
  // line and each of `onFail` runs in order, on success `onOK` runs. Once
  // the window loop has ended the outcome is dropped on the worker, with
  // whatever the continuations captured (a started node stops as it goes).
  void run(std::string label, Work work, Step onOK = {}, std::vector<Step> onFail = {});
  // Any task: queues `fn` for the window task (waiting while the queue is
  // full) and asks for a frame. False when the window loop has ended: `fn`
  // never runs.
  bool post(std::function<void()> fn);
  // The failure screen with the error's text.
  void fail(const quorl::base::Error& e);

  // ---- settings and look
  void loadSettings();
  void saveSettings();
  void applyTheme();

  // ---- frames
  // One frame: timers, then the current screen, then the activity watch.
  void frame(kit::Frame& f);
  // Runs the queued results (frame does it first thing).
  void drain();
  // The window's focus changed.
  void focusChanged(bool hasFocus);
  kit::Rows rowsFor(kit::Frame& f);
  // Asks for the focus of the field a person expects when the current
  // screen opens: the password on the lock screen, the first field of the
  // vault's creation, of the change of master password and of a new login.
  void focusOnOpen();
  // The frame's root widget.
  kit::Widget layout(kit::Frame& f);
  void housekeeping(kit::Frame& f);
  void watchActivity(kit::Frame& f);

  // ---- the state machine
  // Opens or creates the library under the data directory (or joins with
  // `link`) on the calling task. Any task.
  quorl::base::Result<std::shared_ptr<node::Node>> openNode(std::string device, std::string link);
  void startNode(std::string link);
  // Whether the library holds a vault header, asked on the node's task
  // (it lists the node's files) and taken while the same vault stands on
  // the waiting screen: the lock screen, or the failure screen.
  void route();
  // Moves on by what the header's read said.
  void routeTo(const quorl::base::Result<bool>& exists);
  void synced();
  void lock();
  void back();
  // The Back key (Escape, the pointer's back button, Alt+Left): closes the
  // question a screen has open (the discard, delete and removal
  // confirmations), keeping what it protects; with none open, `back`.
  void backKey();
  void hideSecrets();

  // ---- clipboard
  // Puts a password on the clipboard and arms its wipe.
  void copySecret(std::string_view text, kit::Time now);
  // Puts a user name or link on the clipboard; arms no wipe.
  void copyPlain(std::string_view text);
  // Carries out a wipe still due (at shutdown) when the clipboard still
  // holds the password it was armed for.
  void wipeClipboard();
  // Whether the clipboard holds what the last password copy put there.
  bool clipboardHoldsCopy();

  // ---- what the shell takes from the pairing and device screens
  // Applies the vault's removal records to the node on the node's task and
  // takes in what it made of them while the same node, vault and table
  // stand (after an unlock, a creation or a removal).
  void applyRemovals();
  // Takes in the node's word that this device was removed, as last asked
  // aside (linePeers_), where the vault's record does not say it.
  void noteRemovedSelf();
  kit::Widget removedSelfNote() const;
  // The vault's proof of a removal, for the node's markers.
  node::ProveFn removalProof() const;
  std::string removedSelfText() const;
  void stopOffer();
  void stopScan();

  // ---- the pairing screens (offer.cpp)
  kit::Clickable pasteLink, doJoin, copyInvite, inviteBack, otherAddr;
  std::vector<std::string> inviteAddrs;
  size_t inviteAt = 0;
  kit::Rows joinRows(kit::Frame& f);
  kit::Rows joinByOfferRows(kit::Frame& f);
  kit::Rows inviteRows(kit::Frame& f);
  // Opens a pairing offer unless one, or the failure to open one, is held.
  void startOffer();
  // The link pushed to the held offer arrived (window task).
  void offerArrived(std::string link);
  // The invite link and its QR code for the address at inviteAt; false
  // after showing the error.
  bool makeInvite();
  // "Add a device": takes this device's addresses and opens the invite
  // screen on the first; with none, or when the link cannot be made, shows
  // why and stays. True when the invite screen is now current.
  bool openInvite();
  // Pushes a fresh link to the device that shows `code`, on a worker; on
  // success the devices screen follows.
  void sendToOffer(std::string_view code);
  // This device's addresses (Options::addresses, or the system's).
  std::vector<std::string> addresses() const;

  // ---- the scanning screen (scan.cpp)
  kit::Clickable scanCancel, scanBtn, scanOther;
  std::shared_ptr<const photo::GreyImage> scanShown;
  std::optional<kit::Picture> scanOp;
  // Opens the scanning screen and starts the camera on a short task.
  void startScan();
  kit::Rows scanRows(kit::Frame& f);
  // The current camera frame fitted to the width (its height capped by the
  // page), with `over` drawn over it and its taps recorded in `taps`.
  kit::Widget preview(kit::Frame& f, std::function<std::vector<kit::Shape>(kit::Size)> over = {}, kit::Taps* taps = nullptr);

  // ---- the camera screen and the live reading (photo.cpp, pageview.cpp)
  // The live reader's generation, shared with its task: every increment
  // ends the reader that runs, and wakes it from its pause.
  struct LiveGen {
    std::atomic<int64_t> gen{0};
    std::mutex mu;
    std::condition_variable cv;
    int64_t Bump();
  };
  std::shared_ptr<LiveGen> liveGen = std::make_shared<LiveGen>();
  std::vector<liveBox> livePage;
  std::vector<assignment> assigned;
  kit::Size pageSize;
  std::chrono::nanoseconds pageTook{};
  photo::Rect selected;
  std::map<photo::Field, liveBox> seenAt;
  std::map<photo::Field, kit::Time> seenWhen;
  kit::Clickable markPassword, markUsername, markTitle, markURL, markNotes, markNeither;
  std::vector<std::unique_ptr<candidate>> candidates;
  std::vector<photo::GreyImage> photoFrames;
  kit::Taps focusTap;
  double focusU = 0, focusV = 0;
  kit::Time focusUntil{};
  bool focused0 = false, focusManual = false;
  photo::Point focusedOn;
  int focusedW = 0;
  kit::Clickable photoBtn, photoBtn2, photoTake, photoCancel, photoRetake, useBoth;

  void startPhoto();
  void stopLive();
  // Ends the live reader and wipes every frame, crop and character read.
  void dropPhoto();
  kit::Rows photoRows(kit::Frame& f);
  kit::Widget pagePreview(kit::Frame& f);
  void focusAt(double u, double v, kit::Time now);
  std::vector<kit::Shape> focusRing(kit::Size size, kit::Frame& f);
  void autoFocus();
  // The live reader's loop (its own task); ends when the generation moves
  // on or the reader fails.
  void readPageLive(int64_t gen);
  std::vector<liveBox> markFields(const std::vector<photo::TextBox>& boxes, const photo::Fields& f);
  void holdFields(std::vector<liveBox>& out, std::map<photo::Field, std::vector<int>>& autoFound);
  void selectBox(kit::Point p, kit::Size size);
  void mark(photo::Field field);
  kit::Rows markRow(kit::Frame& f);
  std::vector<kit::Shape> drawPage(kit::Size size, float density);
  std::string pageFieldsFound() const;
  void takePage();

  // ---- the result screen (reread.cpp)
  void readAgain(size_t i);
  kit::Rows photoResultRows(kit::Frame& f);
  void fill(const candidate& c);
  kit::Widget againRow(candidate& c);
  candidate* bestOf(photo::Field f);
  kit::Widget characters(candidate& c, float density);

  // ---- the screens built here
  kit::Rows startingRows(kit::Frame& f);
  kit::Rows welcomeRows(kit::Frame& f);
  kit::Rows waitingRows(kit::Frame& f);
  kit::Rows failedRows(kit::Frame& f);
  kit::Rows createRows(kit::Frame& f);
  kit::Rows lockedRows(kit::Frame& f);
  kit::Rows listRows(kit::Frame& f);
  kit::Rows entryRows(kit::Frame& f);
  kit::Rows changePwRows(kit::Frame& f);

  // After the window loop: no more results, the vault locked and its
  // secrets cleared, the copied password gone from the clipboard, the node
  // stopped.
  void shutdown();

  // The clipboard, the clock and the log in use.
  kit::Clipboard& clipboard() { return *clip_; }
  kit::Time now() const { return clock_(); }
  void logLine(std::string_view line) const { log_(line); }

 private:
  kit::Clipboard* clip_;
  std::function<kit::Time()> clock_;
  std::function<void(std::string_view)> log_;
  int64_t port_ = 0;
  node::AddressFn addrs_;
  int64_t offerPort_ = 0;
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    quorl::base::Task task;
  };
  std::vector<Worker> workers_;
  // Asks whether Windows Hello is usable, once, at start.
  quorl::base::Task helloProbe_;
  // The list's view of the vault's table (while its generation stays):
  // every login's row and lower-cased search text, in list order, and the
  // search text last filtered by.
  struct ListView {
    std::weak_ptr<vault::Vault> v;
    uint64_t gen = 0;
    std::string query, key;
    // The vault's listing of its table, shared, not copied.
    vault::Vault::SharedListing listing;
    bool valid = false;
    // Where a shown login stands in the listing.
    size_t at(const vault::EntryView* e) const;
    // Every login's search text in one run, each followed by 0xFF, and
    // where each begins: a search that cannot narrow the last result
    // scans this once instead of a hundred thousand strings. Sized (the
    // first `sized` logins' texts come to `total` bytes) and then laid out
    // by the searches that read it, a budget a frame, or made whole aside
    // for a new table (Made); wiped with it.
    std::string joined;
    std::vector<size_t> starts;
    size_t sized = 0, total = 0;
    // A new table's run and its first result are made on a task aside:
    // every login's text read and copied, which is proportional to the
    // vault and so never done in a frame. `making` while it runs; `made`
    // what came back for the listing of `listTicket_`.
    struct Made {
      uint64_t ticket = 0;
      std::string key, joined;
      std::vector<size_t> starts;
      std::vector<const vault::EntryView*> found;
      Made() = default;
      Made(Made&&) = default;
      Made& operator=(Made&&) = default;
      ~Made();  // wipes the run
    };
    bool making = false;
    std::optional<Made> made;
    // A new table's first result is being read: `shown` still holds the
    // result of an earlier table (its listing held here, none before the
    // first), and neither it nor `recent` points into `listing`.
    bool retable = false;
    vault::Vault::SharedListing shownIn;
    // The results of the last few texts, newest first (pointers into the
    // listing): a letter deleted, or a text typed again, takes its result
    // from here instead of scanning every login again.
    std::deque<std::pair<std::string, std::vector<const vault::EntryView*>>> recent;
    // A text's search spread over frames: read from the run of every
    // login's text (`pos` a byte in it, `r` the login there), or from an
    // earlier text's result that it holds (`from`; `pos` a place in it).
    struct Scan {
      bool active = false, run = false;
      std::string key, from;
      size_t pos = 0, r = 0;
      std::vector<const vault::EntryView*> found;
    } scan;
  } listView_;
  // The rows the list's last frame laid out (only they can hold a click).
  std::vector<size_t> rowsLaid_;
  // Brings `shown` to the logins matching `query`, doing only what changed
  // and at most listScanBytes of reading; true while there is more to read.
  bool filterList(const std::string& query);
  // Reads on in listView_.scan, at most `budget` bytes of search text
  // (whole logins); true once it is done.
  bool scanStep(size_t budget);
  // Lays the listing's search texts end to end, once per listing, on from
  // where it stopped until the run holds `upTo` bytes or all of them; gives
  // the bytes it added.
  size_t joinList(size_t upTo);
  // Wipes and drops `shown` and the list's view.
  void forgetList();
  // Hands the run of the listing to a task aside, which wipes and frees it.
  void retireRun();
  // Starts making the run of the listing and the result for `key` aside.
  void makeRun(const std::string& key);
  // Names the listing the list holds: a run made aside for another (an
  // earlier table, or one before a lock) is not taken. Never goes back.
  uint64_t listTicket_ = 0;
  // The screen whose rows `page` scrolls, and the other screens' scrolls.
  Screen pageOf_ = scrStarting;
  std::map<Screen, kit::ListState> scrolls_;
  // The camera side and the text reader.
  photo::Scanner* scanner_;
  std::shared_ptr<photo::TextReader> reader_;
  // The live readers, the camera starts and stops and the focus requests:
  // short tasks that touch no App field but through post.
  std::vector<Worker> aside_;
  void aside(std::function<void()> fn);
  // The standing tasks that frames hand work to, started with the App and
  // joined before it goes: the list's (a new table's run and result, the
  // wiping of what it let go) and the node's (a pass's refresh, the
  // devices and removals the node answers after a change of the library,
  // which read its files). Their closures touch no App field but through
  // post.
  std::unique_ptr<Lane> listLane_, nodeLane_;
  // Another pass reported while a refresh ran: one more refresh follows.
  bool syncAgain_ = false;
  void refreshAside();
  // What the node answers after a pass, asked on the node's lane: the
  // removal records applied to it (when the table changed; read at table
  // generation `gen`), the devices it refuses, and the devices it knows.
  struct Removals {
    uint64_t gen = 0;
    bool read = true;  // false: the record could not be read
    std::vector<vault::RemovedDevice> list;
    // What the node made of them: whether they name this device, what
    // failed, and the devices it refuses after them.
    bool self = false;
    std::string err;
    std::vector<vault::RemovedDevice> refused;
  };
  struct NodeWord {
    std::optional<Removals> removals;
    std::vector<vault::RemovedDevice> refused;
    LinePeers peers;
  };
  // Applies the vault's removal records to the node (any task): trusts
  // the vault's removal key, keeps and records the removed devices.
  static Removals removeOnNode(node::Node& n, vault::Vault& vv, std::vector<vault::RemovedDevice> list);
  // Takes in what removeOnNode made of the records (window task).
  void tookRemovals(Removals r);
  // The node's word (any task; none without a node): with `vv`, the
  // vault's removal records read and applied first.
  static NodeWord askNode(const std::shared_ptr<node::Node>& nn, const std::shared_ptr<vault::Vault>& vv,
                          uint64_t gen);
  // Asks the node's word on its lane (with `removals`, the vault's records
  // applied) and takes it in while that node stands; `then` runs after,
  // with it, on the window task.
  void askNodeAside(bool removals, std::function<void(NodeWord)> then);
  // A pass's refresh and the node's word are in: the next report waiting
  // is taken up, else this one is told.
  void passTaken(NodeWord w);
  // What a pass's report says once the vault has taken in what it brought
  // and the node has answered.
  void syncReported(NodeWord w);
  // Bumped by every dropPhoto: a reading that finishes after its photo
  // was dropped is wiped instead of shown.
  uint64_t photoGen_ = 0;
  // Bumped by every `open`: a save that finishes after another login was
  // opened leaves that login's form alone.
  uint64_t opened_ = 0;
  // The entry form's error line says its title is missing: it goes once
  // the title field holds one.
  bool titleMissing_ = false;
};

// The shared error of the two "password twice" forms.
extern const quorl::base::Error errMismatch;  // "the two passwords are not the same"

// How long ago `t` was, seen at `now`: "just now", "%ds ago", "%dm ago",
// "%dh ago", or the day and month ("2 Jan") from 48 hours on.
std::string ago(std::chrono::system_clock::time_point t, std::chrono::system_clock::time_point now);
// `t` on the local wall clock, seen at `now`: "2:41 PM" today (or later),
// "yesterday 11:59 PM", "3 Mar 9:05 AM" earlier this year, "3 Mar 2025 9:05 AM"
// before it.
std::string clock(std::chrono::system_clock::time_point t, std::chrono::system_clock::time_point now);
// The sync line of device `me` with its paired devices (most recently seen
// first): "desk · no other devices paired yet", or "desk · synced with phone
// 5m ago · 2:41 PM (+1 more)".
std::string SyncLineText(std::string_view me, const std::vector<node::Peer>& peers,
                         std::chrono::system_clock::time_point now);
// Unix milliseconds in local time as "7 Mar 2026 09:05".
std::string dayAndTime(int64_t unixMillis);
// A paired device's row on the devices screen, seen at `now`: its sub line
// ("synced 5m ago (2:41 PM) · 10.0.0.7:27930 · tap to remove", or "never
// synced · …") and whether it was seen less than two minutes ago.
struct PeerLine {
  std::string sub;
  bool fresh = false;
};
// A paired device's sub line and dot: how recently it synced, or what it
// said when it refused this device, or, on a device removed from the vault
// (`removedSelf`), that it syncs with it no more.
PeerLine DescribePeer(const node::Peer& p, std::chrono::system_clock::time_point now, bool removedSelf = false);
// The text without leading and trailing white space.
std::string TrimSpace(std::string_view s);
// The second line of a login's row: user name and address (without
// "https://" or "http://"), joined by " · ".
std::string subtitle(const vault::EntryView& e);
inline std::string subtitle(const vault::Entry& e) { return subtitle(vault::EntryView{.Username = e.Username, .URL = e.URL}); }

// Whether two page rectangles overlap: their intersection covers more than
// half of the smaller one.
bool overlaps(photo::Rect a, photo::Rect b);
// A copy of the part of `g` inside `r`, its origin at (0, 0).
photo::GreyImage cropOut(const photo::GreyImage& g, photo::Rect r);
// The log's description of a reading: positions and sizes, never text.
std::string describeFields(const std::vector<photo::TextBox>& boxes, const photo::Fields& f);
// The host of a website text without port and "www.", or empty.
std::string siteName(std::string_view text);
// "a", "a and b", "a, b and c".
std::string joinAnd(const std::vector<std::string>& names);
// The unsure positions of the voted text.
int countUnsure(const photo::Candidate& c);
// The preview's size in pixels: a fw × fh frame fitted to maxW, its height
// capped at 640 dp and, once the page height is known, 150 dp less than it.
kit::Size previewSize(int maxW, int fw, int fh, int viewH, float density);
// Whether automatic focus moves to a password box centred at (cx, cy) and
// w wide, last focused at `on` with width `onW`, on a page pageW wide.
bool refocusNeeded(photo::Point on, int onW, int cx, int cy, int w, int pageW);

// The footer under every page.
std::string FooterText();

}  // namespace brindlock::shell
