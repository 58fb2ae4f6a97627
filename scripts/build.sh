#!/usr/bin/env bash
# Installs what is missing, configures (Release, ccache when present) and
# builds into build/. Extra arguments go to the build (e.g. --target X).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j"$(nproc)" "$@"
