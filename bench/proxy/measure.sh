#!/usr/bin/env bash
# measure.sh: the mail pages over a slow network, and responses through Apache. Runs where the
# bench servers are up (scripts/servers/with-servers.sh bench) with the mailbox user "rtt100"
# (password "rtt100"); bench/proxy/run.sh arranges both.
#   - Through delayproxy (15 ms each way, a 30 ms round trip) between the program and Dovecot:
#     the inbox page of 17 rows of a 100-message mailbox, the message view and the download,
#     each against the lockstep client (bench/inbox/baseline.cpp) through the same proxy, and
#     the round trips the page used as the proxy counts them. Goals: the inbox at most 6 round
#     trips and 0.3x, the view and the download at most 5 round trips.
#   - The inbox page on loopback against the same client; goal at most 1.0x.
#   - 50 inbox requests on one keep-alive connection through Apache: median and 90th
#     percentile; goal 90th percentile within 1.3x the median. The same for a hello-world CGI
#     under the same Apache beside it.
# Medians of BENCH_RUNS runs (default 7), alternating the two.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
source "$repo/scripts/servers/lib.sh"
vk_profile bench
source "$repo/bench/page.sh"
page_bench rtt100
ini="$VK_CGI_DIR/VESKAL.ini"
cp "$ini" "$work/ini.saved"
proxy_pid=
trap '[ -z "$proxy_pid" ] || kill "$proxy_pid"; cp "$work/ini.saved" "$ini"; rm -rf "$work"' EXIT

g++ -std=c++20 -O2 -o "$work/pop3_page" "$repo/bench/inbox/baseline.cpp" -lssl -lcrypto
g++ -std=c++20 -O2 -o "$work/delayproxy" "$here/delayproxy.cpp"
rm -rf "$box"/cur/* "$box"/new/*
"$repo/bench/gen-mailbox.sh" "$box" 99 "$VK_MAIL_USER"
# Message 100: a text and a 30 kB attachment (part 2), for the view and the download.
head -c 30000 /dev/urandom >"$work/attachment.bin"
{
  printf 'From: Bench <bench@veskal.test>\nTo: bench@veskal.test\nSubject: With attachment\n'
  printf 'Date: Mon, 1 Jan 2024 10:00:00 +0000\nMIME-Version: 1.0\n'
  printf 'Content-Type: multipart/mixed; boundary="b"\n\n--b\nContent-Type: text/plain\n\n'
  for ((i = 0; i < 40; i++)); do echo "Line $i of message 100: the quick brown fox jumps over the lazy dog."; done
  printf -- '--b\nContent-Type: application/octet-stream; name="data.bin"\nContent-Transfer-Encoding: base64\n\n'
  base64 -w 76 "$work/attachment.bin"
  printf -- '--b--\n'
} >"$box/cur/1700000100.M100P1.bench:2,S"
chown -R "$VK_MAIL_USER:$VK_MAIL_USER" "$box"

proxy_port=$((VK_POP3_PORT + 80))
"$work/delayproxy" "$proxy_port" "$VK_POP3_PORT" 15 "$work/trips" &
proxy_pid=$!
chmod 755 "$work"
sess="$(login)"
[ -n "$sess" ] || vk_die "cannot log in as $user"

# trips QUERY: the round trips one run of the page used, once the proxy has logged its connection.
trips() {
  local before i
  # The last client's connection is logged once the server has closed it too.
  sleep 0.3
  before="$(wc -l <"$work/trips" 2>/dev/null || echo 0)"
  program "$1" >"$work/out"
  for ((i = 0; i < 50; i++)); do
    [ "$(wc -l <"$work/trips")" -gt "$before" ] && break
    sleep 0.05
  done
  tail -n1 "$work/trips" | cut -d' ' -f1
}
inbox() { timed program "action=inbox&start=0&sess=$sess"; grep -q 'type="checkbox" name="84"' "$work/out" || vk_die "the inbox came out wrong"; }
view() { timed program "action=read&msg=100&sess=$sess"; grep -q 'message 100: the quick' "$work/out" || vk_die "the view came out wrong"; }
download() {
  timed program "action=att&msg=100&seq=2&sess=$sess"
  tail -c 30000 "$work/out" | cmp -s - "$work/attachment.bin" || vk_die "the download came out wrong"
}
client() { timed "${www[@]}" "$work/pop3_page" "$1" "$user" "$user" 100 "$2"; }
# row NAME PAGE QUERY CLIENT_LAST: the pair, then the page's round trips through the proxy.
row() {
  pair "$1" "$2" "client $proxy_port $4"
  printf '%-34s %10s\n' "  round trips" "$(trips "$3")"
}

set_rows 17 "POPPort=$proxy_port"
inbox >/dev/null
row "inbox, 17 rows, 30 ms (goal <= 0.3x)" inbox "action=inbox&start=0&sess=$sess" 84
row "view, 30 ms" view "action=read&msg=100&sess=$sess" retr
row "download, 30 ms" download "action=att&msg=100&seq=2&sess=$sess" retr

set_rows 17
pair "inbox, 17 rows, loopback (goal <= 1.0x)" inbox "client $VK_POP3_PORT 84"
# The same two counted in instructions (callgrind), which the machine's load does not change.
# ir CMD...: the instructions counted by the valgrind run that CMD holds.
ir() { "$@" 2>&1 >/dev/null | sed -n 's/.*I *refs: *//p' | tr -d ,; }
vg=(valgrind --tool=callgrind --callgrind-out-file=/dev/null)
if command -v valgrind >/dev/null; then
  page_ir="$(cd "$VK_CGI_DIR" && ir page_env "action=inbox&start=0&sess=$sess" "${www[@]}" "${vg[@]}" ./veskal.cgi)"
  client_ir="$(ir "${www[@]}" "${vg[@]}" "$work/pop3_page" "$VK_POP3_PORT" "$user" "$user" 100 84)"
  awk -v p="$page_ir" -v c="$client_ir" 'BEGIN {
    printf "%-34s %10.2f M  %10.2f M  %8.2fx\n", "  instructions (callgrind)", p / 1e6, c / 1e6, p / c }'
fi

# keepalive NAME URL: 50 requests of URL on one keep-alive connection (curl reuses it for every
# URL it is given): median and 90th percentile.
keepalive() {
  local urls=() i
  for ((i = 0; i < 50; i++)); do urls+=(-o /dev/null "$2"); done
  curl -s --max-time 120 -w '%{time_total}\n' "${urls[@]}" >"$work/times"
  [ "$(grep -c . "$work/times")" = 50 ] || vk_die "the keep-alive requests failed"
  sort -g "$work/times" | awk -v n="$1" '{ v[NR] = $1 } END {
    m = (v[25] + v[26]) / 2; p = v[45]
    printf "%-34s %10.2f ms %10.2f ms %8.2fx\n", n, m * 1000, p * 1000, p / m }'
}
keepalive "50 keep-alive inbox: median, p90" "$url?action=inbox&start=0&sess=$sess"
# The same for the least a CGI program can do, under the same Apache: what Apache itself adds.
# It ends as any program does, so some of its requests still wait the 47 ms Apache sleeps when
# it finds a CGI child not yet exited; the program's own end avoids that (src/common/output.h).
g++ -O2 -o "$VK_CGI_DIR/hello.cgi" "$repo/bench/hello.cpp"
keepalive "  hello-world CGI: median, p90" "http://127.0.0.1:$VK_HTTP_PORT/cgi-bin/hello.cgi"
