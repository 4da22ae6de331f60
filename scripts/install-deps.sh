#!/usr/bin/env bash
# Installs what building and unit-testing the program needs on Debian 12 (run as root).
# Skips apt entirely when everything is already there.
set -euo pipefail
pkgs=(build-essential g++ cmake make pkg-config libgtest-dev libgmock-dev libssl-dev libgumbo-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages ${missing[*]}; run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
