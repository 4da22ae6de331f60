#!/usr/bin/env bash
# measure.sh: the inbox page benchmark. Runs where the bench servers are up
# (scripts/servers/with-servers.sh bench) with the mailbox user "inbox100" (password
# "inbox100", VESKAL_EXTRA_USERS="inbox100:inbox100"); bench/inbox/run.sh arranges both.
#   - An inbox page of 17 rows and one of 100 rows of a 100-message mailbox against a minimal
#     client that sends the same POP3 commands over one connection (log in, STAT, then TOP n 0
#     and LIST n per row, QUIT). Both run as processes of their own, the program the way Apache
#     runs it; medians of BENCH_RUNS runs (default 7) alternating the two; the goal is at most
#     1.5x. The same page through Apache is shown beside it, for Apache's share.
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

g++ -std=c++20 -O2 -o "$work/pop3_page" "$here/baseline.cpp"
rm -rf "$box"/cur/* "$box"/new/*
"$repo/bench/gen-mailbox.sh" "$box" 100 "$VK_MAIL_USER"

# set_rows N: the page size, written the way the setup page would leave it.
set_rows() {
  grep -v '^InboxRows=' "$work/ini.saved" | sed "s/^\[Config\]\r\$/[Config]\r\nInboxRows=$1\r/" >"$ini"
  chown www-data:www-data "$ini"
}

# The program run the way Apache runs it (same user, directory and CGI variables), so that
# only the page's own work is compared; the HTTP route adds Apache's share, shown apart.
page_env() {
  env -i REQUEST_METHOD=GET HTTP_HOST=127.0.0.1 REMOTE_ADDR=127.0.0.1 SERVER_SOFTWARE=Apache \
    SCRIPT_NAME=/cgi-bin/veskal.cgi QUERY_STRING="action=inbox&start=0&sess=$1" "${@:2}"
}
ours() { (cd "$VK_CGI_DIR" && timed page_env "$2" "${www[@]}" ./veskal.cgi); check "$1"; }
ours_http() { timed curl -s --fail --max-time 60 "$url?action=inbox&start=0&sess=$2"; check "$1"; }
theirs() { timed "${www[@]}" "$work/pop3_page" "$VK_POP3_PORT" "$user" "$user" 100 $((100 - $1 + 1)); }
check() { [ "$(grep -c 'name="[0-9]*" value=' "$work/out")" = "$1" ] || vk_die "the page of $1 rows came out wrong"; }

chmod 755 "$work"
for rows in 17 100; do
  set_rows "$rows"
  sess="$(login)"
  [ -n "$sess" ] || vk_die "cannot log in as $user"
  ours "$rows" "$sess" >/dev/null
  theirs "$rows" >/dev/null
  pair "inbox page, $rows rows, vs POP3 (goal <= 1.5x)" "ours $rows $sess" "theirs $rows"
  pair "  the same through Apache" "ours_http $rows $sess" "theirs $rows"
done

# The page under strace, setpriv included: no sleep call anywhere on its path.
set_rows 17
sess="$(login)"
(cd "$VK_CGI_DIR" && page_env "$sess" strace -f -qq -e trace=nanosleep,clock_nanosleep,select,pselect6,pause \
  -o "$work/strace.txt" "${www[@]}" ./veskal.cgi >"$work/out")
check 17
sleeps="$(grep -c -E 'sleep|select|pause' "$work/strace.txt" || true)"
printf '%-34s %10s\n' "sleep calls on the inbox path" "${sleeps:-0} (goal 0)"
[ "${sleeps:-0}" = 0 ] || vk_die "the inbox page sleeps: $(cat "$work/strace.txt")"
