#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# With --bench, also what the benchmarks compare against (valijson, which
# pulls in many libraries the service itself never needs).
# Idempotent: packages already present are left alone; the package lists are
# refreshed only when something is missing.
set -euo pipefail

packages=(
  # toolchain
  cmake g++ ccache make pkg-config python3
  # rpc
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  # crypto, compression, uuid
  libssl-dev zlib1g-dev uuid-dev
  # json, config formats
  libsimdjson-dev libyaml-cpp-dev libtomlplusplus-dev python3-jsonschema
  # text
  libre2-dev libpcre2-dev libicu-dev libstemmer-dev
  # http, profiling, logging
  libcpp-httplib-dev libgoogle-perftools-dev libspdlog-dev libfmt-dev
  # tests, benchmarks, fuzzing (llvm-16 for llvm-symbolizer-16: file and line
  # in sanitizer reports)
  libgtest-dev libgmock-dev libbenchmark-dev clang-16 libclang-rt-16-dev llvm-16
  postgresql libpq-dev prometheus procps
  # deployment file checks
  python3-yaml
  # the README's first client session, run as a test
  python3-grpcio python3-grpc-tools python3-cryptography
)
# the TypeScript client's tests: Debian's Chromium, and Debian's Node.js when
# the machine has none of at least version 18
packages+=(chromium)
if ! node -e 'process.exit(parseInt(process.versions.node) >= 18 ? 0 : 1)' 2>/dev/null; then
  packages+=(nodejs npm)
fi
if [[ ${1:-} == --bench ]]; then
  packages+=(libvalijson-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  echo "installing: ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

# The TypeScript client's npm packages as its lock file pins them, again only
# when the lock file changed since the last install.
js="$(cd "$(dirname "$0")/.." && pwd)/clients/js"
if ! cmp -s "$js/package-lock.json" "$js/node_modules/.installed-lock.json"; then
  (cd "$js" && npm ci --no-audit --no-fund --loglevel=error >&2)
  cp "$js/package-lock.json" "$js/node_modules/.installed-lock.json"
fi
