#!/usr/bin/env bash
# cluster.sh COMMAND PROFILE ...: the program on two web hosts behind one address, on 127.0.0.1.
#   start PROFILE [CGI]               Dovecot and Exim as start.sh makes them, two Apache hosts
#                                     (each with its own program directory), Redis, and HAProxy
#                                     in front of the hosts; prints the shell assignments of the
#                                     URL and ports on its last lines
#   stop PROFILE                      stops all of it
#   redis-stop PROFILE                stops Redis as an outage would, keeping its data on disk
#   redis-start PROFILE               starts it again on the same port and data
# with-servers.sh runs a command against a cluster profile through start and stop.
# PROFILE is cluster (make cluster-demo) or cluster-test. The front port is the profile's HTTP
# port; the hosts listen on the two ports above it, Redis on VESKAL_REDIS_PORT (default: the
# HTTP port's last three digits after 19 or 29, e.g. 19379 for the demo).
# The hosts share nothing through the file system but what an administrator deploys to every
# host: the same VESKAL.ini content and the same key file.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
command="${1:?usage: cluster.sh start|stop|redis-stop|redis-start PROFILE ...}"
vk_profile "${2:?usage: cluster.sh $command PROFILE ...}"
case "$VK_PROFILE" in cluster | cluster-test) ;; *) vk_die "$VK_PROFILE is not a cluster profile" ;; esac
shift 2

S="$VK_STATE"
FRONT_PORT="$VK_HTTP_PORT"
HOSTS=(a b)
host_port() { if [ "$1" = a ]; then echo $((FRONT_PORT + 1)); else echo $((FRONT_PORT + 2)); fi; }
REDIS_PORT="${VESKAL_REDIS_PORT:-$((VK_HTTP_PORT + 299))}"
REDIS_DIR="$S/redis"
HAPROXY_DIR="$S/haproxy"

redis_cli() { redis-cli -h 127.0.0.1 -p "$REDIS_PORT" "$@"; }

# Redis keeps nothing on disk while it runs (no save points, no append-only file); an outage
# is modelled by SHUTDOWN SAVE, which writes its data once, and a start reads it back.
start_redis() {
  mkdir -p "$REDIS_DIR"
  chown redis:redis "$REDIS_DIR"
  chmod 750 "$REDIS_DIR"
  vk_port_free "$REDIS_PORT" || vk_die "port $REDIS_PORT on 127.0.0.1 is taken by another program"
  setpriv --reuid=redis --regid=redis --clear-groups redis-server --bind 127.0.0.1 --port "$REDIS_PORT" \
    --protected-mode yes --dir "$REDIS_DIR" --dbfilename dump.rdb --save "" --appendonly no \
    --daemonize yes --pidfile "$REDIS_DIR/redis.pid" --logfile "$REDIS_DIR/redis.log" </dev/null >/dev/null 2>&1 ||
    vk_die "redis failed; see $REDIS_DIR/redis.log"
  vk_wait_tcp "$REDIS_PORT" 30 redis
  local i
  for ((i = 0; i < 100; i++)); do
    [ "$(redis_cli ping 2>/dev/null)" = PONG ] && return 0
    sleep 0.1
  done
  vk_die "redis on port $REDIS_PORT does not answer"
}

