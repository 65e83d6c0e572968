#!/usr/bin/env bash
# The conversion tool as a user runs it: usage errors exit 2, every failure exits 1 with its
# reason on a line of its own, a run stopped by a signal leaves no output behind while one
# the signal found finished keeps it, a part file is never written over what stands under
# its name, and runs started together on same-named inputs never share an output.
# Usage: convert_tool_test.sh TOOL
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

# An LVX file verifies; cut in half it loses its tile index, and the verify names the tiles
# it could not read.
mkdir -p "$work/lvx"
check "an LVX file" 0 "" "$work/in/photo.jpg" "$work/lvx" --type 11
[ ! -e "$work/lvx/photo.lvx.part" ] || { echo "FAIL a finished LVX file left its part file"; failures=$((failures + 1)); }
check "verify of the LVX file" 0 "" "$work/lvx/photo.lvx" "$work/lvx" --type 6
head -c $(($(stat -c %s "$work/lvx/photo.lvx") / 2)) "$work/lvx/photo.lvx" > "$work/lvx/cut.lvx"
check "verify of a damaged LVX file" 1 \
  "^Failed to load raw tile x:0 y:0 on layer 0: tile 1-0-0 (level-column-row) cannot be read: its place in the file is not recorded$" \
  "$work/lvx/cut.lvx" "$work/lvx" --type 6
grep -q "^failed: " "$work/err" || { echo "FAIL verify of a damaged LVX file: no reason"; failures=$((failures + 1)); }
# Its single-tile level 2 cut short: only the run of that level fails, and the failed line
# names the tile.
convert -size 1024x768 gradient:red-blue "$work/in/levels.jpg" || exit 1
check "an LVX file of three levels" 0 "" "$work/in/levels.jpg" "$work/lvx" --type 11
/usr/bin/python3 "$(dirname "$0")/../../tools/set_tiff_tag.py" "$work/lvx/levels.lvx" 2 325 10 || exit 1
check "verify of an LVX file with a tile of level 2 cut short" 1 \
  "^Failed to decode raw tile x:0 y:0 on layer 2: tile 0-0-0 (level-column-row) does not decode (Premature end of JPEG file)$" \
  "$work/lvx/levels.lvx" "$work/lvx" --type 6
grep -q "^failed: Failed to decode raw tile x:0 y:0 on layer 2: tile 0-0-0 (level-column-row) does not decode (Premature end of JPEG file)$" "$work/err" ||
  { echo "FAIL verify of a tile of level 2 cut short: the failed line gives no reason"; cat "$work/err"; failures=$((failures + 1)); }
# Whatever the number of loaders, a verify that cannot read two tiles of the base level
# fails with the same line, naming the first: an LVX file whose tile offsets lie at the
# start of the file, and the good file copied into a folder whose two base tiles are empty.
cp "$work/lvx/photo.lvx" "$work/lvx/offset0.lvx"
/usr/bin/python3 "$(dirname "$0")/../../tools/set_tiff_tag.py" "$work/lvx/offset0.lvx" 0 324 0 || exit 1
mkdir -p "$work/lvx-folder"
check "the LVX file copied to a folder" 0 "" "$work/lvx/photo.lvx" "$work/lvx-folder" --type 0
for tile in 1-0-0 1-1-0; do
  [ -f "$work/lvx-folder/photo/TileGroup0/$tile.jpg" ] || { echo "FAIL the copied folder has no tile $tile"; failures=$((failures + 1)); }
  : > "$work/lvx-folder/photo/TileGroup0/$tile.jpg"
done
for case in "offset0.lvx|its place in the file is not recorded" \
            "lvx-folder/photo|its file TileGroup0/1-0-0\.jpg holds no bytes"; do
  IFS='|' read -r input why <<< "$case"
  [ "$input" = offset0.lvx ] && input="$work/lvx/$input" || input="$work/$input"
  for loaders in 0 1 8 8 8; do
    check "verify of $(basename "$input") with two bad tiles, $loaders loaders" 1 \
      "^failed: Failed to load raw tile x:0 y:0 on layer 0: tile 1-0-0 (level-column-row) cannot be read: $why$" \
      "$input" "$work/lvx" --type 6 --loaders "$loaders"
  done
done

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

