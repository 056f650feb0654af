#!/bin/sh
# The one tool a bare Debian machine lacks to run the README's set-up: make.
# Installs it (after refreshing apt's lists) only when it is missing, and
# does nothing else; `make` then installs everything Zelvo needs
# (tools/install-deps.sh).
set -eu
if command -v make >/dev/null 2>&1; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends make
