#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them.
#   scripts/bench.sh [benchmark binary...] [-- google-benchmark flags]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --bench
build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DCRYPTO_ENGINE_BENCH=ON -DCRYPTO_ENGINE_TESTS=OFF >/dev/null
targets=()
while (($#)) && [[ $1 != -- ]]; do targets+=("$1"); shift; done
[[ ${1:-} == -- ]] && shift
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(sed -n 's/^ce_bench(NAME \([a-z0-9_]*\).*/\1/p' "$root/bench/CMakeLists.txt")
fi
cmake --build "$build" --target "${targets[@]}" -j"$(nproc)"
for t in "${targets[@]}"; do "$build/bench/$t" "$@"; done
