# Shared settings of the local server set, sourced by the scripts beside it.
# A profile (demo, test, bench) is one independent set of Apache, Dovecot and Exim with its
# own ports and its own state directory, so a running demo and a test run do not collide.
# The cluster profiles (cluster, cluster-test) add two web hosts, HAProxy and Redis: cluster.sh.

VK_REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
VK_SERVERS="$VK_REPO/scripts/servers"
VK_DOMAIN=veskal.test
# Owns the Maildirs. Exim gives up root for a configuration outside its trusted list, so it
# delivers as its own user; Dovecot reads the mail as the same user.
VK_MAIL_USER=Debian-exim
# Demo logins (user:password). "sink" receives every message for a domain other than ours,
# so nothing ever leaves the machine and tests can read back what was sent.
VK_USERS=(demo:demo alice:alice-pw bob:bob-pw sink:sink-pw)
# More user:password pairs, space-separated, for mailboxes that a caller fills itself.
read -r -a _vk_extra <<<"${VESKAL_EXTRA_USERS:-}"
VK_USERS+=("${_vk_extra[@]}")

vk_die() { echo "servers: $*" >&2; exit 1; }

# vk_profile NAME: sets the ports and directories of that profile.
vk_profile() {
  VK_PROFILE="$1"
  local base_http base_pop3 base_smtp
  case "$VK_PROFILE" in
    demo)  base_http=18080 base_pop3=11110 base_smtp=12525 ;;
    test)  base_http=28080 base_pop3=21110 base_smtp=22525 ;;
    bench) base_http=38080 base_pop3=31110 base_smtp=32525 ;;
    cluster)      base_http=19080 base_pop3=19110 base_smtp=19525 ;;
    cluster-test) base_http=29080 base_pop3=29110 base_smtp=29525 ;;
    *) vk_die "unknown profile '$VK_PROFILE' (demo, test, bench, cluster or cluster-test)" ;;
  esac
  VK_HTTP_PORT="${VESKAL_HTTP_PORT:-$base_http}"
  VK_POP3_PORT="${VESKAL_POP3_PORT:-$base_pop3}"
  VK_SMTP_PORT="${VESKAL_SMTP_PORT:-$base_smtp}"
  # The TLS ports sit right above the plain ones, so overriding the plain ports moves them too
  # and two sets started with distinct overrides stay apart.
  VK_POP3S_PORT="${VESKAL_POP3S_PORT:-$((VK_POP3_PORT + 1))}"
  VK_SUBMISSION_PORT="${VESKAL_SUBMISSION_PORT:-$((VK_SMTP_PORT + 1))}"
  VK_SMTPS_PORT="${VESKAL_SMTPS_PORT:-$((VK_SMTP_PORT + 2))}"
  local hash
  hash="$(printf %s "$VK_REPO" | md5sum | cut -c1-8)"
  VK_STATE="$(vk_state_base "$hash")/$VK_PROFILE"
  # Dovecot's unix sockets must stay under the 108-byte limit whatever the clone's path.
  VK_RUN="/run/veskal-$hash-$VK_PROFILE"
  VK_CGI_DIR="$VK_STATE/www/cgi-bin"
  VK_TLS="$VK_STATE/tls"
  VK_URL="http://127.0.0.1:$VK_HTTP_PORT/cgi-bin/veskal.cgi"
}

# The Apache and mail users must reach the state directory; a clone under a private home
# directory cannot give them that, so such a clone keeps its state under /var/tmp.
vk_state_base() {
  if [ -n "${VESKAL_STATE:-}" ]; then echo "$VESKAL_STATE"; return; fi
  if setpriv --reuid=nobody --regid=nogroup --clear-groups test -x "$VK_REPO" 2>/dev/null; then
    echo "$VK_REPO/state"
  else
    echo "/var/tmp/veskal-state-$1"
  fi
}

