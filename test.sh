#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the test suite with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
bash tools/setup.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLV_SANITIZE=ON
cmake --build build/test
cd build/test
ctest --output-on-failure -j"$(nproc)" --timeout 600
