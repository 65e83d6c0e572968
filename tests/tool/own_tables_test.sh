#!/usr/bin/env bash
# Tiled JPEG TIFF files whose tiles carry their own tables, without JPEGTables.
# cost: 22
# Usage: own_tables_test.sh TOOL
source "$(dirname "$0")/common.sh"

# A tiled JPEG file whose tiles carry their own tables and that has no JPEGTables is refused
# by the TIFF reader, with that reason on the failed line, whatever the loader threads; the
# same bytes named .svs go to the slide reader and convert.
/usr/bin/python3 "$(dirname "$0")/../../tools/make_slide_fixtures.py" --own-tables "$work/in/own-tables.tif" 600x400 || exit 1
cp "$work/in/own-tables.tif" "$work/in/own-tables.tiff"
cp "$work/in/own-tables.tif" "$work/in/own-tables.svs"
mkdir -p "$work/own-tables"
for name in own-tables.tif own-tables.tiff; do
  for loaders in 0 1 8; do
    for type in 0 11; do
      check "$name to type $type at $loaders loaders" 1 \
        "^failed: Cannot convert $work/in/$name: JPEG-compressed TIFF without JPEGTables: its tiles can't be read\.$" \
        "$work/in/$name" "$work/own-tables" --loaders "$loaders" --type "$type"
    done
  done
done
[ -z "$(ls "$work/own-tables")" ] || { echo "FAIL refused runs left outputs behind:"; ls "$work/own-tables"; failures=$((failures + 1)); }
check "own-tables.svs" 0 "" "$work/in/own-tables.svs" "$work/own-tables"
[ -f "$work/own-tables/own-tables/ImageProperties.xml" ] || { echo "FAIL own-tables.svs: no properties file"; failures=$((failures + 1)); }

finish
