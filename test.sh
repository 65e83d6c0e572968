#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the test suite with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test; then runs the engine-thread tests
# and whole conversions again under ThreadSanitizer, with the platform and core tests and the
# application's worker, dispatcher and preview output.
set -euo pipefail
cd "$(dirname "$0")"
bash tools/setup.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLV_SANITIZE=ON
cmake --build build/test
(cd build/test && ctest --output-on-failure -j"$(nproc)" --timeout 600)
# A second, small build under ThreadSanitizer: the tests that start threads.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLV_TSAN=ON
cmake --build build/tsan --target test_base_threads test_engine_threads test_conversion_threads \
  test_app_threads test_reader_threads test_slide_threads test_writer_threads
cd build/tsan
ctest --output-on-failure -L tsan -j"$(nproc)" --timeout 600