# An LVX file of arithmetic-coded tiles (the folder's tiles coded again by cjpeg, copied
# into an LVX file) is refused for an LVP file before anything is written, with the same
# reason on every run at any number of loaders. It still makes a folder and an LVX file.
mkdir -p "$work/arith" "$work/arith-lvx" "$work/arith-lvp" "$work/arith-copies"
cp -r "$work/out1/photo" "$work/arith/photo"
for tile in "$work"/arith/photo/TileGroup*/*.jpg; do
  djpeg -pnm "$tile" | cjpeg -arithmetic -quality 90 > "$tile.new" && mv "$tile.new" "$tile" || exit 1
done
check "a folder of arithmetic-coded tiles to an LVX file" 0 "" "$work/arith/photo" "$work/arith-lvx" --type 11
for loaders in 0 1 8 8 8 8 8 8; do
  check "an LVX file of arithmetic-coded tiles to an LVP file, $loaders loaders" 1 \
    "^failed: Arithmetic-coded JPEG tiles cannot be made into an LVP file: the LVP output codes them again with their level's Huffman tables, which such tiles do not carry$" \
    "$work/arith-lvx/photo.lvx" "$work/arith-lvp" --type 7 --loaders "$loaders"
done
[ -z "$(ls -A "$work/arith-lvp")" ] || { echo "FAIL refused arithmetic LVP runs left:"; ls -A "$work/arith-lvp"; failures=$((failures + 1)); }
for type in 0 11; do
  check "an LVX file of arithmetic-coded tiles to type $type" 0 "" "$work/arith-lvx/photo.lvx" "$work/arith-copies" --type "$type"
done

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

# A JPEG strip file whose last strip's frame the JPEG library refuses (65535 rows), or one
# row short of its 16 rows: the failed line gives the reason, the same whatever the number
# of loader threads, and nothing is left.
convert -size 300x400 gradient:red-blue -depth 8 -compress none "$work/in/strips-source.tif" || exit 1
tiffcp -c jpeg -r 32 "$work/in/strips-source.tif" "$work/in/strips.tif" || exit 1
mkdir -p "$work/strips"
for rows in 65535 15; do
  cp "$work/in/strips.tif" "$work/in/last-strip-$rows.tif"
  /usr/bin/python3 "$(dirname "$0")/../../tools/set_jpeg_frame_height.py" "$work/in/last-strip-$rows.tif" -1 "$rows" || exit 1
  case $rows in
    65535) why="TIFF JPEG strip 12 cannot be decoded: Maximum supported image dimension is 65500 pixels" ;;
    15) why="TIFF JPEG strip 12 does not fit the image: its frame is 300x15, not the 300x16 strip of the file" ;;
  esac
  for loaders in 0 1 8; do
    check "a last strip's frame of $rows rows at $loaders loaders" 1 \
      "^failed: Failed to load next strip: $why$" \
      "$work/in/last-strip-$rows.tif" "$work/strips" --loaders "$loaders"
  done
done
check "the strip file as written" 0 "" "$work/in/strips.tif" "$work/strips"
[ "$(ls "$work/strips")" = strips ] || { echo "FAIL failed strip runs left outputs behind:"; ls "$work/strips"; failures=$((failures + 1)); }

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

# A tile of our LVX file coded again as RGB in its YCbCr level decodes on its own; every
# copy of it codes it again as its level's tiles, at every loader count, and libtiff reads
# the LVX file made so without a warning. A folder whose tiles are all sampled
# so that their planes do not fit together verifies, and copies into an LVX file that
# verifies and converts back to a folder that verifies.
mkdir -p "$work/colours"
convert -size 600x450 plasma:fractal -seed 3 "$work/in/plasma.jpg" || exit 1
check "an LVX file to damage" 0 "" "$work/in/plasma.jpg" "$work/colours" --type 11
check "a folder to sample again" 0 "" "$work/in/plasma.jpg" "$work/colours"
tools="$(dirname "$0")/../../tools"
/usr/bin/python3 "$tools/damage_jpeg_tile.py" "$work/colours/plasma.lvx" "$work/colours/rgb.lvx" rgb-ids || exit 1
for type in 0 11 7; do
  for loaders in 0 1 8; do
    mkdir -p "$work/colours/out$type-$loaders"
    check "an RGB tile in a YCbCr LVX to type $type at $loaders loaders" 0 "" \
      "$work/colours/rgb.lvx" "$work/colours/out$type-$loaders" --type "$type" --loaders "$loaders"
  done
done
warnings=$(tiffcp "$work/colours/out11-8/rgb.lvx" "$work/colours/read.tif" 2>&1 > /dev/null)
[ -z "$warnings" ] || { echo "FAIL an RGB tile in a YCbCr LVX to an LVX file: $warnings"; failures=$((failures + 1)); }
rm -f "$work/colours/read.tif"
# The first tile of the full resolution, whose tables every output sets its level up with,
# made only its start and end markers, given a JFIF segment that runs over its tables and
# frame header, or a zero step in its quantisation table: every copy of it fails naming it,
# at any loader count, before anything is made. An LVP file holds the zero step too.
mkdir -p "$work/header"
convert -size 700x500 plasma:fractal -seed 5 "$work/in/header.ppm" || exit 1
cjpeg -quality 85 "$work/in/header.ppm" > "$work/in/header.jpg" || exit 1
check "an LVX file to damage in its first tile" 0 "" "$work/in/header.jpg" "$work/header" --type 11
check "an LVP file to damage in its first tile" 0 "" "$work/in/header.jpg" "$work/header" --type 7
for damaged in soi-eoi.lvx app0-200.lvx dqt-zero.lvx dqt-zero.lvp; do
  kind="${damaged%.*}"
  /usr/bin/python3 "$tools/damage_jpeg_tile.py" "$work/header/header.${damaged#*.}" \
    "$work/header/$damaged" "$kind" || exit 1
  why="it has no frame header"
  [ "$kind" = dqt-zero ] && why="its quantisation table 0 holds a zero step"
  for type in 0 11 7; do
    for loaders in 0 8; do
      out="$work/header/out-$damaged-$type-$loaders"
      mkdir -p "$out"
      check "$damaged to type $type at $loaders loaders" 1 \
        "^failed: Raw tile 2-0-0 (level-column-row) cannot be copied: $why$" \
        "$work/header/$damaged" "$out" --type "$type" --loaders "$loaders"
      [ -z "$(ls -A "$out")" ] || { echo "FAIL $damaged to type $type at $loaders loaders left:"; ls -A "$out"; failures=$((failures + 1)); }
    done
  done
done
cp -r "$work/colours/plasma" "$work/colours/uneven"
for f in $(find "$work/colours/uneven" -name '*.jpg'); do
  djpeg -pnm "$f" | cjpeg -sample 2x2,2x1,1x1 > "$f.new" && mv "$f.new" "$f"
done
mkdir -p "$work/colours/again"
check "verify of a folder sampled 2x2 2x1 1x1" 0 "" "$work/colours/uneven" "$work/colours/again" --type 6
check "that folder to an LVX file" 0 "" "$work/colours/uneven" "$work/colours/again" --type 11
tiffcp "$work/colours/again/uneven.lvx" "$work/colours/again/read.tif" > /dev/null 2>&1 ||
  { echo "FAIL that folder to an LVX file: libtiff cannot read every tile"; failures=$((failures + 1)); }
check "verify of its LVX file" 0 "" "$work/colours/again/uneven.lvx" "$work/colours/again" --type 6
check "its LVX file to a folder" 0 "" "$work/colours/again/uneven.lvx" "$work/colours/again"
check "verify of that folder" 0 "" "$work/colours/again/uneven" "$work/colours/again" --type 6

# Every LVX file opens in libtiff, whatever the coding of the tiles it was made from: a
# picture in each sampling, and the folder, LVX and LVP file made of it, to an LVX file; our
# folder with all its tiles, or only its top tile, coded again in each sampling (tiles the
# file cannot declare are decoded and coded again).
mkdir -p "$work/sampling"
convert -seed 5 -size 700x500 plasma:fractal "$work/sampling/p.ppm" || exit 1
check "a folder to code again" 0 "" "$work/in/plasma.jpg" "$work/sampling"
lvx_reads() {  # label, LVX file
  tiffcp "$2" "$work/sampling/read.tif" > /dev/null 2>&1 ||
    { echo "FAIL $1: libtiff cannot read every tile"; failures=$((failures + 1)); }
  rm -f "$work/sampling/read.tif"
}
for sample in 1x1 2x1 1x2 4x1 2x2,2x1,1x1 1x1,2x2,2x2 grey; do
  option="-sample $sample"
  [ "$sample" = grey ] && option=-grayscale
  dir="$work/sampling/${sample//,/-}"  # tiffcp reads "name,N" as directory N of name
  mkdir -p "$dir"
  cjpeg -quality 85 $option "$work/sampling/p.ppm" > "$dir/pic.jpg" || exit 1
  check "a $sample picture to an LVX file" 0 "" "$dir/pic.jpg" "$dir" --type 11
  lvx_reads "a $sample picture to an LVX file" "$dir/pic.lvx"
  for type in 0 7; do
    check "a $sample picture to type $type" 0 "" "$dir/pic.jpg" "$dir" --type "$type"
  done
  for made in pic pic.lvx pic.lvp; do
    mkdir -p "$dir/from-$made"
    check "the $made of a $sample picture to an LVX file" 0 "" "$dir/$made" "$dir/from-$made" --type 11
    lvx_reads "the $made of a $sample picture to an LVX file" "$dir/from-$made/pic.lvx"
  done
  for scope in all top; do
    cp -r "$work/sampling/plasma" "$dir/$scope"
    tiles=$(find "$dir/$scope" -name '*.jpg')
    [ "$scope" = top ] && tiles="$dir/$scope/TileGroup0/0-0-0.jpg"
    for f in $tiles; do
      djpeg -pnm "$f" | cjpeg -quality 85 $option > "$f.new" && mv "$f.new" "$f"
    done
    check "a folder with $scope tiles coded $sample to an LVX file" 0 "" "$dir/$scope" "$dir" --type 11
    lvx_reads "a folder with $scope tiles coded $sample to an LVX file" "$dir/$scope.lvx"
  done
done

# Folders whose tiles are sampled otherwise than the tile the reader probes: each tile is
# read at its level's sampling, so every output tile has its size and the LVX files verify,
# at every loader count. A 4:2:2 folder with one tile sampled 2x1 1x2 1x1; a 4:2:0 folder of
# 128-pixel tiles (merged in quads by loader threads) with one such tile; a folder whose
# tiles are all sampled 2x2 2x2 2x2 (4:4:4 as a frame sees it), copied into an LVX file and
# back into a folder, which verifies.
mkdir -p "$work/sampled"
convert -size 700x500 plasma:fractal -seed 3 -sampling-factor 4:2:2 "$work/in/s422.jpg" || exit 1
convert -size 1000x700 plasma:fractal -seed 5 -sampling-factor 4:2:0 "$work/in/s420.jpg" || exit 1
check "a 4:2:2 folder" 0 "" "$work/in/s422.jpg" "$work/sampled"
check "a 4:2:0 folder of 128-pixel tiles" 0 "" "$work/in/s420.jpg" "$work/sampled" --tile 128
cp -r "$work/sampled/s422" "$work/sampled/uneven"
cp -r "$work/sampled/s420" "$work/sampled/uneven128"
resample() {  # tile, cjpeg arguments...
  local tile="$1"; shift
  djpeg -pnm "$tile" | cjpeg "$@" > "$tile.new" && mv "$tile.new" "$tile" || exit 1
}
resample "$work/sampled/uneven/TileGroup0/2-0-0.jpg" -sample 2x1,1x2,1x1
resample "$work/sampled/uneven128/TileGroup0/3-1-1.jpg" -sample 2x1,1x2,1x1
for run in "uneven 2-0-0 256x256 0-0-0 175x125" "uneven128 2-0-0 256x256 0-0-0 250x175"; do
  set -- $run
  for loaders in 0 2 8; do
    out="$work/sampled/out-$1-$loaders"
    mkdir -p "$out"
    check "$1 to type 15 at $loaders loaders" 0 "" "$work/sampled/$1" "$out" --type 15 --loaders "$loaders"
    sizes=$(identify -format "%wx%h " "$out/$1/TileGroup0/$2.png" "$out/$1/TileGroup0/$4.png")
    [ "$sizes" = "$3 $5 " ] || { echo "FAIL $1 to type 15 at $loaders loaders: tiles of $sizes"; failures=$((failures + 1)); }
    check "$1 to type 13 at $loaders loaders" 0 "" "$work/sampled/$1" "$out" --type 13 --loaders "$loaders"
    check "verify of $1's type 13 file at $loaders loaders" 0 "" "$out/$1.lvx" "$out" --type 6
  done
done
cp -r "$work/sampled/s422" "$work/sampled/even2x2"
printf '0;\n1;\n2;\n' > "$work/sampled/scans"
for tile in "$work"/sampled/even2x2/TileGroup0/*.jpg; do
  resample "$tile" -sample 2x2,2x2,2x2 -scans "$work/sampled/scans"
done
check "verify of a folder sampled 2x2 2x2 2x2" 0 "" "$work/sampled/even2x2" "$work/sampled" --type 6
check "that folder to an LVX file" 0 "" "$work/sampled/even2x2" "$work/sampled" --type 11
check "verify of its LVX file" 0 "" "$work/sampled/even2x2.lvx" "$work/sampled" --type 6
for loaders in 0 2 8; do
  mkdir -p "$work/sampled/back$loaders"
  check "its LVX file to a folder at $loaders loaders" 0 "" "$work/sampled/even2x2.lvx" "$work/sampled/back$loaders" --loaders "$loaders"
  check "verify of that folder at $loaders loaders" 0 "" "$work/sampled/back$loaders/even2x2" "$work/sampled" --type 6 --loaders "$loaders"
done

# Tiles of our folders coded again as another tiler or an editor leaves them. A tile of a
# 128-pixel folder with other tables or another sampling is not merged with its quad on
# their coefficients: the 256-pixel tile that holds it is the folder's own decode (within
# 40 dB), the same at every loader count, in a folder of PNG tiles and in an LVX file of
# them. A single-tile level sampled otherwise costs only itself: the LVX file copies the
# full resolution byte for byte and a PNG folder is its exact decode. A grey or RGB-coded
# first tile is decoded and coded again like its neighbours. Each also to an LVX file of
# JPEG tiles, where a tile coded unlike its level is coded again as its level's.
mkdir -p "$work/recoded"
cjpeg -quality 90 "$work/sampling/p.ppm" > "$work/recoded/p.jpg" || exit 1
check "a 128-pixel folder to code again" 0 "" "$work/recoded/p.jpg" "$work/recoded" --type 0 --tile 128
mv "$work/recoded/p" "$work/recoded/p128"
check "a 256-pixel folder to code again" 0 "" "$work/recoded/p.jpg" "$work/recoded" --type 0
psnr() {  # label, source folder, output, bound in dB
  /usr/bin/python3 "$tools/folder_tile_psnr.py" "$2" "$3" "$4" > "$work/psnr" ||
    { echo "FAIL $1: a tile at $(cat "$work/psnr") dB against the folder's decode"; failures=$((failures + 1)); }
}
for recode in "q60 3-1-1 -quality 60" "s1x1 3-1-1 -sample 1x1" "s221 3-1-1 -sample 2x2,2x1,1x1" \
              "top1x1 0-0-0 -sample 1x1" "top221 0-0-0 -sample 2x2,2x1,2x1" \
              "grey 2-0-0 -grayscale" "rgb 2-0-0 -rgb"; do
  set -- $recode
  name=$1 tile=$2; shift 2
  case $tile in 3-1-1) from=p128 ;; *) from=p ;; esac
  cp -r "$work/recoded/$from" "$work/recoded/$name"
  resample "$work/recoded/$name/TileGroup0/$tile.jpg" "$@"
  for loaders in 0 1 8; do
    out="$work/recoded/out$loaders"
    mkdir -p "$out"
    check "$name to type 15 at $loaders loaders" 0 "" "$work/recoded/$name" "$out" --type 15 --loaders "$loaders"
    psnr "$name to type 15 at $loaders loaders" "$work/recoded/$name" "$out/$name" 40
    check "$name to type 13 at $loaders loaders" 0 "" "$work/recoded/$name" "$out" --type 13 --loaders "$loaders"
    mkdir -p "$out/back"
    check "$name's type 13 file to PNG tiles" 0 "" "$out/$name.lvx" "$out/back" --type 15
    psnr "$name to type 13 at $loaders loaders" "$work/recoded/$name" "$out/back/$name" 40
    mkdir -p "$out/jpeg"
    check "$name to type 11 at $loaders loaders" 0 "" "$work/recoded/$name" "$out/jpeg" --type 11 --loaders "$loaders"
    psnr "$name to type 11 at $loaders loaders" "$work/recoded/$name" "$out/jpeg/$name.lvx" 40
  done
  for loaders in 1 8; do
    diff -r "$work/recoded/out0/$name" "$work/recoded/out$loaders/$name" > /dev/null ||
      { echo "FAIL $name to type 15: other PNG tiles at $loaders loaders than at 0"; failures=$((failures + 1)); }
  done
  rm -rf "$work"/recoded/out*
done
for name in top1x1 top221; do
  mkdir -p "$work/recoded/lvx"
  check "$name to an LVX file" 0 "" "$work/recoded/$name" "$work/recoded/lvx" --type 11
  # Copied: whole tiles byte for byte, edge tiles padded to whole ones on their blocks, so
  # that the LVX file copied back to a folder gives the folder's own tiles.
  /usr/bin/python3 - "$work/recoded/$name" "$work/recoded/lvx/$name.lvx" <<'PY' ||
import struct, sys, tifffile
folder, lvx = sys.argv[1], sys.argv[2]
def frame(data):
    at = data.find(b"\xff\xc0")
    return struct.unpack(">HH", data[at + 5:at + 9])[::-1]
with tifffile.TiffFile(lvx) as tif:
    page = tif.pages[0]
    assert page.tags["YCbCrSubSampling"].value == (2, 2), "declares %s" % (page.tags["YCbCrSubSampling"].value,)
    for i, (at, count) in enumerate(zip(page.dataoffsets, page.databytecounts)):
        tif.filehandle.seek(at)
        stored = tif.filehandle.read(count)
        with open("%s/TileGroup0/2-%d-%d.jpg" % (folder, i % 3, i // 3), "rb") as f:
            own = f.read()
        assert frame(stored) == (256, 256), "tile %d is %s" % (i, frame(stored))
        assert frame(own) != (256, 256) or stored == own, "tile %d is not the folder's" % i
PY
    { echo "FAIL $name to an LVX file: its full resolution is not the folder's tiles"; failures=$((failures + 1)); }
  mkdir -p "$work/recoded/back"
  check "$name's LVX file to a folder" 0 "" "$work/recoded/lvx/$name.lvx" "$work/recoded/back" --type 0
  for tile in "$work/recoded/$name"/TileGroup0/2-*.jpg; do
    cmp -s "$tile" "$work/recoded/back/$name/TileGroup0/$(basename "$tile")" ||
      { echo "FAIL $name's LVX file to a folder: $(basename "$tile") is not the folder's"; failures=$((failures + 1)); }
  done
  mkdir -p "$work/recoded/png"
  check "$name to PNG tiles" 0 "" "$work/recoded/$name" "$work/recoded/png" --type 15
  psnr "$name to PNG tiles, exactly" "$work/recoded/$name" "$work/recoded/png/$name" 99
done

# A failed tile or strip is named with its reason at every loader count: a folder of
# 128-pixel tiles whose base tile (1, 1) is cut in half (merged loaders read it in a quad
# with three good tiles), and a JPEG strip file whose strip 1 or last strip has a byte count
# of 0 or 0x7fffffff, or an offset past the file's end.
cp -r "$work/sampled/s420" "$work/sampled/cut128"
tile="$work/sampled/cut128/TileGroup0/3-1-1.jpg"
head -c $(($(stat -c %s "$tile") / 2)) "$tile" > "$tile.new" && mv "$tile.new" "$tile"
for loaders in 0 2 8; do
  mkdir -p "$work/sampled/cut$loaders"
  check "a folder with a tile cut in half at $loaders loaders" 1 \
    "^failed: Failed to decode raw tile x:1 y:1 on layer 0: tile 3-1-1 (level-column-row) does not decode (Premature end of JPEG file)$" \
    "$work/sampled/cut128" "$work/sampled/cut$loaders" --type 15 --loaders "$loaders"
done
size=$(stat -c %s "$work/in/strips.tif")
for damage in "279 0 its byte count is 0" \
              "279 2147483647 its byte count 2147483647 is more than the file's $size bytes" \
              "273 $((size + 100)) Read error"; do
  set -- $damage
  tag=$1 value=$2; shift 2
  for strip in 1 12; do
    cp "$work/in/strips.tif" "$work/in/strip-damage.tif"
    /usr/bin/python3 "$tools/set_tiff_tag.py" "$work/in/strip-damage.tif" 0 "$tag" "$value" "$strip" || exit 1
    for loaders in 0 1 8; do
      check "strip $strip with tag $tag set to $value at $loaders loaders" 1 \
        "^failed: Failed to load next strip: TIFF JPEG strip $strip cannot be decoded: $*" \
        "$work/in/strip-damage.tif" "$work/strips" --loaders "$loaders"
    done
  done
done
[ "$(ls "$work/strips")" = strips ] || { echo "FAIL failed strip runs left outputs behind:"; ls "$work/strips"; failures=$((failures + 1)); }

# Every JPEG tile of an LVX file is a whole TileWidth x TileLength frame, edge tiles too, on
# every path: OpenSlide reads each level whole (its full resolution close to the picture, its
# last tile column and row too) and libtiff reads every tile without "Improper JPEG
# strip/tile size". Odd-sized pictures (700 x 500 at 256-pixel tiles, 300 x 200 at 128)
# converted from the picture, its folder, its LVX and LVP files, and a tiled JPEG TIFF of it
# that libtiff wrote (128-pixel tiles, tables in JPEGTables).
mkdir -p "$work/odd"
lvx_whole_frames() {  # label, LVX file, reference picture
  local line warned
  line=$(/usr/bin/python3 "$tools/check_lvx_openslide.py" "$2" "$3" 2>&1) ||
    { echo "FAIL $1: $line"; failures=$((failures + 1)); }
  tiffcp "$2" "$work/odd/read.tif" > "$work/odd/read.err" 2>&1
  warned=$(grep -c "Improper JPEG strip/tile size" "$work/odd/read.err")
  [ "$warned" = 0 ] || { echo "FAIL $1: libtiff warns of $warned tiles, first: $(grep -m1 "Improper JPEG" "$work/odd/read.err")"; failures=$((failures + 1)); }
  rm -f "$work/odd/read.tif"
}
for run in "700x500 256" "300x200 128"; do
  set -- $run
  size=$1 tile=$2
  dir="$work/odd/$size"
  mkdir -p "$dir/made" "$dir/lvx"
  convert -seed 7 -size "$size" plasma:fractal -depth 8 "$dir/odd.ppm" || exit 1
  cjpeg -quality 92 "$dir/odd.ppm" > "$dir/odd.jpg" || exit 1
  djpeg -pnm "$dir/odd.jpg" > "$dir/shows.ppm" || exit 1
  convert "$dir/shows.ppm" -compress none "$dir/shows.tif" || exit 1
  tiffcp -c jpeg:90 -t -w 128 -l 128 "$dir/shows.tif" "$dir/odd.tif" || exit 1
  for type in 0 11 7; do
    check "the $size picture to type $type at $tile-pixel tiles" 0 "" "$dir/odd.jpg" "$dir/made" --type "$type" --tile "$tile"
  done
  for source in odd.jpg made/odd made/odd.lvx made/odd.lvp odd.tif; do
    out="$dir/lvx/$(echo "$source" | tr '/.' '--')"
    mkdir -p "$out"
    check "the $size $source to an LVX file" 0 "" "$dir/$source" "$out" --type 11 --tile "$tile"
    lvx_whole_frames "the $size $source to an LVX file" "$out/odd.lvx" "$dir/shows.ppm"
  done
done
# Folders keep their cut edge tiles: the corner of the 700 x 500 folder's base is 188 x 244.
sizes=$(identify -format "%wx%h " "$work/odd/700x500/made/odd/TileGroup0/2-2-1.jpg")
[ "$sizes" = "188x244 " ] || { echo "FAIL the 700 x 500 folder's corner tile is $sizes"; failures=$((failures + 1)); }
# An LVX file written with cut edge tiles (as they were before every tile became a whole
# frame) still verifies and converts: to a folder that keeps the cut sizes, to an LVP file,
# and to an LVX file of whole frames.
/usr/bin/python3 "$tools/make_cut_edge_lvx.py" "$work/odd/cut.lvx" > /dev/null || exit 1
mkdir -p "$work/odd/from-cut"
check "verify of an LVX file with cut edge tiles" 0 "" "$work/odd/cut.lvx" "$work/odd/from-cut" --type 6
for type in 0 11 7; do
  check "an LVX file with cut edge tiles to type $type" 0 "" "$work/odd/cut.lvx" "$work/odd/from-cut" --type "$type"
done
sizes=$(cd "$work/odd/from-cut/cut/TileGroup0" && identify -format "%f %wx%h\n" 2-1-0.jpg 2-2-0.jpg 2-0-1.jpg 2-2-1.jpg 1-1-0.jpg 0-0-0.jpg | tr '\n' ' ')
[ "$sizes" = "2-1-0.jpg 128x128 2-2-0.jpg 44x128 2-0-1.jpg 128x72 2-2-1.jpg 44x72 1-1-0.jpg 22x100 0-0-0.jpg 75x50 " ] ||
  { echo "FAIL the folder of the LVX file with cut edge tiles has tiles of $sizes"; failures=$((failures + 1)); }
check "verify of its folder" 0 "" "$work/odd/from-cut/cut" "$work/odd/from-cut" --type 6
/usr/bin/python3 "$tools/check_lvp.py" "$work/odd/from-cut/cut.lvp" > /dev/null ||
  { echo "FAIL the LVP file of the LVX file with cut edge tiles does not check"; failures=$((failures + 1)); }
check "verify of its LVP file" 0 "" "$work/odd/from-cut/cut.lvp" "$work/odd/from-cut" --type 6
check "verify of its LVX file" 0 "" "$work/odd/from-cut/cut.lvx" "$work/odd/from-cut" --type 6
lvx_whole_frames "the LVX file with cut edge tiles to an LVX file" "$work/odd/from-cut/cut.lvx" "$work/odd/cut.ppm"

# A source whose first tile cannot be read fails naming that tile and why, with the same
# line at any number of loaders: a folder without it, an LVX file whose first tile's frame
# is 129 pixels wide or holds no bytes, an LVP file whose first tile's table block has no
# frame. A verify of a strip file with an empty strip names the strip as its conversion does.
mkdir -p "$work/named" "$work/named-out"
convert -size 700x500 gradient:navy-orange -attenuate 0.4 +noise Gaussian "$work/named/p.ppm" || exit 1
cjpeg -quality 90 "$work/named/p.ppm" > "$work/named/p.jpg" || exit 1
check "the named sources' folder" 0 "" "$work/named/p.jpg" "$work/named" --type 0
check "the named sources' LVX file" 0 "" "$work/named/p.jpg" "$work/named" --type 11
check "the named sources' LVP file" 0 "" "$work/named/p.jpg" "$work/named" --type 7
cp -r "$work/named/p" "$work/named/nofirst" && rm "$work/named/nofirst/TileGroup0/2-0-0.jpg"
/usr/bin/python3 "$tools/damage_jpeg_tile.py" "$work/named/p.lvx" "$work/named/w129.lvx" width129 || exit 1
/usr/bin/python3 "$tools/damage_jpeg_tile.py" "$work/named/p.lvx" "$work/named/empty.lvx" empty || exit 1
/usr/bin/python3 "$tools/damage_jpeg_tile.py" "$work/named/p.lvp" "$work/named/noframe.lvp" soi-eoi || exit 1
cp "$work/in/strips.tif" "$work/named/strip1.tif"
/usr/bin/python3 "$tools/set_tiff_tag.py" "$work/named/strip1.tif" 0 279 0 1 || exit 1
raw="Raw tile 2-0-0 (level-column-row) cannot be copied"
for loaders in 0 2 8; do
  for case in "nofirst|11|$raw: its file TileGroup0/2-0-0.jpg is missing" \
              "nofirst|15|Failed to load raw tile x:0 y:0 on layer 0: tile 2-0-0 (level-column-row) cannot be read: its file TileGroup0/2-0-0.jpg is missing" \
              "w129.lvx|11|$raw: its frame is 129x256, not 256x256" \
              "w129.lvx|0|$raw: its frame is 129x256, not 256x256" \
              "empty.lvx|11|$raw: its byte count is 0" \
              "empty.lvx|0|$raw: its byte count is 0" \
              "noframe.lvp|7|$raw: its table block 7 has no frame header" \
              "strip1.tif|6|Failed to load next strip: TIFF JPEG strip 1 cannot be decoded: its byte count is 0"; do
    IFS='|' read -r input type line <<< "$case"
    check "$input to type $type at $loaders loaders" 1 "^failed: $(printf '%s' "$line" | sed 's/[].[]/\\&/g')$" \
      "$work/named/$input" "$work/named-out" --type "$type" --loaders "$loaders"
  done
done
[ -z "$(ls -A "$work/named-out")" ] || { echo "FAIL named failures left:"; ls -A "$work/named-out"; failures=$((failures + 1)); }
# An LVX file whose first tile carries no Huffman tables (it decodes with the standard ones)
# makes the same LVP file at every number of loaders, whose every tile decodes.
/usr/bin/python3 "$tools/damage_jpeg_tile.py" "$work/named/p.lvx" "$work/named/nodht.lvx" no-dht || exit 1
for loaders in 0 2 8; do
  mkdir -p "$work/nodht$loaders"
  check "an LVX file without first-tile Huffman tables to an LVP file at $loaders loaders" 0 "" \
    "$work/named/nodht.lvx" "$work/nodht$loaders" --type 7 --loaders "$loaders"
done
{ cmp -s "$work/nodht0/nodht.lvp" "$work/nodht2/nodht.lvp" && cmp -s "$work/nodht0/nodht.lvp" "$work/nodht8/nodht.lvp"; } ||
  { echo "FAIL the LVP files of the tile without Huffman tables differ with the loaders"; failures=$((failures + 1)); }
/usr/bin/python3 "$tools/check_lvp.py" "$work/nodht0/nodht.lvp" > /dev/null ||
  { echo "FAIL the LVP file of the tile without Huffman tables does not check"; failures=$((failures + 1)); }

# The tool's own folders of odd tile sizes convert to PNG tiles, the same at every number of
# loaders, their full resolution close to the picture: chroma planes of odd tiles set side
# by side would drift from the image's, and show.
for size in 129 255; do
  mkdir -p "$work/odd$size"
  check "a folder of $size-pixel tiles" 0 "" "$work/named/p.jpg" "$work/odd$size" --type 0 --tile "$size"
  for type in 13 15; do
    for loaders in 0 2 8; do
      mkdir -p "$work/odd$size-$type-$loaders"
      check "a folder of $size-pixel tiles to type $type at $loaders loaders" 0 "" \
        "$work/odd$size/p" "$work/odd$size-$type-$loaders" --type "$type" --loaders "$loaders"
    done
    for loaders in 2 8; do
      diff -r -q "$work/odd$size-$type-0" "$work/odd$size-$type-$loaders" > /dev/null ||
        { echo "FAIL folder of $size-pixel tiles to type $type: $loaders loaders differ from 0"; failures=$((failures + 1)); }
    done
  done
  /usr/bin/python3 - "$work/named/p.jpg" "$work/odd$size-15-0/p" <<'PY' ||
import glob, os, sys
import numpy as np
from PIL import Image
src = np.asarray(Image.open(sys.argv[1]).convert("RGB")).astype(float)
tiles = glob.glob(os.path.join(sys.argv[2], "TileGroup*", "*.png"))
top = max(int(os.path.basename(t).split("-")[0]) for t in tiles)
for t in tiles:
    z, x, y = map(int, os.path.basename(t)[:-4].split("-"))
    if z != top:
        continue
    got = np.asarray(Image.open(t).convert("RGB")).astype(float)
    want = src[y * 256:y * 256 + got.shape[0], x * 256:x * 256 + got.shape[1]]
    psnr = 10 * np.log10(255.0 ** 2 / max(((got - want) ** 2).mean(), 1e-9))
    if psnr < 30:
        sys.exit("tile %s: %.1f dB against the picture" % (os.path.basename(t), psnr))
PY
    { echo "FAIL the PNG tiles of the $size-pixel folder stray from the picture"; failures=$((failures + 1)); }
done

# A failed run removes the folder it made, with the tiles it wrote: an LVX file whose later
# tile holds 10 bytes to a folder, and a folder whose edge tile is cut in half to PNG tiles.
mkdir -p "$work/halfmade"
cp "$work/named/p.lvx" "$work/named/late.lvx"
/usr/bin/python3 "$tools/set_tiff_tag.py" "$work/named/late.lvx" 0 325 10 5 || exit 1
cp -r "$work/named/p" "$work/named/edge"
edge="$work/named/edge/TileGroup0/2-2-1.jpg"
head -c $(($(stat -c %s "$edge") / 2)) "$edge" > "$edge.cut" && mv "$edge.cut" "$edge"
for loaders in 0 2 8; do
  check "an LVX file with a damaged later tile to a folder at $loaders loaders" 1 \
    "^failed: Raw tile 2-2-1 (level-column-row) cannot be copied: " \
    "$work/named/late.lvx" "$work/halfmade" --type 0 --loaders "$loaders"
  check "a folder with a damaged edge tile to PNG tiles at $loaders loaders" 1 "^failed: " \
    "$work/named/edge" "$work/halfmade" --type 15 --loaders "$loaders"
done
[ -z "$(ls -A "$work/halfmade")" ] || { echo "FAIL failed runs left half-made folders:"; find "$work/halfmade" | head; failures=$((failures + 1)); }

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

# A level's coding is the one most of its tiles share, not its first tile's. One tile of a
# 1023 x 769 picture's folder coded again (RGB-coded, sampled otherwise, or at another
# quality), first, inside or last, costs only itself: copied into an LVX file it is decoded
# and coded again (libtiff reads the file without a warning, its colours right), every other
# whole tile is copied byte for byte, and the file is the same at 1 and 8 loaders; PNG tiles
# are the folder's own decode, exactly but for a tile whose chroma is not the level's, which
# goes through the level's planes (within 40 dB). An LVX and an LVP file whose first
# full-resolution tile alone is grey copy to a folder, an LVP and an LVX file.
mkdir -p "$work/odd"
convert -size 1023x769 plasma:fractal -seed 11 "$work/odd/p.ppm" || exit 1
for s in 1x1 2x2; do
  cjpeg -quality 90 -sample "$s" "$work/odd/p.ppm" > "$work/odd/p$s.jpg" || exit 1
  check "a $s folder to code a tile of again" 0 "" "$work/odd/p$s.jpg" "$work/odd" --type 0
done
for row in "rgb-first 1x1 2-0-0 40 -quality 90 -rgb" "rgb-inner 1x1 2-1-1 40 -quality 90 -rgb" \
           "s444-first 2x2 2-0-0 40 -quality 90 -sample 1x1" "s422-last 2x2 2-3-3 40 -quality 90 -sample 2x1" \
           "q50-first 1x1 2-0-0 99 -quality 50 -sample 2x2" "q50-inner 1x1 2-1-2 99 -quality 50 -sample 2x2" \
           "q50-last 1x1 2-3-3 99 -quality 50 -sample 2x2"; do
  set -- $row
  name=$1 from=$2 odd=$3 png=$4; shift 4
  folder="$work/odd/$name"
  cp -r "$work/odd/p$from" "$folder"
  djpeg -pnm "$folder/TileGroup0/$odd.jpg" | cjpeg "$@" > "$work/odd/tile.jpg" &&
    mv "$work/odd/tile.jpg" "$folder/TileGroup0/$odd.jpg" || exit 1
  for loaders in 1 8; do
    out="$work/odd/out$loaders"
    mkdir -p "$out"
    check "$name to an LVX file at $loaders loaders" 0 "" "$folder" "$out" --type 11 --loaders "$loaders"
    warnings=$(tiffcp "$out/$name.lvx" "$work/odd/read.tif" 2>&1 > /dev/null)
    [ -z "$warnings" ] || { echo "FAIL $name's LVX file read by libtiff: $warnings"; failures=$((failures + 1)); }
    rm -f "$work/odd/read.tif"
    psnr "$name to an LVX file at $loaders loaders" "$folder" "$out/$name.lvx" 30
    check "$name to PNG tiles at $loaders loaders" 0 "" "$folder" "$out" --type 15 --loaders "$loaders"
    psnr "$name to PNG tiles at $loaders loaders" "$folder" "$out/$name" "$png"
  done
  cmp -s "$work/odd/out1/$name.lvx" "$work/odd/out8/$name.lvx" ||
    { echo "FAIL $name: another LVX file at 8 loaders than at 1"; failures=$((failures + 1)); }
  /usr/bin/python3 "$tools/check_lvx_openslide.py" "$work/odd/out1/$name.lvx" "$work/odd/p.ppm" 28 > "$work/odd/slide" 2>&1 ||
    { echo "FAIL $name's LVX file in OpenSlide: $(cat "$work/odd/slide")"; failures=$((failures + 1)); }
  /usr/bin/python3 - "$folder" "$work/odd/out1/$name.lvx" "$odd" <<'PY' ||
import sys, tifffile
folder, lvx, odd = sys.argv[1:]
with tifffile.TiffFile(lvx) as tif:
    page = tif.pages[0]
    cols = -(-page.imagewidth // page.tilewidth)
    for i, (at, count) in enumerate(zip(page.dataoffsets, page.databytecounts)):
        x, y = i % cols, i // cols
        if "2-%d-%d" % (x, y) == odd or x == cols - 1 or y == -(-page.imagelength // page.tilelength) - 1:
            continue  # the odd tile is coded again, edge tiles are padded
        tif.filehandle.seek(at)
        with open("%s/TileGroup0/2-%d-%d.jpg" % (folder, x, y), "rb") as f:
            assert tif.filehandle.read(count) == f.read(), "tile 2-%d-%d is not the folder's" % (x, y)
PY
    { echo "FAIL $name to an LVX file: its like tiles are not copied byte for byte"; failures=$((failures + 1)); }
  rm -rf "$work"/odd/out*
done
check "a 4:2:0 LVX file to give a grey tile" 0 "" "$work/odd/p2x2.jpg" "$work/odd" --type 11
check "a 4:2:0 LVP file to give a grey tile" 0 "" "$work/odd/p2x2.jpg" "$work/odd" --type 7
for made in lvx lvp; do
  /usr/bin/python3 "$tools/damage_jpeg_tile.py" "$work/odd/p2x2.$made" "$work/odd/grey.$made" grey || exit 1
  for type in 0 7 11; do
    mkdir -p "$work/odd/grey-$made-$type"
    check "an $made file with a grey first tile to type $type" 0 "" "$work/odd/grey.$made" "$work/odd/grey-$made-$type" --type "$type"
  done
  warnings=$(tiffcp "$work/odd/grey-$made-11/grey.lvx" "$work/odd/read.tif" 2>&1 > /dev/null)
  [ -z "$warnings" ] || { echo "FAIL the $made file with a grey first tile read by libtiff: $warnings"; failures=$((failures + 1)); }
  rm -f "$work/odd/read.tif"
done

# Every LVX file's tiles are sequential JPEG frames whose sides are multiples of 16: a tile
# size asked for or kept from the source that is not one is taken up to the next (129 to
# 144, 255 to 256, 120 to 128) with a line in the log, and progressive tiles are made
# sequential on their coefficients, whole tiles keeping every coefficient. libtiff reads
# every file without a warning, OpenSlide shows the picture, and no tile is progressive.
s16="$work/sixteen"
mkdir -p "$s16/out"
lvx_sequential_tiles() {  # label, LVX file, reference picture, tile side, [source of whole tiles]
  local line
  if tiffinfo "$2" 2>/dev/null | grep -q "Compression Scheme: 34933"; then
    # PNG tiles, which libtiff and OpenSlide do not decode: libtiff reads the directories.
    tiffinfo "$2" > /dev/null 2> "$s16/read.err"
  else
    line=$(/usr/bin/python3 "$tools/check_lvx_openslide.py" "$2" "$3" 2>&1) ||
      { echo "FAIL $1: $line"; failures=$((failures + 1)); }
    tiffcp "$2" "$s16/read.tif" > "$s16/read.err" 2>&1
    rm -f "$s16/read.tif"
  fi
  [ ! -s "$s16/read.err" ] || { echo "FAIL $1: libtiff warns: $(head -1 "$s16/read.err")"; failures=$((failures + 1)); }
  line=$(/usr/bin/python3 - "$2" "$3" "$4" "${5:-}" <<'PY' 2>&1
import glob, io, os, sys
import numpy as np
import tifffile
from PIL import Image
path, shows, side, source = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]

def tiles_of(page, data):
    return [data[o:o + n] for o, n in zip(page.dataoffsets, page.databytecounts)]

def frame_marker(tile):
    at = 2
    while at + 4 <= len(tile) and tile[at] == 0xFF:
        m = tile[at + 1]
        if 0xC0 <= m <= 0xCF and m not in (0xC4, 0xC8, 0xCC):
            return m
        at += 2 + (tile[at + 2] << 8 | tile[at + 3])
    return None

def decoded(tile):
    return np.asarray(Image.open(io.BytesIO(tile)).convert("RGB"))

data = open(path, "rb").read()
with tifffile.TiffFile(path) as tif:
    pages = list(tif.pages)
    for z, page in enumerate(pages):
        if (page.tilewidth, page.tilelength) != (side, side):
            sys.exit("directory %d has tiles of %dx%d" % (z, page.tilewidth, page.tilelength))
        if page.compression != 7:
            continue
        for i, tile in enumerate(tiles_of(page, data)):
            if frame_marker(tile) not in (0xC0, 0xC1, 0xC9):
                sys.exit("tile %d of directory %d has frame marker %s" % (i, z, frame_marker(tile)))
    # The full resolution, its tiles set side by side, shows the picture.
    base = pages[0]
    width, height = base.imagewidth, base.imagelength
    across = -(-width // side)
    tiles = tiles_of(base, data)
    full = np.zeros((-(-height // side) * side, across * side, 3), np.uint8)
    for i, tile in enumerate(tiles):
        x, y = i % across, i // across
        full[y * side:(y + 1) * side, x * side:(x + 1) * side] = decoded(tile)
    want = np.asarray(Image.open(shows).convert("RGB")).astype(float)
    mse = ((full[:height, :width].astype(float) - want) ** 2).mean()
    psnr = 10 * np.log10(255.0 ** 2 / max(mse, 1e-9))
    if psnr < 30:
        sys.exit("its full resolution is %.1f dB from the picture" % psnr)
    if not source:
        sys.exit(0)
    # Whole tiles of the full resolution decode as the source's tiles at the same place:
    # the same coefficients under the same tables.
    if os.path.isdir(source):
        files = glob.glob(os.path.join(source, "TileGroup*", "*.jpg"))
        top = max(int(os.path.basename(f).split("-")[0]) for f in files)
        own = {}
        for f in files:
            z, x, y = map(int, os.path.basename(f)[:-4].split("-"))
            if z == top:
                own[(x, y)] = open(f, "rb").read()
    else:
        with tifffile.TiffFile(source) as src:
            raw = open(source, "rb").read()
            own = {(i % across, i // across): t for i, t in enumerate(tiles_of(src.pages[0], raw))}
    whole = 0
    for i, tile in enumerate(tiles):
        x, y = i % across, i // across
        if (x + 1) * side > width or (y + 1) * side > height:
            continue
        if not np.array_equal(decoded(tile), decoded(own[(x, y)])):
            sys.exit("whole tile %d,%d decodes otherwise than the source's" % (x, y))
        whole += 1
    if whole == 0:
        sys.exit("no whole tile to compare")
PY
) || { echo "FAIL $1: $line"; failures=$((failures + 1)); }
}
convert -seed 11 -size 700x500 plasma:fractal -depth 8 "$s16/p.ppm" || exit 1
cjpeg -quality 90 -sample 2x2 "$s16/p.ppm" > "$s16/p.jpg" || exit 1
djpeg -pnm "$s16/p.jpg" > "$s16/shows.ppm" || exit 1
for size in 129 255; do
  check "a folder of $size-pixel tiles for LVX files" 0 "" "$s16/p.jpg" "$s16" --type 0 --tile "$size"
  mv "$s16/p" "$s16/p$size"
done
/usr/bin/python3 "$tools/make_cut_edge_lvx.py" "$s16/t120.lvx" --size 700x500 --tile 120 > /dev/null || exit 1
check "verify of an LVX file of 120-pixel tiles" 0 "" "$s16/t120.lvx" "$s16/out" --type 6
check "an LVX file of 120-pixel tiles to a folder" 0 "" "$s16/t120.lvx" "$s16/out" --type 0
grep -q 'TILESIZE="120"' "$s16/out/t120/ImageProperties.xml" ||
  { echo "FAIL the folder of the LVX file of 120-pixel tiles does not keep them"; failures=$((failures + 1)); }
# Input, type, tile option, the LVX file's tile side, its picture, and whether the log says
# the side was taken up.
for case in "p.jpg|11|--tile 129|144|shows.ppm|yes" "p.jpg|13|--tile 129|144|shows.ppm|yes" \
            "p129|11||144|shows.ppm|yes" "p129|13||256|shows.ppm|no" \
            "p255|11||256|shows.ppm|yes" "t120.lvx|11||128|t120.ppm|yes" \
            "t120.lvx|13||256|t120.ppm|no"; do
  IFS='|' read -r input type tile side shows said <<< "$case"
  out="$s16/out/$input-$type"
  mkdir -p "$out"
  check "$input $tile to type $type" 0 "" "$s16/$input" "$out" --type "$type" $tile
  grep -q "the LVX file has tiles of $side x $side$" "$work/out" && got=yes || got=no
  [ "$got" = "$said" ] || { echo "FAIL $input $tile to type $type: the log's line on the $side-pixel tiles: $got"; failures=$((failures + 1)); }
  lvx_sequential_tiles "$input $tile to type $type" "$(ls "$out"/*.lvx)" "$s16/$shows" "$side"
done
# Progressive tiles: the 4:2:0 folder's made progressive by jpegtran, and an LVX file whose
# tiles are progressive, each into an LVX file at 1 and 8 loaders.
check "the 256-pixel folder" 0 "" "$s16/p.jpg" "$s16" --type 0
for tile in "$s16"/p/TileGroup*/*.jpg; do
  jpegtran -progressive -copy all "$tile" > "$tile.new" && mv "$tile.new" "$tile" || exit 1
