#!/usr/bin/env bash
# Builds the project with sanitizers and runs the unit and integration tests
# in each build:
#   asan  AddressSanitizer (with LeakSanitizer) + UndefinedBehaviorSanitizer
#   tsan  ThreadSanitizer
# Each is a RelWithDebInfo GCC build in its own directory, <prefix>-asan and
# <prefix>-tsan. Sanitizer reports are written to <build>/sanitizer-reports/
# (one file per reporting process, the started service binaries included)
# and printed at the end. The script exits non-zero when a build or a test
# fails or when any report was written.
#
#   scripts/sanitize.sh [asan] [tsan]      (default: both, asan first)
#
# Environment: JOBS (build and test parallelism, default nproc),
# BUILD_PREFIX (default <repo>/build). For a machine that others use:
#   JOBS=1 nice -n 19 scripts/sanitize.sh
#
# Not part of CI: on 2 cores each build takes 20-40 minutes.
#
# gRPC, Abseil, protobuf and cpp-httplib come from Debian without
# ThreadSanitizer: TSan cannot see the ordering they give, and reported
# thousands of races on frames inside them. scripts/tsan-suppressions.txt
# suppresses exactly those frames; a race wholly in our own code is reported.
#
# gperftools' tcmalloc is linked for the profiling endpoint; under a
# sanitizer the sanitizer's allocator serves every allocation, and the one
# block tcmalloc allocates to register itself at start-up is never freed.
# scripts/lsan-suppressions.txt suppresses exactly that report.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
jobs=${JOBS:-$(nproc)}
prefix=${BUILD_PREFIX:-$root/build}
kinds=("$@")
((${#kinds[@]} > 0)) || kinds=(asan tsan)

failed=()
for kind in "${kinds[@]}"; do
  case "$kind" in
    asan) flags="-fsanitize=address,undefined -fno-omit-frame-pointer" ;;
    tsan) flags="-fsanitize=thread" ;;
    *) echo "unknown sanitizer: $kind (expected asan or tsan)" >&2; exit 2 ;;
  esac
  build="$prefix-$kind"
  reports="$build/sanitizer-reports"
  echo "== $kind: building in $build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
  if ! cmake --build "$build" -j"$jobs"; then
    failed+=("$kind: build")
    continue
  fi
  rm -rf "$reports"
  mkdir -p "$reports"
  echo "== $kind: testing"
  status=0
  ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1" \
    LSAN_OPTIONS="suppressions=$root/scripts/lsan-suppressions.txt:print_suppressions=0" \
    UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1" \
    TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1:suppressions=$root/scripts/tsan-suppressions.txt" \
    ctest --test-dir "$build" -j"$jobs" --output-on-failure --timeout 1800 ||
    status=$?
  ((status == 0)) || failed+=("$kind: tests")
  if compgen -G "$reports/*" >/dev/null; then
    failed+=("$kind: reports in $reports")
    for f in "$reports"/*; do
      echo "== $f"
      cat "$f"
    done
  fi
done

if ((${#failed[@]} > 0)); then
  printf 'FAILED: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "sanitize: ${kinds[*]} clean"
