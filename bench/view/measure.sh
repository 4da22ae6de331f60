#!/usr/bin/env bash
# measure.sh: the message view and attachment download benchmarks. Runs where the bench
# servers are up (scripts/servers/with-servers.sh bench) with the mailbox user "viewbench"
# (password "viewbench", VESKAL_EXTRA_USERS="viewbench:viewbench"); bench/view/run.sh
# arranges both.
#   - The view of a 20 MB message with attachments (two pictures shown inline, three files
#     to download) against curl's RETR of the same message; goal at most 2x.
#   - Peak resident size of that view; goal under 4 times the message size.
#   - The download of its 10 MB attachment against curl's RETR of the message plus
#     base64 -d of the attachment's text (already cut out for it); goal at most 2x.
#   - The view of a message of 20000 multipart declarations, each with a boundary of its
#     own that is never closed (6 MB), against curl's RETR of it; and the same message
#     doubled (40000 declarations, 12 MB) against it: a walk in linear time takes about 2x,
#     one that searched the rest of the message for each boundary far more.
# The program runs the way Apache runs it (same user, directory and CGI variables), so only
# its own work is compared. Medians of BENCH_RUNS runs (default 7), alternating the two.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
source "$repo/scripts/servers/lib.sh"
vk_profile bench
source "$repo/bench/page.sh"
page_bench viewbench

# One message of about 20 MB: text and HTML alternatives, two 1 MB pictures, a 10 MB
# attachment (part 5, the one downloaded) and two more files.
b64() { head -c "$1" /dev/urandom | base64 -w 76; }
head -c 10485760 /dev/urandom >"$work/attachment.bin"
base64 -w 76 "$work/attachment.bin" >"$work/attachment.b64"
{
  printf 'From: Bench <bench@veskal.test>\nTo: %s@veskal.test\nSubject: A large message\n' "$user"
  printf 'Date: Mon, 1 Jan 2024 10:00:00 +0000\nMIME-Version: 1.0\n'
  printf 'Content-Type: multipart/mixed; boundary="outer"\n\n--outer\n'
  printf 'Content-Type: multipart/alternative; boundary="alt"\n\n--alt\nContent-Type: text/plain\n\n'
  for ((i = 0; i < 2000; i++)); do echo "Line $i of the text: see http://example.org/$i for more."; done
  printf -- '--alt\nContent-Type: text/html\nContent-Transfer-Encoding: quoted-printable\n\n<html><body>\n'
  for ((i = 0; i < 2000; i++)); do echo "<p style=3D\"color: navy\">Line <b>$i</b> of the <a href=3D\"http://example.org/$i\">text</a>.</p>"; done
  printf '</body></html>\n--alt--\n'
  for name in one two; do
    printf -- '--outer\nContent-Type: image/png; name="%s.png"\nContent-Transfer-Encoding: base64\n\n' "$name"
    b64 1000000
  done
  printf -- '--outer\nContent-Type: application/octet-stream; name="big.bin"\nContent-Transfer-Encoding: base64\n\n'
  cat "$work/attachment.b64"
  for name in report.pdf archive.zip; do
    printf -- '--outer\nContent-Type: application/octet-stream; name="%s"\nContent-Transfer-Encoding: base64\n\n' "$name"
    b64 1600000
  done
  printf -- '--outer--\n'
} >"$work/message"
# nested N: a message of N multipart declarations, each boundary never closed, with
# hyphen-rich filler lines.
nested() {
  awk -v n="$1" 'BEGIN {
    printf "From: Bench <bench@veskal.test>\nSubject: Nested declarations\nMIME-Version: 1.0\n"
    printf "Content-Type: multipart/mixed; boundary=\"outer\"\n\n"
    filler = ""; for (i = 0; i < 150; i++) filler = filler "-x"
    for (i = 0; i < n; i++) {
      printf "--outer\nContent-Type: multipart/mixed; boundary=\"in%dz\"\n\n", i
      printf "--in%dz\nContent-Type: text/plain\n\n%s\n", i, filler
    }
    printf "--outer--\n" }'
}
rm -rf "$box"/cur/* "$box"/new/*
cp "$work/message" "$box/cur/1700000001.M1P1.view:2,S"
nested 20000 >"$box/cur/1700000002.M2P1.view:2,S"
nested 40000 >"$box/cur/1700000003.M3P1.view:2,S"
chown -R "$VK_MAIL_USER:$VK_MAIL_USER" "$box"
size=$(stat -c %s "$work/message")

view() { timed program "action=read&msg=1&sess=$sess"; check_view; }
check_view() {
  grep -q '>archive.zip</a></td><td>application/octet-stream</td>' "$work/out" && grep -c 'src="data:image/png;base64,' "$work/out" |
    grep -qx 2 || vk_die "the view came out wrong: $(head -c 400 "$work/out")"
}
download() { timed program "action=att&msg=1&seq=5&sess=$sess"; check_download; }
check_download() {
  # The response is header lines, a blank line, then the bytes.
  tail -c 10485760 "$work/out" | cmp -s - "$work/attachment.bin" || vk_die "the download came out wrong"
}
retr_decode() {
  local s e
  s=$(date +%s%N)
  curl -s --fail --max-time 60 -u "$user:$user" "pop3://127.0.0.1:$VK_POP3_PORT/1" >"$work/out"
  base64 -d "$work/attachment.b64" >"$work/decoded"
  e=$(date +%s%N)
  awk -v d=$((e - s)) 'BEGIN { print d / 1e9 }'
}

sess="$(login)"
[ -n "$sess" ] || vk_die "cannot log in as $user"
view >/dev/null
retr >/dev/null
pair "view of $((size / 1048576)) MB vs RETR (goal <= 2x)" view retr
download >/dev/null
pair "10 MB download vs RETR+base64 -d (goal <= 2x)" download retr_decode

# view_nested N and retr_nested N: the view and curl's RETR of message N.
view_nested() {
  timed program "action=read&msg=$1&sess=$sess"
  grep -q '</html>' "$work/out" || vk_die "the nested view came out wrong"
}
retr_nested() { timed curl -s --fail --max-time 60 -u "$user:$user" "pop3://127.0.0.1:$VK_POP3_PORT/$1"; }
view_nested 2 >/dev/null
pair "nested 6 MB view vs RETR" "view_nested 2" "retr_nested 2"
pair "nested view 12 MB vs 6 MB (~2x)" "view_nested 3" "view_nested 2"

# Peak resident size of the view, in kilobytes as GNU time reports it.
(cd "$VK_CGI_DIR" && page_env "action=read&msg=1&sess=$sess" /usr/bin/time -f %M -o "$work/rss" \
  "${www[@]}" ./veskal.cgi >"$work/out")
check_view
rss=$(tail -n1 "$work/rss")
awk -v r="$rss" -v s="$size" \
  'BEGIN { printf "%-34s %10.1f MB %10.1f MB %8.2fx\n", "view peak RSS vs message (goal < 4x)", r / 1024, s / 1048576, r * 1024 / s }'
