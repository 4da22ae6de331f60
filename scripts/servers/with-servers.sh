#!/usr/bin/env bash
# with-servers.sh PROFILE [--seed] -- COMMAND...: starts the profile's servers, runs COMMAND
# with VESKAL_URL, VESKAL_STATE_DIR and the ports in its environment, and stops the servers
# when it ends, whether it passed, failed or was interrupted. Exits with COMMAND's status.
# The cluster profiles start and stop through cluster.sh.
set -euo pipefail
here="$(dirname "$0")"
profile="${1:?usage: with-servers.sh PROFILE [--seed] -- COMMAND...}"
shift
seed=0
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  case "$1" in
    --seed) seed=1 ;;
    *) echo "with-servers: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ "${1:-}" = "--" ] && shift
[ $# -gt 0 ] || { echo "with-servers: no command" >&2; exit 2; }

# Two runs of one profile in the same clone would stop each other's servers: take turns.
source "$here/lib.sh"
vk_profile "$profile"
exec 9>"$VK_RUN.lock"
flock -w 900 9 || vk_die "profile $profile stayed busy for 15 minutes ($VK_RUN.lock)"

start=("$here/start.sh") stop=("$here/stop.sh")
case "$profile" in cluster*) start=("$here/cluster.sh" start) stop=("$here/cluster.sh" stop) ;; esac
trap '"${stop[@]}" "$profile" >/dev/null 2>&1 || true' EXIT
trap 'exit 130' INT TERM
vars="$("${start[@]}" "$profile" "${VESKAL_CGI:-}" 9>&-)"
while IFS='=' read -r key value; do
  case "$key" in VESKAL_*) export "$key=$value" ;; esac
done <<<"$vars"
[ "$seed" = 1 ] && "$here/seed.sh" "$profile"
status=0
"$@" 9>&- || status=$?
exit "$status"
