#!/bin/bash
# The real window under a virtual X server: the program opens on the welcome
# screen in the dark look, a closed window ends it with status 0, and so does
# SIGTERM, which also takes a copied password off the clipboard; one device
# keeps a vault, and two devices pair by a pasted link; a second start brings
# the first forward; without a display it says so and ends; a login in other
# scripts survives to the browser's fill; starts and closes in a row; the
# device screens of three paired devices, one removed; four devices, one
# paired through another and one removed, by what their screens say.
#   window_test.sh <brindlock> <window_probe> <case>
set -u
prog=$1 probe=$2 case=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A failed case keeps its reason where the run's screenshots go ($SHOTS,
# or nowhere without it): the message with the step it came at and the
# time since the start, the program's log, the last layout trace and a
# screenshot of the window, in failed-<case>-<time>-<pid>/; it then ends the
# programs it started: left running, they would keep the test's output open
# until its time-out.
fail() {
  echo "FAIL: $* (at step '${at_step:-start}', ${SECONDS}s in)" >&2
  keep_failure "$*"
  local p
  for p in $(jobs -p); do kill -KILL "$p" 2>/dev/null; done
  exit 1
}

# Waits for the command after it to succeed, up to $1 seconds times
# $PATIENCE: the deadlines only end a case that is stuck, and a sanitized
# build among other tests on a busy machine is many times slower than idle.
patience=${PATIENCE:-4}
wait_for() {
  local secs=$(($1 * patience)); shift
  local end=$((SECONDS + secs))
  until "$@"; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}

# The first window of a sanitized build can take long to come up when the
# machine is busy: the cases wait for it this long, and stop at once when
# the program has ended without one.
window_secs=$((45 * patience))
# Waits for the window of our child $1 (any Brindlock window when $2 is
# "any"); fails with the program's log when it ended first or never came.
wait_window() {
  local pid=$1 which=${2:-pid} log=${3:-}
  local end=$((SECONDS + window_secs))
  while :; do
    if [ "$which" = any ]; then has_window && return 0; else has_window_of "$pid" && return 0; fi
    kill -0 "$pid" 2>/dev/null || fail "the program ended without a window${log:+ (log: $(cat "$log"))}"
    if [ $SECONDS -ge $end ]; then
      fail "no window after ${window_secs}s; Brindlock windows: [$(xdotool search --name '^Brindlock$' 2>/dev/null | tr '\n' ' ')]," \
        "windows of $pid: [$(xdotool search --all --pid "$pid" 2>/dev/null | tr '\n' ' ')]," \
        "its state: $(awk '{print $3}' /proc/$pid/stat 2>/dev/null) in $(cat /proc/$pid/wchan 2>/dev/null)${log:+ (log: $(cat "$log"))}"
    fi
    sleep 0.1
  done
}