done
/usr/bin/python3 "$tools/make_cut_edge_lvx.py" "$s16/prog.lvx" --size 700x500 --progressive > /dev/null || exit 1
for case in "p|256|shows.ppm" "prog.lvx|128|prog.ppm"; do
  IFS='|' read -r input side shows <<< "$case"
  for loaders in 1 8; do
    out="$s16/out/progressive-$input-$loaders"
    mkdir -p "$out"
    check "progressive $input to an LVX file at $loaders loaders" 0 "" "$s16/$input" "$out" --type 11 --loaders "$loaders"
    lvx_sequential_tiles "progressive $input to an LVX file at $loaders loaders" "$(ls "$out"/*.lvx)" \
      "$s16/$shows" "$side" "$s16/$input"
  done
done

# A damaged full-resolution tile fails a verify, PNG tiles and an LVP file with one line
# that names the tile (level-column-row) and what its decode said, the same at every number
# of loaders (of several bad tiles, the first the traversal meets). Tiles without
# quantisation tables (coded at quality 20, their tables cut out) fail so, and never decode
# with another tile's tables, in an LVX file, a folder and an LVP file. A folder whose first
# tile is CMYK names it alike to an LVX file and to JPEG tiles.
mkdir -p "$work/cause" "$work/cause-out"
convert -size 300x200 gradient:navy-orange -attenuate 0.4 +noise Gaussian "$work/cause/p.ppm" || exit 1
cjpeg -quality 90 "$work/cause/p.ppm" > "$work/cause/p.jpg" || exit 1
for type in 0 7 11; do
  check "the damaged-tile sources (type $type)" 0 "" "$work/cause/p.jpg" "$work/cause" --type "$type" --tile 128
