#!/usr/bin/env bash
# start.sh PROFILE [CGI]: (re)starts Dovecot, Exim and Apache of one profile on 127.0.0.1 with
# a fresh state directory, and installs a copy of the CGI program (default build/veskal.cgi).
# Whatever the profile ran before is stopped first, so a second run restarts cleanly.
# Prints the shell assignments of the profile's URL and ports on its last lines.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
[ "$(id -u)" -eq 0 ] || vk_die "run as root (the servers switch to their own users)"
vk_profile "${1:?usage: start.sh PROFILE [CGI]}"
cgi="${2:-$VK_REPO/build/veskal.cgi}"
[ -x "$cgi" ] || vk_die "no program at $cgi; run make build"

"$VK_SERVERS/stop.sh" "$VK_PROFILE" >/dev/null
# A start that fails half-way leaves nothing running.
trap 'st=$?; [ "$st" -eq 0 ] || "$VK_SERVERS/stop.sh" "$VK_PROFILE" >/dev/null 2>&1; exit "$st"' EXIT
ports=("$VK_HTTP_PORT" "$VK_POP3_PORT" "$VK_POP3S_PORT" "$VK_SMTP_PORT" "$VK_SUBMISSION_PORT" "$VK_SMTPS_PORT")
[ "$(printf '%s\n' "${ports[@]}" | sort -u | wc -l)" -eq "${#ports[@]}" ] ||
  vk_die "two of the ports ${ports[*]} are the same"
for port in "${ports[@]}"; do
  vk_port_free "$port" || vk_die "port $port on 127.0.0.1 is taken by another program"
done

S="$VK_STATE"
# Everything goes but the certificates: clients that trust this CA keep trusting it.
if [ -d "$S" ]; then find "$S" -mindepth 1 -maxdepth 1 ! -name tls -exec rm -rf {} +; fi
rm -rf "$VK_RUN"
mkdir -p "$S"/{apache/run,apache/logs,www/htdocs/css,dovecot,exim/spool,exim/log,mail,tmp} "$VK_RUN"
chmod 755 "$S" "$S/www" "$S/www/htdocs"
vk_tls_certs "$VK_TLS"
mail_uid="$(id -u "$VK_MAIL_USER")"
mail_gid="$(id -g "$VK_MAIL_USER")"

# ---- mailboxes and users ---------------------------------------------------------------
: >"$S/dovecot/users"
: >"$S/exim/users"
: >"$S/exim/passwd"
for entry in "${VK_USERS[@]}"; do
  user="${entry%%:*}" pass="${entry#*:}"
  mkdir -p "$S/mail/$user/Maildir"/{cur,new,tmp}
  echo "$user:{PLAIN}$pass:$mail_uid:$mail_gid::$S/mail/$user::" >>"$S/dovecot/users"
  echo "$user: $user" >>"$S/exim/users"
  echo "$user: $pass" >>"$S/exim/passwd"
done
chown -R "$VK_MAIL_USER:$VK_MAIL_USER" "$S/mail"
chmod 750 "$S/mail"
chmod 640 "$S/dovecot/users" "$S/exim/passwd"
chgrp dovecot "$S/dovecot/users"
chgrp "$VK_MAIL_USER" "$S/exim/passwd"

# ---- Dovecot: POP3 with STLS on the plain port, implicit TLS on the POP3S port -------------
# Dovecot counts a client whose address equals its own (every client here) as secure, and then
# neither disable_plaintext_auth nor ssl = required stops USER/PASS before STLS. What does tell
# the two apart is the auth request's %{secured}: "secured" for such a plain connection, "TLS"
# once TLS is on. A deny passdb keyed on it turns away every login that is not under TLS.
# The bench profile compares the inbox page over plain POP3 with the same over POP3S against
# this one Dovecot, so there STLS is offered but plain logins stay allowed.
if [ "$VK_PROFILE" = bench ]; then
  dovecot_ssl=yes plaintext_off=no plain_deny=""
else
  dovecot_ssl=required plaintext_off=yes
  plain_deny="passdb {
  driver = passwd-file
  deny = yes
  args = username_format=%{secured} $S/dovecot/deny-without-tls
}"
  printf 'secured:::::::\n' >"$S/dovecot/deny-without-tls"
  chmod 644 "$S/dovecot/deny-without-tls"
