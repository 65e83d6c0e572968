# Shared by the tool tests: each test script sources this with the tool as its first argument,
# gets a work folder of its own (removed on exit), and ends with `finish`.
#   tool      the conversion tool under test
#   work      this script's own work folder
#   here      the folder of the test scripts
#   repo      the source tree (its tools/ hold the fixture makers and checkers)
#   failures  the count of failed checks
set -u
tool="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
mkdir -p "$work/in"

check() {  # label, expected status, expected text on standard error (a grep pattern), args...
  local label="$1" want="$2" text="$3"
  shift 3
  "$tool" "$@" > "$work/out" 2> "$work/err"
  local got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL $label: exit $got, expected $want"; cat "$work/err"; failures=$((failures + 1))
  elif [ -n "$text" ] && ! grep -q -- "$text" "$work/err"; then
    echo "FAIL $label: standard error lacks '$text'"; cat "$work/err"; failures=$((failures + 1))
  elif [ -s "$work/err" ] && [ "$(tail -c 1 "$work/err" | od -An -c | tr -d ' ')" != '\n' ]; then
    echo "FAIL $label: the message does not end its line"; failures=$((failures + 1))
  fi
}

fail() {  # message: counts a failed check
  echo "FAIL $*"; failures=$((failures + 1))
}

finish() {
  [ "$failures" = 0 ] && echo "all cases passed"
  exit $((failures != 0))
}
