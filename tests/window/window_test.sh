#!/usr/bin/env bash
# The desktop program as a user drives it, under a virtual X display: a JPEG dropped on the
# window goes Pending -> Processing -> Finished and its pyramid appears next to it, with the
# preview showing the reduced image; the same file again gets a numbered name; Cancel stops
# a long conversion; closing during a run ends the program and writes the settings file.
#
#   window_test.sh PROGRAM WORKDIR
#
# Starts its own Xvfb (xvfb-run), uses a scratch HOME, waits for the program's own state
# (never for a time) with room for a busy machine, and ends what it started by process id.
# Screenshots are left in WORKDIR (and in LV_SHOTS when set).
set -euo pipefail

program=$1
work=$2

source "$(dirname "$0")/harness.sh"

# Screen bounds of a control the program announced: x y w h.
bounds() { grep -E "^bounds $1 " "$log" | tail -1 | cut -d' ' -f3-; }

# Fixtures: a small picture with shapes to recognise in the preview, and a large one that
# takes long enough to cancel.
convert -size 3000x2000 gradient:navy-gold \
  -fill red -draw "rectangle 300,300 1200,900" \
  -fill white -draw "circle 2200,1300 2200,1800" -quality 90 "$work/in/photo.jpg"
/usr/bin/python3 - "$work/in/large.jpg" <<'PY'
import sys
import numpy as np
from PIL import Image
w, h = 12000, 9000
x = np.linspace(0, 255, w, dtype=np.float32)
y = np.linspace(0, 255, h, dtype=np.float32)[:, None]
rgb = np.empty((h, w, 3), np.uint8)
rgb[..., 0] = x[None, :].astype(np.uint8)
rgb[..., 1] = y.astype(np.uint8)
rgb[..., 2] = ((x[None, :] + y) / 2).astype(np.uint8)
Image.fromarray(rgb).save(sys.argv[1], quality=85)
PY

"$program" --commands "$commands" --snapshots "$work" > "$log" 2>&1 &
pid=$!
wait_for '^ready$' 240
shot start

# ---- A dropped JPEG converts, and the preview shows it ----
echo "drop $work/in/photo.jpg" >> "$commands"
wait_for '^row 0 Pending' 120
wait_for '^row 0 Processing' 240
wait_for '^row 0 Finished \|' 300
[ -f "$work/in/photo/ImageProperties.xml" ] || fail "no pyramid folder next to the input"
grep -q 'WIDTH="3000" HEIGHT="2000"' "$work/in/photo/ImageProperties.xml" ||
  fail "ImageProperties.xml does not hold the image size"
shot converted

# The hook saves what the pane shows when the row turns Finished (the idle ticks clear it
# a few seconds later).
wait_for '^snapshot 0 ' 120
read -r iw ih <<< "$(identify -format '%w %h' "$work/preview-row0.png")"
[ "${iw:-0}" -gt 2 ] || fail "no preview image was shown"
# The image has a white margin of 2 pixels right and below the drawn cells.
cw=$((iw - 2))
ch=$((ih - 2))
convert "$work/preview-row0.png" -crop "${cw}x${ch}+0+0" +repage "$work/preview.png"
convert "$work/in/photo.jpg" -resize "${cw}x${ch}!" "$work/expected.png"
rmse=$(compare -metric RMSE "$work/preview.png" "$work/expected.png" null: 2>&1 |
  sed -E 's/.*\((.*)\).*/\1/' || true)
echo "preview RMSE against the reduced source: $rmse"
awk -v e="$rmse" 'BEGIN { exit !(e < 0.06) }' || fail "the preview does not show the image (RMSE $rmse)"

# ---- The same file again gets a numbered name ----
echo "drop $work/in/photo.jpg" >> "$commands"
wait_for '^row 1 (Output name conflict|Finished)' 120
wait_for '^row 1 Finished \[Output name conflict\]' 300
[ -f "$work/in/photo.1/ImageProperties.xml" ] || fail "the second output is not photo.1"
echo "rowmessages 1" >> "$commands"
wait_for '^messages 1 .*Output name conflict - changed to ' 120
shot conflict

# ---- Cancel stops a long conversion ----
# The button takes clicks once the job runs; it is clicked until the row has ended, in
# case a click came before the window took it.
enabled=$(log_count '^cancel enabled$')
echo "drop $work/in/large.jpg" >> "$commands"
wait_for '^row 2 Processing' 240
wait_until 240 log_grew '^cancel enabled$' "$enabled" || fail "Cancel was never enabled for the run"
read -r cx cy cwd chh <<< "$(bounds Cancel)"
act_until 240 "click_at $((cx + cwd / 2)) $((cy + chh / 2))" \
  "log_has '^row 2 (Cancelled|Finished)'" "the long conversion ended"
wait_for '^row 2 Cancelled' 120
shot cancelled

# ---- Closing during a run ends the program and saves the settings ----
echo "drop $work/in/large.jpg" >> "$commands"
wait_for '^row 3 (Processing|Output name conflict)' 240
exit_by_menu
wait "$pid" || fail "the program exited with an error"
pid=""
grep -q '^shutdown$' "$log" || fail "the program did not shut down normally"
settings="$HOME/.config/Settings/VD_LumivexFree.xml"
[ -f "$settings" ] || fail "no settings file at $settings"
for key in OutputType Quality J2KQuality MaxQuality Subsampling SourceSubsampling \
  PreferredTileSize UseSourceTileSize OutputColorspace Interpolation OptimizedHuffman; do
  grep -q "name=\"$key\"" "$settings" || fail "the settings file lacks $key"
done
echo "PASS"
