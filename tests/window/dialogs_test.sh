#!/usr/bin/env bash
# The option dialogs and the processing-result dialog as a user drives them, under a
# virtual X display: each command opens its dialog with its title and size; clicks drive
# the controls (RGB greys the subsampling, PNG greys every JPEG control); OK stores and
# Cancel does not; a double-clicked row shows its messages.
#
#   dialogs_test.sh PROGRAM WORKDIR
#
# Starts its own Xvfb (xvfb-run), uses a scratch HOME, gives every wait a timeout and ends
# what it started by process id. Screenshots are left in WORKDIR (and in LV_SHOTS when set).
set -euo pipefail

program=$1
work=$2

source "$(dirname "$0")/harness.sh"

mkdir -p "$work/bin" "$work/tmp"
export TMPDIR="$work/tmp"
# Web links go to the system's browser through xdg-open: a stub records them.
cat > "$work/bin/xdg-open" <<STUB
#!/bin/sh
echo "\$@" >> "$work/xdg-open.log"
STUB
chmod +x "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"
# A dialog is drawn a moment after it reports its state.
shot_delay=0.3

# Clicks the middle of a control: $1 "bounds NAME" or "dcontrol LABEL" as the program
# last reported it.
click_control() {
  local x y w h
  read -r x y w h <<< "$(grep -E "^$1 " "$log" | tail -1 | cut -d' ' -f3-6)"
  [ -n "${h:-}" ] || fail "no position for $1"
  click_at $((x + w / 2)) $((y + h / 2))
}

# Lines of the log after the last "dialog" line that opened the current one.
since_dialog() { awk '/^dialog [^c]/ { n = NR } { l[NR] = $0 } END { for (i = n; i <= NR; i++) print l[i] }' "$log"; }

wait_dialog_state() {
  local pattern=$1 i
  for ((i = 0; i < 300; i++)); do
    if since_dialog | grep -qE "$pattern"; then
      return 0
    fi
    sleep 0.1
  done
  fail "the dialog never showed: $pattern"
}

# Clicks a dialog control until the dialog shows the state wanted: on a loaded machine a
# click can land before the new window takes input.
click_until() {
  local label=$1 pattern=$2 try i
  for ((try = 0; try < 5; try++)); do
    click_control "dcontrol $label"
    for ((i = 0; i < 50; i++)); do
      since_dialog | grep -qE "$pattern" && return 0
      sleep 0.1
    done
  done
  fail "clicking $label never gave: $pattern"
}

# Clicks a button that ends the dialog until it has ended.
click_to_close() {
  local label=$1 before=$2 try i
  for ((try = 0; try < 5; try++)); do
    click_control "dcontrol $label"
    for ((i = 0; i < 50; i++)); do
      [ "$(closed_count)" -gt "$before" ] && return 0
      sleep 0.1
    done
  done
  fail "clicking $label did not close the dialog"
}

closed_count() { grep -c '^dialog closed' "$log" || true; }

wait_closed() {
  local before=$1 i
  for ((i = 0; i < 100; i++)); do
    [ "$(closed_count)" -gt "$before" ] && return 0
    sleep 0.1
  done
  fail "the dialog did not close"
}

"$program" --commands "$commands" > "$log" 2>&1 &
pid=$!
wait_for '^ready$' 120

# ---- Tiling: a size clicked and OK stores it in the settings object ----
closed=$(closed_count)
echo "command 8193" >> "$commands"
wait_for '^dialog Set_Tiling_Options 330 300$' 30
sleep 1
wait_dialog_state '^dcontrol 256_x_256_pixels .* on$'
shot dialog-tiling
click_until 512_x_512_pixels '^dcontrol 512_x_512_pixels .* on$'
click_to_close OK "$closed"

# ---- JPEG 2000: Cancel stores nothing ----
closed=$(closed_count)
echo "command 8195" >> "$commands"
wait_for '^dialog Set_JPEG2000_Options 330 200$' 30
sleep 1
shot dialog-j2k
click_to_close Cancel "$closed"

# ---- JPEG options: RGB greys the subsampling; Cancel ----
closed=$(closed_count)
echo "command 8192" >> "$commands"
wait_for '^dialog Set_JPEG_Options 330 300$' 30
sleep 1
wait_dialog_state '^dcontrol Combo .* enabled$'
click_until RGB_output '^dcontrol Combo .* disabled$'
wait_dialog_state '^dcontrol Maintain_source_subsampling_where_applicable .* disabled'
shot dialog-jpeg
click_to_close Cancel "$closed"

# ---- Advanced Options: PNG greys every JPEG control; OK stores the format for type 0 ----
closed=$(closed_count)
for ((try = 0; try < 5; try++)); do
  click_control "bounds Advanced_Options.."
  for ((i = 0; i < 50; i++)); do
    grep -qE '^dialog Set_Advanced_Options 340 ' "$log" && break 2
    sleep 0.1
  done
