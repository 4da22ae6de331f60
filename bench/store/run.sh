#!/usr/bin/env bash
# run.sh: starts the servers with the mailbox user of the inbox benchmark and runs measure.sh.
# VESKAL_BENCH_PROFILE picks the server profile (bench by default).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
export VESKAL_EXTRA_USERS="${VESKAL_EXTRA_USERS:-} inbox100:inbox100"
export VESKAL_CGI="${1:-${VESKAL_CGI:-$repo/build/veskal.cgi}}"
exec "$repo/scripts/servers/with-servers.sh" "${VESKAL_BENCH_PROFILE:-bench}" -- "$here/measure.sh"
