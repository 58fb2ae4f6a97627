#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
#   scripts/fuzz.sh [seconds per target, default 60] [target...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
seconds=${1:-60}
shift || true
build="$root/build-fuzz"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCRYPTO_ENGINE_FUZZ=ON \
  -DCRYPTO_ENGINE_TESTS=OFF >/dev/null
targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(sed -n 's/^ce_fuzz(NAME \([a-z0-9_]*\).*/\1/p' "$root/fuzz/CMakeLists.txt")
fi
cmake --build "$build" --target "${targets[@]}" -j"$(nproc)"
# The targets are ASan builds: lsan-suppressions.txt names the one block
# (tcmalloc's own, allocated at load) that is not a leak.
export LSAN_OPTIONS="suppressions=$root/scripts/lsan-suppressions.txt"
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 "$build/corpus/$t"
done
