# Shared by the tool tests: each test script sources this with the tool as its first argument,
# gets a work folder of its own (removed on exit), and ends with `finish`.
#   tool      the conversion tool under test
#   work      this script's own work folder
#   here      the folder of the test scripts
#   repo      the source tree
#   tools     its tools/: the fixture makers and checkers
#   failures  the count of failed checks
set -u
tool="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
tools="$repo/tools"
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

check_table() {  # [--literal] inputs' folder, output folder, loader counts, rows...
  # Each row "input|types|line": the input fails to each type at each loader count with that
  # failed line (a grep pattern, or with --literal the text itself).
  local literal=0
  [ "$1" = --literal ] && { literal=1; shift; }
  local from="$1" to="$2" counts="$3" loaders row input types line type
  shift 3
  for loaders in $counts; do
    for row in "$@"; do
      IFS='|' read -r input types line <<< "$row"
      [ "$literal" = 1 ] && line=$(printf '%s' "$line" | sed 's/[].[*^$\\]/\\&/g')
      for type in $types; do
        check "$input to type $type at $loaders loaders" 1 "^failed: $line$" \
          "$from/$input" "$to" --type "$type" --loaders "$loaders"
      done
    done
  done
}

fail() {  # message: counts a failed check
  echo "FAIL $*"; failures=$((failures + 1))
}

resample() {  # tile, cjpeg arguments...
  local tile="$1"; shift
  djpeg -pnm "$tile" | cjpeg "$@" > "$tile.new" && mv "$tile.new" "$tile" || exit 1
}

psnr() {  # label, source folder, output, bound in dB
  /usr/bin/python3 "$tools/folder_tile_psnr.py" "$2" "$3" "$4" > "$work/psnr" ||
    { echo "FAIL $1: a tile at $(cat "$work/psnr") dB against the folder's decode"; failures=$((failures + 1)); }
}

lvx_reads() {  # label, LVX file
  tiffcp "$2" "$work/lvx_reads.tif" > /dev/null 2>&1 ||
    { echo "FAIL $1: libtiff cannot read every tile"; failures=$((failures + 1)); }
  rm -f "$work/lvx_reads.tif"
}

finish() {
  [ "$failures" = 0 ] && echo "all cases passed"
  exit $((failures != 0))
}
