#!/usr/bin/env bash
# run.sh [CGI]: starts two web hosts behind HAProxy with Redis (scripts/servers/cluster.sh,
# profile cluster-test) and runs measure.sh against them.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
export VESKAL_CGI="${1:-${VESKAL_CGI:-$repo/build/veskal.cgi}}"
exec "$repo/scripts/servers/with-servers.sh" cluster-test -- "$here/measure.sh"
