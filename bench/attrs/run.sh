#!/usr/bin/env bash
# run.sh [CGI]: starts the bench servers with the "attrbench" mailbox user and runs measure.sh.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
export VESKAL_EXTRA_USERS="${VESKAL_EXTRA_USERS:-} attrbench:attrbench"
export VESKAL_CGI="${1:-${VESKAL_CGI:-$repo/build/veskal.cgi}}"
exec "$repo/scripts/servers/with-servers.sh" bench -- "$here/measure.sh"
