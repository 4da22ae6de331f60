#!/usr/bin/env bash
# measure.sh: what the state store in Redis costs a page. Runs where the servers are up
# (bench/store/run.sh arranges them) with the mailbox user "inbox100".
#   - The inbox page of 17 rows of a 100-message mailbox with StateStore=redis (a redis-server
#     of its own on a free 127.0.0.1 port) against the same page with StateStore=files: two
#     copies of the program beside two settings files that differ only there, each run as a
#     fresh process the way Apache runs it, alternating; medians of BENCH_RUNS runs (default
#     7). Goal: at most 1.1x (the page's one round trip for the logout flag, on loopback).
#   - The login page (no session, so no store at all) the same way: what Redis costs a page
#     that needs no state, which should be nothing.
#   - What linking hiredis costs every process at start-up: a minimal CGI program linked
#     without and with libhiredis, fresh processes, medians of 10 times the runs; and its
#     instruction count under callgrind when valgrind is there.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
source "$repo/scripts/servers/lib.sh"
vk_profile "${VESKAL_BENCH_PROFILE:-bench}"
source "$repo/bench/page.sh"
page_bench inbox100
command -v redis-server >/dev/null || vk_die "redis-server is not installed (scripts/install-deps.sh)"

rm -rf "$box"/cur/* "$box"/new/*
"$repo/bench/gen-mailbox.sh" "$box" 100 "$VK_MAIL_USER"

port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')"
redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --daemonize no --loglevel warning \
  >"$work/redis.log" 2>&1 &
redis_pid=$!
trap 'kill "$redis_pid" 2>/dev/null; wait "$redis_pid" 2>/dev/null; rm -rf "$work"' EXIT
for ((i = 0; i < 100; i++)); do
  redis-cli -p "$port" ping >/dev/null 2>&1 && break
  sleep 0.05
done
redis-cli -p "$port" ping >/dev/null 2>&1 || vk_die "redis-server did not start on port $port"

sess="$(login)"
[ -n "$sess" ] || vk_die "cannot log in as $user"
# The user's flags where a login through the redis store would leave them.
section="$user@127.0.0.1"
redis-cli -p "$port" HSET "veskal:flags:$(printf %s "$section" | sha256sum | cut -c1-64)" SessionExpired False >/dev/null

# setup KIND STATESTORE: a copy of the program, its key and its settings in $work/KIND.
setup() {
  local d="$work/$1"
  mkdir -p "$d"
  cp "$VK_CGI_DIR/veskal.cgi" "$VK_CGI_DIR/VESKAL-session.key" "$d/"
  { printf '[Config]\r\nInboxRows=17\r\nStateStore=%s\r\n' "$2"
    grep -v -e '^\[Config\]' -e '^InboxRows=' -e '^StateStore=' "$VK_CGI_DIR/VESKAL.ini"; } >"$d/VESKAL.ini"
  chown -R www-data:www-data "$d"
}
setup files files
setup redis "redis://127.0.0.1:$port/0"

ours() {
  (cd "$work/$1" && timed page_env "action=inbox&start=0&sess=$sess" "${www[@]}" ./veskal.cgi)
  [ "$(grep -c 'aria-label="Check message' "$work/out")" = 17 ] || vk_die "the $1 inbox page came out wrong"
}
login_page() {
  (cd "$work/$1" && timed page_env "" "${www[@]}" ./veskal.cgi)
  grep -qi 'name="password"' "$work/out" || vk_die "the $1 login page came out wrong"
}
ours files >/dev/null
ours redis >/dev/null
printf '%-34s %13s %13s %9s\n' "" "redis" "files" "ratio"
pair "inbox page, 17 rows (goal <= 1.1x)" "ours redis" "ours files"
pair "login page, no state" "login_page redis" "login_page files"

# The start-up cost of the library itself, apart from everything else the program does.
g++ -O2 -o "$work/hello" "$repo/bench/hello.cpp"
g++ -O2 -o "$work/hello_hiredis" "$repo/bench/hello.cpp" -Wl,--push-state,--no-as-needed -lhiredis -Wl,--pop-state
ldd "$work/hello_hiredis" | grep hiredis >/dev/null || vk_die "the hiredis probe does not load libhiredis"
runs_saved="$runs"
runs=$((runs * 10))
pair "start-up, with vs without libhiredis" "timed $work/hello_hiredis" "timed $work/hello"
runs="$runs_saved"
if command -v valgrind >/dev/null; then
  count() {
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$1" >/dev/null 2>&1
    sed -n 's/^summary: //p' "$work/cg.out"
  }
  with="$(count "$work/hello_hiredis")" without="$(count "$work/hello")"
  printf '%-44s %10s %13s %+8d\n' "  instructions at start-up (callgrind)" "$with" "$without" $((with - without))
fi
printf '%-44s %s\n' "libhiredis in the program" "$(ldd "$VK_CGI_DIR/veskal.cgi" | awk '/hiredis/ { print $1 }')"
