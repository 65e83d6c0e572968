#!/usr/bin/env bash
# The option dialogs and the processing-result dialog as a user drives them, under a
# virtual X display: each command opens its dialog with its title and size; clicks drive
# the controls (RGB greys the subsampling, PNG greys every JPEG control); OK stores and
# Cancel does not; a double-clicked row shows its messages.
#
#   dialogs_test.sh PROGRAM WORKDIR
#
# Starts its own Xvfb (xvfb-run), uses a scratch HOME, waits for the program's own state
# (never for a time) with room for a busy machine, and ends what it started by process id. Screenshots are left in WORKDIR (and in LV_SHOTS when set).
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
# A dialog is drawn a moment after it reports its state: the pictures wait that moment.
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

dialog_has() { since_dialog | grep -qE "$1"; }

wait_dialog_state() {
  wait_until 120 dialog_has "$1" || fail "the dialog never showed: $1"
}

# Clicks a dialog control until the dialog shows the state wanted: on a loaded machine a
# click can land before the new window takes input.
click_until() {
  act_until 120 "click_control 'dcontrol $1'" "dialog_has '$2'" "clicking $1 gave $2"
}

closed_count() { log_count '^dialog closed'; }

# Clicks a button that ends the dialog until it has ended.
click_to_close() {
  act_until 120 "click_control 'dcontrol $1'" "log_grew '^dialog closed' $2" \
    "clicking $1 closed the dialog"
}

# Opens the combo box $1 of the dialog and picks the next item with the keyboard once its
# menu shows, until the dialog shows the state $2.
pick_next_until() {
  local label=$1 pattern=$2 end=$((SECONDS + 120)) menus
  until dialog_has "$pattern"; do
    ((SECONDS < end)) || fail "choosing in $label never gave: $pattern"
    menus=$(log_count '^menu open$')
    click_control "dcontrol $label"
    if wait_until 10 log_grew '^menu open$' "$menus"; then
      xdotool key Down Return
      wait_until 10 dialog_has "$pattern" || true
    fi
  done
}

"$program" --commands "$commands" > "$log" 2>&1 &
pid=$!
wait_for '^ready$' 240

# ---- Tiling: a size clicked and OK stores it in the settings object ----
closed=$(closed_count)
echo "command 8193" >> "$commands"
wait_for '^dialog Set_Tiling_Options 330 300$' 120
wait_dialog_state '^dcontrol 256_x_256_pixels .* on$'
shot dialog-tiling
click_until 512_x_512_pixels '^dcontrol 512_x_512_pixels .* on$'
click_to_close OK "$closed"

# ---- JPEG 2000: Cancel stores nothing ----
closed=$(closed_count)
echo "command 8195" >> "$commands"
wait_for '^dialog Set_JPEG2000_Options 330 200$' 120
wait_dialog_state '^dcontrol Cancel '
shot dialog-j2k
click_to_close Cancel "$closed"

# ---- JPEG options: RGB greys the subsampling; Cancel ----
closed=$(closed_count)
echo "command 8192" >> "$commands"
wait_for '^dialog Set_JPEG_Options 330 300$' 120
wait_dialog_state '^dcontrol Combo .* enabled$'
click_until RGB_output '^dcontrol Combo .* disabled$'
wait_dialog_state '^dcontrol Maintain_source_subsampling_where_applicable .* disabled'
shot dialog-jpeg
click_to_close Cancel "$closed"

# ---- Advanced Options: PNG greys every JPEG control; OK stores the format for type 0 ----
closed=$(closed_count)
act_until 120 "click_control 'bounds Advanced_Options..'" \
  "log_has '^dialog Set_Advanced_Options 340 '" "Advanced Options opened its dialog"
wait_dialog_state '^dcontrol Optimized_Huffman_Tables .* enabled'
pick_next_until ComboJPNG '^dcontrol Optimized_Huffman_Tables .* disabled'
wait_dialog_state '^dcontrol Combo .* disabled'
wait_dialog_state '^dcontrol YCbCr_output .* disabled'
shot dialog-advanced
click_to_close OK "$closed"
settings="$HOME/.config/Settings/VD_LumivexFree.xml"
stored_png() { grep -q 'name="TileOutputFormat_0" val="34933"' "$settings" 2>/dev/null; }
wait_until 120 stored_png || fail "Advanced Options did not store the PNG tile format for folders"

# ---- About: the page shows, a web link goes to the system's browser, the page stays ----
closed=$(closed_count)
echo "command 12288" >> "$commands"
wait_for '^dialog About_Lumivex_Converter 732 560$' 120
wait_dialog_state '^dcontrol Browser '
shot dialog-about
read -r bx by bw bh <<< "$(since_dialog | grep -E '^dcontrol Browser ' | tail -1 | cut -d' ' -f3-6)"
ls "$TMPDIR"/lvabout-*.htm > /dev/null 2>&1 || fail "no page file while the About page shows"
# The browser shows the page some time after the dialog: the link is clicked until the
# system's browser has been asked for it.
followed() { grep -q 'https://lumivex.example/slide-formats' "$work/xdg-open.log" 2>/dev/null; }
act_until 240 "click_at $((bx + 60)) $((by + 19))" followed "the link reached the system's browser"
shot dialog-about-after-link
click_to_close OK "$closed"
wait_for '^invoked 12288 1$' 120
if ls "$TMPDIR"/lvabout-*.htm > /dev/null 2>&1; then
  fail "the About page's file was left behind"
fi

# ---- A refused file's row shows its message on a double click ----
printf 'not an image' > "$work/in/x_100x50.bin"
echo "drop $work/in/x_100x50.bin" >> "$commands"
wait_for '^row 0 Invalid File' 120
read -r rx ry rw rh <<< "$(grep -E '^bounds Results ' "$log" | tail -1 | cut -d' ' -f3-6)"
read -r header rowh <<< "$(grep -E '^table ' "$log" | tail -1 | cut -d' ' -f2-3)"
closed=$(closed_count)
double_click_row() {
  xdotool mousemove --sync $((rx + 300)) $((ry + 1 + header + rowh / 2))
  xdotool click --repeat 2 --delay 80 1
}
act_until 120 double_click_row "log_has '^dialog Processing_Result 432 600$'" \
  "a double click opened the row's messages"
wait_dialog_state 'text=Cannot create format loader for file .*x_100x50\.bin\.'
shot dialog-result
click_to_close OK "$closed"

# ---- Exit writes what the dialogs changed, and only that ----
exit_by_menu
wait "$pid" || fail "the program exited with an error"
pid=""
grep -q 'name="PreferredTileSize" val="512"' "$settings" || fail "Tiling OK was not kept"
grep -q 'name="J2KQuality" val="80"' "$settings" || fail "JPEG 2000 Cancel changed the quality"
grep -q 'name="OutputColorspace" val="3"' "$settings" || fail "JPEG Cancel changed the colour space"
echo "PASS"
