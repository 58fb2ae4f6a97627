#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, then runs the unit and
# integration tests with CTest on all cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
ctest --test-dir "$root/build" -j"$(nproc)" --output-on-failure --timeout 600 "$@"
