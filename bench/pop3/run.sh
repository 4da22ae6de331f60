#!/usr/bin/env bash
# run.sh [DRIVER]: starts the bench servers with the "pop3big" mailbox and runs measure.sh.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
export VESKAL_EXTRA_USERS="${VESKAL_EXTRA_USERS:-} pop3big:pop3big"
exec "$repo/scripts/servers/with-servers.sh" bench -- "$here/measure.sh" "$@"
