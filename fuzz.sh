#!/usr/bin/env bash
# Builds every fuzz target with clang (as tests/fuzz/CMakeLists.txt says), writes their seeds
# with the fixture makers in tools/, and runs each target from its seeds for the given time.
# Prints one line a target: the inputs it ran, the new inputs it found (kept in its corpus
# folder for the next run) and its findings (crash, timeout, leak or out-of-memory inputs,
# kept in its findings folder).
#
# Usage: bash fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#   SECONDS_PER_TARGET  defaults to 60; TARGETs (e.g. fuzz_tiff_reader) default to all.
#   JOBS=N              build jobs (default 4); TIMEOUT=S one input's limit (default 25).
# Everything goes under build/fuzz: the build, run/seeds, run/corpus/TARGET,
# run/findings/TARGET and run/logs/TARGET.log.
set -euo pipefail
cd "$(dirname "$0")"
seconds=${1:-60}
shift || true
jobs=${JOBS:-4}
timeout=${TIMEOUT:-25}

bash tools/setup.sh
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLV_BUILD_FUZZ=ON -DLV_SANITIZE=ON -DLV_BUILD_TESTS=OFF -DLV_BUILD_APP=OFF >/dev/null
cmake --build build/fuzz -j"$jobs" >/dev/null

run=build/fuzz/run
bin=build/fuzz/tests/fuzz
seeds=$run/seeds
py=/usr/bin/python3

# Seeds, made fresh each run: one folder a kind of input.
rm -rf "$seeds"
mkdir -p "$seeds"
$py tools/make_jpeg_seeds.py "$seeds/jpeg" >/dev/null
$py tools/make_tiff_seeds.py "$seeds/tiff" >/dev/null
$py tools/make_lvp_seeds.py "$seeds/lvp" >/dev/null
$py tools/make_slide_fixtures.py "$seeds/slides-all" >/dev/null
$py tools/make_simple_images.py "$seeds/simple" >/dev/null
# The slide target takes the slides themselves, the overlapping-tile target its own folder's
# (not the manifests or the pixels they must give).
mkdir -p "$seeds/slides" "$seeds/trestle" "$seeds/png" "$seeds/bmp" "$seeds/ppm"
find "$seeds/slides-all" -maxdepth 1 -type f ! -name '*.txt' -exec cp {} "$seeds/slides" \;
find "$seeds/slides-all/trestle" -maxdepth 1 -type f -name '*.tif' -size -1024k \
  -exec cp {} "$seeds/trestle" \;
