#!/usr/bin/env bash
# Installs the servers the demo, the browser tests and the benchmarks run against (Debian 12,
# as root): Apache (and ab), Dovecot POP3, Exim, HAProxy and Redis (the several-host set-up), Chromium,
# curl, openssl (the private CA and the TLS checks), and playwright-core from npm.
# Idempotent: apt runs only for packages that are missing, npm only when e2e/node_modules is
# out of date. Package scripts must not start the system's own instances on ports 25/80/110,
# so a policy-rc.d that forbids service starts is in place while apt runs.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"

pkgs=(apache2 apache2-utils dovecot-core dovecot-pop3d exim4-daemon-light haproxy redis-server chromium curl ca-certificates openssl)
command -v node >/dev/null 2>&1 || pkgs+=(nodejs)
command -v npm >/dev/null 2>&1 || pkgs+=(npm)
source "$repo/scripts/apt-lib.sh"
mapfile -t missing < <(missing_packages "${pkgs[@]}")

if [ ${#missing[@]} -gt 0 ]; then
  require_root servers/install "${missing[@]}"
  policy=/usr/sbin/policy-rc.d
  ours=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    ours=1
  fi
  trap '[ "$ours" = 1 ] && rm -f "$policy"' EXIT
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # Should any init system have started them anyway, stop the system instances: ours run
  # from private configurations on high ports.
  for s in apache2 dovecot exim4 haproxy redis-server; do
    if command -v service >/dev/null 2>&1; then service "$s" stop >/dev/null 2>&1 || true; fi
  done
fi

# playwright-core (it drives the system's Chromium and never downloads a browser) and axe-core.
stamp="$repo/e2e/node_modules/.installed-lock"
if [ ! -f "$stamp" ] || ! cmp -s "$repo/e2e/package-lock.json" "$stamp"; then
  (cd "$repo/e2e" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  cp "$repo/e2e/package-lock.json" "$stamp"
fi
