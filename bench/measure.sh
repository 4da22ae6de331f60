#!/usr/bin/env bash
# Runs inside with-servers.sh (bench/run.sh): the servers are up and VESKAL_* is set.
set -euo pipefail
bench="$(cd "$(dirname "$0")" && pwd)"
source "$bench/../scripts/servers/lib.sh"
vk_profile bench
base="http://127.0.0.1:$VESKAL_HTTP_PORT/cgi-bin"

# Baseline CGI beside the program, built with the compiler the program is built with.
g++ -O2 -o "$VK_CGI_DIR/hello.cgi" "$bench/hello.cpp"
chown www-data:www-data "$VK_CGI_DIR/hello.cgi"

for n in $BENCH_SIZES; do
  "$bench/gen-mailbox.sh" "$VK_STATE/mail/box$n/Maildir" "$n" "$VK_MAIL_USER"
done

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# http_run URL: mean seconds per request over BENCH_REQS requests on one keep-alive connection.
http_run() {
  local args=() i
  for ((i = 0; i < BENCH_REQS; i++)); do args+=(-o /dev/null "$1"); done
  curl -s --fail --max-time 120 -w '%{time_total}\n' "${args[@]}" | awk '{ s += $1 } END { print s / NR }'
}

# pair NAME OURS_CMD BASE_CMD: runs both commands BENCH_RUNS times, alternating so that drift
# hits both alike, and prints the medians and their ratio. Each command prints seconds.
pair() {
  local name="$1" ours="$2" theirs="$3" o=() t=() i mo mt
  for ((i = 0; i < BENCH_RUNS; i++)); do
    o+=("$(eval "$ours")")
    t+=("$(eval "$theirs")")
  done
  mo="$(printf '%s\n' "${o[@]}" | median)"
  mt="$(printf '%s\n' "${t[@]}" | median)"
  awk -v n="$name" -v o="$mo" -v t="$mt" \
    'BEGIN { printf "%-34s %10.2f ms %10.2f ms %8.2fx\n", n, o * 1000, t * 1000, o / t }'
}

# pop3_run USER COUNT: seconds for the POP3 work of one inbox page done by curl on one
# connection: log in, LIST, the header block of COUNT messages (TOP n 0), quit. (curl reads
# every reply to a custom command as multi-line, so STAT cannot be among them.)
pop3_run() {
  local user="$1" count="$2" url="pop3://127.0.0.1:$VESKAL_POP3_PORT/" args=() i s e
  args=(-o /dev/null -u "$user:$user" "$url")
  for ((i = 1; i <= count; i++)); do
    args+=(--next -o /dev/null -u "$user:$user" -X "TOP $i 0" "$url")
  done
  s=$(date +%s%N)
  curl -s --fail --max-time 60 "${args[@]}"
  e=$(date +%s%N)
  awk -v d=$((e - s)) 'BEGIN { print d / 1e9 }'
}

printf 'VESKAL benchmarks: median of %s runs; start-up runs are %s requests each\n\n' "$BENCH_RUNS" "$BENCH_REQS"
printf '%-34s %13s %13s %9s\n' measurement program baseline ratio
# Warm both programs into the page cache before timing them.
http_run "$base/veskal.cgi" >/dev/null
http_run "$base/hello.cgi" >/dev/null
pair "login page vs hello-world CGI" "http_run $base/veskal.cgi" "http_run $base/hello.cgi"

# Mail pages: each page issue adds its row here, the program's page against the same POP3
# work done by curl. Until then only the baseline is shown, so its cost is on record.
echo
printf '%-34s %13s\n' "POP3 baseline (curl)" time
for n in $BENCH_SIZES; do
  rows=$((n < 17 ? n : 17))
  times=()
  for ((i = 0; i < BENCH_RUNS; i++)); do times+=("$(pop3_run "box$n" "$rows")"); done
  awk -v n="$n" -v r="$rows" -v m="$(printf '%s\n' "${times[@]}" | median)" \
    'BEGIN { printf "%-34s %10.2f ms\n", sprintf("inbox of %d, %d headers", n, r), m * 1000 }'
done

# The page benchmarks, each against its own baseline in this same run.
for page in "$bench"/*/measure.sh; do
  [ -x "$page" ] || continue
  echo
  "$page" || echo "$(basename "$(dirname "$page")"): failed"
done
