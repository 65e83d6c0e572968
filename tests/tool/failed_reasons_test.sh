#!/usr/bin/env bash
# A failed run says why on its failed line, and says it once: the line names the real cause
# (the tile and what is wrong with it, the count as the file holds it, the kind of tiles a
# folder holds), it is the last line of the standard error stream with nothing glued after
# it, and it reads the same at every number of loaders.
# Usage: failed_reasons_test.sh TOOL
# cost: 90
source "$(dirname "$0")/common.sh"

tools="$repo/tools"
mkdir -p "$work/made"

# Each maker writes its input once, under $work/in, and prints its path.

# The tool's LVX file of a 1024 x 768 picture whose first full-resolution tile's byte count
# is an 8-byte 2^64 - 1.
make_huge_count_lvx() {
  local lvx="$work/in/lvx/huge.lvx"
  if [ ! -f "$lvx" ]; then
    mkdir -p "$work/in/lvx"
    convert -size 1024x768 gradient:red-blue "$work/in/lvx/p.jpg" || exit 1
    "$tool" "$work/in/lvx/p.jpg" "$work/in/lvx" --type 11 > /dev/null 2>&1 || exit 1
    # The counts of directory 0 made an array of LONG8 at the file's end, the first set.
    /usr/bin/python3 - "$work/in/lvx/p.lvx" "$lvx" <<'PY' || exit 1
import struct, sys
b = bytearray(open(sys.argv[1], "rb").read())
assert b[:4] == b"II\x2b\x00"
ifd = struct.unpack("<Q", b[8:16])[0]
for i in range(struct.unpack("<Q", b[ifd:ifd + 8])[0]):
    e = ifd + 8 + i * 20
    tag, typ, count = struct.unpack("<HHQ", b[e:e + 12])
    if tag != 325:
        continue
    size = {3: 2, 4: 4, 16: 8}[typ]
    at = e + 12 if count * size <= 8 else struct.unpack("<Q", b[e + 12:e + 20])[0]
    values = list(struct.unpack("<%d%s" % (count, {2: "H", 4: "I", 8: "Q"}[size]),
                                bytes(b[at:at + count * size])))
    values[0] = 2**64 - 1
    b[e + 2:e + 4] = struct.pack("<H", 16)
    b[e + 12:e + 20] = struct.pack("<Q", len(b))
    b += struct.pack("<%dQ" % count, *values)
open(sys.argv[2], "wb").write(b)
PY
  fi
  echo "$lvx"
}

# The tool's folder of a 700 x 500 picture declaring TILESIZE 65535 and one tile: its
# single-tile level's tile is the 175 x 125 one of the folder it came from.
make_tilesize_folder() {
  local folder="$work/in/big/t65535"
  if [ ! -d "$folder" ]; then
    mkdir -p "$work/in/big"
    convert -size 700x500 gradient:navy-orange "$work/in/big/t65535.jpg" || exit 1
    "$tool" "$work/in/big/t65535.jpg" "$work/in/big" --type 0 > /dev/null 2>&1 || exit 1
    sed -i 's/NUMTILES="9"/NUMTILES="1"/; s/TILESIZE="256"/TILESIZE="65535"/' \
      "$folder/ImageProperties.xml"
  fi
  echo "$folder"
}

# A folder of PNG tiles: the tool's own (type 15), or one vips writes.
make_png_folder() {
  local folder="$work/in/png/p"
  if [ ! -d "$folder" ]; then
    mkdir -p "$work/in/png"
    convert -size 700x500 gradient:navy-orange "$work/in/png/p.jpg" || exit 1
    "$tool" "$work/in/png/p.jpg" "$work/in/png" --type 15 > /dev/null 2>&1 || exit 1
  fi
  echo "$folder"
}
make_vips_png_folder() {
  local folder="$work/in/vips/p"
  if [ ! -d "$folder" ]; then
    mkdir -p "$work/in/vips"
    vips dzsave "$(dirname "$(make_png_folder)")/p.jpg" "$folder" --layout zoomify --suffix .png || exit 1
  fi
  echo "$folder"
}