for kind in png bmp ppm; do
  cp "$seeds/simple"/*."$kind" "$seeds/$kind"
done
# Small JPEG 2000 codestreams, LZW data and the texts of the text targets.
$py - "$seeds" <<'EOF'
import io, os, sys
import numpy
import tifffile
from PIL import Image

out = sys.argv[1]
y, x = numpy.mgrid[0:40, 0:48]
rgb = numpy.dstack([(x * 5) % 256, (y * 6) % 256, ((x + y) * 3) % 256]).astype(numpy.uint8)
os.makedirs(f"{out}/j2k", exist_ok=True)
for name, opts in {"rgb": {}, "layers": {"quality_mode": "rates", "quality_layers": [40, 10]},
                   "tiled": {"tile_size": (16, 16)}, "levels": {"num_resolutions": 3}}.items():
    Image.fromarray(rgb).save(f"{out}/j2k/{name}.j2k", "JPEG2000", **opts)
Image.fromarray(rgb[:, :, 0]).save(f"{out}/j2k/grey.j2k", "JPEG2000")
# The LZW target's first byte picks the expected size; the rest is an LZW stream.
os.makedirs(f"{out}/lzw", exist_ok=True)
for i, predictor in enumerate((1, 2)):
    buf = io.BytesIO()
    Image.fromarray(rgb).save(buf, "TIFF", compression="tiff_lzw",
                              tiffinfo={317: predictor})
    with tifffile.TiffFile(io.BytesIO(buf.getvalue())) as tif:
        page = tif.pages[0]
        fh = tif.filehandle
        fh.seek(page.dataoffsets[0])
        data = fh.read(page.databytecounts[0])
    with open(f"{out}/lzw/strip{i}.bin", "wb") as f:
        f.write(bytes([i]) + data)
texts = {
    "properties": [
        '<IMAGE_PROPERTIES WIDTH="613" HEIGHT="419" NUMTILES="9" NUMIMAGES="1" VERSION="1.8" '
        'TILESIZE="256" />',
        '<IMAGE_PROPERTIES WIDTH="2000000000" HEIGHT="2000000000" NUMTILES="9" TILESIZE="1" />',
        '<IMAGE_PROPERTIES WIDTH="2100" HEIGHT="1500" NUMTILES="78" TILESIZE="256" />',
    ],
    "aci": [
        "a.png 0 0\nb.jpg 100 300\nlayer\nc.bmp 9 9\n",
        "a.png 0 0\na.png 0 2147483000\n",
        "a.png 0 0\n" * 64,
        "".join(f"a.png {i} {i}\n" for i in range(64)),
    ],
}
for kind, items in texts.items():
    os.makedirs(f"{out}/{kind}", exist_ok=True)
    for i, text in enumerate(items):
        with open(f"{out}/{kind}/{i}.txt", "w") as f:
            f.write(text)
EOF

# Each target and the seeds it starts from.
declare -A from=(
  [fuzz_jpeg_markers]=jpeg [fuzz_jpeg_reader]=jpeg [fuzz_jpeg_shared_huffman]=jpeg
  [fuzz_tiff_lzw]=lzw [fuzz_j2k_header]=j2k [fuzz_j2k_tile]=j2k
  [fuzz_bmp_reader]=bmp [fuzz_ppm_reader]=ppm [fuzz_png_reader]=png
  [fuzz_image_properties]=properties [fuzz_lvp_reader]=lvp [fuzz_lvp_output]=jpeg
  [fuzz_tiff_directory]=tiff [fuzz_tiff_reader]=tiff
  [fuzz_slide_reader]=slides [fuzz_trestle_reader]=trestle [fuzz_aci_description]=aci
)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_jpeg_markers fuzz_jpeg_reader fuzz_jpeg_shared_huffman fuzz_tiff_lzw
           fuzz_j2k_header fuzz_j2k_tile fuzz_bmp_reader fuzz_ppm_reader fuzz_png_reader
           fuzz_image_properties fuzz_lvp_reader fuzz_lvp_output fuzz_tiff_directory fuzz_tiff_reader
           fuzz_slide_reader fuzz_trestle_reader fuzz_aci_description)
fi

# One figure of libFuzzer's final statistics in a log; 0 when it printed none.
stat() {
  local value
  value=$(grep -o "^stat::$1: *[0-9]*" "$2" | tail -1 | grep -o '[0-9]*$' || true)
  echo "${value:-0}"
}

mkdir -p "$run/logs"
for t in "${targets[@]}"; do
  if [ -z "${from[$t]:-}" ] || [ ! -x "$bin/$t" ]; then
    echo "$t: no such fuzz target" >&2
    exit 2
  fi
  corpus=$run/corpus/$t
  findings=$run/findings/$t
  log=$run/logs/$t.log
  mkdir -p "$corpus" "$findings"
  # A finding stops the run: libFuzzer's status says so, the input is in the findings folder
  # (beside any of earlier runs, which are not counted again).
  started=$run/logs/$t.started
  touch "$started"
  status=0
  "$bin/$t" -max_total_time="$seconds" -timeout="$timeout" -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" "$seeds/${from[$t]}" >"$log" 2>&1 || status=$?
  found=$(find "$findings" -type f -newer "$started" | wc -l)
  printf '%-26s runs %9s  new inputs %5s  findings %s%s\n' "$t" \
    "$(stat number_of_executed_units "$log")" "$(stat new_units_added "$log")" "$found" \
    "$([ "$status" -ne 0 ] && echo " (stopped with status $status, see $log)")"
done