done
for made in lvx lvp folder; do
  src="$work/cause/p.$made" && [ "$made" = folder ] && src="$work/cause/p"
  /usr/bin/python3 "$tools/damage_jpeg_tile.py" "$src" "$work/cause/nodqt.$made" q20-no-dqt edges || exit 1
done
for kind in precision12 sampling44 half dri1 sof9; do
  /usr/bin/python3 "$tools/damage_jpeg_tile.py" "$work/cause/p.lvx" "$work/cause/$kind.lvx" "$kind" 1,1 || exit 1
done
cp -r "$work/cause/p" "$work/cause/cmyk" &&
  convert "$work/cause/p/TileGroup0/2-0-0.jpg" -colorspace CMYK "$work/cause/cmyk/TileGroup0/2-0-0.jpg" || exit 1
tile="Failed to decode raw tile x:1 y:1 on layer 0: tile 2-1-1 (level-column-row) does not decode"
for loaders in 0 1 2 8; do
  for case in "precision12.lvx|6 13 15|$tile (Unsupported JPEG data precision 12)" \
              "sampling44.lvx|6 13 15|$tile (Sampling factors too large for interleaved scan)" \
              "half.lvx|6 13 15|$tile (Corrupt JPEG data: premature end of data segment)" \
              "dri1.lvx|6 13 15|$tile (Corrupt JPEG data: [0-9]* extraneous bytes before marker 0xd9)" \
              "sof9.lvx|6 13 15|$tile (Corrupt JPEG data: .*)" \
              "nodqt.lvx|6|$tile (Quantization table 0x00 was not defined)" \
              "nodqt.folder|6|$tile (Quantization table 0x00 was not defined)" \
              "nodqt.lvp|6|$tile (Quantization table 0x00 was not defined)" \
              "nodqt.lvx|13 15|$tile (Quantization table 0x00 was not defined)" \
              "nodqt.folder|13 15|$tile (Quantization table 0x00 was not defined)" \
              "nodqt.lvp|13 15|$tile (Quantization table 0x00 was not defined)" \
              "cmyk|13|Failed to decode raw tile x:0 y:0 on layer 0: tile 2-0-0 (level-column-row) does not decode (its 4 components are not coded as Y, Cb and Cr)" \
              "cmyk|11|.*2-0-0 (level-column-row) .*4 components.*"; do
    IFS='|' read -r input types line <<< "$case"
    for type in $types; do
      check "$input to type $type at $loaders loaders" 1 "^failed: $line$" \
        "$work/cause/$input" "$work/cause-out" --type "$type" --loaders "$loaders"
    done
  done
