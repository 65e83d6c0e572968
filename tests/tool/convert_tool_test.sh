#!/usr/bin/env bash
# The conversion tool as a user runs it: usage errors exit 2, every failure exits 1 with its
# reason on a line of its own, a run stopped by a signal leaves no output behind, and runs
# started together on same-named inputs never share an output.
# Usage: convert_tool_test.sh TOOL
set -u
tool="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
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

mkdir -p "$work/in" "$work/out1"
convert -size 300x200 gradient:red-blue "$work/in/photo.jpg" || exit 1
: > "$work/in/empty.jpg"

check "no arguments" 2 "usage" 
check "one argument" 2 "usage" "$work/in/photo.jpg"
check "flag without a value" 2 "usage" "$work/in/photo.jpg" "$work/out1" --tile
check "not a number" 2 "usage" "$work/in/photo.jpg" "$work/out1" --tile 12x
check "quality out of range" 2 "usage" "$work/in/photo.jpg" "$work/out1" --quality 101
check "unknown flag" 2 "usage" "$work/in/photo.jpg" "$work/out1" --colour 1
check "benchmark flags alone" 0 "" --benchmark_format=json
check "missing input" 1 "^failed: .*photo-gone.jpg" "$work/in/photo-gone.jpg" "$work/out1"
check "empty input" 1 "^failed: " "$work/in/empty.jpg" "$work/out1"
check "unsupported type" 1 "^failed: " "$work/in/photo.jpg" "$work/out1" --type 1
check "tile beyond what outputs offer" 1 "^failed: " "$work/in/photo.jpg" "$work/out1" --tile 2147483647
check "a conversion" 0 "" "$work/in/photo.jpg" "$work/out1"
[ -f "$work/out1/photo/ImageProperties.xml" ] || { echo "FAIL a conversion: no properties file in photo"; ls "$work/out1"; failures=$((failures + 1)); }
[ "$(ls "$work/out1")" = photo ] || { echo "FAIL failed runs left outputs behind:"; ls "$work/out1"; failures=$((failures + 1)); }

# An LVX file verifies; cut in half it loses its tile index, and the verify names the tiles
# it could not read.
mkdir -p "$work/lvx"
check "an LVX file" 0 "" "$work/in/photo.jpg" "$work/lvx" --type 11
[ ! -e "$work/lvx/photo.lvx.part" ] || { echo "FAIL a finished LVX file left its part file"; failures=$((failures + 1)); }
check "verify of the LVX file" 0 "" "$work/lvx/photo.lvx" "$work/lvx" --type 6
head -c $(($(stat -c %s "$work/lvx/photo.lvx") / 2)) "$work/lvx/photo.lvx" > "$work/lvx/cut.lvx"
check "verify of a damaged LVX file" 1 "^Failed to load raw tile x:0 y:0 on layer 0$" \
  "$work/lvx/cut.lvx" "$work/lvx" --type 6
grep -q "^failed: " "$work/err" || { echo "FAIL verify of a damaged LVX file: no reason"; failures=$((failures + 1)); }

# An LVP file: our checker decodes every tile, a verify run passes it, and a damaged record
# fails the verify run with its reason.
mkdir -p "$work/lvp"
check "an LVP file" 0 "" "$work/in/photo.jpg" "$work/lvp" --type 7
/usr/bin/python3 "$(dirname "$0")/../../tools/check_lvp.py" "$work/lvp/photo.lvp" > /dev/null ||
  { echo "FAIL the LVP file does not check"; failures=$((failures + 1)); }
check "verify of the LVP file" 0 "" "$work/lvp/photo.lvp" "$work/lvp" --type 6
size=$(stat -c %s "$work/lvp/photo.lvp")
head -c 100 /dev/zero | tr '\0' 'Z' |
  dd of="$work/lvp/photo.lvp" bs=1 seek=$((size - 150)) conv=notrunc status=none
check "verify of a damaged LVP file" 1 "^failed: " "$work/lvp/photo.lvp" "$work/lvp" --type 6

# The LVP output reads strips: a pyramid folder and a tiled TIFF file, read in tiles only,
# are refused for it with the reason, and nothing is written.
convert "$work/in/photo.jpg" -define tiff:tile-geometry=128x128 -compress jpeg "$work/in/tiled.tif" || exit 1
mkdir -p "$work/lvp-refused"
for input in "$work/out1/photo" "$work/in/tiled.tif"; do
  check "$(basename "$input") to an LVP file" 1 \
    "^failed: Cannot make an LVP file from $input: the LVP output reads its source in strips, and this source is read in tiles only$" \
    "$input" "$work/lvp-refused" --type 7
done
[ -z "$(ls "$work/lvp-refused")" ] || { echo "FAIL refused LVP runs left outputs behind:"; ls "$work/lvp-refused"; failures=$((failures + 1)); }

# A run stopped by SIGTERM while it writes its file fails with the signal as its reason, and
# leaves nothing under the output's name, nor its part file.
convert -size 4000x3000 xc:gray +noise Random -quality 95 "$work/in/big.jpg" || exit 1
for type in 11 7; do
  folder="$work/signal$type"
  mkdir -p "$folder"
  "$tool" "$work/in/big.jpg" "$folder" --type "$type" > "$work/out" 2> "$work/err" &
  pid=$!
  for _ in $(seq 1 400); do
    [ -n "$(find "$folder" -name '*.part' -size +0)" ] && break
    sleep 0.05
  done
  kill -TERM "$pid"
  wait "$pid"
  status=$?
  if [ "$status" = 0 ]; then
    echo "FAIL SIGTERM to type $type: exit 0"; failures=$((failures + 1))
  elif ! grep -q "^failed: stopped by SIGTERM$" "$work/err"; then
    echo "FAIL SIGTERM to type $type: no reason"; cat "$work/err"; failures=$((failures + 1))
  fi
  left=$(ls -A "$folder")
  [ -z "$left" ] || { echo "FAIL SIGTERM to type $type left: $left"; failures=$((failures + 1)); }
done

# Twenty runs at once on inputs of the same name into one folder.
mkdir -p "$work/out20"
for i in $(seq 1 20); do
  mkdir -p "$work/in/$i" && cp "$work/in/photo.jpg" "$work/in/$i/photo.jpg"
done
for i in $(seq 1 20); do
  "$tool" "$work/in/$i/photo.jpg" "$work/out20" --encoders 2 > "$work/run$i.out" 2>&1 &
done
if ! wait; then :; fi
for i in $(seq 1 20); do
  grep -q "^output " "$work/run$i.out" || { echo "FAIL parallel run $i:"; cat "$work/run$i.out"; failures=$((failures + 1)); }
done
outputs=$(grep -h "^output " "$work"/run*.out | sort -u | wc -l)
whole=$(ls -d "$work"/out20/photo*/ImageProperties.xml 2>/dev/null | wc -l)
if [ "$outputs" != 20 ] || [ "$whole" != 20 ]; then
  echo "FAIL parallel runs: $outputs distinct outputs, $whole with a properties file"; failures=$((failures + 1))
fi
for d in "$work"/out20/photo*; do
  n=$(find "$d" -name '*.jpg' | wc -l)
  [ "$n" = "$(find "$work/out1/photo" -name '*.jpg' | wc -l)" ] || { echo "FAIL $d holds $n tiles"; failures=$((failures + 1)); }
done

[ "$failures" = 0 ] && echo "all cases passed"
exit $((failures != 0))
