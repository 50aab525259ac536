#!/bin/sh
# Installs every Debian package that building, running and testing vesk needs, and any
# further packages named as arguments (the benchmarks use that).
# Idempotent; run as root (or through sudo) on Debian 12 or later.
set -eu

packages="
  build-essential cmake pkg-config git
  libboost-dev libboost-system-dev
  nlohmann-json3-dev libfmt-dev
  libpng-dev libjpeg62-turbo-dev libssl-dev
  libgtest-dev
  advancecomp pngquant gifsicle
  python3 curl
  chromium
  $*
"

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done

if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