done
# A folder whose single-tile level cannot be read (its frame 0 x 0, of 12-bit samples, or
# of one component before a scan of three) is refused naming that tile and why.
for case in "h0|Empty JPEG image (DNL not supported)" "p12|Unsupported JPEG data precision 12" \
            "c1|Bogus marker length"; do
  IFS='|' read -r kind why <<< "$case"
  cp -r "$work/cause/p" "$work/cause/top$kind"
  /usr/bin/python3 - "$work/cause/top$kind/TileGroup0/0-0-0.jpg" "$kind" <<'PY' || exit 1
import sys
b = bytearray(open(sys.argv[1], "rb").read())
i = b.index(b"\xff\xc0")
if sys.argv[2] == "h0":
    b[i + 5:i + 9] = bytes(4)
elif sys.argv[2] == "p12":
    b[i + 4] = 12
else:
    b[i + 9] = 1
open(sys.argv[1], "wb").write(b)
PY
  for type in 11 15; do
    check "a folder whose tile 0-0-0 is $kind to type $type" 1 \
      "^failed: Error: can't create Lumivex loader for .*top$kind\. Tile 0-0-0 (level-column-row) does not decode ($why)$" \
      "$work/cause/top$kind" "$work/cause-out" --type "$type"
  done
done
[ -z "$(ls -A "$work/cause-out")" ] || { echo "FAIL damaged-tile runs left:"; ls -A "$work/cause-out"; failures=$((failures + 1)); }

