# shellcheck shell=bash disable=SC2154  # work is set by the test that sources this
# Sourced by the window tests once they have set program and work: restarts the test under
# its own Xvfb (xvfb-run), makes a fresh WORKDIR with a scratch HOME, and gives the test
# the program's log, its command file, waits for the program's state, clicks and
# screenshots. The program the test starts (its process id in pid) is ended on exit.

if [ -z "${LV_WINDOW_TEST_DISPLAY:-}" ]; then
  export LV_WINDOW_TEST_DISPLAY=1
  exec timeout 540 xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$@"
fi

rm -rf "$work"
mkdir -p "$work/home" "$work/in"
export HOME="$work/home"
# JUCE and the X libraries keep caches for the life of the process: leaks of theirs are
# not ours to report here.
export ASAN_OPTIONS=detect_leaks=0
log="$work/program.log"
commands="$work/commands"
: > "$commands"
pid=""

fail() {
  echo "FAIL: $*"
  echo "--- program output"
  cat "$log" || true
  exit 1
}

cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    wait_until 30 program_ended || kill -9 "$pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# Every wait below polls the program's own state (its log lines, its process) until a
# deadline on the wall clock, never for a fixed time: on a busy machine the same steps
# only take longer. Deadlines are generous; they only bound a test that has already failed.

# Is the program still running?
program_ended() { [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; }

# Does the program's output hold a line matching $1?
log_has() { grep -qE "$1" "$log"; }

# Runs the condition "$2 ..." until it holds (0) or $1 seconds have passed (1).
wait_until() {
  local seconds=$1 end
  shift
  end=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}

# Waits up to $2 seconds for a line matching $1 in the program's output; fails the test
# when the time is up or the program ended first.
wait_for() {
  local pattern=$1 seconds=$2 end=$((SECONDS + $2))
  until log_has "$pattern"; do
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      log_has "$pattern" && return 0
      fail "the program ended while waiting for: $pattern"
    fi
    ((SECONDS < end)) || fail "timed out after $seconds s waiting for: $pattern"
    sleep 0.1
  done
}

# How many lines of the program's output match $1.
log_count() { grep -cE "$1" "$log" || true; }

# Does the program's output hold more than $2 lines matching $1?
log_grew() { [ "$(log_count "$1")" -gt "$2" ]; }

# Does an action until a condition holds: runs the command $2 (a string), then polls the
# command $3 for up to 5 s, and repeats while fewer than $1 seconds have passed. An action
# such as a click can come before the window takes input, so it is done again until the
# program shows its effect. Fails with $4 when the time is up.
act_until() {
  local seconds=$1 action=$2 condition=$3 what=$4 end=$((SECONDS + $1))
  while :; do
    eval "$action"
    wait_until 5 eval "$condition" && return 0
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      eval "$condition" && return 0
      fail "the program ended before: $what"
    fi
    ((SECONDS < end)) || fail "timed out after $seconds s: $what"
  done
}

# Clicks at x y with button $3 (the left one by default).
click_at() {
  xdotool mousemove --sync "$1" "$2"
  xdotool click "${3:-1}"
}

# Opens the window's File menu and picks Exit with the keyboard once the menu shows; again
# until the program has ended (closing waits for a running conversion, at most 20 s).
exit_by_menu() {
  local mx my mw mh menus
  read -r mx my mw mh <<< "$(grep -E '^bounds MenuBar ' "$log" | tail -1 | cut -d' ' -f3-6)"
  [ -n "${mh:-}" ] || fail "no position for the menu bar"
  local end=$((SECONDS + 240))
  until program_ended; do
    ((SECONDS < end)) || fail "the program did not end after File > Exit"
    menus=$(log_count '^menu open$')
    click_at $((mx + 15)) $((my + mh / 2))
    if wait_until 10 log_grew '^menu open$' "$menus"; then
      xdotool key Down Down Return
      wait_until 60 program_ended || true
    fi
  done
}

# The screen as WORKDIR/$1.png (and in LV_SHOTS when set), shot_delay seconds from now (a
# picture for people to look at; no test looks at it).
shot() {
  if [ -n "${shot_delay:-}" ]; then
    sleep "$shot_delay"
  fi
  import -window root "$work/$1.png"
  if [ -n "${LV_SHOTS:-}" ]; then
    mkdir -p "$LV_SHOTS"
    cp "$work/$1.png" "$LV_SHOTS/"
  fi
}