done
wait_for '^dialog Set_Advanced_Options 340 ' 30
sleep 1
wait_dialog_state '^dcontrol Optimized_Huffman_Tables .* enabled'
for ((try = 0; try < 5; try++)); do
  click_control "dcontrol ComboJPNG"
  sleep 0.5
  xdotool key Down Return
  for ((i = 0; i < 50; i++)); do
    since_dialog | grep -qE '^dcontrol Optimized_Huffman_Tables .* disabled' && break 2
    sleep 0.1
  done
done
wait_dialog_state '^dcontrol Optimized_Huffman_Tables .* disabled'
wait_dialog_state '^dcontrol Combo .* disabled'
wait_dialog_state '^dcontrol YCbCr_output .* disabled'
shot dialog-advanced
click_to_close OK "$closed"
settings="$HOME/.config/Settings/VD_LumivexFree.xml"
for ((i = 0; i < 50; i++)); do
  grep -q 'name="TileOutputFormat_0" val="34933"' "$settings" 2>/dev/null && break
  sleep 0.1
done
grep -q 'name="TileOutputFormat_0" val="34933"' "$settings" ||
  fail "Advanced Options did not store the PNG tile format for folders"

# ---- About: the page shows, a web link goes to the system's browser, the page stays ----
closed=$(closed_count)
echo "command 12288" >> "$commands"
wait_for '^dialog About_Lumivex_Converter 732 560$' 30
sleep 1
wait_dialog_state '^dcontrol Browser '
sleep 4
shot dialog-about
read -r bx by bw bh <<< "$(since_dialog | grep -E '^dcontrol Browser ' | tail -1 | cut -d' ' -f3-6)"
ls "$TMPDIR"/lvabout-*.htm > /dev/null 2>&1 || fail "no page file while the About page shows"
for ((try = 0; try < 5; try++)); do
  click_at $((bx + 60)) $((by + 19))
  for ((i = 0; i < 50; i++)); do
    grep -q 'https://lumivex.example/slide-formats' "$work/xdg-open.log" 2>/dev/null && break 2
    sleep 0.1
  done
done
grep -q 'https://lumivex.example/slide-formats' "$work/xdg-open.log" 2>/dev/null ||
  fail "the link did not reach the system's browser"
shot dialog-about-after-link
click_to_close OK "$closed"
wait_for '^invoked 12288 1$' 30
if ls "$TMPDIR"/lvabout-*.htm > /dev/null 2>&1; then
  fail "the About page's file was left behind"
fi

# ---- A refused file's row shows its message on a double click ----
printf 'not an image' > "$work/in/x_100x50.bin"
echo "drop $work/in/x_100x50.bin" >> "$commands"
wait_for '^row 0 Invalid File' 60
read -r rx ry rw rh <<< "$(grep -E '^bounds Results ' "$log" | tail -1 | cut -d' ' -f3-6)"
read -r header rowh <<< "$(grep -E '^table ' "$log" | tail -1 | cut -d' ' -f2-3)"
closed=$(closed_count)
for ((try = 0; try < 5; try++)); do
  xdotool mousemove $((rx + 300)) $((ry + 1 + header + rowh / 2))
  sleep 0.2
  xdotool click --repeat 2 --delay 80 1
  for ((i = 0; i < 50; i++)); do
    grep -qE '^dialog Processing_Result 432 600$' "$log" && break 2
    sleep 0.1
  done
done
wait_for '^dialog Processing_Result 432 600$' 30
sleep 1
wait_dialog_state 'text=Cannot create format loader for file .*x_100x50\.bin\.'
shot dialog-result
click_to_close OK "$closed"

# ---- Exit writes what the dialogs changed, and only that ----
read -r mx my mw mh <<< "$(grep -E '^bounds MenuBar ' "$log" | tail -1 | cut -d' ' -f3-6)"
for ((try = 0; try < 5; try++)); do
  click_at $((mx + 15)) $((my + mh / 2))
  sleep 0.5
  xdotool key Down Down Return
  for ((i = 0; i < 200; i++)); do
    kill -0 "$pid" 2>/dev/null || break 2
    sleep 0.1
  done
done
kill -0 "$pid" 2>/dev/null && fail "the program did not end after File > Exit"
wait "$pid" || fail "the program exited with an error"
pid=""
grep -q 'name="PreferredTileSize" val="512"' "$settings" || fail "Tiling OK was not kept"
grep -q 'name="J2KQuality" val="80"' "$settings" || fail "JPEG 2000 Cancel changed the quality"
grep -q 'name="OutputColorspace" val="3"' "$settings" || fail "JPEG Cancel changed the colour space"
echo "PASS"