# A folder whose smaller levels were halved rounding up (1001 x 701, then 501 x 351 and
# 251 x 176), as other tilers write them, is read at the sizes its tiles are stored at: it
# is copied into an LVX file (its smaller levels cut by a pixel to ours), decoded into PNG
# tiles and verified, at 1 and 8 loaders alike.
mkdir -p "$work/up"
convert -seed 7 -size 1001x701 plasma:fractal "$work/up/p.png" || exit 1
/usr/bin/python3 "$tools/make_halved_up_folder.py" "$work/up/p.png" "$work/up/halved" 256 90 || exit 1
for loaders in 1 8; do
  out="$work/up/out$loaders"
  mkdir -p "$out/png"
  check "a folder halved up to an LVX file at $loaders loaders" 0 "" "$work/up/halved" "$out" --type 11 --loaders "$loaders"
  warnings=$(tiffcp "$out/halved.lvx" "$work/up/read.tif" 2>&1 > /dev/null)
  [ -z "$warnings" ] || { echo "FAIL the halved-up folder's LVX file read by libtiff: $warnings"; failures=$((failures + 1)); }
  rm -f "$work/up/read.tif"
  psnr "a folder halved up to an LVX file at $loaders loaders" "$work/up/halved" "$out/halved.lvx" 40
  check "a folder halved up to type 13 at $loaders loaders" 0 "" "$work/up/halved" "$out" --type 13 --loaders "$loaders"
  check "a folder halved up to type 15 at $loaders loaders" 0 "" "$work/up/halved" "$out/png" --type 15 --loaders "$loaders"
  psnr "a folder halved up to type 15 at $loaders loaders" "$work/up/halved" "$out/png/halved" 40
  check "verify of a folder halved up at $loaders loaders" 0 "" "$work/up/halved" "$out" --type 6 --loaders "$loaders"
done
cmp -s "$work/up/out1/halved.lvx" "$work/up/out8/halved.lvx" ||
  { echo "FAIL a folder halved up: another LVX file at 8 loaders than at 1"; failures=$((failures + 1)); }
/usr/bin/python3 "$tools/check_lvx_openslide.py" "$work/up/out1/halved.lvx" "$work/up/p.png" 30 > "$work/up/slide" 2>&1 ||
  { echo "FAIL the halved-up folder's LVX file in OpenSlide: $(cat "$work/up/slide")"; failures=$((failures + 1)); }