# Waits up to $2 seconds for our child $1 to end; sets $status to its exit
# status, or "timeout".
wait_exit() {
  local pid=$1 secs=$2
  if ! wait_for "$secs" bash -c "! kill -0 $pid 2>/dev/null || grep -q '^State:.*Z' /proc/$pid/status"; then
    # Where it is stuck, for the failure's report: each thread's name and
    # kernel wait at once, then the user stacks (gdb reads the sanitizer
    # build's symbols slowly on a loaded machine, so it gets minutes).
    echo "the program did not end; its threads:" >&2
    for t in /proc/$pid/task/*; do
      echo "  $(basename "$t") $(cat "$t/comm" 2>/dev/null) in $(cat "$t/wchan" 2>/dev/null)" \
        "$(head -3 "$t/stack" 2>/dev/null | awk '{print $2}' | tr '\n' ' ')" >&2
    done
    if command -v gdb >/dev/null; then
      timeout 240 gdb -p "$pid" -batch -iex "set debuginfod enabled off" -ex "thread apply all bt 12" 2>/dev/null |
        grep -E '^(Thread|#)' >&2
    fi
    kill -KILL "$pid"
    status=timeout
    return
  fi
  wait "$pid"
  status=$?
}

window_of() { xdotool search --onlyvisible --name '^Brindlock$' 2>/dev/null | head -1; }
has_window() { [ -n "$(window_of)" ]; }
# The window of the program with process id $1.
window_of_pid() { xdotool search --all --onlyvisible --pid "$1" --name '^Brindlock$' 2>/dev/null | head -1; }
has_window_of() { [ -n "$(window_of_pid "$1")" ]; }

# The window tests that drive a screen read where the program laid out each
# widget from $trace (written by the probe after every frame) and click and
# photograph $win.
# Trace rows: kind, text, centre x, centre y, width, height, colour.
row() { awk -F'\t' -v k="$1" -v t="$2" '$1==k && $2==t {print; exit}' "$trace" 2>/dev/null; }
shows() { [ -n "$(row "$1" "$2")" ]; }
frame_no() { awk -F'\t' '$1=="frame" {print $2; exit}' "$trace" 2>/dev/null || echo 0; }
screen_no() { awk -F'\t' '$1=="screen" {print $2; exit}' "$trace" 2>/dev/null; }
on_screen() { [ "$(screen_no)" = "$1" ]; }
# Waits until frames after the input just sent have been laid out.
settle() {
  local n0=$1
  wait_for 30 bash -c "[ \"\$(awk -F'\t' '\$1==\"frame\" {print \$2; exit}' '$trace')\" -ge $((n0 + 3)) ] 2>/dev/null" \
    || fail "no frames after input (frame $(frame_no))"
}
# Waits until the program has applied all input sent before it: a pointer
# move to ($1, $2), a spot the input before it did not leave the pointer
# at, goes out after that input, and the program applies input in the order
# it arrived; so once its trace has the pointer there, with nothing queued
# and a frame laid out since, everything sent earlier is in. (The deadline
# only ends a case that is stuck.)
applied() {
  xdotool mousemove --window "$win" "$1" "$2"
  wait_for 300 bash -c "awk -F'\t' -v x=$1 -v y=$2 '\$1==\"input\" {ok = \$2 >= 2 && \$3 == x && \$4 == y} END {exit !ok}' '$trace'" ||
    fail "the input sent was never all applied (input row: $(awk -F'\t' '$1=="input"' "$trace"))"
}
click_at() {
  local n0; n0=$(frame_no)
  xdotool mousemove --window "$win" "$1" "$2" click 1
  settle "$n0"
}
# What is clicked is waited for first: the frame that lays it out can come
# some frames after the input that led to it, on a busy machine many.
click() {
  wait_for 10 shows "$1" "$2" || fail "nothing of kind $1 reads '$2' on screen $(screen_no)"
  local r; r=$(row "$1" "$2")
  click_at $(echo "$r" | cut -f3,4 | tr '\t' ' ')
}
type_into() {
  local r; r=$(awk -F'\t' -v l="$1" '$1=="field-label" && $2==l {f=1; next} f && $1=="editor" {print; exit}' "$trace")
  [ -n "$r" ] || fail "no field '$1' on screen $(screen_no)"
  click_at $(echo "$r" | cut -f3,4 | tr '\t' ' ')
  local n0; n0=$(frame_no)
  xdotool type --delay 40 "$2"
  settle "$n0"
}
# The screenshot's pixel at (x, y) as RRGGBB.
pixel() { convert "$work/shot.png" -format "%[hex:p{$1,$2}]" info: 2>/dev/null | cut -c1-6; }
# A screenshot in which the widget's own colour stands at a point inside
# it, away from its label (dx, dy: fractions of its size from the centre).
photographed() {
  local r x y w h col
  r=$(row "$1" "$2"); [ -n "$r" ] || return 1
  read -r x y w h col < <(echo "$r" | cut -f3-7 | tr '\t' ' ')
  import -window "$win" "$work/shot.png" 2>/dev/null || return 1
  [ "$(pixel 3 3)" = "121417" ] || return 1
  [ "$(pixel "$(awk -v c="$x" -v s="$w" -v f="$3" 'BEGIN{printf "%d", c + s*f}')" \
             "$(awk -v c="$y" -v s="$h" -v f="$4" 'BEGIN{printf "%d", c + s*f}')")" = "$col" ]
}
step() {
  at_step=$*
  echo "step: $* (${SECONDS}s)" >&2
}
keep_failure() {
  [ -n "${SHOTS:-}" ] || return 0
  local dir
  dir=$SHOTS/failed-$case-$(date +%Y%m%d-%H%M%S)-$$
  mkdir -p "$dir" || return 0
  echo "$case: $1 (at step '${at_step:-start}', ${SECONDS}s in)" >"$dir/reason.txt"
  [ -n "${log:-}" ] && [ -f "$log" ] && cp "$log" "$dir/program.log"
  [ -n "${trace:-}" ] && [ -f "$trace" ] && cp "$trace" "$dir/trace.tsv"
  # A window already closed would leave import waiting for a click that
  # never comes.
  [ -n "${win:-}" ] && timeout 20 import -window "$win" "$dir/window.png" 2>/dev/null
  echo "the failure is kept in $dir" >&2
}
# The text of the field labelled $1.
field_text() { awk -F'\t' -v l="$1" '$1=="field-label" && $2==l {f=1; next} f && $1=="editor" {print $2; exit}' "$trace"; }
field_is() { [ "$(field_text "$1")" = "$2" ]; }
# Pastes $2 into the field labelled $1 through the clipboard (Ctrl+V) and
# waits until the field shows it (a password field must be shown).
paste_into() {
  local r; r=$(awk -F'\t' -v l="$1" '$1=="field-label" && $2==l {f=1; next} f && $1=="editor" {print; exit}' "$trace")
  [ -n "$r" ] || fail "no field '$1' on screen $(screen_no)"
  click_at $(echo "$r" | cut -f3,4 | tr '\t' ' ')
  printf '%s' "$2" | xclip -selection clipboard -i 2>/dev/null || fail "xclip could not take the text"
  # xclip serves the text from a child of its own: paste once it does.
  wait_for 10 bash -c '[ "$(xclip -o -selection clipboard 2>/dev/null)" = "$0" ]' "$2" ||
    fail "the clipboard never held the text"
  # The program is held while the keys go out, so that it reads Ctrl's press
  # and release and both letters in one go, as it does by chance on a busy
  # machine: each letter must still count with the Ctrl held at its press.
  local n0; n0=$(frame_no)
  kill -STOP "$pid"
  xdotool key ctrl+a ctrl+v
  kill -CONT "$pid"
  settle "$n0"
  wait_for 10 field_is "$1" "$2" || fail "a paste into '$1' brought '$(field_text "$1")', not '$2'"
}
# The browser's side: native_host.py runs the program as the host.
host() { HOME=$work XDG_CONFIG_HOME=$work/conf /usr/bin/python3 "$here/native_host.py" "$prog" "$@"; }
# No sanitizer report in the log $1.
clean_log() { ! grep -qE 'AddressSanitizer|LeakSanitizer|runtime error:' "$1"; }

# On the welcome screen of $win: creates a vault (in $conf) with the master
# password "correct horse battery" and saves the login GitHub in it.
new_vault_with_login() {
  step welcome
  wait_for 20 shows button "Start a new vault" || fail "no welcome screen"
  wait_for 10 photographed button "Start a new vault" -0.45 0 || fail "welcome: button not drawn ($(pixel 3 3))"
  click button "Start a new vault"

  step create
  wait_for 10 shows button "Create the vault" || fail "no creation screen"
  type_into "Master password" "correct horse battery"
  type_into "Again" "correct horse battery"
  wait_for 10 photographed button "Create the vault" -0.45 0 || fail "create: button not drawn"
  click button "Create the vault"
  wait_for 60 shows empty-title "No logins yet" || fail "no empty list after creating (log: $(cat "$log"))"
  [ -d "$conf/Brindlock/library/.quorl" ] || fail "no library"
  wait_for 10 photographed fab "" -0.33 0 || fail "list: no floating button drawn"

  step "new login"
  click fab ""
  wait_for 10 shows bar-title "New login" || fail "no entry form"
  type_into "Title" "GitHub"
  type_into "Username or email" "octo"
  type_into "Password" "hunter2 hunter2"
  wait_for 10 bash -c "awk -F'\t' '\$1==\"editor\" && \$2==\"GitHub\" {f=1} END{exit !f}' '$trace'" \
    || fail "the title never reached the form"
  wait_for 10 photographed button "Save" -0.45 0 || fail "entry: Save not drawn"
  click button "Save"
  wait_for 30 shows list-row "GitHub" || fail "the login is not listed"
  shows note "Saved." || fail "no confirmation"
  wait_for 10 photographed avatar "G" -0.25 0.25 || fail "list: avatar not drawn"
}

case $case in
welcome)
  XDG_CONFIG_HOME=$work/conf "$prog" 2>"$work/log" &
  pid=$!
  wait_window "$pid" any "$work/log"
  win=$(window_of)
  geometry=$(xdotool getwindowgeometry "$win" | awk '/Geometry/ {print $2}')
  [ "$geometry" = "440x780" ] || fail "window is $geometry, not 440x780"
  # The first frame draws the dark paper, the welcome screen's text and its
  # accent-coloured logo and primary button.
  shot() {
    import -window "$win" "$work/shot.png" 2>/dev/null || return 1
    [ "$(convert "$work/shot.png" -format '%[hex:p{3,3}]' info: 2>/dev/null)" = "121417" ] || return 1
    [ "$(convert "$work/shot.png" -format '%k' info:)" -gt 20 ] || return 1
    convert "$work/shot.png" -format %c histogram:info:- | grep -qi '#1E5BC6'
  }
  wait_for 20 shot || fail "no dark paper with drawn content in the window (last: $(convert "$work/shot.png" -format '%[hex:p{3,3}] %k colours' info: 2>&1))"
  [ -d "$work/conf/Brindlock" ] || fail "no data directory"
  [ "$(stat -c %a "$work/conf/Brindlock")" = 700 ] || fail "data directory mode"
  xdotool windowclose "$win"
  wait_exit "$pid" 10
  [ "$status" = 0 ] || fail "closing the window ended the program with $status; log: $(cat "$work/log")"
  ;;
sigterm)
  secret="pw-$RANDOM$RANDOM-secret"
  HOME=$work XDG_CONFIG_HOME=$work/conf PROBE_SECRET=$secret "$probe" 2>"$work/log" &
  pid=$!
  wait_window "$pid" any "$work/log"
  wait_for 10 bash -c "[ \"\$(xclip -o -selection clipboard 2>/dev/null)\" = '$secret' ]" \
    || fail "the copied password never reached the clipboard"
  kill -TERM "$pid"
  wait_exit "$pid" 10
  [ "$status" = 0 ] || fail "SIGTERM ended the program with $status; log: $(cat "$work/log")"
  if xclip -o -selection clipboard 2>/dev/null | grep -q "$secret"; then fail "the password outlived the program"; fi
  ;;
sigint)
  # Ctrl+C in the terminal that started it ends it the same way.
  XDG_CONFIG_HOME=$work/conf "$prog" 2>"$work/log" &
  pid=$!
  wait_window "$pid" any "$work/log"
  kill -INT "$pid"
  wait_exit "$pid" 10
  [ "$status" = 0 ] || fail "SIGINT ended the program with $status"
  ;;
vault)
  # One device end to end in the real window: create a vault, add a login,
  # lock, unlock. Clicks go to where the program says it laid each widget
  # out ($PROBE_TRACE); after each step a screenshot must show that
  # widget's colour where the trace puts it.
  trace=$work/trace conf=$work/conf log=$work/log
  HOME=$work XDG_CONFIG_HOME=$work/conf PROBE_TRACE=$trace PROBE_PORT=any PROBE_OFFER_PORT=any "$probe" 2>"$work/log" &
  pid=$!
  wait_window "$pid" any "$work/log"
  win=$(window_of)
  xdotool windowfocus --sync "$win" 2>/dev/null || true
  new_vault_with_login

  step lock
  click icon-button "Lock"
  wait_for 10 shows button "Unlock" || fail "no lock screen"
  wait_for 10 photographed button "Unlock" -0.45 0 || fail "lock: Unlock not drawn"

  step unlock
  type_into "Master password" "correct horse battery"
  click button "Unlock"
  wait_for 60 shows list-row "GitHub" || fail "not unlocked"
  wait_for 10 photographed avatar "G" -0.25 0.25 || fail "unlocked list not drawn"

  # Escape answers "no" to every question: on an edited login the first
  # asks, the second closes the question and keeps the change; with the
  # delete question open it keeps the login. Screenshots stay in $SHOTS.
  step "escape keeps"
  shots=${SHOTS:-$work/shots}
  mkdir -p "$shots"
  click list-row "GitHub"
  wait_for 10 shows bar-title "GitHub" || fail "the login did not open"
  type_into "Notes" "kept"
  escape() {
    local n0; n0=$(frame_no)
    xdotool key --window "$win" Escape
    settle "$n0"
  }
  escape
  wait_for 10 shows list-row "Discard your changes?" || fail "the first Escape did not ask"
  import -window "$win" "$shots/escape-asks.png" 2>/dev/null
  escape
  wait_for 10 bash -c "! awk -F'\t' '\$2==\"Discard your changes?\" {f=1} END{exit !f}' '$trace'" ||
    fail "the second Escape left the question open"
  on_screen 7 || fail "the second Escape left the login (screen $(screen_no))"
  field_is "Notes" "kept" || fail "the second Escape lost the change: '$(field_text Notes)'"
  import -window "$win" "$shots/escape-keeps-editing.png" 2>/dev/null
  click icon-button "Delete"
  wait_for 10 shows list-row "Delete this login?" || fail "no delete question"
  escape
  wait_for 10 bash -c "! awk -F'\t' '\$2==\"Delete this login?\" {f=1} END{exit !f}' '$trace'" ||
    fail "Escape left the delete question open"
  on_screen 7 || fail "Escape on the delete question left the login (screen $(screen_no))"
  import -window "$win" "$shots/escape-keeps-login.png" 2>/dev/null
  # The back arrow asks, and Discard leaves with the login as stored.
  click icon-button "Back"
  wait_for 10 shows text-button "Discard" || fail "the back arrow did not ask"
  click text-button "Discard"
  wait_for 10 shows list-row "GitHub" || fail "Discard did not go back to the list"

  # The node's stop may wait for a sync pass under way and allows the
  # engine 10 s of its own.
  xdotool windowclose "$win"
  wait_exit "$pid" 40
  [ "$status" = 0 ] || fail "closing the window ended the program with $status; log: $(cat "$work/log")"
  # The close leaves the table's sealed copy beside the library for the
  # next start, written whole before the program ended, and no login in
  # the clear in it.
  copy=$conf/Brindlock/library/.brindlock.table
  [ -s "$copy" ] || fail "the close left no table copy"
  [ "$(stat -c %a "$copy")" = 600 ] || fail "the table copy's mode is $(stat -c %a "$copy")"
  head -c 18 "$copy" | grep -q "^brindlock table 3" || fail "the table copy is not whole"
  if grep -qa "GitHub" "$copy"; then fail "the table copy holds a title in the clear"; fi
  ;;
pair)
  # Two devices pair in real windows by a pasted link. Device A creates a
  # vault with one login, opens Devices → Add a device and copies the link;
  # device B, started fresh, pastes it from the shared clipboard on its pair
  # screen, pairs, reaches the lock screen and unlocks with A's master
  # password, which lists A's login. Each has its own configuration folder;
  # both take ports the system chooses and name 127.0.0.1 in their links.
  export PROBE_PORT=any PROBE_OFFER_PORT=any PROBE_ADDRS=127.0.0.1
  declare -A pids wins
  for d in a b; do
    mkdir -p "$work/$d"
    HOME=$work/$d XDG_CONFIG_HOME=$work/$d/conf PROBE_TRACE=$work/$d/trace "$probe" 2>"$work/$d/log" &
    pids[$d]=$!
  done
  for d in a b; do
    wait_window "${pids[$d]}" pid "$work/$d/log"
    wins[$d]=$(window_of_pid "${pids[$d]}")
  done
  # Side by side, so that a click meant for one never lands on the other.
  xdotool windowmove "${wins[a]}" 0 0 windowmove "${wins[b]}" 640 0
  at() { xdotool getwindowgeometry "$1" | awk '/Position/ {print $2}'; }
  placed() { [ "$(at "${wins[b]}")" = 640,0 ]; }
  wait_for 10 placed || fail "device b's window stays at $(at "${wins[b]}")"
  # Makes device $1 the one the helpers drive and the keyboard types into.
  use() {
    trace=$work/$1/trace conf=$work/$1/conf log=$work/$1/log win=${wins[$1]}
    xdotool windowfocus --sync "$win" 2>/dev/null || true
    step "device $1"
  }

  use b
  wait_for 20 shows button "Pair with my other device" || fail "b: no welcome screen"
  wait_for 10 photographed button "Pair with my other device" -0.45 0 || fail "b: pair button not drawn"
  click button "Pair with my other device"
  wait_for 10 shows bar-title "Pair a device" || fail "b: no pair screen"
  # The pointer left over where Pair now stands would light it up.
  xdotool mousemove --window "$win" 2 400
  wait_for 10 photographed button "Pair" -0.45 0 || fail "b: Pair not drawn"
  # The offer's code on its white card.
  wait_for 10 photographed rounded "" -0.47 0 || fail "b: no offer code drawn"
  shows qr "" || fail "b: no offer code"

  use a
  new_vault_with_login
  click icon-button "Devices"
  wait_for 10 shows list-row "Add a device" || fail "a: no devices screen"
  click list-row "Add a device"
  wait_for 10 shows bar-title "Add a device" || fail "a: no invite screen (log: $(cat "$log"))"
  # The link wraps over several lines (the trace joins them with spaces).
  shown=$(awk -F'\t' '$1=="link" && $2 ~ /^quorl:\/\// {print $2; exit}' "$trace" | tr -d ' ')
  [ -n "$shown" ] || fail "a: the invite screen shows no link"
  wait_for 10 photographed rounded "" -0.47 0 || fail "a: no invite code drawn"
  shows qr "" || fail "a: no invite code"
  click icon-button "Copy link"
  wait_for 10 shows note "Link copied." || fail "a: no confirmation of the copy"
  link=$(xclip -o -selection clipboard 2>/dev/null)
  [ "$link" = "$shown" ] || fail "the clipboard holds '$link', not the link shown"
  case $link in *127.0.0.1*) ;; *) fail "the link does not name 127.0.0.1: $link" ;; esac

  use b
  click icon-button "Paste"
  holds_link() { awk -F'\t' -v l="$link" '$1=="editor" && $2==l {f=1} END{exit !f}' "$trace"; }
  wait_for 10 holds_link || fail "b: the pasted link never reached the field"
  click button "Pair"
  wait_for 90 shows button "Unlock" || fail "b: no lock screen after pairing (screen $(screen_no); log: $(cat "$log"))"
  [ -d "$conf/Brindlock/library/.quorl" ] || fail "b: no library"
  wait_for 10 photographed button "Unlock" -0.45 0 || fail "b: Unlock not drawn"
  type_into "Master password" "correct horse battery"
  click button "Unlock"
  wait_for 60 shows list-row "GitHub" || fail "b: A's login is not listed (log: $(cat "$log"))"
  wait_for 10 photographed avatar "G" -0.25 0.25 || fail "b: the list is not drawn"

  for d in b a; do
    xdotool windowclose "${wins[$d]}"
    wait_exit "${pids[$d]}" 40
    [ "$status" = 0 ] || fail "closing device $d's window ended it with $status; log: $(cat "$work/$d/log")"
  done
  ;;
devices)
  # The device screens in real windows. alpha makes the vault; gamma, then
  # beta pair with it from links alpha copies (gamma's program then ends).
  # alpha's Devices lists beta above gamma, by name; alpha removes beta, which stays under "Removed" with who removed
  # it and when; beta, still open, learns it at its next pass and its lock
  # screen says so. Screenshots stay in $SHOTS.
  shots=${SHOTS:-$work/shots}
  mkdir -p "$shots"
  export PROBE_PORT=any PROBE_OFFER_PORT=any PROBE_ADDRS=127.0.0.1
  declare -A pids wins
  start() {
    mkdir -p "$work/$1"
    HOME=$work/$1 XDG_CONFIG_HOME=$work/$1/conf PROBE_TRACE=$work/$1/trace "$probe" 2>"$work/$1/log" &
    pids[$1]=$!
    wait_window "${pids[$1]}" pid "$work/$1/log"
    wins[$1]=$(window_of_pid "${pids[$1]}")
    xdotool windowmove "${wins[$1]}" "$2" 0
    wait_for 10 bash -c "xdotool getwindowgeometry '${wins[$1]}' | grep -q 'Position: $2,0'" || fail "$1's window never moved"
  }
  use() {
    trace=$work/$1/trace conf=$work/$1/conf log=$work/$1/log win=${wins[$1]} pid=${pids[$1]}
    xdotool windowraise "$win" windowfocus --sync "$win" 2>/dev/null || true
    step "device $1"
  }
  # Names this device $1 on its welcome screen.
  name_device() {
    wait_for 20 shows button "Pair with my other device" || fail "no welcome screen"
    local r; r=$(awk -F'\t' '$1=="field-label" && $2=="What to call this device" {f=1; next} f && $1=="editor" {print; exit}' "$trace")
    [ -n "$r" ] || fail "no device name field"
    click_at $(echo "$r" | cut -f3,4 | tr '\t' ' ')
    local n0; n0=$(frame_no)
    xdotool key ctrl+a BackSpace
    xdotool type --delay 40 "$1"
    settle "$n0"
    wait_for 10 field_is "What to call this device" "$1" || fail "the name reads '$(field_text "What to call this device")'"
  }
  # On alpha: copies a fresh link, answering it.
  copy_link() {
    use alpha
    if shows bar-title "Add a device"; then click icon-button "Back"; fi
    wait_for 10 shows list-row "Add a device" || fail "alpha: no devices screen"
    click list-row "Add a device"
    wait_for 10 shows bar-title "Add a device" || fail "alpha: no invite screen (log: $(cat "$log"))"
    click icon-button "Copy link"
    wait_for 10 shows note "Link copied." || fail "alpha: no confirmation of the copy"
    link=$(xclip -o -selection clipboard 2>/dev/null)
    case $link in quorl://*rk=*) ;; *) fail "alpha's link carries no removal key: $link" ;; esac
  }
  # Device $1 pairs from the link on the clipboard and unlocks.
  pair_and_unlock() {
    use "$1"
    name_device "$1"
    click button "Pair with my other device"
    wait_for 10 shows bar-title "Pair a device" || fail "$1: no pair screen"
    click icon-button "Paste"
    wait_for 10 bash -c "awk -F'\t' -v l='$link' '\$1==\"editor\" && \$2==l {f=1} END{exit !f}' '$trace'" ||
      fail "$1: the pasted link never reached the field"
    click button "Pair"
    wait_for 90 shows button "Unlock" || fail "$1: no lock screen after pairing (log: $(cat "$log"))"
    type_into "Master password" "correct horse battery"
    click button "Unlock"
    wait_for 60 shows list-row "GitHub" || fail "$1: alpha's login is not listed (log: $(cat "$log"))"
  }
  row_y() { row list-row "$1" | cut -f4; }
  sub_of() { awk -F'\t' -v p="$1" 'index($2, p)==1 {print $2; exit}' "$trace"; }

  start alpha 0
  use alpha
  name_device alpha
  new_vault_with_login
  click icon-button "Devices"
  copy_link
  start gamma 640
  pair_and_unlock gamma
  xdotool windowclose "${wins[gamma]}"
  wait_exit "${pids[gamma]}" 40
  [ "$status" = 0 ] || fail "closing gamma's window ended it with $status; log: $(cat "$work/gamma/log")"
  # Alpha tells that gamma is gone before its screen is clicked again: the
  # line it adds moves every row below it, and a click read from the frame
  # before would land beside the row it meant.
  use alpha
  if shows bar-title "Add a device"; then click icon-button "Back"; fi
  wait_for 60 bash -c "awk -F'\t' '\$1==\"note\" && index(\$2, \"could not reach gamma\") {f=1} END{exit !f}' '$trace'" ||
    fail "alpha never told that gamma is gone (log: $(cat "$log"))"

  copy_link
  start beta 640
  pair_and_unlock beta

  use alpha
  if shows bar-title "Add a device"; then click icon-button "Back"; fi
  wait_for 10 shows list-row "beta" || fail "alpha: beta is not listed (log: $(cat "$log"))"
  wait_for 10 shows list-row "gamma" || fail "alpha: gamma is not listed"
  [ "$(row_y beta)" -lt "$(row_y gamma)" ] || fail "alpha: beta is not above gamma"
  import -window "$win" "$shots/devices-paired.png" 2>/dev/null
  step "alpha removes beta"
  click list-row "beta"
  wait_for 10 shows list-row "Remove beta?" || fail "alpha: no removal question"
  import -window "$win" "$shots/devices-remove-question.png" 2>/dev/null
  click text-button "Remove"
  wait_for 30 shows section-heading "REMOVED" || fail "alpha: no Removed section"
  wait_for 10 bash -c "awk -F'\t' 'index(\$2, \"removed on alpha, \")==1 {f=1} END{exit !f}' '$trace'" ||
    fail "alpha: the removed row does not say who removed it and when"
  r_beta=$(row_y beta) r_head=$(row section-heading REMOVED | cut -f4)
  [ "$r_beta" -gt "$r_head" ] || fail "alpha: beta is not under Removed"
  shows list-row "gamma" || fail "alpha: gamma went with beta"
  n0=$(frame_no)
  xdotool mousemove --window "$win" 2 700
  settle "$n0"
  import -window "$win" "$shots/devices-removed.png" 2>/dev/null

  step "beta learns it"
  use beta
  wait_for 60 bash -c "awk -F'\t' '\$1==\"note\" && index(\$2, \"This device was removed from the vault on alpha, \")==1 {f=1} END{exit !f}' '$trace'" ||
    fail "beta: no removal note (log: $(cat "$log"))"
  click icon-button "Lock"
  wait_for 10 shows button "Unlock" || fail "beta: no lock screen"
  wait_for 10 bash -c "awk -F'\t' '\$1==\"note\" && index(\$2, \"This device was removed from the vault on alpha, \")==1 {f=1} END{exit !f}' '$trace'" ||
    fail "beta: the lock screen does not say it was removed"
  awk -F'\t' '$2=="beta · removed from this vault: it no longer syncs" {f=1} END{exit !f}' "$trace" ||
    fail "beta: the sync line reads '$(awk -F'\t' 'index($2, "beta · ")==1 {print $2; exit}' "$trace")'"
  n0=$(frame_no)
  xdotool mousemove --window "$win" 2 700
  settle "$n0"
  import -window "$win" "$shots/lock-removed.png" 2>/dev/null

  for d in beta alpha; do
    xdotool windowclose "${wins[$d]}"
    wait_exit "${pids[$d]}" 40
    [ "$status" = 0 ] || fail "closing $d's window ended it with $status; log: $(cat "$work/$d/log")"
    clean_log "$work/$d/log" || fail "a sanitizer report: $(cat "$work/$d/log")"
  done
  ;;
circle)
  # Four devices in real windows. alpha makes the vault; beta pairs with
  # alpha, epsilon with beta and writes nothing, gamma with alpha. alpha
  # lists epsilon by name at once (beta recorded its admission); alpha
  # removes gamma, whose devices screen then says which devices refuse it
  # and why, each by name, and that none syncs with it; epsilon names
  # every other device. A link copied on alpha's invite screen says so
  # until the vault locks, and not on the lock screen. Screenshots stay in
  # $SHOTS.
  shots=${SHOTS:-$work/shots}
  mkdir -p "$shots"
  export PROBE_PORT=any PROBE_OFFER_PORT=any PROBE_ADDRS=127.0.0.1
  declare -A pids wins
  c_start() {
    mkdir -p "$work/$1"
    HOME=$work/$1 XDG_CONFIG_HOME=$work/$1/conf PROBE_TRACE=$work/$1/trace "$probe" 2>"$work/$1/log" &
    pids[$1]=$!
    wait_window "${pids[$1]}" pid "$work/$1/log"
    wins[$1]=$(window_of_pid "${pids[$1]}")
    xdotool windowmove "${wins[$1]}" "$2" 0
    wait_for 10 bash -c "xdotool getwindowgeometry '${wins[$1]}' | grep -q 'Position: $2,0'" || fail "$1's window never moved"
  }
  c_use() {
    trace=$work/$1/trace conf=$work/$1/conf log=$work/$1/log win=${wins[$1]} pid=${pids[$1]}
    xdotool windowraise "$win" windowfocus --sync "$win" 2>/dev/null || true
    step "device $1"
  }
  c_name() {
    wait_for 20 shows button "Pair with my other device" || fail "no welcome screen"
    local r; r=$(awk -F'\t' '$1=="field-label" && $2=="What to call this device" {f=1; next} f && $1=="editor" {print; exit}' "$trace")
    [ -n "$r" ] || fail "no device name field"
    click_at $(echo "$r" | cut -f3,4 | tr '\t' ' ')
    local n0; n0=$(frame_no)
    xdotool key ctrl+a BackSpace
    xdotool type --delay 40 "$1"
    settle "$n0"
    wait_for 10 field_is "What to call this device" "$1" || fail "the name reads '$(field_text "What to call this device")'"
  }
  # From the list or the devices screen of $1: the devices screen.
  c_devices() {
    if shows bar-title "Add a device"; then click icon-button "Back"; fi
    if shows icon-button "Devices"; then click icon-button "Devices"; fi
    wait_for 10 shows list-row "Add a device" || fail "$1: no devices screen"
  }
  # On $1: copies a fresh link into $link.
  c_link() {
    c_use "$1"
    c_devices "$1"
    click list-row "Add a device"
    wait_for 10 shows bar-title "Add a device" || fail "$1: no invite screen (log: $(cat "$log"))"
    click icon-button "Copy link"
    wait_for 10 shows note "Link copied." || fail "$1: no confirmation of the copy"
    link=$(xclip -o -selection clipboard 2>/dev/null)
    case $link in quorl://*) ;; *) fail "$1 copied no link: $link" ;; esac
  }
  # Device $1 pairs from $link and unlocks.
  c_pair() {
    c_use "$1"
    c_name "$1"
    click button "Pair with my other device"
    wait_for 10 shows bar-title "Pair a device" || fail "$1: no pair screen"
    click icon-button "Paste"
    wait_for 10 bash -c "awk -F'\t' -v l='$link' '\$1==\"editor\" && \$2==l {f=1} END{exit !f}' '$trace'" ||
      fail "$1: the pasted link never reached the field"
    click button "Pair"
    wait_for 90 shows button "Unlock" || fail "$1: no lock screen after pairing (log: $(cat "$log"))"
    type_into "Master password" "correct horse battery"
    click button "Unlock"
    wait_for 60 shows list-row "GitHub" || fail "$1: alpha's login is not listed (log: $(cat "$log"))"
  }
  # A text of the trace that begins with $1 (kind $2 when given).
  c_text() { awk -F'\t' -v p="$1" -v k="${2:-}" '(k=="" || $1==k) && index($2, p)==1 {print $2; exit}' "$trace"; }
  c_has() { [ -n "$(c_text "$@")" ]; }
  c_shot() {
    local n0; n0=$(frame_no)
    xdotool mousemove --window "$win" 2 700
    settle "$n0"
    import -window "$win" "$shots/$1.png" 2>/dev/null || fail "no screenshot $1"
  }
  # Every paired row's sub line of this screen begins with one of the texts.
  c_rows_say() {
    awk -F'\t' -v a="$1" -v b="$2" '$1=="row-subtitle" && index($2, " · ") {n++; if (index($2, a)!=1 && index($2, b)!=1) bad=$2}
      END {if (bad != "") print bad; else if (n == 0) print "no paired rows"}' "$trace"
  }

  c_start alpha 0
  c_use alpha
  c_name alpha
  new_vault_with_login
  c_link alpha
  c_start beta 420
  c_pair beta
  c_link beta
  c_start epsilon 840
  c_pair epsilon
  c_link alpha
  c_start gamma 840
  c_pair gamma

  step "alpha lists epsilon, which wrote nothing"
  c_use alpha
  c_devices alpha
  wait_for 60 shows list-row "epsilon" || fail "alpha: epsilon, paired through beta, is not listed (log: $(cat "$log"))"
  shows list-row "beta" && shows list-row "gamma" || fail "alpha: beta or gamma is missing"
  c_shot circle-alpha-devices

  step "alpha removes gamma"
  click list-row "gamma"
  wait_for 10 shows list-row "Remove gamma?" || fail "alpha: no removal question"
  click text-button "Remove"
  wait_for 30 shows section-heading "REMOVED" || fail "alpha: no Removed section"

  step "gamma: nobody syncs with it"
  c_use gamma
  c_devices gamma
  wait_for 60 c_has "This device was removed from the vault on alpha, " note ||
    fail "gamma: no removal note naming alpha: '$(c_text "This device was removed" note)' (log: $(cat "$log"))"
  wait_for 60 bash -c "awk -F'\t' '\$1==\"note\" && index(\$2, \"Last sync: \")==1 && index(\$2, \" refused this device: removed from this vault\") {f=1} END{exit !f}' '$trace'" ||
    fail "gamma: the last sync does not say who refused it: '$(c_text "Last sync:")'"
  case $(c_text "Last sync:") in "Last sync:  "* | *"device "[0-9a-f]*) fail "gamma: a refusal without a name: '$(c_text "Last sync:")'" ;; esac
  c_rows_removed() { [ -z "$(c_rows_say "refused this device: removed from this vault" "no longer syncs with this device")" ]; }
  wait_for 60 c_rows_removed ||
    fail "gamma: a paired row reads '$(c_rows_say "refused this device: removed from this vault" "no longer syncs with this device")'"
  c_shot circle-gamma-removed

  step "epsilon names every device"
  c_use epsilon
  c_devices epsilon
  wait_for 60 shows list-row "alpha" || fail "epsilon: alpha is not named (rows: $(awk -F'\t' '$1=="row-title" {printf "%s; ", $2}' "$trace"))"
  shows list-row "beta" || fail "epsilon: beta is not listed"
  if c_has "device " row-title; then fail "epsilon: a device without its name: $(c_text "device " row-title)"; fi
  c_shot circle-epsilon-devices

  step "a copied link's word ends with the lock"
  c_link alpha
  c_shot circle-alpha-link-copied
  click icon-button "Back"
  click icon-button "Back"
  click icon-button "Lock"
  wait_for 10 shows button "Unlock" || fail "alpha: no lock screen"
  if shows note "Link copied."; then fail "alpha: the lock screen says \"Link copied.\""; fi
  c_shot circle-alpha-locked

  for d in gamma epsilon beta alpha; do
    xdotool windowclose "${wins[$d]}"
    wait_exit "${pids[$d]}" 40
    [ "$status" = 0 ] || fail "closing $d's window ended it with $status; log: $(cat "$work/$d/log")"
    clean_log "$work/$d/log" || fail "a sanitizer report: $(cat "$work/$d/log")"
  done
  ;;
twice)
  # A second start while the first runs: it brings the first forward and
  # leaves with status 0, holding nothing; one window stays, bridge.json is
  # still the first's, and the browser's host still reaches the first.
  conf=$work/conf
  HOME=$work XDG_CONFIG_HOME=$conf "$prog" 2>"$work/log1" &
  pid=$!
  wait_window "$pid" any "$work/log1"
  wait_for 30 test -s "$conf/Brindlock/bridge.json" || fail "the first never published bridge.json"
  before=$(cat "$conf/Brindlock/bridge.json")
  HOME=$work XDG_CONFIG_HOME=$conf "$prog" 2>"$work/log2" &
  second=$!
  wait_exit "$second" 60
  [ "$status" = 0 ] || fail "the second start ended with $status; log: $(cat "$work/log2")"
  grep -q "already running" "$work/log2" || fail "the second start did not say why it left: $(cat "$work/log2")"
  if grep -q "did not come forward" "$work/log2"; then fail "the first did not answer: $(cat "$work/log2")"; fi
  kill -0 "$pid" 2>/dev/null || fail "the first ended: $(cat "$work/log1")"
  windows=$(xdotool search --onlyvisible --name '^Brindlock$' 2>/dev/null | wc -l)
  [ "$windows" = 1 ] || fail "$windows windows"
  [ "$(cat "$conf/Brindlock/bridge.json")" = "$before" ] || fail "bridge.json is no longer the first's"
  answer=$(host '{"type":"status"}')
  case $answer in
  *'"locked"'*) case $answer in *"not running"* | *"did not answer"*) fail "the host cannot reach the first: $answer" ;; esac ;;
  *) fail "no answer from the host: '$answer'" ;;
  esac
  xdotool windowclose "$(window_of)"
  wait_exit "$pid" 40
  [ "$status" = 0 ] || fail "closing the window ended the program with $status; log: $(cat "$work/log1")"
  [ ! -e "$conf/Brindlock/bridge.json" ] || fail "bridge.json outlived the instance that wrote it"
  clean_log "$work/log1" && clean_log "$work/log2" || fail "a sanitizer report"
  ;;
nodisplay)
  # Without a display the program says so and ends at once, holding
  # nothing: no library opened, no bridge published.
  conf=$work/conf
  t0=$SECONDS
  # It must end by itself: only a start that waits for something is cut off.
  env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER HOME=$work XDG_CONFIG_HOME=$conf \
    timeout $((60 * patience)) "$prog" 2>"$work/log"
  status=$?
  [ "$status" != 124 ] || fail "without a display it did not end in $((SECONDS - t0)) s"
  [ "$status" != 0 ] || fail "without a display it ended with status 0; log: $(cat "$work/log")"
  grep -q 'DISPLAY' "$work/log" || fail "the message does not name the missing display: $(cat "$work/log")"
  [ ! -e "$conf/Brindlock/bridge.json" ] || fail "it published bridge.json"
  [ ! -e "$conf/Brindlock/library" ] || fail "it opened a library"
  clean_log "$work/log" || fail "a sanitizer report: $(cat "$work/log")"
  ;;
unicode)
  # A person's login in the real window: a Chinese title and a password
  # with an emoji and a mathematical letter (both pasted), notes of two
  # lines; saved, locked, unlocked; the browser's host then fills the
  # password byte for byte. Screenshots stay in $SHOTS.
  trace=$work/trace conf=$work/conf log=$work/log
  shots=${SHOTS:-$work/shots}
  mkdir -p "$shots"
  HOME=$work XDG_CONFIG_HOME=$work/conf PROBE_TRACE=$trace PROBE_PORT=any PROBE_OFFER_PORT=any "$probe" 2>"$log" &
  pid=$!
  wait_window "$pid" any "$log"
  win=$(window_of)
  xdotool windowfocus --sync "$win" 2>/dev/null || true
  new_vault_with_login
  title='中文标题' pass='pa🔑ss-𝕏-𝄞-word'
  step "a login in other scripts"
  click fab ""
  wait_for 10 shows bar-title "New login" || fail "no entry form"
  paste_into "Title" "$title"
  type_into "Username or email" "octo"
  # Shown for a moment, to see that the paste arrives whole.
  click eye "Show password"
  paste_into "Password" "$pass"
  # Every character drawn, none as "?": the emoji and the clef come from a
  # fallback face a frame or two after they first show.
  n0=$(frame_no)
  xdotool mousemove --window "$win" 2 300
  settle "$n0"
  import -window "$win" "$shots/password-shown.png" 2>/dev/null
  click eye "Hide password"
  type_into "Website" "https://example.com/login"
  type_into "Notes" "first line"
  n0=$(frame_no)
  xdotool key Return
  xdotool type --delay 40 "second line"
  settle "$n0"
  wait_for 10 bash -c "awk -F'\t' '\$1==\"editor\" && \$2==\"first line second line\" {f=1} END{exit !f}' '$trace'" \
    || fail "the notes do not hold the two lines"
  import -window "$win" "$shots/entry-form.png" 2>/dev/null
  # The grown notes may push Save to the page's bottom edge: scroll it up.
  n0=$(frame_no)
  xdotool mousemove --window "$win" 220 300 click 5 click 5 click 5
  settle "$n0"
  click button "Save"
  wait_for 30 shows list-row "$title" || fail "the login with the Chinese title is not listed (screen $(screen_no); log: $(cat "$log"))"
  wait_for 10 photographed avatar "中" -0.25 0.25 || fail "its avatar is not drawn"
  # The fallback face comes with the frames after the first that showed
  # the title.
  n0=$(frame_no)
  xdotool mousemove --window "$win" 2 300
  settle "$n0"
  import -window "$win" "$shots/list-chinese-title.png" 2>/dev/null || fail "no screenshot"

  step lock
  click icon-button "Lock"
  wait_for 10 shows button "Unlock" || fail "no lock screen"
  type_into "Master password" "correct horse battery"
  click button "Unlock"
  wait_for 60 shows list-row "$title" || fail "not unlocked"
  import -window "$win" "$shots/unlocked-list.png" 2>/dev/null

  step "browser fill"
  logins=$(host '{"type":"logins","url":"https://example.com/login"}')
  id=$(printf '%s' "$logins" | /usr/bin/python3 -c 'import json,sys; a=json.loads(sys.stdin.readline()); print(a["logins"][0]["id"] if a.get("logins") else "")')
  [ -n "$id" ] || fail "the host lists no login for the page: $logins"
  filled=$(host "{\"type\":\"fill\",\"url\":\"https://example.com/login\",\"id\":\"$id\"}")
  printf '%s' "$filled" | /usr/bin/python3 -c '
import json, sys
a = json.loads(sys.stdin.readline())
want = "pa\U0001F511ss-\U0001D54F-\U0001D11E-word"
sys.exit(0 if a.get("password") == want and a.get("username") == "octo" else 1)' \
    || fail "the filled password is not the one pasted: $filled"

  xdotool windowclose "$win"
  wait_exit "$pid" 40
  [ "$status" = 0 ] || fail "closing the window ended the program with $status; log: $(cat "$log")"
  clean_log "$log" || fail "a sanitizer report: $(cat "$log")"
  ;;
typing)
  # Keys at full speed in the real window, $ROUNDS times in a row (20 by
  # default): over a list of 9 logins and more, a click at the "+" button's
  # centre (a login's row lies under it), then the title, Tab, the user
  # name, Tab, the password, Tab, the site, all sent at once with no delay
  # between keys; saved; the browser's host then fills exactly what was
  # typed. At the end every earlier login is still what it was.
  trace=$work/trace conf=$work/conf log=$work/log
  shots=${SHOTS:-$work/shots}
  mkdir -p "$shots"
  HOME=$work XDG_CONFIG_HOME=$work/conf PROBE_TRACE=$trace PROBE_PORT=any PROBE_OFFER_PORT=any PROBE_SEED=8 \
    "$probe" 2>"$log" &
  pid=$!
  wait_window "$pid" any "$log"
  win=$(window_of)
  xdotool windowfocus --sync "$win" 2>/dev/null || true
  new_vault_with_login
  wait_for 30 shows list-row "Seed 7" || fail "the seeded logins are not listed"
  fill_of() {  # user name and password the host fills for site $1, tab-separated
    local logins id
    logins=$(host "{\"type\":\"logins\",\"url\":\"$1\"}")
    id=$(printf '%s' "$logins" | /usr/bin/python3 -c 'import json,sys; a=json.loads(sys.stdin.readline()); l=a.get("logins") or []; print(l[0]["id"] if len(l)==1 else "")')
    [ -n "$id" ] || { echo "no single login for $1: $logins"; return; }
    host "{\"type\":\"fill\",\"url\":\"$1\",\"id\":\"$id\"}" |
      /usr/bin/python3 -c 'import json,sys; a=json.loads(sys.stdin.readline()); print(a.get("username","?") + "\t" + a.get("password","?"))'
  }
  rounds=${ROUNDS:-20}
  for i in $(seq 1 "$rounds"); do
    step "round $i"
    n=$((8 + i))
    wait_for 10 shows section-heading "$n LOGINS" || fail "round $i: the list does not count $n logins"
    fab=$(row fab "")
    [ -n "$fab" ] || fail "round $i: no floating button"
    read -r fx fy < <(echo "$fab" | cut -f3,4 | tr '\t' ' ')
    awk -F'\t' -v x="$fx" -v y="$fy" '$1=="list-row" && x>=$3-$5/2 && x<$3+$5/2 && y>=$4-$6/2 && y<$4+$6/2 {f=1} END{exit !f}' "$trace" ||
      fail "round $i: no login's row lies under the button"
    title="Round $i" user="octo$i@example.com" pass="Hunter2 pw-$i!" site="https://round$i.example/"
    # (xdotool takes everything after "type" as text: one command each.)
    xdotool mousemove --window "$win" "$fx" "$fy" click 1
    xdotool type --delay 0 "$title"
    xdotool key Tab type --delay 0 "$user"
    xdotool key Tab type --delay 0 "$pass"
    xdotool key Tab type --delay 0 "$site"
    applied 5 $((300 + i))
    field_is "Website" "$site" ||
      fail "round $i: title '$(field_text Title)', user '$(field_text "Username or email")', site '$(field_text Website)' (screen $(screen_no))"
    field_is "Title" "$title" || fail "round $i: the title is '$(field_text Title)'"
    field_is "Username or email" "$user" || fail "round $i: the user name is '$(field_text "Username or email")'"
    [ "$i" = 1 ] && import -window "$win" "$shots/typing-form.png" 2>/dev/null
    click button "Save"
    # (The new row may stand below the fold of a long list: the count says it.)
    wait_for 30 shows section-heading "$((n + 1)) LOGINS" ||
      fail "round $i: the list does not count the new login (screen $(screen_no); log: $(cat "$log"))"
    got=$(fill_of "${site}login")
    [ "$got" = "$user	$pass" ] || fail "round $i: the host fills '$got', not '$user	$pass'"
  done
  import -window "$win" "$shots/typing-list.png" 2>/dev/null
  step "every other login as it was"
  for k in $(seq 0 7); do
    got=$(fill_of "https://seed-$k.example/")
    [ "$got" = "seed-$k	pw-$k Seed!" ] || fail "seed $k now fills '$got'"
  done
  xdotool windowclose "$win"
  wait_exit "$pid" 40
  [ "$status" = 0 ] || fail "closing the window ended the program with $status; log: $(cat "$log")"
  clean_log "$log" || fail "a sanitizer report: $(cat "$log")"
  ;;
closes)
  # Starts and closes in a row ($CLOSES of them, 5 by default), each way
  # out in turn: the window destroyed, SIGTERM, SIGINT, SIGHUP. Every one
  # ends with status 0 and leaves no sanitizer report.
  conf=$work/conf
  ways=(destroy TERM INT HUP)
  for ((i = 0; i < ${CLOSES:-5}; i++)); do
    way=${ways[$((i % 4))]}
    HOME=$work XDG_CONFIG_HOME=$conf "$prog" 2>"$work/log$i" &
    pid=$!
    wait_window "$pid" any "$work/log$i"
    if [ "$way" = destroy ]; then xdotool windowclose "$(window_of)"; else kill -"$way" "$pid"; fi
    wait_exit "$pid" 40
    [ "$status" = 0 ] || fail "start $i, closed by $way, ended with $status; log: $(cat "$work/log$i")"
    clean_log "$work/log$i" || fail "start $i, closed by $way: a sanitizer report: $(cat "$work/log$i")"
    wait_for 10 bash -c '[ -z "$(xdotool search --name "^Brindlock$" 2>/dev/null)" ]' || fail "start $i left a window"
  done
  ;;
*)
  fail "unknown case $case"
  ;;
esac
echo PASS
