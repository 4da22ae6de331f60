#!/usr/bin/env bash
# measure.sh: the inbox page benchmark. Runs where the bench servers are up
# (scripts/servers/with-servers.sh bench) with the mailbox user "inbox100" (password
# "inbox100", VESKAL_EXTRA_USERS="inbox100:inbox100"); bench/inbox/run.sh arranges both.
#   - An inbox page of 17 rows and one of 100 rows of a 100-message mailbox against a minimal
#     client that sends the same POP3 commands over one connection (log in, STAT, then TOP n 0
#     and LIST n per row, QUIT). Both run as processes of their own, the program the way Apache
#     runs it; medians of BENCH_RUNS runs (default 7) alternating the two; the goal is at most
#     1.5x. The same page through Apache is shown beside it, for Apache's share.
#   - The page of 17 rows of a mailbox of international mail (user "intl100", subjects and
#     sender names as RFC 2047 words in many charsets, see gen-mailbox.sh) against the same
#     client reading that mailbox, goal at most 1.5x; and that page against the plain one, run
#     in turn, for what decoding costs: wall time, and CPU time (user + system), which the
#     load of a shared machine disturbs far less. The first row says how many encoded words
#     the page still shows (0 once they are decoded).
#   - The page of 17 rows over POP3S (implicit TLS, the servers' private CA) against the same
#     client over POP3S, goal at most 1.5x; and the page's own TLS cost, what TLS adds to the
#     page beyond what it adds to the client: (TLS page - plain page) - (TLS client - plain
#     client), goal at most 5 ms. A program without TLS cannot show the page over POP3S: those
#     rows then read "n/a (program has no TLS)".
#   - The page under strace: no sleep call anywhere on its path.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
source "$repo/scripts/servers/lib.sh"
vk_profile bench
source "$repo/bench/page.sh"
page_bench inbox100
ini="$VK_CGI_DIR/VESKAL.ini"
cp "$ini" "$work/ini.saved"
trap 'cp "$work/ini.saved" "$ini"; rm -rf "$work"' EXIT

