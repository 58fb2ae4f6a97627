#!/usr/bin/env bash
# Runs every test: installs what is missing, builds with GCC, runs the unit
# and integration tests with CTest on all cores (arguments go to CTest), then
# builds the whole project with clang as well, fuzz targets included, and
# runs each fuzz target for 20 s over its committed corpus (scripts/fuzz.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
ctest --test-dir "$root/build" -j"$(nproc)" --output-on-failure --timeout 600 "$@"
FUZZ_TESTS=ON "$root/scripts/fuzz.sh" 20
