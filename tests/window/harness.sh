# shellcheck shell=bash disable=SC2154  # work is set by the test that sources this
# Sourced by the window tests once they have set program and work: restarts the test under
# its own Xvfb (xvfb-run), makes a fresh WORKDIR with a scratch HOME, and gives the test
# the program's log, its command file, waits with a timeout, clicks and screenshots. The
# program the test starts (its process id in pid) is ended on exit.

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
    sleep 1
    kill -9 "$pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# Waits up to $2 seconds for a line matching $1 in the program's output.
wait_for() {
  local pattern=$1 seconds=$2 i
  for ((i = 0; i < seconds * 10; i++)); do
    if grep -qE "$pattern" "$log"; then
      return 0
    fi
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      fail "the program ended while waiting for: $pattern"
    fi
    sleep 0.1
  done
  fail "timed out waiting for: $pattern"
}

# Clicks at x y with button $3 (the left one by default).
click_at() {
  xdotool mousemove "$1" "$2"
  sleep 0.2
  xdotool click "${3:-1}"
}

# The screen as WORKDIR/$1.png (and in LV_SHOTS when set), shot_delay seconds from now.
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