g++ -std=c++20 -O2 -o "$work/pop3_page" "$here/baseline.cpp" -lssl -lcrypto
rm -rf "$box"/cur/* "$box"/new/*
"$repo/bench/gen-mailbox.sh" "$box" 100 "$VK_MAIL_USER"
intl=intl100
intl_box="$VK_STATE/mail/$intl/Maildir"
[ -d "$intl_box" ] || vk_die "no mailbox $intl_box; start the servers with VESKAL_EXTRA_USERS=\"$intl:$intl\""
rm -rf "$intl_box"/cur/* "$intl_box"/new/*
"$repo/bench/gen-mailbox.sh" "$intl_box" 100 "$VK_MAIL_USER" encoded

# The program run the way Apache runs it (same user, directory and CGI variables), so that
# only the page's own work is compared; the HTTP route adds Apache's share, shown apart.
page_env() {
  env -i REQUEST_METHOD=GET HTTP_HOST=127.0.0.1 REMOTE_ADDR=127.0.0.1 SERVER_SOFTWARE=Apache \
    SCRIPT_NAME=/cgi-bin/veskal.cgi QUERY_STRING="action=inbox&start=0&sess=$1" "${@:2}"
}
ours() { (cd "$VK_CGI_DIR" && timed page_env "$2" "${www[@]}" ./veskal.cgi); check "$1"; }
# ours_cpu ROWS SESS: the page's CPU seconds, user and system, instead of its wall time.
ours_cpu() {
  local TIMEFORMAT='%3U %3S' t
  t="$( { time (cd "$VK_CGI_DIR" && page_env "$2" "${www[@]}" ./veskal.cgi >"$work/out" 2>/dev/null); } 2>&1)"
  check "$1"
  awk -v t="$t" 'BEGIN { split(t, a, " "); print a[1] + a[2] }'
}
ours_http() { timed curl -s --fail --max-time 60 "$url?action=inbox&start=0&sess=$2"; check "$1"; }
# theirs ROWS [USER]: the client reading the rows of USER's mailbox ($user's by default).
theirs() {
  local who="${2:-$user}"
  timed "${www[@]}" "$work/pop3_page" "$VK_POP3_PORT" "$who" "$who" 100 $((100 - $1 + 1))
}
theirs_tls() {
  timed "${www[@]}" "$work/pop3_page" --tls "$VK_TLS/ca.pem" "$VK_POP3S_PORT" "$user" "$user" 100 $((100 - $1 + 1))
}
rows_shown() { [ "$(grep -c 'type="checkbox" name="[0-9]*"' "$work/out")" = "$1" ]; }
check() { rows_shown "$1" || vk_die "the page of $1 rows came out wrong"; }

# encoded_page PLAIN_SESS: the page of 17 rows of international mail against the client, then
# against the plain page (the session PLAIN_SESS), so that noise falls on both alike.
encoded_page() {
  local intl_sess left
  intl_sess="$(user="$intl" login)"
  [ -n "$intl_sess" ] || vk_die "cannot log in as $intl"
  ours 17 "$intl_sess" >/dev/null
  # Encoded words the page still shows (the links carry the subject percent-encoded).
  left="$({ grep -o '=?[^?<>" ]*?[BbQq]?' "$work/out" || true; } | wc -l)"
  theirs 17 "$intl" >/dev/null
  pair "  encoded headers ($left words left)" "ours 17 $intl_sess" "theirs 17 $intl"
  pair "  encoded headers vs plain page" "ours 17 $intl_sess" "ours 17 $1"
  pair "  the same in CPU time" "ours_cpu 17 $intl_sess" "ours_cpu 17 $1"
}

chmod 755 "$work"
for rows in 17 100; do
  set_rows "$rows"
  sess="$(login)"
  [ -n "$sess" ] || vk_die "cannot log in as $user"
  ours "$rows" "$sess" >/dev/null
  theirs "$rows" >/dev/null
  pair "inbox page, $rows rows, vs POP3 (goal <= 1.5x)" "ours $rows $sess" "theirs $rows"
  [ "$rows" = 17 ] && plain_page="$PAIR_A" plain_client="$PAIR_B"
  pair "  the same through Apache" "ours_http $rows $sess" "theirs $rows"
  if [ "$rows" = 17 ]; then encoded_page "$sess"; fi
done

# The same page over POP3S. The session token names no port, so the one from the plain login
# serves; the settings alone move the page to TLS. One trial first, bounded: a program that
# cannot speak TLS would wait for the server's greeting until its read time-out.
theirs_tls 17 >/dev/null || vk_die "the POP3S client failed on port $VK_POP3S_PORT"
set_rows 17 "POPPort=$VK_POP3S_PORT" POPSecurity=tls "TLSCAFile=$VK_TLS/ca.pem"
if (cd "$VK_CGI_DIR" && page_env "$sess" /usr/bin/timeout 10 "${www[@]}" ./veskal.cgi >"$work/out") &&
   rows_shown 17; then
  pair "inbox page, 17 rows, over POP3S (goal <= 1.5x)" "ours 17 $sess" "theirs_tls 17"
  awk -v tp="$PAIR_A" -v tc="$PAIR_B" -v pp="$plain_page" -v pc="$plain_client" 'BEGIN {
    printf "%-34s %10.2f ms   (goal <= 5 ms)\n", "  TLS cost of the page itself", ((tp - pp) - (tc - pc)) * 1000 }'
else
  n_a="n/a (program has no TLS)"
  t="$(for ((i = 0; i < runs; i++)); do theirs_tls 17; done | median)"
  awk -v n="$n_a" -v t="$t" 'BEGIN { printf "%-34s %13s %10.2f ms\n", "inbox page, 17 rows, over POP3S", n, t * 1000 }'
  printf '%-34s %13s\n' "  TLS cost of the page itself" "$n_a"
fi

# The page under strace, setpriv included: no sleep call anywhere on its path.
set_rows 17
sess="$(login)"
(cd "$VK_CGI_DIR" && page_env "$sess" strace -f -qq -e trace=nanosleep,clock_nanosleep,select,pselect6,pause \
  -o "$work/strace.txt" "${www[@]}" ./veskal.cgi >"$work/out")
check 17
sleeps="$(grep -c -E 'sleep|select|pause' "$work/strace.txt" || true)"
printf '%-34s %10s\n' "sleep calls on the inbox path" "${sleeps:-0} (goal 0)"
[ "${sleeps:-0}" = 0 ] || vk_die "the inbox page sleeps: $(cat "$work/strace.txt")"
