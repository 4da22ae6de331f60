# Helpers of the page benchmarks (bench/*/measure.sh), sourced after lib.sh and vk_profile.
# They use $user (mailbox user, its name also its password), $url (the program's URL), $work
# (a scratch directory) and $runs (runs per measurement); page_bench sets all four.

# page_bench USER: the benchmark's mailbox user, its Maildir in $box, the program's $url, the
# runs, and a scratch $work that goes when the script ends.
page_bench() {
  user="$1"
  box="$VK_STATE/mail/$user/Maildir"
  url="http://127.0.0.1:$VK_HTTP_PORT/cgi-bin/veskal.cgi"
  runs="${BENCH_RUNS:-7}"
  [ -d "$box" ] || vk_die "no mailbox $box; start the servers with VESKAL_EXTRA_USERS=\"$user:$user\""
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  chmod 755 "$work"
}

# A fresh session token for $user.
login() {
  curl -s -i --max-time 30 -F hostname=127.0.0.1 -F userid="$user" -F password="$user" "$url?action=login" |
    tr -d '\r' | sed -n 's/^Location: .*[?&]sess=//p'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# timed CMD...: runs CMD with its output to $work/out and prints the wall-clock seconds.
timed() {
  local s e
  s=$(date +%s%N)
  "$@" >"$work/out"
  e=$(date +%s%N)
  awk -v d=$((e - s)) 'BEGIN { print d / 1e9 }'
}
www=(/usr/bin/setpriv --reuid=www-data --regid=www-data --clear-groups)
page_env() {
  env -i REQUEST_METHOD=GET HTTP_HOST=127.0.0.1 REMOTE_ADDR=127.0.0.1 SERVER_SOFTWARE=Apache \
    SCRIPT_NAME=/cgi-bin/veskal.cgi QUERY_STRING="$1" "${@:2}"
}
# program QUERY: the program run the way Apache runs it (same user, directory and CGI
# variables), so that only its own work is compared.
program() { (cd "$VK_CGI_DIR" && page_env "$1" "${@:2}" "${www[@]}" ./veskal.cgi); }
# retr: curl's RETR of message 1 of $user.
retr() { timed curl -s --fail --max-time 60 -u "$user:$user" "pop3://127.0.0.1:$VK_POP3_PORT/1"; }

# pair NAME A B: medians of the commands A and B over the runs, alternating, and their ratio.
# The two medians (seconds) stay in PAIR_A and PAIR_B for figures derived from several rows.
pair() {
  local name="$1" a=() b=() i ma mb
  for ((i = 0; i < runs; i++)); do
    a+=("$(eval "$2")")
    b+=("$(eval "$3")")
  done
  ma="$(printf '%s\n' "${a[@]}" | median)"
  mb="$(printf '%s\n' "${b[@]}" | median)"
  PAIR_A="$ma" PAIR_B="$mb"
  awk -v n="$name" -v o="$ma" -v t="$mb" \
    'BEGIN { printf "%-34s %10.2f ms %10.2f ms %8.2fx\n", n, o * 1000, t * 1000, o / t }'
}

# set_rows N [KEY=VALUE...]: the INI saved in $work/ini.saved ($ini) with page size N, written the
# way the setup page would leave it, and
# other settings in place of the saved ones.
set_rows() {
  local text setting
  text="$(grep -v '^InboxRows=' "$work/ini.saved" | sed "s/^\[Config\]\r\$/[Config]\r\nInboxRows=$1\r/")"
  for setting in "${@:2}"; do
    text="$(printf '%s\n' "$text" | grep -v "^${setting%%=*}=" |
      sed "s|^\[Config\]\r\$|[Config]\r\n${setting}\r|")"
  done
  printf '%s\n' "$text" >"$ini"
  chown www-data:www-data "$ini"
}
