#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the fixture makers need.
# Safe to run again: when everything is already installed it does nothing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libjpeg62-turbo-dev libpng-dev libtiff-dev zlib1g-dev
  libopenjp2-7-dev libtinyxml-dev libhwy-dev
  juce-modules-source
  libfreetype-dev libx11-dev libxext-dev libxinerama-dev libxrandr-dev libxrender-dev
  libxcursor-dev libxcomposite-dev libgtk-3-dev libwebkit2gtk-4.0-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  xvfb xauth xdotool
  python3 python3-pil python3-numpy imagemagick
  libjpeg-turbo-progs libtiff-tools libopenjp2-tools python3-tifffile
  openslide-tools python3-openslide
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