fi
cat >"$S/dovecot/dovecot.conf" <<CONF
protocols = pop3
listen = 127.0.0.1
base_dir = $VK_RUN
state_dir = $S/dovecot/state
instance_name = veskal-$VK_PROFILE
log_path = $S/dovecot/dovecot.log
info_log_path = $S/dovecot/dovecot.log
ssl = $dovecot_ssl
disable_plaintext_auth = $plaintext_off
ssl_cert = <$VK_TLS/server.pem
ssl_key = <$VK_TLS/server.key
ssl_dh = </usr/share/dovecot/dh.pem
ssl_min_protocol = TLSv1.2
auth_mechanisms = plain login
# Every test logs in from 127.0.0.1; the default delay after a failure would slow them all.
auth_failure_delay = 0
$plain_deny
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%n $S/dovecot/users
}
userdb {
  driver = passwd-file
  args = username_format=%n $S/dovecot/users
}
first_valid_uid = $mail_uid
last_valid_uid = $mail_uid
mail_location = maildir:~/Maildir
# RFC 1939 locking: a second session on the same mailbox is refused while the first is open.
pop3_lock_session = yes
pop3_uidl_format = %08Xu%08Xv
# One long-lived login process instead of a new one per connection: steadier timings.
service pop3-login {
  service_count = 0
  process_min_avail = 1
  inet_listener pop3 {
    address = 127.0.0.1
    port = $VK_POP3_PORT
  }
  inet_listener pop3s {
    address = 127.0.0.1
    port = $VK_POP3S_PORT
    ssl = yes
  }
}
# No growing per-address penalty after failed logins either (tests fail logins on purpose).
service anvil {
  chroot =
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
CONF
mkdir -p "$S/dovecot/state"

# ---- Exim: accepts on 127.0.0.1 only, never looks a name up, delivers only locally -------
# Three ports: the plain one takes mail like an MX (no TLS, no AUTH); the submission port offers
# STARTTLS and, only after it, AUTH, which it requires before MAIL; the SMTPS port speaks TLS
# from the first byte and requires AUTH too.
tls_ports="or{{eq{\$received_port}{$VK_SUBMISSION_PORT}}{eq{\$received_port}{$VK_SMTPS_PORT}}}"
cat >"$S/exim/exim.conf" <<CONF
primary_hostname = mail.$VK_DOMAIN
qualify_domain = $VK_DOMAIN
domainlist local_domains = $VK_DOMAIN : localhost
spool_directory = $S/exim/spool
log_file_path = $S/exim/log/%slog
pid_file_path = $S/exim/exim.pid
local_interfaces = <; 127.0.0.1.$VK_SMTP_PORT ; 127.0.0.1.$VK_SUBMISSION_PORT ; 127.0.0.1.$VK_SMTPS_PORT
daemon_smtp_ports = $VK_SMTP_PORT : $VK_SUBMISSION_PORT : $VK_SMTPS_PORT
tls_on_connect_ports = $VK_SMTPS_PORT
disable_ipv6 = true
keep_environment =
# No reverse look-up of clients, no HELO check, no ident call-back.
host_lookup =
helo_lookup_domains =
rfc1413_hosts =
rfc1413_query_timeout = 0s
tls_certificate = $VK_TLS/server.pem
tls_privatekey = $VK_TLS/server.key
tls_advertise_hosts = \${if $tls_ports {*}{}}
never_users = root
message_size_limit = 64M
acl_smtp_mail = acl_mail
acl_smtp_rcpt = acl_rcpt
acl_smtp_data = acl_data
# Clients are all on this machine and the test runs are brief.
smtp_accept_max = 50
queue_run_max = 2

begin acl
acl_mail:
  deny    message = authentication required
          condition = \${if $tls_ports}
          !authenticated = *
  accept
acl_rcpt:
  deny    message = only 127.0.0.1 may send here
          !hosts = 127.0.0.1
  # An unknown user of our domain is refused at RCPT, as a real mail host would.
  require verify = recipient
  accept
acl_data:
  accept

begin routers
# Our domain: the named user's Maildir, or a bounce for an unknown user.
local_user:
  driver = accept
  domains = +local_domains
  local_parts = lsearch;$S/exim/users
  transport = maildir
# Every other domain: the "sink" mailbox. There is no DNS router, so nothing leaves.
sink:
  driver = accept
  domains = ! +local_domains
  transport = sink

begin transports
maildir:
  driver = appendfile
  directory = $S/mail/\${local_part_data}/Maildir
  maildir_format
  delivery_date_add
  envelope_to_add
  return_path_add
  user = $VK_MAIL_USER
  group = $VK_MAIL_USER
  mode = 0600
sink:
  driver = appendfile
  directory = $S/mail/sink/Maildir
  maildir_format
  delivery_date_add
  envelope_to_add
  return_path_add
  user = $VK_MAIL_USER
  group = $VK_MAIL_USER
  mode = 0600

begin retry
*  *  F,1m,10s

# PLAIN and LOGIN against the same user:password pairs as Dovecot; a user id with a domain
# counts as its local part, as Dovecot's username_format=%n takes it. Offered only under TLS.
begin authenticators
plain:
  driver = plaintext
  public_name = PLAIN
  server_prompts = :
  server_advertise_condition = \${if def:tls_in_cipher}
  server_condition = \${if and{{!eq{\$auth3}{}}\
    {eq{\$auth3}{\${lookup{\${sg{\$auth2}{@.*}{}}}lsearch{$S/exim/passwd}}}}}}
  server_set_id = \$auth2
login:
  driver = plaintext
  public_name = LOGIN
  server_prompts = <| Username: | Password:
  server_advertise_condition = \${if def:tls_in_cipher}
  server_condition = \${if and{{!eq{\$auth2}{}}\
    {eq{\$auth2}{\${lookup{\${sg{\$auth1}{@.*}{}}}lsearch{$S/exim/passwd}}}}}}
  server_set_id = \$auth1
CONF
chown -R Debian-exim:Debian-exim "$S/exim/spool" "$S/exim/log"
chmod 644 "$S/exim/exim.conf" "$S/exim/users"
exim4 -C "$S/exim/exim.conf" -bV >/dev/null || vk_die "exim rejects $S/exim/exim.conf"

# ---- Apache: prefork + mod_cgi, only 127.0.0.1, the program in a directory it may write --
mods=/usr/lib/apache2/modules
cat >"$S/apache/httpd.conf" <<CONF
ServerRoot "$S/apache"
ServerName 127.0.0.1
Listen 127.0.0.1:$VK_HTTP_PORT
PidFile "$S/apache/run/httpd.pid"
DefaultRuntimeDir "$S/apache/run"
Mutex file:$S/apache/run default
ErrorLog "$S/apache/logs/error.log"
LogLevel warn
LogFormat "%h %t \"%r\" %>s %b %D" timed
CustomLog "$S/apache/logs/access.log" timed
LoadModule mpm_prefork_module $mods/mod_mpm_prefork.so
LoadModule authz_core_module $mods/mod_authz_core.so
LoadModule mime_module $mods/mod_mime.so
LoadModule alias_module $mods/mod_alias.so
LoadModule dir_module $mods/mod_dir.so
LoadModule cgi_module $mods/mod_cgi.so
User www-data
Group www-data
HostnameLookups Off
StartServers 2
MinSpareServers 2
MaxSpareServers 6
MaxRequestWorkers 32
KeepAlive On
Timeout 120
TypesConfig /etc/mime.types
DocumentRoot "$S/www/htdocs"
DirectoryIndex index.html
<Directory />
  AllowOverride None
  Require all denied
</Directory>
<Directory "$S/www/htdocs">
  Require all granted
</Directory>
ScriptAlias /cgi-bin/ "$VK_CGI_DIR/"
<Directory "$VK_CGI_DIR">
  Options +ExecCGI
  Require all granted
</Directory>
# The program's own data files sit beside it; none of them is for the browser.
<LocationMatch "^/cgi-bin/(?!veskal\.cgi$|hello\.cgi$)">
  Require all denied
</LocationMatch>
CONF

mkdir -p "$VK_CGI_DIR"
install -m 755 "$cgi" "$VK_CGI_DIR/veskal.cgi"
# The program reads these on its first request: the mail servers of this profile, logins
# only to them, and demo (on this mail host) as the administrator; the browser tests
# administer as bob, whose mailbox they may change. POP3 on the STLS port and mail through the
# submission port with AUTH, both with the secure defaults for their ports and this set's CA.
# The bench profile stays on plain POP3 and the plain SMTP port, so that the benchmarks go on
# comparing the program with plain baselines (the inbox benchmark sets up its TLS row itself).
admins="demo@127.0.0.1"
[ "$VK_PROFILE" = test ] && admins="demo@127.0.0.1 bob@127.0.0.1"
{
  printf '[Config]\r\nSMTPServer=127.0.0.1\r\n'
  if [ "$VK_PROFILE" = bench ]; then
    printf 'SMTPPort=%s\r\nPOPPort=%s\r\nPOPSecurity=none\r\nSMTPSecurity=none\r\nSMTPAuth=no\r\n' \
      "$VK_SMTP_PORT" "$VK_POP3_PORT"
  else
    printf 'SMTPPort=%s\r\nPOPPort=%s\r\nSMTPAuth=yes\r\n' "$VK_SUBMISSION_PORT" "$VK_POP3_PORT"
  fi
  printf 'TLSCAFile=%s\r\nMailDomain=%s\r\nAllowedMailHosts=127.0.0.1\r\nAdmins=%s\r\n' \
    "$VK_TLS/ca.pem" "$VK_DOMAIN" "$admins"
} >"$VK_CGI_DIR/VESKAL.ini"
chown -R www-data:www-data "$VK_CGI_DIR"
chmod 755 "$VK_CGI_DIR"
for css in "$VK_REPO"/www/css/*.css "$VK_REPO"/www/css/*.js; do
  [ -f "$css" ] && install -m 644 "$css" "$S/www/htdocs/css/"
done
cat >"$S/www/htdocs/index.html" <<HTML
<html><head><meta http-equiv="refresh" content="0; url=/cgi-bin/veskal.cgi"></head>
<body><a href="/cgi-bin/veskal.cgi">VESKAL</a></body></html>
HTML
echo "$S" >"$S/www/htdocs/instance.txt"

# ---- start, each with a bounded wait for readiness ---------------------------------------
dovecot -c "$S/dovecot/dovecot.conf" || vk_die "dovecot failed; see $S/dovecot/dovecot.log"
vk_wait_tcp "$VK_POP3_PORT" 30 dovecot
vk_wait_tcp "$VK_POP3S_PORT" 30 "dovecot (POP3S)"
exim4 -C "$S/exim/exim.conf" -bd -q30s || vk_die "exim failed; see $S/exim/log/paniclog"
vk_wait_tcp "$VK_SMTP_PORT" 30 exim
vk_wait_tcp "$VK_SUBMISSION_PORT" 30 "exim (submission)"
vk_wait_tcp "$VK_SMTPS_PORT" 30 "exim (SMTPS)"
apache2 -f "$S/apache/httpd.conf" -k start || vk_die "apache failed; see $S/apache/logs/error.log"
vk_wait_tcp "$VK_HTTP_PORT" 30 apache
# The port answering is not enough: it must be this instance serving this state directory.
for ((i = 0; i < 100; i++)); do
  [ "$(curl -s --max-time 2 "http://127.0.0.1:$VK_HTTP_PORT/instance.txt")" = "$S" ] && break
  sleep 0.1
done
[ "$i" -lt 100 ] || vk_die "apache on port $VK_HTTP_PORT does not serve $S"

cat <<VARS
VESKAL_URL=$VK_URL
VESKAL_STATE_DIR=$S
VESKAL_HTTP_PORT=$VK_HTTP_PORT
VESKAL_POP3_PORT=$VK_POP3_PORT
VESKAL_SMTP_PORT=$VK_SMTP_PORT
VESKAL_POP3S_PORT=$VK_POP3S_PORT
VESKAL_SUBMISSION_PORT=$VK_SUBMISSION_PORT
VESKAL_SMTPS_PORT=$VK_SMTPS_PORT
VESKAL_TLS_CA=$VK_TLS/ca.pem
VARS
