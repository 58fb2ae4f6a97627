#!/usr/bin/env bash
# Starts the service on this machine with the development configuration.
# The storage secret is generated on first run into .dev/secret (git-ignored)
# and handed over through the environment; no secret is built in. Once the
# service answers, prints the crypto-engine-cli command that checks it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" --target crypto-engine crypto-engine-cli
mkdir -p "$root/.dev"
if [[ ! -s $root/.dev/secret ]]; then
  (umask 077 && "$root/build/crypto-engine-cli" keygen >"$root/.dev/secret")
fi
export APPLICATION_SCRAMBLER_SECRETKEY=$(<"$root/.dev/secret")
export TCMALLOC_SAMPLE_PARAMETER=${TCMALLOC_SAMPLE_PARAMETER:-524288}

# The ports of configs/config.dev.yaml, unless the environment moves them.
health=(build/crypto-engine-cli health
        --addr "127.0.0.1:${LISTEN_GRPC_PORT:-50051}"
        --monitoring "127.0.0.1:${LISTEN_MONITORING_PORT:-8081}")
# A watcher of its own (reparented away from the service, which would not
# reap it) waits for the service to answer.
( (
  for _ in $(seq 300); do
    if (cd "$root" && "${health[@]}" --timeout 1) >/dev/null 2>&1; then
      echo "crypto-engine is up; check it with: ${health[*]}" >&2
      exit 0
    fi
    sleep 0.2
  done
) & )
exec "$root/build/crypto-engine" -config "$root/configs/config.dev.yaml" "$@"
