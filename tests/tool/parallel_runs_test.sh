#!/usr/bin/env bash
# Runs started together on inputs of the same name never share an output.
# cost: 16
# Usage: parallel_runs_test.sh TOOL
source "$(dirname "$0")/common.sh"

convert -size 300x200 gradient:red-blue "$work/in/photo.jpg" || exit 1
mkdir -p "$work/out1"
check "a conversion" 0 "" "$work/in/photo.jpg" "$work/out1"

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

finish
