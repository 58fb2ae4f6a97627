#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) into build-fuzz/ and
# runs each for a while: first over its committed corpus, fuzz/corpus/<target>/,
# then on new inputs, with the target's dictionary where its format has one.
# Inputs that reach new code are kept in build-fuzz/corpus/<target>/ (see
# fuzz/README.md for folding them into the committed corpus). A crash, a
# leak, a sanitizer report or an input slower than 10 s fails the target;
# the script runs every target and exits non-zero if any failed, with the
# failing inputs in build-fuzz/artifacts/.
#
#   scripts/fuzz.sh [seconds per target, default 60] [target...]
#
# Environment: FUZZ_TESTS=ON also builds the unit and integration tests in
# build-fuzz/ (so that the whole project is compiled by clang), without
# running them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
seconds=${1:-60}
shift || true
build="$root/build-fuzz"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCRYPTO_ENGINE_FUZZ=ON \
  -DCRYPTO_ENGINE_TESTS="${FUZZ_TESTS:-OFF}" >/dev/null
targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(sed -n 's/^ce_fuzz(NAME \([a-z0-9_]*\).*/\1/p' "$root/fuzz/CMakeLists.txt")
  cmake --build "$build" -j"$(nproc)"
else
  cmake --build "$build" --target "${targets[@]}" -j"$(nproc)"
fi

# The dictionary (fuzz/<name>.dict) of a target whose input has keywords.
dictionary() {
  case "$1" in
    path_transformer_fuzz | text_extract_fuzz | formatted_content_fuzz) echo json ;;
    json_schema_fuzz) echo json_schema ;;
    schema_regex_fuzz) echo schema_regex ;;
    config_fuzz) echo config ;;
    file_stream_header_fuzz | request_converters_fuzz) echo file_stream_header ;;
    stream_fuzz) echo stream ;;
  esac
}

# The targets are ASan builds: lsan-suppressions.txt names the one block
# (tcmalloc's own, allocated at load) that is not a leak. UBSan reports end
# the run like any other fault. Reports name files and lines through
# llvm-symbolizer-16 (from llvm-16).
export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-16
export LSAN_OPTIONS="suppressions=$root/scripts/lsan-suppressions.txt"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
mkdir -p "$build/artifacts"
failed=()
for t in "${targets[@]}"; do
  echo "== $t: ${seconds}s"
  mkdir -p "$build/corpus/$t"
  options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1
           -artifact_prefix="$build/artifacts/$t-")
  dict=$(dictionary "$t")
  if [[ -n $dict ]]; then options+=(-dict="$root/fuzz/$dict.dict"); fi
  # New inputs go to the first folder; the committed corpus is only read.
  if ! "$build/fuzz/$t" "${options[@]}" "$build/corpus/$t" "$root/fuzz/corpus/$t" \
      2>"$build/$t.log"; then
    failed+=("$t")
    tail -n 60 "$build/$t.log"
  fi
  grep -E '^(#[0-9]+[[:space:]]+DONE|stat::)' "$build/$t.log" || true
done

if ((${#failed[@]} > 0)); then
  printf 'FAILED: %s (inputs in %s)\n' "${failed[*]}" "$build/artifacts" >&2
  exit 1
fi
