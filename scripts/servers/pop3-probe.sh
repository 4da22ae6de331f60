#!/usr/bin/env bash
# pop3-probe.sh PROFILE: shows, as a transcript, how the profile's Dovecot answers the
# commands the program sends (greeting, CAPA, TOP with and without a line count, a wrong
# password, a second session on a locked mailbox, RETR of a missing message). Needs the
# servers running and the demo mailbox seeded (start.sh, seed.sh). It speaks POP3S (openssl
# s_client, the servers' CA), since the test and demo Dovecot take no login without TLS; after
# the greeting the dialogue is the same as over STLS or plain POP3.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
vk_profile "${1:?usage: pop3-probe.sh PROFILE}"
work="$(mktemp -d)"
clients=()
trap '' PIPE
# A session left open would hold the mailbox lock: its s_client goes with the script.
trap 'exec 3>&- 4>&- 13<&- 14<&-; kill "${clients[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT

# Session on fd 3 (first session) or 4 (second session): commands go to that fd, replies come
# from fd+10, through an s_client of its own.
open() {
  mkfifo "$work/in$1" "$work/out$1"
  openssl s_client -quiet -verify_return_error -CAfile "$VK_TLS/ca.pem" -verify_ip 127.0.0.1 \
    -connect "127.0.0.1:$VK_POP3S_PORT" <"$work/in$1" >"$work/out$1" 2>/dev/null &
  clients+=("$!")
  eval "exec $1>\"\$work/in$1\" $(($1 + 10))<\"\$work/out$1\""
  rm -f "$work/in$1" "$work/out$1"
  show_line "$1"
}
show_line() {
  local line
  IFS= read -r -t "${WAIT:-5}" line <&"$(($1 + 10))" || { echo "   (no reply within ${WAIT:-5} s)"; return 1; }
  printf 'S: %s\n' "${line%$'\r'}"
  REPLY_LINE="$line"
}
# send FD COMMAND [multi]: prints the command and the reply; with "multi" the lines of a
# +OK reply up to the end marker, cut to the first 8 and the last 2.
send() {
  local fd="$1" cmd="$2" multi="${3:-}" n=0 line tail=()
  printf 'C: %s\n' "$cmd"
  # The server may have closed the session already (a locked mailbox): that shows as no reply.
  printf '%s\r\n' "$cmd" >&"$fd" 2>/dev/null || true
  show_line "$fd" || return 0
  [ -n "$multi" ] && [[ "$REPLY_LINE" == +OK* ]] || return 0
  while IFS= read -r -t 5 line <&"$((fd + 10))"; do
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
exec 4>&- 14<&-
send 3 QUIT
exec 3>&- 13<&-

echo "== wrong password, unknown user"
open 3
send 3 "USER demo"
start=$(date +%s%N)
send 3 "PASS wrong"
echo "   (answered in $(( ($(date +%s%N) - start) / 1000000 )) ms)"
send 3 "USER nobody-here"
send 3 "PASS x"
send 3 QUIT
exec 3>&- 13<&-
