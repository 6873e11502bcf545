#!/usr/bin/env bash
# Installs what is missing, builds the server and starts it in the foreground
# on a ready installation in ./run. The installation is made on first use
# (settings with fresh keys, language file, key file, database with the first
# operator "admin", whose password is printed once); later runs reuse it.
# Ctrl-C or SIGTERM stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_TESTS=OFF
cmake --build build -j "$(nproc)"
# The tool's database trace is long; show only what it made (and the password).
if ! out=$(build/orva-mkinstall run "$PWD" 2>&1); then
  printf '%s\n' "$out" >&2
  exit 1
fi
printf '%s\n' "$out" | grep -E '^(made |first operator|\(shown once)' || true
cd run
exec ../build/orvaserver
