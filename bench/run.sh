#!/usr/bin/env bash
# run.sh [CGI]: starts Apache, Dovecot and Exim (profile "bench"), generates mailboxes, and
# prints how the program compares with baselines measured in the same run, as medians.
#   BENCH_RUNS   runs per measurement (median taken over them), default 7
#   BENCH_REQS   requests per run, default 30
#   BENCH_SIZES  mailbox sizes in messages, default "10 100 1000"
set -euo pipefail
bench="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$bench/.." && pwd)"
cgi="${1:-$repo/build/veskal.cgi}"
export BENCH_RUNS="${BENCH_RUNS:-7}" BENCH_REQS="${BENCH_REQS:-30}" BENCH_SIZES="${BENCH_SIZES:-10 100 1000}"
users=""
for n in $BENCH_SIZES; do users+=" box$n:box$n"; done
# Each page benchmark in a folder of its own names the mailbox users it needs.
for list in "$bench"/*/users; do [ -f "$list" ] && users+=" $(tr '\n' ' ' < "$list")"; done
export VESKAL_EXTRA_USERS="$users" VESKAL_CGI="$cgi"
exec "$repo/scripts/servers/with-servers.sh" bench -- "$bench/measure.sh"
