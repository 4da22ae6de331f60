#!/usr/bin/env bash
# pop3-probe.sh PROFILE: shows, as a transcript, how the profile's Dovecot answers the
# commands the program sends (greeting, CAPA, TOP with and without a line count, a wrong
# password, a second session on a locked mailbox, RETR of a missing message). Needs the
# servers running and the demo mailbox seeded (start.sh, seed.sh).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
vk_profile "${1:?usage: pop3-probe.sh PROFILE}"

# Connection on fd 3 (first session) or 4 (second session).
open() { eval "exec $1<>/dev/tcp/127.0.0.1/$VK_POP3_PORT"; show_line "$1"; }
show_line() {
  local line
  IFS= read -r -t "${WAIT:-5}" line <&"$1" || { echo "   (no reply within ${WAIT:-5} s)"; return 1; }
  printf 'S: %s\n' "${line%$'\r'}"
  REPLY_LINE="$line"
}
# send FD COMMAND [multi]: prints the command and the reply; with "multi" the lines of a
# +OK reply up to the end marker, cut to the first 8 and the last 2.
send() {
  local fd="$1" cmd="$2" multi="${3:-}" n=0 line tail=()
  printf 'C: %s\n' "$cmd"
  printf '%s\r\n' "$cmd" >&"$fd"
  show_line "$fd" || return 0
  [ -n "$multi" ] && [[ "$REPLY_LINE" == +OK* ]] || return 0
  while IFS= read -r -t 5 line <&"$fd"; do
    line="${line%$'\r'}"
    n=$((n + 1))
    if [ "$n" -le 8 ]; then printf 'S: %s\n' "$line"; else tail+=("$line"); fi
    [ "$line" = "." ] && break
  done
  local keep=$((${#tail[@]} < 2 ? ${#tail[@]} : 2))
  if [ "${#tail[@]}" -gt 2 ]; then echo "   ... $((${#tail[@]} - 2)) more lines"; fi
  if [ "$keep" -gt 0 ]; then printf 'S: %s\n' "${tail[@]:${#tail[@]}-keep}"; fi
}

echo "== greeting, CAPA, login, STAT, TOP, RETR of a missing message"
open 3
send 3 CAPA multi
send 3 "USER demo"
send 3 "PASS demo"
send 3 STAT
send 3 "TOP 1" multi
send 3 "TOP 1 0" multi
send 3 "TOP 1 2" multi
send 3 "RETR 999" multi
send 3 "TOP 999" multi
send 3 "DELE 999"
send 3 "LIST 999"

echo "== second session while the first holds the mailbox"
open 4
send 4 "USER demo"
start=$(date +%s%N)
WAIT=60 send 4 "PASS demo"
echo "   (answered in $(( ($(date +%s%N) - start) / 1000000 )) ms)"
send 4 QUIT
exec 4>&-
send 3 QUIT
exec 3>&-

echo "== wrong password, unknown user"
open 3
send 3 "USER demo"
start=$(date +%s%N)
send 3 "PASS wrong"
echo "   (answered in $(( ($(date +%s%N) - start) / 1000000 )) ms)"
send 3 "USER nobody-here"
send 3 "PASS x"
send 3 QUIT
exec 3>&-