# The tool's folder of a 6000 x 4000 picture without its last tile file.
make_folder_without_last_tile() {
  local folder="$work/in/cut/p"
  if [ ! -d "$folder" ]; then
    mkdir -p "$work/in/cut"
    convert -size 6000x4000 gradient:red-blue "$work/in/cut/p.jpg" || exit 1
    "$tool" "$work/in/cut/p.jpg" "$work/in/cut" --type 0 > /dev/null 2>&1 || exit 1
    rm "$folder/TileGroup2/5-23-15.jpg" || exit 1
  fi
  echo "$folder"
}

huge="18446744073709551615 is more than the file's [0-9]* bytes"
png="Error: can't create Lumivex loader for .*/p\. It holds PNG tiles (TileGroup0/0-0-0\.png, no TileGroup0/0-0-0\.jpg): only folders of JPEG tiles are read"
# Maker, type, loader counts, the failed line.
cases=(
  "make_huge_count_lvx|11|0 1 8|Raw tile 2-0-0 (level-column-row) cannot be copied: its byte count $huge"
  "make_huge_count_lvx|6|0 1 8|Failed to load raw tile x:0 y:0 on layer 0: tile 2-0-0 (level-column-row) cannot be read: its byte count $huge"
  "make_tilesize_folder|6|0 1 8|Tile size 65535 x 65535 is not supported"
  "make_tilesize_folder|11|0 1 8|Tile size 65535 x 65535 is not supported"
  "make_tilesize_folder|15|0 1 8|Error in strip loader: tile 0-0-0 (level-column-row) cannot be read: its frame is 175x125, not 700x500"
  "make_png_folder|6|0 1 8|$png"
  "make_png_folder|11|0 1 8|$png"
  "make_folder_without_last_tile|6|0 1 2 8|Failed to load raw tile x:23 y:15 on layer 0: tile 5-23-15 (level-column-row) cannot be read: its file TileGroup2/5-23-15\.jpg is missing"
)
if command -v vips > /dev/null; then
  cases+=("make_vips_png_folder|6|0 8|$png" "make_vips_png_folder|11|0 8|$png")
fi
for case in "${cases[@]}"; do
  IFS='|' read -r maker type loader_counts line <<< "$case"
  input=$($maker) || exit 1
  for loaders in $loader_counts; do
    label="${maker#make_} to type $type at $loaders loaders"
    check "$label" 1 "^failed: $line$" "$input" "$work/made" --type "$type" --loaders "$loaders"
    [ "$(grep -c '^failed:' "$work/err")" = 1 ] && tail -n 1 "$work/err" | grep -q '^failed: ' ||
      { echo "FAIL $label: the failed line is not the one last line of its kind:"; cat "$work/err"; failures=$((failures + 1)); }
  done
done
[ -z "$(ls -A "$work/made")" ] || { echo "FAIL failed runs left:"; ls -A "$work/made"; failures=$((failures + 1)); }

# A folder of TILESIZE 65535 whose one tile is its picture is read: to PNG tiles it converts.
mkdir -p "$work/in/whole/TileGroup0"
cp "$(dirname "$(make_tilesize_folder)")/t65535.jpg" "$work/in/whole/TileGroup0/0-0-0.jpg"
echo '<IMAGE_PROPERTIES WIDTH="700" HEIGHT="500" NUMTILES="1" NUMIMAGES="1" VERSION="1.8" TILESIZE="65535" />' \
  > "$work/in/whole/ImageProperties.xml"
check "a folder of TILESIZE 65535 holding its picture whole, to PNG tiles" 0 "" \
  "$work/in/whole" "$work/made" --type 15
[ -f "$work/made/whole/TileGroup0/2-2-1.png" ] ||
  { echo "FAIL the whole-picture folder of TILESIZE 65535 made no tile 2-2-1.png"; failures=$((failures + 1)); }

finish
