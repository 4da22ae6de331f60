#!/usr/bin/env bash
# measure.sh: the login page's throughput through HAProxy with two web hosts beside one host
# on its own, with ab (apache2-utils): CLUSTER_REQS requests (default 2000) from CLUSTER_CLIENTS
# concurrent clients (default 4) on keep-alive connections, alternating the two set-ups so
# that drift hits both alike; the median requests/s of BENCH_RUNS runs (default 5). No goal:
# on a machine of two cores the hosts share the cores; what the figures show is that nothing
# serialises the hosts. Started by bench/measure.sh with the other benchmarks, it brings up
# its own cluster (run.sh).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ -z "${VESKAL_HOST_URLS:-}" ]; then
  # Inside another profile's run its ports are in the environment: the cluster takes its own.
  unset VESKAL_HTTP_PORT VESKAL_POP3_PORT VESKAL_SMTP_PORT VESKAL_POP3S_PORT VESKAL_SUBMISSION_PORT VESKAL_SMTPS_PORT
  exec "$here/run.sh"
fi
source "$here/../page.sh"
command -v ab >/dev/null || { echo "cluster: ab is not installed (apache2-utils)" >&2; exit 1; }
reqs="${CLUSTER_REQS:-2000}" clients="${CLUSTER_CLIENTS:-4}" runs="${BENCH_RUNS:-5}"
read -r host_a _ <<<"$VESKAL_HOST_URLS"

# rate URL: requests per second of one ab run; fails on any failed or non-2xx request.
rate() {
  local out
  out="$(ab -q -k -s 30 -n "$reqs" -c "$clients" "$1" 2>&1)" || { echo "$out" >&2; return 1; }
  if grep -qE '^(Failed requests: +[1-9]|Non-2xx responses)' <<<"$out"; then echo "$out" >&2; return 1; fi
  awk '/^Requests per second:/ { print $4 }' <<<"$out"
}

# Warm both hosts and HAProxy before timing.
ab -q -k -n 200 -c "$clients" "$VESKAL_URL" >/dev/null
one=() two=()
for ((i = 0; i < runs; i++)); do
  one+=("$(rate "$host_a")")
  two+=("$(rate "$VESKAL_URL")")
done
m1="$(printf '%s\n' "${one[@]}" | median)"
m2="$(printf '%s\n' "${two[@]}" | median)"
printf 'Login page throughput, %s requests from %s clients, median of %s runs (%s cores)\n' \
  "$reqs" "$clients" "$runs" "$(nproc)"
awk -v a="$m1" -v b="$m2" 'BEGIN {
  printf "%-40s %10.0f req/s\n", "one host (Apache + CGI), direct", a
  printf "%-40s %10.0f req/s %8.2fx\n", "two hosts behind HAProxy (round robin)", b, b / a
}'
