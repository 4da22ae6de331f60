#!/usr/bin/env bash
# measure.sh [DRIVER]: the POP3 download benchmarks. Runs where the bench servers are up
# (scripts/servers/with-servers.sh bench) and the mailbox user "pop3big" exists
# (VESKAL_EXTRA_USERS="pop3big:pop3big"); bench/pop3/run.sh arranges both on its own.
#   - RETR of a 10 MB message into a file: the program's writebodytofile against curl,
#     medians of BENCH_RUNS runs (default 7) alternating the two; the goal is at most 1.5x.
#   - Peak resident size of the download for a 1 MB and a 10 MB message: the goal is no
#     growth with the message size (within 1 MB).
# POP3_BENCH_PORT, POP3_BENCH_MAILDIR and POP3_BENCH_OWNER point it at another Dovecot whose
# user "pop3big" (password "pop3big") has that Maildir.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
source "$repo/scripts/servers/lib.sh"
vk_profile bench
driver="${1:-$repo/build/bench/pop3/pop3_retr}"
[ -x "$driver" ] || vk_die "no POP3 driver at $driver; build the target pop3_retr"
runs="${BENCH_RUNS:-7}"
port="${POP3_BENCH_PORT:-$VK_POP3_PORT}"
box="${POP3_BENCH_MAILDIR:-$VK_STATE/mail/pop3big/Maildir}"
owner="${POP3_BENCH_OWNER:-$VK_MAIL_USER}"
[ -d "$box" ] || vk_die "no mailbox $box; start the servers with VESKAL_EXTRA_USERS=\"pop3big:pop3big\""
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Message 1 about 1 MB, message 2 about 10 MB: text lines, some beginning with a dot so the
# server stuffs them and the client has to take the stuffing out.
make_message() {
  local name="$1" lines="$2"
  awk -v n="$lines" 'BEGIN {
    printf "From: Bench <bench@veskal.test>\nTo: pop3big@veskal.test\nSubject: %d lines\n\n", n
    for (i = 0; i < n; i++)
      if (i % 50 == 0) printf ".%07d a line that begins with a dot, stuffed on the way\n", i
      else printf "%07d the quick brown fox jumps over the lazy dog, again and again\n", i
  }' >"$box/cur/$name"
}
rm -f "$box"/cur/* "$box"/new/*
make_message 1000000001.M1P1.pop3big:2,S 15000
make_message 1000000002.M2P2.pop3big:2,S 150000
chown -R "$owner:" "$box"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ours() { "$driver" "$port" pop3big pop3big "$1" "$work/ours.eml" | awk '{ print $1 }'; }
curls() {
  curl -s --fail -o "$work/curl.eml" -w '%{time_total}\n' "pop3://127.0.0.1:$port/$1" -u pop3big:pop3big
}

# Both must bring the same message before their times mean anything (curl stores the body
# alone; ours keeps the status line first).
ours 2 >/dev/null
curls 2 >/dev/null
tail -n +2 "$work/ours.eml" | cmp -s - "$work/curl.eml" || vk_die "the program and curl stored different messages"

o=() c=()
for ((i = 0; i < runs; i++)); do
  o+=("$(ours 2)")
  c+=("$(curls 2)")
done
mo="$(printf '%s\n' "${o[@]}" | median)"
mc="$(printf '%s\n' "${c[@]}" | median)"
awk -v o="$mo" -v c="$mc" 'BEGIN {
  printf "%-34s %10.2f ms %10.2f ms %8.2fx  (goal <= 1.50x)\n", "POP3 RETR 10 MB to file vs curl", o * 1000, c * 1000, o / c }'

small="$("$driver" "$port" pop3big pop3big 1 "$work/ours.eml" | awk '{ print $3 }')"
large="$("$driver" "$port" pop3big pop3big 2 "$work/ours.eml" | awk '{ print $3 }')"
awk -v s="$small" -v l="$large" 'BEGIN {
  printf "%-34s %10d KB %10d KB %+9d KB (goal: within 1024 KB)\n", "POP3 download peak RSS 1 MB/10 MB", s, l, l - s }'
