#!/usr/bin/env bash
# run.sh: starts the bench servers with the mailbox users of ./users and runs measure.sh; another
# benchmark's run.sh hands its own folder in VESKAL_BENCH_DIR.
set -euo pipefail
here="${VESKAL_BENCH_DIR:-$(cd "$(dirname "$0")" && pwd)}"
repo="$(cd "$here/../.." && pwd)"
export VESKAL_EXTRA_USERS="${VESKAL_EXTRA_USERS:-} $(tr '\n' ' ' < "$here/users")"
export VESKAL_CGI="${1:-${VESKAL_CGI:-$repo/build/veskal.cgi}}"
exec "$repo/scripts/servers/with-servers.sh" bench -- "$here/measure.sh"
