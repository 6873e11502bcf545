#!/usr/bin/env bash
# Installs what is missing, builds the server and starts it on a ready default
# installation in ./run (made on first use: settings with fresh keys).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_TESTS=OFF
cmake --build build -j "$(nproc)"
mkdir -p run
if [ ! -f run/orva2.conf ]; then
  umask 077
  key() { head -c 24 /dev/urandom | base64 | tr -d '/+=' | head -c 32; }
  cat > run/orva2.conf <<CONF
[keys]
database = $(key)
language = $(key)
log = $(key)
link = $(key)
update = $(key)

[codepage]
ansi = CP1250

[system]
allow_set_time = false
CONF
fi
build/orva-mkinstall run "$PWD"
cd run
exec ../build/orvaserver
