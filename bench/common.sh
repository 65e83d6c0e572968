# shellcheck shell=bash
# Sourced by the comparison scripts in bench/, from the repository's root: the packages a
# comparison needs beyond the build, the Release build of our tools, the photo mosaic they
# convert, and the helpers that time a run.

WORK=${WORK:-${TMPDIR:-/tmp}/lumivex-bench}
# shellcheck disable=SC2034  # the sourcing script runs it
TOOL=build/bench/bench/lumivex_convert

# Installs what the comparison needs and the build does not: the mosaic maker's Python
# module, /usr/bin/time, and each peer given as PROGRAM:PACKAGE when PROGRAM is missing.
need_packages() {
  local need=() peer
  for peer in "$@"; do
    command -v "${peer%%:*}" >/dev/null || need+=("${peer#*:}")
  done
  /usr/bin/python3 -c "import skimage" 2>/dev/null || need+=(python3-skimage)
  [ -x /usr/bin/time ] || need+=(time)
  if [ ${#need[@]} -gt 0 ]; then
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${need[@]}"
  fi
}

# Builds the targets in the optimised build (no sanitizers) in build/bench.
build_tool() {
  bash tools/setup.sh
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLV_BUILD_TESTS=OFF \
    -DLV_BUILD_APP=OFF -DLV_BUILD_BENCH=ON >/dev/null
  cmake --build build/bench --target "$@"
}

# Makes the SIZE x SIZE photo mosaic in the work folder unless it is there; MOSAIC is its path.
make_mosaic() {
  mkdir -p "$WORK"
  MOSAIC="$WORK/mosaic-$1.jpg"
  if [ ! -s "$MOSAIC" ]; then
    echo "Making $MOSAIC ($1 x $1)"
    /usr/bin/python3 tools/make_photo_mosaic.py "$MOSAIC" "$1"
  fi
}

# One timed run: prints "seconds peak-KiB cpu-seconds"; the command's own lines go to
# $WORK/run.log. A failed run stops the script with its output.
timed() {
  if ! /usr/bin/time -o "$WORK/time.txt" -f "%e %M %U %S" "$@" >"$WORK/run.log" 2>&1; then
    cat "$WORK/run.log" >&2
    echo "failed: $*" >&2
    exit 1
  fi
  tail -1 "$WORK/time.txt" | awk '{printf "%s %s %.2f\n", $1, $2, $3 + $4}'
}

# The one-minute load average, printed beside every run: a busy machine moves the times.
load() { cut -d' ' -f1 /proc/loadavg; }

# How busy our strip reader or the thread decoding its strips was in the last timed run
# (percent of their wall): busy reader, busy decoder.
busy() { sed -n "s/^strip $1 .*cpu [0-9.]* s (\([0-9]*\)%).*/\1/p" "$WORK/run.log"; }

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
