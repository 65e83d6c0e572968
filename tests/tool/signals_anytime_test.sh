#!/usr/bin/env bash
# Signals at any moment of small runs: each run either finished whole or left nothing.
# cost: 54
# Usage: signals_anytime_test.sh TOOL
source "$(dirname "$0")/common.sh"

convert -size 300x200 gradient:red-blue "$work/in/photo.jpg" || exit 1
mkdir -p "$work/lvx"
check "an LVX file" 0 "" "$work/in/photo.jpg" "$work/lvx" --type 11

# Signals at any moment of small runs: each run either finished (exit 0, its output whole)
# or was stopped (exit 1 with the signal as its reason, nothing under the output's name). A
# signal that comes before the tool takes signals at all ends it as it ends any program
# (exit 143), before it has named or made anything.
# The LVX file's runs to types 0, 11 and 7 copy its stored tiles.
for type in 0 11 13 7 lvx0 lvx11 lvx7; do
  input="$work/in/photo.jpg"
  case $type in lvx*) input="$work/lvx/photo.lvx"; type=${type#lvx} ;; esac
  for try in $(seq 1 8); do
    folder="$work/anytime$type-$try-$(basename "$input")"
    mkdir -p "$folder"
    "$tool" "$input" "$folder" --type "$type" > "$work/out" 2> "$work/err" &
    pid=$!
    sleep "0.$((try - 1))$((RANDOM % 10))"
    kill -TERM "$pid" 2>/dev/null
    wait "$pid"
    status=$?
    left=$(ls -A "$folder")
    if [ "$status" = 0 ]; then
      case $type in
        0) [ -f "$folder/photo/ImageProperties.xml" ] ;;
        7) [ "$left" = photo.lvp ] && "$tool" "$folder/photo.lvp" "$folder" --type 6 > /dev/null 2>&1 ;;
        *) [ "$left" = photo.lvx ] && "$tool" "$folder/photo.lvx" "$folder" --type 6 > /dev/null 2>&1 ;;
      esac || { echo "FAIL a finished type $type run of $(basename "$input") (try $try) left: $left"; failures=$((failures + 1)); }
    elif [ -n "$left" ] || { [ "$status" != 143 ] && ! grep -q "^failed: stopped by SIGTERM$" "$work/err"; }; then
      echo "FAIL a stopped type $type run of $(basename "$input") (try $try): exit $status, left: $left"; cat "$work/err"
      failures=$((failures + 1))
    fi
  done
done

finish