stop_redis() {
  [ -f "$REDIS_DIR/redis.pid" ] || return 0
  local pid
  pid="$(tr -dc 0-9 <"$REDIS_DIR/redis.pid")"
  # The pid file names this Redis only while it runs: an outage or a crash leaves it behind.
  if [ -n "$pid" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = /usr/bin/redis-check-rdb ]; then
    redis_cli shutdown save >/dev/null 2>&1 || true
    local i
    for ((i = 0; i < 100; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  vk_stop_pid "$REDIS_DIR/redis.pid" /usr/bin/redis-check-rdb
}

stop_all() {
  vk_stop_pid "$HAPROXY_DIR/haproxy.pid" /usr/sbin/haproxy
  local h
  for h in "${HOSTS[@]}"; do vk_stop_pid "$S/hosts/$h/apache/run/httpd.pid" /usr/sbin/apache2; done
  stop_redis
  "$VK_SERVERS/stop.sh" "$VK_PROFILE" >/dev/null
}

# One web host: a copy of the Apache set-up and program directory start.sh made, on its own
# port, naming itself in an X-Backend header so that a client can tell which host answered.
# HAProxy passes the client's address in X-Forwarded-For; mod_remoteip makes it REMOTE_ADDR
# for requests from the balancer, so that tokens stay bound to the browser's address.
start_host() {
  local h="$1" port dir
  port="$(host_port "$h")"
  dir="$S/hosts/$h"
  mkdir -p "$dir/apache/run" "$dir/apache/logs"
  cp -a "$S/www" "$dir/www"
  echo "$dir" >"$dir/www/htdocs/instance.txt"
  sed -e "s|$S/apache|$dir/apache|g" -e "s|$S/www|$dir/www|g" \
      -e "s|^Listen 127.0.0.1:.*|Listen 127.0.0.1:$port|" "$S/apache/httpd.conf" >"$dir/apache/httpd.conf"
  cat >>"$dir/apache/httpd.conf" <<CONF
LoadModule headers_module /usr/lib/apache2/modules/mod_headers.so
LoadModule remoteip_module /usr/lib/apache2/modules/mod_remoteip.so
Header always set X-Backend "$h"
RemoteIPHeader X-Forwarded-For
RemoteIPInternalProxy 127.0.0.1
CONF
  apache2 -f "$dir/apache/httpd.conf" -k start || vk_die "apache $h failed; see $dir/apache/logs/error.log"
  vk_wait_tcp "$port" 30 "apache $h"
  local i
  for ((i = 0; i < 100; i++)); do
    [ "$(curl -s --max-time 2 "http://127.0.0.1:$port/instance.txt")" = "$dir" ] && return 0
    sleep 0.1
  done
  vk_die "apache on port $port does not serve $dir"
}

start_haproxy() {
  mkdir -p "$HAPROXY_DIR"
  # Round robin with no stickiness: each request goes to the host after the one before.
  # No health checks, so that the hosts' access logs hold the clients' requests only.
  cat >"$HAPROXY_DIR/haproxy.cfg" <<CONF
global
  daemon
  user haproxy
  group haproxy
  pidfile $HAPROXY_DIR/haproxy.pid
  maxconn 256
defaults
  mode http
  option forwardfor
  timeout connect 2s
  timeout client 30s
  timeout server 30s
  timeout http-request 10s
frontend front
  bind 127.0.0.1:$FRONT_PORT
  default_backend hosts
backend hosts
  balance roundrobin
$(for h in "${HOSTS[@]}"; do echo "  server $h 127.0.0.1:$(host_port "$h")"; done)
CONF
  haproxy -c -q -f "$HAPROXY_DIR/haproxy.cfg" || vk_die "haproxy rejects $HAPROXY_DIR/haproxy.cfg"
  # A daemon that kept the caller's output open would hold up a caller reading it to the end.
  haproxy -f "$HAPROXY_DIR/haproxy.cfg" </dev/null >/dev/null 2>"$HAPROXY_DIR/haproxy.log" ||
    vk_die "haproxy failed to start; see $HAPROXY_DIR/haproxy.log"
  vk_wait_tcp "$FRONT_PORT" 30 haproxy
}

# What an administrator deploys to every host: one VESKAL.ini content and one key file.
# LogTarget=syslog where this machine has a syslog socket; without one the events would be lost,
# so each host keeps its CSV file then.
deploy_settings() {
  local ini="$S/www/cgi-bin/VESKAL.ini" target=file
  [ -S /dev/log ] && target=syslog
  printf 'StateStore=redis://127.0.0.1:%s/0\r\nLogTarget=%s\r\n' "$REDIS_PORT" "$target" >>"$ini"
  head -c 32 /dev/urandom >"$S/www/cgi-bin/VESKAL-session.key"
  chown www-data:www-data "$ini" "$S/www/cgi-bin/VESKAL-session.key"
  chmod 600 "$S/www/cgi-bin/VESKAL-session.key"
  LOG_TARGET="$target"
}

start_all() {
  local cgi="${1:-}"
  stop_all
  trap 'st=$?; [ "$st" -eq 0 ] || stop_all >/dev/null 2>&1; exit "$st"' EXIT
  local port
  for port in "$FRONT_PORT" "$(host_port a)" "$(host_port b)" "$REDIS_PORT"; do
    vk_port_free "$port" || vk_die "port $port on 127.0.0.1 is taken by another program"
  done
  # start.sh makes the mail servers and the first Apache set-up; the hosts are copies of it
  # on their own ports, and that first Apache is not needed beside them.
  local mail_vars
  mail_vars="$(VESKAL_HTTP_PORT="$(host_port a)" "$VK_SERVERS/start.sh" "$VK_PROFILE" "$cgi")"
  vk_stop_pid "$S/apache/run/httpd.pid" /usr/sbin/apache2
  rm -rf "$REDIS_DIR" "$S/hosts"
  start_redis
  deploy_settings
  local h
  for h in "${HOSTS[@]}"; do start_host "$h"; done
  start_haproxy
  trap - EXIT
  # start.sh's assignments but its URL and HTTP port, which are the front's here.
  grep -v -E '^VESKAL_(URL|HTTP_PORT)=' <<<"$mail_vars"
  cat <<VARS
VESKAL_URL=$VK_URL
VESKAL_HTTP_PORT=$FRONT_PORT
VESKAL_CLUSTER_PROFILE=$VK_PROFILE
VESKAL_HOST_URLS=http://127.0.0.1:$(host_port a)/cgi-bin/veskal.cgi http://127.0.0.1:$(host_port b)/cgi-bin/veskal.cgi
VESKAL_HOST_DIRS=$S/hosts/a $S/hosts/b
VESKAL_REDIS_PORT=$REDIS_PORT
VESKAL_LOG_TARGET=$LOG_TARGET
VARS
}

case "$command" in
  start)
    [ "$(id -u)" -eq 0 ] || vk_die "run as root (the servers switch to their own users)"
    start_all "${1:-}"
    ;;
  stop)
    stop_all
    echo "stopped $VK_PROFILE servers"
    ;;
  redis-stop) stop_redis ;;
  redis-start) start_redis ;;
  *) vk_die "unknown command $command" ;;
esac