# A level's coding is the one most of all its tiles share, colour over grey, and an odd tile
# costs only itself wherever it stands. An LVX file with grey tiles on its corners and centre
# keeps its colours in a folder and an LVP file, its grey tiles exactly as they decode; a
# folder of 4:4:4 tiles with five 4:2:0 tiles of low quality there copies the others exactly
# into an LVX file; an LVX file whose single-tile level, or the first tile of its two-tile
# level, is coded grey or RGB makes a folder and an LVP file; an LVX file whose full
# resolution is coded without Huffman tables, with its quantisation tables in slots 2 and 3 or
# arithmetic-coded codes its two 4:4:4 tiles again.
mkdir -p "$work/odd/out"
convert -seed 4 -size 1280x1024 plasma:fractal -attenuate 0.3 +noise Gaussian "$work/odd/p.ppm" || exit 1
cjpeg -quality 90 "$work/odd/p.ppm" > "$work/odd/p.jpg" || exit 1
check "the odd-tile sources (type 11)" 0 "" "$work/odd/p.jpg" "$work/odd" --type 11 --quality 90
check "the odd-tile sources (type 0)" 0 "" "$work/odd/p.jpg" "$work/odd" --type 0 --quality 90
recode() { /usr/bin/python3 "$tools/recode_tiles.py" "$@" || exit 1; }
probes="0,0 4,0 0,3 4,3 2,1"
recode "$work/odd/p.lvx" "$work/odd/grey5.lvx" 0 "$probes" "djpeg -pnm | cjpeg -quality 90 -grayscale"
recode "$work/odd/p" "$work/odd/low5" 0 all "djpeg -pnm | cjpeg -quality 90 -sample 1x1"
recode "$work/odd/low5" "$work/odd/low5" 0 "$probes" "djpeg -pnm | cjpeg -quality 50"
recode "$work/odd/p.lvx" "$work/odd/topgrey.lvx" 3 "0,0" "djpeg -pnm | cjpeg -quality 90 -grayscale"
recode "$work/odd/p.lvx" "$work/odd/toprgb.lvx" 3 "0,0" "djpeg -pnm | cjpeg -quality 90 -rgb"
recode "$work/odd/p.lvx" "$work/odd/twogrey.lvx" 2 "0,0" "djpeg -pnm | cjpeg -quality 90 -grayscale"
cat > "$work/odd/tables.py" <<'PY'
import sys
b, out, p = sys.stdin.buffer.read(), bytearray(), 2
out += b[:2]
while True:
    m, n = b[p + 1], int.from_bytes(b[p + 2:p + 4], "big")
    seg = bytearray(b[p:p + 2 + n])
    if m == 0xDB and sys.argv[1] == "slot3":
        q = 4
        while q < len(seg):
            seg[q] += 2
            q += 65
    if m == 0xC0 and sys.argv[1] == "slot3":
        for i in range(seg[9]):
            seg[12 + 3 * i] += 2
    if not (m == 0xC4 and sys.argv[1] == "nodht"):
        out += seg
    if m == 0xDA:
        break
    p += 2 + n
sys.stdout.buffer.write(bytes(out) + b[p + 2 + n:])
PY
for kind in nodht slot3 arith; do
  coder="cjpeg -quality 90 | /usr/bin/python3 $work/odd/tables.py $kind"
  [ "$kind" = arith ] && coder="cjpeg -quality 90 -arithmetic"
  recode "$work/odd/p.lvx" "$work/odd/$kind.lvx" 0 all "djpeg -pnm | $coder" --no-shared-tables
  recode "$work/odd/$kind.lvx" "$work/odd/$kind.lvx" 0 "1,1 3,2" "djpeg -pnm | cjpeg -quality 90 -sample 1x1"
done
# Source, type, output, level compared, the tiles that differ from the source's (any PSNR
# above 30 dB; "-" for none). The two-tile level's second tile, 64 pixels wide in a tile of
# 256, is cut to the level's edge by decoding it, as in any file.
for case in "grey5.lvx|0|grey5|0|-" "grey5.lvx|7|grey5.lvp|0|-" "low5|11|low5.lvx|0|0,0 4,0 2,1 0,3 4,3" \
            "topgrey.lvx|0|topgrey|3|-" "topgrey.lvx|7|topgrey.lvp|3|-" \
            "toprgb.lvx|0|toprgb|3|-" "toprgb.lvx|7|toprgb.lvp|3|0,0" \
            "twogrey.lvx|0|twogrey|2|1,0" "twogrey.lvx|7|twogrey.lvp|2|1,0" \
            "nodht.lvx|11|nodht.lvx|0|1,1 3,2" "slot3.lvx|11|slot3.lvx|0|1,1 3,2" \
            "arith.lvx|11|arith.lvx|0|1,1 3,2"; do
  IFS='|' read -r input type made level want <<< "$case"
  for loaders in 1 8; do
    label="$input to type $type at $loaders loaders"
    rm -rf "$work/odd/out" && mkdir -p "$work/odd/out"
    check "$label" 0 "" "$work/odd/$input" "$work/odd/out" --type "$type" --loaders "$loaders"
    out="$work/odd/out/$made"
    [ -e "$out" ] || { echo "FAIL $label: no $made"; failures=$((failures + 1)); continue; }
    got=$(/usr/bin/python3 "$tools/pyramid_tiles_differ.py" "$work/odd/$input" "$out" "$level")
    [ "$(sed 's/:[0-9.]*//g' <<< "$got")" = "${want/#-/}" ] ||
      { echo "FAIL $label: tiles differing from the source's: '$got', not '$want'"; failures=$((failures + 1)); }
    for worst in $(tr ' ' '\n' <<< "$got" | sed 's/.*://'); do
      [ "${worst%.*}" -ge 30 ] || { echo "FAIL $label: a tile coded again at $worst dB"; failures=$((failures + 1)); }
    done
    case "$made" in
      *.lvx) lvx_reads "$label" "$out" ;;
      *.lvp) /usr/bin/python3 "$tools/check_lvp.py" "$out" --quiet ||
               { echo "FAIL $label: the LVP checker refuses it"; failures=$((failures + 1)); } ;;
    esac
  done
done

# A JFIF tile whose components are named R, G and B is YCbCr, as every JPEG library reads it
# (only an LVP file's table blocks hold RGB under such names), and a tile file followed by
# 200 MiB of fill (sparse files: nothing is written) is its tile up to its end marker. Each
# to an LVX file that libtiff reads without a warning, to PNG tiles and, by way of that LVX
# file, to an LVP file; every tile is the folder's own decode. The fill stays behind and is
# never read whole: the LVX file is no larger than the good folder's. An LVX file whose tile
# claims gigabytes is refused naming the tile, before anything is allocated on its word.
mkdir -p "$work/ids"
convert -size 1100x900 -seed 5 plasma:fractal "$work/ids/p.ppm" || exit 1
cjpeg -quality 90 -sample 1x1 "$work/ids/p.ppm" > "$work/ids/p.jpg" || exit 1
check "a 1x1 folder for odd tiles" 0 "" "$work/ids/p.jpg" "$work/ids" --type 0
cp -r "$work/ids/p" "$work/ids/rgbids"
djpeg -pnm "$work/ids/p/TileGroup0/3-2-1.jpg" | cjpeg -quality 90 -sample 1x1 > "$work/ids/rgbids/TileGroup0/3-2-1.jpg" || exit 1
/usr/bin/python3 - "$work/ids/rgbids/TileGroup0/3-2-1.jpg" <<'PY' || exit 1
import sys
b = bytearray(open(sys.argv[1], "rb").read())
i = 2
while b[i + 1] != 0xDA:
    if b[i + 1] == 0xC0:
        b[i + 10:i + 19:3] = b"RGB"
    i += 2 + (b[i + 2] << 8 | b[i + 3])
b[i + 5:i + 11:2] = b"RGB"
open(sys.argv[1], "wb").write(b)
PY
cp -r "$work/ids/p" "$work/ids/fill"
for t in 3-0-0 3-4-0 3-0-3 3-4-3 3-2-0 3-0-1 3-4-1 3-2-3 3-2-1; do
  truncate -s +200M "$work/ids/fill/TileGroup0/$t.jpg" || exit 1
done
mkdir -p "$work/ids/good" "$work/ids/claim-out"
check "the good 1x1 folder to an LVX file" 0 "" "$work/ids/p" "$work/ids/good" --type 11
for name in rgbids fill; do
  folder="$work/ids/$name" out="$work/ids/out-$name"
  mkdir -p "$out/png" "$out/lvp" "$out/back"
  check "$name to an LVX file" 0 "" "$folder" "$out" --type 11
  warnings=$(tiffcp "$out/$name.lvx" "$work/ids/read.tif" 2>&1 > /dev/null)
  [ -z "$warnings" ] || { echo "FAIL $name's LVX file read by libtiff: $warnings"; failures=$((failures + 1)); }
  rm -f "$work/ids/read.tif"
  psnr "$name to an LVX file" "$folder" "$out/$name.lvx" 40
  check "$name to PNG tiles" 0 "" "$folder" "$out/png" --type 15
  psnr "$name to PNG tiles" "$folder" "$out/png/$name" 40
  check "$name's LVX file to an LVP file" 0 "" "$out/$name.lvx" "$out/lvp" --type 7
  /usr/bin/python3 "$tools/check_lvp.py" "$out/lvp/$name.lvp" > /dev/null ||
    { echo "FAIL $name's LVP file does not check"; failures=$((failures + 1)); }
  check "$name's LVP file to PNG tiles" 0 "" "$out/lvp/$name.lvp" "$out/back" --type 15
  psnr "$name's LVP file to PNG tiles" "$folder" "$out/back/$name" 40
done
size=$(stat -c %s "$work/ids/out-fill/fill.lvx")
[ "$size" -le "$(stat -c %s "$work/ids/good/p.lvx")" ] ||
  { echo "FAIL the folder with fill made an LVX file of $size bytes"; failures=$((failures + 1)); }
cp "$work/ids/good/p.lvx" "$work/ids/claim.lvx"
/usr/bin/python3 "$tools/set_tiff_tag.py" "$work/ids/claim.lvx" 0 325 3000000000 0 || exit 1
truncate -s +3G "$work/ids/claim.lvx" || exit 1
check "an LVX file whose tile claims 3 GB" 1 \
  "^failed: .*tile 3-0-0 (level-column-row) cannot be read: its byte count of 3000000000 is more than a 256x256 tile can need$" \
  "$work/ids/claim.lvx" "$work/ids/claim-out" --type 15


