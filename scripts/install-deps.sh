#!/usr/bin/env bash
# Installs what building and unit-testing the program needs on Debian 12 (run as root):
# redis-server for the state store's tests, which start their own on a free port.
# Skips apt entirely when everything is already there.
set -euo pipefail
source "$(dirname "$0")/apt-lib.sh"
apt_install install-deps build-essential g++ cmake make pkg-config libgtest-dev libgmock-dev libssl-dev libgumbo-dev \
  nettle-dev libhiredis-dev redis-server
