#!/usr/bin/env bash
# list-bytes.sh: what the inbox's message sizes cost on the wire with Dovecot, counted rather
# than estimated: for mailboxes of several sizes, the bytes (commands sent plus replies) of a
# LIST n for each of the page's 17 rows against one LIST of the whole mailbox, beside the
# program's choice. Runs where the bench servers are up with the mailbox user "rtt100"
# (bench/inbox/run.sh or bench/proxy/run.sh start them); the mailbox is refilled with 100
# messages at the end. LIST_SIZES overrides the mailbox sizes.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
source "$repo/scripts/servers/lib.sh"
vk_profile bench
user=rtt100
box="$VK_STATE/mail/$user/Maildir"
[ -d "$box" ] || vk_die "no mailbox $box; start the servers with VESKAL_EXTRA_USERS=\"$user:$user\""
fill() {
  rm -rf "$box"/cur/* "$box"/new/*
  "$repo/bench/gen-mailbox.sh" "$box" "$1" "$VK_MAIL_USER"
  chown -R "$VK_MAIL_USER:$VK_MAIL_USER" "$box"
}
trap 'fill 100' EXIT

# bytes COMMANDS...: logs in, then sends the commands in one write and reads their replies;
# prints the bytes of the commands plus those of their replies. A bare "LIST" is multi-line.
bytes() {
  local line total=0 cmd
  exec 3<>"/dev/tcp/127.0.0.1/$VK_POP3_PORT"
  read -r -t 10 line <&3
  printf 'USER %s\r\nPASS %s\r\n' "$user" "$user" >&3
  read -r -t 10 line <&3
  read -r -t 10 line <&3
  [[ "$line" == "+OK"* ]] || vk_die "login as $user refused: $line"
  printf '%s\r\n' "$@" >&3
  for cmd in "$@"; do
    total=$((total + ${#cmd} + 2))
    read -r -t 10 line <&3
    total=$((total + ${#line} + 1))
    if [ "$cmd" = LIST ]; then
      while [ "$line" != $'.\r' ]; do
        read -r -t 10 line <&3
        total=$((total + ${#line} + 1))
      done
    fi
  done
  printf 'QUIT\r\n' >&3
  exec 3>&-
  echo "$total"
}

printf '%-10s %12s %12s %10s\n' messages "LIST n x17" "LIST" shorter
for n in ${LIST_SIZES:-4 10 20 30 35 40 50 100 1000}; do
  fill "$n"
  cmds=()
  for ((i = n; i > n - 17 && i > 0; i--)); do cmds+=("LIST $i"); done
  per_row="$(bytes "${cmds[@]}")"
  listing="$(bytes LIST)"
  printf '%-10s %12s %12s %10s\n' "$n" "$per_row" "$listing" "$([ "$listing" -lt "$per_row" ] && echo listing || echo "LIST n")"
done
