#!/usr/bin/env bash
# The conversion tool's usage and its messages: usage errors exit 2 and say which argument
# is wrong before the usage text, every failure exits 1 with its reason on a line of its own,
# and failed runs leave nothing behind.
# cost: 41
# Usage: messages_test.sh TOOL
source "$(dirname "$0")/common.sh"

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
check "unsupported type" 2 "^lumivex_convert: --type 1: no such output type" "$work/in/photo.jpg" "$work/out1" --type 1
check "tile beyond what outputs offer" 1 "^failed: " "$work/in/photo.jpg" "$work/out1" --tile 2147483647
check "a conversion" 0 "" "$work/in/photo.jpg" "$work/out1"
[ -f "$work/out1/photo/ImageProperties.xml" ] || { echo "FAIL a conversion: no properties file in photo"; ls "$work/out1"; failures=$((failures + 1)); }
[ "$(ls "$work/out1")" = photo ] || { echo "FAIL failed runs left outputs behind:"; ls "$work/out1"; failures=$((failures + 1)); }

# The LVX file, the same cut in half, and a folder of one level more, for the messages.
mkdir -p "$work/lvx"
check "an LVX file" 0 "" "$work/in/photo.jpg" "$work/lvx" --type 11
head -c $(($(stat -c %s "$work/lvx/photo.lvx") / 2)) "$work/lvx/photo.lvx" > "$work/lvx/cut.lvx"
mkdir -p "$work/more"
convert -seed 3 -size 513x257 plasma:fractal "$work/more/p513x257.png" || exit 1
/usr/bin/python3 "$tools/make_halved_up_folder.py" "$work/more/p513x257.png" "$work/more/z513x257" 256 90 || exit 1

# Every failed line gives its reason itself, naming what is there; wrong arguments say which
# one is wrong before the usage text.
mkdir -p "$work/msg/np" "$work/msg/out"
: > "$work/msg/afile"
echo "no picture" > "$work/msg/text.tif"
echo "no picture" > "$work/msg/text.lvx"
check "an LVP file to forge" 0 "" "$work/in/photo.jpg" "$work/msg" --type 7
/usr/bin/python3 - "$work/msg/photo.lvp" "$work/msg/forged.lvp" <<'PY' || exit 1
import struct, sys
b = bytearray(open(sys.argv[1], "rb").read())
images = struct.unpack(">I", b[120:124])[0]
tables = 904 + images * 156
b[tables + 4:tables + 8] = struct.pack(">I", 0x7FFFFFF0)  # the first table block's length
open(sys.argv[2], "wb").write(b)
PY
cp "$work/lvx/photo.lvx" "$work/msg/far.lvx"
/usr/bin/python3 "$tools/set_tiff_tag.py" "$work/msg/far.lvx" 0 324 -10 0 || exit 1
cp -r "$work/more/z513x257" "$work/msg/loop"
ln -sf 2-1-0.jpg "$work/msg/loop/TileGroup0/2-1-0.jpg"
usage="^lumivex_convert: "
for case in "a forged LVP table block|1|^failed: Error: can't create LVP loader for .*forged.lvp: a table block runs past its section\.$|$work/msg/forged.lvp|$work/msg/out|--type|11" \
            "a text file named .lvx|1|^failed: Error: can't create LVX loader for .*text.lvx: it is no TIFF file with tiled levels\.$|$work/msg/text.lvx|$work/msg/out|--type|11" \
            "an output folder that is a file|1|^failed: Output path .*afile is not a folder!$|$work/in/photo.jpg|$work/msg/afile" \
            "a missing input|1|^failed: Failed to open file .*nosuch.jpg: No such file or directory$|$work/msg/nosuch.jpg|$work/msg/out" \
            "a text file named .tif|1|^failed: Cannot recognize format of file .*/msg/text.tif: Not a TIFF or MDI file, bad magic number .*\.$|$work/msg/text.tif|$work/msg/out" \
            "a folder that is no pyramid|1|^failed: Failed to open file .*np: it is a folder, and holds no ImageProperties.xml$|$work/msg/np|$work/msg/out" \
            "a tile offset of 2^64 - 10|1|^failed: .*tile 1-0-0 (level-column-row) cannot be read: its offset 18446744073709551606 lies past the end of the file ([0-9]* bytes)$|$work/msg/far.lvx|$work/msg/out|--type|6" \
            "a tile file that is a symlink loop|1|^failed: .*its file TileGroup0/2-1-0.jpg cannot be reached: Too many levels of symbolic links$|$work/msg/loop|$work/msg/out|--type|6" \
            "quality 101|2|$usage--quality 101: not a whole number from 1 to 100$|$work/in/photo.jpg|$work/msg/out|--quality|101" \
            "tile 0|2|$usage--tile 0: not a whole number from 1 to 2147483647$|$work/in/photo.jpg|$work/msg/out|--tile|0" \
            "an unknown flag|2|${usage}unknown flag --colour$|$work/in/photo.jpg|$work/msg/out|--colour|1" \
            "a missing value|2|$usage--loaders lacks its value$|$work/in/photo.jpg|$work/msg/out|--loaders" \
            "type 5|2|$usage--type 5: no such output type (0, 6, 7, 11, 13 or 15)$|$work/in/photo.jpg|$work/msg/out|--type|5"; do
  IFS='|' read -r label status line args <<< "$case"
  IFS='|' read -r -a argv <<< "$args"
  check "$label" "$status" "$line" "${argv[@]}"
  [ "$status" != 2 ] || grep -q "^usage: lumivex_convert" "$work/err" ||
    { echo "FAIL $label: no usage text"; failures=$((failures + 1)); }
  ! grep -q "^temp:" "$work/err" || { echo "FAIL $label: a file named temp"; failures=$((failures + 1)); }
  [ "$label" != "a text file named .tif" ] || grep -q "^$work/msg/text.tif: Not a TIFF" "$work/err" ||
    { echo "FAIL $label: libtiff's line does not name the file"; cat "$work/err"; failures=$((failures + 1)); }
done
# A verify that fails gives each message its own line.
for loaders in 0 8; do
  check "a verify that fails at $loaders loaders" 1 "^failed: " "$work/lvx/cut.lvx" "$work/msg/out" --type 6 --loaders "$loaders"
  ! grep -E -q "(Loader Failure|Fewer tiles than expected)." "$work/err" ||
    { echo "FAIL a verify's messages run together:"; cat "$work/err"; failures=$((failures + 1)); }
done
[ -z "$(ls -A "$work/msg/out")" ] || { echo "FAIL refused runs left:"; ls -A "$work/msg/out"; failures=$((failures + 1)); }

finish