# vk_wait_tcp PORT SECONDS NAME: waits until something accepts on 127.0.0.1:PORT.
vk_wait_tcp() {
  local port="$1" limit="$2" name="$3" i
  for ((i = 0; i < limit * 10; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  vk_die "$name did not listen on 127.0.0.1:$port within ${limit}s"
}

# vk_port_free PORT: true when nothing accepts on 127.0.0.1:PORT.
vk_port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# vk_stop_pid PIDFILE EXE: stops the process named in PIDFILE if it still runs EXE
# (a stale file may name a pid that has been reused), waiting at most 10 seconds.
vk_stop_pid() {
  local file="$1" exe="$2" pid i
  [ -f "$file" ] || return 0
  pid="$(head -n1 "$file" | tr -dc 0-9)"
  rm -f "$file"
  [ -n "$pid" ] || return 0
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$exe" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

# vk_tls_certs DIR: a private CA (ca.pem, ca.key) and a server certificate for 127.0.0.1 and
# localhost signed by it (server.pem, server.key) in DIR. Kept while they are valid for another
# week, so clients that trust ca.pem keep trusting the servers across restarts; the server
# certificate alone is reissued when only it is stale. EC P-256: cheap handshakes.
vk_tls_certs() {
  local dir="$1" days_left=$((7 * 86400))
  mkdir -p "$dir"
  chmod 755 "$dir"
  if ! [ -s "$dir/ca.pem" ] || ! [ -s "$dir/ca.key" ] ||
     ! openssl x509 -in "$dir/ca.pem" -noout -checkend "$days_left" >/dev/null 2>&1 ||
     ! vk_same_key "$dir/ca.pem" "$dir/ca.key"; then
    rm -f "$dir"/{ca,server}.{pem,key}
    openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 3650 \
      -subj "/O=VESKAL local test/CN=VESKAL private CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      2>/dev/null || vk_die "could not make the CA in $dir"
  fi
  if ! [ -s "$dir/server.pem" ] || ! [ -s "$dir/server.key" ] ||
     ! openssl x509 -in "$dir/server.pem" -noout -checkend "$days_left" >/dev/null 2>&1 ||
     ! openssl verify -CAfile "$dir/ca.pem" "$dir/server.pem" >/dev/null 2>&1 ||
     ! vk_same_key "$dir/server.pem" "$dir/server.key" ||
     ! openssl x509 -in "$dir/server.pem" -noout -ext subjectAltName 2>/dev/null |
         grep -q 'IP Address:127.0.0.1' ||
     ! openssl x509 -in "$dir/server.pem" -noout -ext subjectAltName 2>/dev/null | grep -q 'DNS:localhost'; then
    local ext
    ext="$(mktemp)"
    printf '%s\n' 'basicConstraints=critical,CA:FALSE' 'keyUsage=critical,digitalSignature' \
      'extendedKeyUsage=serverAuth' 'subjectAltName=IP:127.0.0.1,DNS:localhost' >"$ext"
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 \
      -subj "/O=VESKAL local test/CN=127.0.0.1" -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null &&
    openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -sha256 -days 825 \
      -set_serial "0x$(openssl rand -hex 16)" -extfile "$ext" -out "$dir/server.pem" 2>/dev/null ||
      { rm -f "$ext"; vk_die "could not make the server certificate in $dir"; }
    rm -f "$ext" "$dir/server.csr"
  fi
  # Dovecot reads the key as root, Exim as its own user; Apache's user (the program) needs the CA.
  chown root:root "$dir"/{ca,server}.{pem,key}
  chgrp "$VK_MAIL_USER" "$dir/server.key"
  chmod 600 "$dir/ca.key"
  chmod 640 "$dir/server.key"
  chmod 644 "$dir/ca.pem" "$dir/server.pem"
}

# vk_same_key CERT KEY: true when KEY is the private key of CERT.
vk_same_key() {
  local a b
  a="$(openssl x509 -in "$1" -noout -pubkey 2>/dev/null)" || return 1
  b="$(openssl pkey -in "$2" -pubout 2>/dev/null)" || return 1
  [ -n "$a" ] && [ "$a" = "$b" ]
}
