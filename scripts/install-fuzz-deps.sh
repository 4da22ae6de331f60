#!/usr/bin/env bash
# Installs what the libFuzzer build needs on Debian 12 (run as root), on top
# of scripts/install-deps.sh: clang and its runtime libraries (libFuzzer and
# the sanitizer runtimes). Skips apt entirely when everything is already there.
set -euo pipefail
"$(dirname "$0")/install-deps.sh"
pkgs=(clang libclang-rt-14-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-fuzz-deps: missing packages ${missing[*]}; run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
