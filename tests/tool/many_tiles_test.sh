#!/usr/bin/env bash
# A pyramid folder whose ImageProperties.xml declares millions of tiles while it holds a few:
# the copy's count of its tiles' coding costs no more than the copy would. It stops at the
# first tile it cannot read and fails naming it, as the runs that decode the folder do, at
# any number of loaders; and a SIGTERM that comes while it reads the tiles a folder does hold
# ends the run with the signal as its reason.
# Usage: many_tiles_test.sh TOOL
# cost: 60
source "$(dirname "$0")/common.sh"

# A folder of 60000 x 60000 pixels in tiles of 16 (18751770 tiles), holding its single-tile
# level's tile (of 14 x 14), the first PRESENT tiles of its full resolution in the level's
# order (two at least), the first two of its second row and its last tile. Tile files are
# links to a few copies of one 16 x 16 JPEG.
make_folder() {  # folder, present
  /usr/bin/python3 - "$1" "$2" "$work/in/tile16.jpg" "$work/in/tile14.jpg" <<'PY'
import os, shutil, sys
folder, present, tile, top_tile = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
W = H = 60000
T = 16
sizes = [(W, H)]
while sizes[-1][0] > T or sizes[-1][1] > T:
    sizes.append((max(1, sizes[-1][0] // 2), max(1, sizes[-1][1] // 2)))
sizes.reverse()  # by folder number, the single-tile level first
grids = [((w + T - 1) // T, (h + T - 1) // T) for w, h in sizes]
os.makedirs(folder)
with open(os.path.join(folder, "ImageProperties.xml"), "w") as f:
    f.write('<IMAGE_PROPERTIES WIDTH="%d" HEIGHT="%d" NUMTILES="%d" NUMIMAGES="1" '
            'VERSION="1.8" TILESIZE="%d" />' % (W, H, sum(a * b for a, b in grids), T))
top = len(sizes) - 1
cols = grids[top][0]
tiles = [(top, 0, 1), (top, 1, 1), (top, cols - 1, cols - 1)]
tiles += [(top, k % cols, k // cols) for k in range(max(present, 2))]
def place(z, x, y):
    group = (y * grids[z][0] + x + sum(a * b for a, b in grids[:z])) // 256
    os.makedirs(os.path.join(folder, "TileGroup%d" % group), exist_ok=True)
    return os.path.join(folder, "TileGroup%d" % group, "%d-%d-%d.jpg" % (z, x, y))
shutil.copy(top_tile, place(0, 0, 0))
# A file takes so many links at most: one copy of the tile for each 50000.
sources = []
for n, (z, x, y) in enumerate(sorted(set(tiles))):
    if n % 50000 == 0:
        sources.append(os.path.join(folder, "tile%d.jpg" % len(sources)))
        shutil.copy(tile, sources[-1])
    os.link(sources[-1], place(z, x, y))
PY
}

convert -size 16x16 xc:orange -quality 80 "$work/in/tile16.jpg" || exit 1
convert -size 14x14 xc:orange -quality 80 "$work/in/tile14.jpg" || exit 1
make_folder "$work/in/declared" 2 || exit 1

# Its first missing tile is 12-2-0: the copy names it, as the runs that decode the folder
# do, within a bound a loaded machine meets many times over.
mkdir -p "$work/out"
missing="tile 12-2-0 (level-column-row) cannot be%s: its file TileGroup18317/12-2-0.jpg is missing"
for loaders in 0 default 8; do
  flags=()
  [ "$loaders" = default ] || flags=(--loaders "$loaders")
  for case in "11|^failed: Raw $(printf "$missing" " copied")$" \
              "15|^failed: .*$(printf "$missing" " read")$" \
              "6|^failed: .*$(printf "$missing" " read")$"; do
    IFS='|' read -r type line <<< "$case"
    label="the folder of 18751770 declared tiles to type $type at $loaders loaders"
    timeout 120 "$tool" "$work/in/declared" "$work/out" --type "$type" "${flags[@]}" \
      > "$work/stdout" 2> "$work/err"
    status=$?
    if [ "$status" != 1 ]; then
      fail "$label: exit $status"; cat "$work/err"
    elif ! grep -q -- "$line" "$work/err"; then
      fail "$label: standard error lacks '$line'"; cat "$work/err"
    fi
  done
done
[ -z "$(ls -A "$work/out")" ] || { fail "the failed runs left:"; ls -A "$work/out"; }

# The same folder holding the first 60000 tiles of its full resolution: the count reads them
# all before it meets a missing one. A SIGTERM sent once the run has begun ends it there,
# with the signal as its reason and nothing made.
make_folder "$work/in/held" 60000 || exit 1
for loaders in 0 2; do
  label="SIGTERM during the count at $loaders loaders"
  "$tool" "$work/in/held" "$work/out" --type 11 --loaders "$loaders" \
    > "$work/stdout" 2> "$work/err" &
  pid=$!
  for _ in $(seq 1 1200); do
    grep -q "^output " "$work/stdout" && break
    sleep 0.05
  done
  kill -TERM "$pid"
  # Heard within a bound a loaded machine meets many times over; else the run is ended.
  for _ in $(seq 1 1200); do
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2> /dev/null && fail "$label: still running a minute after the signal"
  wait "$pid"
  status=$?
  if [ "$status" != 1 ]; then
    fail "$label: exit $status"; cat "$work/err"
  elif ! grep -q "^failed: stopped by SIGTERM$" "$work/err"; then
    fail "$label: no reason"; cat "$work/err"
  fi
  [ -z "$(ls -A "$work/out")" ] || { fail "$label left:"; ls -A "$work/out"; }
done

finish
