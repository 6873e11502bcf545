#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need
# (GTK 3 and Xvfb for the optional tray and its test on a virtual display;
# linux-perf to profile the benchmarks).
set -euo pipefail
PKGS=(build-essential cmake ninja-build pkg-config libsqlite3-dev libgmp-dev nettle-dev libinih-dev
      googletest libgtest-dev libgmock-dev libbenchmark-dev python3 sqlite3
      libgtk-3-dev xvfb xauth linux-perf)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${missing[@]}"
fi
