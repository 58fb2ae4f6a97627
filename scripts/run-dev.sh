#!/usr/bin/env bash
# Starts the service on this machine with the development configuration.
# The storage secret is generated on first run into .dev/secret (git-ignored)
# and handed over through the environment; no secret is built in.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" --target crypto-engine
mkdir -p "$root/.dev"
if [[ ! -s $root/.dev/secret ]]; then
  (umask 077 && openssl rand -base64 32 | tr '+/' '-_' >"$root/.dev/secret")
fi
export APPLICATION_SCRAMBLER_SECRETKEY=$(<"$root/.dev/secret")
export TCMALLOC_SAMPLE_PARAMETER=${TCMALLOC_SAMPLE_PARAMETER:-524288}
exec "$root/build/crypto-engine" -config "$root/configs/config.dev.yaml" "$@"
