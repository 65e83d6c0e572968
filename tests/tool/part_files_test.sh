#!/usr/bin/env bash
# A part file is never written over what stands under its name, and one that cannot be made
# fails the run at once.
# cost: 24
# Usage: part_files_test.sh TOOL
source "$(dirname "$0")/common.sh"

convert -size 300x200 gradient:red-blue "$work/in/photo.jpg" || exit 1

# Whatever stands under the part file's name is someone else's: a link to a file outside
# the output folder (it is not written through), a folder, the part file of another run.
# The run writes under another part name and finishes; none of them changes.
mkdir -p "$work/elsewhere"
for type in 11 7; do
  ext=$([ "$type" = 11 ] && echo lvx || echo lvp)
  for taken in link folder stale; do
    folder="$work/part$type-$taken"
    mkdir -p "$folder"
    target="$work/elsewhere/$type-$taken"
    echo "not for the converter" > "$target"
    case $taken in
      link) ln -s "$target" "$folder/photo.$ext.part" ;;
      folder) mkdir "$folder/photo.$ext.part" ;;
      stale) cp "$target" "$folder/photo.$ext.part" ;;
    esac
    check "type $type with a $taken as its part file" 0 "" "$work/in/photo.jpg" "$folder" --type "$type"
    check "verify of the type $type file beside a $taken" 0 "" "$folder/photo.$ext" "$folder" --type 6
    [ "$(cat "$target")" = "not for the converter" ] || { echo "FAIL type $type with a $taken: a file outside changed"; failures=$((failures + 1)); }
    case $taken in
      link) [ "$(readlink "$folder/photo.$ext.part")" = "$target" ] ;;
      folder) [ -d "$folder/photo.$ext.part" ] ;;
      stale) [ "$(cat "$folder/photo.$ext.part")" = "not for the converter" ] ;;
    esac || { echo "FAIL type $type: the $taken under the part name changed"; failures=$((failures + 1)); }
    [ "$(ls -A "$folder" | wc -l)" = 2 ] || { echo "FAIL type $type with a $taken left:"; ls -A "$folder"; failures=$((failures + 1)); }
  done
done
# A part file that cannot be made at all (its name is one too long for the file system)
# fails the run at once with that reason, and nothing is left.
long=$(printf 'x%.0s' $(seq 1 250))
cp "$work/in/photo.jpg" "$work/in/$long.jpg"
for type in 11 7; do
  folder="$work/partlong$type"
  mkdir -p "$folder"
  check "type $type whose part name is too long" 1 "^failed: Unable to create .*\.part: File name too long$" \
    "$work/in/$long.jpg" "$folder" --type "$type"
  [ "$(grep -c . "$work/err")" = 1 ] || { echo "FAIL type $type whose part name is too long: more than one line"; cat "$work/err"; failures=$((failures + 1)); }
  [ -z "$(ls -A "$folder")" ] || { echo "FAIL type $type whose part name is too long left:"; ls -A "$folder"; failures=$((failures + 1)); }
done

finish
