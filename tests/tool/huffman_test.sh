#!/usr/bin/env bash
# Copied tiles carry every table they use, and tiles coded again read back, whatever decoder
# reads them.
# cost: 93
# Usage: huffman_test.sh TOOL
source "$(dirname "$0")/common.sh"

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

finish
