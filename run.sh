#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the converter and starts the desktop program.
set -euo pipefail
cd "$(dirname "$0")"
bash tools/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DLV_BUILD_TESTS=OFF
cmake --build build/release
if [ -x build/release/app/Lumivex_artefacts/Release/Lumivex ]; then
  exec build/release/app/Lumivex_artefacts/Release/Lumivex
fi
echo "The desktop program was not built (build/release/app/Lumivex_artefacts/Release/Lumivex is missing)." >&2
exit 1
