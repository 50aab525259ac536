#!/bin/sh
# Installs the programs the thumbnail benchmark compares against (not needed to build,
# run or test the server), with the project's own packages. Idempotent; run as root (or
# through sudo) on Debian 12 or later.
set -eu
exec "$(dirname "$0")/../scripts/install-deps.sh" libvips-tools imagemagick