# Copied tiles carry every table they use, and tiles coded again on their coefficients read
# back, whatever decoder reads them. Sources: a 4:2:0 folder whose tiles were optimised
# (cjpeg -optimize) but tile 2-1-1, coded plain, with all its Huffman tables cut out (the
# standard ones implied), or only its chroma ones, after optimised tiles; the LVX files of
# that folder with the same tile cut so; an LVX file whose full-resolution tiles all leave
# their chroma tables to the standard ones, one of them coded at another quality (an LVP
# file codes it again with its level's tables); a folder whose single tile is an
# arithmetic-coded frame whose coefficients run past what 8-bit samples give (padded on them
# it would not decode). Each to an LVX file (type 11), an LVP file (7) and PNG tiles (15):
# the LVX file read back through libtiff (one decoder for all its tiles) without a warning;
# LVP files checked and read back as PNG tiles; every full-resolution tile within the bound
# of djpeg's decode of the source's tile (99: equal); or the failed line.
ht="$work/huffman"
mkdir -p "$ht/out"
convert -seed 9 -size 1024x768 plasma:fractal -depth 8 "$ht/p.ppm" || exit 1
cjpeg -quality 90 "$ht/p.ppm" > "$ht/p.jpg" || exit 1
check "a folder to code optimised" 0 "" "$ht/p.jpg" "$ht" --type 0
for made in opt level; do
  cp -r "$ht/p" "$ht/$made"
  for f in "$ht/$made"/TileGroup0/*.jpg; do
    case "$made:$(basename "$f")" in
      opt:2-1-1.jpg|level:2-*) resample "$f" -quality 90 ;;
      *) resample "$f" -quality 90 -optimize ;;
    esac
  done
done
resample "$ht/level/TileGroup0/2-1-1.jpg" -quality 60
for kind in all chroma; do
  cp -r "$ht/opt" "$ht/$kind" &&
    /usr/bin/python3 "$tools/cut_huffman_tables.py" "$kind" "$ht/$kind/TileGroup0/2-1-1.jpg" || exit 1
done
check "the optimised folder to an LVX file" 0 "" "$ht/opt" "$ht" --type 11
check "the folder of one quality to an LVX file" 0 "" "$ht/level" "$ht" --type 11
for kind in no-dht no-chroma-dht; do
  /usr/bin/python3 "$tools/damage_jpeg_tile.py" "$ht/opt.lvx" "$ht/$kind.lvx" "$kind" 1,1 || exit 1
done
/usr/bin/python3 "$tools/damage_jpeg_tile.py" "$ht/level.lvx" "$ht/level-chroma.lvx" no-chroma-dht all || exit 1
arithmetic_past_8_bits="ffd8ffe000104a46494600010100000100010000ffdb004300080606070605080707070909080a0c140d0c0b0b0c1912\
130f141d1a1f1e1d1a1c1c20242e2720222c231c1c2837292c30313434341f27393d38323c2e333432ffdb0043010909\
090c0b0c180d0d1832211c21323232323232323232323232323232303030303030303030303030303030313336393138\
3838383930303635303435323736ffc90011080018102803012200021101031101ffcc000a0010100501101105ffda00\
0c03010002110311003f00ff00cf1e9afcf3927a31771761c890c98382aaa35d31ebfee6c7443b4c29208eee01d7bdb7\
a8479b9fcfb4dacc812a48bf22394453e1fd95785aebed6cfbb78907922bfe912a6279cc4a1d7037b688539246b38576\
9d5942c3b2cc8b41c85e70dd6ede8c4af3e6eb220f47c0ffd9"
printf '%s' "$arithmetic_past_8_bits" | xxd -r -p > "$ht/past8.jpg" || exit 1
mkdir -p "$ht/arith/TileGroup0" && cp "$ht/past8.jpg" "$ht/arith/TileGroup0/0-0-0.jpg"
echo '<IMAGE_PROPERTIES WIDTH="4136" HEIGHT="24" NUMTILES="1" NUMIMAGES="1" VERSION="1.8" TILESIZE="4224" />' \
  > "$ht/arith/ImageProperties.xml"
djpeg "$ht/past8.jpg" > /dev/null || { echo "FAIL the arithmetic frame does not decode"; failures=$((failures + 1)); }
# Source, the folder whose decode it shows, type, bound in dB or the failed line.
for case in "all|opt|11|99" "all|opt|15|99" "chroma|opt|11|99" "chroma|opt|15|99" \
            "no-dht.lvx|opt|11|99" "no-dht.lvx|opt|7|99" "no-dht.lvx|opt|15|99" \
            "no-chroma-dht.lvx|opt|11|99" "no-chroma-dht.lvx|opt|7|99" "no-chroma-dht.lvx|opt|15|99" \
            "level-chroma.lvx|level|11|99" "level-chroma.lvx|level|7|35" "level-chroma.lvx|level|15|99" \
            "arith|arith|11|30" "arith|arith|15|30" \
            "arith|arith|7|failed: Cannot make an LVP file from .*/arith: the LVP output reads its source in strips, and this source is read in tiles only"; do
  IFS='|' read -r input shows type want <<< "$case"
  label="$input to type $type"
  out="$ht/out/$input-$type"
  rm -rf "$out" && mkdir -p "$out"
  if [ "${want#failed: }" != "$want" ]; then
    check "$label" 1 "^$want$" "$ht/$input" "$out" --type "$type"
    continue
  fi
  check "$label" 0 "" "$ht/$input" "$out" --type "$type"
  name=${input%.lvx}
  case "$type" in
    11)
      warnings=$(tiffcp "$out/$name.lvx" "$out/read.tif" 2>&1 > /dev/null)
      [ -z "$warnings" ] || { echo "FAIL $label: libtiff warns: $warnings"; failures=$((failures + 1)); }
      psnr "$label" "$ht/$shows" "$out/$name.lvx" "$want" ;;
    7)
      /usr/bin/python3 "$tools/check_lvp.py" "$out/$name.lvp" --quiet > "$out/lvp" 2>&1 ||
        { echo "FAIL $label: $(head -1 "$out/lvp")"; failures=$((failures + 1)); }
      check "$label, read back" 0 "" "$out/$name.lvp" "$out" --type 15
      psnr "$label" "$ht/$shows" "$out/$name" "$want" ;;
    15)
      psnr "$label" "$ht/$shows" "$out/$name" "$want" ;;
  esac
done

# Folders halved rounding up whose sides lie just past a power of two times the tile size
# have one level more than halving down gives (513 x 257: 257 x 129 and 129 x 65, 9 tiles,
# not 256 x 128 and 7): they are read at their own levels, copied into an LVX file (the level
# that has no place in ours left out), decoded and verified, at 0 and 8 loaders. One whose
# tile count fits neither rule, or whose files or single-tile level do not fit the rule its
# count fits, is refused with the counts or the file on the failed line.
mkdir -p "$work/more"
for size in 513x257 2049x1025; do
  convert -seed 3 -size "$size" plasma:fractal "$work/more/p$size.png" || exit 1
  /usr/bin/python3 "$tools/make_halved_up_folder.py" "$work/more/p$size.png" "$work/more/z$size" 256 90 || exit 1
  for loaders in 0 8; do
    out="$work/more/out$loaders"
    mkdir -p "$out/png"
    label="a $size folder of one level more"
    check "$label to an LVX file at $loaders loaders" 0 "" "$work/more/z$size" "$out" --type 11 --loaders "$loaders"
    warnings=$(tiffcp "$out/z$size.lvx" "$work/more/read.tif" 2>&1 > /dev/null)
    [ -z "$warnings" ] || { echo "FAIL $label: its LVX file read by libtiff: $warnings"; failures=$((failures + 1)); }
    rm -f "$work/more/read.tif"
    psnr "$label to an LVX file at $loaders loaders" "$work/more/z$size" "$out/z$size.lvx" 40
    check "verify of the LVX file of $label at $loaders loaders" 0 "" "$out/z$size.lvx" "$out" --type 6 --loaders "$loaders"
    check "$label to type 13 at $loaders loaders" 0 "" "$work/more/z$size" "$out" --type 13 --loaders "$loaders"
    check "$label to type 15 at $loaders loaders" 0 "" "$work/more/z$size" "$out/png" --type 15 --loaders "$loaders"
    psnr "$label to type 15 at $loaders loaders" "$work/more/z$size" "$out/png/z$size" 40
    check "verify of $label at $loaders loaders" 0 "" "$work/more/z$size" "$out" --type 6 --loaders "$loaders"
  done
  cmp -s "$work/more/out0/z$size.lvx" "$work/more/out8/z$size.lvx" ||
    { echo "FAIL a $size folder of one level more: another LVX file at 8 loaders than at 0"; failures=$((failures + 1)); }
done
# The copy keeps the folder's 256-pixel tiles whatever is asked, and says so.
check "a folder of one level more to an LVX file of tiles of 144" 0 "" "$work/more/z513x257" "$work/more" --type 11 --tile 144
grep -q "^Tile size 144 x 144 was asked: the LVX file has the source's tiles of 256 x 256, copied as they are$" "$work/out" ||
  { echo "FAIL --tile 144 from a folder of 256: no line says the tiles are 256"; cat "$work/out"; failures=$((failures + 1)); }
tiffinfo "$work/more/z513x257.lvx" 2>/dev/null | grep -q "Tile Width: 256 Tile Length: 256" ||
  { echo "FAIL --tile 144 from a folder of 256: the LVX file's tiles are not 256"; failures=$((failures + 1)); }
# Our own folder of that size halves down, 7 tiles, and reads as ever.
check "our folder of 513 x 257" 0 "" "$work/more/p513x257.png" "$work/more" --type 0
check "our folder of 513 x 257 to an LVX file" 0 "" "$work/more/p513x257" "$work/more/out0" --type 11
grep -q 'NUMTILES="7"' "$work/more/p513x257/ImageProperties.xml" ||
  { echo "FAIL our folder of 513 x 257 does not hold 7 tiles"; failures=$((failures + 1)); }
for bad in count lastfile topframe; do
  cp -r "$work/more/z513x257" "$work/more/$bad"
done
sed -i 's/NUMTILES="9"/NUMTILES="8"/' "$work/more/count/ImageProperties.xml"
rm "$work/more/lastfile/TileGroup0/2-2-1.jpg"
cp "$work/more/p513x257/TileGroup0/0-0-0.jpg" "$work/more/topframe/TileGroup0/0-0-0.jpg"
lumivex="^failed: Error: can't create Lumivex loader for .*"
fitsUp='Its NUMTILES="9" fits a 513 x 257 image in tiles of 256 only with its levels halved rounding up, but'
for case in "count|${lumivex}count\. ImageProperties.xml says NUMTILES=\"8\", but a 513 x 257 image in tiles of 256 has 7 with its levels halved rounding down, 9 with them halved rounding up$" \
            "lastfile|${lumivex}lastfile\. $fitsUp the last tile of that full resolution is not there: its file TileGroup0/2-2-1.jpg is missing$" \
            "topframe|${lumivex}topframe\. $fitsUp its single-tile level's tile TileGroup0/0-0-0.jpg is 256 x 128, not 129 x 65$"; do
  IFS='|' read -r input line <<< "$case"
  for type in 11 15 6; do
    check "a folder of one level more refused ($input, type $type)" 1 "$line" "$work/more/$input" "$work/more/out0" --type "$type"
  done
done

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
