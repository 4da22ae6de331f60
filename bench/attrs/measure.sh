#!/usr/bin/env bash
# measure.sh [DRIVER]: a hostile HTML message, one tag of 80,000 attributes (about 0.7 MB),
# which took 21.8 s to view before tags were capped ahead of the parse. Runs where the bench
# servers are up with the mailbox user "attrbench" (bench/attrs/run.sh arranges both).
#   - Cleaning that HTML (attrs_sanitize) against Gumbo parsing an ordinary page of the
#     same size, the least any cleaning of it costs; goal at most 1x.
#   - The view of the message through the program against curl's RETR of it; goal: the
#     view well under 1 s.
# The program runs the way Apache runs it (same user, directory and CGI variables). Medians
# of BENCH_RUNS runs (default 7), alternating the two.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
source "$repo/scripts/servers/lib.sh"
vk_profile bench
source "$repo/bench/page.sh"
driver="${1:-$repo/build/bench/attrs/attrs_sanitize}"
[ -x "$driver" ] || vk_die "no driver at $driver; build the target attrs_sanitize"
page_bench attrbench

{
  printf 'From: Bench <bench@veskal.test>\nTo: %s@veskal.test\nSubject: Many attributes\n' "$user"
  printf 'Date: Mon, 1 Jan 2024 10:00:00 +0000\nMIME-Version: 1.0\nContent-Type: text/html\n\n'
  printf '<html><body><p>Look:</p><div'
  awk 'BEGIN { for (i = 0; i < 80000; i++) printf " a%d=1", i }'
  printf '>text</div></body></html>\n'
} >"$work/message"
rm -rf "$box"/cur/* "$box"/new/*
cp "$work/message" "$box/cur/1700000001.M1P1.attrs:2,S"
chown -R "$VK_MAIL_USER:$VK_MAIL_USER" "$box"

view() {
  timed program "action=read&msg=1&sess=$sess"
  grep -q '>text</div>' "$work/out" || vk_die "the view came out wrong: $(head -c 400 "$work/out")"
}

"$driver" "$runs" >"$work/driver"
awk 'NR == 1 { c = $1 } NR == 2 { p = $1 } END {
  printf "%-34s %10.2f ms %10.2f ms %8.2fx\n", "clean 80k attrs vs Gumbo parse", c * 1000, p * 1000, c / p }' "$work/driver"

sess="$(login)"
[ -n "$sess" ] || vk_die "cannot log in as $user"
view >/dev/null
retr >/dev/null
pair "view of 80k attributes vs RETR" view retr
