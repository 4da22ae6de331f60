#!/usr/bin/env bash
# Installs what the libFuzzer build needs on Debian 12 (run as root), on top
# of scripts/install-deps.sh: clang and its runtime libraries (libFuzzer and
# the sanitizer runtimes). Skips apt entirely when everything is already there.
set -euo pipefail
"$(dirname "$0")/install-deps.sh"
source "$(dirname "$0")/apt-lib.sh"
apt_install install-fuzz-deps clang libclang-rt-14-dev
