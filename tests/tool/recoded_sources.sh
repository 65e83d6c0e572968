# Shared by the recoded_*_test.sh scripts, sourced after common.sh: our folders of a 700 x 500
# picture with one tile coded again as another tiler or an editor leaves it. A tile of a
# 128-pixel folder with other tables or another sampling is not merged with its quad on
# their coefficients: the 256-pixel tile that holds it is the folder's own decode (within
# 40 dB), the same at every loader count, in a folder of PNG tiles and in an LVX file of
# them. Each also to an LVX file of JPEG tiles, where a tile coded unlike its level is coded
# again as its level's.

recoded_sources() {  # [128]: a 128-pixel folder (p128) beside the 256-pixel one (p)
  mkdir -p "$work/recoded"
  convert -seed 5 -size 700x500 plasma:fractal "$work/recoded/p.ppm" || exit 1
  cjpeg -quality 90 "$work/recoded/p.ppm" > "$work/recoded/p.jpg" || exit 1
  if [ "${1:-}" = 128 ]; then
    check "a 128-pixel folder to code again" 0 "" "$work/recoded/p.jpg" "$work/recoded" --type 0 --tile 128
    mv "$work/recoded/p" "$work/recoded/p128"
  fi
  check "a 256-pixel folder to code again" 0 "" "$work/recoded/p.jpg" "$work/recoded" --type 0
}

recoded_case() {  # name, tile (level-column-row), cjpeg arguments...
  # The folder (a 3-1-1 tile of the 128-pixel one, else of the 256-pixel one) with that tile
  # coded again, to PNG tiles, to LVX files of PNG and of JPEG tiles, at 0, 1 and 8 loaders.
  local name=$1 tile=$2 from loaders out
  shift 2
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
      fail "$name to type 15: other PNG tiles at $loaders loaders than at 0"
  done
  rm -rf "$work"/recoded/out*
}
