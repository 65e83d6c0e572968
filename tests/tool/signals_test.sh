#!/usr/bin/env bash
# Runs stopped by a signal while they write leave nothing behind; a signal that comes once
# the run has ended changes nothing.
# cost: 34
# Usage: signals_test.sh TOOL
source "$(dirname "$0")/common.sh"

convert -size 300x200 gradient:red-blue "$work/in/photo.jpg" || exit 1
mkdir -p "$work/out1"
check "a conversion" 0 "" "$work/in/photo.jpg" "$work/out1"
mkdir -p "$work/lvx"
check "an LVX file" 0 "" "$work/in/photo.jpg" "$work/lvx" --type 11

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

# A signal that comes once the run has ended, its output finished, changes nothing: the run
# finished and its output stands. The test build delivers it at that moment.
for type in 0 11 7; do
  mkdir -p "$work/late/$type"
  LV_CONVERT_SIGNAL_AFTER_RUN=TERM check "SIGTERM after the type $type run" 0 "" \
    "$work/in/photo.jpg" "$work/late/$type" --type "$type"
done
[ -f "$work/late/0/photo/ImageProperties.xml" ] || { echo "FAIL SIGTERM after the folder run: no properties file"; failures=$((failures + 1)); }
for file in "$work/late/11/photo.lvx" "$work/late/7/photo.lvp"; do
  check "verify of $(basename "$file") signalled after its run" 0 "" "$file" "$work/late" --type 6
done
# Runs that copy stored tiles into their output end the same way: an LVX file to a folder,
# an LVX and an LVP file, a pyramid folder to an LVX file.
for run in "lvx/photo.lvx 0" "lvx/photo.lvx 11" "lvx/photo.lvx 7" "out1/photo 11"; do
  set -- $run
  name=$(basename "$1"); name=${name%.lvx}
  folder="$work/late-copy/$(echo "$run" | tr '/ ' '--')"
  mkdir -p "$folder"
  LV_CONVERT_SIGNAL_AFTER_RUN=TERM check "SIGTERM after copying $1 to type $2" 0 "" \
    "$work/$1" "$folder" --type "$2"
  case $2 in
    0) out="$folder/$name" ;;
    7) out="$folder/$name.lvp" ;;
    *) out="$folder/$name.lvx" ;;
  esac
  check "verify of $1 copied to type $2, signalled after its run" 0 "" "$out" "$folder" --type 6
done

finish
